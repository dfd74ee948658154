"""Clients that misbehave must not stop the server for the others."""

import socket
import struct
import time


def read_request(tid=1):
    """Read input registers 0..124: a 257-byte answer."""
    return struct.pack(">HHHBBHH", tid, 0, 6, 1, 0x04, 0, 125)


def test_client_that_never_reads_is_dropped(relay, raw_client):
    hog = socket.create_connection(("127.0.0.1", relay.port), timeout=5)
    hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    hog.setblocking(False)
    burst = read_request() * 50
    # Send until the server stops taking requests: its replies have filled
    # every buffer on the way back, or it has closed the connection.
    deadline = time.monotonic() + 60
    quiet_since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - quiet_since < 3:
        try:
            hog.send(burst)
            quiet_since = time.monotonic()
        except BlockingIOError:
            time.sleep(0.05)
        except (ConnectionResetError, BrokenPipeError):
            break

    other = raw_client(relay.port)
    other.sock.settimeout(30)
    assert other.request([0x03, 0, 0, 0, 1])[:2] == bytes([0x03, 2])

    # The hog's connection was closed: reading it dry ends in EOF or a reset.
    hog.setblocking(True)
    hog.settimeout(30)
    try:
        while hog.recv(65536):
            pass
    except ConnectionResetError:
        pass
    hog.close()
    assert relay.proc.poll() is None
