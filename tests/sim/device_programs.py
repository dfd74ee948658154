"""The simulated router's programs.

Every program installed in a simulated device tree is a small generated
wrapper that calls `main(kind, device_path, root)` here. Each call:

1. reads standard input when the program takes input (cfgModify setmany*),
2. appends one JSON line to `<root>/calls.log` (program, args, pid, time,
   stdin when read) so tests can assert which programs ran with what,
3. applies a scripted override from `<root>/.sim/overrides.json` if one
   matches (fixed stdout/stderr/exit status, for failure injection; a pause
   first, and with "passthrough" the normal behaviour after it, for a slow
   program),
4. otherwise runs the program's own behaviour below.

Only the standard library is used: these run under /usr/bin/python3 as
child processes of the agent.
"""

import binascii
import fcntl
import json
import os
import select
import sys
import time
from contextlib import contextmanager

# Where the simulated store keeps its files (device paths, under the root).
CONFIG_DIR = "/vlmr/etc/cfg"
PUBLIC_FILE = CONFIG_DIR + "/settings.cfg"
PRIVATE_FILE = CONFIG_DIR + "/private.cfg"
PENDING_FILE = "/tmp/.cfgModify/pending.json"
USAGE_FILE = "/.sim/usage.json"
OVERRIDES_FILE = "/.sim/overrides.json"
CALLS_FILE = "/calls.log"
LOCK_FILE = "/.sim/lock"

# Stored form of the web password: this prefix and the hex of the plain text.
PASSWORD_PREFIX = "enc:"


def _p(root, device_path):
    return root + device_path


