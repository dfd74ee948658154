"""A program under test that dies of a fault: its core file and a backtrace.

The suites start the agent and tagrelay through `with_cores(argv)`, so that
a program that dies of a fault leaves a core in its working directory: qemu
writes the guest's core itself (qemu_<program>_<time>_<pid>.core), the
kernel writes a native one where kernel.core_pattern says (a plain name
means the working directory).  `crash_report` turns an exit status and that
directory into a text for the test's failure: the signal, the cores found
and, when a debugger is at hand, every thread's backtrace.  A crash after a
test's last check fails the test too, instead of going unseen.
"""

import resource
import shutil
import signal
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
QEMU_CORE_SCRIPT = REPO / "tools" / "emulator_crashes" / "qemu_core.py"

# What a program dies of when it has a fault, rather than being stopped.
CRASH_SIGNALS = frozenset({signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT,
                           signal.SIGSYS, signal.SIGTRAP})


def with_cores(argv):
    """`argv` started through prlimit with core files allowed (up to the
    hard limit), or unchanged when the hard limit allows none.  prlimit
    execs the program, so the process keeps its pid."""
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    if hard == 0 or not shutil.which("prlimit"):
        return list(argv)
    limit = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    return ["prlimit", "--core=%s:" % limit, "--"] + [str(a) for a in argv]


def crashed(returncode):
    """The fault signal a process died of, or None."""
    if returncode is None or returncode >= 0:
        return None
    try:
        sig = signal.Signals(-returncode)
    except ValueError:
        return None
    return sig if sig in CRASH_SIGNALS else None


def cores_in(workdir):
    """The cores in `workdir`: the guest's when qemu wrote one (qemu then
    leaves a core of its own too, of no use for the program), else the
    kernel's."""
    workdir = Path(workdir)
    guest = sorted(workdir.glob("qemu_*.core"))
    return guest or sorted(p for p in workdir.glob("core*") if p.is_file())


def backtrace(core, program, timeout=120):
    """Every thread's backtrace in `core` of `program`, or why there is none."""
    debugger = shutil.which("gdb-multiarch") or shutil.which("gdb")
    if debugger is None:
        return "(no gdb to read it)"
    cmd = [debugger, "-batch", "-nx", "-ex", "set sysroot /", "-ex", "set pagination off"]
    if core.name.startswith("qemu_"):
        # A guest core leaves the read-only segments out: place the symbols.
        cmd += ["-ex", "core-file %s" % core, "-ex", "source %s" % QEMU_CORE_SCRIPT,
                "-ex", "qemu-core-symbols %s" % program]
    else:
        cmd += [str(program), "-ex", "core-file %s" % core]
    # The thread that took the signal first, then every thread.
    cmd += ["-ex", "bt", "-ex", "thread apply all bt"]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "(gdb took more than %d s)" % timeout
    return out.stdout + out.stderr


def crash_report(returncode, workdir, program, what="the program"):
    """None, or a text saying which fault `what` died of, with its cores and
    their backtraces (cores of `program` in `workdir`)."""
    sig = crashed(returncode)
    if sig is None:
        return None
    lines = ["%s died of %s" % (what, sig.name)]
    cores = cores_in(workdir)
    if not cores:
        lines.append("no core file in %s (kernel.core_pattern: %s)" % (workdir, _core_pattern()))
    for core in cores:
        lines.append("core: %s" % core)
        lines.append(backtrace(core, program)[:20000])
    return "\n".join(lines)


def _core_pattern():
    try:
        return Path("/proc/sys/kernel/core_pattern").read_text().strip()
    except OSError:
        return "?"


def cores_expected(emulated):
    """Whether a program that dies of a fault leaves a core in its working
    directory here: core files allowed, and qemu writing the guest's (under
    emulation) or kernel.core_pattern a plain file name."""
    if resource.getrlimit(resource.RLIMIT_CORE)[1] == 0:
        return False
    pattern = _core_pattern()
    return emulated or not (pattern.startswith("|") or "/" in pattern or pattern == "?")
