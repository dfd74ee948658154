#!/usr/bin/python3
"""Starts the armhf agent many times under qemu-arm-static against the
simulated device and the manager simulator, each run stopped at a different
point of its start-up (before, during and after the registration), and counts
how the runs ended.  A run that dies of a signal keeps its core file (the
emulator writes the guest's core, qemu_agent_*.core, into the run's
directory when core files are allowed) and its log, for gdb-multiarch:

    gdb-multiarch build-armhf/agent/main/agent CORE -ex 'set sysroot /' -ex 'thread apply all bt'

    /usr/bin/python3 bench/armhf_startups.py [--runs 300] [--build-dir build-armhf]
Figures only: runs, how they ended, start-up time to registration.
"""

import argparse
import os
import random
import resource
import shutil
import signal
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--build-dir", default=os.environ.get("ARMHF_BUILD_DIR", "build-armhf"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", default=None, help="directory for the cores and logs of failed runs")
    opts = ap.parse_args()
    rnd = random.Random(opts.seed)
    qemu = shutil.which("qemu-arm-static")
    agent_bin = (REPO / opts.build_dir / "agent/main/agent").resolve()
    work = Path(tempfile.mkdtemp(prefix="orvo-armhf-starts-"))
    keep = Path(opts.keep or work / "failed")
    keep.mkdir(parents=True, exist_ok=True)
    certs = ensure_certs(work / "certs")
    manager = ManagerSim(certs.server_cert, certs.server_key)
    manager.start()
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    endings, to_register = {}, []
    try:
        for run in range(opts.runs):
            rdir = work / ("run%d" % run)
            device = SimDevice(rdir / "device")
            argv = [qemu, "-L", "/", "-0", "agent", str(agent_bin), "--sn", "ARMHF%d" % run,
                    "--db", str(device.db_path), "--ini", str(device.path("/vlmr/etc/agent.ini")),
                    "--api", "unix://%s" % device.path("/var/run/agent.sock"), "--url", manager.url(),
                    "--cert", str(certs.ca_cert), "--no-tunnel", "--logstdout"]
            since = len(manager.received)
            log = open(rdir / "agent.log", "wb")
            started = time.monotonic()
            p = subprocess.Popen(argv, env=device.env(), cwd=rdir, stdout=log, stderr=subprocess.STDOUT)
            # A third stopped before the registration (somewhere in start-up),
            # the rest once the agent registered, some of those a moment later.
            stop_when = rnd.choice(["early", "registered", "later"])
            if stop_when == "early":
                try:
                    p.wait(rnd.uniform(0.0, 1.5))
                except subprocess.TimeoutExpired:
                    pass
            else:
                try:
                    manager.wait_for(lambda t, sn="ARMHF%d" % run: sn in t and "ClientConnect" in t, 60, since)
                    to_register.append(time.monotonic() - started)
                except Exception:
                    stop_when = "never registered"
                if stop_when == "later":
                    time.sleep(rnd.uniform(0.0, 2.0))
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                rc = p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                rc = "hung at stop (killed)"
            log.close()
            ending = "exit %s" % rc if isinstance(rc, int) and rc >= 0 else (
                "signal %s" % signal.Signals(-rc).name if isinstance(rc, int) else rc)
            ending += " (stopped %s)" % stop_when
            endings[ending] = endings.get(ending, 0) + 1
            # Ended by the SIGTERM we sent (the agent keeps its default action).
            if not ending.startswith(("exit 0", "exit 143", "signal SIGTERM")):
                dest = keep / ("run%d" % run)
                shutil.copytree(rdir, dest, ignore=shutil.ignore_patterns("device"))
                print("run %d: %s; kept in %s" % (run, ending, dest), flush=True)
            shutil.rmtree(rdir, ignore_errors=True)
    finally:
        manager.stop()
    print("runs:                %d" % opts.runs)
    for ending, n in sorted(endings.items()):
        print("  %-40s %d" % (ending, n))
    if to_register:
        to_register.sort()
        print("start to registration: median %.2f s, max %.2f s" % (to_register[len(to_register) // 2], to_register[-1]))
    print("failed runs kept in: %s" % keep)


if __name__ == "__main__":
    main()
