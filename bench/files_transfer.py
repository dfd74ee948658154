#!/usr/bin/python3
"""File stream throughput: the agent serves a 50 MB file over /files raw,
gzip-compressed and zipped, beside a reference in the same run: plain
4096-byte binary frames over a TLS WebSocket with the agent's own transport
(build/agent/files_bench_sender) to the same receiver on the same loopback.
Also zlib's own gzip speed at the same level on the same data, and the
agent's anonymous memory (Anonymous in smaps_rollup) while it transfers.
Each run sends the reference and then each form, one after the other: the
ratios are taken within a run (a pair measured under the same load) and
their median over the runs is reported.  Prints figures only.

    /usr/bin/python3 bench/files_transfer.py [--mb 50] [--runs 5]
Targets: raw >= 0.9 x reference; gzip >= 0.8 x zlib; peak Anonymous growth <= 4 MiB.
"""

import argparse
import gzip
import io
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from bench.syslog_sink import SyslogSinks  # noqa: E402
from tests.sim.avro_envelope import GET_FILE, envelope, get_file, open_envelope  # noqa: E402
from tests.sim.certs import ensure_certs  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402

SERIAL = "BENCH1"


class Receiver:
    """Takes frames as fast as the loop can; the sequence's end is spotted
    from the small frames alone, everything is decoded after the clock stops.
    A transfer is timed from its first frame to its last: the reference's
    start-up and dial, the request's way to the agent, count for neither."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.frames = []
        self.nbytes = 0
        self.start = None  # the first frame's arrival
        self.end = None
        self.done = threading.Event()

    async def route(self, sim, session):
        async for msg in session.ws:
            if isinstance(msg, str):
                continue
            if self.start is None:
                self.start = time.monotonic()
            self.frames.append(msg)
            self.nbytes += len(msg)
            if msg == b"end":  # the reference sender's last frame
                self.end = time.monotonic()
                self.done.set()
                await session.ws.close()
                return
            if len(msg) < 4096 and open_envelope(msg)[0]["sequenceState"] != "PARTIAL":
                self.end = time.monotonic()
                self.done.set()


def anon_kb(pid):
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
        if line.startswith("Anonymous:"):
            return int(line.split()[1])
    return 0


def make_data(mb):
    rnd = random.Random(7)
    words = ["link", "up", "down", "wwan0", "eth0", "dhcp", "lease", "renewed", "signal", "rssi", "ok", "retry"]
    out = io.BytesIO()
    n = 0
    while out.tell() < mb << 20:
        n += 1
        line = "Dec 14 21:%02d:%02d rld50 daemon[%d]: %s %d %s\n" % (
            n // 60 % 60, n % 60, rnd.randrange(100, 999), " ".join(rnd.choice(words) for _ in range(6)),
            rnd.randrange(1 << 30), os.urandom(6).hex())
        out.write(line.encode())
    return out.getvalue()[: mb << 20]


def zlib_speed(data):
    t = time.perf_counter()
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 31)
    out = []
    for i in range(0, len(data), 1 << 16):
        out.append(c.compress(data[i:i + (1 << 16)]))
    out.append(c.flush())
    return len(data) / (time.perf_counter() - t) / 1e6, sum(map(len, out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--forms", default="raw,gzip,zip", help="the forms sent each run (for a profile of one)")
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    opts = ap.parse_args()
    build = (REPO / opts.build_dir).resolve()
    work = Path(tempfile.mkdtemp(prefix="orvo-files-bench-"))
    device = SimDevice(work / "device")
    SyslogSinks([device.syslog_path])  # as on the router, a system logger listens
    certs = ensure_certs(work / "certs")
    data = make_data(opts.mb)
    src = work / "payload.log"
    src.write_bytes(data)

    recv = Receiver()
    manager = ManagerSim(certs.server_cert, certs.server_key)
    manager.add_route("/files", recv.route)
    manager.add_route("/reference", recv.route)
    manager.start()
    agent = subprocess.Popen(
        [str(build / "agent/main/agent"), "--sn", SERIAL, "--db", str(device.db_path),
         "--ini", str(device.path("/vlmr/etc/agent.ini")), "--api", "unix://%s" % device.path("/var/run/agent.sock"),
         "--url", manager.url(), "--cert", str(certs.ca_cert), "--no-tunnel"],
        env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        main_session = manager.wait_connected(20)
        manager._wait(lambda: main_session.received, 10, "registration")
        figures = {"reference": [], "raw": [], "gzip": [], "zip": [], "zlib": []}
        zsize = 0
        peak_growth = 0
        for run in range(opts.runs):
            # Reference: plain frames from the agent's transport.
            recv.reset()
            subprocess.run([str(build / "agent/files_bench_sender"), manager.url("/reference"), str(certs.ca_cert),
                            str(len(data))], check=True, timeout=300)
            recv.done.wait(300)
            figures["reference"].append(len(data) / (recv.end - recv.start) / 1e6)

            stream_id = "bench-%d" % run
            manager.send({"requestId": "o%d" % run, "deviceId": SERIAL, "type": "OpenFileStreamSession",
                          "data": {"streamId": stream_id}})
            fsession = manager._wait(
                lambda: next((s for s in manager.sessions if s.path == "/files" and not s.closed
                              and s.query.get("streamId") == stream_id), None), 20, "a /files session")
            forms = {"raw": {}, "gzip": {"compressed": True}, "zip": {"archived": True, "compressed": True}}
            for kind, fields in [(k, forms[k]) for k in opts.forms.split(",")]:
                recv.reset()
                base = anon_kb(agent.pid)
                peak = base
                t0 = time.monotonic()
                manager.send_binary(envelope(GET_FILE, get_file(stream_id, path=str(src), **fields),
                                             sequenceId="%s-%d" % (kind, run), source="bench"), fsession)
                while not recv.done.wait(0.02):
                    peak = max(peak, anon_kb(agent.pid))
                    if time.monotonic() - t0 > 600:
                        raise SystemExit("no end of transfer within 600 s")
                figures[kind].append(len(data) / (recv.end - recv.start) / 1e6)
                peak_growth = max(peak_growth, peak - base)
                # Checked after the clock stopped.
                parts = [open_envelope(f)[1]["filePart"] for f in recv.frames]
                out = b"".join(p for p in parts if p)
                if kind == "raw":
                    assert out == data, "raw transfer differs"
                elif kind == "gzip":
                    assert gzip.decompress(out) == data, "gzip transfer differs"
                else:
                    with zipfile.ZipFile(io.BytesIO(out)) as z:
                        assert z.read(z.namelist()[0]) == data, "zip transfer differs"
            # zlib alone on the same data, in the same conditions as the run.
            speed, zsize = zlib_speed(data)
            figures["zlib"].append(speed)
            manager.send({"requestId": "c%d" % run, "deviceId": SERIAL, "type": "CloseFileStreamSession",
                          "data": {"streamId": stream_id}})
        runs = figures["reference"]
        raw_ratio = statistics.median(r / ref for r, ref in zip(figures["raw"], runs))
        gzip_ratio = statistics.median(g / z for g, z in zip(figures["gzip"], figures["zlib"])) if figures["gzip"] else 0
        print("data: %d MB of log-like text (gzip level 6: %.1f MB)" % (opts.mb, zsize / 1e6))
        for k, v in figures.items():
            if not v:
                continue
            print("%-9s median %7.1f MB/s   runs: %s" % (k, statistics.median(v), " ".join("%.1f" % x for x in v)))
        print("(zlib: gzip level 6 in this process alone, same data)")
        print("raw / reference:  median %.2f of the runs' ratios %s (target >= 0.9)"
              % (raw_ratio, " ".join("%.2f" % (r / ref) for r, ref in zip(figures["raw"], runs))))
        print("gzip / zlib:      median %.2f (target >= 0.8)" % gzip_ratio)
        print("agent peak Anonymous growth during transfers: %d KiB (target <= 4096); Anonymous now %d KiB"
              % (peak_growth, anon_kb(agent.pid)))
    finally:
        agent.terminate()
        agent.wait(10)
        manager.stop()


if __name__ == "__main__":
    main()
