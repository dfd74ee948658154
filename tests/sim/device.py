"""A simulated router: a DEVICE_ROOT tree with the router's files and programs.

The agent resolves every fixed device path under $DEVICE_ROOT, so pointing it
at `SimDevice(root).env()` makes it read this tree's files and run this
tree's programs. Each program logs its invocation to `<root>/calls.log`.
"""

import fcntl
import json
import os
import struct
import sys
import time
from pathlib import Path

from . import device_programs as progs

SIM_DIR = Path(__file__).resolve().parent
# Options of a sanitizer build's runtime, passed on to the programs run.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# Device path -> program kind (see device_programs.PROGRAMS). To simulate a
# further device program, add its path here (kind "recorder" if being called
# is all it does, or a new kind in device_programs).
PROGRAMS = {
    "/vlmr/bin/cfgModify": "cfgModify",
    "/vlmr/bin/usageModify": "usageModify",
    "/vlmr/scripts/cryptoPassword.sh": "cryptoPassword",
    "/vlmr/scripts/reboot.sh": "recorder",
    "/vlmr/scripts/logFunctions.sh": "logFunctions",
    # Network tools (override their output with `override(path, stdout=...)`).
    "/sbin/ifconfig": "ifconfig",
    "/sbin/route": "route",
    # Firmware download: the real wget, called at the device's path.
    "/usr/bin/wget": "wget",
    # Programs the agent finds through PATH.
    "/.sim/bin/tcpdump": "tcpdump",
    "/.sim/bin/pkill": "pkill",
    # Remote terminals: an interactive shell (see `logins`).
    "/bin/login": "login",
}

# The init scripts and tools that configuration reloads run.
RELOAD_PROGRAMS = {
    "/sbin/reboot": "recorder",
    "/etc/init.d/S69-syslogd": "recorder",
    "/etc/init.d/S74-serencap": "recorder",
    "/etc/init.d/S75-dropbear": "recorder",
    "/etc/init.d/S77-ntpd": "recorder",
    "/etc/init.d/S78-agent": "recorder",
    "/etc/init.d/S79-inadyn-mt": "recorder",
    "/etc/init.d/S81-tagrelay": "recorder",
    "/etc/init.d/S82-eip": "recorder",
    "/etc/init.d/S83-lighttpd": "recorder",
    "/vlmr/bin/openvpnd": "recorder",
    "/vlmr/bin/oswanrc": "recorder",
    "/usr/bin/pkill": "recorder",
    "/www/lighttpdocs/scripts/systemfunction.sh": "recorder",
}

DIRECTORIES = (
    "/vlmr/bin", "/vlmr/logs", "/vlmr/etc", "/vlmr/scripts", progs.CONFIG_DIR,
    "/tmp", "/var/run", "/dev", "/etc/init.d", "/sbin", "/bin", "/usr/bin", "/.sim", "/.sim/bin",
)

OS_RELEASE = """\
# Release information of the router firmware
NAME="Velmora RLD50"
PRETTY_NAME="Velmora RLD50 4.2.17"
ID="rld50"
VERSION="4.2.17"
VERSION_ID="4.2"
MAJOR_VER="4"
MINOR_VER="2"
BUILD_VER="17"
BUILD_TYPE="release"
HOME_URL="http://www.velmora.example/"
"""

MESSAGES = """\
Dec 14 14:30:01 rld50 syslog.info syslogd started: BusyBox v1.31.1
Dec 14 14:30:02 rld50 kern.notice kernel: Linux version 4.14.98 (builder@build) #1 PREEMPT
Dec 14 14:30:09 rld50 daemon.info ifmgr[412]: wan0: link up, address 10.64.12.7
Dec 14 14:30:11 rld50 daemon.notice ntpd[455]: ntpd: setting time to 2026-12-14 14:30:11
Dec 14 14:31:40 rld50 user.warn serencap[470]: serial port /dev/ttyS1 opened at 9600 8N1
"""

