#!/usr/bin/python3
"""Idle cost of the agent: CPU seconds, wake-ups (context switches over all
threads) and resident memory over an idle period, with a live manager
session (no pings) against the simulated device.  Prints figures only.

    /usr/bin/python3 bench/idle_agent.py [--seconds 30] [--tunnels] [--terminal] [--gps] [--burst] [--maps]
Targets: under 0.02 s of CPU over 30 s idle; Private_Dirty within 3 MiB.
With --burst, after the idle figures: 500 GetConfiguration (32 in flight),
a 20 MB file streamed raw and gzip-compressed, and a terminal opened, used
and closed; then the same figures 60 s later (--after) and the growth of
Private_Dirty over idle (target <= 128 KiB).  With --terminal a remote
terminal is open (and started) and idle too: it should add no wake-ups
beyond its keep-alive (a frame every 15 s).
"""

import argparse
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


def private_kb(pid):
    """The process's own pages: (dirty, clean) in KiB.  Dirty pages (heap,
    stacks, written data of the program and its libraries) are what the
    memory budget counts; clean ones are file pages (mostly the program's own
    code) that no other process maps and the kernel can drop and re-read."""
    figures = {}
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
        if line.startswith(("Private_Clean:", "Private_Dirty:")):
            figures[line.split(":")[0]] = int(line.split()[1])
    return figures.get("Private_Dirty", 0), figures.get("Private_Clean", 0)


def dirty_by_mapping(pid, top=12):
    """Private_Dirty per mapping (file name, or [heap] / [stack] / anonymous), largest first.
    Anonymous memory is split by what it is for: a task stack sits on a
    guard page (one inaccessible page below it), a malloc arena's heap is
    followed by the rest of its reservation (inaccessible until it grows)."""
    vmas, page = [], os.sysconf("SC_PAGE_SIZE")
    for line in Path("/proc/%d/smaps" % pid).read_text().splitlines():
        head = line.split()
        if head and "-" in head[0] and not head[0].endswith(":"):
            start, end = (int(x, 16) for x in head[0].split("-"))
            vmas.append({"start": start, "end": end, "perms": head[1],
                         "name": head[5] if len(head) > 5 else None, "dirty": 0})
        elif line.startswith("Private_Dirty:"):
            vmas[-1]["dirty"] = int(head[1])
    per = {}
    for i, v in enumerate(vmas):
        name = v["name"]
        if name is None:
            before = vmas[i - 1] if i else None
            after = vmas[i + 1] if i + 1 < len(vmas) else None

            def guard(w, adjacent):
                return w is not None and w["name"] is None and w["perms"].startswith("---") and adjacent

            if v["perms"].startswith("rw") and guard(before, before and before["end"] == v["start"]) \
                    and before["end"] - before["start"] == page:
                name = "[anonymous: task stacks]"
            elif v["perms"].startswith("rw") and guard(after, after and after["start"] == v["end"]):
                name = "[anonymous: malloc arenas]"
            else:
                name = "[anonymous]"
        per[name] = per.get(name, 0) + v["dirty"]
    return sorted(((kb, n) for n, kb in per.items() if kb), reverse=True)[:top]


def ask(manager, rid, type_, data, timeout=60):
    manager.send({"requestId": rid, "deviceId": "BENCH1", "type": type_,
                  "@class": "com.velmora.device.messages.DeviceMessage", "data": data})
    answer = manager.wait_message(predicate=lambda m: m.get("requestId") == rid, timeout=timeout)
    if answer.get("state") != "Completed":
        raise RuntimeError("%s failed: %s" % (type_, answer))
    return answer


def open_terminal(manager, stream_id="idle"):
    ask(manager, stream_id + "-open", "OpenRshSession", {"streamId": stream_id})
    ask(manager, stream_id + "-start", "StartRshTransfer", {"streamId": stream_id})
    stream = manager.wait_stream(stream_id)
    manager.wait_output(stream, "$ ", 20)
    return stream


