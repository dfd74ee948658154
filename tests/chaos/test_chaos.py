"""The chaos driver in CI: every kept case (a shortened step list that once
broke an invariant) replayed, then a short session of a fixed seed; each in
a PID and mount namespace of its own, as scripts/chaos runs them."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CASES = sorted((Path(__file__).parent / "cases").glob("*.json"))
# A seed whose first minute takes every family of steps.
SESSION_SEED = 20270102


def chaos(tmp_path, *args, timeout):
    # A short work directory: the device's log socket is a Unix socket path.
    work = tempfile.mkdtemp(prefix="chaos-")
    env = dict(os.environ, CHAOS_DIR=work)
    env.pop("CHAOS_NAMESPACED", None)
    try:
        r = subprocess.run([sys.executable, "-m", "tests.chaos", "--no-shrink", *args], cwd=ROOT, env=env,
                           capture_output=True, text=True, timeout=timeout)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return r.returncode, r.stdout + r.stderr


@pytest.mark.parametrize("case", CASES, ids=lambda p: p.stem)
def test_kept_case(case, tmp_path):
    if '"a": "link"' in case.read_text() and (os.geteuid() != 0 or not shutil.which("wirefilter")):
        pytest.skip("needs the emulated link of tests/link (root, vde2)")
    status, out = chaos(tmp_path, "--replay", str(case), timeout=600)
    assert status == 0, "%s:\n%s" % (case.name, out[-6000:])


def test_short_session(tmp_path):
    status, out = chaos(tmp_path, "1", "--seed", str(SESSION_SEED), timeout=900)
    assert status == 0, "seed %d:\n%s" % (SESSION_SEED, out[-6000:])
    assert int(re.search(r"(\d+) quiescences", out).group(1)) >= 2, out[-3000:]
