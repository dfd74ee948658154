#!/usr/bin/python3
"""Idle cost of the agent: CPU seconds, wake-ups (context switches over all
threads) and resident memory over an idle period, with a live manager
session (no pings) against the simulated device.  Prints figures only.

    /usr/bin/python3 bench/idle_agent.py [--seconds 30]
Target: under 0.02 s of CPU over 30 s idle.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from tests.sim.certs import ensure_certs  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    """Context switches per thread name."""
    per = {}
    for task in Path("/proc/%d/task" % pid).iterdir():
        name = (task / "comm").read_text().strip()
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                per[name] = per.get(name, 0) + int(line.split()[1])
    return per


def status_kb(pid, key):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    opts = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="orvo-idle-"))
    device = SimDevice(work / "device")
    certs = ensure_certs(work / "certs")
    manager = ManagerSim(certs.server_cert, certs.server_key)
    manager.start()
    agent = subprocess.Popen(
        [str((REPO / opts.build_dir / "agent/main/agent").resolve()), "--sn", "BENCH1", "--db", str(device.db_path),
         "--ini", str(device.path("/vlmr/etc/agent.ini")), "--api", "unix://%s" % device.path("/var/run/agent.sock"),
         "--url", manager.url(), "--cert", str(certs.ca_cert), "--no-tunnel", "--ws-timeout", "3600"],
        env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        manager.wait_connected(20)
        manager.wait_for(lambda t: True, 20)
        # The first statistics go out 10 s after the connect; idle starts after them.
        manager.wait_message(type="StatsNotify", timeout=30)
        time.sleep(2)
        c0, s0 = cpu_seconds(agent.pid), switches(agent.pid)
        time.sleep(opts.seconds)
        c1, s1 = cpu_seconds(agent.pid), switches(agent.pid)
        threads = len(list(Path("/proc/%d/task" % agent.pid).iterdir()))
        woke = {n: s1[n] - s0.get(n, 0) for n in s1 if s1[n] - s0.get(n, 0) > 0}
        total = sum(woke.values())
        print("idle seconds:        %.0f" % opts.seconds)
        print("agent CPU seconds:   %.3f (target < 0.02 per 30 s)" % (c1 - c0))
        print("context switches:    %d (%.2f per second) %s" % (total, total / opts.seconds, woke))
        print("threads:             %d" % threads)
        print("resident memory:     %d KiB (peak %d KiB)" % (status_kb(agent.pid, "VmRSS"), status_kb(agent.pid, "VmHWM")))
    finally:
        agent.terminate()
        agent.wait(10)
        manager.stop()


if __name__ == "__main__":
    main()
