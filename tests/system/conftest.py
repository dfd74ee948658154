"""Shared fixtures of the system tests.

    repo_root, build_dir, agent_bin      where things are (AGENT_BIN, else
                                         BUILD_DIR/agent/main/agent)
    device                               a SimDevice in tmp_path
    syslog                               records the agent sends to <device>/dev/log
    start_agent(*args, env=None)         an AgentProcess, stopped at teardown
    certs                                test CA and certificates (tests.sim.certs.CertSet)
    manager                              a ManagerSim serving certs.server_cert, started
    make_manager(cert=None, key=None)    more ManagerSims (e.g. with certs.other_cert)
    free_port()                          a free TCP port on 127.0.0.1

On the link rig (tests/link; tests marked `link`, skipped by -m "not link"):
    link                                 a LinkRig: agent's and manager's sides
    link_manager                         a ManagerSim on the manager's side;
                                         its URL is link_manager.url(host=MANAGER_IP)
    start_agent(..., netns=link.agent_netns)  the agent on the agent's side
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from tests.link.rig import MANAGER_IP, LinkRig  # noqa: E402
from tests.sim.certs import ensure_certs, make_server_cert  # noqa: E402
from tests.sim.crash import crash_report, with_cores  # noqa: E402
from tests.sim.device import SANITIZER_OPTIONS, SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402

DEFAULT_SERIAL = "RL5021340012"


def pytest_configure(config):
    config.addinivalue_line("markers", "link: needs the emulated network link of tests/link (root, vde2)")


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what="condition", interval=0.02):
    """Poll `predicate` until it returns a true value (returned) or `timeout`
    seconds pass (AssertionError naming `what`)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


# --------------------------------------------------------------- locations


@pytest.fixture(scope="session")
def repo_root():
    return REPO_ROOT


@pytest.fixture(scope="session")
def build_dir(repo_root):
    return (repo_root / os.environ.get("BUILD_DIR", "build")).resolve()


def agent_program(agent_bin, build_dir):
    """The agent's executable itself, for reading its cores: AGENT_BIN may be
    a script that runs it under the emulator."""
    with open(agent_bin, "rb") as f:
        if f.read(4) == b"\x7fELF":
            return agent_bin
    return build_dir / "agent" / "main" / "agent"


@pytest.fixture(scope="session")
def agent_bin(build_dir):
    path = Path(os.environ.get("AGENT_BIN") or build_dir / "agent" / "main" / "agent").resolve()
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail("agent binary not found at %s: build it first (BUILD_DIR=%s scripts/build)"
                    % (path, build_dir), pytrace=False)
    return path


# ------------------------------------------------------ sanitizer reports

# scripts/sanitize --system points the sanitizer runtimes of the programs
# under test at log files in this directory (log_path=<dir>/<kind>, one file
# per process). A report there fails the test that was running, even from a
# child whose standard error no test reads or that exited without a sign.
SANITIZER_LOG_DIR = os.environ.get("SANITIZER_LOG_DIR")
# "thread" or "address" (ASan+UBSan) in such a run.
SANITIZER_KIND = os.environ.get("SANITIZER_KIND")


@pytest.fixture(autouse=True)
def sanitizer_reports():
    if not SANITIZER_LOG_DIR:
        yield
        return
    logs = Path(SANITIZER_LOG_DIR)
    seen = logs / "seen"
    seen.mkdir(parents=True, exist_ok=True)
    yield
    reports = []
    for path in sorted(p for p in logs.iterdir() if p.is_file()):
        text = path.read_text(errors="replace")
        # Moved aside, so the next test starts clean; kept for reading.
        path.rename(seen / ("%d-%s" % (time.time_ns(), path.name)))
        reports.append("%s:\n%s" % (path.name, text[:6000]))
    if reports:
        pytest.fail("sanitizer report:\n" + "\n".join(reports), pytrace=False)


# ------------------------------------------------------------- the device


@pytest.fixture
def device(tmp_path):
    return SimDevice(tmp_path / "device")


# ----------------------------------------------------------------- syslog

_SYSLOG_RE = re.compile(
    r"<(?P<pri>\d{1,3})>(?P<ts>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) "
    r"(?P<tag>[^\[]*)\[(?P<pid>\d+)\]: (?P<msg>.*?)\n?\Z",
    re.DOTALL,
)


