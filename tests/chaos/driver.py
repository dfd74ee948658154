"""The chaos driver: runs steps against the agent and checks, after every
step and at every quiescence, that nothing was lost.

    run(steps or seed, ...) -> Outcome       one agent, one list of steps
    shrink(steps, kind, ...) -> steps        a shorter list that still fails

A violation is a `Violation(kind, text)`; `kind` names the invariant, so
shrinking keeps a list only when it breaks the same one.
"""

import gzip
import io
import json
import os
import random
import signal
import socket
import subprocess
import threading
import time
import zipfile
from dataclasses import dataclass, field
from urllib.parse import parse_qs

from tests.chaos import firmware, grammar
from tests.chaos.link import REDIAL_S, allowance, describe
from tests.chaos.rig import Rig, descendants, descendants_started, fd_targets, process_alive, resources, snapshot, \
    snapshot_diff, thread_names
from tests.sim import device_programs
from tests.sim.avro_envelope import GET_FILE, envelope, get_file as get_file_body, open_envelope
from websockets.frames import OP_CLOSE

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"
CLIENT_CONNECT = "com.tessaly.ws.common.ClientConnect"

# Request type -> (answer type, seconds to the final answer). None: no
# answer is ever sent.
ANSWERS = {
    "GetConfiguration": ("GetConfigurationResponse", 20),
    "SetConfiguration": ("SetConfigurationResponse", 40),
    "GetLogs": ("GetLogsResponse", 10),
    "GetStats": ("StatsNotify", 20),
    "GetInitStats": ("InitStatsNotify", 20),
    "Reboot": None,
    "OpenTunnel": ("OpenTunnelResponse", 90),
    "CloseTunnel": ("CloseTunnelResponse", 90),
    "SetActivation": ("SetActivationResponse", 20),
    "UpdateFirmware": ("FirmwareUpdateProgress", 60),
    "ExecuteRemoteCommand": ("ExecuteRemoteCommandResponse", None),  # see command_bound
    "SetTime": ("SetTimeResponse", 20),
    "OpenFileStreamSession": ("OpenFileStreamSessionResponse", 40),
    "CloseFileStreamSession": ("CloseFileStreamSessionResponse", 20),
    "OpenRshSession": ("OpenRshSessionResponse", 60),
    "StartRshTransfer": ("StartRshTransferResponse", 60),
    "CloseRshSession": ("CloseRshSessionResponse", 60),
    "SetTerminalSize": ("SetTerminalSizeResponse", 60),
    "ResetCellStats": None,
}
NOTIFICATIONS = {"StatsNotify", "InitStatsNotify", "UpdateConfigurationNotify", "RebootNotify", "FaultNotify",
                 "DeactivateAgent", "PacketCaptureNotify"}
# Sanitizer builds run several times slower.
SLOWDOWN = {"normal": 1.0, "thread": 4.0, "address": 2.5}
QUIESCE_EVERY = 60
# How long what an agent started may outlive it: a terminal's background
# job that ignores the hang-up ends by itself (the driver's last 2 s).
CHILD_GRACE_S = 3
# The clock check sets the clock from the network when the year is this or
# earlier.
CLOCK_OFF_YEAR = 2006
# Requests of a burst wait for each other in the agent's request slots.
BURST_FACTOR = 3
# At quiescence, what the agent may hold beyond its baseline.
MARGIN = {"threads": 2, "fds": 3}


class Violation(Exception):
    def __init__(self, kind, text):
        super().__init__("%s: %s" % (kind, text))
        self.kind, self.text = kind, text


@dataclass
class Pending:
    rid: str
    did: str
    type: str
    answer: str
    sent: float
    bound: float
    session: int
    data: object = None
    capture_bound: float = None  # seconds to a capture's completion notice
    withdraws: bool = False
    partials: int = 0
    final: dict = None
    excused: bool = False
    faulted: bool = False  # a device program was slow, failing or absent when it was sent
    epoch: int = 0  # the store's writes counted when it was sent
    progress: list = field(default_factory=list)  # an update's (state, actionState, actionStatus) in order
    fw_step: bool = False  # an update of the firmware family: every progress message counts
    flash: str = None  # the flash was full or read-only when it was sent
    allow: float = 0.0  # seconds the link's conditions add to the bound


@dataclass
class Transfer:
    seq: str
    file: str
    session: object
    sent: float
    bound: float
    compressed: bool
    archived: bool
    expect: bytes = None  # the content, for files whose content is known
    parts: list = field(default_factory=list)
    final: tuple = None
    cut: bool = False  # its stream was closed or opened again: it may end in a failure
    allow: float = 0.0  # seconds the link's conditions add to the bound


@dataclass
class Outcome:
    steps: list
    violation: Violation = None
    counts: dict = field(default_factory=dict)
    times: dict = field(default_factory=dict)
    seconds: float = 0.0
    quiescences: int = 0
    baseline: dict = None
    last: dict = None


def command_bound(data, limit):
    """Seconds until an ExecuteRemoteCommand is answered; for a capture
    also the seconds until its completion notice (None: not a capture)."""
    cmd = data.get("cmd") if isinstance(data, dict) else None
    if isinstance(cmd, list) and cmd and cmd[0] == "tcpdump":
        seconds = 10
        if len(cmd) > 2 and isinstance(cmd[2], str) and cmd[2].lstrip("-").isdigit() and cmd[2].isascii():
            v = int(cmd[2])
            if 1 <= v <= 86400:
                seconds = v
        return 20, seconds + 25
    # Every ping ends at the agent's time limit at the latest, killed 5 s
    # after it was interrupted.
    return limit + 20, None


def task_states(pid):
    """name:state:kernel wait of each task of a process."""
    out = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                stat = f.read()
            with open("/proc/%d/task/%s/wchan" % (pid, t)) as f:
                wchan = f.read()
        except OSError:
            continue
        out.append("%s:%s:%s" % (stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2], wchan))
    return out


def set_keys(data):
    """"section/key" -> text of a SetConfiguration's plain text values."""
    out = {}
    if isinstance(data, dict):
        for section, keys in data.items():
            if isinstance(keys, dict):
                for k, v in keys.items():
                    if isinstance(v, str):
                        out["%s/%s" % (section, k)] = v
    return out


def stream_query(session):
    return {k: v[0] for k, v in parse_qs(session.raw_query, keep_blank_values=True).items()}


def needs_bridge(steps):
    """A replay starts the real bridge only for steps that use it (it costs
    seconds at every start of the agent)."""
    return any(st.get("a") == "request" and st.get("type") in ("OpenTunnel", "CloseTunnel") for st in steps)


