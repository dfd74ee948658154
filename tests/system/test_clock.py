"""The agent on a wall clock the test sets (tests/sim/clock.py): the clock
check before the dials, and what the connect loop measures on the steady
clock."""

from datetime import datetime, timedelta, timezone

import pytest

from conftest import agent_args, free_port, wait_until
from tests.sim.clock import FAKE_CLOCK_SKIP, FakeClock

pytestmark = FAKE_CLOCK_SKIP


def one_digit_day_in_a_good_year():
    """The 5th of the month after next: a one-digit day that the test
    certificates (made now, valid 825 days) already cover."""
    later = datetime.now(timezone.utc) + timedelta(days=40)
    return later.replace(day=5, hour=12, minute=0, second=0, microsecond=0)


@pytest.mark.parametrize("when, synced", [(datetime(2000, 1, 1, tzinfo=timezone.utc), True),
                                          (one_digit_day_in_a_good_year(), False)],
                         ids=["2000-01-01", "good-year"])
def test_clock_check_before_the_first_dial(start_agent, device, manager, certs, syslog, tmp_path, when, synced):
    # The real `date` (through /bin/sh and PATH) reads the faked clock; the
    # ntpdate stand-in sets it right, as a reachable time server would.
    clock = FakeClock(tmp_path / "clock")
    clock.set(when)
    device.install_path_program("ntpdate", kind="ntpdate")
    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert), env=device.env(**clock.env()))
    # At 2000 the manager's certificate is not yet valid: a session proves
    # that the clock was set before the dial.
    manager.wait_connected(30)
    syslog.wait_for("Got the year as: %d" % when.year)
    calls = device.calls("/.sim/bin/ntpdate")
    if synced:
        assert [c["args"] for c in calls] == [["-s", "pool.ntp.org"]]
        notice = syslog.wait_for("Server date/time not in sync, ntpdate command required")
        dial = syslog.wait_for("Intiating connection to")
        assert syslog.records.index(notice) < syslog.records.index(dial)
        assert abs(clock.offset) < 5
    else:
        assert calls == []
        assert not syslog.find("Server date/time not in sync")


def test_failure_lines_keep_their_hour_when_the_clock_is_set(start_agent, device, certs, syslog, tmp_path):
    # A manager that refuses every dial: the agent retries every 10 to 12 s,
    # writing its failure line once an hour of steady time.  Setting the
    # clock (two hours on, as ntpdate after a boot at 2000 does; or back)
    # does not start the hour again.
    clock = FakeClock(tmp_path / "clock")
    url = "wss://localhost:%d/manager" % free_port()
    start_agent(*agent_args(device, url=url, ca=certs.ca_cert), env=device.env(**clock.env()))
    syslog.wait_for("FAILED to Create Connection ", 30)
    failed = lambda: len(syslog.find("Got the state as: [failed]"))  # noqa: E731
    wait_until(lambda: failed() >= 1, 10, "the first failed attempt")
    clock.shift(2 * 3600)
    start = failed()
    wait_until(lambda: failed() >= start + 2, 60, "two more failed attempts")
    assert len(syslog.find("FAILED to Create Connection ")) == 1
    assert len(syslog.find("Intiating connection to")) == 1
