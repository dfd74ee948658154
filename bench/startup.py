#!/usr/bin/python3
"""Start-up time of the agent against the simulated device and a live
manager, with a system log socket as on the router: exec → registration
(the manager has the ClientConnect) and exec → first answer (the manager
sends GetConfiguration the moment it has the registration and gets its
answer).  Medians of N starts; figures only.

    /usr/bin/python3 bench/startup.py [--runs 20] [--agent BIN] [--reference BIN]

With --reference the starts of the two programs alternate (paired: both
see the same load) and the ratios are printed too.  Target: exec →
registration at most 60 ms.
"""

import argparse
import asyncio
import json
import os
import statistics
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

SERIAL = "BENCH1"
DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"


class Timings:
    """Manager events stamped on the simulator's own loop, as they arrive."""

    def __init__(self):
        self.cond = threading.Condition()
        self.registered = self.answered = None

    def reset(self):
        with self.cond:
            self.registered = self.answered = None

    def on_event(self, kind, session, data):
        if kind != "text" or session.path != "/manager":
            return
        now = time.monotonic()
        message = json.loads(data)
        with self.cond:
            if self.registered is None and message.get("@class", "").endswith("ClientConnect"):
                self.registered = now
                request = {"requestId": "first", "deviceId": SERIAL, "type": "GetConfiguration",
                           "@class": DEVICE_MESSAGE, "state": "None", "partial": False, "data": None}
                # On the simulator's loop: send at once, without a round trip through another thread.
                asyncio.ensure_future(session.ws.send(json.dumps(request)))
            elif self.answered is None and message.get("requestId") == "first":
                self.answered = now
            self.cond.notify_all()

    def wait(self, timeout):
        with self.cond:
            if not self.cond.wait_for(lambda: self.answered is not None, timeout):
                raise SystemExit("no registration and answer within %d s" % timeout)
            return self.registered, self.answered


class Subject:
    """One program under test with a simulated device of its own."""

    def __init__(self, name, binary, work, manager, certs):
        self.name, self.binary = name, str(Path(binary).resolve())
        self.device = SimDevice(work / name)
        self.argv = [self.binary, "--sn", SERIAL, "--db", str(self.device.db_path),
                     "--ini", str(self.device.path("/vlmr/etc/agent.ini")),
                     "--api", "unix://%s" % self.device.path("/var/run/agent.sock"),
                     "--url", manager.url(), "--cert", str(certs.ca_cert), "--no-tunnel"]
        self.registration, self.answer = [], []

    def start_once(self, timings, keep=True):
        timings.reset()
        t0 = time.monotonic()
        agent = subprocess.Popen(self.argv, env=self.device.env(), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            registered, answered = timings.wait(30)
        finally:
            agent.terminate()
            agent.wait(30)
        if keep:
            self.registration.append((registered - t0) * 1000)
            self.answer.append((answered - t0) * 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--agent", help="the agent program (default: BUILD_DIR/agent/main/agent)")
    ap.add_argument("--reference", help="a second agent program, started in turn with the first")
    opts = ap.parse_args()
    agent = opts.agent or str(REPO / opts.build_dir / "agent/main/agent")
    work = Path(tempfile.mkdtemp(prefix="orvo-startup-"))
    certs = ensure_certs(work / "certs")
    timings = Timings()
    manager = ManagerSim(certs.server_cert, certs.server_key, on_event=timings.on_event)
    manager.start()
    subjects = [Subject("agent", agent, work, manager, certs)]
    if opts.reference:
        subjects.append(Subject("reference", opts.reference, work, manager, certs))
    sinks = SyslogSinks([s.device.syslog_path for s in subjects])
    try:
        # The first start writes the settings and agent info files; a router starts with them in place.
        for s in subjects:
            s.start_once(timings, keep=False)
        for i in range(opts.runs):
            order = subjects if i % 2 == 0 else subjects[::-1]
            for s in order:
                s.start_once(timings)
    finally:
        sinks.close()
        manager.stop()
    print("starts per program:  %d (with a system log socket; %d records taken)" % (opts.runs, sinks.records))
    print("load average:        %.1f %.1f %.1f" % os.getloadavg())
    for s in subjects:
        print("%-10s exec → registration: median %6.1f ms (min %6.1f, max %6.1f; target <= 60)"
              % (s.name, statistics.median(s.registration), min(s.registration), max(s.registration)))
        print("%-10s exec → first answer: median %6.1f ms (min %6.1f, max %6.1f)"
              % (s.name, statistics.median(s.answer), min(s.answer), max(s.answer)))
    if opts.reference:
        a, r = subjects
        print("ratio agent/reference: registration %.2f, first answer %.2f"
              % (statistics.median(a.registration) / statistics.median(r.registration),
                 statistics.median(a.answer) / statistics.median(r.answer)))


if __name__ == "__main__":
    main()
