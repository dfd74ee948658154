"""A wall clock that a test sets, for the programs it starts: Debian's
libfaketime, preloaded, with its time file changed during the run.

    from tests.sim.clock import FakeClock, FAKE_CLOCK_SKIP

    @FAKE_CLOCK_SKIP
    def test_x(start_agent, device, tmp_path, ...):
        clock = FakeClock(tmp_path / "clock")
        clock.set(datetime(2000, 1, 1, tzinfo=timezone.utc))   # before the start
        agent = start_agent(*args, env=device.env(**clock.env()))
        ...
        clock.shift(-86400)   # a day back, while the agent runs
        clock.reset()         # the real time again

What the programs see:
- Every thread of the process, at once after each change: the time file holds
  an offset from the real time ("+N" / "-N" seconds) and is read again on
  every call (FAKETIME_NO_CACHE=1), through the thread-safe variant of the
  library (libfaketimeMT).
- Every program it starts (they inherit the environment): `date` found
  through PATH, /bin/sh, the device's stand-ins (Python reads the faked
  time too), so `date +%Y` in the agent's shell commands gives the faked
  year. Offsets rather than "@date" texts: an "@date" starts each process's
  clock anew at that date when the process starts, so a child would not
  agree with its parent.
- The monotonic clock stays real (FAKETIME_DONT_FAKE_MONOTONIC=1), as on a
  router whose clock is set: what is measured on it is untouched by a jump.
  This is what tells a duration measured on the wall clock from one measured
  on the steady clock.

Not faked: the test process itself (the manager simulator, the certificates
it makes), statically linked programs, and programs run under user-mode
emulation (scripts/test-armhf): the preloaded library is the host's and
would reach qemu, not the armhf guest. FAKE_CLOCK_SKIP skips a test there
and on a machine without libfaketime (scripts/setup installs `faketime`).
"""

import glob
import math
import os
import time

import pytest

from tests.sim.emulation import EMULATED


def _library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
    return found[0] if found else None


LIBRARY = _library()

FAKE_CLOCK_SKIP = pytest.mark.skipif(
    LIBRARY is None or EMULATED,
    reason="faked wall clock needs the host's libfaketime on a native program")


class FakeClock:
    """The faked wall clock of the programs started with `env()`."""

    def __init__(self, directory):
        os.makedirs(str(directory), exist_ok=True)
        self.path = os.path.join(str(directory), "faketime")
        self._write(0)

    def env(self):
        """Environment entries that put a program (and its children) on this
        clock; merge them into the program's environment."""
        env = {
            "LD_PRELOAD": LIBRARY,
            "FAKETIME_TIMESTAMP_FILE": self.path,
            "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        }
        # An AddressSanitizer build (scripts/sanitize --system) refuses to
        # start with a library preloaded ahead of its runtime unless told.
        if "ASAN_OPTIONS" in os.environ:
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + " verify_asan_link_order=0"
        return env

    def set(self, when):
        """Make the faked time `when` (an aware datetime, or Unix seconds)
        now (or up to a second after: offsets are whole seconds); it runs on
        from there at the real pace."""
        target = when if isinstance(when, (int, float)) else when.timestamp()
        self._write(math.ceil(target - time.time()))

    def shift(self, seconds):
        """Move the faked clock by `seconds` (negative: back)."""
        self._write(self.offset + seconds)

    def reset(self):
        """The real time again."""
        self._write(0)

    @property
    def offset(self):
        """Faked minus real time, in seconds (a program under test may have
        set its clock: the ntpdate stand-in does)."""
        with open(self.path) as f:
            return int(f.read().strip() or 0)

    def now(self):
        """The faked time, in Unix seconds."""
        return time.time() + self.offset

    def _write(self, offset):
        # Replaced whole, so a reader never sees a half-written offset.
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write("%+d\n" % round(offset))
        os.replace(tmp, self.path)
