#!/usr/bin/python3
"""Reconnect soak: the manager ends the agent's session over and over, in
turn with a clean close, a TCP drop and (every --refuse-every flaps) a
refused opening handshake; the agent must reconnect and register every time,
and answer a request on every session.  Prints the agent's open
descriptors, threads and anonymous memory (Private_Dirty of
/proc/PID/smaps_rollup) at the start and every --report-every flaps.

    /usr/bin/python3 bench/soak_reconnect.py [--flaps 10000] [--refuse-every 3]

Targets: descriptors and threads flat, nothing lost while a session is up,
anonymous memory within 3 MiB after the flaps.  A refused handshake costs
the agent's 10 s retry pause, so refusing one flap in three makes 10,000
flaps last about nine hours; a larger --refuse-every shortens the run.
The agent is AGENT_BIN, else BUILD_DIR/agent/main/agent (BUILD_DIR: build).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from bench.syslog_sink import SyslogSinks  # noqa: E402
from tests.sim.certs import ensure_certs  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402

SERIAL = "SOAK1"


def agent_path():
    return Path(os.environ.get("AGENT_BIN")
                or REPO / os.environ.get("BUILD_DIR", "build") / "agent/main/agent").resolve()


def figures(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = len(os.listdir("/proc/%d/task" % pid))
    dirty = 0
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
        if line.startswith("Private_Dirty:"):
            dirty = int(line.split()[1])
    return fds, threads, dirty


def request(rid):
    return {"requestId": rid, "deviceId": SERIAL, "type": "GetConfiguration",
            "@class": "com.velmora.device.messages.DeviceMessage", "state": "None", "partial": False,
            "data": None}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--flaps", type=int, default=10000)
    ap.add_argument("--report-every", type=int, default=1000)
    ap.add_argument("--refuse-every", type=int, default=3,
                    help="every N-th flap is a refused handshake (0: never)")
    opts = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="orvo-soak-"))
    device = SimDevice(work / "device")
    SyslogSinks([device.syslog_path])  # as on the router, a system logger listens
    certs = ensure_certs(work / "certs")
    manager = ManagerSim(certs.server_cert, certs.server_key)
    manager.start()
    agent = subprocess.Popen(
        [str(agent_path()), "--sn", SERIAL, "--db", str(device.db_path),
         "--ini", str(device.path("/vlmr/etc/agent.ini")), "--api", "unix://%s" % device.path("/var/run/agent.sock"),
         "--url", manager.url(), "--cert", str(certs.ca_cert), "--no-tunnel", "--ws-timeout", "3600"],
        env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kinds = {"close": 0, "drop": 0, "refuse": 0}
    lost = []
    started = time.monotonic()
    try:
        def session_up(n):
            """Waits for the n-th session, checks that it registered first and
            that a request on it is answered."""
            s = manager.wait_connected(60, count=n)
            manager._wait(lambda: s.received or None, 60, "registration on session %d" % n)
            first = json.loads(s.received[0])
            if first.get("clientId") != SERIAL:
                lost.append("session %d: first text is not the registration: %s" % (n, s.received[0][:200]))
            rid = "soak-%d" % n
            manager.send(request(rid), session=s)
            try:
                manager._wait(lambda: any('"requestId":"%s"' % rid in t for t in s.received) or None, 60,
                              "answer to %s" % rid)
            except AssertionError as e:
                lost.append(str(e))
            return s

        session = session_up(1)
        print("%-8s %-6s %-8s %-12s %s" % ("flaps", "fds", "threads", "anon KiB", "elapsed s"))

        def report(flaps):
            fds, threads, dirty = figures(agent.pid)
            print("%-8d %-6d %-8d %-12d %.0f" % (flaps, fds, threads, dirty, time.monotonic() - started), flush=True)

        report(0)
        for i in range(1, opts.flaps + 1):
            if opts.refuse_every and i % opts.refuse_every == 0:
                kind = "refuse"
                seen = len(manager.requests)
                manager.refuse(True)
                manager.drop(session)
                manager._wait(lambda: len(manager.requests) > seen or None, 60, "a refused handshake")
                manager.refuse(False)
            elif i % 2:
                kind = "close"
                manager.close(session=session)
            else:
                kind = "drop"
                manager.drop(session)
            kinds[kind] += 1
            session = session_up(i + 1)
            if i % opts.report_every == 0 or i == opts.flaps:
                report(i)
        sessions = len(manager.manager_sessions)
        print("flaps: %d (%s); sessions: %d, every one registered first and answered: %s"
              % (opts.flaps, ", ".join("%s %d" % kv for kv in kinds.items()), sessions,
                 "yes" if not lost else "NO"))
        for text in lost[:20]:
            print("  lost: " + text)
    finally:
        agent.terminate()
        agent.wait(10)
        manager.stop()


if __name__ == "__main__":
    main()
