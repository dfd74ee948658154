"""The devices the console knows, each with its manager session, what it
said and what was asked of it.  Everything here runs on the console's one
event loop."""

import asyncio
import collections
import json
import logging
import time
import uuid

from . import protocol
from .protocol import ends_request
from .avro_envelope import EnvelopeError, open_envelope
from .masking import mask_secrets

log = logging.getLogger("console")

ACTIVITY_KEEP = 5000  # entries per device, in the file
# The newest of them also in memory: what a page that follows the log asks
# for.  Older ones come from the file; a fleet's thousands per device would
# take gigabytes of memory.
ACTIVITY_RECENT = 500
STATS_KEEP = 2000  # statistics points per device
REQUESTS_KEEP = 100  # request records per device, with their answers
CHANGES_KEEP = 50  # configuration-change notifications per device
REQUEST_TIMEOUT = 30.0
# What one message from a device may make the console keep: past this, its
# activity entry holds a summary (type, size, the start of the text) and it
# is not kept as the device's facts.
MESSAGE_KEEP = 64 << 10
# What a device's activity may hold in memory, whatever the count; its file
# rows are bounded by count and MESSAGE_KEEP (5000 x 64 KiB at worst).
ACTIVITY_MEMORY = 4 << 20
# What answers of a device's finished requests may hold: past it, the
# oldest large ones become summaries.
ANSWERS_KEEP = 4 << 20


class DeviceGone(Exception):
    pass


def point_text(t, figures):
    """A statistics point as the page is served it, from its time and the
    JSON object of its figures (never empty: stats_point gives them all).
    Held as text, a point takes a sixth of the memory of a dict."""
    return '{"time":%s,%s' % (json.dumps(t), figures[1:])


def stats_point(data):
    """The figures the charts draw, from a StatsNotify's data."""
    def get(obj, *keys):
        for k in keys:
            if not isinstance(obj, dict):
                return None
            obj = obj.get(k)
        return obj if isinstance(obj, (int, float)) and not isinstance(obj, bool) else None

    return {
        "signal": get(data, "cell", "signalLevel"),
        "cellRx": get(data, "cell", "sinceConnectedRX"), "cellTx": get(data, "cell", "sinceConnectedTX"),
        "wanRx": get(data, "wan", "rxBytes"), "wanTx": get(data, "wan", "txBytes"),
        "lanRx": get(data, "lan", "rxBytes"), "lanTx": get(data, "lan", "txBytes"),
        "uptime": get(data, "system", "upTime"),
    }


class Request:
    """One request sent and its answers, in order."""

    def __init__(self, msg):
        self.msg = msg
        self.id = msg["requestId"]
        self.type = msg["type"]
        self.sent = time.time()
        self.answers = []
        self.size = 0  # of the answers, as text
        self.done = asyncio.get_running_loop().create_future()
        self.changed = asyncio.Event()

    def add(self, msg):
        """Takes an answer; returns its size."""
        self.answers.append(msg)
        self.changed.set()
        if protocol.ends_request(msg) and not self.done.done():
            self.done.set_result(msg)
        size = len(dumps(msg))
        self.size += size
        return size

    def shrink(self):
        """Summaries in place of its answers past MESSAGE_KEEP; returns the bytes freed."""
        before = self.size
        for i, a in enumerate(self.answers):
            size = len(dumps(a))
            if size > MESSAGE_KEEP:
                self.answers[i] = summary_of(a, size)
                self.size -= size - len(dumps(self.answers[i]))
        return before - self.size

    def record(self):
        return {"requestId": self.id, "type": self.type, "data": mask_secrets(self.msg.get("data")),
                "sent": self.sent, "answers": mask_secrets(self.answers), "done": self.done.done()}


# File parts held between the device and the browser, per transfer (the
# agent sends parts of 4 KiB): past this the console stops reading the
# device's file stream until the browser has taken some.
PARTS_AHEAD = 256