MESSAGES_0 = """\
Dec 13 23:59:58 rld50 daemon.info ifmgr[412]: wan0: signal level 3
Dec 14 00:00:01 rld50 cron.info crond[301]: USER root pid 9921 cmd /vlmr/scripts/usage_rollover.sh
"""

DEFAULT_CONFIG = {
    "system/name": "rld50",
    "system/description": "Pump station 4",
    "system/ntpenable": "1",
    "system/ntpserver": "pool.ntp.org",
    "system/mbenable": "1",
    "system/mbport": "502",
    "lan/ipaddr": "192.168.1.1",
    "lan/netmask": "255.255.255.0",
    "wan/mode": "cellular",
    "sim/apn": "internet",
    "web/port": "443",
    "agent/cloudmanaged": "true",
    "agent/rmduenabled": "false",
    "gps/enabled": "0",
}
DEFAULT_PRIVATE = {
    "web/uname": "admin",
    "web/pass": progs.encrypt_password(b"admin").decode(),
}

# The shared statistics record /tmp/SerEncapStat: 221 bytes, little-endian,
# text fields zero-padded. (field name, struct code) in record order; None
# marks the two reserved bytes.
SHARED_STATS_LAYOUT = (
    ("DroppedSerialMsgs", "i"), ("DroppedSerialBytes", "i"), ("IPmessagesTx", "i"),
    ("IPBytesTx", "i"), ("SPBytesRx", "i"), ("ModbusCRCerr", "i"), ("SPBytesTx", "i"),
    ("IPMsgsRx", "i"), ("DroppedIPMsgs", "i"),
    ("WanStatus", "i"), ("VpnStatus", "i"),
    ("RadioFwVer", "24s"), ("PhoneNo", "18s"), ("ImeiNo", "20s"), ("FirmwareCarrier", "20s"),
    ("SerialNoOWL", "20s"), (None, "2x"),
    ("Major", "i"), ("Minor", "i"), ("Build", "i"), ("Type", "i"),
    ("SignalLevel", "i"), ("ConnType", "16s"), ("NetworkName", "32s"),
    ("ServSts", "B"), ("DomainServ", "B"), ("RoamSts", "B"), ("ServMode", "B"), ("SimSts", "B"),
)
SHARED_STATS_FORMAT = "<" + "".join(code for _, code in SHARED_STATS_LAYOUT)
DEFAULT_SHARED_STATS = {
    "IPmessagesTx": 1520, "IPBytesTx": 98211, "SPBytesRx": 98211, "SPBytesTx": 40110,
    "IPMsgsRx": 1498, "WanStatus": 1,
    "RadioFwVer": "M0F.670006", "PhoneNo": "+15555550123", "ImeiNo": "356938035643809",
    "FirmwareCarrier": "GENERIC", "SerialNoOWL": "RL5021340012",
    "Major": 4, "Minor": 2, "Build": 17, "Type": 1,
    "SignalLevel": 4, "ConnType": "LTE", "NetworkName": "Carrier",
    "ServSts": 2, "DomainServ": 3, "SimSts": 1,
}


def pack_shared_stats(fields):
    """The 221-byte record, zero where a field is not given."""
    names = [name for name, _ in SHARED_STATS_LAYOUT if name]
    unknown = set(fields) - set(names)
    if unknown:
        raise KeyError("unknown shared statistics fields: %s" % sorted(unknown))
    values = []
    for name, code in SHARED_STATS_LAYOUT:
        if name is None:
            continue
        v = fields.get(name, b"" if code.endswith("s") else 0)
        values.append(v.encode() if isinstance(v, str) else v)
    return struct.pack(SHARED_STATS_FORMAT, *values)


