"""Whether the programs under test run under user-mode emulation.

scripts/test-armhf runs the system suites against the router's (armhf)
build under qemu-arm-static and sets EMULATOR to the command that runs one
of its programs: the programs are slower then, and /proc/PID/exe names the
emulator rather than the program.  The agent and tagrelay come through
AGENT_BIN and TAGRELAY_BIN already wrapped; other built programs a test
runs directly go through `emulated(argv)`."""

import os
import shlex

EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
EMULATED = bool(EMULATOR)


def emulated(argv):
    """`argv` of a built program, run under the emulator when there is one."""
    return EMULATOR + [str(a) for a in argv]
