"""Whether the programs under test run under user-mode emulation.

scripts/test-armhf runs the system suites against the router's (armhf)
build under qemu-arm-static and sets EMULATED_PROGRAMS=1: the programs are
slower then, and /proc/PID/exe names the emulator rather than the program."""

import os

EMULATED = os.environ.get("EMULATED_PROGRAMS") == "1"
