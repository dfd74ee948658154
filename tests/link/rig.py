"""Two network namespaces, the agent's side and the manager's side, joined
by one emulated link whose delay, jitter, loss, bandwidth and outages can be
set and changed while traffic flows.

    rig = LinkRig(workdir)
    rig.set(rtt_ms=3000, loss=10)          # or delay_ms=, jitter_ms=, rate_kbit=
    rig.outage()                           # every packet lost until rig.set(...)
    rig.agent_argv([...])                  # a command line run in the agent's side
    ManagerSim(..., host=MANAGER_IP, netns=rig.manager_netns)  # serves across it
    rig.ping_rtt()                         # the measured round trip (s)
    rig.close()

The kernel here has no netem, so the link is Debian's vde2: a vde_switch
(hub) holds the agent side's tap device, a wirefilter joins that switch to
the manager side's tap device and applies the link's faults to both
directions.  wirefilter's management socket changes them at run time.
Both ends have static ARP entries: ARP over a slow, lossy link would fail
first dials for reasons no real cellular link (point to point) has.
"""

import ctypes
import os
import re
import socket
import subprocess
import time
from pathlib import Path

AGENT_IP = "198.18.0.1"  # the benchmarking range: never a real host
MANAGER_IP = "198.18.0.2"
_AGENT_MAC = "02:00:c6:12:00:01"
_MANAGER_MAC = "02:00:c6:12:00:02"
_AGENT_TAP = "link0"
_MANAGER_TAP = "link1"
_CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def setns(path):
    """Moves the calling thread into the network namespace at `path`
    (sockets it makes from now on live there)."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, _CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns %s: %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


class _Namespace:
    """An empty network namespace (loopback up) held by a sleeping process."""

    def __init__(self):
        # It lives as long as its standard input, a pipe from this process:
        # a test run that is killed leaves no namespace behind.
        self.proc = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", "ip link set lo up && echo ready && exec cat >/dev/null"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            err = self.proc.stderr.read()
            self.close()
            raise RuntimeError("network namespace set-up failed: %s%s" % (line, err))
        self.path = "/proc/%d/ns/net" % self.proc.pid

    def argv(self, argv):
        return ["nsenter", "--net=" + self.path, "--"] + [str(a) for a in argv]

    def run(self, argv, timeout=30, check=True):
        r = subprocess.run(self.argv(argv), capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (" ".join(map(str, argv)), r.stdout, r.stderr))
        return r

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


class LinkRig:
    def __init__(self, workdir):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        # AF_UNIX paths are short: the sockets go in a directory of their own.
        self._sockdir = Path(subprocess.check_output(["mktemp", "-d", "/tmp/link.XXXXXX"], text=True).strip())
        self.switch_sock = self._sockdir / "sw"
        self.mgmt_sock = self._sockdir / "wf"
        self.agent_ns = self.manager_ns = None
        self._switch = self._filter = None
        self.settings = {}
        try:
            self.agent_ns = _Namespace()
            self.manager_ns = _Namespace()
            self._start_link()
        except BaseException:
            self.close()
            raise

    @property
    def agent_netns(self):
        return self.agent_ns.path

    @property
    def manager_netns(self):
        return self.manager_ns.path

    def _start_link(self):
        # Both run a console on their standard input and end when it
        # closes: a pipe from this process that nobody writes keeps them
        # running while it lives.
        with open(self.dir / "vde_switch.log", "wb") as log:
            self._switch = subprocess.Popen(
                self.agent_ns.argv(["vde_switch", "--hub", "--tap", _AGENT_TAP, "--sock", self.switch_sock]),
                stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        _wait(lambda: (self.switch_sock / "ctl").exists() or self._switch.poll() is not None, 10, "vde_switch")
        if self._switch.poll() is not None:
            raise RuntimeError("vde_switch ended: %s" % (self.dir / "vde_switch.log").read_text(errors="replace"))
        with open(self.dir / "wirefilter.log", "wb") as log:
            self._filter = subprocess.Popen(
                self.manager_ns.argv(["wirefilter", "-v", "%s:tap://%s" % (self.switch_sock, _MANAGER_TAP),
                                      "-M", self.mgmt_sock]),
                stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        _wait(lambda: self.mgmt_sock.exists() and self._has_link(self.manager_ns, _MANAGER_TAP)
              or self._filter.poll() is not None, 10, "wirefilter")
        if self._filter.poll() is not None:
            raise RuntimeError("wirefilter ended: %s" % (self.dir / "wirefilter.log").read_text(errors="replace"))
        for ns, tap, mac, ip, peer_ip, peer_mac in (
                (self.agent_ns, _AGENT_TAP, _AGENT_MAC, AGENT_IP, MANAGER_IP, _MANAGER_MAC),
                (self.manager_ns, _MANAGER_TAP, _MANAGER_MAC, MANAGER_IP, AGENT_IP, _AGENT_MAC)):
            ns.run(["sh", "-c", "ip link set {t} address {m} && ip addr add {ip}/24 dev {t} && ip link set {t} up && "
                    "ip neigh replace {pip} lladdr {pm} dev {t} nud permanent"
                    .format(t=tap, m=mac, ip=ip, pip=peer_ip, pm=peer_mac)])
        self.set()

    @staticmethod
    def _has_link(ns, name):
        return ns.run(["ip", "link", "show", name], check=False).returncode == 0

    # ------------------------------------------------------------ the link

    def set(self, rtt_ms=0, delay_ms=None, jitter_ms=0, loss=0, rate_kbit=0, queue_bytes=0):
        """The link's faults, in both directions: `rtt_ms` (or one-way
        `delay_ms`) with `jitter_ms` of uniform variation, `loss` percent
        of packets lost each way, a rate of `rate_kbit` kbit/s (0: none)
        with a queue of `queue_bytes` (0: no limit, as a cellular modem's
        deep buffers).  Replaces every earlier setting."""
        one_way = delay_ms if delay_ms is not None else rtt_ms / 2
        cmds = ["delay %g+%gU" % (one_way, jitter_ms) if jitter_ms else "delay %g" % one_way,
                "loss %g" % loss,
                "bandwidth %d" % (rate_kbit * 1000 // 8),
                "chanbufsize %d" % queue_bytes]
        self.command(*cmds)
        self.settings = dict(rtt_ms=one_way * 2, jitter_ms=jitter_ms, loss=loss, rate_kbit=rate_kbit)

    def outage(self):
        """Every packet lost, both ways, until the next set()."""
        self.command("loss 100")
        self.settings = dict(self.settings, loss=100)

    def command(self, *commands):
        """Sends management commands to wirefilter; returns its answers."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(str(self.mgmt_sock))
            answers = [self._read_prompt(s)]
            for c in commands:
                s.sendall(c.encode() + b"\n")
                text = self._read_prompt(s)
                if not re.search(r"^1000 Success", text, re.M):
                    raise RuntimeError("wirefilter refused %r: %s" % (c, text))
                answers.append(text)
            return answers

    @staticmethod
    def _read_prompt(s):
        data = b""
        while not data.endswith(b"$ "):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")

    def ping_rtt(self, count=3):
        """The median round trip (s) of `count` pings from the agent's side."""
        r = self.agent_ns.run(["ping", "-n", "-c", str(count), "-i", "0.2", "-W", "20", MANAGER_IP],
                              timeout=60 + count * 20, check=False)
        times = sorted(float(t) for t in re.findall(r"time=([\d.]+) ms", r.stdout))
        return times[len(times) // 2] / 1000 if times else None

    # ------------------------------------------------------------ programs

    def agent_argv(self, argv):
        """`argv` run in the agent's side (nsenter execs it: same pid)."""
        return self.agent_ns.argv(argv)

    def manager_argv(self, argv):
        return self.manager_ns.argv(argv)

    def close(self):
        for proc in (self._filter, self._switch):
            if proc is not None:
                if proc.poll() is None:
                    proc.kill()
                proc.wait(10)
                proc.stdin.close()
        for ns in (self.agent_ns, self.manager_ns):
            if ns is not None:
                ns.close()
        subprocess.run(["rm", "-rf", str(self._sockdir)])


def _wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for %s" % what)
        time.sleep(0.02)
