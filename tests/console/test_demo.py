"""The desk demo (scripts/demo.py, what scripts/run starts): a fleet of
simulated devices on the console."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import urllib.request
from pathlib import Path

from conftest import REPO_ROOT, wait_until


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")


def test_an_agent_that_dies_leaves_the_rest_running_and_nothing_is_left_behind(build_dir, tmp_path):
    # Short: the devices' Unix socket paths live under it.
    tmp = Path(tempfile.mkdtemp(prefix="demo-", dir="/tmp"))
    out = tmp_path / "demo.out"
    with open(out, "wb") as f:
        demo = subprocess.Popen(["/usr/bin/python3", "scripts/demo.py", "--devices", "3", "--port", "0",
                                 "--build-dir", str(build_dir)], cwd=REPO_ROOT, stdout=f, stderr=subprocess.STDOUT,
                                env=dict(os.environ, TMPDIR=str(tmp)), stdin=subprocess.DEVNULL)
    try:
        text = wait_until(lambda: "== console page: " in out.read_text(errors="replace") and out.read_text(), 120,
                          "the demo to start")
        page = re.search(r"== console page: (\S+)", text).group(1)

        def devices():
            with urllib.request.urlopen(page + "api/devices", timeout=30) as r:
                return {d["serial"]: d["connected"] for d in json.load(r)["devices"]}
        wait_until(lambda: list(devices().values()) == [True] * 3, 60, "three devices")
        # What the demo prints shows no secret the console was given.
        first = sorted(devices())[0]
        req = urllib.request.Request(page + "api/devices/%s/activation" % first, method="POST",
                                     data=json.dumps({"activationKey": "K-DEMO-SECRET",
                                                      "activationState": "ACTIVATED"}).encode(),
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=60).read()
        agents = [p for p in children(demo.pid) if b"--sn" in cmdline(p)]
        victim = agents[1]
        serial = cmdline(victim)[cmdline(victim).index(b"--sn") + 1].decode()
        os.kill(victim, signal.SIGKILL)
        wait_until(lambda: "== agent %s exited with -9" % serial in out.read_text(errors="replace"), 30,
                   "the demo to see the agent's end")
        wait_until(lambda: not devices()[serial], 60, "the console to see the device gone")
        assert demo.poll() is None
        assert sum(devices().values()) == 2
    finally:
        demo.send_signal(signal.SIGTERM)
        demo.wait(60)
        left = list(tmp.iterdir())
        shutil.rmtree(tmp, ignore_errors=True)
    assert "== stopped" in out.read_text() and "SetActivationResponse" in out.read_text()
    assert "K-DEMO-SECRET" not in out.read_text()
    assert left == []
