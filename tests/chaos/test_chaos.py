"""The chaos driver in CI: every kept case (a shortened step list that once
broke an invariant) replayed, then a short session of a fixed seed; each in
a PID and mount namespace of its own, as scripts/chaos runs them."""

import json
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


# One update of each kind the firmware family serves (but the stall, which
# costs the agent's whole 120 s limit), with a second update while one
# downloads and one after a success.
FIRMWARE_STEPS = [
    {"a": "firmware", "rid": "fw1", "serve": "right", "version": "4.3.1", "seed": 1, "size": 300000, "md5": True,
     "size_given": True, "overlap": True, "again": True},
    {"a": "firmware", "rid": "fw2", "serve": "md5", "version": "4.3.2", "seed": 2, "size": 4096, "md5": True,
     "size_given": True, "overlap": False, "again": False, "upper": False},
    {"a": "firmware", "rid": "fw3", "serve": "md5", "version": "4.3.3", "seed": 3, "size": 700, "md5": True,
     "size_given": False, "overlap": False, "again": False, "upper": True},
    {"a": "firmware", "rid": "fw4", "serve": "size", "version": "4.3.4", "seed": 4, "size": 50000, "md5": True,
     "size_given": True, "overlap": True, "again": False, "extra": -1},
    {"a": "firmware", "rid": "fw5", "serve": "cut", "version": "4.3.5", "seed": 5, "size": 50000, "md5": False,
     "size_given": False, "overlap": True, "again": False},
    {"a": "firmware", "rid": "fw6", "serve": "resume", "version": "4.3.6", "seed": 6, "size": 2 << 20, "md5": True,
     "size_given": True, "overlap": False, "again": False},
    {"a": "firmware", "rid": "fw7", "serve": "slow", "version": "4.3.7", "seed": 7, "size": 50000, "md5": False,
     "size_given": False, "overlap": False, "again": False, "seconds": 2},
    # The agent stopped or killed mid-download: wget ends with it.
    {"a": "firmware", "rid": "fw8", "serve": "slow", "version": "4.3.8", "seed": 8, "size": 50000, "md5": False,
     "size_given": False, "overlap": False, "again": False, "seconds": 2, "stop": "agent_kill"},
    {"a": "firmware", "rid": "fw9", "serve": "right", "version": "4.3.9", "seed": 9, "size": 50000, "md5": True,
     "size_given": False, "overlap": True, "again": False, "stop": "agent_term"},
    # The next update takes what the stopped one left.
    {"a": "firmware", "rid": "fw10", "serve": "cut", "version": "4.3.10", "seed": 10, "size": 4096, "md5": False,
     "size_given": False, "overlap": False, "again": False},
]


def test_firmware_downloads(tmp_path):
    steps = tmp_path / "firmware.json"
    steps.write_text(json.dumps({"steps": FIRMWARE_STEPS}))
    status, out = chaos(tmp_path, "--replay", str(steps), timeout=600)
    assert status == 0, out[-6000:]
    assert re.search(r"\bfirmware %d\b" % len(FIRMWARE_STEPS), out), out[-3000:]
