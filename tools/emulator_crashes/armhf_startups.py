#!/usr/bin/python3
"""Starts the armhf agent many times under qemu-arm-static against the
simulated device and the manager simulator, each run stopped at a different
point of its start-up (before the connection, inside the TLS handshake, at and
after the registration), and counts how the runs ended.  The agent reaches
the manager through a small TCP relay that tells when its ClientHello arrives
and when the manager's answer has been passed on, so that a run can be
stopped while the agent waits for the manager's answer or while it checks
it.

A run that dies of a signal other than the SIGTERM it was sent, or leaves a
core, keeps its log and cores: the guest's (the emulator writes
qemu_agent_*.core into the run's directory, core files being allowed) and
the emulator's own ("core", where the kernel's core_pattern puts it).  A
guest core leaves out the read-only segments, so gdb alone shows no
symbols; tools/emulator_crashes/qemu_core.py places them:

    gdb-multiarch -ex 'set sysroot /' -ex 'core-file CORE' -ex 'source tools/emulator_crashes/qemu_core.py' \\
        -ex 'qemu-core-symbols build-armhf/agent/main/agent' -ex 'thread apply all bt'

The emulator runs posix_spawn's vfork-style clone as a fork of itself, whose
copy now and then deadlocks before it reaches exec (tools/emulator_crashes/qemu_spawn_threads.py
shows it without the agent); such copies, still showing the run's emulator
command line after the run, are counted and killed.

    /usr/bin/python3 tools/emulator_crashes/armhf_startups.py [--runs 300] [--build-dir build-armhf] [--cpus 0,1]
Figures only: runs, how they ended, start-up time to registration.
"""

import argparse
import ctypes
import os
import random
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from tools.emulator_crashes.qemu_spawn_threads import PR_SET_CHILD_SUBREAPER, reap_orphans, with_marker  # noqa: E402
from tests.sim.certs import ensure_certs  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402


