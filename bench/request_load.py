#!/usr/bin/python3
"""Request load: round trips per second through the manager session, with 1
and with 32 requests in flight, for GetConfiguration and for GetStats.
Every answer must carry the id of a request still waiting for it; each
request is answered once.  Prints figures only.

    /usr/bin/python3 bench/request_load.py [--requests 3000] [--stats-requests 300] [--in-flight 1,32]
        [--kind GetConfiguration]

Target: at least 8,000 GetConfiguration round trips per second at 32 in
flight.  The agent is AGENT_BIN, else BUILD_DIR/agent/main/agent.
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from bench.syslog_sink import SyslogSinks  # noqa: E402
from tests.sim.certs import ensure_certs  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402

SERIAL = "LOAD1"
ANSWERS = {"GetConfiguration": "GetConfigurationResponse", "GetStats": "StatsNotify"}


def agent_path():
    return Path(os.environ.get("AGENT_BIN")
                or REPO / os.environ.get("BUILD_DIR", "build") / "agent/main/agent").resolve()


class Load:
    """Keeps `window` requests of one type in flight until `total` are
    answered.  Runs on the manager simulator's event loop (its on_event)."""

    def __init__(self, sim, session, kind, total, window):
        self.sim, self.session, self.kind, self.total, self.window = sim, session, kind, total, window
        self.tag = "%s-%d-" % (kind, window)
        self.sent = 0
        self.pending = set()
        self.answered = 0
        self.stray = []
        self.done = threading.Event()
        self.started = self.finished = None

    def _send_next(self):
        rid = "%s%d" % (self.tag, self.sent)
        self.sent += 1
        self.pending.add(rid)
        text = json.dumps({"requestId": rid, "deviceId": SERIAL, "type": self.kind,
                           "@class": "com.velmora.device.messages.DeviceMessage", "state": "None",
                           "partial": False, "data": None}, separators=(",", ":"))
        asyncio.ensure_future(self.session.ws.send(text))

    def start(self):
        self.started = time.monotonic()
        for _ in range(min(self.window, self.total)):
            self._send_next()

    def on_text(self, text):
        msg = json.loads(text)
        rid = msg.get("requestId", "")
        if not rid.startswith(self.tag):
            return
        if msg.get("type") != ANSWERS[self.kind] or rid not in self.pending:
            self.stray.append(text[:200])
            return
        self.pending.discard(rid)
        self.answered += 1
        if self.sent < self.total:
            self._send_next()
        elif not self.pending:
            self.finished = time.monotonic()
            self.done.set()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--requests", type=int, default=3000, help="GetConfiguration requests per run")
    ap.add_argument("--stats-requests", type=int, default=300,
                    help="GetStats requests per run (each runs the device's tools)")
    ap.add_argument("--in-flight", default="1,32")
    ap.add_argument("--kind", choices=sorted(ANSWERS), action="append",
                    help="only these requests (repeatable; default: all)")
    opts = ap.parse_args()
    windows = [int(w) for w in opts.in_flight.split(",")]

    work = Path(tempfile.mkdtemp(prefix="orvo-load-"))
    device = SimDevice(work / "device")
    SyslogSinks([device.syslog_path])  # as on the router, a system logger listens
    certs = ensure_certs(work / "certs")
    current = {"load": None}

    def on_event(kind, session, data):
        load = current["load"]
        if kind == "text" and load is not None:
            load.on_text(data)

    manager = ManagerSim(certs.server_cert, certs.server_key, on_event=on_event)
    manager.start()
    agent = subprocess.Popen(
        [str(agent_path()), "--sn", SERIAL, "--db", str(device.db_path),
         "--ini", str(device.path("/vlmr/etc/agent.ini")), "--api", "unix://%s" % device.path("/var/run/agent.sock"),
         "--url", manager.url(), "--cert", str(certs.ca_cert), "--no-tunnel", "--ws-timeout", "3600"],
        env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        session = manager.wait_connected(30)
        manager.wait_for(lambda t: True, 30)
        time.sleep(2)  # past the registration's own work
        before = private_dirty_kb(agent.pid)
        for kind in opts.kind or ANSWERS:
            for window in windows:
                total = opts.requests if kind == "GetConfiguration" else opts.stats_requests
                load = Load(manager, session, kind, total, window)
                cpu0 = agent_cpu(agent.pid)
                current["load"] = load
                manager._loop.call_soon_threadsafe(load.start)
                if not load.done.wait(600):
                    print("%-17s in flight %-3d: only %d of %d answered in 600 s" % (kind, window, load.answered, total))
                    current["load"] = None
                    continue
                current["load"] = None
                seconds = load.finished - load.started
                print("%-17s in flight %-3d: %6d round trips in %6.2f s = %7.0f per second; agent CPU %.2f s; "
                      "unmatched answers %d" % (kind, window, total, seconds, total / seconds,
                                                agent_cpu(agent.pid) - cpu0, len(load.stray)), flush=True)
        time.sleep(2)
        print("agent Private_Dirty: %d KiB before the load, %d KiB 2 s after it" % (before, private_dirty_kb(agent.pid)))
    finally:
        agent.terminate()
        agent.wait(10)
        manager.stop()


def private_dirty_kb(pid):
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
        if line.startswith("Private_Dirty:"):
            return int(line.split()[1])
    return 0


def agent_cpu(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    main()
