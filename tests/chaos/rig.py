"""What the chaos driver runs and watches: a simulated device, the manager
simulator on all three endpoints, the agent binary, its log, and what the
agent holds (threads, descriptors, children, memory) and what it may touch
outside the device tree."""

import os
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

from tests.chaos import flash
from tests.sim.certs import ensure_certs
from tests.sim.clock import LIBRARY as FAKETIME_LIBRARY, FakeClock
from tests.sim.device import SimDevice
from tests.sim.manager import ManagerSim
from tests.sim.softether import TEST_INTERFACE, BridgeNamespace

SERIAL = "RL5021340012"
REPO_ROOT = Path(__file__).resolve().parents[2]
BUILDS = {"normal": "build", "thread": "build-tsan", "address": "build-asan"}

# Programs found through PATH that must never reach the machine: a clock set,
# signals to another test's tagrelay.
PATH_RECORDERS = ("date", "ntpdate", "pgrep", "kill")

# Outside the device tree: what the agent must leave alone. Directories are
# listed to `depth`; `content` compares sizes and times too, not only names.
# Others install packages on a shared machine, so program directories are
# not watched whole: only the names the agent's own programs have.
WATCHED = (
    ("/etc/init.d", 1, True),
    ("/root", 1, False),
    ("/vlmr", 6, True),
)
# Single paths: the agent's device files and programs (were one resolved
# outside the device tree, it would land here) and what a hostile argument
# would write to.
WATCHED_NAMES = ("/tmp/trafficRx", "/tmp/pingPongRx", "/tmp/SerEncapStat", "/tmp/.cfgModify",
                 "/var/run/agent.sock", "/run/agent.sock", "/var/run/tagrelay.pid", "/etc/passwd", "/etc/shadow",
                 "/etc/hostname", "/etc/os-release", "/etc/chaos-x", "/etc/chaos-fw", "/bin/login", "/sbin/reboot",
                 "/sbin/ifconfig", "/sbin/route", "/sbin/vpncmd", "/usr/bin/wget", "/usr/bin/pkill", "/bin/sh")


def agent_binary(build):
    env = os.environ.get("AGENT_BIN")
    if env:
        return Path(env)
    base = os.environ.get("BUILD_DIR") if build == "normal" and os.environ.get("BUILD_DIR") else BUILDS[build]
    return (REPO_ROOT / base / "agent" / "main" / "agent").resolve()