class FilesSession:
    """The agent's connection to /files for one stream id."""

    def __init__(self, ws):
        self.ws = ws
        self.sequences = {}  # sequence id -> asyncio.Queue of (envelope, body)
        self.closed = asyncio.Event()

    def sequence(self, seq):
        q = self.sequences[seq] = asyncio.Queue(PARTS_AHEAD)
        return q

    def drop(self, seq):
        """Forgets a sequence nobody reads any more, and lets a reader
        waiting to queue one of its parts go on."""
        q = self.sequences.pop(seq, None)
        while q is not None and not q.empty():
            q.get_nowait()

    def fail(self, error):
        """Ends every sequence with `error`, in place of what it still had queued."""
        for q in self.sequences.values():
            while not q.empty():
                q.get_nowait()
            q.put_nowait(({"sequenceState": "COMPLETED_FAILED", "sequenceId": ""}, {"error": error}))

    async def on_frame(self, data):
        try:
            env, body = open_envelope(data)
        except EnvelopeError as e:  # the agent's fault; say so where it is waited for
            log.warning("undecodable envelope on /files: %s", e)
            self.fail("bad envelope")
            return
        q = self.sequences.get(env["sequenceId"])
        if q is not None:
            await q.put((env, body))


class Device:
    def __init__(self, console, serial):
        self.console = console
        self.serial = serial
        self.facts = {}  # registration attributes
        self.info = {}  # InitStatsNotify, agent version, last statistics
        self.ws = None
        self.peer = None
        self.connected_since = None
        self.last_seen = None
        self.activity = collections.deque(maxlen=ACTIVITY_RECENT)
        self.seq = 0
        self.stats = collections.deque(maxlen=STATS_KEEP)  # points as served (point_text)
        self.last_point = None  # (time, point) of the newest
        self.requests = collections.OrderedDict()
        self.config = None  # the last configuration read, and when
        self.config_time = None
        self.changes = collections.deque(maxlen=CHANGES_KEEP)
        self.capture = None  # the last capture: its request and its completion notice
        self.tunnels = {}  # name -> record
        self.files = {}  # stream id -> FilesSession
        self.files_waiters = {}  # stream id -> future of FilesSession
        self.files_lock = asyncio.Lock()  # the agent serves one file session at a time
        self.streams = {}  # stream id -> future of the /streams WebSocket
        self.accepted = True
        self.removed = False  # forgotten: its session's last words are not recorded
        self.takeover = asyncio.Lock()  # one new session at a time weighs against the live one
        self.activity_bytes = 0
        self.answer_bytes = 0

    # ------------------------------------------------------------ summary

    @property
    def connected(self):
        return self.ws is not None

    def summary(self):
        # Uptime in seconds, as of the latest figure the device gave.
        uptime, at = self.facts.get("upTime"), self.connected_since
        if self.last_point and self.last_point[1].get("uptime") is not None:
            (at, point) = self.last_point
            uptime = point["uptime"]
        if isinstance(uptime, (int, float)) and at is not None:
            uptime = int(uptime / 1000 + (time.time() - at if self.connected else 0))
        else:
            uptime = None
        init = self.info.get("init") or {}
        return {"serial": self.serial, "model": self.facts.get("model") or init.get("radioCardModel") or "",
                "firmware": self.facts.get("version") or "",
                "connected": self.connected, "connectedSince": self.connected_since, "lastSeen": self.last_seen,
                "uptime": uptime, "peer": self.peer, "accepted": self.accepted,
                "signal": self.last_point[1].get("signal") if self.last_point else None}

    def details(self):
        return dict(self.summary(), facts=self.facts, info=self.info,
                    capture=self.capture, tunnels=list(self.tunnels.values()))

    # ----------------------------------------------------------- activity

    def note(self, direction, msg, text=None):
        """Keep a message in the activity log: direction "in", "out" or
        "event" (the console's own remarks)."""
        self.seq += 1
        entry = {"seq": self.seq, "time": time.time(), "dir": direction,
                 "type": msg.get("type") or msg.get("@class") or "", "requestId": msg.get("requestId") or "",
                 "state": msg.get("state") or "", "message": mask_secrets(msg)}
        # Kept as the text it is served as: parsed, a statistics message
        # takes six times the memory.
        text = dumps(entry)
        if len(text) > MESSAGE_KEEP:
            entry["message"] = summary_of(entry["message"], len(text))
            text = dumps(entry)
        if len(self.activity) == self.activity.maxlen:
            self.activity_bytes -= len(self.activity[0][1])
        self.activity.append((self.seq, text))
        self.activity_bytes += len(text)
        while self.activity_bytes > ACTIVITY_MEMORY and len(self.activity) > 1:
            self.activity_bytes -= len(self.activity.popleft()[1])
        if not self.removed:
            self.console.store.add_activity(self.serial, self.seq, text)
        return entry

    def activity_since(self, since):
        """The JSON texts of the entries after seq `since` (the newest
        ACTIVITY_KEEP of them)."""
        if self.activity and since < self.activity[0][0] - 1:
            return self.console.store.activity_after(self.serial, since, ACTIVITY_KEEP)
        return [text for seq, text in self.activity if seq > since]

    # --------------------------------------------------------- the session

    def attach(self, ws, peer, attrs):
        self.ws = ws
        self.peer = peer
        self.facts = attrs if len(dumps(attrs)) <= MESSAGE_KEEP else {"error": "registration too large to keep"}
        self.connected_since = self.last_seen = time.time()
        self.save()

    def detach(self, ws, reason):
        """Ends the session `ws` if it is the device's current one."""
        if self.ws is not ws:
            return False
        self.ws = None
        self.connected_since = None
        self.note("event", {"type": "Disconnected", "data": {"reason": reason}})
        for r in self.requests.values():
            if not r.done.done():
                r.done.set_exception(DeviceGone("the device disconnected"))
                r.done.exception()  # retrieved: nobody may be waiting
        self.save()
        return True

    def save(self):
        if self.removed:
            return
        self.console.store.save_device(self.serial, mask_secrets(self.facts), mask_secrets(self.info),
                                       self.last_seen or time.time(), self.accepted)

    def on_message(self, msg):
        self.last_seen = time.time()
        if not self.accepted:
            return  # nothing asked of it: nothing kept of what it says
        self.note("in", msg)
        type_, rid, data = msg.get("type"), msg.get("requestId") or "", msg.get("data")
        if type_ == "StatsNotify" and isinstance(data, dict):
            point = stats_point(data)
            self.last_point = (self.last_seen, point)
            figures = dumps(point)
            self.stats.append(point_text(self.last_seen, figures))
            self.console.store.add_stats(self.serial, self.last_seen, figures)
        elif type_ == "InitStatsNotify" and isinstance(data, dict) and len(dumps(data)) <= MESSAGE_KEEP:
            self.info["init"] = data
            self.save()
        elif type_ in ("GetConfigurationResponse", "UpdateConfigurationNotify") and isinstance(data, dict):
            if type_ == "GetConfigurationResponse" and msg.get("state") == "Completed":
                self.config, self.config_time = data, self.last_seen
            else:
                self.changes.append({"time": self.last_seen, "data": data})
                if self.config is not None:  # a change report holds whole sections
                    self.config = dict(self.config, **data)
            if isinstance(data.get("agentVersion"), str):
                self.info["agentVersion"] = data["agentVersion"]
        elif type_ == "PacketCaptureNotify" and self.capture is not None:
            self.capture["finished"] = msg
        r = self.requests.get(rid) if rid else None
        if r is not None:
            self.answer_bytes += r.add(msg)
            if self.answer_bytes > ANSWERS_KEEP:
                self._shrink_answers()
            if r.type in ("OpenTunnel", "CloseTunnel"):
                self._tunnel_answer(r, msg)
            elif (r.type == "SetConfiguration" and msg.get("state") == "Completed" and ends_request(msg)
                  and self.config is not None):
                # The agent does not report its own writes back: keep what was applied.
                merged = dict(self.config)
                for section, keys in (r.msg.get("data") or {}).items():
                    merged[section] = dict(merged.get(section) or {}, **keys)
                self.config = merged

    def _shrink_answers(self):
        for r in self.requests.values():
            if self.answer_bytes <= ANSWERS_KEEP:
                return
            if r.done.done():
                self.answer_bytes -= r.shrink()

    def _tunnel_answer(self, r, msg):
        name = (r.msg.get("data") or {}).get("ConnectionName", "")
        ok = isinstance(msg.get("data"), dict) and msg["data"].get("message") == "success"
        if r.type == "OpenTunnel":
            self.tunnels[name] = {"name": name, "type": (r.msg["data"] or {}).get("ConnectionType", "sra"),
                                  "state": "open" if ok else "failed", "time": time.time(),
                                  "answer": msg.get("data")}
        elif ok:
            self.tunnels.pop(name, None)
        elif name in self.tunnels:
            self.tunnels[name]["closeAnswer"] = msg.get("data")

    # ----------------------------------------------------------- requests

    async def send(self, type_, data=None):
        """Send a request; returns its Request record at once."""
        if self.ws is None:
            raise DeviceGone("device %s is not connected" % self.serial)
        if not self.accepted:
            raise DeviceGone("device %s is pending: accept it first" % self.serial)
        msg = protocol.request(type_, self.serial, data)
        text = protocol.encode(msg)
        if len(text.encode()) > protocol.AGENT_MAX_MESSAGE:
            raise ValueError("request of %d bytes: the agent takes at most %d" % (len(text.encode()),
                                                                                 protocol.AGENT_MAX_MESSAGE))
        r = Request(msg)
        self.requests[r.id] = r
        while len(self.requests) > REQUESTS_KEEP:
            self.answer_bytes -= self.requests.popitem(last=False)[1].size
        self.note("out", msg)
        await self.ws.send_str(text)
        return r

    async def ask(self, type_, data=None, timeout=REQUEST_TIMEOUT):
        """Send a request and wait (bounded) for the answer that ends it."""
        r = await self.send(type_, data)
        if protocol.REQUEST_TYPES.get(type_, "") is None:
            return r
        try:
            await asyncio.wait_for(asyncio.shield(r.done), timeout)
        except asyncio.TimeoutError:
            pass
        except DeviceGone:
            pass
        return r

    # --------------------------------------------------------- file streams

    def files_connected(self, stream_id, session):
        self.files[stream_id] = session
        fut = self.files_waiters.pop(stream_id, None)
        if fut is not None and not fut.done():
            fut.set_result(session)

    async def fetch(self, timeout=60.0, **get_file):
        """Fetch one file through a file stream session of its own; yields
        the parts as they come, then raises FetchFailed or returns.  One
        transfer runs at a time per device."""
        async with self.files_lock:
            stream_id = "console-" + uuid.uuid4().hex[:12]
            fut = asyncio.get_running_loop().create_future()
            self.files_waiters[stream_id] = fut
            session = seq = None
            try:
                r = await self.ask("OpenFileStreamSession", {"streamId": stream_id}, 20)
                if not r.answers or r.answers[-1].get("state") != "Completed":
                    raise FetchFailed("the device did not open a file stream session: %s"
                                      % (r.answers[-1].get("data") if r.answers else "no answer"))
                session = await asyncio.wait_for(fut, 20)
                seq, frame = protocol.get_file_request(stream_id, **get_file)
                q = session.sequence(seq)
                await session.ws.send_bytes(frame)
                while True:
                    env, body = await asyncio.wait_for(q.get(), timeout)
                    if env["sequenceState"] == "PARTIAL":
                        if body and body.get("filePart"):
                            yield body["filePart"]
                        continue
                    if env["sequenceState"] == "COMPLETED_SUCCESS" and not (body or {}).get("error"):
                        return
                    error = (body or {}).get("error") or env.get("errorDescription") or "transfer failed"
                    raise FetchFailed(error)
            except asyncio.TimeoutError:
                raise FetchFailed("the device stopped answering")
            finally:
                self.files_waiters.pop(stream_id, None)
                if session is not None and seq is not None:
                    session.drop(seq)
                s = self.files.pop(stream_id, None)
                if self.ws is not None:
                    try:
                        await self.send("CloseFileStreamSession", {"streamId": stream_id})
                    except Exception:
                        pass
                if s is not None:
                    await s.ws.close()


