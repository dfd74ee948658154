#!/usr/bin/python3
"""Keystroke echo round trip of a remote terminal: the manager simulator
sends one key on /streams, the agent writes it to the pseudo-terminal, the
terminal echoes it, the agent sends the echo back.  Beside it, in the same
run, the same echo over a bare pseudo-terminal with no network (the limit).
Prints figures only.

    /usr/bin/python3 bench/term_echo.py [--keys 400]
Targets: median <= 2 ms and within 1 ms of the bare figure; p99 <= 10 ms.
"""

import argparse
import asyncio
import os
import select
import statistics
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
from tests.sim.device_programs import LOGIN_SHELL  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402

KEYS = b"abcdefghijklmnopqrstuvwxyz"


def figures(samples):
    s = sorted(samples)
    return statistics.median(s) * 1000, s[min(len(s) - 1, int(len(s) * 0.99))] * 1000


def bare_pty(keys):
    """Echo of one key at a time over a pseudo-terminal running the login
    stand-in's shell."""
    master, slave = os.openpty()
    shell = subprocess.Popen(LOGIN_SHELL, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             env={"TERM": "xterm", "PS1": "$ "})
    os.close(slave)

    def read_until(marker, limit=5.0):
        got = b""
        deadline = time.monotonic() + limit
        while marker not in got:
            r, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            if not r:
                raise TimeoutError("bare pty: no %r" % marker)
            got += os.read(master, 256)
        return got

    read_until(b"$ ")
    samples = []
    for i in range(keys):
        k = KEYS[i % len(KEYS):][:1]
        t0 = time.perf_counter()
        os.write(master, k)
        read_until(k)
        samples.append(time.perf_counter() - t0)
        if i % 64 == 63:
            os.write(master, b"\x15")  # kill the line
            time.sleep(0.01)
            while select.select([master], [], [], 0)[0]:
                os.read(master, 4096)
    shell.kill()
    shell.wait()
    os.close(master)
    return samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=400)
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    opts = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="orvo-term-bench-"))
    device = SimDevice(work / "device")
    SyslogSinks([device.syslog_path])  # as on the router, a system logger listens
    certs = ensure_certs(work / "certs")
    manager = ManagerSim(certs.server_cert, certs.server_key)
    result = {}
    go = None

    async def echo_route(sim, session):
        # Runs on the simulator's loop: waits for the shell's prompt, then
        # times each key until its echo comes back.
        ws = session.ws
        out = b""
        while b"$ " not in out:
            out += await ws.recv()
        await go.wait()
        samples = []
        for i in range(opts.keys):
            k = KEYS[i % len(KEYS):][:1]
            t0 = time.perf_counter()
            await ws.send(k)
            got = b""
            while k not in got:
                got += await asyncio.wait_for(ws.recv(), 5)
            samples.append(time.perf_counter() - t0)
            if i % 64 == 63:
                await ws.send(b"\x15")
                await asyncio.sleep(0.01)
        result["samples"] = samples
        await ws.wait_closed()

    manager.add_route("/streams", echo_route)
    manager.start()
    agent = subprocess.Popen(
        [str((REPO / opts.build_dir / "agent/main/agent").resolve()), "--sn", "BENCH1", "--db", str(device.db_path),
         "--ini", str(device.path("/vlmr/etc/agent.ini")), "--api", "unix://%s" % device.path("/var/run/agent.sock"),
         "--url", manager.url(), "--cert", str(certs.ca_cert), "--no-tunnel"],
        env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        main_session = manager.wait_connected(20)
        manager.wait_for(lambda t: True, 20)
        go = manager._call(_event(), 5)
        for rid, type_ in (("o", "OpenRshSession"), ("s", "StartRshTransfer")):
            manager.send({"requestId": rid, "deviceId": "BENCH1", "type": type_,
                          "@class": "com.velmora.device.messages.DeviceMessage", "data": {"streamId": "bench"}},
                         main_session)
            manager.wait_message(predicate=lambda m, rid=rid: m.get("requestId") == rid, timeout=30)
        bare = bare_pty(opts.keys)
        manager._loop.call_soon_threadsafe(go.set)
        deadline = time.monotonic() + 120
        while "samples" not in result and time.monotonic() < deadline:
            time.sleep(0.05)
        bm, bp = figures(bare)
        am, ap99 = figures(result["samples"])
        print("keys:                        %d" % opts.keys)
        print("bare pseudo-terminal echo:   median %.3f ms, p99 %.3f ms" % (bm, bp))
        print("through the agent:           median %.3f ms, p99 %.3f ms" % (am, ap99))
        print("agent over bare (median):    +%.3f ms (target <= 1 ms; median <= 2 ms, p99 <= 10 ms)" % (am - bm))
    finally:
        agent.terminate()
        agent.wait(10)
        manager.stop()


async def _event():
    return asyncio.Event()


if __name__ == "__main__":
    main()
