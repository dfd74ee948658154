#!/usr/bin/python3
"""The system's main job on an ordinary machine: the agent and tagrelay
against a simulated device and the manager simulator.

Prints what the manager receives (registration, statistics, pongs), the
agent's log, and a Modbus read of tagrelay's registers.  Runs until Ctrl-C,
or for --seconds N.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from tests.sim.certs import ensure_certs  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=float, default=0, help="stop after this many seconds (default: run until Ctrl-C)")
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    opts = ap.parse_args()
    build = (REPO / opts.build_dir).resolve()
    work = Path(tempfile.mkdtemp(prefix="orvo-demo-"))
    device = SimDevice(work / "device")
    certs = ensure_certs(work / "certs")
    env = device.env()
    procs = []

    def start(name, argv, **kw):
        print("== starting %s: %s" % (name, " ".join(str(a) for a in argv)), flush=True)
        p = subprocess.Popen([str(a) for a in argv], **kw)
        procs.append((name, p))
        return p

    mport = free_port()
    start("manager simulator", ["/usr/bin/python3", "-m", "tests.sim.manager", "--port", mport, "--certdir",
                                work / "certs", "--ping-every", "5"], cwd=REPO)
    mbport = free_port()
    relay_env = dict(env, TAGRELAY_FOREGROUND="1")
    start("tagrelay", [build / "tagrelay" / "tagrelay", "-i", "lo", "-p", mbport], env=relay_env)
    time.sleep(1.5)
    agent_args = [build / "agent" / "main" / "agent", "--sn", "RL5021340012", "--db", device.db_path,
                  "--ini", device.path("/vlmr/etc/agent.ini"), "--api", "unix://%s" % device.path("/var/run/agent.sock"),
                  "--url", "wss://localhost:%d/manager" % mport, "--cert", certs.ca_cert, "--no-tunnel", "--logstdout"]
    start("agent", agent_args, env=env)

    time.sleep(3)
    print("== tagrelay input registers 1-10 (mbpoll):", flush=True)
    subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-t", "3", "-r", "1", "-c", "10", "-1", "-p", str(mbport),
                    "127.0.0.1"])
    print("== agent status API:", flush=True)
    subprocess.run(["curl", "-s", "--unix-socket", str(device.path("/var/run/agent.sock")), "http://localhost/status"])
    print(flush=True)

    deadline = time.monotonic() + opts.seconds if opts.seconds > 0 else None
    try:
        while deadline is None or time.monotonic() < deadline:
            for name, p in procs:
                if p.poll() is not None:
                    print("== %s exited with %s" % (name, p.returncode), flush=True)
                    return 1
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        for name, p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        print("== stopped; work files in %s" % work, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
