"""The real SoftEther VPN Bridge (Debian's softether-vpnbridge) for tests,
in a private network, mount and pid namespace of its own.

    ns = BridgeNamespace()          # loopback up, a veth interface `tun0`
    ns.run(["vpnbridge", "start"])  # runs a command inside, returns CompletedProcess
    ns.popen([...])                 # a long-lived process inside
    ns.vpncmd("ListenerList")       # vpncmd 127.0.0.1:443 /SERVER with the commands
    ns.close()                      # ends every process of the namespace

Fresh tmpfs mounts over /run, /var/lib and /var/log inside keep the
bridge's state per namespace and leave the machine's directories alone;
the bridge binds 443, 992, 1194 and 5555 of the namespace only.  The
namespace's first process holds it; killing it makes the kernel end every
process inside, so no bridge survives a test.
"""

import os
import signal
import subprocess
import time

TEST_INTERFACE = "tun0"

_SETUP = """
set -e
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /var/log
mkdir -p /run/softether /var/lib/softether
ip link set lo up
ip link add {iface} type veth peer name {iface}p
ip link set {iface}p up
ip link set {iface} up
echo ready
exec /usr/bin/python3 -c "$REAPER"
"""

# The namespace's first process reaps the orphans reparented to it, as a
# device's init does: a stopped bridge must not linger as a zombie that the
# agent's process lookup would take for a running service.
_REAPER = """
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.2)
"""


class BridgeNamespace:
    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private",
             "sh", "-c", _SETUP.format(iface=TEST_INTERFACE)],
            env=dict(os.environ, REAPER=_REAPER),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            err = self.holder.stderr.read()
            self.close()
            raise RuntimeError("namespace set-up failed: " + line + err)
        self.pid = self._inner_pid()

    def _inner_pid(self):
        # unshare --fork: the namespace's first process is unshare's child.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid)) as f:
                    kids = f.read().split()
                if kids:
                    return int(kids[0])
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("no namespace process")

    def _enter(self, argv):
        return ["nsenter", "-t", str(self.pid), "-n", "-m", "-p", "--"] + list(argv)

    def run(self, argv, timeout=60, input=None, env=None):
        return subprocess.run(self._enter(argv), capture_output=True, text=True, timeout=timeout, input=input, env=env)

    def popen(self, argv, **kw):
        return subprocess.Popen(self._enter(argv), **kw)

    def vpncmd(self, *commands, timeout=30):
        r = self.run(["vpncmd", "127.0.0.1:443", "/SERVER"], timeout=timeout,
                     input="".join(c + "\n" for c in commands))
        return r.stdout

    def bridge_running(self):
        r = self.run(["sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null"])
        return "vpnbridge" in r.stdout.split()

    def start_bridge(self, timeout=20):
        """Starts the service and waits until 443 accepts connections."""
        self.run(["vpnbridge", "start"])
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.run(["sh", "-c", "exec 3<>/dev/tcp/127.0.0.1/443"]).returncode == 0:
                return
            # sh may lack /dev/tcp: ask ss instead
            if ":443 " in self.run(["ss", "-ltn"]).stdout:
                return
            time.sleep(0.2)
        raise RuntimeError("bridge did not open 443")

    def relay_tcp(self, port, sock_path):
        """Carries connections to 127.0.0.1:`port` (and [::1]:`port`) inside
        the namespace to the same port of the machine's loopback, through a
        Unix socket at `sock_path`.  Returns the relay processes."""
        outside = subprocess.Popen(["socat", "UNIX-LISTEN:%s,fork" % sock_path, "TCP4:127.0.0.1:%s" % port])
        deadline = time.monotonic() + 10
        while not os.path.exists(sock_path) and time.monotonic() < deadline:
            time.sleep(0.02)
        inside = [self.popen(["socat", listen, "UNIX-CONNECT:" + sock_path])
                  for listen in ("TCP4-LISTEN:%s,bind=127.0.0.1,fork,reuseaddr" % port,
                                 "TCP6-LISTEN:%s,bind=[::1],fork,reuseaddr" % port)]
        return [outside] + inside

    def close(self):
        if self.holder.poll() is None:
            # SIGKILL to the namespace's first process ends every process in it.
            try:
                os.kill(self.pid, signal.SIGKILL)
            except (OSError, AttributeError):
                pass
            try:
                self.holder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait(timeout=10)
        for f in (self.holder.stdout, self.holder.stderr):
            if f:
                f.close()
