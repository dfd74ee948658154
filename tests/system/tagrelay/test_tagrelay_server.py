"""Connection limit, signals, daemonising and the command line."""

import os
import signal
import socket
import subprocess
import time

import pytest

from pymodbus.client import ModbusTcpClient

LOG_DAEMON = 3 << 3


def connect_with_deadline(port, timeout=10.0):
    """A socket connected to port, retrying refused connects until timeout."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def process_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_sixth_client_waits_for_a_free_place(relay_device, relay, raw_client):
    clients = [raw_client(relay.port) for _ in range(5)]
    for c in clients:  # answered, so accepted
        assert c.request([0x03, 0, 0, 0, 1]) == bytes([3, 2, 0, 0])
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", relay.port), timeout=5)

    clients[2].close()
    with connect_with_deadline(relay.port) as sixth:
        sixth.sendall(bytes([0, 9, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 1]))
        assert sixth.recv(64) == bytes([0, 9, 0, 0, 0, 5, 1, 0x03, 2, 0, 0])


def test_sigusr1_closes_connections_and_serves_again(relay_device, relay, raw_client):
    holder = raw_client(relay.port)
    assert holder.request([0x06, 0, 4, 0, 1]) == bytes([0x06, 0, 4, 0, 1])  # takes the SMS lock
    mark = relay_device.log.mark()
    relay.proc.send_signal(signal.SIGUSR1)
    assert relay_device.log.wait_for("Received SIGUSR1", since=mark)[0] == LOG_DAEMON | 7
    relay_device.log.wait_for("Closing modbus connections", since=mark)
    holder.sock.settimeout(10)
    assert holder.sock.recv(1) == b""
    relay_device.log.wait_for("launching Modbus Server", since=mark)

    other = raw_client(relay.port)
    assert other.request([0x06, 0, 4, 0, 2]) == bytes([0x06, 0, 4, 0, 2]), "lock freed by the restart"
    assert relay.proc.poll() is None


def test_sigterm_ends_with_status_zero(relay_device, relay):
    assert int(relay_device.pid_file.read_text()) == relay.proc.pid
    relay.proc.send_signal(signal.SIGTERM)
    assert relay.wait() == 0
    assert not relay_device.pid_file.exists()
    relay_device.log.wait_for("Received SIGTERM")
    assert relay_device.log.wait_for("performing resource cleanup")[0] == LOG_DAEMON | 6


def test_daemon_runs_detached_with_its_pid_file(relay_device, start_relay):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    launcher = start_relay("-i", "lo", "-p", port, foreground=False)
    assert launcher.wait() == 0
    pid = int(relay_device.pid_file.read_text())
    assert pid != launcher.proc.pid
    with open("/proc/%d/comm" % pid) as f:
        assert f.read().strip() == "tagrelay"
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
    assert client.connect()
    assert not client.read_input_registers(0, 10, slave=1).isError()
    client.close()

    second = start_relay("-i", "lo", "-p", port, foreground=False, wait_ready=False)
    assert second.wait() == 1
    relay_device.log.wait_for("Error daemonizing the current running process")

    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while process_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not process_alive(pid)
    assert not relay_device.pid_file.exists()


HELP = "\n".join([
    "Velmora MODBUS TCP/IP Agent",
    "",
    "Velmora MODBUS TCP/IP Agent that processes MODBUS TCP requests.",
    "",
    "Usage: tagrelay --interface interface_name --port port_number",
    "",
    "  -I | --interface interface_name    - Interface to listen on",
    "\t" * 9 + "  - Skip argument to listen on all",
    "  -p | --port                        - Port to listen on",
    "",
    "or     tagrelay --help",
    "",
    "  -h | --help                        - Displays this help message",
]) + "\n"

PORT_ERROR = "You must specify a valid listen port.Try {bin} --help\n"


@pytest.mark.parametrize("args,status,stdout,stderr", [
    (["-I", "eth0", "-p", "502"], 1, "", "Unknown option `-I'.\n"),
    (["-x"], 1, "", "Unknown option `-x'.\n"),
    (["-p"], 1, "", "Unknown option `-p'.\n"),
    ([], 1, "", PORT_ERROR),
    (["-i", "lo"], 1, "", PORT_ERROR),
    (["-p", "0"], 1, "", PORT_ERROR),
    (["-p", "65536"], 1, "", PORT_ERROR),
    (["-p", "port"], 1, "", PORT_ERROR),
    (["-p", "502", "extra"], 1, HELP, ""),
    (["-h"], 0, HELP, ""),
    (["--help"], 0, HELP, ""),
])
def test_command_line(relay_device, tagrelay_bin, args, status, stdout, stderr):
    out = subprocess.run([str(tagrelay_bin), *args], env=relay_device.env(), capture_output=True, text=True,
                         timeout=30)
    assert (out.returncode, out.stdout, out.stderr) == (status, stdout, stderr.format(bin=tagrelay_bin))
    assert not relay_device.pid_file.exists()


# An empty name is a name like any other: it has no address, and the server
# must not fall back to listening on every address.
@pytest.mark.parametrize("interface", ["nosuchif0", ""])
def test_missing_interface_address_gives_up_after_ten_attempts(relay_device, start_relay, interface):
    relay = start_relay("-i", interface, "-p", "1502", wait_ready=False)
    started = time.monotonic()
    assert relay.wait(timeout=40) == 1
    assert time.monotonic() - started >= 9
    log = relay_device.log
    log.wait_for("failed to initialize Modbus Server instance")  # the last record
    assert len(log.find("Cannot get the interface IP address")) == 10
    assert log.find(f"Failed to retrieve IP address of interface {interface}")[0][0] == LOG_DAEMON | 3
    assert log.find("failed to get the interface IP address")
    assert not log.find("launching Modbus Server")


def test_port_in_use_fails_to_start(relay_device, start_relay):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        relay = start_relay("-i", "lo", "-p", taken.getsockname()[1], wait_ready=False)
        assert relay.wait() == 1
    relay_device.log.wait_for("failed to initialize Modbus Server instance")
    assert relay_device.log.find("failed to setup server listen instance")
