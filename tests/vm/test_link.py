"""A slow, lossy uplink in the router's own kernel (tc netem on eth0, the
agent's sending side): the session comes up again over it, a file streams
to the manager whole, and a remote terminal echoes.

ROUTER_VM_STREAM_KB sets the file's size (default 1024: at 256 kbit/s and
over 1.5 s with 5 % loss a 10 MB file takes several minutes)."""

import hashlib
import os
import time

import pytest

from tests.sim import files as fs

from .conftest import request
from .test_boot import wait_registered

STREAM_KB = int(os.environ.get("ROUTER_VM_STREAM_KB", "1024"))
BIG = "/vlmr/logs/stream.bin"
LINKS = {
    # Egress only: the whole round trip's delay, the loss on what the router sends.
    "rtt1500-loss5": "delay 1500ms loss 5%",
    "256kbit": "rate 256kbit",
}


def ask(manager, session, rid, type_, data=None, timeout=180):
    since = len(session.received)
    manager.send(request(rid, type_, data), session=session)
    return manager.wait_message(predicate=lambda m: m.get("requestId") == rid, since=since, timeout=timeout)


@pytest.mark.parametrize("link", sorted(LINKS))
def test_session_stream_and_terminal_over_a_slow_link(router, manager, link):
    router.boot()
    router.wait_up()
    session, _ = wait_registered(router, manager)
    router.out("dd if=/dev/urandom of=%s bs=1k count=%d 2>/dev/null" % (BIG, STREAM_KB), timeout=120)
    digest = router.out("md5sum %s" % BIG).split()[0]
    router.out("for m in $(cat /etc/modules-netem); do insmod $m 2>/dev/null; done; "
               # busybox's shell prefers its own (netem-less) tc applet.
               "/sbin/tc qdisc add dev eth0 root netem %s limit 10000" % LINKS[link])
    assert "netem" in router.out("/sbin/tc qdisc show dev eth0")

    started = time.monotonic()
    r = ask(manager, session, "g1", "GetConfiguration")
    round_trip = time.monotonic() - started
    assert r["type"] == "GetConfigurationResponse"

    # The session again, dialled over the link.
    count = len(manager.manager_sessions)
    manager.drop(session)
    started = time.monotonic()
    session, _ = wait_registered(router, manager, since_sessions=count, timeout=300)
    redial = time.monotonic() - started

    r = ask(manager, session, "o1", "OpenFileStreamSession", {"streamId": "slow"})
    assert r["state"] == "Completed", r
    files = fs.wait_files_session(manager, stream_id="slow", timeout=180)
    started = time.monotonic()
    t = fs.get_file(manager, files, "slow", path=BIG, timeout=1800)
    stream = time.monotonic() - started
    assert len(t.data) == STREAM_KB << 10 and hashlib.md5(t.data).hexdigest() == digest

    r = ask(manager, session, "t1", "OpenRshSession", {"streamId": "term"})
    assert r["state"] == "Completed", r
    term = manager.wait_stream("term", timeout=180)
    r = ask(manager, session, "t2", "StartRshTransfer", {"streamId": "term"})
    assert r["state"] == "Completed", r
    started = time.monotonic()
    manager.type(term, "echo typed-$((6*7))\n")
    manager.wait_output(term, "typed-42", timeout=120)
    echo = time.monotonic() - started
    print("\n%s: request %.1f s, redial to registration %.1f s, %d KiB stream %.1f s (%.1f KiB/s), "
          "terminal echo %.1f s" % (link, round_trip, redial, STREAM_KB, stream, STREAM_KB / stream, echo))
