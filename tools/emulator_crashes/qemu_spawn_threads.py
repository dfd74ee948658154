#!/usr/bin/python3
"""What qemu-user (qemu-arm-static -L /) does to a 32-bit ARM program that
starts and ends threads while other threads start programs with
posix_spawn, as the agent does at start-up, without the agent: a small C
program (below) is built with the armhf cross compiler and run many times
under the emulator, each run stopped by SIGTERM at a random moment (so the
signal also lands while threads are being cloned and children spawned), and
the runs are counted by how they ended:

  - ended by the SIGTERM, or by itself: what a correct emulator does;
  - died of another signal (SIGSEGV, SIGBUS, SIGABRT): the guest's core,
    qemu_*.core, is kept in the run's directory for gdb-multiarch (see
    tools/emulator_crashes/qemu_core.py);
  - left a stuck child: qemu-user runs posix_spawn's vfork-style clone as a
    plain fork of the whole emulator, and now and then the forked copy
    deadlocks inside the emulator before it reaches exec.  It keeps the
    program's command line (an exec'd child would show /bin/true), so it is
    found by that, counted and killed.  Without the SIGTERM the spawning
    thread waits for that child for ever, so a run that does not end by
    itself within a generous bound is counted as hung.

`--signals` adds a thread that sends SIGUSR1 (which has a handler) to
every thread of the program, new ones included, as fast as it can.

    /usr/bin/python3 tools/emulator_crashes/qemu_spawn_threads.py [--runs 1000] [--jobs 4] [--cpus 0,1] [--signals]

Figures only.  Needs arm-linux-gnueabihf-gcc and qemu-arm-static
(scripts/cross-build installs both).
"""

import argparse
import collections
import ctypes
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;
static atomic_int stop;
static atomic_long handled;

static void on_usr1(int sig) { (void)sig; atomic_fetch_add(&handled, 1); }

/* Starts /bin/true with the agent's spawn settings (output to /dev/null,
   empty signal mask, default dispositions) and waits for it, until told to
   stop. */
static void *spawner(void *arg) {
  (void)arg;
  char *argv[] = {"/bin/true", NULL};
  while (!atomic_load(&stop)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc == 0) waitpid(pid, NULL, 0);
  }
  return NULL;
}

/* A short task: allocates, touches and frees memory on its own stack and
   the heap, as the agent's start-up tasks do before they wait. */
static void *worker(void *arg) {
  size_t n = 4096 + ((size_t)arg & 4095);
  char *p = malloc(n);
  memset(p, 1, n);
  volatile char stackbuf[16384];
  memset((char *)stackbuf, 2, sizeof stackbuf);
  free(p);
  return NULL;
}

/* Sends SIGUSR1 to every thread listed in /proc/self/task, again and again. */
static void *signaller(void *arg) {
  (void)arg;
  pid_t self = getpid();
  while (!atomic_load(&stop)) {
    DIR *d = opendir("/proc/self/task");
    if (!d) continue;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
      if (e->d_name[0] == '.') continue;
      syscall(SYS_tgkill, self, atoi(e->d_name), SIGUSR1);
    }
    closedir(d);
  }
  return NULL;
}