class Driver:
    def __init__(self, workdir, build="normal", log=print, tidy_terminals=False, bridge=None, link=False):
        self.rig = Rig(workdir, build, bridge=bridge, link=link)
        self.link = self.rig.link  # None: the manager on loopback
        self.link_hold = 0  # steps until the link is clean again
        self.link_before = []  # (until, allowance) of conditions left, while what crossed them may be on its way
        self.sim = self.rig.sim
        self.device = self.rig.device
        self.slow = SLOWDOWN[build]
        self.log = log
        self.lock = threading.RLock()
        self.pending = {}  # rid -> Pending
        self.answered = {}  # rid -> Pending, final answer seen
        self.captures = []  # (deadline, deviceId) of completion notices awaited
        self.transfers = {}  # seq -> Transfer
        # Sequences dropped with their session or agent: a frame the agent
        # wrote before then may still arrive (across the link, seconds later).
        self.forgotten = set()
        self.files = {}  # slot -> sim Session (/files)
        self.terms = {}  # slot -> sim Session (/streams)
        self.started = set()  # terminal slots whose transfer was started
        self.expect_output = []  # (session, bytes, deadline)
        self.absent = {}  # device path -> steps left
        self.errors = []  # violations found on the simulator's thread
        self.counts = {}
        self.times = {}  # seconds spent per action
        self.n = 0
        self.expired = {}  # rid -> Pending: lost with a session, may still be answered
        self.spare_notices = 0  # capture notices whose IN_PROGRESS answer may have been lost
        self.busy = set()  # /files sessions whose request loop is held or over: no bounds there
        self.noisy = set()  # /files sessions sent a damaged request, which may still be served
        self.close_open = set()  # /files sessions open when a CloseFileStreamSession was sent
        self.withdrawn = False  # the agent was told to leave cloud management
        self.kids = {}  # (pid, start time) -> name: what the running agent started, read while it runs
        self.local_edits = {}  # "section/key" -> value a local edit left, to be found in the store
        self.config_writes = {}  # rid -> keys of a SetConfiguration in flight
        self.faulted = False  # a device program was made slow, failing or absent since the last quiescence
        self.last_edit = -1e9  # when the store was last edited behind the agent's back
        self.epoch = 0  # writes to the store (the manager's, local ones, the agent's own)
        self.last_writer = {}  # "section/key" -> rid of the Set or "edit" that wrote it last
        self.clock_hold = 0  # steps until a moved clock is set right (as a time server would)
        self.tunnels_opened = set()  # names of tunnels whose open was answered success
        self.flash_back = False  # the flash has space again: a write is to be shown working
        self.flash_n = 0
        self.manager_lost = -1e9  # when a manager session last ended
        self.quiescences = 0
        self.steps_run = 0
        self.fw_server = None  # the firmware family's image server, started on its first step
        self.fw_last = -1e9  # when an UpdateFirmware was last sent or answered
        # An agent stopped during a download may leave its file: the next
        # update's clean-up takes it.
        self.fw_leftover = False
        # At quiescence also close terminals whose streams are gone, as a
        # tidy manager would: looks past logins that outlive such streams.
        self.tidy_terminals = tidy_terminals
        self.sim.on_event = self._on_event
        self.make_files()
        self.fs_before = snapshot()

    # --------------------------------------------------------- the files

    def make_files(self):
        d = self.rig.workdir / "files"
        d.mkdir(exist_ok=True)
        rnd = random.Random(7)
        self.content = {"small": b"chaos small file\n" * 10, "empty": b"", "unicode": b"unicode\n",
                        "mib": bytes(rnd.randrange(256) for _ in range(1 << 20))}
        for name, data in self.content.items():
            (d / name).write_bytes(data)
        with open(d / "sparse", "wb") as f:
            f.truncate(8 << 30)
        for name in ("fifo",):
            if not (d / name).exists():
                os.mkfifo(d / name)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        (d / "socket").unlink(missing_ok=True)
        self._listener.bind(str(d / "socket"))
        (d / "dir").mkdir(exist_ok=True)
        for name, target in (("link", d / "small"), ("dangling", d / "nowhere")):
            (d / name).unlink(missing_ok=True)
            os.symlink(target, d / name)
        (d / "\u00fc\u20ac name %2F").write_bytes(b"unicode\n")
        self._pty = os.openpty()
        self.paths = {
            "small": str(d / "small"), "empty": str(d / "empty"), "mib": str(d / "mib"), "sparse": str(d / "sparse"),
            "fifo": str(d / "fifo"), "socket": str(d / "socket"), "dir": str(d / "dir"), "link": str(d / "link"),
            "dangling": str(d / "dangling"), "proc_status": "/proc/self/status", "proc_uptime": "/proc/uptime",
            "dev_null": "/dev/null", "pty": os.ttyname(self._pty[1]), "missing": str(d / "missing"),
            "nul": str(d / "small") + "\0.txt", "long": "/" + "a" * 5000, "relative": "../../../etc/hostname",
            "unicode": str(d / "\u00fc\u20ac name %2F"),
        }
        self.content["link"] = self.content["small"]

    # ------------------------------------------------- what the sim sees

    def _on_event(self, kind, session, data):
        try:
            if kind == "text" and session.path == "/manager":
                self._on_text(session, data)
            elif kind == "binary" and session.path == "/files":
                self._on_envelope(session, data)
            elif kind == "close" and session.path == "/manager":
                # What was in flight may be lost with the session.
                with self.lock:
                    self.manager_lost = time.monotonic()
                    for p in self.pending.values():
                        if p.session <= session.id:
                            p.excused = True
                    self.captures = [(deadline, did, True) for deadline, did, _ in self.captures]
        except Violation as v:
            self.errors.append(v)
        except Exception as e:  # a fault of the driver itself is shown, not swallowed
            self.errors.append(Violation("driver", "%s while handling %s: %r" % (type(e).__name__, kind, e)))

    def _on_text(self, session, text):
        try:
            m = json.loads(text)
        except ValueError:
            raise Violation("answer", "the agent sent text that is not JSON: %r" % text[:300])
        if not isinstance(m, dict):
            raise Violation("answer", "the agent sent JSON that is no object: %r" % text[:300])
        with self.sim._cond:
            first = session.received[0] if session.received else text
        if first is text and m.get("@class") != CLIENT_CONNECT:
            raise Violation("registration", "first text of session %d is not the registration: %r"
                            % (session.id, text[:300]))
        if m.get("@class") == CLIENT_CONNECT:
            if m.get("clientId") != grammar.SERIAL:
                raise Violation("registration", "registration for %r" % m.get("clientId"))
            return
        rid = m.get("requestId")
        if m.get("@class") != DEVICE_MESSAGE:
            raise Violation("answer", "message of class %r: %r" % (m.get("@class"), text[:300]))
        if rid == "":
            if m.get("type") not in NOTIFICATIONS:
                raise Violation("answer", "notification of type %r: %r" % (m.get("type"), text[:300]))
            if m.get("type") == "PacketCaptureNotify":
                with self.lock:
                    lost = [p for p in self.pending.values() if p.excused and p.capture_bound is not None]
                    if self.captures:
                        self.captures.pop(0)
                    elif self.spare_notices:
                        self.spare_notices -= 1
                    elif lost:
                        # Its IN_PROGRESS answer went with a lost session.
                        del self.pending[lost[0].rid]
                        self.expired[lost[0].rid] = lost[0]
                    else:
                        raise Violation("capture", "completion notice of no running capture: %r" % text[:300])
            return
        with self.lock:
            p = self.pending.get(rid)
            if p is None and rid in self.expired:
                p = self.expired.pop(rid)
                self.pending[rid] = p
            if p is None:
                if rid in self.answered:
                    raise Violation("answer", "a second final answer to %r: %r" % (rid, text[:300]))
                raise Violation("answer", "answer to a request never sent: %r" % text[:300])
            if m.get("type") != p.answer:
                raise Violation("answer", "%s %r answered with type %r: %r" % (p.type, rid, m.get("type"), text[:300]))
            if m.get("deviceId") != p.did:
                raise Violation("ids", "%s %r answered for device %r, asked for %r" % (p.type, rid, m.get("deviceId"),
                                                                                    p.did))
            state, partial = m.get("state"), m.get("partial")
            if state not in ("Completed", "Failed", "Pending") or (state == "Pending") != (partial is True):
                raise Violation("answer", "%s %r answered with state %r partial %r" % (p.type, rid, state, partial))
            if p.type == "UpdateFirmware":
                self.fw_last = time.monotonic()
                data = m.get("data") if isinstance(m.get("data"), dict) else {}
                p.progress.append((state, data.get("actionState"), data.get("actionStatus")))
            if partial:
                p.partials += 1
                if p.type == "UpdateFirmware" and not p.fw_step:
                    # An update that fails before its download sends its
                    # first progress message only.
                    self.expire(p)
                return
            p.final = m
            del self.pending[rid]
            self.answered[rid] = p
            self.config_writes.pop(rid, None)
            self.check_meaning(p, m)
            data = m.get("data")
            if (p.type == "ExecuteRemoteCommand" and isinstance(data, dict) and data.get("status") == "IN_PROGRESS"):
                self.captures.append((time.monotonic() + p.capture_bound * self.slow + self.allow(), p.did, False))
            if p.type == "SetActivation" and state == "Completed" and p.withdraws:
                self.withdrawn = True

    def _on_envelope(self, session, frame):
        try:
            env, body = open_envelope(frame)
        except Exception as e:
            if session.id in self.noisy:
                # The agent echoes a damaged request's sequence id as it came,
                # even where the damage left no UTF-8.
                return
            raise Violation("files", "undecodable envelope from the agent: %r" % e)
        with self.lock:
            t = self.transfers.get(env["sequenceId"])
            if t is None:
                if env["sequenceId"] in self.forgotten:
                    return
                if env["sequenceState"] == "COMPLETED_FAILED" or session.id in self.noisy:
                    return  # the answer to garbage the driver sent (a flipped bit can leave a request)
                raise Violation("files", "envelope of an unknown sequence %r" % env["sequenceId"])
            if t.final is not None:
                raise Violation("files", "envelope after the end of sequence %r" % t.seq)
            if env["source"] != grammar.SERIAL:
                raise Violation("files", "envelope from %r" % env["source"])
            if env["sequenceState"] == "PARTIAL":
                t.parts.append(body["filePart"])
                return
            t.final = (env, body)
            del self.transfers[t.seq]
            self.check_transfer(t)

    def check_transfer(self, t):
        env, body = t.final
        # The agent ends its file streams with a lost manager session, the
        # transfers they carry with a failure (also one asked for while it
        # was going).
        if env["sequenceState"] == "COMPLETED_FAILED" and (t.cut or self.manager_lost > t.sent - 10):
            return
        # A close naming a stream the agent no longer holds ends its one
        # open session whatever its id: which one the driver cannot tell (the
        # agent ends idle sessions by itself), only that a close was sent.
        if (env["sequenceState"] == "COMPLETED_FAILED" and t.session.id in self.close_open
                and env.get("errorDescription") == "file stream session closed by CloseFileStreamSession"):
            return
        if env["sequenceState"] != "COMPLETED_SUCCESS":
            raise Violation("files", "GetFile %s of %s ended %s: %r" % (t.seq, t.file, env["sequenceState"], env))
        if t.expect is None or body.get("error"):
            if t.expect is not None:
                raise Violation("files", "GetFile of %s failed: %r" % (t.file, body.get("error")))
            return
        if any(len(p) != 4096 for p in t.parts[:-1]):
            raise Violation("files", "GetFile of %s: parts of %s bytes" % (t.file, [len(p) for p in t.parts]))
        data = b"".join(t.parts)
        try:
            if t.archived:
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    data = z.read(z.infolist()[0])
            elif t.compressed:
                data = gzip.decompress(data)
        except Exception as e:
            raise Violation("files", "GetFile of %s: the archive does not read: %r" % (t.file, e))
        if data != t.expect:
            raise Violation("files", "GetFile of %s: %d bytes received, %d in the file" % (t.file, len(data),
                                                                                        len(t.expect)))

    # ---------------------------------------------------------- checks

    def check(self):
        """After every step: alive, no report, answers in time, files parse."""
        if self.errors:
            raise self.errors[0]
        if not self.rig.alive():
            raise Violation("alive", "the agent ended with status %s" % self.rig.proc.returncode)
        reports = self.rig.sanitizer_reports()
        if reports:
            raise Violation("sanitizer", "\n".join(reports))
        now = time.monotonic()
        with self.lock:
            for p in list(self.pending.values()):
                if now > p.sent + p.bound * self.slow + p.allow:
                    if p.excused:
                        self.expire(p)
                        continue
                    raise Violation("answer-bound", "%s %r (data %s) not answered within %.0f s%s"
                                    % (p.type, p.rid, json.dumps(p.data)[:300], p.bound * self.slow + p.allow,
                                       self.link_text()))
            for deadline, did, excused in list(self.captures):
                if now > deadline:
                    if not excused:
                        raise Violation("capture", "a capture answered IN_PROGRESS got no completion notice in time")
                    self.captures.remove((deadline, did, excused))
            for t in list(self.transfers.values()):
                if t.session.closed:
                    self.forgotten.add(t.seq)
                    del self.transfers[t.seq]
                elif t.bound and now > t.sent + t.bound * self.slow + t.allow:
                    raise Violation("files", "GetFile of %s (%s) not answered within %.0f s%s"
                                    % (t.file, t.seq, t.bound * self.slow + t.allow, self.link_text()))
            for item in list(self.expect_output):
                session, marker, deadline = item
                if session.closed or marker in self.sim.stream_output(session):
                    self.expect_output.remove(item)
                elif now > deadline:
                    raise Violation("terminal", "%r never came back on stream %s" % (marker, session.raw_query))
        self.check_files()

    def check_files(self):
        for path in ("/vlmr/bin/agentInfo.json", "/vlmr/bin/orvo-tunnel.json"):
            p = self.device.path(path)
            try:
                text = p.read_text()
            except FileNotFoundError:
                continue
            try:
                json.loads(text)
            except ValueError as e:
                raise Violation("state-file", "%s does not parse: %s: %r" % (path, e, text[:300]))

    # ------------------------------------------- answers for their meaning

    # Requests that fail only for a cause the step drew (a device program
    # slow, failing or absent), asked as a manager asks them.
    NEVER_FAILS = ("GetConfiguration", "GetStats")
    # Settings whose local edits no service of the agent rewrites.
    EDITED = ("system/", "module/")

    def store_write(self, keys, who):
        """Under the lock: `keys` of the store are now `who`'s to decide."""
        self.epoch += 1
        if who in ("edit", "driver"):
            self.last_edit = time.monotonic()
        for k in keys:
            self.last_writer[k] = who
            if who != "edit":
                self.local_edits.pop(k, None)

    def check_meaning(self, p, m):
        """Under the lock, on a final answer: what it says is so."""
        state, data = m.get("state"), m.get("data")
        if (state == "Failed" and p.type in self.NEVER_FAILS and p.data is None and p.did == grammar.SERIAL
                and not p.faulted):
            raise Violation("meaning", "%s %r failed with no cause drawn: %r" % (p.type, p.rid, data))
        # The service answers from what its watch of the store last read: a
        # local edit takes a moment (a store read, slow with a slowed tool).
        if (p.type == "GetConfiguration" and state == "Completed" and p.epoch == self.epoch and not self.config_writes
                and p.sent - self.last_edit > 10 * self.slow):
            if not isinstance(data, dict):
                raise Violation("meaning", "GetConfiguration %r answered %r" % (p.rid, data))
            store, private = self.tool_view(), self.device.private_config()
            # The store cannot have changed since it was asked for.
            if self.epoch == p.epoch:
                wrong = ["%s: %r, stored %r" % (k, (data.get(k.split("/")[0]) or {}).get(k.split("/", 1)[1]), v)
                         for k, v in sorted(store.items()) if k not in private
                         and (data.get(k.split("/")[0]) or {}).get(k.split("/", 1)[1]) != v]
                if wrong:
                    raise Violation("meaning", "GetConfiguration %r differs from the store: %s" % (p.rid, wrong[:10]))
        if p.type == "SetConfiguration" and state == "Completed" and isinstance(p.data, dict):
            store = self.store()
            for k, v in sorted(set_keys(p.data).items()):
                if self.last_writer.get(k) == p.rid and store.get(k) != v:
                    raise Violation("meaning", "SetConfiguration %r completed, yet %s is %r, not %r"
                                    % (p.rid, k, store.get(k), v))
        if p.type == "OpenTunnel" and isinstance(p.data, dict) and isinstance(p.data.get("ConnectionName"), str):
            name = p.data["ConnectionName"]
            if isinstance(data, dict) and data.get("message") == "success":
                self.tunnels_opened.add(name)
            elif name not in self.tunnels_opened and name in self.tunnel_state():
                raise Violation("tunnel", "OpenTunnel %r of %r failed, yet the tunnel is in the state file: %r"
                                % (p.rid, name, self.tunnel_state()))
        if p.type == "SetConfiguration":
            self.check_local_edits("after SetConfiguration %r" % p.rid)
        if p.type == "SetActivation" and state == "Completed" and (p.flash or self.rig.flash.fault):
            self.check_activation_stored(p)
        if p.type in ("SetConfiguration", "SetActivation"):
            self.epoch += 1

    def tunnel_state(self):
        """Names of the tunnels the state file lists ([] without one)."""
        try:
            state = json.loads(self.device.path("/vlmr/bin/orvo-tunnel.json").read_text())
        except (OSError, ValueError):
            return []
        return [c.get("Name") for c in (state.get("CascadeConnections") or []) if isinstance(c, dict)]

    def check_tunnels(self):
        """At quiescence: every tunnel listed was opened with success (a
        failed open leaves none), and the bridge has the same ones."""
        listed = self.tunnel_state()
        stray = sorted(set(listed) - self.tunnels_opened)
        if stray:
            raise Violation("tunnel", "in the state file, never opened with success: %s (listed %s)"
                            % (stray, listed))
        if self.rig.ns is not None and listed:
            on_bridge = self.rig.cascades()
            if on_bridge is not None and sorted(listed) != on_bridge:
                raise Violation("tunnel", "the state file lists %s, the bridge has %s" % (sorted(listed), on_bridge))

    def store(self):
        """The saved settings, read under the configuration tool's lock (a
        write in place shows an empty store for a moment)."""
        with device_programs._locked(str(self.device.root)):
            return self.device.config()

    def tool_view(self):
        """What the configuration tool shows (its dump), under its lock: the
        saved settings with what a write staged and did not save (a write
        whose save failed leaves its settings staged in the tool, which the
        agent's store keeps no state to undo)."""
        with device_programs._locked(str(self.device.root)):
            saved = self.device.config()
            try:
                with open(device_programs._p(str(self.device.root), device_programs.PENDING_FILE)) as f:
                    staged = json.load(f).get("public") or {}
            except (OSError, ValueError, AttributeError):
                staged = {}
        return dict(saved, **staged)

    def check_local_edits(self, when):
        """Under the lock: every local edit not written over since is in
        the store."""
        if not self.local_edits:
            return
        store = self.store()
        for k, v in sorted(self.local_edits.items()):
            if self.last_writer.get(k) == "edit" and store.get(k) != v:
                raise Violation("local-edit", "a local edit of %s to %r is lost %s: the store has %r"
                                % (k, v, when, store.get(k)))

    def track_children(self):
        """What the agent runs now, by pid and start time (read while it
        runs: once it is gone, its children are no longer its)."""
        if not self.rig.alive():
            return
        # The bridge service leaves the agent's tree as it starts (it makes
        # itself a daemon): the system's, stopped by the agent when the last
        # tunnel closes, not a child that must end with it.
        now = {(pid, start): comm for pid, comm, start in descendants_started(self.rig.pid) if comm != "vpnbridge"}
        self.kids = {k: v for k, v in self.kids.items() if process_alive(k[0], k[1])}
        self.kids.update(now)

    def expire(self, p):
        """Under the lock: a request whose answer may have gone with a
        lost session; an answer that still comes is checked all the same."""
        del self.pending[p.rid]
        self.expired[p.rid] = p
        self.config_writes.pop(p.rid, None)
        if p.capture_bound is not None:
            self.spare_notices += 1

    def wait(self, predicate, seconds, what):
        """Until predicate() is true, checking invariants meanwhile."""
        seconds = seconds * self.slow + self.allow()
        deadline = time.monotonic() + seconds
        while True:
            v = predicate()
            if v:
                return v
            self.check()
            if time.monotonic() > deadline:
                self.log("gave up waiting for %s after %.0f s" % (what, seconds))
                return None
            time.sleep(0.05)

    # ------------------------------------------------------ quiescence

    def connected(self):
        s = self.sim.current
        return s if s is not None and not s.closed and s.received else None

    def ensure_connected(self):
        self.sim.refuse(False)
        self.sim.set_silent(False)
        clock = self.rig.clock

        def registered():
            s = self.connected()
            if s is None and clock is not None and clock.offset:
                # A clock moved on (or a day back) fails the certificate
                # checks: a time server sets it right in time. Also for a
                # session lost while this waits (seen open on entry, it was
                # closing; the clock stayed 27 years on for every dial).
                clock.reset()
                self.clock_hold = 0
            return s

        registered()
        if self.withdrawn or self.device.config().get("agent/cloudmanaged") != "true":
            self.manage_again()
        with self.sim._cond:
            since = (len(self.sim.requests), len(self.sim.sessions))
        if self.wait(registered, 20, "a registered session"):
            return
        # A withdrawal whose answer went with its session leaves no sign
        # here: tell the agent once more that it is managed.
        self.manage_again()
        if not self.wait(registered, 60, "a registered session"):
            raise Violation("session", "no registered manager session within %.0f s%s: %s"
                            % (80 * self.slow + 2 * self.allow(), self.link_text(), self.dial_record(*since)))

    def dial_record(self, requests, sessions):
        """What the manager saw of the agent's dials since then (the agent
        logs a failed dial once an hour only), and where its tasks wait."""
        with self.sim._cond:
            reqs = [(round(time.time() - r.time), r.path) for r in self.sim.requests[requests:]]
            sess = [(s.id, s.path, "closed %s" % s.close_code if s.closed else "open", len(s.received))
                    for s in self.sim.sessions[sessions:]]
        return ("%d handshakes (seconds ago, path; last 10: %s); sessions accepted (id, path, state, texts): %s; "
                "refusing %s; clock offset %s s; tasks %s"
                % (len(reqs), reqs[-10:], sess[-10:], self.sim.refusing,
                   self.rig.clock.offset if self.rig.clock is not None else None, task_states(self.rig.pid)))

    def manage_again(self):
        """As a local user would, through the configuration tool: a
        withdrawal left the value staged there too."""
        self.restore_device()
        tool = str(self.device.path("/vlmr/bin/cfgModify"))
        with self.lock:
            self.store_write(["agent/cloudmanaged"], "driver")
        for args in (["set", "agent/cloudmanaged", "true"], ["writetofile"]):
            subprocess.run([tool] + args, env=self.device.env(), capture_output=True, timeout=30)
        self.withdrawn = False

    def restore_device(self):
        self.faulted = False
        if self.rig.flash.end():
            self.flash_back = True
        self.device.clear_overrides()
        for path in list(self.absent):
            self.restore_program(path)

    def restore_program(self, path):
        if self.rig.flash.fault == "ro" and path.startswith("/vlmr/"):
            self.absent[path] = 1  # put back once the flash takes writes again
            return
        p = self.device.path(path)
        off = p.with_name(p.name + ".chaos-off")
        if off.exists():
            off.rename(p)
        self.absent.pop(path, None)

    def quiesce(self):
        """Stop, end every stream the driver holds, wait for the agent to
        settle and check that it is back where it started."""
        self.restore_device()
        if self.link is not None and self.link.conditions:
            self.set_link({})
        self.ensure_connected()
        self.flash_works_again()
        # Every stream still open, whether or not a step adopted it.
        with self.sim._cond:
            streams = [s for s in self.sim.sessions if s.path in ("/files", "/streams") and not s.closed]
        ids = {self.stream_id(s) for s in streams if s.path == "/streams"}
        if self.tidy_terminals:
            with self.sim._cond:
                ids |= {self.stream_id(s) for s in self.sim.sessions if s.path == "/streams"}
        for sid in sorted(ids):
            self.send_request("CloseRshSession", {"streamId": sid})
        for s in streams:
            if not s.closed:
                self.sim._loop.call_soon_threadsafe(s.ws.transport.abort)
        self.files.clear()
        self.terms.clear()
        self.started.clear()
        with self.lock:
            for p in [p for p in self.pending.values() if p.excused]:
                self.expire(p)
        if not self.wait(lambda: not self.pending and not self.captures, 120, "answers"):
            with self.lock:
                left = [(p.type, p.rid, p.excused) for p in self.pending.values()]
            raise Violation("answer-bound", "still unanswered at quiescence: %s; captures awaited: %d"
                            % (left[:10], len(self.captures)))
        # The capture slot is free: a short capture runs (once a capture
        # whose answer went with a lost session has ended).
        give_up = time.monotonic() + 45 * self.slow + self.allow()
        while True:
            self.ensure_connected()
            rid = self.send_request("ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "1"]})
            self.wait(lambda: rid not in self.pending, 30, "the probe capture")
            p = self.answered.get(rid)
            status = p and (p.final.get("data") or {}).get("status")
            if status == "IN_PROGRESS":
                break
            if time.monotonic() > give_up:
                raise Violation("capture", "probe capture at quiescence not started: %r" % (p and p.final))
            until = time.monotonic() + 3
            self.wait(lambda: time.monotonic() > until, 4, "a pause")
        self.wait(lambda: not self.captures and not self.pending, 40, "the probe capture's end")
        with self.lock:
            for p in [p for p in self.pending.values() if p.excused]:
                self.expire(p)
        self.check()

        def left_over():
            kids = descendants(self.rig.pid)
            logins = [lg["pid"] for lg in self.device.logins() if process_alive(lg["pid"], lg.get("starttime", -1))]
            return kids, logins

        if not self.wait(lambda: left_over() == ([], []), 30, "children to end"):
            kids, logins = left_over()
            raise Violation("children", "left running at quiescence: %s; logins alive: %s" % (kids, logins))

        def settled():
            r = resources(self.rig.pid)
            return all(r[k] <= self.baseline[k] + MARGIN[k] for k in MARGIN) and r

        r = self.wait(settled, 45, "threads and descriptors back")
        now = resources(self.rig.pid)
        if not r:
            raise Violation("resources", "at quiescence %s, baseline %s; threads %s; descriptors %s"
                            % (now, self.baseline, thread_names(self.rig.pid), fd_targets(self.rig.pid)))
        grow = now["dirty_kib"] - self.baseline["dirty_kib"]
        allowed = (16 << 10) * self.slow + self.baseline["dirty_kib"] // 2
        if grow > allowed and self.rig.build == "normal":
            raise Violation("memory", "private dirty memory %d KiB, baseline %d KiB" % (now["dirty_kib"],
                                                                                      self.baseline["dirty_kib"]))
        with self.lock:
            self.check_local_edits("at quiescence")
            self.config_writes.clear()
        self.check_tunnels()
        if self.fw_server is not None and not self.fw_leftover and self.fw_images_left():
            raise Violation("firmware", "at quiescence the download directory holds %s" % self.fw_images_left())
        left = self.rig.flash.temporaries()
        if left:
            raise Violation("flash", "temporaries left on the flash at quiescence: %s" % left[:10])
        changes = snapshot_diff(self.fs_before, snapshot())
        if changes:
            raise Violation("outside", "changed outside the device tree: %s" % changes[:20])
        self.last = now
        self.quiescences += 1
        self.log("quiescence %d after %d steps: %s (baseline %s)" % (self.quiescences, self.steps_run, now,
                                                                    self.baseline))

    # ------------------------------------------------------- the steps

    def stream_id(self, session):
        return stream_query(session).get("streamId", "")

    def cut_transfers(self, sid):
        """A close or a new open of stream `sid` may cut what it carries."""
        with self.lock:
            for t in self.transfers.values():
                if self.stream_id(t.session) == sid:
                    t.cut = True

    def note_close(self):
        """A close may end any /files session open now (see check_transfer)."""
        with self.sim._cond:
            open_ids = {s.id for s in self.sim.sessions if s.path == "/files" and not s.closed}
        with self.lock:
            self.close_open |= open_ids

    def send_request(self, type_, data, rid=None, did=grammar.SERIAL, fragmented=False, extra=None):
        if type_ in ("OpenFileStreamSession", "CloseFileStreamSession") and isinstance(data, dict):
            self.cut_transfers(data.get("streamId"))
            if type_ == "CloseFileStreamSession" and isinstance(data.get("streamId"), str):
                self.note_close()
        self.n += 1
        rid = rid or "q%d" % self.n
        msg = {"requestId": rid, "deviceId": did, "type": type_, "@class": DEVICE_MESSAGE, "state": "None",
               "partial": False, "data": data}
        text = json.dumps(msg, separators=(",", ":"))
        s = self.sim.current
        if s is None or s.closed:
            return rid
        answer = ANSWERS[type_]
        url = data.get("secureDownloadUrl") if isinstance(data, dict) else None
        if type_ == "UpdateFirmware" and not isinstance(url, str):
            answer = None  # no URL, no progress message
        if type_ == "UpdateFirmware":
            self.fw_last = time.monotonic()
        if answer is not None and len(text.encode()) <= 4096:
            bound = answer[1]
            capture_bound = None
            if type_ == "ExecuteRemoteCommand":
                bound, capture_bound = command_bound(data, self.rig.COMMAND_LIMIT_S)
            p = Pending(rid, did, type_, answer[0], time.monotonic(), bound, s.id, data, capture_bound,
                        faulted=self.faulted, epoch=self.epoch, allow=self.allow(), **(extra or {}))
            p.flash = self.rig.flash.fault
            with self.lock:
                self.pending[rid] = p
        with self.lock:
            if type_ == "SetConfiguration":
                self.config_writes[rid] = set(set_keys(data))
                self.store_write(set_keys(data), rid)
            elif type_ == "SetActivation":
                self.config_writes[rid] = {"agent/cloudmanaged"}
                self.store_write(["agent/cloudmanaged"], rid)
        try:
            if fragmented:
                chunks = [text[i:i + 50] for i in range(0, len(text), 50)]
                self.sim._call(s.ws.send(chunks), 10)
            else:
                self.sim.send(text, s)
        except Exception as e:
            self.log("%s %r not sent: %r" % (type_, rid, e))
            with self.lock:
                if rid in self.pending:
                    self.pending[rid].excused = True
        return rid

    def step_request(self, st):
        data = st["data"]
        self.send_request(st["type"], data, st["rid"], st["did"], st.get("fragmented", False),
                          {"withdraws": True} if st.get("withdraws") else None)
        if st["type"] in ("OpenFileStreamSession", "OpenRshSession") and isinstance(data, dict):
            sid = data.get("streamId")
            if isinstance(sid, str):
                self.adopt_stream(st["rid"], sid, "/files" if st["type"] == "OpenFileStreamSession" else "/streams")
        if (st["type"] == "StartRshTransfer" and isinstance(data, dict) and isinstance(data.get("streamId"), str)
                and data["streamId"] in self.terms):
            self.wait(lambda: self.settled(st["rid"]), 20, "the start")
            p = self.answered.get(st["rid"])
            if p and p.final.get("state") == "Completed":
                self.started.add(data["streamId"])

    def settled(self, rid):
        """Answered, or its answer may have gone with a lost session."""
        p = self.pending.get(rid)
        return p is None or p.excused

    def adopt_stream(self, rid, sid, path):
        """Once the open is answered, the stream it made is the slot's."""
        self.wait(lambda: self.settled(rid), 60, "the open's answer")
        p = self.answered.get(rid)
        if not p or p.final.get("state") != "Completed":
            return
        with self.sim._cond:
            found = [s for s in self.sim.sessions if s.path == path and self.stream_id(s) == sid]
        if found:
            (self.files if path == "/files" else self.terms)[sid] = found[-1]
            if path == "/streams":
                self.started.discard(sid)

    def live(self, kind, slot):
        table = self.files if kind == "files" else self.terms
        s = table.get(slot)
        if s is None or s.closed:
            table.pop(slot, None)
            return None
        return s

    def step_get_file(self, st):
        s = self.live("files", st["slot"])
        if s is None:
            return
        kind = st["file"]
        self.n += 1
        seq = "g%d" % self.n
        fields = {"compressed": st["compressed"], "archived": st["archived"]}
        if kind == "logs":
            fields["target"] = "GATEWAY_LOGS"
        elif kind == "capture":
            fields["target"] = "GATEWAY_PACKET_CAPTURE_LOGS"
        elif kind == "relay":
            fields["target"] = "FILE_RELAY"
        else:
            fields["path"] = self.paths[kind]
        # A huge file holds the session's request loop: what follows there
        # waits for it, without a bound.
        bound = 0 if kind == "sparse" or s.id in self.busy else 60
        if kind == "sparse":
            self.busy.add(s.id)
        t = Transfer(seq, kind, s, time.monotonic(), bound, st["compressed"], st["archived"],
                     self.content.get(kind))
        t.allow = self.allow(len(t.expect) if t.expect is not None else 256 << 10)
        with self.lock:
            self.transfers[seq] = t
        try:
            self.sim.send_binary(envelope(GET_FILE, get_file_body(st["slot"], **fields), sequenceId=seq,
                                          source="manager"), s)
        except Exception:
            pass

    def step_stream_drop(self, st):
        s = self.live(st["kind"], st["slot"])
        if s is None:
            return
        if st["after_parts"]:
            self.wait(lambda: len(s.received_binary) >= st["after_parts"] or s.closed, 3, "parts")
        if not s.closed:
            self.sim._loop.call_soon_threadsafe(s.ws.transport.abort)

    def step_stream_close(self, st):
        s = self.live(st["kind"], st["slot"])
        if s is None:
            return
        code = st["code"]
        if code is None:
            frame = b""
        else:
            frame = code.to_bytes(2, "big")
        try:
            self.sim._call(s.ws.write_frame(True, OP_CLOSE, frame), 10)
        except Exception:
            pass

    def step_stream_garbage(self, st):
        s = self.live(st["kind"], st["slot"])
        if s is None:
            return
        rnd = random.Random(st["seed"])
        what = st["what"]
        if st["kind"] == "files" and what != "fragmented":
            self.busy.add(s.id)  # a frame that is no request ends the request loop
        try:
            if what == "bytes":
                self.sim.send_binary(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 200))), s)
            elif what == "text":
                self.sim.send("garbage text", s)
            elif what == "oversize":
                self.sim.send_binary(b"\0" * ((1 << 20) + 1), s)
            elif what == "fragmented":
                if st["kind"] == "files":
                    self.n += 1
                    seq = "frag%d" % self.n
                    data = envelope(GET_FILE, get_file_body("frag", path=self.paths["small"]), sequenceId=seq,
                                    source="manager")
                    with self.lock:
                        self.transfers[seq] = Transfer(seq, "small", s, time.monotonic(), 60, False, False,
                                                       self.content["small"], allow=self.allow())
                else:
                    data = b"echo fragmented\r"
                self.sim._call(s.ws.send([data[i:i + 7] for i in range(0, len(data), 7)]), 10)
            elif what == "empty":
                self.sim.send_binary(b"", s)
            elif what == "envelope_noise":
                self.noisy.add(s.id)
                data = bytearray(envelope(GET_FILE, get_file_body("x", path=self.paths["small"]), sequenceId="noise",
                                          source="manager"))
                data[rnd.randrange(len(data))] ^= 1 << rnd.randrange(8)
                self.sim.send_binary(bytes(data), s)
        except Exception:
            pass

    def step_stream_pause(self, st):
        s = self.live(st["kind"], st["slot"])
        if s is None:
            return
        transport = s.ws.transport
        self.sim._loop.call_soon_threadsafe(transport.pause_reading)
        end = time.monotonic() + st["seconds"]
        self.wait(lambda: time.monotonic() > end, st["seconds"] + 1, "the pause")
        self.sim._loop.call_soon_threadsafe(transport.resume_reading)

    def step_term_input(self, st):
        s = self.live("term", st["slot"])
        if s is None or st["slot"] not in self.started:
            return
        marker = "m%d" % st["n"]
        texts = {
            "echo": ("echo %s-$((1+1))\r" % marker, "%s-2" % marker),
            "stty": ("stty size; echo %s\r" % marker, None),
            "flood": ("seq 1 30000; echo %s-$((2+2))\r" % marker, "%s-4" % marker),
            "bg": ("sleep 2 &\r", None),
            "nohup": ("nohup sleep 2 >/dev/null 2>&1 &\r", None),
            "ctrl_c": ("\x03", None),
            "exit": ("exit\r", None),
            "letters": ("".join(random.Random(st["n"]).choice("abcdefghij klmnop") for _ in range(40)) + "\x03", None),
        }
        text, expect = texts[st["what"]]
        interrupts = st["what"] in ("ctrl_c", "letters")
        if interrupts:
            # What runs now may be cut short, its marker never printed.
            with self.lock:
                self.expect_output = [e for e in self.expect_output if e[0] is not s]
        since = len(self.sim.stream_output(s))
        try:
            self.sim.type(s, text)
        except Exception:
            return
        if interrupts:
            # Readline takes keys typed right after a Ctrl-C as part of its
            # clean-up: the next line waits for the new prompt.
            self.wait(lambda: s.closed or self.sim.stream_output(s)[since:].endswith(b"$ "), 10, "a prompt")
        if st["what"] == "exit":
            self.started.discard(st["slot"])
        if expect:
            with self.lock:
                self.expect_output.append((s, expect.encode(), time.monotonic() + 30 * self.slow
                                           + self.allow(256 << 10)))

    def step_ping(self, st):
        s = self.connected()
        if s is None:
            return
        data = st["payload"].encode("utf-8")
        try:
            self.sim.ping(data, s)
        except Exception:
            return
        ok = self.wait(lambda: data in s.pongs or s.closed, 15, "the pong")
        if not ok:
            raise Violation("pong", "ping %r not answered within %.0f s%s" % (data, 15 * self.slow + self.allow(),
                                                                          self.link_text()))

    def step_main(self, st):
        s = self.sim.current
        a = st["a"]
        if a == "main_drop" and s and not s.closed:
            self.sim._loop.call_soon_threadsafe(s.ws.transport.abort)
        elif a == "main_close" and s and not s.closed:
            code = st["code"]
            try:
                self.sim._call(s.ws.write_frame(True, OP_CLOSE, b"" if code is None else code.to_bytes(2, "big")), 10)
            except Exception:
                pass
        elif a == "refuse":
            self.sim.refuse(True)
            if s and not s.closed:
                self.sim._loop.call_soon_threadsafe(s.ws.transport.abort)
            end = time.monotonic() + st["seconds"]
            self.wait(lambda: time.monotonic() > end, st["seconds"] + 1, "the refusal")
            self.sim.refuse(False)
            self.ensure_connected()
        elif a == "silent":
            self.sim.set_silent(True)
            if s is not None:
                self.wait(lambda: s.closed, self.rig.ws_timeout + 20, "the read time-out")
                if not s.closed:
                    raise Violation("session", "a silent manager's session outlived the read time-out")
            self.sim.set_silent(False)
            self.ensure_connected()
        elif a == "malformed" and s and not s.closed:
            try:
                self.sim.send(st["text"], s)
            except Exception:
                pass
        elif a == "oversize" and s and not s.closed:
            try:
                self.sim.send('{"requestId":"big","type":"GetConfiguration","data":"%s"}' % ("x" * st["size"]), s)
            except Exception:
                pass
        elif a == "main_binary" and s and not s.closed:
            try:
                self.sim.send_binary(random.Random(st["seed"]).randbytes(64), s)
            except Exception:
                pass

    def step_device(self, st):
        a, prog = st["a"], st.get("program")
        if a in ("dev_fail", "dev_slow", "dev_absent"):
            self.faulted = True
        if a == "dev_fail":
            # A kept case may fail one sub-command of a program only.
            self.device.override(prog, args=st.get("args", ()), stderr="chaos: failing\n", exit=1, times=st["times"])
        elif a == "dev_slow":
            # A kept case may slow one sub-command of a program only.
            self.device.override(prog, args=st.get("args", ()), sleep=st["seconds"], passthrough=True,
                                 times=st["times"])
        elif a == "dev_absent":
            p = self.device.path(prog)
            if self.rig.flash.fault == "ro" and prog.startswith("/vlmr/"):
                return  # a read-only flash takes no rename
            if p.exists():
                p.rename(p.with_name(p.name + ".chaos-off"))
                self.absent[prog] = st["steps"]
        elif a == "dev_setting":
            if self.rig.flash.fault:
                return  # a local user's save fails as well
            with self.lock:
                self.store_write([st["key"]], "edit")
            self.device.update_config({st["key"]: st["value"]})
            with self.lock:
                # A Set that runs and sets the key too decides it.
                contested = any(st["key"] in keys for keys in self.config_writes.values())
                if st["key"].startswith(self.EDITED) and self.last_writer.get(st["key"]) == "edit" and not contested:
                    self.local_edits[st["key"]] = st["value"]
            if st["key"] == "agent/cloudmanaged" and st["value"] != "true":
                self.withdrawn = True

    # ------------------------------------------- the field's steps

    def step_set_edit(self, st):
        """A local edit at the moment a slowed tool run of a SetConfiguration
        starts (while the Set reads the store, writes it, or makes it
        permanent)."""
        if self.rig.flash.fault:
            return  # the local edit would fail as well
        self.ensure_connected()
        # The slowed tool run is this Set's, not one still running before it.
        self.wait(lambda: not self.config_writes, 60, "earlier Sets' answers")
        tool = "/vlmr/bin/cfgModify"
        since = len(self.device.calls())
        self.device.clear_overrides()  # the tool run slowed is the Set's
        self.device.override(tool, args=[st["slow"]], sleep=4, passthrough=True, times=1)
        self.faulted = True
        rid = self.send_request("SetConfiguration", {"lan": {"ipaddr": st["ip"]}}, rid=st["rid"])
        started = self.wait(lambda: any(c["program"] == tool and c["args"] == [st["slow"]]
                                        for c in self.device.calls()[since:]), 20, "the slowed tool run")
        key, value = "system/name", st["value"]
        with self.lock:
            self.store_write([key], "edit")
        # While the write is made permanent, the tool's own write of the
        # staged settings would undo an edit of the file made beside it: a
        # local user's edit then goes through the tool.
        if st["tool"] or st["slow"] == "writetofile":
            path = str(self.device.path(tool))
            for args in (["set", key, value], ["writetofile"]):
                subprocess.run([path] + args, env=self.device.env(), capture_output=True, timeout=30)
        else:
            self.device.update_config({key: value})
        with self.lock:
            # Checked from here on: the edit has been made.
            if self.last_writer.get(key) == "edit":
                self.local_edits[key] = value
        if started:
            self.wait(lambda: self.settled(rid), 40, "the Set's answer")

    def step_flash(self, st):
        """The flash filled (to nothing or a few KiB) or made read-only, for
        st["steps"] steps."""
        self.rig.flash.begin(st)

    def check_flash(self):
        """While the flash is full or read-only: the agent's state files
        keep their old content (whole, at least)."""
        broken = self.rig.flash.check_intact()
        if broken:
            raise Violation("flash", broken)

    def check_activation_stored(self, p):
        """Under the lock: a SetActivation answered Completed while the flash
        was full or read-only has its record in the agent info file."""
        data = p.data if isinstance(p.data, dict) else {}
        key, state = data.get("activationKey"), data.get("activationState")
        if not isinstance(key, str) or not isinstance(state, str):
            return
        if any(q.type == "SetActivation" for q in self.pending.values()):
            return  # a later one may have written over it
        if not self.rig.flash.activation_written(key, state):
            raise Violation("flash", "SetActivation %r completed with the flash %s, yet the agent info file does not "
                            "record it: %r" % (p.rid, p.flash or self.rig.flash.fault,
                                               self.device.path("/vlmr/bin/agentInfo.json").read_text()[:500]))

    def flash_works_again(self):
        """Once the flash has space again: no temporaries of the failed
        writes keep it, a Set is stored and the agent info file is written."""
        if not self.flash_back:
            return
        self.flash_back = False
        self.ensure_connected()
        self.flash_n += 1
        value = "flash back %d" % self.flash_n
        rid = self.send_request("SetConfiguration", {"system": {"description": value}}, rid="fl%d" % self.flash_n)
        self.wait(lambda: self.settled(rid), 40, "the Set after the flash")
        p = self.answered.get(rid)
        if p is not None and p.final.get("state") != "Completed":
            raise Violation("flash", "with space back, SetConfiguration failed: %r" % p.final)
        if p is not None and self.store().get("system/description") != value and \
                self.last_writer.get("system/description") == rid:
            raise Violation("flash", "with space back, the Set of system/description is not stored")
        key = "flash-key-%d" % self.flash_n
        rid = self.send_request("SetActivation", {"activationKey": key, "activationState": "ACTIVATED"},
                                rid="fa%d" % self.flash_n)
        self.wait(lambda: self.settled(rid), 20, "the activation after the flash")
        p = self.answered.get(rid)
        if p is not None:
            if p.final.get("state") != "Completed":
                raise Violation("flash", "with space back, SetActivation failed: %r" % p.final)
            with self.lock:
                if not any(q.type == "SetActivation" for q in self.pending.values()) and \
                        not self.rig.flash.activation_written(key, "ACTIVATED"):
                    raise Violation("flash", "with space back, the agent info file does not record the activation")
        if self.rig.ns is not None:
            self.tunnel_works_again()

    def tunnel_works_again(self):
        """A tunnel of a name no step draws opens and closes, the state
        file written each time."""
        name = "fl"
        for type_, data, listed in (("OpenTunnel", {"ConnectionName": name,
                                                    "BridgeCommand": grammar.cascade_script(name)}, True),
                                    ("CloseTunnel", {"ConnectionName": name}, False)):
            rid = self.send_request(type_, data, rid="%s%d" % (type_[:1].lower() + "t", self.flash_n))
            self.wait(lambda: self.settled(rid), 90, "the tunnel request after the flash")
            p = self.answered.get(rid)
            if p is None:
                return  # its answer went with a lost session
            if (p.final.get("data") or {}).get("message") != "success":
                raise Violation("flash", "with space back, %s failed: %r" % (type_, p.final))
            if (name in self.tunnel_state()) != listed:
                raise Violation("flash", "with space back, %s of %r succeeded, yet the state file lists %s"
                                % (type_, name, self.tunnel_state()))
            if not listed:
                self.tunnels_opened.discard(name)

    def step_burst(self, st):
        """Ten opens of one stream id and thirty more requests, all in
        flight at once."""
        self.ensure_connected()
        kind = "OpenFileStreamSession" if st["kind"] == "files" else "OpenRshSession"
        rids = [self.send_request(kind, {"streamId": st["slot"]}, rid="%s-o%d" % (st["rid"], i)) for i in range(10)]
        others = [("GetConfiguration", None), ("GetStats", None), ("ExecuteRemoteCommand",
                                                                   {"cmd": ["ping", "-c", "1", "127.0.0.1"]})]
        for i in range(30):
            type_, data = others[i % 3]
            rids.append(self.send_request(type_, data, rid="%s-%d" % (st["rid"], i)))
        with self.lock:
            for rid in rids:
                if rid in self.pending:
                    self.pending[rid].bound *= BURST_FACTOR
        self.wait(lambda: all(self.settled(r) for r in rids), 60 * BURST_FACTOR, "the burst's answers")

    def step_clock(self, st):
        """The agent's wall clock moved (the monotonic one stays): a dial
        with the year far off sets the clock first."""
        clock = self.rig.clock
        if clock is None:
            return
        if "to" in st:
            clock.set(st["to"])
        else:
            clock.shift(st["shift"])
        self.clock_hold = st.get("hold", 5)
        year = time.gmtime(clock.now()).tm_year
        if year > CLOCK_OFF_YEAR:
            return
        before = len(self.device.calls("/.sim/bin/ntpdate"))
        s = self.sim.current
        if s is not None and not s.closed:
            self.sim._loop.call_soon_threadsafe(s.ws.transport.abort)
        # The redial comes 10 to 12 s after the loss and the check precedes
        # it, but repeats at most once a minute while the year is off.
        if not self.wait(lambda: len(self.device.calls("/.sim/bin/ntpdate")) > before, 80, "the clock check"):
            raise Violation("clock", "the agent dialled again with its clock at %s and never set it (ntpdate)"
                            % time.strftime("%Y-%m-%d %H:%M", time.gmtime(clock.now())))
        self.ensure_connected()

    def step_agent(self, st):
        """The agent stopped as its init script stops it (SIGTERM to its pid
        alone), killed, or paused past the manager's patience; started again
        through the same command line."""
        how = st["a"][len("agent_"):]
        proc = self.rig.proc
        self.track_children()
        old = dict(self.kids)
        if how == "stop":
            # What is in flight is answered late or goes with the session the
            # manager gives up on.
            with self.lock:
                for p in self.pending.values():
                    p.excused = True
                self.captures = [(deadline, did, True) for deadline, did, _ in self.captures]
            self.rig.signal(signal.SIGSTOP)
            stopped = time.monotonic()
            s = self.sim.current
            end = time.monotonic() + st["seconds"]
            while time.monotonic() < end:
                time.sleep(0.1)
            # The manager gave up on a session that did not answer.
            if s is not None and not s.closed:
                self.sim._loop.call_soon_threadsafe(s.ws.transport.abort)
            self.rig.signal(signal.SIGCONT)
            with self.lock:
                # The watch's moment for an edit runs only while the agent
                # does: one made shortly before or during the pause is seen
                # after it.
                if self.last_edit > stopped - 10 * self.slow:
                    self.last_edit += time.monotonic() - max(stopped, self.last_edit)
            self.ensure_connected()
            return
        self.rig.signal(signal.SIGTERM if how == "term" else signal.SIGKILL)
        status = self.wait_end(proc)
        if how == "term" and status != 0:
            reports = self.rig.sanitizer_reports()
            raise Violation("leak" if status == 67 else "lifecycle", "stopped by SIGTERM, the agent exited with %s%s"
                            % (status, ("\n" + "\n".join(reports)) if reports else ""))
        end = time.monotonic() + CHILD_GRACE_S
        left = old
        while left and time.monotonic() < end:
            time.sleep(0.1)
            left = {k: v for k, v in left.items() if process_alive(k[0], k[1])}
        if left:
            raise Violation("children", "left running by the agent %s: %s"
                            % ("stopped" if how == "term" else "killed",
                               sorted("%d %s" % (k[0], v) for k, v in left.items())))
        self.restart()

    def wait_end(self, proc):
        """The exit status of an agent sent SIGTERM or SIGKILL."""
        try:
            return proc.wait(20 * self.slow + self.allow())
        except subprocess.TimeoutExpired:
            pass
        raise Violation("lifecycle", "the agent did not end within %.0f s of SIGTERM: tasks %s"
                        % (20 * self.slow + self.allow(), task_states(self.rig.pid)))

    def restart(self):
        """A new agent: what the old one had in flight is gone with it."""
        with self.lock:
            self.pending.clear()
            self.expired.clear()
            self.captures = []
            self.forgotten |= set(self.transfers)
            self.transfers.clear()
            self.config_writes.clear()
            self.spare_notices = 0
            self.expect_output = []
            self.busy.clear()
            self.noisy.clear()
            self.close_open.clear()
        self.files.clear()
        self.terms.clear()
        self.started.clear()
        self.kids = {}
        self.check_files()
        self.start()

    # ------------------------------------------------ firmware downloads

    FW_IMAGE = "/vlmr/rld50fwimage.img"
    FW_REBOOT = "/vlmr/scripts/reboot.sh"

    def fw_images_left(self):
        """Image files, whole or in part, in the agent's working directory
        (where wget downloads)."""
        try:
            return sorted(n for n in os.listdir(self.rig.workdir) if ".img" in n)
        except OSError:
            return []

    def fw_idle(self):
        """No update may still hold the agent's one update slot: none in
        flight, and a moment since the last was sent or answered (one that
        fails before its download sends no final answer)."""
        with self.lock:
            busy = any(p.type == "UpdateFirmware" and (p.fw_step or not p.excused) for p in self.pending.values())
        return not busy and time.monotonic() - self.fw_last > 2 * self.slow

    def fw_server_up(self):
        if self.fw_server is None:
            self.fw_server = firmware.ImageServer()
            if self.rig.ns is not None:
                # The agent's loopback is the bridge namespace's: relayed there.
                self.rig.relays += self.rig.ns.relay_tcp(str(self.fw_server.port),
                                                         str(self.rig.workdir / "firmware.sock"))
        return self.fw_server

    def fw_send(self, data, rid, bound):
        rid = self.send_request("UpdateFirmware", data, rid=rid, extra={"fw_step": True})
        with self.lock:
            if rid in self.pending:
                self.pending[rid].bound = bound
        self.wait(lambda: self.settled(rid), bound + 10, "the update's end")
        with self.lock:
            p = self.answered.get(rid)
        # Messages lost with a session leave nothing to compare.
        return p if p is not None and not p.excused else None

    def fw_log_since(self, offset):
        try:
            with open(self.rig.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def fw_expect(self, p, want, what):
        if p is not None and p.progress != want:
            raise Violation("firmware", "UpdateFirmware %r (%s) sent %s, expected %s" % (p.rid, what, p.progress, want))
        return p

    def step_firmware(self, st):
        """An update whose image the driver's server serves as the step
        chose: the progress messages in order with their texts, the failure
        logged, nothing of a failed download left, and after a success the
        image in its place and the device rebooted (the agent stopped and
        started again, as the reboot does)."""
        if self.rig.flash.fault:
            # Where the image goes is full or read-only: what the update then
            # reports is the flash family's to check, not this one's.
            self.counts["firmware:flash-faulted"] = self.counts.get("firmware:flash-faulted", 0) + 1
            return
        if self.rig.link is not None:
            # The agent's network namespace has no way to the driver's loopback server.
            self.counts["firmware:link-session"] = self.counts.get("firmware:link-session", 0) + 1
            return
        self.ensure_connected()
        server = self.fw_server_up()
        # Any update still running would refuse this one.
        if not self.wait(self.fw_idle, 200, "earlier updates to end"):
            raise Violation("firmware", "an earlier UpdateFirmware still runs after %.0f s" % (200 * self.slow))
        url, img = server.add(st)
        serve = st["serve"]
        bound = {"stall": firmware.STALL_LIMIT_S + 60, "slow": st.get("seconds", 0) + 60}.get(serve, 60)
        image = self.device.path(self.FW_IMAGE)
        log_from = self.rig.log_path.stat().st_size if self.rig.log_path.exists() else 0
        wgets = len(self.device.calls("/usr/bin/wget"))
        reboots = len(self.device.calls(self.FW_REBOOT))
        what = "%s, %d bytes" % (serve, st["size"])
        rid = self.send_request("UpdateFirmware", firmware.request_data(st, url), rid=st["rid"],
                                extra={"fw_step": True})
        with self.lock:
            if rid in self.pending:
                self.pending[rid].bound = bound
        if st["overlap"]:
            # Sent while the download runs (the server holds it after its
            # first part): refused.
            if self.wait(lambda: img.requested.is_set() or self.settled(rid), 30, "the download"):
                if not self.settled(rid):
                    other = url.replace("/%s/" % st["rid"], "/%s-2/" % st["rid"])
                    self.fw_expect(self.fw_send({"secureDownloadUrl": other}, st["rid"] + "-2", 30),
                                   firmware.REFUSED, "sent while another downloads")
            if not st.get("stop"):
                img.go.set()
        if st.get("stop"):
            # Stopped mid-download: what it ran ends with it (step_agent
            # checks), and it has sent its first message only.
            self.wait(lambda: img.requested.is_set(), 30, "the download")
            with self.lock:
                p = self.pending.get(rid)
                progress = list(p.progress) if p is not None else None
            self.fw_leftover = True
            self.step_agent({"a": st["stop"]})
            img.go.set()
            if progress is not None and progress not in ([], [firmware.DOWNLOADING]):
                raise Violation("firmware", "UpdateFirmware %r stopped mid-download had sent %s" % (rid, progress))
            return
        self.wait(lambda: self.settled(rid), bound + 10, "the update's end")
        with self.lock:
            p = self.answered.get(rid)
        p = self.fw_expect(p if p is not None and not p.excused else None, firmware.expected(st), what)
        if p is None:
            # Its messages went with a lost session: once it has ended, an
            # update that got as far as its image holds the agent's update
            # slot till the reboot.
            self.wait(lambda: rid not in self.pending, bound + 10, "the update's end")
            if image.exists():
                image.unlink()
                self.step_agent({"a": "agent_term"})
            return
        self.fw_leftover = False  # the update's clean-up ran
        ran = len(self.device.calls("/usr/bin/wget")) - wgets
        if ran != 1:
            raise Violation("firmware", "UpdateFirmware %r (%s): wget ran %d times" % (rid, what, ran))
        failure = firmware.FAILURE_TEXT[serve]
        if failure is not None:
            if not self.wait(lambda: failure in self.fw_log_since(log_from), 10, "the failure's log line"):
                raise Violation("firmware", "UpdateFirmware %r (%s) failed without logging %r"
                                % (rid, what, failure))
            if not self.wait(lambda: not self.fw_images_left(), 10, "the failed download's files to go"):
                raise Violation("firmware", "UpdateFirmware %r (%s) failed and left %s in the download directory"
                                % (rid, what, self.fw_images_left()))
            if image.exists():
                raise Violation("firmware", "UpdateFirmware %r (%s) failed, yet %s is there" % (rid, what,
                                                                                               self.FW_IMAGE))
            return
        installed = image.read_bytes() if image.exists() else None
        if installed != img.body:
            raise Violation("firmware", "UpdateFirmware %r (%s) reached the reboot, yet %s holds %s"
                            % (rid, what, self.FW_IMAGE, "nothing" if installed is None else "%d other bytes"
                               % len(installed)))
        if self.fw_images_left():
            raise Violation("firmware", "UpdateFirmware %r (%s) left %s in the download directory"
                            % (rid, what, self.fw_images_left()))
        if self.FW_REBOOT not in self.absent:
            if not self.wait(lambda: len(self.device.calls(self.FW_REBOOT)) > reboots, 10, "the reboot"):
                raise Violation("firmware", "UpdateFirmware %r (%s) sent REBOOTING, yet %s never ran"
                                % (rid, what, self.FW_REBOOT))
            # The script outlives the agent by design (it takes the device
            # down): the device goes down once it has run (a slowed one
            # sleeps first).
            script = self.device.calls(self.FW_REBOOT)[reboots]["pid"]
            self.wait(lambda: not process_alive(script), 30, "the reboot script")
        if st["again"]:
            # Until the device goes down no other image replaces this one.
            again = url.replace("/%s/" % st["rid"], "/%s-3/" % st["rid"])
            self.fw_expect(self.fw_send({"secureDownloadUrl": again}, st["rid"] + "-3", 30), firmware.REFUSED,
                           "sent after a success, before the reboot")
            if image.read_bytes() != img.body or len(self.device.calls("/usr/bin/wget")) != wgets + 1:
                raise Violation("firmware", "an update refused after a success replaced the image or ran wget")
        # The device takes the image on its way up; its init script stops
        # the agent and starts it again.
        image.unlink()
        self.step_agent({"a": "agent_term"})
    # ------------------------------------------------------- the link

    def allow(self, nbytes=0):
        """Seconds the link adds to a bound or a wait begun now (0 on
        loopback or a clean link); what crossed under the conditions just
        left may still be on its way."""
        if self.link is None:
            return 0.0
        now = time.monotonic()
        self.link_before = [(until, before) for until, before in self.link_before if until > now]
        return max([allowance(self.link.conditions, nbytes)] + [before for _, before in self.link_before])

    def link_text(self):
        return " (link: %s)" % describe(self.link.conditions) if self.link is not None else ""

    def set_link(self, cond):
        before = allowance(self.link.conditions)
        self.link.set(cond)
        self.link_before.append((time.monotonic() + before, before))
        self.link_changed()

    def link_changed(self, extra=0.0):
        """What is under way needs the new conditions' time from now on,
        and `extra` seconds more."""
        now = time.monotonic()
        allow = self.allow() + extra
        with self.lock:
            for p in list(self.pending.values()) + list(self.expired.values()):
                p.allow = max(p.allow, now - p.sent + allow)
            for t in self.transfers.values():
                nbytes = len(t.expect) if t.expect is not None else 256 << 10
                t.allow = max(t.allow, now - t.sent + self.allow(nbytes) + extra)
            self.captures = [(deadline + allow, did, excused) for deadline, did, excused in self.captures]
            self.expect_output = [(s, marker, deadline + allow) for s, marker, deadline in self.expect_output]

    def step_link(self, st):
        """The link's conditions changed (for `hold` steps), or a blackout;
        then every endpoint must open across it."""
        if self.link is None:
            return
        if st.get("blackout"):
            self.blackout(st["blackout"])
        else:
            cond = {k: v for k, v in st.items() if k not in ("a", "hold")}
            self.set_link(cond)
            self.link_hold = st.get("hold", 5) if cond else 0
        began = time.monotonic()
        self.check_endpoints()
        self.log("link %s%s: every endpoint opened in %.0f s (allowance %.0f s)"
                 % ("blackout %d s, then " % st["blackout"] if st.get("blackout") else "",
                    describe(self.link.conditions), time.monotonic() - began, self.allow()))

    def blackout(self, seconds):
        """Every packet lost for `seconds`, then the link as it was. Past
        the agent's patience the session may go (its answers with it, its
        transfers cut); it must come back once the link does."""
        was = dict(self.link.conditions)
        with self.lock:
            for p in self.pending.values():
                p.excused = True
            self.captures = [(deadline, did, True) for deadline, did, _ in self.captures]
            for t in self.transfers.values():
                t.cut = True
        # Retransmissions backed off during the outage may keep a connection
        # silent about as long again; then the agent's redial pause.
        self.link_changed(extra=2 * seconds + REDIAL_S)
        self.link.outage()
        end = time.monotonic() + seconds
        self.wait(lambda: time.monotonic() > end, seconds + 1, "the blackout")
        self.link.set(was)
        after = allowance(was) + seconds + REDIAL_S
        self.link_before.append((time.monotonic() + after, after))

    def check_endpoints(self):
        """Every endpoint opens across the link as it is now: the manager
        session, a file stream that serves a file, a terminal that echoes.
        An open whose answer went with a lost manager session is asked for
        again."""
        clock = self.rig.clock
        if clock is not None and clock.offset:
            # A clock moved off fails new dials' certificate checks (the
            # rig's certificates are made today): that is the clock family's
            # fault, not the link's. The link's check runs on a clock set right.
            clock.reset()
            self.clock_hold = 0
        give_up = time.monotonic() + 2 * (80 * self.slow + 2 * self.allow())
        for kind, path, open_type, close_type, slot in (
                ("files", "/files", "OpenFileStreamSession", "CloseFileStreamSession", "lf"),
                ("term", "/streams", "OpenRshSession", "CloseRshSession", "lt")):
            while True:
                self.ensure_connected()
                rid = self.send_request(open_type, {"streamId": slot})
                self.adopt_stream(rid, slot, path)
                p = self.answered.get(rid)
                if p is not None:
                    if p.final.get("state") != "Completed":
                        raise Violation("link", "%s %r across the link answered %r%s"
                                        % (open_type, rid, p.final, self.link_text()))
                    s = self.live(kind, slot)
                    if s is not None:
                        break
                    if self.manager_lost < p.sent:
                        raise Violation("link", "%s %r across the link completed, yet no stream is open%s"
                                        % (open_type, rid, self.link_text()))
                if time.monotonic() > give_up:
                    raise Violation("link", "no %s stream opened across the link within %.0f s%s"
                                    % (path, 2 * (80 * self.slow + 2 * self.allow()), self.link_text()))
            if kind == "files":
                before = set(self.transfers)
                self.step_get_file({"slot": slot, "file": "small", "compressed": False, "archived": False})
                seqs = set(self.transfers) - before
                self.wait(lambda: not (seqs & set(self.transfers)), 60, "the file across the link")
            else:
                self.n += 1
                rid = "lt%d" % self.n
                self.step_request({"type": "StartRshTransfer", "rid": rid, "did": grammar.SERIAL,
                                   "data": {"streamId": slot}})
                p = self.answered.get(rid)
                if p is not None and p.final.get("state") != "Completed":
                    raise Violation("link", "StartRshTransfer %r across the link answered %r%s"
                                    % (rid, p.final, self.link_text()))
                if slot in self.started:
                    self.step_term_input({"slot": slot, "what": "echo", "n": self.n})
                    self.wait(lambda: not any(e[0] is s for e in self.expect_output), 30, "the echo across the link")
            rid = self.send_request(close_type, {"streamId": slot})
            self.wait(lambda: self.settled(rid), 60, "the close across the link")
            (self.files if kind == "files" else self.terms).pop(slot, None)
            self.started.discard(slot)

    def run_step(self, st):
        a = st["a"]
        began = time.monotonic()
        self.steps_run += 1
        self.counts[a] = self.counts.get(a, 0) + 1
        if a == "request":
            self.counts["request:" + st["type"]] = self.counts.get("request:" + st["type"], 0) + 1
            # A request needs a session: wait for the agent to be back.
            self.ensure_connected()
            self.step_request(st)
        elif a == "get_file":
            self.step_get_file(st)
        elif a == "stream_drop":
            self.step_stream_drop(st)
        elif a == "stream_close":
            self.step_stream_close(st)
        elif a == "stream_garbage":
            self.step_stream_garbage(st)
        elif a == "stream_pause":
            self.step_stream_pause(st)
        elif a == "term_input":
            self.step_term_input(st)
        elif a == "ping":
            self.step_ping(st)
        elif a.startswith("main_") or a in ("refuse", "silent", "malformed", "oversize"):
            self.step_main(st)
        elif a.startswith("dev_"):
            self.step_device(st)
        elif a == "quiesce":
            self.quiesce()
        elif a == "set_edit":
            self.step_set_edit(st)
        elif a == "burst":
            self.step_burst(st)
        elif a == "clock":
            self.step_clock(st)
        elif a.startswith("agent_"):
            self.step_agent(st)
        elif a == "firmware":
            self.counts["firmware:" + st["serve"]] = self.counts.get("firmware:" + st["serve"], 0) + 1
            self.step_firmware(st)
        elif a.startswith("flash_"):
            self.step_flash(st)
        elif a == "link":
            self.step_link(st)
        else:
            raise ValueError("unknown step %r" % a)
        for path in list(self.absent):
            self.absent[path] -= 1
            if self.absent[path] <= 0:
                self.restore_program(path)
        self.check_flash()
        if self.rig.flash.tick():
            self.flash_back = True
            # With a device program made slow, failing or absent since the
            # last quiescence, a failed Set has a cause of its own: the check
            # waits for the quiescence, which puts the programs back first.
            if not self.faulted:
                self.flash_works_again()
        if self.clock_hold:
            self.clock_hold -= 1
            if not self.clock_hold and self.rig.clock is not None:
                self.rig.clock.reset()
        if self.link_hold and a != "link":
            self.link_hold -= 1
            if not self.link_hold and self.link is not None:
                self.set_link({})
        # Keep the agent's request slots from filling, so that a bound
        # measures the agent and not the queue the driver built.
        self.wait(lambda: sum(not p.excused for p in list(self.pending.values())) < 8, 60, "fewer requests in flight")
        self.check()
        self.track_children()
        self.times[a] = self.times.get(a, 0.0) + time.monotonic() - began

    # ----------------------------------------------------------- a run

    def start(self):
        self.rig.start_agent()
        self.ensure_connected()
        # Warm-up: each service once, so tasks started on first use are in
        # the baseline.
        warm = [{"a": "request", "type": "OpenFileStreamSession", "rid": "w1", "did": grammar.SERIAL,
                 "data": {"streamId": "f0"}},
                {"a": "get_file", "slot": "f0", "file": "small", "compressed": True, "archived": False},
                {"a": "request", "type": "OpenRshSession", "rid": "w2", "did": grammar.SERIAL,
                 "data": {"streamId": "t0"}},
                {"a": "request", "type": "StartRshTransfer", "rid": "w3", "did": grammar.SERIAL,
                 "data": {"streamId": "t0"}},
                {"a": "term_input", "slot": "t0", "what": "echo", "n": 0},
                {"a": "request", "type": "ExecuteRemoteCommand", "rid": "w4", "did": grammar.SERIAL,
                 "data": {"cmd": ["ping", "-c", "1", "127.0.0.1"]}},
                {"a": "request", "type": "GetStats", "rid": "w5", "did": grammar.SERIAL, "data": None},
                # Closed as the manager means to: the baseline holds no
                # session whatever becomes of a dropped one.
                {"a": "request", "type": "CloseFileStreamSession", "rid": "w6", "did": grammar.SERIAL,
                 "data": {"streamId": "f0"}},
                {"a": "request", "type": "CloseRshSession", "rid": "w7", "did": grammar.SERIAL,
                 "data": {"streamId": "t0"}}]
        for st in warm:
            self.run_step(st)
            if st["a"] == "get_file":
                self.wait(lambda: not self.transfers, 30, "the warm-up's file")
        self.baseline = resources(self.rig.pid)
        self.quiesce()
        # Take the baseline once the agent has settled after a first round.
        self.baseline = resources(self.rig.pid)
        self.log("baseline: %s" % self.baseline)

    def final_stop(self):
        """The agent stopped as its init script stops it: exit status 0, and
        for an AddressSanitizer build after its leak check."""
        self.track_children()
        old = dict(self.kids)
        self.rig.signal(signal.SIGTERM)
        status = self.wait_end(self.rig.proc)
        reports = self.rig.sanitizer_reports()
        if status != 0 or reports:
            raise Violation("leak" if status == 67 else "lifecycle", "stopped by SIGTERM, the agent exited with %s%s"
                            % (status, ("\n" + "\n".join(reports)) if reports else ""))
        time.sleep(0.2)
        left = sorted("%d %s" % (k[0], v) for k, v in old.items() if process_alive(k[0], k[1]))
        if left:
            raise Violation("children", "left running by the agent stopped at the end: %s" % left)

    def stop(self):
        if self.fw_server is not None:
            self.fw_server.close()
        self.rig.stop()
        self._listener.close()
        for fd in self._pty:
            os.close(fd)


def needs_link(steps):
    """A replay of link steps is a link session."""
    return any(st.get("a") == "link" for st in steps)


def run(workdir, steps=None, seed=None, seconds=None, build="normal", log=print, quiesce_every=QUIESCE_EVERY,
        skip=(), tidy_terminals=False, link=False):
    """Run `steps` (a list), or steps drawn from `seed` for `seconds`; a
    quiescence every `quiesce_every` steps and at the end. `link`: the
    manager across the emulated link, whose conditions link steps change
    (a link session has no bridge: tunnel requests fail at once)."""
    out = Outcome(steps=[])
    started = time.monotonic()
    d = None
    link = link or (steps is not None and needs_link(steps))
    try:
        d = Driver(workdir, build, log, tidy_terminals, link=link,
                   bridge=False if link or (steps is not None and not needs_bridge(steps)) else None)
        d.start()
        out.baseline = d.baseline
        rng = random.Random(seed)
        # Link steps come from a source of their own: the other steps of a
        # seed are those of any other session.
        link_rng = random.Random(-1 - (seed or 0)) if link and "link" not in skip else None
        plan = grammar.Plan()
        i = 0
        while True:
            if steps is not None:
                if i >= len(steps):
                    break
                st = steps[i]
            else:
                if time.monotonic() - started > seconds:
                    break
                if link_rng is not None and link_rng.random() < grammar.LINK_SHARE:
                    st = grammar.link_step(link_rng)
                    grammar.note_link(plan, st)
                else:
                    st = grammar.next_step(rng, i, plan, skip)
            i += 1
            out.steps.append(st)
            d.run_step(st)
            if steps is None and i % quiesce_every == 0:
                d.quiesce()
        d.quiesce()
        d.final_stop()
    except Violation as v:
        out.violation = v
    finally:
        out.seconds = time.monotonic() - started
        if d is not None:
            out.counts = d.counts
            out.times = d.times
            out.quiescences = d.quiescences
            out.last = getattr(d, "last", None)
            d.stop()
    return out


def shrink(workdir, steps, kind, build="normal", log=print, budget_s=1800, link=False):
    """Delta debugging over the step list: the shortest list found within
    the budget that still breaks invariant `kind`."""
    deadline = time.monotonic() + budget_s
    n_try = 0

    def fails(candidate):
        nonlocal n_try
        n_try += 1
        out = run(os.path.join(workdir, "try%d" % n_try), steps=candidate, build=build, log=lambda *_: None,
                  link=link)
        ok = out.violation is not None and out.violation.kind == kind
        log("shrink: %d steps -> %s" % (len(candidate), "still fails" if ok else "passes"))
        return ok

    chunks = 2
    while len(steps) > 1 and time.monotonic() < deadline:
        size = max(1, len(steps) // chunks)
        reduced = False
        for start in range(0, len(steps), size):
            if time.monotonic() > deadline:
                break
            candidate = steps[:start] + steps[start + size:]
            if candidate and fails(candidate):
                steps, chunks, reduced = candidate, max(chunks - 1, 2), True
                break
        if not reduced:
            if size == 1:
                break
            chunks = min(len(steps), chunks * 2)
    return steps
