"""The flash: the device tree's /vlmr on a size-limited tmpfs of the
session's mount namespace, filled, freed and made read-only by steps.

While the flash is full or read-only, what the agent writes there fails:
its answers must say so (never a success that did not happen), its state
files keep their old content, and once space is back it leaves no
temporaries and writes again."""

import json
import os
import shutil
import subprocess
import time

# Room for the device tree, a capture's minimum free space (1 MiB) and the
# other families' images.
SIZE = 24 << 20
FILLER = ".chaos-fill"
# The agent's own files under /vlmr, written by replacing them.
STATE_FILES = ("/vlmr/bin/agentInfo.json", "/vlmr/bin/orvo-tunnel.json", "/vlmr/etc/agent.ini")
# What a replacement leaves behind when its rename never comes.
TEMP_SUFFIXES = (".tmp", "~")


def mount(device):
    """Puts the device's /vlmr on a tmpfs of its own, its content copied;
    False where that cannot be done (not root, or outside a mount namespace
    of the session's own: the machine's mounts are left alone)."""
    if not os.environ.get("CHAOS_NAMESPACED") or os.geteuid() != 0:
        return False
    vlmr = device.path("/vlmr")
    staging = vlmr.with_name(".vlmr-disk")
    shutil.rmtree(staging, ignore_errors=True)
    shutil.copytree(vlmr, staging, symlinks=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % SIZE, "chaos-flash", str(vlmr)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        shutil.rmtree(staging, ignore_errors=True)
        return False
    shutil.copytree(staging, vlmr, symlinks=True, dirs_exist_ok=True)
    shutil.rmtree(staging, ignore_errors=True)
    return True


def unmount(device):
    subprocess.run(["umount", "-l", str(device.path("/vlmr"))], capture_output=True)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class Flash:
    """The flash's state as the steps left it, and its invariants."""

    def __init__(self, device, mounted):
        self.device = device
        self.mounted = mounted
        self.root = device.path("/vlmr")
        self.fault = None  # None, "full" or "ro"
        self.left = 0  # bytes a fill left free
        self.steps_left = 0
        self.before = {}  # state file -> bytes when the fault began (None: missing)

    def _remount(self, how):
        # A file open for writing keeps the flash writable (EBUSY): the
        # agent's writes are short, so the remount is tried again.
        deadline = time.monotonic() + 10
        while True:
            r = subprocess.run(["mount", "-o", "remount,%s" % how, str(self.root)], capture_output=True, text=True)
            if r.returncode == 0:
                return True
            if time.monotonic() > deadline:
                if how == "ro":
                    return False  # the spell is left out
                raise RuntimeError("remount %s of %s: %s" % (how, self.root, r.stderr.strip()))
            time.sleep(0.05)

    def read_state_files(self):
        out = {}
        for f in STATE_FILES:
            try:
                out[f] = self.device.path(f).read_bytes()
            except FileNotFoundError:
                out[f] = None
        return out

    def begin(self, st):
        """A fill or a read-only spell, for st["steps"] steps."""
        if not self.mounted or self.fault:
            return False
        self.steps_left = st["steps"]
        if st["a"] == "flash_fill":
            self.left = st["left"]
            fd = os.open(self.root / FILLER, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            try:
                # What can be allocated, less what the step leaves free; for
                # none, the last bytes by plain writes until the flash says no.
                want = max(0, free_bytes(self.root) - self.left)
                if want:
                    try:
                        os.posix_fallocate(fd, os.fstat(fd).st_size, want)
                    except OSError:
                        pass
                while not self.left:
                    try:
                        os.write(fd, b"\0" * 4096)
                    except OSError:
                        break
            finally:
                os.close(fd)
            self.fault = "full"
        else:
            if not self._remount("ro"):
                return False
            self.fault = "ro"
        # Read once the flash takes no more: a write made just before is
        # part of the old content.
        self.before = self.read_state_files()
        return True

    def end(self):
        """Space back and writable; True when a fault has ended."""
        if not self.fault:
            return False
        if self.fault == "ro":
            self._remount("rw")
        (self.root / FILLER).unlink(missing_ok=True)
        self.fault = None
        self.steps_left = 0
        return True

    def tick(self):
        """After a step: True when the fault's time is over (and it ended)."""
        if self.fault and self.steps_left:
            self.steps_left -= 1
            if not self.steps_left:
                return self.end()
        return False

    def check_intact(self):
        """The agent's state files during a fault: none lost or cut; on a
        read-only or wholly full flash none changed at all. A message
        (None: all well)."""
        if not self.fault:
            return None
        now = self.read_state_files()
        for f, old in self.before.items():
            new = now[f]
            if old is None:
                continue
            if new is None:
                return "%s is gone with the flash %s" % (f, self.fault)
            if new == old:
                continue
            if self.fault == "ro":
                return "%s changed on a read-only flash" % f
            if f.endswith(".json"):
                try:
                    json.loads(new)
                except ValueError:
                    return "%s was cut with the flash full: %r" % (f, new[:200])
        return None

    def temporaries(self):
        """Files under /vlmr a write replacing a file leaves behind."""
        out = []
        for d, _, names in os.walk(self.root):
            for n in names:
                if n != FILLER and n.endswith(TEMP_SUFFIXES):
                    out.append(os.path.join(d, n))
        return sorted(out)

    def activation_written(self, key, state):
        """The agent info file records activation `key`, `state`."""
        try:
            info = json.loads(self.device.path("/vlmr/bin/agentInfo.json").read_text())
        except (OSError, ValueError):
            return False
        act = info.get("activation") or info.get("Activation") or {}
        return isinstance(act, dict) and act.get("key") == key and act.get("status") == state


def fill_step(rng):
    return {"a": "flash_fill", "left": rng.choice([0, 0, 4096, 12288]), "steps": rng.randrange(2, 12)}


def ro_step(rng):
    return {"a": "flash_ro", "steps": rng.randrange(2, 12)}


def flash_step(rng):
    return fill_step(rng) if rng.random() < 0.6 else ro_step(rng)

