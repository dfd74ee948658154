#!/usr/bin/python3
"""Requests per second of 10-register input and holding reads over loopback,
tagrelay against a plain libmodbus server with the same tables.

Usage: bench/tagrelay/run_bench.py [SECONDS_PER_KIND] [--rounds N]   (BUILD_DIR as for the tests)

Each kind of read is measured in N rounds (default 10) of short runs, the two
servers alternating in the order ABBA within a round, so that a change of
the machine's load hits both; the figures are the medians over the rounds,
the ratio the median of the rounds' ratios.  Beside them, the processor
time each server spent per request (its scheduler run time over all rounds),
which a loaded machine disturbs far less than a rate.  Pin the whole run to chosen CPUs
(taskset) on a loaded machine.  Prints figures only.
"""
import argparse
import statistics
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


def run_time_ns(proc):
    with open(f"/proc/{proc.pid}/schedstat") as f:
        return int(f.read().split()[0])


class Server:
    def __init__(self, proc, port):
        self.proc, self.port = proc, port
        self.cpu_ns = 0
        self.requests = 0

    def rate(self, kind, seconds):
        before = run_time_ns(self.proc)
        out = subprocess.run([str(BENCH), "client", str(self.port), kind, str(seconds)],
                             check=True, capture_output=True, text=True, timeout=seconds + 30)
        self.cpu_ns += run_time_ns(self.proc) - before
        per_second, requests = out.stdout.split()
        self.requests += int(requests)
        return float(per_second)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("seconds", nargs="?", type=float, default=6.0, help="seconds of load per kind and server")
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()
    part = args.seconds / (2 * args.rounds)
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
        print(f"{'read (10 registers)':<22}{'tagrelay req/s':>16}{'plain req/s':>14}{'ratio':>8}"
              f"{'ratio range':>14}{'tagrelay us/req':>17}{'plain us/req':>14}")
        for kind in ("input", "holding"):
            r_server, p_server = Server(relay, relay_port), Server(plain, plain_port)
            relay_rates, plain_rates, ratios = [], [], []
            for _ in range(args.rounds):
                r1, p1 = r_server.rate(kind, part), p_server.rate(kind, part)
                p2, r2 = p_server.rate(kind, part), r_server.rate(kind, part)
                relay_rates.append((r1 + r2) / 2)
                plain_rates.append((p1 + p2) / 2)
                ratios.append(relay_rates[-1] / plain_rates[-1])
            r, p, q = statistics.median(relay_rates), statistics.median(plain_rates), statistics.median(ratios)
            r_us = r_server.cpu_ns / r_server.requests / 1000
            p_us = p_server.cpu_ns / p_server.requests / 1000
            print(f"{kind:<22}{r:>16.0f}{p:>14.0f}{q:>8.2f}{min(ratios):>8.2f}-{max(ratios):<5.2f}"
                  f"{r_us:>17.2f}{p_us:>14.2f}")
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
