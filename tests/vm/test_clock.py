"""A router whose clock starts at 2000 (its battery-less real-time clock):
the agent's clock check asks for the time, the clock is set from the time
service the test runs on the host, and the session comes up."""

import socketserver
import struct
import threading
import time

import pytest

from .test_boot import wait_registered

TIME_PORT = 37  # RFC 868; the guest's ntpdate asks it (router/vm/root/usr/sbin/ntpdate)
EPOCH_1900 = 2208988800


class TimeServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.asked = 0
        server = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                server.asked += 1
                self.request.sendall(struct.pack(">I", (int(time.time()) + EPOCH_1900) & 0xFFFFFFFF))

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True, name="vm-time").start()


@pytest.fixture
def time_server(router):
    s = TimeServer()
    router.forwards[TIME_PORT] = s.server_address[1]
    yield s
    s.shutdown()
    s.server_close()


def test_clock_at_2000_is_set_and_the_session_comes_up(router, manager, time_server):
    router.rtc_base = "2000-01-01T00:00:00"
    router.boot()
    router.wait_up()
    session, after = wait_registered(router, manager, timeout=300)
    assert time_server.asked >= 1
    log = router.out("cat /vlmr/logs/messages")
    assert "Server date/time not in sync, ntpdate command required" in log
    # The boot took its time from the real-time clock, still at 2000 (the
    # time service sets the system clock only).
    assert "2000" in router.out("hwclock -r -u")
    assert log.startswith("Jan  1 00:00:")
    year = int(router.out("date +%Y"))
    assert year == time.gmtime().tm_year
    assert abs(int(router.out("date +%s")) - time.time()) < 30
    print("\nclock set from 2000, registered %.1f s after power-on" % after)
