#!/usr/bin/python3
"""Can qemu-user (qemu-arm-static -L /) kill a correct threaded 32-bit ARM
program with SIGSEGV when the machine is loaded?  Builds
tools/emulator_crashes/qemu_startup_stress.cpp (what the agent does in its first second,
repeated: a dozen named tasks at once on mixed stack sizes, posix_spawn'd
children read through pipes, TLS handshakes, SIGUSR1 to every thread,
dlopen/dlclose, exceptions, large blocks and heap trims, one malloc arena)
for armhf, or natively with --native to check the program itself, and runs
it many times, a few at a time, under nice 19, optionally beside CPU and
memory hogs pinned to the same CPUs.  Counts how the runs ended:

  - exit 0: every start-up ran and checked out;
  - exit 3: something that must work did not (stderr says what);
  - a signal (SIGSEGV, SIGBUS, SIGABRT, ...): the run's directory is kept
    with the guest's core (qemu_*.core, written by the emulator when the
    guest dies of a signal; the emulator then also leaves its own "core"),
    qemu's message and a gdb backtrace of the guest core (tools/emulator_crashes/qemu_core.py
    places the symbols).  The emulator's core alone means the host side
    crashed (with its signals blocked, or in its own code);
  - hung: not ended within --timeout; the run's processes are listed (with
    the emulator's copies that never reached exec, the known fork deadlock)
    and killed.

    /usr/bin/python3 tools/emulator_crashes/qemu_startup_stress.py [--runs 300] [--jobs 6] [--seconds 5]
        [--cpus 0,1] [--load 4] [--features stuxdm] [--native] [--strace]

Figures only.  Needs arm-linux-gnueabihf-g++, libssl-dev:armhf,
qemu-arm-static and gdb-multiarch (scripts/cross-build installs them).
"""

import argparse
import collections
import ctypes
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from tools.emulator_crashes.qemu_spawn_threads import PR_SET_CHILD_SUBREAPER, reap_orphans, with_marker  # noqa: E402

SOURCE = REPO / "tools/emulator_crashes/qemu_startup_stress.cpp"
FLAGS = ["-std=c++20", "-O2", "-g", "-Wall", "-Wextra", "-pthread"]
LIBS = ["-lssl", "-lcrypto", "-ldl"]

# A CPU hog that also keeps faulting in and dropping memory (page faults,
# TLB shoot-downs, reclaim of page tables) beside the runs.
HOG = r"""
import mmap, time
while True:
    m = mmap.mmap(-1, 64 << 20)
    for i in range(0, 64 << 20, 4096):
        m[i] = 1
    m.close()
    t = time.monotonic() + 0.2
    while time.monotonic() < t:
        pass
"""


def build(work, native):
    exe = work / ("stress-native" if native else "stress-armhf")
    cxx = "g++" if native else "arm-linux-gnueabihf-g++"
    extra = [] if native else ["-Wno-psabi"]
    subprocess.run([cxx, *FLAGS, *extra, "-o", str(exe), str(SOURCE), *LIBS], check=True)
    return exe