class HandshakeRelay:
    """Passes TCP connections on to `port` on 127.0.0.1.  For the newest
    connection it records when the client's first bytes (the ClientHello)
    arrived and when the server's first answer was passed on; the server's
    first answer is held back for `hold` seconds (set before the connection)."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.hello = threading.Event()
        self.answered = threading.Event()
        self.hold = 0.0
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self, hold=0.0):
        self.hello = threading.Event()
        self.answered = threading.Event()
        self.hold = hold

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client, self.hello, self.answered, self.hold),
                             daemon=True).start()

    def _relay(self, client, hello, answered, hold):
        try:
            server = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            client.close()
            return
        first_up, first_down = True, True
        try:
            while True:
                ready, _, _ = select.select([client, server], [], [], 120)
                if not ready:
                    return
                for src in ready:
                    data = src.recv(65536)
                    if not data:
                        return
                    if src is client:
                        server.sendall(data)
                        if first_up:
                            first_up = False
                            hello.set()
                    else:
                        if first_down:
                            first_down = False
                            if hold:
                                time.sleep(hold)
                        client.sendall(data)
                        answered.set()
        except OSError:
            pass
        finally:
            client.close()
            server.close()


def stuck_copies(marker, running_pid):
    """Copies of the run's emulator that never exec'd: processes still
    showing `marker` on their command line, waited for up to 10 s (a child
    on its way to exec is gone in milliseconds).  Killed; returns how many."""
    deadline = time.monotonic() + 10
    stuck = with_marker(marker)
    while stuck and time.monotonic() < deadline:
        time.sleep(0.1)
        reap_orphans({running_pid})
        stuck = with_marker(marker)
    for pid in stuck:
        os.kill(pid, signal.SIGKILL)
    reap_orphans({running_pid})
    return len(stuck)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--build-dir", default=os.environ.get("ARMHF_BUILD_DIR", "build-armhf"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", default=None, help="directory for the cores and logs of failed runs")
    ap.add_argument("--cpus", default=None, help="CPUs to run on (taskset list), e.g. 0,1 for a two-core machine")
    opts = ap.parse_args()
    if opts.cpus:
        os.sched_setaffinity(0, {int(c) for c in opts.cpus.split(",")})
    # Copies of the emulator orphaned by a stopped run become our children.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    rnd = random.Random(opts.seed)
    qemu = shutil.which("qemu-arm-static")
    agent_bin = (REPO / opts.build_dir / "agent/main/agent").resolve()
    work = Path(tempfile.mkdtemp(prefix="orvo-armhf-starts-"))
    keep = Path(opts.keep or work / "failed")
    keep.mkdir(parents=True, exist_ok=True)
    certs = ensure_certs(work / "certs")
    manager = ManagerSim(certs.server_cert, certs.server_key)
    manager.start()
    relay = HandshakeRelay(manager.port)
    url = manager.url().replace(":%d/" % manager.port, ":%d/" % relay.port)
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    endings, to_register = {}, []
    stuck_children = 0
    t_begin = time.monotonic()
    try:
        for run in range(opts.runs):
            rdir = work / ("run%d" % run)
            device = SimDevice(rdir / "device")
            sn = "ARMHF%d" % run
            # On the emulator's own command line, so also on that of a copy
            # of it that never exec'd (and in the agent's environment).
            marker = "BENCH_RUN=%d-%d" % (os.getpid(), run)
            argv = [qemu, "-L", "/", "-E", marker, "-0", "agent", str(agent_bin), "--sn", sn,
                    "--db", str(device.db_path), "--ini", str(device.path("/vlmr/etc/agent.ini")),
                    "--api", "unix://%s" % device.path("/var/run/agent.sock"), "--url", url,
                    "--cert", str(certs.ca_cert), "--no-tunnel", "--logstdout"]
            # A fifth each: stopped before the connection (somewhere in
            # start-up); in the TLS handshake, while the agent waits for the
            # manager's answer (held back a moment) or while it checks the
            # answer; at the registration; a moment after it.
            stop_when = rnd.choice(["early", "handshake:hello", "handshake:answer", "registered", "later"])
            relay.reset(hold=rnd.uniform(0.0, 0.3) if stop_when == "handshake:hello" else 0.0)
            since = len(manager.received)
            log = open(rdir / "agent.log", "wb")
            started = time.monotonic()
            p = subprocess.Popen(argv, env=device.env(), cwd=rdir, stdout=log, stderr=subprocess.STDOUT)
            if stop_when == "early":
                try:
                    p.wait(rnd.uniform(0.0, 1.5))
                except subprocess.TimeoutExpired:
                    pass
            elif stop_when.startswith("handshake"):
                seen = relay.hello if stop_when == "handshake:hello" else relay.answered
                if seen.wait(60):
                    # The answer held back, or being checked: certificate
                    # chain and key exchange take a few ms under the emulator.
                    time.sleep(rnd.uniform(0.0, 0.05 if stop_when == "handshake:hello" else 0.2))
                else:
                    stop_when += " never reached"
            else:
                try:
                    manager.wait_for(lambda t, sn=sn: sn in t and "ClientConnect" in t, 60, since)
                    to_register.append(time.monotonic() - started)
                except Exception:
                    stop_when = "never registered"
                if stop_when == "later":
                    time.sleep(rnd.uniform(0.0, 2.0))
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                rc = p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                rc = "hung at stop (killed)"
            log.close()
            ending = "exit %s" % rc if isinstance(rc, int) and rc >= 0 else (
                "signal %s" % signal.Signals(-rc).name if isinstance(rc, int) else rc)
            ending += " (stopped %s)" % stop_when
            cores = list(rdir.glob("qemu_*.core")) + list(rdir.glob("core*"))
            if cores:
                ending += " with a core"
            stuck = stuck_copies(marker, p.pid)
            if stuck:
                ending += ", left a stuck child"
                stuck_children += stuck
            endings[ending] = endings.get(ending, 0) + 1
            # Ended by the SIGTERM we sent: exit 0 once the agent handles it, the
            # signal itself before its handling task runs.
            if not ending.startswith(("exit 0", "exit 143", "signal SIGTERM")) or cores:
                dest = keep / ("run%d" % run)
                shutil.copytree(rdir, dest, ignore=shutil.ignore_patterns("device"))
                print("run %d: %s; kept in %s" % (run, ending, dest), flush=True)
            shutil.rmtree(rdir, ignore_errors=True)
    finally:
        relay.close()
        manager.stop()
    print("runs:                %d, %.0f s%s" % (opts.runs, time.monotonic() - t_begin,
                                                  ", on CPUs " + opts.cpus if opts.cpus else ""))
    for ending, n in sorted(endings.items()):
        print("  %-56s %d" % (ending, n))
    print("stuck children:      %d" % stuck_children)
    if to_register:
        to_register.sort()
        print("start to registration: median %.2f s, max %.2f s" % (to_register[len(to_register) // 2], to_register[-1]))
    print("failed runs kept in: %s" % keep)


if __name__ == "__main__":
    main()