class FileReceiver:
    """Counts /files frames; a short frame that is not PARTIAL ends a transfer."""

    def __init__(self):
        self.done = threading.Event()
        self.nbytes = 0

    async def route(self, sim, session):
        from tests.sim.avro_envelope import open_envelope
        async for msg in session.ws:
            if isinstance(msg, bytes):
                self.nbytes += len(msg)
            if isinstance(msg, bytes) and len(msg) < 4096 and open_envelope(msg)[0]["sequenceState"] != "PARTIAL":
                self.done.set()


def burst(manager, files, work):
    """What a busy minute asks of the agent."""
    from tests.sim.avro_envelope import GET_FILE, envelope, get_file
    window, total, sent = 32, 500, 0
    since = len(manager.received)
    pending = []
    while sent < total or pending:
        while sent < total and len(pending) < window:
            rid = "burst-%d" % sent
            manager.send({"requestId": rid, "deviceId": "BENCH1", "type": "GetConfiguration",
                          "@class": "com.velmora.device.messages.DeviceMessage", "data": None})
            pending.append(rid)
            sent += 1
        rid = pending.pop(0)
        manager.wait_message(predicate=lambda m: m.get("requestId") == rid, timeout=60, since=since)
    src = work / "payload.log"
    line = b"2027-01-04 03:00:00 router kernel: eth0 link up, 100 Mbps full duplex, rx 1234 tx 5678\n"
    src.write_bytes(line * (20 * 1000 * 1000 // len(line)))
    ask(manager, "burst-files", "OpenFileStreamSession", {"streamId": "burst"})
    fsession = manager._wait(lambda: next((x for x in manager.sessions if x.path == "/files" and not x.closed
                                           and x.query.get("streamId") == "burst"), None), 20, "a /files session")
    for kind, fields in (("raw", {}), ("gzip", {"compressed": True})):
        files.done.clear()
        manager.send_binary(envelope(GET_FILE, get_file("burst", path=str(src), **fields),
                                     sequenceId="burst-" + kind, source="bench"), fsession)
        if not files.done.wait(300):
            raise RuntimeError("no end of the %s transfer in 300 s" % kind)
    ask(manager, "burst-files-close", "CloseFileStreamSession", {"streamId": "burst"})
    term = open_terminal(manager, "burst")
    manager.type(term, "seq 1 20000 | tail -1\n")
    manager.wait_output(term, "20000\r\n", 30)
    ask(manager, "burst-close", "CloseRshSession", {"streamId": "burst"})


def measure(pid, opts):
    """Prints the figures of the next opts.seconds; returns Private_Dirty in KiB."""
    c0, s0 = cpu_seconds(pid), switches(pid)
    time.sleep(opts.seconds)
    c1, s1 = cpu_seconds(pid), switches(pid)
    names = sorted((t / "comm").read_text().strip() for t in Path("/proc/%d/task" % pid).iterdir())
    woke = {n: s1[n] - s0.get(n, 0) for n in s1 if s1[n] - s0.get(n, 0) > 0}
    total = sum(woke.values())
    print("idle seconds:        %.0f" % opts.seconds)
    print("agent CPU seconds:   %.3f (target < 0.02 per 30 s)" % (c1 - c0))
    print("context switches:    %d (%.2f per second) %s" % (total, total / opts.seconds, woke))
    print("threads:             %d %s" % (len(names), " ".join(names)))
    print("resident memory:     %d KiB (peak %d KiB)" % (status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")))
    dirty, clean = private_kb(pid)
    print("unique memory:       %d KiB: Private_Dirty %d KiB (target <= 3072), Private_Clean %d KiB"
          % (dirty + clean, dirty, clean))
    if opts.maps:
        for kb, name in dirty_by_mapping(pid):
            print("  %6d KiB  %s" % (kb, name))
    return dirty


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--tunnels", action="store_true",
                    help="tunnels on: the agent and the real VPN bridge in a namespace of their own, "
                         "the bridge running and no tunnel open")
    ap.add_argument("--terminal", action="store_true", help="hold an idle remote terminal open")
    ap.add_argument("--gps", action="store_true",
                    help="GPS on, reading a quiet pseudo-terminal at the device's GPS path")
    ap.add_argument("--maps", action="store_true", help="print Private_Dirty per mapping too")
    ap.add_argument("--burst", action="store_true", help="then a burst of work, and the figures again after --after")
    ap.add_argument("--after", type=float, default=60, help="seconds after the burst (default 60)")
    opts = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="orvo-idle-"))
    device = SimDevice(work / "device")
    SyslogSinks([device.syslog_path])  # as on the router, a system logger listens
    certs = ensure_certs(work / "certs")
    manager = ManagerSim(certs.server_cert, certs.server_key)
    files = FileReceiver()
    manager.add_route("/files", files.route)
    manager.start()
    argv = [str((REPO / opts.build_dir / "agent/main/agent").resolve()), "--sn", "BENCH1", "--db", str(device.db_path),
            "--ini", str(device.path("/vlmr/etc/agent.ini")), "--api", "unix://%s" % device.path("/var/run/agent.sock"),
            "--url", manager.url(), "--cert", str(certs.ca_cert), "--ws-timeout", "3600"]
    ns, relays = None, []
    if opts.tunnels:
        from tests.sim.softether import TEST_INTERFACE, BridgeNamespace
        ns = BridgeNamespace()
        for name in ("vpnbridge", "vpncmd"):
            target = device.path("/sbin/" + name)
            target.parent.mkdir(parents=True, exist_ok=True)
            os.symlink("/usr/bin/" + name, target)
        relays = ns.relay_tcp(manager.url().split(":")[2].split("/")[0], str(work / "manager.sock"))
        argv = ["nsenter", "-t", str(ns.pid), "-n", "-m", "-p", "--"] + argv + ["--tunnel-interface-port", TEST_INTERFACE]
    else:
        argv.append("--no-tunnel")
    receiver = None
    if opts.gps:
        import pty
        import tty
        receiver, slave = pty.openpty()
        tty.setraw(slave)
        os.symlink(os.ttyname(slave), device.path("/dev/ttyUSB1"))
        os.close(slave)
        argv.append("--gps")
    launcher = subprocess.Popen(argv, env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = launcher
    try:
        if ns:
            # nsenter's child is the agent.
            kids = []
            while not kids:
                kids = Path("/proc/%d/task/%d/children" % (launcher.pid, launcher.pid)).read_text().split()
                time.sleep(0.05)
            agent = type("P", (), {"pid": int(kids[0])})()
        manager.wait_connected(20)
        manager.wait_for(lambda t: True, 20)
        # The first statistics go out 10 s after the connect; idle starts after them.
        manager.wait_message(type="StatsNotify", timeout=30)
        if ns:
            ns.start_bridge()  # the service running, no tunnel open
        if opts.terminal:
            open_terminal(manager)
        # After the heap trim that follows the last work (3 s).
        time.sleep(5)
        idle = measure(agent.pid, opts)
        if opts.burst:
            t0 = time.monotonic()
            burst(manager, files, work)
            print("burst:               %.1f s (500 GetConfiguration, 20 MB raw and gzip: %.1f MB of frames, "
                  "a terminal); figures %.0f s later:" % (time.monotonic() - t0, files.nbytes / 1e6, opts.after))
            time.sleep(max(0.0, opts.after - opts.seconds))
            after = measure(agent.pid, opts)
            print("Private_Dirty after the burst: %+d KiB over idle (target <= +128)" % (after - idle))
    finally:
        if ns:
            ns.close()  # ends the agent and the bridge with the namespace
            for r in relays:
                r.kill()
                r.wait(10)
        else:
            agent.terminate()
        launcher.wait(10)
        manager.stop()
        if receiver is not None:
            os.close(receiver)


if __name__ == "__main__":
    main()