class SimDevice:
    """A device tree at `root`, populated on construction."""

    def __init__(self, root):
        self.root = Path(root).resolve()
        self.root.mkdir(parents=True, exist_ok=True)
        for d in DIRECTORIES:
            self.path(d).mkdir(parents=True, exist_ok=True)
        self.path(progs.LOCK_FILE).touch()
        self.path(progs.CALLS_FILE).touch()
        self.write_file("/etc/os-release", OS_RELEASE)
        self.write_file("/vlmr/logs/messages", MESSAGES)
        self.write_file("/vlmr/logs/messages.0", MESSAGES_0)
        self.write_file("/vlmr/etc/RadioCrashCnt", "0\n")
        for device_path, kind in {**PROGRAMS, **RELOAD_PROGRAMS}.items():
            self.install_program(device_path, kind)
        self.set_config(DEFAULT_CONFIG)
        self.set_private_config(DEFAULT_PRIVATE)
        now = int(time.time())
        self.set_usage(
            lastUpdate=now - 60, previousUsage=734003200, currentUsage=52428800,
            sinceConnectedRX=8839211, sinceConnectedTX=1203344, todayUsage=10485760,
            yesterdayUsage=31457280, linkUpTime=now - 3725, disconnectCount=2,
        )
        self.set_shared_stats(DEFAULT_SHARED_STATS)

    # ---------------------------------------------------------------- paths

    def path(self, device_path):
        """Host path of an absolute device path."""
        if not str(device_path).startswith("/"):
            raise ValueError("device paths are absolute: %r" % device_path)
        return Path(str(self.root) + str(device_path))

    @property
    def db_path(self):
        """The public settings file (the agent's `db` option)."""
        return self.path(progs.PUBLIC_FILE)

    @property
    def private_path(self):
        return self.path(progs.PRIVATE_FILE)

    @property
    def syslog_path(self):
        return self.path("/dev/log")

    def write_file(self, device_path, content, mode=None):
        p = self.path(device_path)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content.encode() if isinstance(content, str) else content)
        if mode is not None:
            p.chmod(mode)
        return p

    def env(self, **extra):
        """Environment for the agent: DEVICE_ROOT, PATH, the runner's
        sanitizer options (for a sanitizer build of the programs), and any
        extras."""
        env = {
            "DEVICE_ROOT": str(self.root),
            "PATH": "%s:%s" % (self.path("/.sim/bin"), os.environ.get("PATH", "/usr/bin:/bin")),
        }
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        env.update({k: str(v) for k, v in extra.items()})
        return env

    # ------------------------------------------------------------- programs

    def install_program(self, device_path, kind="recorder"):
        """Install a simulated program at a device path."""
        if kind not in progs.PROGRAMS:
            raise KeyError("unknown program kind %r" % kind)
        script = (
            "#!/usr/bin/python3\n"
            "# Simulated device program, generated by tests/sim/device.py.\n"
            "import sys\n"
            "sys.dont_write_bytecode = True\n"
            "sys.path.insert(0, %r)\n"
            "import device_programs\n"
            "sys.exit(device_programs.main(%r, %r, %r))\n"
        ) % (str(SIM_DIR), kind, device_path, str(self.root))
        return self.write_file(device_path, script, mode=0o755)

    def install_path_program(self, name, kind="recorder"):
        """Install a program found through PATH (ahead of the system's)."""
        return self.install_program("/.sim/bin/" + name, kind)

    def remove(self, device_path):
        self.path(device_path).unlink()

    def override(self, device_path, args=(), stdout="", stderr="", exit=0, times=None, sleep=0,
                 passthrough=False):
        """Make calls of a program whose arguments start with `args` print
        `stdout`/`stderr` and exit with `exit` instead of behaving normally
        (for `times` calls, or for good). The call is still logged. `sleep`
        seconds pass first; with `passthrough` the program then behaves
        normally (a slow program)."""
        path = self.path(progs.OVERRIDES_FILE)
        overrides = json.loads(path.read_text()) if path.exists() else []
        overrides.insert(0, {"program": device_path, "args": list(args), "stdout": stdout,
                             "stderr": stderr, "exit": exit, "times": times, "sleep": sleep,
                             "passthrough": passthrough})
        path.write_text(json.dumps(overrides))

    def clear_overrides(self):
        self.path(progs.OVERRIDES_FILE).unlink(missing_ok=True)

    def calls(self, program=None):
        """Logged program invocations in order: dicts with program, args,
        pid, time (and stdin for programs that read it)."""
        with open(self.path(progs.CALLS_FILE), encoding="utf-8") as f:
            fcntl.flock(f, fcntl.LOCK_SH)  # programs append under LOCK_EX
            text = f.read()
        out = [json.loads(line) for line in text.splitlines() if line.strip()]
        return [c for c in out if program is None or c["program"] == program]

    def wait_for_call(self, program, args=None, timeout=10.0, since=0):
        """The first logged call of `program` (with exactly `args` if given)
        after the first `since` calls; raises TimeoutError."""
        deadline = time.monotonic() + timeout
        while True:
            for c in self.calls()[since:]:
                if c["program"] == program and (args is None or c["args"] == list(args)):
                    return c
            if time.monotonic() >= deadline:
                raise TimeoutError("no call of %s %s within %.1fs; calls: %s"
                                   % (program, args or "", timeout, self.calls()[since:]))
            time.sleep(0.02)

    def logins(self):
        """Starts of the /bin/login stand-in, in order: dicts with pid,
        starttime (clock ticks after boot), args, env, sid, pgid, tty, tpgid
        and size ([rows, columns])."""
        path = self.path(progs.LOGIN_LOG)
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    # ------------------------------------------------------------ settings

    def set_config(self, values):
        """Replace the saved public settings: {"section/key": value}."""
        self._write_settings(self.db_path, values)

    def set_private_config(self, values):
        self._write_settings(self.private_path, values)

    def update_config(self, values):
        """Change some saved public settings in place, as a local edit would.

        Under the configuration tool's lock, like the tool's own writes: the
        file is rewritten in place, and a dump taken between the truncation
        and the write would show an empty store."""
        with progs._locked(str(self.root)):
            current = self.config()
            current.update(values)
            self._write_settings(self.db_path, current)

    def config(self):
        """Saved public settings as {"section/key": value}."""
        return self._read_settings(self.db_path)

    def private_config(self):
        return self._read_settings(self.private_path)

    @staticmethod
    def _read_settings(path):
        return {"%s/%s" % sk: v for sk, v in progs.read_settings_file(str(path)).items()}

    @staticmethod
    def _write_settings(path, values):
        settings = {}
        for name, value in values.items():
            section, slash, key = name.partition("/")
            if not slash:
                raise ValueError("setting names are section/key: %r" % name)
            settings[(section, key)] = value
        path.write_text(progs.format_settings(settings), errors="surrogateescape")

    encrypt_password = staticmethod(lambda plain: progs.encrypt_password(
        plain.encode() if isinstance(plain, str) else plain).decode())
    decrypt_password = staticmethod(lambda stored: progs.decrypt_password(
        stored.encode() if isinstance(stored, str) else stored).decode("utf-8", "surrogateescape"))

    # --------------------------------------------------------- statistics

    def set_usage(self, **figures):
        """Figures printed by `usageModify read` (see USAGE_FIELDS)."""
        unknown = set(figures) - set(progs.USAGE_FIELDS)
        if unknown:
            raise KeyError("unknown usage figures: %s" % sorted(unknown))
        path = self.path(progs.USAGE_FILE)
        usage = json.loads(path.read_text()) if path.exists() else {}
        usage.update(figures)
        path.write_text(json.dumps(usage))

    def usage(self):
        return json.loads(self.path(progs.USAGE_FILE).read_text())

    def set_shared_stats(self, fields):
        """Write /tmp/SerEncapStat from {field name: value}; others are zero."""
        self.write_file("/tmp/SerEncapStat", pack_shared_stats(fields))

    def __repr__(self):
        return "SimDevice(%s)" % self.root


if __name__ == "__main__":
    # Lay out a device tree by hand, for the demo: python3 -m tests.sim.device DIR
    dev = SimDevice(sys.argv[1])
    print("DEVICE_ROOT=%s" % dev.root)
    print("settings file (db): %s" % dev.db_path)
