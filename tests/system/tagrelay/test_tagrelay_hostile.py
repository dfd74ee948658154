"""Clients that misbehave must not stop the server for the others."""

import socket
import struct
import threading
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


def test_request_sent_a_byte_at_a_time_stalls_no_one(relay, raw_client):
    # Write 100 registers one byte every 0.3 s: the request would take over a
    # minute to arrive, and the other client must be served meanwhile.
    slow = socket.create_connection(("127.0.0.1", relay.port), timeout=5)
    request = struct.pack(">HHHBBHHB", 1, 0, 207, 1, 0x10, 5, 100, 200) + b"A" * 200
    stop = threading.Event()

    def drip():
        for byte in request:
            try:
                slow.send(bytes([byte]))
            except OSError:  # closed by the server
                return
            if stop.wait(0.3):
                return

    dripper = threading.Thread(target=drip, name="dripper", daemon=True)
    dripper.start()
    try:
        other = raw_client(relay.port)
        other.sock.settimeout(30)
        for _ in range(3):
            assert other.request([0x03, 0, 0, 0, 1])[:2] == bytes([0x03, 2])
        # A request that does not come in whole in time ends its connection.
        dripper.join(60)
        assert not dripper.is_alive()
    finally:
        stop.set()
        dripper.join(5)
        slow.close()

    # A request split in two parts sent close together is served.
    split = socket.create_connection(("127.0.0.1", relay.port), timeout=30)
    req = struct.pack(">HHHBBHHB", 7, 0, 9, 1, 0x10, 5, 1, 2) + b"\x00\x2a"
    split.send(req[:9])
    time.sleep(0.1)
    split.send(req[9:])
    assert split.recv(64) == struct.pack(">HHHBBHH", 7, 0, 6, 1, 0x10, 5, 1)
    split.close()
