"""Peers that misbehave on purpose: the agent keeps serving the others."""

import socket

from conftest import DEFAULT_SERIAL, agent_args, wait_until

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"


def get_configuration(manager, rid):
    manager.send({"requestId": rid, "deviceId": DEFAULT_SERIAL, "type": "GetConfiguration",
                  "@class": DEVICE_MESSAGE, "state": "None", "partial": False, "data": None})
    return manager.wait_message(type="GetConfigurationResponse", predicate=lambda m: m["requestId"] == rid,
                                timeout=20)


def unix_connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    return s


def test_status_api_peers_that_stall_lose_their_connection(start_agent, device, manager, certs, syslog):
    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    session = manager.wait_connected(15)
    wait_until(lambda: session.received, 10, "registration")
    sock = str(device.path("/var/run/agent.sock"))
    syslog.wait_for("Successfully started local server")
    device.write_file("/vlmr/logs/messages", "log line\n" * 200_000)

    # More than the API serves at once: half stop in the middle of a request,
    # half ask for the (large) logs and never read the answer.
    held = []
    try:
        for i in range(34):
            s = wait_until(lambda: unix_connect(sock), 10, "a connection")
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"GET /logs HTTP/1.1\r\nHost: x\r\n\r\n" * 2)
            else:
                s.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n")
            held.append(s)

        # The manager is served meanwhile.
        assert get_configuration(manager, "during")["state"] == "Completed"

        # The stalled connections are closed in time and a new one is answered.
        fresh = unix_connect(sock)
        fresh.settimeout(120)
        fresh.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := fresh.recv(65536):
            answer += chunk
        fresh.close()
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
        assert answer.endswith(b"}")
    finally:
        for s in held:
            s.close()