class FetchFailed(Exception):
    pass


class Fleet:
    """Every device, by serial number."""

    def __init__(self, store):
        self.store = store
        self.devices = {}
        for serial, facts, info, last_seen, accepted in store.devices():
            d = self.devices[serial] = Device(self, serial)
            d.facts, d.info, d.last_seen, d.accepted = facts, info, last_seen, accepted
            points = store.stats(serial, STATS_KEEP)
            d.stats.extend(point_text(t, figures) for t, figures in points)
            if points:
                d.last_point = (points[-1][0], json.loads(points[-1][1]))
            d.activity.extend(store.activity(serial, ACTIVITY_RECENT))
            d.seq = d.activity[-1][0] if d.activity else 0

    @property
    def console(self):
        return self

    def get(self, serial):
        return self.devices.get(serial)

    def register(self, serial, accepted=True):
        d = self.devices.get(serial)
        if d is None:
            d = self.devices[serial] = Device(self, serial)
            d.accepted = accepted
        return d

    def remove(self, serial):
        d = self.devices.pop(serial, None)
        if d is not None:
            d.removed = True
            self.store.delete_device(serial)
        return d

    def listing(self):
        return [d.summary() for d in sorted(self.devices.values(), key=lambda d: d.serial)]


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"))


def summary_of(msg, size):
    """What is kept of a message too large to keep: its kind, its size and
    the start of its text."""
    head = dumps(msg)[:1024]
    out = {"summary": "message of %d bytes, not kept whole" % size, "head": head}
    if isinstance(msg, dict):
        for k in ("type", "@class", "requestId", "state", "partial"):
            if k in msg:
                out[k] = msg[k]
    return out
