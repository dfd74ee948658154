"""Fixtures for the tagrelay system tests.

    tagrelay_init_script        the built S81-tagrelay (BUILD_DIR/tagrelay)
    relay_device                a simulated device tree (short path under /tmp) with a
                                syslog sink at <root>/dev/log
    start_relay(*args, ...)     runs tagrelay against relay_device; stopped at teardown
    relay                       tagrelay started with -i lo on a free loopback port
    modbus_client(port)         a connected pymodbus TCP client, closed at teardown
"""

import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
from pymodbus.client import ModbusTcpClient

from tests.sim.crash import crash_report, with_cores

REPO_ROOT = Path(__file__).resolve().parents[3]
BUILD_DIR = (REPO_ROOT / os.environ.get("BUILD_DIR", "build")).resolve()
TAGRELAY = Path(os.environ.get("TAGRELAY_BIN") or BUILD_DIR / "tagrelay" / "tagrelay").resolve()
# The executable itself, whose cores are read (TAGRELAY_BIN may run it under the emulator).
TAGRELAY_PROGRAM = BUILD_DIR / "tagrelay" / "tagrelay"
INIT_SCRIPT = BUILD_DIR / "tagrelay" / "S81-tagrelay"

DIAGNOSTIC_SIZE = 149
SMS_READ_SIZE = 216
SMS_SEND_SIZE = 284
LOG_DAEMON = 3 << 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LogSink:
    """Collects the syslog datagrams sent to `path`, as (priority, message)."""

    def __init__(self, path):
        self.path = str(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.path)
        self._stop_r, self._stop_w = os.pipe()
        self._cond = threading.Condition()
        self.records = []
        self._thread = threading.Thread(target=self._run, name="tagrelay-log", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            ready, _, _ = select.select([self._sock, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            raw = self._sock.recv(65536).decode("utf-8", "replace")
            head, _, message = raw.partition(": ")
            priority = int(head[1:head.index(">")])
            assert " tagrelay[" in head, raw
            with self._cond:
                self.records.append((priority, message))
                self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.records)

    def find(self, text, since=0):
        with self._cond:
            return [r for r in self.records[since:] if text in r[1]]

    def wait_for(self, text, timeout=15.0, since=0):
        """The first record from index `since` whose message contains text."""
        with self._cond:
            if not self._cond.wait_for(lambda: any(text in m for _, m in self.records[since:]), timeout):
                raise AssertionError("no log %r within %ss; got %r" % (text, timeout, self.records[-20:]))
            return next(r for r in self.records[since:] if text in r[1])

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(5)
        self._sock.close()
        os.close(self._stop_r)
        os.close(self._stop_w)


class RelayDevice:
    """The simulated device tree that tagrelay's device library works on."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tr"))
        for d in ("var/run", "dev", "etc/default", "vlmr/sim/eip"):
            (self.root / d).mkdir(parents=True)
        self.eip = self.root / "vlmr/sim/eip"
        self.pid_file = self.root / "var/run/tagrelay.pid"
        self.log = LogSink(self.root / "dev/log")

    def env(self, foreground=True):
        env = dict(os.environ, DEVICE_ROOT=str(self.root))
        env.pop("TAGRELAY_FOREGROUND", None)
        if foreground:
            env["TAGRELAY_FOREGROUND"] = "1"
        return env

    def _replace(self, name, data):
        tmp = self.eip / (name + ".new")
        tmp.write_bytes(data)
        tmp.rename(self.eip / name)

    def set_diagnostic(self, record):
        """Changes the record in place: the device library keeps it open."""
        assert len(record) == DIAGNOSTIC_SIZE
        path = self.eip / "diagnostic"
        with open(path, "r+b" if path.exists() else "wb") as f:
            f.write(bytes(record))

    def replace_diagnostic(self, record):
        """A new record in place of the old one (a new file renamed over it)."""
        self._replace("diagnostic", bytes(record))

    def diagnostic(self):
        return (self.eip / "diagnostic").read_bytes()

    def add_sms(self, record):
        assert len(record) == SMS_READ_SIZE
        inbox = self.eip / "sms_inbox"
        self._replace("sms_inbox", (inbox.read_bytes() if inbox.exists() else b"") + bytes(record))

    def inbox_count(self):
        inbox = self.eip / "sms_inbox"
        return len(inbox.read_bytes()) // SMS_READ_SIZE if inbox.exists() else 0

    def sent(self):
        """The send records the device received, decoded."""
        path = self.eip / "sms_sent"
        data = path.read_bytes() if path.exists() else b""
        assert len(data) % SMS_SEND_SIZE == 0
        out = []
        for i in range(0, len(data), SMS_SEND_SIZE):
            rec = data[i:i + SMS_SEND_SIZE]
            field, count = struct.unpack_from("<HH", rec)
            numbers = [rec[164 + 24 * j:188 + 24 * j] for j in range(5)]
            out.append({"field": field, "count": count, "text": rec[4:164], "numbers": numbers})
        return out

    def counter(self, name):
        path = self.eip / "counters" / name
        return int(path.read_text()) if path.exists() else 0

    def close(self):
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class Relay:
    """One tagrelay process started by the test."""

    def __init__(self, device, args, foreground, without_stdio=False):
        self.device = device
        self.args = [str(a) for a in args]
        self.stderr_path = device.root / ("tagrelay-%d.stderr" % time.monotonic_ns())
        with open(self.stderr_path, "wb") as err:
            # Cores allowed: one that dies of a fault leaves its core in the device tree.
            # without_stdio: started with descriptors 0 to 2 closed.
            stdio = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
            if without_stdio:
                stdio = dict(preexec_fn=lambda: [os.close(fd) for fd in (0, 1, 2)])
            self.proc = subprocess.Popen(with_cores([TAGRELAY, *self.args]), env=device.env(foreground),
                                         cwd=device.root, **stdio)
        self.port = int(self.args[self.args.index("-p") + 1]) if "-p" in self.args else None

    @property
    def stderr(self):
        return self.stderr_path.read_text()

    def wait(self, timeout=30):
        return self.proc.wait(timeout)

    def crash_report(self):
        """None, or which fault tagrelay died of, with its cores' backtraces."""
        return crash_report(self.proc.poll(), self.device.root, TAGRELAY_PROGRAM, "tagrelay %s" % self.args)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode


@pytest.fixture(scope="session")
def tagrelay_bin():
    if not os.access(TAGRELAY, os.X_OK):
        pytest.fail("tagrelay not built at %s (BUILD_DIR=%s scripts/build)" % (TAGRELAY, BUILD_DIR),
                    pytrace=False)
    return TAGRELAY


@pytest.fixture(scope="session")
def tagrelay_init_script():
    return INIT_SCRIPT


@pytest.fixture
def relay_device():
    device = RelayDevice()
    yield device
    device.close()


@pytest.fixture
def start_relay(tagrelay_bin, relay_device):
    started = []

    def start(*args, foreground=True, wait_ready=True, without_stdio=False):
        since = relay_device.log.mark()
        relay = Relay(relay_device, args, foreground, without_stdio)
        started.append(relay)
        if wait_ready:
            relay_device.log.wait_for("launching Modbus Server", since=since)
        return relay

    yield start
    crashes = []
    for relay in started:
        relay.stop()
        crash = relay.crash_report()
        if crash:
            crashes.append(crash)
    # A daemonised relay is not our child: end it through its pid file.
    if relay_device.pid_file.exists():
        pid = int(relay_device.pid_file.read_text())
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while relay_device.pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
    if crashes:
        pytest.fail("\n".join(crashes), pytrace=False)


@pytest.fixture
def relay(start_relay):
    return start_relay("-i", "lo", "-p", free_port())


@pytest.fixture
def modbus_client():
    clients = []

    def connect(port):
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
        assert client.connect(), "cannot connect to tagrelay on port %d" % port
        clients.append(client)
        return client

    yield connect
    for client in clients:
        client.close()


class RawClient:
    """A Modbus TCP connection sending hand-made PDUs (for malformed requests)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.tid = 0

    def request(self, pdu):
        """Sends pdu with unit 1; returns the answer's PDU."""
        self.tid += 1
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, 1) + bytes(pdu))
        header = self._read(7)
        tid, proto, length, _unit = struct.unpack(">HHHB", header)
        assert (tid, proto) == (self.tid, 0)
        return self._read(length - 1)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("connection closed by tagrelay")
            data += chunk
        return data

    def close(self):
        self.sock.close()


@pytest.fixture
def raw_client():
    clients = []

    def connect(port):
        client = RawClient(port)
        clients.append(client)
        return client

    yield connect
    for client in clients:
        client.close()