int main(int argc, char **argv) {
  /* seconds spawners signals(0/1) marker */
  int seconds = argc > 1 ? atoi(argv[1]) : 3;
  int spawners = argc > 2 ? atoi(argv[2]) : 2;
  int signals = argc > 3 ? atoi(argv[3]) : 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, NULL);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);  /* the agent's task stack */
  pthread_t helpers[17];
  int nhelpers = 0;
  for (int i = 0; i < spawners && i < 16; i++) pthread_create(&helpers[nhelpers++], &attr, spawner, NULL);
  if (signals) pthread_create(&helpers[nhelpers++], &attr, signaller, NULL);
  struct timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long n = 0;
  do {
    pthread_t w[8];
    for (int i = 0; i < 8; i++) pthread_create(&w[i], &attr, worker, (void *)n++);
    for (int i = 0; i < 8; i++) pthread_join(w[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &t);
  } while (t.tv_sec - t0.tv_sec < seconds);
  atomic_store(&stop, 1);
  for (int i = 0; i < nhelpers; i++) pthread_join(helpers[i], NULL);
  return 0;
}
"""

PR_SET_CHILD_SUBREAPER = 36


def build(work):
    src = work / "spawn_threads.c"
    src.write_text(SOURCE)
    exe = work / "spawn_threads"
    subprocess.run(["arm-linux-gnueabihf-gcc", "-O2", "-pthread", "-o", str(exe), str(src)], check=True)
    return exe


def with_marker(marker):
    """Pids of processes whose command line holds `marker` (copies of the
    emulator that have not exec'd)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def reap_orphans(running):
    """Reaps the ended orphans that came to us as the subreaper (children of
    a run that ended first), leaving the runs themselves (`running`, pids)
    to their Popen."""
    me = str(os.getpid())
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in running:
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me and fields[0] == "Z":
            try:
                os.waitpid(int(entry), 0)
            except ChildProcessError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=4, help="runs at the same time")
    ap.add_argument("--cpus", default=None, help="CPUs to run on (taskset list), e.g. 0,1 for a two-core machine")
    ap.add_argument("--seconds", type=int, default=3, help="length of a run that is not stopped")
    ap.add_argument("--spawners", type=int, default=2)
    ap.add_argument("--signals", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", default=None, help="directory for the runs that died of another signal")
    opts = ap.parse_args()
    if opts.cpus:
        os.sched_setaffinity(0, {int(c) for c in opts.cpus.split(",")})
    # Orphaned copies of the emulator become our children, to be reaped.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    rnd = random.Random(opts.seed)
    qemu = shutil.which("qemu-arm-static")
    work = Path(tempfile.mkdtemp(prefix="qemu-spawn-threads-"))
    keep = Path(opts.keep or work / "failed")
    keep.mkdir(parents=True, exist_ok=True)
    exe = build(work)
    endings = collections.Counter()
    stuck_children = 0
    live = []  # [Popen, dir, marker, time to stop or None, SIGTERM sent, deadline]
    started = 0
    t_begin = time.monotonic()

    def running():
        return {item[0].pid for item in live}

    def finish(p, rdir, marker, stopped, hung=False):
        nonlocal stuck_children
        rc = p.returncode
        ending = ("exit %d" % rc) if rc >= 0 else signal.Signals(-rc).name
        if hung:
            ending = "hung, killed"
        ending += " (stopped by SIGTERM)" if stopped else " (ran to its end)"
        cores = list(rdir.glob("qemu_*.core"))
        if cores:
            ending += " with a guest core"
        # Children of this run that never reached exec: still copies of
        # the emulator 10 s after the run ended (an exec'd /bin/true is gone
        # in milliseconds).
        deadline = time.monotonic() + 10
        stuck = with_marker(marker)
        while stuck and time.monotonic() < deadline:
            time.sleep(0.1)
            reap_orphans(running())
            stuck = with_marker(marker)
        for pid in stuck:
            os.kill(pid, signal.SIGKILL)
        reap_orphans(running())
        stuck_children += len(stuck)
        if stuck:
            ending += ", left a stuck child"
        endings[ending] += 1
        if (rc not in (0, -signal.SIGTERM) and not hung) or cores:
            shutil.copytree(rdir, keep / rdir.name, ignore=shutil.ignore_patterns("core"))
            print("%s: %s; kept in %s" % (rdir.name, ending, keep / rdir.name), flush=True)
        shutil.rmtree(rdir, ignore_errors=True)

    while started < opts.runs or live:
        while started < opts.runs and len(live) < opts.jobs:
            rdir = work / ("run%d" % started)
            rdir.mkdir()
            marker = "run-%d-%d" % (os.getpid(), started)
            argv = [qemu, "-L", "/", str(exe), str(opts.seconds), str(opts.spawners),
                    "1" if opts.signals else "0", marker]
            p = subprocess.Popen(argv, cwd=rdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Nine runs in ten are stopped somewhere in their first 2.5 s;
            # the others run to their end.
            stop_at = time.monotonic() + rnd.uniform(0.02, 2.5) if rnd.random() < 0.9 else None
            live.append([p, rdir, marker, stop_at, False, time.monotonic() + opts.seconds + 60])
            started += 1
        time.sleep(0.005)
        ended = False
        for item in list(live):
            p, rdir, marker, stop_at, stopped, deadline = item
            if p.poll() is not None:
                live.remove(item)
                finish(p, rdir, marker, stopped)
                ended = True
                continue
            now = time.monotonic()
            if stop_at is not None and not stopped and now >= stop_at:
                p.send_signal(signal.SIGTERM)
                item[4] = True
                item[5] = now + 30
            elif now >= deadline:
                # Hung: its spawning thread waits for a child stuck before exec.
                p.kill()
                p.wait()
                live.remove(item)
                finish(p, rdir, marker, item[4], hung=True)
                ended = True
        if ended:
            reap_orphans(running())
    print("runs:            %d (%d at a time%s%s), %.0f s" % (
        opts.runs, opts.jobs, ", on CPUs " + opts.cpus if opts.cpus else "",
        ", with SIGUSR1 to every thread" if opts.signals else "", time.monotonic() - t_begin))
    for ending, n in sorted(endings.items()):
        print("  %-62s %d" % (ending, n))
    print("stuck children:  %d" % stuck_children)
    if any(keep.iterdir()):
        print("failed runs kept in: %s" % keep)
    if keep.is_relative_to(work) and not any(keep.iterdir()):
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
