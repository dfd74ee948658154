"""The virtual router from power-on: its init scripts start both programs,
the agent registers with the manager on the host and answers."""

import time

from .conftest import SERIAL, request


def wait_registered(router, manager, since_sessions=0, timeout=300.0):
    """The first manager session after `since_sessions` once it holds the
    registration; seconds since power-on."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sessions = manager.manager_sessions[since_sessions:]
        if sessions and sessions[0].received:
            return sessions[0], time.monotonic() - router.power_on
        assert router.running, "qemu ended:\n" + router.console()[-3000:]
        time.sleep(0.05)
    raise AssertionError("no registration within %.0fs; console:\n%s" % (timeout, router.console()[-3000:]))


def test_boot_to_registration(router, manager, record_property):
    router.boot()
    up = router.wait_up()
    session, registered = wait_registered(router, manager)
    sent = time.monotonic()
    before = len(manager.received)
    manager.send(request("g1", "GetConfiguration"), session=session)
    answer = manager.wait_message(type="GetConfigurationResponse", since=before, timeout=120)
    answered = time.monotonic() - router.power_on
    assert answer["requestId"] == "g1" and answer["deviceId"] == SERIAL
    # Both started by their init scripts, in their order, and still running.
    ps = router.out("ps -o pid,args")
    assert "/usr/sbin/agent" in ps and "/usr/sbin/tagrelay" in ps, ps
    assert router.out("cat /var/run/agent.pid").strip()
    boot_log = router.console()
    assert boot_log.index("Starting agent: OK") < boot_log.index("Starting tagrelay: OK")
    record_property("boot_s", round(up, 1))
    record_property("registration_s", round(registered, 1))
    record_property("first_answer_s", round(answered, 1))
    print("\nboot scripts done %.1f s, registration %.1f s, first answer %.1f s after power-on"
          " (request took %.1f s)" % (up, registered, answered, time.monotonic() - sent))
