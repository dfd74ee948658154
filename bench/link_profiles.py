#!/usr/bin/python3
"""The agent across an emulated cellular link (tests/link), for each link
profile: time to registration, request round trips (GetConfiguration), N
dials of each endpoint (how many opened), a large file stream (completed?
its rate, as a share of the link's where the link has one) and the echo
delay of keystrokes typed on a terminal.  Prints a table; root only (the
link is two network namespaces).

    /usr/bin/python3 bench/link_profiles.py [--profiles clean,600ms,...]
        [--dials 20] [--file-mb 20] [--cap 900] [--lossy-cap 120] [--build-dir build]

The agent, its simulated device and every extra agent for the manager
session's dials run in the agent's side; the manager simulator in the
manager's.  The 20 dials of the manager session are 20 agents started at
once (each on a device of its own), counted by how their first dial ended;
the stream dials are 20 opens requested at once on one agent's session.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "system"))

from conftest import AgentProcess, SyslogSink, agent_args  # noqa: E402
from tests.link import drive  # noqa: E402
from tests.link.rig import MANAGER_IP, LinkRig  # noqa: E402
from tests.sim.certs import ensure_certs, make_server_cert  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402

# name: (link settings, how long the big file may take)
PROFILES = {
    "clean": dict(),
    "600ms": dict(rtt_ms=600),
    "1.5s+5%": dict(rtt_ms=1500, loss=5),
    "3s+10%": dict(rtt_ms=3000, loss=10),
    "256kbit": dict(rate_kbit=256),
}


class Bench:
    def __init__(self, opts, work):
        self.opts, self.work = opts, work
        self.agent_bin = str((REPO / opts.build_dir / "agent" / "main" / "agent").resolve())
        self.certs = ensure_certs(work / "certs")
        self.cert = make_server_cert(work / "certs", "link", self.certs.ca_cert, self.certs.ca_key,
                                     ["manager.link.test"], [MANAGER_IP])
        self.rig = LinkRig(work / "link")
        self.n = 0
        self.running = []

    def start_agent(self, sn):
        self.n += 1
        device = SimDevice(self.work / ("dev%d" % self.n))
        sink = SyslogSink(device.syslog_path)
        args = agent_args(device, url=self.manager.url(host=MANAGER_IP), ca=self.certs.ca_cert, sn=sn)
        proc = AgentProcess("nsenter", ["--net=" + self.rig.agent_netns, "--", self.agent_bin, *args], device.env(),
                            self.work / ("agent%d" % self.n)).start()
        self.running.append((proc, sink))
        return proc, sink

    def stop_agents(self):
        for proc, sink in self.running:
            proc.stop()
            sink.close()
        self.running = []

    def profile(self, name, settings):
        self.manager = ManagerSim(*self.cert, host=MANAGER_IP, netns=self.rig.manager_netns, ping_every=5)
        self.manager.start()
        self.rig.set(**settings)
        row = {"profile": name, "ping": self.rig.ping_rtt(5)}
        try:
            self.measure(row)
        finally:
            self.stop_agents()
            self.manager.stop()
        return row

    def measure(self, row):
        m, opts, sn = self.manager, self.opts, "RL50BENCH0001"
        note(row["profile"], "ping %s" % row["ping"])
        t0 = time.monotonic()
        self.start_agent(sn)
        session = m.wait_connected(300)
        m._wait(lambda: session.received, 300, "registration")
        row["registration"] = time.monotonic() - t0

        note(row["profile"], "registered")
        trips = [drive.ask(m, session, sn, "GetConfiguration", timeout=300)[1] for _ in range(5)]
        row["request"] = (statistics.median(trips), max(trips))

        note(row["profile"], "requests")
        # The manager session: agents started at once, each dials once.
        sinks = [self.start_agent("RL50BENCH1%03d" % i)[1] for i in range(opts.dials)]
        first = [drive.first_manager_dial(s, 400)[0] for s in sinks]
        row["/manager"] = sum(first)
        for proc, sink in self.running[1:]:
            proc.stop()
            sink.close()
        self.running = self.running[:1]

        note(row["profile"], "manager dials")
        for path in ("/files", "/streams"):
            dials = drive.open_streams(m, session, sn, path, opts.dials, 600, prefix="b")
            row[path] = sum(d.opened for d in dials)
            row[path + " s"] = max(d.seconds for d in dials)
            drive.close_streams(m, session, sn, path, [d.stream_id for d in dials], 600)

        note(row["profile"], "stream dials")
        stream = drive.start_terminal(m, session, sn, "echo", 300)
        delays = drive.echo_delays(m, stream)
        row["echo"] = (statistics.median(delays), max(delays))
        drive.close_streams(m, session, sn, "/streams", ["echo"], 300)

        note(row["profile"], "echo")
        big = self.work / "big.bin"
        if not big.exists():
            big.write_bytes(os.urandom(opts.file_mb << 20))
        [d] = drive.open_streams(m, session, sn, "/files", 1, 600, prefix="big")
        if not d.opened:
            row["file"] = None
            return
        from tests.sim.files import wait_files_session
        fs = wait_files_session(m, stream_id=d.stream_id)
        # A lossy link without a rate limit fetches at a rate that TCP's
        # loss recovery sets: a while shows it.
        cap = self.opts.cap if PROFILES[row["profile"]].get("rate_kbit") else self.opts.lossy_cap
        row["file"] = drive.fetch_file(m, fs, d.stream_id, str(big), cap)

    def close(self):
        self.stop_agents()
        self.rig.close()


def note(profile, text):
    print("# %s %s: %s" % (time.strftime("%H:%M:%S"), profile, text), file=sys.stderr, flush=True)


def show(rows, opts):
    head = ("profile", "ping RTT", "registered", "GetConfiguration", "/manager", "/files", "/streams",
            "%d MB file stream" % opts.file_mb, "echo median/max")
    lines = [head]
    for r in rows:
        f = r.get("file")
        if f is None:
            file_text = "not opened"
        else:
            rate = f.payload * 8 / f.seconds / 1000
            share = ""
            if PROFILES[r["profile"]].get("rate_kbit"):
                share = ", %.0f%% of the link" % (100 * rate / PROFILES[r["profile"]]["rate_kbit"])
            state = "completed" if f.completed else "%s at %.1f MB" % (f.ended, f.payload / 1e6)
            file_text = "%s in %.0f s, %.0f kbit/s%s" % (state, f.seconds, rate, share)
        lines.append((r["profile"], "%.2f s" % r["ping"] if r["ping"] is not None else "-",
                      "%.1f s" % r["registration"], "%.2f s / %.2f s" % r["request"],
                      "%d/%d" % (r["/manager"], opts.dials),
                      "%d/%d (max %.0f s)" % (r["/files"], opts.dials, r["/files s"]),
                      "%d/%d (max %.0f s)" % (r["/streams"], opts.dials, r["/streams s"]),
                      file_text, "%.0f ms / %.0f ms" % tuple(1000 * e for e in r["echo"])))
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(head))]
    out = []
    for i, line in enumerate(lines):
        out.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(line, widths)) + " |")
        if i == 0:
            out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print("\n".join(out), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--profiles", default=",".join(PROFILES))
    ap.add_argument("--dials", type=int, default=20)
    ap.add_argument("--file-mb", type=int, default=20)
    ap.add_argument("--cap", type=float, default=900, help="seconds a file stream may take on a rate-limited link")
    ap.add_argument("--lossy-cap", type=float, default=120, help="seconds a file stream may take on the others")
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    opts = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="orvo-link-bench-"))
    bench = Bench(opts, work)
    rows = []
    try:
        for name in opts.profiles.split(","):
            t = time.monotonic()
            rows.append(bench.profile(name, PROFILES[name]))
            print("# %s measured in %.0f s" % (name, time.monotonic() - t), file=sys.stderr, flush=True)
            show(rows, opts)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