def backtrace(exe, core):
    """The guest core's threads and their stacks, as gdb-multiarch sees them
    with the program's and libraries' symbols in place."""
    cmd = ["gdb-multiarch", "-nx", "-batch", "-ex", "set sysroot /", "-ex", "core-file %s" % core,
           "-ex", "source %s" % (REPO / "tools/emulator_crashes/qemu_core.py"), "-ex", "qemu-core-symbols %s" % exe,
           "-ex", "info registers pc lr sp", "-ex", "thread apply all bt 20"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    return r.stdout + r.stderr


def processes_of(marker):
    """ps lines of the processes whose command line holds `marker`."""
    lines = []
    for pid in with_marker(marker):
        try:
            comm = Path("/proc/%d/comm" % pid).read_text().strip()
            stat = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
            wchan = Path("/proc/%d/wchan" % pid).read_text().strip()
            lines.append("%d %s state %s wchan %s threads %s" % (pid, comm, stat[0], wchan, stat[17]))
        except OSError:
            pass
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=6, help="runs at the same time")
    ap.add_argument("--seconds", type=int, default=5, help="length of one run")
    ap.add_argument("--timeout", type=int, default=120, help="a run still going after this is hung")
    ap.add_argument("--cpus", default=None, help="CPUs for the runs and the hogs (taskset list), e.g. 0,1")
    ap.add_argument("--load", type=int, default=0, help="CPU and memory hogs beside the runs")
    ap.add_argument("--features", default="stuxdm", help="see tools/emulator_crashes/qemu_startup_stress.cpp")
    ap.add_argument("--native", action="store_true", help="the program built for this machine, no emulator")
    ap.add_argument("--strace", action="store_true", help="qemu's -strace into each run's directory")
    ap.add_argument("--sysroot", default="/", help="qemu's -L (/usr/arm-linux-gnueabihf gives a loader and C "
                    "library of two versions, a SIGSEGV on purpose that checks the crash reports)")
    ap.add_argument("--keep", default=None, help="directory for the runs that did not end well")
    opts = ap.parse_args()
    os.nice(19 - os.nice(0))
    if opts.cpus:
        os.sched_setaffinity(0, {int(c) for c in opts.cpus.split(",")})
    # Copies of the emulator orphaned by a run become our children.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    work = Path(tempfile.mkdtemp(prefix="qemu-startup-stress-"))
    keep = Path(opts.keep or work / "failed")
    keep.mkdir(parents=True, exist_ok=True)
    exe = build(work, opts.native)
    qemu = shutil.which("qemu-arm-static")
    hogs = [subprocess.Popen([sys.executable, "-c", HOG]) for _ in range(opts.load)]
    endings = collections.Counter()
    crash_sites = collections.Counter()
    totals = collections.Counter()
    stuck_children = 0
    live = []  # [Popen, dir, marker, deadline]
    started = 0
    t_begin = time.monotonic()

    def finish(p, rdir, marker, hung, copies=0):
        nonlocal stuck_children
        rc = p.returncode
        err = (rdir / "stderr").read_text(errors="replace")
        if hung:
            ending = "hung, killed"
            if copies:
                ending += " (with %d copy(ies) of the emulator that never reached exec)" % copies
                stuck_children += copies
        elif rc >= 0:
            ending = "exit %d" % rc
        else:
            ending = signal.Signals(-rc).name
        guest_cores = list(rdir.glob("qemu_*.core"))
        if guest_cores:
            ending += ", guest core"
        if (rdir / "core").exists() and not guest_cores:
            ending += ", emulator core only (host-side crash)"
        if "uncaught target signal" in err:
            ending += ", qemu: uncaught target signal"
        out = (rdir / "stdout").read_text(errors="replace")
        m = re.search(r"start-ups (\d+) children (\d+) signals (\d+)", out)
        if m:
            totals["start-ups"] += int(m.group(1))
            totals["children"] += int(m.group(2))
            totals["SIGUSR1"] += int(m.group(3))
        # Copies of the emulator that never reached exec: still showing the
        # marker 10 s after the run ended (an exec'd /bin/echo is gone in ms).
        deadline = time.monotonic() + 10
        stuck = with_marker(marker)
        while stuck and time.monotonic() < deadline:
            time.sleep(0.1)
            reap_orphans({item[0].pid for item in live})
            stuck = with_marker(marker)
        for pid in stuck:
            os.kill(pid, signal.SIGKILL)
        reap_orphans({item[0].pid for item in live})
        stuck_children += len(stuck)
        if stuck:
            ending += ", left %d stuck child(ren)" % len(stuck)
        endings[ending] += 1
        if rc != 0 or hung or guest_cores:
            for core in guest_cores:
                bt = backtrace(exe, core)
                (rdir / (core.name + ".bt")).write_text(bt)
                pc = re.search(r"^pc\s+\S+\s+(.*)$", bt, re.M)
                crash_sites["%s, pc %s" % (ending, pc.group(1) if pc else "?")] += 1
            shutil.copytree(rdir, keep / rdir.name, ignore=shutil.ignore_patterns("stress-*"))
            print("%s: %s; kept in %s" % (rdir.name, ending, keep / rdir.name), flush=True)
        shutil.rmtree(rdir, ignore_errors=True)
        ended = sum(endings.values())
        if ended % 100 == 0:
            print("%d runs ended, %.0f s: %s" % (ended, time.monotonic() - t_begin, dict(endings)), flush=True)

    try:
        while started < opts.runs or live:
            while started < opts.runs and len(live) < opts.jobs:
                rdir = work / ("run%d" % started)
                rdir.mkdir()
                marker = "run-%d-%d" % (os.getpid(), started)
                argv = [str(exe), str(opts.seconds), opts.features, marker]
                if not opts.native:
                    argv = [qemu, "-L", opts.sysroot] + (["-strace"] if opts.strace else []) + argv
                with open(rdir / "stdout", "wb") as o, open(rdir / "stderr", "wb") as e:
                    p = subprocess.Popen(argv, cwd=rdir, stdout=o, stderr=e)
                live.append([p, rdir, marker, time.monotonic() + opts.timeout])
                started += 1
            time.sleep(0.02)
            for item in list(live):
                p, rdir, marker, deadline = item
                if p.poll() is not None:
                    live.remove(item)
                    finish(p, rdir, marker, hung=False)
                elif time.monotonic() >= deadline:
                    (rdir / "hung.txt").write_text("\n".join(processes_of(marker)) + "\n")
                    copies = [pid for pid in with_marker(marker) if pid != p.pid]
                    for pid in copies:
                        os.kill(pid, signal.SIGKILL)
                    p.kill()
                    p.wait()
                    live.remove(item)
                    finish(p, rdir, marker, hung=True, copies=len(copies))
    finally:
        for h in hogs:
            h.kill()
            h.wait()
    elapsed = time.monotonic() - t_begin
    print("runs:       %d x %d s (%d at a time%s, %d hogs, features %s, %s), %.0f s" % (
        opts.runs, opts.seconds, opts.jobs, ", on CPUs " + opts.cpus if opts.cpus else "", opts.load,
        opts.features, "native" if opts.native else "qemu-arm-static -L " + opts.sysroot, elapsed))
    print("work done:  %d start-ups of 15 tasks, %d children, %d SIGUSR1 handled" % (
        totals["start-ups"], totals["children"], totals["SIGUSR1"]))
    for ending, n in sorted(endings.items()):
        print("  %-70s %d" % (ending, n))
    print("stuck children: %d" % stuck_children)
    for site, n in sorted(crash_sites.items()):
        print("  crash: %s  x%d" % (site, n))
    if any(keep.iterdir()):
        print("kept in: %s" % keep)
    if not (keep.is_relative_to(work) and any(keep.iterdir())):
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