@contextmanager
def _locked(root):
    """One lock for all state the programs share (store, usage, overrides)."""
    with open(_p(root, LOCK_FILE), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _load_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


# ---------------------------------------------------------------- call log


def record_call(root, device_path, args, stdin=None):
    entry = {"program": device_path, "args": list(args), "pid": os.getpid(), "time": time.time()}
    if stdin is not None:
        entry["stdin"] = stdin
    line = json.dumps(entry) + "\n"
    with open(_p(root, CALLS_FILE), "a", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(line)
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)


def _take_override(root, device_path, args):
    """The first matching override (consuming one use of a limited one)."""
    with _locked(root):
        path = _p(root, OVERRIDES_FILE)
        overrides = _load_json(path, [])
        for o in overrides:
            prefix = o.get("args", [])
            if o["program"] != device_path or list(args[: len(prefix)]) != prefix:
                continue
            if o.get("times") is not None:
                if o["times"] <= 0:
                    continue
                o["times"] -= 1
                _write_atomic(path, json.dumps(overrides).encode())
            return o
    return None


# ------------------------------------------------------------ settings store


def parse_settings(text):
    """Line format: split at the first '/', then at the first '='.

    Returns {(section, key): value} in file order. Blank and malformed lines
    are skipped (the caller reports malformed input where it matters)."""
    out = {}
    for line in text.split("\n"):
        if not line.strip():
            continue
        section, slash, rest = line.partition("/")
        key, eq, value = rest.partition("=")
        if not slash or not eq:
            continue
        out[(section, key)] = value
    return out


def format_settings(settings, blank_between_sections=False):
    lines = []
    last = None
    for (section, key), value in settings.items():
        if blank_between_sections and last is not None and section != last:
            lines.append("")
        lines.append("%s/%s=%s" % (section, key, value))
        last = section
    return "".join(line + "\n" for line in lines)


def read_settings_file(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return parse_settings(f.read())
    except FileNotFoundError:
        return {}


def _write_in_place(path, settings):
    # Rewritten in place, as an ordinary save would be; the room for it is
    # taken first, so that a full flash fails the save and leaves the
    # settings as they were.
    data = format_settings(settings).encode("utf-8", "surrogateescape")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        os.posix_fallocate(fd, 0, max(len(data), 1))
        os.pwrite(fd, data, 0)
        os.ftruncate(fd, len(data))
    finally:
        os.close(fd)


def _merged(committed, pending):
    out = dict(committed)
    for name, value in pending.items():
        section, _, key = name.partition("/")
        out[(section, key)] = value
    return out


def cfg_modify(root, args, stdin):
    """The configuration tool.

    set/setmany/setmanyprivate stage settings; writetofile makes everything
    staged permanent in the two settings files; dump/dumpprivate show the
    tool's current view (saved settings with staged ones applied)."""
    if not args:
        sys.stderr.write("usage: cfgModify dump|dumpprivate|setmany|setmanyprivate|set|writetofile\n")
        return 1
    cmd, operands = args[0], args[1:]
    public, private = _p(root, PUBLIC_FILE), _p(root, PRIVATE_FILE)
    pending_path = _p(root, PENDING_FILE)
    with _locked(root):
        pending = _load_json(pending_path, {"public": {}, "private": {}})
        if cmd in ("dump", "dumpprivate"):
            if cmd == "dump":
                view = _merged(read_settings_file(public), pending["public"])
            else:
                view = _merged(read_settings_file(private), pending["private"])
            sys.stdout.write(format_settings(view, blank_between_sections=True))
            return 0
        if cmd in ("setmany", "setmanyprivate"):
            target = pending["public" if cmd == "setmany" else "private"]
            for line in (stdin or "").split("\n"):
                if not line.strip():
                    continue
                section, slash, rest = line.partition("/")
                key, eq, value = rest.partition("=")
                if not slash or not eq:
                    sys.stderr.write("cfgModify: ignoring malformed line: %s\n" % line)
                    continue
                target["%s/%s" % (section, key)] = value
            _write_atomic(pending_path, json.dumps(pending).encode())
            return 0
        if cmd == "set":
            if len(operands) != 2 or "/" not in operands[0]:
                sys.stderr.write("usage: cfgModify set section/key value\n")
                return 1
            pending["public"][operands[0]] = operands[1]
            _write_atomic(pending_path, json.dumps(pending).encode())
            sys.stdout.write("1")
            return 0
        if cmd == "writetofile":
            for kind, path in (("public", public), ("private", private)):
                if pending[kind]:
                    _write_in_place(path, _merged(read_settings_file(path), pending[kind]))
            _write_atomic(pending_path, json.dumps({"public": {}, "private": {}}).encode())
            sys.stdout.write("1")
            return 0
    sys.stderr.write("cfgModify: unknown command %s\n" % cmd)
    return 1


# ------------------------------------------------------------- usage tool

USAGE_FIELDS = (
    "lastUpdate",
    "previousUsage",
    "currentUsage",
    "sinceConnectedRX",
    "sinceConnectedTX",
    "todayUsage",
    "yesterdayUsage",
    "linkUpTime",
    "disconnectCount",
)


def usage_modify(root, args, stdin):
    path = _p(root, USAGE_FILE)
    with _locked(root):
        usage = _load_json(path, {})
        if args == ["read"]:
            sys.stdout.write("".join("%d\n" % int(usage.get(f, 0)) for f in USAGE_FIELDS))
            return 0
        if args == ["reset_periodusage"]:
            usage["previousUsage"] = usage.get("currentUsage", 0)
            usage["currentUsage"] = 0
            usage["lastUpdate"] = int(time.time())
            _write_atomic(path, json.dumps(usage).encode())
            return 0
    sys.stderr.write("usage: usageModify read|reset_periodusage\n")
    return 1


# ------------------------------------------------------------ scripts


def encrypt_password(plain: bytes) -> bytes:
    return PASSWORD_PREFIX.encode() + binascii.hexlify(plain)


def decrypt_password(stored: bytes) -> bytes:
    if not stored.startswith(PASSWORD_PREFIX.encode()):
        raise ValueError("not an encrypted password")
    return binascii.unhexlify(stored[len(PASSWORD_PREFIX):])


def crypto_password(root, args, stdin):
    if len(args) != 2 or args[0] not in ("enc", "dec"):
        sys.stderr.write("usage: cryptoPassword.sh enc|dec TEXT\n")
        return 2
    text = os.fsencode(args[1])
    try:
        out = encrypt_password(text) if args[0] == "enc" else decrypt_password(text)
    except (ValueError, binascii.Error) as e:
        sys.stderr.write("cryptoPassword.sh: %s\n" % e)
        return 1
    sys.stdout.buffer.write(out)
    return 0


def log_functions(root, args, stdin):
    sys.stdout.write(
        "==== system ====\n"
        "uptime: 3 days, 4:05\n"
        "==== interfaces ====\n"
        "eth0      Link encap:Ethernet  HWaddr 00:1B:44:11:3A:B7\n"
        "          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0\n"
        "==== end ====\n"
    )
    return 0


# ------------------------------------------------------------ network tools

# The router's interfaces as net-tools' ifconfig prints them: LAN, cellular
# WAN, loopback and a point-to-point link (no hardware address).
IFCONFIG_OUTPUT = (
    "eth0      Link encap:Ethernet  HWaddr 00:1B:44:11:3A:B7  \n"
    "          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          inet6 addr: fe80::21b:44ff:fe11:3ab7/64 Scope:Link\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:183562 errors:0 dropped:12 overruns:0 frame:0\n"
    "          TX packets:120931 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:48211349 (45.9 MiB)  TX bytes:19911244 (18.9 MiB)\n"
    "\n"
    "lo        Link encap:Local Loopback  \n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
    "          inet6 addr: ::1/128 Scope:Host\n"
    "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
    "          RX packets:4512 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:4512 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:401236 (391.8 KiB)  TX bytes:401236 (391.8 KiB)\n"
    "\n"
    "ppp0      Link encap:Point-to-Point Protocol  \n"
    "          inet addr:10.8.0.6  P-t-P:10.8.0.5  Mask:255.255.255.255\n"
    "          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:8841 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:9012 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:3 \n"
    "          RX bytes:3303121 (3.1 MiB)  TX bytes:1101299 (1.0 MiB)\n"
    "\n"
    "wwan0     Link encap:Ethernet  HWaddr 02:50:F3:00:00:00  \n"
    "          inet addr:10.64.12.7  Bcast:10.64.12.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:61234 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:58110 errors:1 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:8839211 (8.4 MiB)  TX bytes:1203344 (1.1 MiB)\n"
    "\n"
)

# `route -n`: one default route (through the cellular WAN).
ROUTE_OUTPUT = (
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         10.64.12.1      0.0.0.0         UG    0      0        0 wwan0\n"
    "10.8.0.5        0.0.0.0         255.255.255.255 UH    0      0        0 ppp0\n"
    "10.64.12.0      0.0.0.0         255.255.255.0   U     0      0        0 wwan0\n"
    "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n"
)


def ifconfig(root, args, stdin):
    sys.stdout.write(IFCONFIG_OUTPUT)
    return 0


def route(root, args, stdin):
    sys.stdout.write(ROUTE_OUTPUT)
    return 0


# ------------------------------------------------------------ capture tools


# With this file present the simulated tcpdump ignores SIGTERM (only
# SIGKILL ends it).
TCPDUMP_IGNORES_TERM = "/.sim/tcpdump-ignores-term"


def tcpdump(root, args, stdin):
    """A capture that writes the 24-byte pcap file header to its -w file and
    runs until ended (see TCPDUMP_IGNORES_TERM). It renames its process at
    once, so that captures of other simulated devices on this machine don't
    count it as a running tcpdump (the agent's own capture is still refused
    while it runs)."""
    import ctypes
    import signal

    try:
        ctypes.CDLL(None).prctl(15, b"sim-tcpdump", 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.path.exists(_p(root, TCPDUMP_IGNORES_TERM)):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if "-w" in args[:-1]:
        with open(args[args.index("-w") + 1], "wb") as f:
            f.write(bytes.fromhex("d4c3b2a1020004000000000000000000ffff000001000000"))
    while True:
        signal.pause()


def pkill(root, args, stdin):
    """Ends the simulated programs of this device named by the last
    argument (never a process of this machine outside the device)."""
    import signal

    if not args:
        return 2
    program = _p(root, "/.sim/bin/" + args[-1])
    killed = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) > 1 and argv[1] == os.fsencode(program):
            try:
                os.kill(int(pid), signal.SIGTERM)
                killed += 1
            except OSError:
                pass
    return 0 if killed else 1


def wget(root, args, stdin):
    """The machine's own wget, with the agent's arguments."""
    os.execv("/usr/bin/wget", ["wget"] + list(args))


LOGIN_LOG = "/.sim/login.log"
# The shell the stand-in becomes: bash, which passes a hang-up on to its jobs
# as a login shell under sshd does (no start-up files: the prompt stays "$ ").
LOGIN_SHELL = ["/bin/bash", "--norc", "--noprofile", "-i"]


def login(root, args, stdin):
    """/bin/login stand-in: notes how it was started (one JSON line in
    LOGIN_LOG: pid and start time, args, environment, session, terminal and
    its size), then
    becomes an interactive shell on the same terminal."""
    size = os.get_terminal_size(0) if os.isatty(0) else None
    # The environment as exec'd (Python's locale coercion adds to os.environ).
    with open("/proc/self/environ", "rb") as f:
        env0 = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)
    with open("/proc/self/stat") as f:
        starttime = int(f.read().rsplit(")", 1)[1].split()[19])  # tells a later owner of the pid apart
    info = {"pid": os.getpid(), "starttime": starttime, "args": args, "env": env0, "sid": os.getsid(0),
            "pgid": os.getpgid(0), "tty": os.ttyname(0) if os.isatty(0) else None,
            "tpgid": os.tcgetpgrp(0) if os.isatty(0) else None,
            "size": [size.lines, size.columns] if size else None}
    with open(_p(root, LOGIN_LOG), "a", encoding="utf-8") as f:
        f.write(json.dumps(info) + "\n")
    env = dict(os.environ)
    env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    env["PS1"] = "$ "
    # login sets HOME from the user's entry: the device's /root. Left unset,
    # bash takes the machine's, and a shell ended by a hang-up writes its
    # history (and a temporary beside it) there.
    home = _p(root, "/root")
    os.makedirs(home, exist_ok=True)
    env["HOME"] = home
    os.execve(LOGIN_SHELL[0], LOGIN_SHELL, env)


def ntpdate(root, args, stdin):
    """Sets the clock from a time server that answers: the faked clock of a
    program run on tests/sim/clock.py's rig (which the stand-in inherits) is
    put back to the real time; elsewhere a recorder."""
    path = os.environ.get("FAKETIME_TIMESTAMP_FILE")
    if path:
        _write_atomic(path, b"+0\n")
    return 0


def date(root, args, stdin):
    """Prints the time in a format (`date +%Y`) from the real program, which
    reads the clock the caller reads (a faked one too); whatever would set
    the clock only records."""
    if args and all(a.startswith("+") for a in args):
        os.execv("/bin/date", ["date"] + list(args))
    return 0


def recorder(root, args, stdin):
    """Init scripts and tools whose only observable effect is being called."""
    return 0


PROGRAMS = {
    "cfgModify": cfg_modify,
    "usageModify": usage_modify,
    "cryptoPassword": crypto_password,
    "logFunctions": log_functions,
    "recorder": recorder,
    "ntpdate": ntpdate,
    "date": date,
    "login": login,
    "ifconfig": ifconfig,
    "route": route,
    "tcpdump": tcpdump,
    "pkill": pkill,
    "wget": wget,
}

# Programs that read standard input, by kind and first argument.
_TAKES_STDIN = {("cfgModify", "setmany"), ("cfgModify", "setmanyprivate")}


def _sleep(seconds):
    """time.sleep, also under a preloaded libfaketime (tests/sim/clock.py),
    where Python's sleep on the monotonic clock fails with EINVAL."""
    if seconds > 0:
        select.select([], [], [], seconds)


def main(kind, device_path, root):
    args = sys.argv[1:]
    stdin = None
    if (kind, args[0] if args else None) in _TAKES_STDIN:
        stdin = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")
    record_call(root, device_path, args, stdin)
    override = _take_override(root, device_path, args)
    if override is not None:
        _sleep(float(override.get("sleep", 0)))
        if override.get("passthrough"):
            return PROGRAMS[kind](root, args, stdin)
        sys.stdout.write(override.get("stdout", ""))
        sys.stderr.write(override.get("stderr", ""))
        return int(override.get("exit", 0))
    return PROGRAMS[kind](root, args, stdin)
