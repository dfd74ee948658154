"""What a manager does to an agent across the link, for the link tests and
bench/link_profiles.py: requests, stream opens, keystroke echoes.  Every
wait is bounded; times are on the monotonic clock."""

import hashlib
import json
import re
import threading
import time
from dataclasses import dataclass

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"

# The three endpoints the agent dials: the manager session is dialled at
# start (and after every loss); the two stream kinds on the manager's
# request, each answered once its dial has ended either way.
OPEN_REQUESTS = {"/files": ("OpenFileStreamSession", "CloseFileStreamSession"),
                 "/streams": ("OpenRshSession", "CloseRshSession")}

_ids = iter(range(1, 1 << 62))
_ids_lock = threading.Lock()


def request_id(prefix="rq"):
    with _ids_lock:
        return "%s-%d" % (prefix, next(_ids))


def request(sn, rid, type_, data=None):
    return {"requestId": rid, "deviceId": sn, "type": type_, "@class": DEVICE_MESSAGE,
            "state": "None", "partial": False, "data": data}


def answers(sim, session, rids):
    """{request id: answer} of the answers to `rids` on `session` so far."""
    with sim._cond:
        texts = list(session.received)
    found = {}
    for t in texts:
        try:
            m = json.loads(t)
        except ValueError:
            continue
        if isinstance(m, dict) and m.get("requestId") in rids:
            found[m["requestId"]] = m
    return found


def ask(sim, session, sn, type_, data=None, timeout=60):
    """Sends one request on the manager session; returns (answer, seconds)."""
    rid = request_id()
    t0 = time.monotonic()
    sim.send(request(sn, rid, type_, data), session)
    got = sim._wait(lambda: answers(sim, session, {rid}), timeout, "the answer to %s" % type_)
    return got[rid], time.monotonic() - t0


def open_streams(sim, session, sn, path, count, timeout, prefix="dial"):
    """Asks for `count` streams of `path` at once and waits for every
    answer.  Returns a list of Dial in request order: opened means a
    "Completed" answer and an accepted connection for that stream id;
    seconds is the time from the request to its answer as the manager saw
    it (the dial, plus one round trip for the request and its answer)."""
    open_type = OPEN_REQUESTS[path][0]
    sent, ids = {}, {}
    for i in range(count):
        rid = request_id(prefix)
        ids[rid] = "%s-%s-%d" % (prefix, path.strip("/"), i)
        sent[rid] = time.monotonic()
        sim.send(request(sn, rid, open_type, {"streamId": ids[rid]}), session)
    got = {}

    def all_answered():
        now = time.monotonic()
        for rid, m in answers(sim, session, ids.keys() - got.keys()).items():
            got[rid] = (m, now - sent[rid])
        return len(got) == len(ids)

    sim._wait(all_answered, timeout, "%d answers to %s" % (count, open_type))
    with sim._cond:
        accepted = {s.query.get("streamId") for s in sim.sessions if s.path == path}
    out = []
    for rid, sid in ids.items():
        answer, seconds = got[rid]
        ok = answer.get("state") == "Completed" and sid in accepted
        error = None if ok else (answer.get("data") or {}).get("message", answer.get("state"))
        out.append(Dial(sid, ok, seconds, error))
    return out


@dataclass
class Dial:
    stream_id: str
    opened: bool
    seconds: float
    error: str = None


def close_streams(sim, session, sn, path, stream_ids, timeout=120):
    close_type = OPEN_REQUESTS[path][1]
    rids = set()
    for sid in stream_ids:
        rid = request_id("close")
        rids.add(rid)
        sim.send(request(sn, rid, close_type, {"streamId": sid}), session)
    sim._wait(lambda: len(answers(sim, session, rids)) == len(rids), timeout, "answers to %s" % close_type)


