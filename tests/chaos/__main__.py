"""scripts/chaos [MINUTES] [--seed N] [--build normal|thread|address] [--replay FILE] [--no-shrink] [--skip F,..]
              [--link]

Drives the agent with seeded random steps for MINUTES (default 10) and checks
its invariants; see the README's "Chaos runs". Work goes to build-chaos/
(CHAOS_DIR): runs/<seed>-<time>/ for each run, and for a violation
findings/<seed>-<time>/ with the seed, the steps, the shortened steps and
the agent's log. Exit status 1 on a violation.
"""

import argparse
import faulthandler
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from tests.chaos.driver import needs_link, run, shrink
from tests.chaos.rig import REPO_ROOT


def mix(counts):
    actions = {k: v for k, v in counts.items() if not k.startswith("request:")}
    requests = {k[8:]: v for k, v in counts.items() if k.startswith("request:")}
    return ("actions: " + ", ".join("%s %d" % kv for kv in sorted(actions.items(), key=lambda kv: -kv[1]))
            + "\nrequests: " + ", ".join("%s %d" % kv for kv in sorted(requests.items(), key=lambda kv: -kv[1])))


def own_namespaces(argv):
    """Runs the session again in a PID and mount namespace of its own: the
    agent's process checks see only this session's processes (another
    user's tcpdump is none of its captures), and mounts made for the flash
    end with it. Returns only where that cannot be done (not root)."""
    if os.environ.get("CHAOS_NAMESPACED") or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    os.environ["CHAOS_NAMESPACED"] = "1"
    # unshare's child is the namespace's first process; --kill-child ends the
    # namespace, everything in it, with unshare.
    os.execvp("unshare", ["unshare", "--pid", "--mount", "--fork", "--mount-proc", "--propagation", "private",
                          "--kill-child", sys.executable, "-m", "tests.chaos"] + list(argv))


def private_root():
    """In the session's own mount namespace, an empty /root of its own: the
    rig watches /root for what the agent's shells would save there, and on a
    shared machine other people's shells save their history in the real one
    (a `.bash_history-PID.tmp` appeared in every session running then)."""
    if os.environ.get("CHAOS_NAMESPACED") != "1" or os.getpid() != 1:
        return
    # Not over the checkout or the work folder (root's own clone lives in
    # /root): the shells' HOME is the device's /root anyway.
    home = Path("/root")
    for p in (REPO_ROOT, Path.cwd(), Path(os.environ.get("CHAOS_DIR", REPO_ROOT))):
        p = p.resolve()
        if p == home or home in p.parents:
            return
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0700", "chaos-root", "/root"], check=True)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    own_namespaces(argv)
    private_root()
    ap = argparse.ArgumentParser(prog="scripts/chaos", description=__doc__.split("\n")[0])
    ap.add_argument("minutes", nargs="?", type=float, default=10.0)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--build", choices=("normal", "thread", "address"), default="normal")
    ap.add_argument("--replay", help="a steps file (a findings' steps.json, or a kept case) to run instead")
    ap.add_argument("--no-shrink", action="store_true")
    ap.add_argument("--skip", default="", help="families of steps to leave out, e.g. files,term "
                    "(request, files, term, session, device, lifecycle, clock, burst, firmware, flash, link)")
    ap.add_argument("--link", action="store_true",
                    help="a link session: the manager across the emulated cellular link, its conditions changed "
                    "between steps (no bridge: tunnel requests fail at once; a replay of link steps is one)")
    ap.add_argument("--shrink-minutes", type=float, default=30.0)
    ap.add_argument("--tidy-terminals", action="store_true",
                    help="at quiescence close every terminal opened, also those whose streams are gone "
                    "(to look past logins that outlive such streams)")
    opts = ap.parse_args(argv)
    os.chdir(REPO_ROOT)
    # Stopped from outside, the run still ends its agent and what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    # kill -USR1 shows where a run that seems stuck is waiting.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    seed = opts.seed if opts.seed is not None else random.SystemRandom().randrange(1 << 31)
    base = Path(os.environ.get("CHAOS_DIR") or REPO_ROOT / "build-chaos")
    name = "%d-%s" % (seed, time.strftime("%Y%m%d-%H%M%S"))
    workdir = base / "runs" / name
    steps = None
    link = opts.link
    if opts.replay:
        steps = json.loads(Path(opts.replay).read_text())
        link = link or (isinstance(steps, dict) and bool(steps.get("link")))
        steps = steps["steps"] if isinstance(steps, dict) else steps
        print("chaos: replaying %d steps from %s (%s build)" % (len(steps), opts.replay, opts.build), flush=True)
    else:
        print("chaos: seed %d, %.1f minutes, %s build; work in %s" % (seed, opts.minutes, opts.build, workdir),
              flush=True)

    def log(text):
        print("chaos: %s" % text, flush=True)

    skip = [f for f in opts.skip.split(",") if f]
    link = link or (steps is not None and needs_link(steps))
    out = run(workdir, steps=steps, seed=seed, seconds=opts.minutes * 60, build=opts.build, log=log, skip=skip,
              tidy_terminals=opts.tidy_terminals, link=link)
    n = len(out.steps)
    print("chaos: %d steps in %.0f s (%.2f steps/s), %d quiescences" % (n, out.seconds, n / max(out.seconds, 1),
                                                                       out.quiescences))
    print(mix(out.counts))
    print("seconds per action: " + ", ".join("%s %.0f" % kv for kv in sorted(out.times.items(), key=lambda kv: -kv[1])))
    if out.violation is None:
        print("chaos: no violation (seed %d)" % seed)
        shutil.rmtree(workdir, ignore_errors=True)
        return 0
    v = out.violation
    findings = base / "findings" / name
    findings.mkdir(parents=True, exist_ok=True)
    (findings / "violation.txt").write_text("%s\n%s\n" % (v.kind, v.text))
    (findings / "steps.json").write_text(json.dumps({"seed": seed, "build": opts.build, "violation": v.kind,
                                                     "link": link, "steps": out.steps}, indent=1))
    for f in ("agent.log", "agent.stderr"):
        if (workdir / f).exists():
            shutil.copy(workdir / f, findings / f)
    print("chaos: VIOLATION after %d steps (seed %d): %s" % (n, seed, str(v)[:3000]))
    print("chaos: findings in %s" % findings)
    if not opts.no_shrink:
        short = shrink(findings / "shrink", out.steps, v.kind, opts.build, log, opts.shrink_minutes * 60, link=link)
        (findings / "shortened.json").write_text(json.dumps({"seed": seed, "build": opts.build, "violation": v.kind,
                                                             "link": link, "steps": short}, indent=1))
        print("chaos: shortened to %d steps: %s" % (len(short), findings / "shortened.json"))
        shutil.rmtree(findings / "shrink", ignore_errors=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