class LogSink:
    """The agent's syslog records, appended to a file as they come."""

    def __init__(self, sock_path, out_path):
        self.path = Path(sock_path)
        self.path.unlink(missing_ok=True)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(str(self.path))
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self._out = open(out_path, "a", encoding="utf-8", errors="replace")
        self._wake_r, self._wake_w = os.pipe()
        self.count = 0
        self._thread = threading.Thread(target=self._run, name="chaos-log", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            ready, _, _ = select.select([self._sock, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            data = self._sock.recv(65536).decode("utf-8", "replace").rstrip("\n")
            self._out.write("%.3f %s\n" % (time.time(), data))
            self._out.flush()
            self.count += 1

    def close(self):
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        self._sock.close()
        self._out.close()
        os.close(self._wake_r)
        os.close(self._wake_w)


def _stat_line(path):
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st


def snapshot():
    """What the agent must not change outside its device tree."""
    out = {}

    def walk(path, depth, content):
        st = _stat_line(path)
        if st is None:
            return
        out[path] = (st.st_mode, st.st_size, st.st_mtime_ns) if content else (st.st_mode & 0o170000,)
        if depth > 0 and os.path.isdir(path) and not os.path.islink(path):
            try:
                names = sorted(os.listdir(path))
            except OSError:
                return
            for n in names:
                walk(os.path.join(path, n), depth - 1, content)

    for path, depth, content in WATCHED:
        walk(path, depth, content)
    for path in WATCHED_NAMES:
        walk(path, 0, True)
    for d in ("/tmp", "/var/run"):
        try:
            for n in os.listdir(d):
                if n.startswith("capture_log_"):
                    walk(os.path.join(d, n), 0, True)
        except OSError:
            pass
    return out


def snapshot_diff(before, after):
    changes = []
    for p in sorted(set(before) | set(after)):
        if p not in after:
            changes.append("deleted %s" % p)
        elif p not in before:
            changes.append("created %s" % p)
        elif before[p] != after[p]:
            changes.append("changed %s" % p)
    return changes


def _proc_table():
    """pid -> (ppid, comm) of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(name)] = (int(fields[1]), comm, fields[0], int(fields[19]))
    return table


def descendants(pid):
    """(pid, comm) of every live descendant of `pid` (zombies left out)."""
    return sorted((p, comm) for p, comm, _ in descendants_started(pid))


def descendants_started(pid):
    """(pid, comm, start time) of every live descendant of `pid`: the start
    time tells the process apart from a later one given the same pid."""
    table = _proc_table()
    children = {}
    for p, (ppid, comm, state, start) in table.items():
        children.setdefault(ppid, []).append(p)
    out, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        ppid, comm, state, start = table[p]
        if state not in ("Z", "X"):
            out.append((p, comm, start))
        todo.extend(children.get(p, []))
    return sorted(out)


def process_alive(pid, starttime=None):
    """True while `pid` runs (not a zombie) and, given its start time, is
    still the same process and not a later one given the same pid."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] not in ("Z", "X") and (starttime is None or int(fields[19]) == starttime)


def resources(pid):
    """Threads, descriptors and private dirty memory (KiB) of a process."""
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    dirty = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                dirty = int(line.split()[1])
    return {"threads": threads, "fds": fds, "dirty_kib": dirty}


def fd_targets(pid):
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return sorted(out)


def thread_names(pid):
    out = []
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return sorted(out)


class Rig:
    """Device tree, certificates, manager simulator and agent under `workdir`."""

    # Every ping the agent runs ends within this (the agent's limit, lowered).
    COMMAND_LIMIT_S = 4

    def __init__(self, workdir, build="normal", ws_timeout=10, bridge=None, link=False):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.build = build
        self.binary = agent_binary(build)
        if not (self.binary.is_file() and os.access(self.binary, os.X_OK)):
            raise SystemExit("agent binary not found at %s (build it first)" % self.binary)
        self.device = SimDevice(self.workdir / "device")
        for name in PATH_RECORDERS:
            self.device.install_path_program(name)
        # `date +FORMAT` reads the (faked) clock; ntpdate sets it right.
        self.device.install_path_program("date", kind="date")
        self.device.install_path_program("ntpdate", kind="ntpdate")
        # The agent's wall clock, which clock steps move (the monotonic clock
        # stays real); None where libfaketime is missing.
        self.clock = FakeClock(self.workdir / "clock") if FAKETIME_LIBRARY else None
        self.certs = ensure_certs(self.workdir / "certs")
        self.sanitizer_dir = self.workdir / "sanitizer"
        self.sanitizer_dir.mkdir(exist_ok=True)
        self.log_path = self.workdir / "agent.log"
        self.sink = LogSink(self.device.syslog_path, self.log_path)
        # A link session: the manager across the emulated link, the agent
        # in the link's near side (a session is a link session or a bridge
        # session, never both: the bridge has a namespace of its own).
        self.link = None
        host = "127.0.0.1"
        cert, key = self.certs.server_cert, self.certs.server_key
        if link:
            from tests.chaos.link import WS_TIMEOUT, Link
            self.link = Link(self.workdir / "link", self.certs)
            host, cert, key, ws_timeout, bridge = self.link.host, self.link.cert, self.link.key, WS_TIMEOUT, False
        # The manager pings, as the real one does: the agent's read time-out
        # is short, and only a silent manager lets it pass.
        self.sim = ManagerSim(cert, key, ping_every=3, **({"host": host, "netns": self.link.rig.manager_netns}
                                                           if self.link else {}))
        self.sim.start()
        self.url = self.sim.url(host=host) if self.link else self.sim.url()
        self.ws_timeout = ws_timeout
        self.proc = None
        self._pid = None
        self.stderr_path = self.workdir / "agent.stderr"
        # Tunnels against the real bridge: the agent runs in the bridge's
        # namespace, the manager simulator's port relayed into it. Without
        # the bridge (or as another user) every tunnel request fails at once.
        if bridge is None:
            bridge = os.geteuid() == 0 and bool(shutil.which("vpnbridge")) and bool(shutil.which("socat"))
        # The flash on a tmpfs of its own, before the bridge's namespace
        # copies the mounts.
        self.flash = flash.Flash(self.device, flash.mount(self.device))
        self.ns = None
        self.relays = []
        if bridge:
            self.ns = BridgeNamespace()
            for name in ("vpnbridge", "vpncmd"):
                target = self.device.path("/sbin/" + name)
                target.parent.mkdir(parents=True, exist_ok=True)
                if not target.exists():
                    os.symlink("/usr/bin/" + name, target)
            port = self.sim.url().split(":")[2].split("/")[0]
            self.relays = self.ns.relay_tcp(port, str(self.workdir / "manager.sock"))

    def env(self):
        # A terminal's shell ended by a hang-up saves its history in HOME:
        # the device's, not the machine's /root.
        home = self.device.path("/root")
        home.mkdir(exist_ok=True)
        env = self.device.env(REMOTE_COMMAND_LIMIT_MS=self.COMMAND_LIMIT_S * 1000, HOME=home)
        if self.clock is not None:
            env.update(self.clock.env())
        supp = REPO_ROOT / "scripts" / "sanitize.supp.d"
        logs = self.sanitizer_dir
        if self.build == "thread":
            # The agent ends on SIGTERM with _exit(), its finished tasks not
            # joined: no thread leak of its own.
            env["TSAN_OPTIONS"] = ("halt_on_error=1 exitcode=66 second_deadlock_stack=1 report_thread_leaks=0 "
                                   "suppressions=%s log_path=%s" % (supp / "tsan.supp", logs / "tsan"))
        elif self.build == "address":
            # libfaketime is preloaded ahead of the runtime: allowed.
            env["ASAN_OPTIONS"] = "halt_on_error=1 exitcode=67 detect_leaks=1 verify_asan_link_order=0 log_path=%s" % (
                logs / "asan")
            env["LSAN_OPTIONS"] = "exitcode=67 suppressions=%s" % (supp / "lsan.supp")
            env["UBSAN_OPTIONS"] = "halt_on_error=1 print_stacktrace=1 log_path=%s" % (logs / "ubsan")
        return env

    def start_agent(self):
        """Starts the agent, always with the same command line."""
        d = self.device
        args = [str(self.binary), "--sn", SERIAL, "--db", str(d.db_path), "--ini", str(d.path("/vlmr/etc/agent.ini")),
                "--api", "unix://%s" % d.path("/var/run/agent.sock"), "--url", self.url,
                "--cert", str(self.certs.ca_cert), "--ws-timeout", str(self.ws_timeout)]
        if self.link is not None:
            # nsenter execs the agent: the pid is the agent's.
            args = self.link.rig.agent_argv(args + ["--no-tunnel"])
        elif self.ns is None:
            args.append("--no-tunnel")
        else:
            # Entering the mount namespace moves to its root directory: the
            # agent downloads its images into its working directory, and in
            # the machine's root one session's update removed another's image.
            args = (["nsenter", "-t", str(self.ns.pid), "-n", "-m", "-p", "--wd=%s" % self.workdir.resolve(), "--"]
                    + args + ["--tunnel-interface-port", TEST_INTERFACE])
        with open(self.workdir / "agent.stdout", "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         cwd=self.workdir)
        self._pid = self.proc.pid
        if self.ns is not None:
            # nsenter's child is the agent; nsenter ends as it ends.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                        kids = f.read().split()
                except OSError:
                    kids = []
                if kids:
                    self._pid = int(kids[0])
                    break
                time.sleep(0.01)
        self._check_working_directory()
        return self.proc

    def _check_working_directory(self):
        """The agent works in its run folder, whatever namespace it entered:
        a session's downloads there never meet another session's."""
        try:
            cwd = os.readlink("/proc/%d/cwd" % self._pid)
        except OSError:
            return  # already ended: its log tells why
        if Path(cwd) != self.workdir.resolve():
            self.end_agent()
            raise RuntimeError("rig fault: the agent works in %s, not in its run folder %s" % (cwd, self.workdir))

    @property
    def pid(self):
        """The agent's own pid (nsenter's child in the bridge's namespace)."""
        return self._pid

    def signal(self, sig):
        try:
            os.kill(self._pid, sig)
        except OSError:
            pass
        if sig == signal.SIGCONT and self._pid != self.proc.pid:
            # nsenter stops itself when its child stops, and stays stopped
            # (never waiting for the agent) until it is let go as well.
            try:
                os.kill(self.proc.pid, sig)
            except OSError:
                pass

    def cascades(self):
        """The bridge's cascade connections, as its own tool lists them
        (None: the bridge does not answer, e.g. not running)."""
        out = self.ns.vpncmd("Hub BRIDGE", "CascadeList")
        if "The command completed successfully." not in out:
            return None
        return sorted(line.split("|", 1)[1].strip() for line in out.splitlines()
                      if line.startswith("Setting Name") and "|" in line)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def sanitizer_reports(self):
        out = []
        for p in sorted(self.sanitizer_dir.iterdir()):
            if p.is_file() and p.stat().st_size:
                out.append("%s:\n%s" % (p.name, p.read_text(errors="replace")[:6000]))
        try:
            err = self.stderr_path.read_text(errors="replace")
        except OSError:
            err = ""
        for marker in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
            if marker in err:
                at = err.index(marker)
                out.append("stderr:\n" + err[max(0, at - 200):at + 6000])
                break
        return out

    def end_agent(self, seconds=15):
        """SIGTERM as the init script sends it; the exit status (None: it
        had to be killed)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
            try:
                return self.proc.wait(seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(15)
                return None
        return self.proc.returncode

    def stop(self):
        self.end_agent()
        # Whatever the agent left running (a capture, a shell) goes with it.
        if self.proc is not None:
            for pid, _ in descendants(self.proc.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for login in self.device.logins():
            try:
                if process_alive(login["pid"], login.get("starttime", -1)):
                    os.kill(login["pid"], signal.SIGKILL)
            except OSError:
                pass
        if self.ns is not None:
            self.ns.close()
            for r in self.relays:
                if r.poll() is None:
                    r.kill()
                r.wait(10)
        try:
            self.sim.stop()
        except Exception:
            pass
        if self.link is not None:
            self.link.close()
        self.sink.close()
        if self.flash.mounted:
            flash.unmount(self.device)

