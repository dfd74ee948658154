"""The virtual router: the armhf build booted on an emulated 32-bit ARM
machine (qemu-system-arm -M virt), driven from the host.

    image = build_image()                          # router/vm/build.py, cached
    vm = RouterVM(image, workdir, forwards={8443: manager_port})
    vm.seed({"/vlmr/etc/manager-ca.pem": ca_pem})  # files copied over the root at boot
    vm.boot()                                      # power on (a new overlay the first time)
    vm.wait_console("router-vm: up")
    rc, out = vm.run("cat /proc/meminfo")          # the guest's shell service
    vm.power_cut()                                 # kill -9 of qemu
    vm.boot()                                      # again, on the same disk
    vm.close()

The disk is a qcow2 overlay over the cached image, so every RouterVM starts
from the image's state and keeps its own changes across boots.  Networking is
qemu's user mode with `restrict=on`: the guest reaches nothing but the host
ports given in `forwards` (guest 10.0.2.2:PORT -> host 127.0.0.1:PORT), and
the host reaches the guest's shell service through a forwarded port.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
GUEST_HOST = "10.0.2.2"  # the host's loopback, from the guest
SHELL_PORT = 2323  # router/vm/root/etc/init.d/S90-shellsvc
MEMORY_MB = 128


def build_image(build_dir=None):
    """The cached image's directory (built first if its inputs changed)."""
    cmd = ["/usr/bin/python3", str(REPO_ROOT / "router/vm/build.py")]
    if build_dir:
        cmd += ["--build-dir", str(build_dir)]
    if os.environ.get("ROUTER_VM_DIR"):
        cmd += ["--out", os.environ["ROUTER_VM_DIR"]]
    out = subprocess.run(cmd, check=True, text=True, stdout=subprocess.PIPE).stdout
    return Path(out.strip().splitlines()[-1])


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RouterVM:
    def __init__(self, image, workdir, forwards=None, rtc_base=None, cpus=2, restrict=True):
        self.image = Path(image)
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.forwards = dict(forwards or {})
        self.rtc_base = rtc_base
        self.cpus = cpus
        self.restrict = restrict
        self.disk = self.workdir / "disk.qcow2"
        self.vlmr_disk = self.workdir / "vlmr.qcow2"
        self.seed_disk = None
        self.console_log = self.workdir / "console.log"
        self.proc = None
        self.shell_port = None
        self.boots = 0  # qemu starts
        self.power_on = None  # time.monotonic() of the last qemu start
        self._console = bytearray()
        self._cond = threading.Condition()
        self._reader = None

    # ------------------------------------------------------------ disks

    def seed(self, files):
        """Files {device path: bytes or str (mode 0644) or (content, mode)}
        copied over the root at every boot (router/vm/root/etc/init.d/S05-seed)."""
        tree = self.workdir / "seed"
        shutil.rmtree(tree, ignore_errors=True)
        for path, content in files.items():
            mode = 0o644
            if isinstance(content, tuple):
                content, mode = content
            p = tree / path.lstrip("/")
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(content.encode() if isinstance(content, str) else content)
            p.chmod(mode)
        tree.mkdir(exist_ok=True)
        self.seed_disk = self.workdir / "seed.ext4"
        self.seed_disk.unlink(missing_ok=True)
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-O", "^has_journal", "-L", "seed", "-E", "root_owner=0:0",
                        "-d", str(tree), str(self.seed_disk), "8M"], check=True,
                       stdout=subprocess.DEVNULL)

    # ------------------------------------------------------------ power

    def _command(self):
        # The gateway is .1, so that the host's ports appear at 10.0.2.2
        # (slirp forwards nothing to its own address).
        netdev = "user,id=n0,net=10.0.2.0/24,host=10.0.2.1,dns=10.0.2.3"
        if self.restrict:
            netdev += ",restrict=on"
        netdev += ",hostfwd=tcp:127.0.0.1:%d-:%d" % (self.shell_port, SHELL_PORT)
        for guest_port, host_port in self.forwards.items():
            # A new connection to the host port for every one the guest opens.
            netdev += ",guestfwd=tcp:%s:%d-cmd:socat - TCP:127.0.0.1:%d" % (GUEST_HOST, guest_port, host_port)
        cmd = ["qemu-system-arm", "-M", "virt", "-m", str(MEMORY_MB), "-smp", str(self.cpus),
               "-accel", "tcg,thread=multi", "-display", "none", "-monitor", "none",
               "-serial", "stdio", "-nodefaults",
               "-kernel", str(self.image / "vmlinuz"), "-initrd", str(self.image / "initrd"),
               "-append", "console=ttyAMA0 root=/dev/vda rw panic=5 loglevel=5",
               "-drive", "if=none,id=hd,file=%s,format=qcow2,cache=writeback" % self.disk,
               "-device", "virtio-blk-device,drive=hd",
               "-drive", "if=none,id=vlmr,file=%s,format=qcow2,cache=writeback" % self.vlmr_disk,
               "-device", "virtio-blk-device,drive=vlmr",
               "-netdev", netdev, "-device", "virtio-net-device,netdev=n0",
               "-device", "virtio-rng-device"]
        if self.seed_disk:
            cmd += ["-drive", "if=none,id=seed,file=%s,format=raw,readonly=on" % self.seed_disk,
                    "-device", "virtio-blk-device,drive=seed"]
        if self.rtc_base:
            cmd += ["-rtc", "base=%s,clock=vm" % self.rtc_base]
        return cmd

    def boot(self):
        """Powers the machine on (on the disk as the last run left it)."""
        assert not self.running, "already running"
        os.utime(self.image)  # in use: router/vm/build.py keeps it
        for disk, base in ((self.disk, "root.ext4"), (self.vlmr_disk, "vlmr.ext4")):
            if not disk.exists():
                subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                                str((self.image / base).resolve()), str(disk)], check=True)
        self.shell_port = _free_port()
        with self._cond:
            self._console.clear()
        self._log = open(self.console_log, "ab")
        self._log.write(b"\n==== power on %d ====\n" % (self.boots + 1))
        self.power_on = time.monotonic()
        self.proc = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=self.workdir)
        self.boots += 1
        self._reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True,
                                        name="vm-console")
        self._reader.start()
        return self

    def _read(self, proc):
        while True:
            chunk = proc.stdout.read1(4096)
            if not chunk:
                break
            self._log.write(chunk)
            self._log.flush()
            with self._cond:
                self._console += chunk
                self._cond.notify_all()

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def power_cut(self):
        """Power gone at once: qemu killed, nothing written back."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)
        self._reader.join(10)
        self._log.close()
        self.proc = None

    def close(self):
        self.power_cut()

    # ------------------------------------------------------------ console

    def console(self):
        """The serial console's text since this power-on."""
        with self._cond:
            return self._console.decode("utf-8", "replace")

    def wait_console(self, pattern, timeout=180.0, since=0):
        """The first match of regex `pattern` in the console text from
        offset `since` (re.Match; its .end() is the next `since`)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self._console.decode("utf-8", "replace"), since)
                if m:
                    return m
                left = deadline - time.monotonic()
                panic = b"Kernel panic" in self._console
                if left <= 0 or not self.running or panic:
                    tail = self._console[-3000:].decode("utf-8", "replace")
                    why = " (kernel panic)" if panic else "" if self.running else " (qemu ended)"
                    raise AssertionError("console: no %r within %.0fs%s; last output:\n%s"
                                         % (pattern, timeout, why, tail))
                self._cond.wait(min(left, 0.5))

    def wait_up(self, timeout=240.0):
        """Waits for the end of the boot scripts; the seconds since power-on."""
        self.wait_console(r"router-vm: up \d", timeout)
        return time.monotonic() - self.power_on

    # ------------------------------------------------------------ commands

    def run(self, command, timeout=60.0, check=False):
        """(exit status, output) of `command` run by the guest's shell."""
        if "\n" in command:
            raise ValueError("one line per command")
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.shell_port), timeout=5) as s:
                    s.settimeout(max(1.0, deadline - time.monotonic()))
                    s.sendall(command.encode() + b"\n")
                    data = bytearray()
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                m = re.search(rb"@@rc=(\d+)\n?$", bytes(data))
                if m:
                    out = bytes(data[:m.start()]).decode("utf-8", "replace")
                    rc = int(m.group(1))
                    if check and rc != 0:
                        raise AssertionError("guest: %r exited %d: %s" % (command, rc, out))
                    return rc, out
                # No service behind the forward yet (slirp accepts, then closes).
            except (ConnectionError, socket.timeout, OSError):
                pass
            if time.monotonic() >= deadline or not self.running:
                raise AssertionError("guest: %r got no answer within %.0fs" % (command, timeout))
            time.sleep(0.3)

    def out(self, command, timeout=60.0):
        """The output of a command that must succeed."""
        return self.run(command, timeout, check=True)[1]

    def wait_guest(self, command, timeout=60.0, what=None):
        """Runs `command` until it succeeds; its output."""
        deadline = time.monotonic() + timeout
        while True:
            rc, out = self.run(command, max(5.0, deadline - time.monotonic()))
            if rc == 0:
                return out
            if time.monotonic() >= deadline:
                raise AssertionError("guest: %s not within %.0fs (%r: %d %s)"
                                     % (what or command, timeout, command, rc, out))
            time.sleep(0.5)