def echo_delays(sim, stream, keys="abcdefghijkl", every=0.2, timeout=60):
    """Types `keys` on a started terminal stream as a person does, one
    every `every` seconds whether or not the last has come back, and
    returns each key's echo delay (s)."""
    with sim._cond:
        before = len(b"".join(stream.received_binary))
    sent, seen = [], {}
    t0 = time.monotonic()
    deadline = t0 + len(keys) * every + timeout
    while len(seen) < len(keys) and time.monotonic() < deadline:
        now = time.monotonic()
        if len(sent) < len(keys) and now >= t0 + len(sent) * every:
            sim.type(stream, keys[len(sent)])
            sent.append(time.monotonic())
        with sim._cond:
            out = b"".join(stream.received_binary)[before:]
        now = time.monotonic()
        for i in range(len(sent)):
            if i not in seen and keys[i].encode() in out:
                seen[i] = now - sent[i]
        time.sleep(0.005)
    if len(seen) < len(keys):
        raise AssertionError("echoes of %d of %d keys came back" % (len(seen), len(keys)))
    return [seen[i] for i in range(len(keys))]


@dataclass
class Fetch:
    completed: bool  # the sequence ended with COMPLETED_SUCCESS
    ended: str  # "COMPLETED_SUCCESS", "COMPLETED_FAILED", "closed" (no final answer) or "cap"
    payload: int  # file bytes received
    seconds: float
    error: str = None
    sha256: str = None  # of the bytes received


def fetch_file(sim, session, stream_id, path, cap):
    """Sends a GetFile for `path` (uncompressed) on a /files session and
    waits for the end of its sequence, the end of the connection or `cap`
    seconds, whichever comes first."""
    from tests.sim.avro_envelope import GET_FILE, envelope, get_file, open_envelope
    import uuid
    seq = str(uuid.uuid4())
    with sim._cond:
        since = len(session.received_binary)
    t0 = time.monotonic()
    sim.send_binary(envelope(GET_FILE, get_file(stream_id, path=path), sequenceId=seq, source="manager"), session)
    ended = "cap"
    deadline = t0 + cap
    while time.monotonic() < deadline:
        with sim._cond:
            frames = session.received_binary[since:]
            closed = session.closed
        if frames:
            env, _ = open_envelope(frames[-1])
            if env["sequenceId"] == seq and env["sequenceState"] in ("COMPLETED_SUCCESS", "COMPLETED_FAILED"):
                ended = env["sequenceState"]
                break
        if closed:
            ended = "closed"
            break
        time.sleep(0.2)
    seconds = time.monotonic() - t0
    with sim._cond:
        frames = session.received_binary[since:]
    payload, error, digest = 0, None, hashlib.sha256()
    for f in frames:
        env, body = open_envelope(f)
        if env["sequenceId"] != seq or body is None:
            continue
        payload += len(body.get("filePart") or b"")
        digest.update(body.get("filePart") or b"")
        error = body.get("error") or error
    return Fetch(ended == "COMPLETED_SUCCESS", ended, payload, seconds, error, digest.hexdigest())


def start_terminal(sim, session, sn, stream_id, timeout=120):
    """Opens and starts a terminal stream; returns it once the prompt shows."""
    answer, _ = ask(sim, session, sn, "OpenRshSession", {"streamId": stream_id}, timeout)
    if answer.get("state") != "Completed":
        raise AssertionError("terminal not opened: %s" % answer)
    stream = sim.wait_stream(stream_id, timeout)
    answer, _ = ask(sim, session, sn, "StartRshTransfer", {"streamId": stream_id}, timeout)
    if answer.get("state") != "Completed":
        raise AssertionError("terminal not started: %s" % answer)
    sim.wait_output(stream, "$ ", timeout)
    return stream


DIAL_OPENED = "WSSCONN:Connection Response recevied Successfully"
DIAL_FAILED = "FAILED to connect to server"


def first_manager_dial(syslog, timeout):
    """How an agent's first dial of its manager session ended, from its
    log: (opened?, the log line)."""
    found = syslog.wait_for(re.compile(re.escape(DIAL_OPENED) + "|" + re.escape(DIAL_FAILED)), timeout)
    return DIAL_OPENED in found.message, found.message
