#!/usr/bin/python3
"""Requests per second of 10-register input and holding reads over loopback,
tagrelay against a plain libmodbus server with the same tables.

Usage: bench/tagrelay/run_bench.py [SECONDS_PER_RUN]   (BUILD_DIR as for the tests)
Prints figures only.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))
if not BUILD.is_absolute():
    BUILD = REPO / BUILD
TAGRELAY = BUILD / "tagrelay" / "tagrelay"
BENCH = BUILD / "tagrelay" / "tagrelay_bench"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start listening")


def rate(port, kind, seconds):
    out = subprocess.run([str(BENCH), "client", str(port), kind, str(seconds)],
                         check=True, capture_output=True, text=True, timeout=seconds + 30)
    return float(out.stdout)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    root = Path(tempfile.mkdtemp(prefix="trbench"))
    for d in ("var/run", "dev", "vlmr/sim/eip"):
        (root / d).mkdir(parents=True)
    (root / "vlmr/sim/eip/diagnostic").write_bytes(bytes(range(149)))
    env = dict(os.environ, DEVICE_ROOT=str(root), TAGRELAY_FOREGROUND="1")
    relay_port, plain_port = free_port(), free_port()
    relay = subprocess.Popen([str(TAGRELAY), "-i", "lo", "-p", str(relay_port)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    plain = subprocess.Popen([str(BENCH), "server", str(plain_port)])
    try:
        wait_listening(relay_port, relay)
        wait_listening(plain_port, plain)
        print(f"{'read (10 registers)':<22}{'tagrelay req/s':>16}{'plain req/s':>14}{'ratio':>8}")
        for kind in ("input", "holding"):
            # Alternate the servers so that drift of the machine hits both.
            r1, p1 = rate(relay_port, kind, seconds / 2), rate(plain_port, kind, seconds / 2)
            p2, r2 = rate(plain_port, kind, seconds / 2), rate(relay_port, kind, seconds / 2)
            r, p = (r1 + r2) / 2, (p1 + p2) / 2
            print(f"{kind:<22}{r:>16.0f}{p:>14.0f}{r / p:>8.2f}")
    finally:
        for proc in (relay, plain):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
