"""Peers that misbehave on purpose: the agent keeps serving the others."""

import os
import re
import socket
import stat
import subprocess

import pytest

from conftest import DEFAULT_SERIAL, SANITIZER_KIND, agent_args, wait_until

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


def test_links_planted_in_tmp_are_replaced_not_followed(start_agent, device, manager, certs, syslog, tmp_path):
    # A local user plants links at the names of the agent's files in /tmp:
    # a symbolic link to a settings file, a hard link to another file, and a
    # dangling symbolic link that would create a file where it points.
    victim = tmp_path / "victim.conf"
    victim.write_text("secret=1\n")
    hard_victim = tmp_path / "hard-victim"
    hard_victim.write_text("keep me\n")
    dangling = tmp_path / "created-through-link"
    os.symlink(victim, device.path("/tmp/trafficRx"))
    os.link(hard_victim, device.path("/tmp/pingPongRx"))
    device.path("/tmp/SerEncapStat").unlink()
    os.symlink(dangling, device.path("/tmp/SerEncapStat"))

    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    session = manager.wait_connected(15)
    wait_until(lambda: session.received, 10, "registration")
    manager.ping(b"p")
    manager.wait_pong(b"p", 5)
    get_configuration(manager, "after-links")
    manager.send({"requestId": "st", "deviceId": DEFAULT_SERIAL, "type": "GetStats", "@class": DEVICE_MESSAGE,
                  "state": "None", "partial": False, "data": None})
    manager.wait_message(type="StatsNotify", predicate=lambda m: m["requestId"] == "st", timeout=20)

    for name in ("/tmp/trafficRx", "/tmp/pingPongRx", "/tmp/SerEncapStat"):
        syslog.wait_for(re.compile("Replaced .* found at .*%s$" % re.escape(name)), 10)
        st = os.lstat(device.path(name))
        assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1, name
    assert victim.read_text() == "secret=1\n"
    assert hard_victim.read_text() == "keep me\n"
    assert not dangling.exists()


def status_answer(sock_path):
    s = unix_connect(sock_path)
    s.settimeout(30)
    s.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    return answer


# A sanitizer's runtime needs descriptors of its own: UBSan probes memory
# through a pipe before each new dynamic type check, and reports a sound object
# as having an "invalid vptr" when it cannot make one (GCC 12's ASan+UBSan
# runtime also ignores UBSAN_OPTIONS, so no suppression can reach it).
@pytest.mark.skipif(SANITIZER_KIND == "address", reason="UBSan cannot check a descriptor-starved process")
def test_status_api_outlives_running_out_of_descriptors(start_agent, device, manager, certs, syslog):
    agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    session = manager.wait_connected(15)
    wait_until(lambda: session.received, 10, "registration")
    sock = str(device.path("/var/run/agent.sock"))
    syslog.wait_for("Successfully started local server")
    assert status_answer(sock).startswith(b"HTTP/1.1 200 OK\r\n")

    # Room for two more descriptors: idle clients take them, and the next
    # accept fails for want of a descriptor.
    in_use = len(os.listdir("/proc/%d/fd" % agent.pid))
    subprocess.run(["prlimit", "--pid", str(agent.pid), "--nofile=%d:" % (in_use + 2)], check=True)
    held = []
    try:
        for _ in range(6):
            held.append(unix_connect(sock))
        syslog.wait_for(re.compile("Failed to serve HTTP request.*Too many open files"), 15)
        assert agent.running
    finally:
        for s in held:
            s.close()
    # The hung-up clients free their descriptors, and the listener, which
    # kept trying, serves again.
    answer = wait_until(lambda: status_answer(sock), 30, "a /status answer")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
    assert agent.running
    assert get_configuration(manager, "after-emfile")["state"] == "Completed"
    assert syslog.find("Failed to serve HTTP request: Too many open files")