@dataclass
class SyslogRecord:
    raw: str
    pri: int = None
    timestamp: str = None
    tag: str = None
    pid: int = None
    message: str = None

    @property
    def severity(self):
        return None if self.pri is None else self.pri & 7

    @property
    def facility(self):
        return None if self.pri is None else self.pri >> 3

    @classmethod
    def parse(cls, raw):
        m = _SYSLOG_RE.match(raw)
        if not m:
            return cls(raw=raw)
        return cls(raw=raw, pri=int(m["pri"]), timestamp=m["ts"], tag=m["tag"],
                   pid=int(m["pid"]), message=m["msg"])


class SyslogSink:
    """A Unix datagram socket at `path` that collects syslog records.

    `records` are SyslogRecord in arrival order; unparsable datagrams are kept
    with only `raw` set (so a malformed record shows up in assertions)."""

    def __init__(self, path):
        self.path = Path(path)
        if len(os.fsencode(str(self.path))) > 107:
            raise RuntimeError("syslog socket path too long for AF_UNIX: %s" % self.path)
        self.path.unlink(missing_ok=True)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(str(self.path))
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self._wake_r, self._wake_w = os.pipe()
        self._cond = threading.Condition()
        self._records = []
        self._thread = threading.Thread(target=self._run, name="syslog-sink", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            ready, _, _ = select.select([self._sock, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            data = self._sock.recv(65536)
            rec = SyslogRecord.parse(data.decode("utf-8", "replace"))
            with self._cond:
                self._records.append(rec)
                self._cond.notify_all()

    @property
    def records(self):
        with self._cond:
            return list(self._records)

    def messages(self):
        return [r.message if r.message is not None else r.raw for r in self.records]

    @staticmethod
    def _matches(rec, pattern):
        text = rec.message if rec.message is not None else rec.raw
        if isinstance(pattern, re.Pattern):
            return pattern.search(text) is not None
        return pattern in text

    def find(self, pattern, since=0):
        """Records from index `since` whose message holds the substring or
        matches the compiled regex `pattern`."""
        return [r for r in self.records[since:] if self._matches(r, pattern)]

    def wait_for(self, pattern, timeout=10.0, since=0):
        """The first record from index `since` matching `pattern`."""
        def first():
            for r in self._records[since:]:
                if self._matches(r, pattern):
                    return r
            return None

        with self._cond:
            found = self._cond.wait_for(first, timeout)
            if found is None:
                tail = "\n".join(r.raw.rstrip("\n") for r in self._records[-30:])
                raise AssertionError("no syslog record matching %r within %.1fs; last records:\n%s"
                                     % (pattern, timeout, tail))
            return found

    def close(self):
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        self._sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)
        self.path.unlink(missing_ok=True)


@pytest.fixture
def syslog(device):
    sink = SyslogSink(device.syslog_path)
    yield sink
    sink.close()


# ------------------------------------------------------------- the agent


# What a sanitizer build writes on standard error when it finds a fault.
SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|SUMMARY: \w+Sanitizer"
                              r"|.*: runtime error: )", re.M)


class AgentProcess:
    """The agent binary run with given arguments and environment; stdout and
    stderr go to files in `workdir`."""

    def __init__(self, binary, args, env, workdir, program=None):
        self.binary = str(binary)
        self.args = [str(a) for a in args]
        self.env = dict(env)
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.stdout_path = self.workdir / "agent.stdout"
        self.stderr_path = self.workdir / "agent.stderr"
        # The executable whose cores this process leaves (default: binary).
        self.program = Path(program or binary)
        # Set by a test that makes the agent die of a fault on purpose.
        self.crash_expected = False
        self.proc = None

    def start(self):
        # A sanitizer build of the agent (BUILD_DIR) gets the runner's options.
        for name in SANITIZER_OPTIONS:
            if name in os.environ:
                self.env.setdefault(name, os.environ[name])
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # Cores allowed: one that dies of a fault leaves its core in workdir.
            self.proc = subprocess.Popen(with_cores([self.binary, *self.args]), env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=self.workdir)
        return self

    @property
    def pid(self):
        return self.proc.pid

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def returncode(self):
        return self.proc.poll()

    def wait(self, timeout=10.0):
        """The exit status once the process ends (TimeoutExpired otherwise)."""
        return self.proc.wait(timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=5.0):
        """SIGTERM, then SIGKILL if it has not ended within `timeout`.
        Returns the exit status (negative for a signal)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        return self.proc.returncode

    def crash_report(self):
        """None, or which fault the agent died of, with its cores' backtraces."""
        return crash_report(self.proc and self.proc.poll(), self.workdir, self.program, repr(self))

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def __repr__(self):
        return "AgentProcess(pid=%s, args=%s)" % (self.proc and self.proc.pid, self.args)


def agent_args(device, url=None, ca=None, sn=DEFAULT_SERIAL, no_tunnel=True, extra=()):
    """A typical command line for a test agent on `device`: serial number,
    settings store, settings file and local status socket inside the device
    tree, manager URL and trusted CA when given, tunnels off by default."""
    args = ["--sn", sn, "--db", device.db_path, "--ini", device.path("/vlmr/etc/agent.ini"),
            "--api", "unix://%s" % device.path("/var/run/agent.sock")]
    if url is not None:
        args += ["--url", url]
    if ca is not None:
        args += ["--cert", ca]
    if no_tunnel:
        args.append("--no-tunnel")
    return args + [str(a) for a in extra]


@pytest.fixture
def start_agent(agent_bin, build_dir, device, tmp_path):
    """Factory: start_agent(*args, env=None, netns=None) starts the agent
    with `args` and `env` (default: device.env()), in the network namespace
    `netns` when given; every agent started is stopped at
    teardown and its stderr shown if the test failed.  An agent that died of
    a fault (SIGSEGV, SIGABRT, ...) fails the test, with its backtrace."""
    started = []
    program = agent_program(agent_bin, build_dir)

    def start(*args, env=None, netns=None):
        workdir = tmp_path / ("agent%d" % len(started))
        binary = agent_bin
        if netns:
            # nsenter execs the agent: the process keeps its pid.
            binary, args = "nsenter", ["--net=" + netns, "--", agent_bin, *args]
        proc = AgentProcess(binary, args, device.env() if env is None else env, workdir, program)
        started.append(proc)
        return proc.start()

    yield start
    reports, crashes = [], []
    for proc in started:
        status = proc.stop()
        # Shown by pytest only when the test failed.
        print("%r exited with %s; stderr tail:\n%s" % (proc, status, proc.stderr()[-4000:]))
        found = SANITIZER_REPORT.search(proc.stderr())
        if found:
            reports.append("%r: %s" % (proc, proc.stderr()[found.start():found.start() + 4000]))
        elif status == 67 and SANITIZER_KIND == "address":
            # The leak check made on SIGTERM found a leak (its report went
            # to the runner's log directory, checked by sanitizer_reports).
            reports.append("%r: exited with LeakSanitizer's status 67" % proc)
        crash = None if proc.crash_expected else proc.crash_report()
        if crash:
            crashes.append(crash)
    if reports:
        pytest.fail("sanitizer report from the agent:\n" + "\n".join(reports), pytrace=False)
    if crashes:
        pytest.fail("\n".join(crashes), pytrace=False)


# ------------------------------------------------------------ the manager


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return ensure_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def make_manager(certs):
    """Factory: make_manager(cert=None, key=None, **options) -> a started
    ManagerSim (default: the localhost certificate); stopped at teardown."""
    made = []

    def make(cert=None, key=None, start=True, **options):
        sim = ManagerSim(cert or certs.server_cert, key or certs.server_key, **options)
        made.append(sim)
        if start:
            sim.start()
        return sim

    yield make
    for sim in made:
        sim.stop()


@pytest.fixture
def manager(make_manager):
    """A started ManagerSim with the localhost certificate: the agent's URL
    is manager.url() and it trusts certs.ca_cert."""
    return make_manager()


# ------------------------------------------------------------ the link rig


@pytest.fixture
def link(tmp_path):
    rig = LinkRig(tmp_path / "link")
    yield rig
    rig.close()


@pytest.fixture(scope="session")
def link_cert(certs):
    """A certificate for the manager's address on the rig."""
    cert, key = certs.dir / "link-server.pem", certs.dir / "link-server.key"
    if not (cert.exists() and key.exists()):
        make_server_cert(certs.dir, "link-server", certs.ca_cert, certs.ca_key, ["manager.link.test"], [MANAGER_IP])
    return cert, key


@pytest.fixture
def link_manager(make_manager, link, link_cert):
    # Pings as a manager sends them keep the session alive while requests
    # wait for answers across a slow link.
    return make_manager(*link_cert, host=MANAGER_IP, netns=link.manager_netns, ping_every=5)
