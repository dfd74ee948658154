"""What a manager does to an agent across the link, for the link tests and
bench/link_profiles.py: requests, stream opens, keystroke echoes.  Every
wait is bounded; times are on the monotonic clock."""

import threading
import time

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


def ask(sim, session, sn, type_, data=None, timeout=60):
    """Sends one request on the manager session; returns (answer, seconds)."""
    rid = request_id()
    since = len(sim.received)
    t0 = time.monotonic()
    sim.send(request(sn, rid, type_, data), session)
    answer = sim.wait_message(predicate=lambda m: m.get("requestId") == rid, since=since, timeout=timeout)
    return answer, time.monotonic() - t0


def open_streams(sim, session, sn, path, count, timeout, prefix="dial"):
    """Asks for `count` streams of `path` at once and waits for every
    answer.  Returns a list of (stream id, opened?, error text) in request
    order, where opened means a "Completed" answer and an accepted
    connection for that stream id."""
    open_type = OPEN_REQUESTS[path][0]
    since = len(sim.received)
    ids = {}
    for i in range(count):
        rid = request_id(prefix)
        sid = "%s-%s-%d" % (prefix, path.strip("/"), i)
        ids[rid] = sid
        sim.send(request(sn, rid, open_type, {"streamId": sid}), session)

    def all_answered():
        got = {}
        for m in sim.messages()[since:]:
            if m.get("requestId") in ids:
                got[m["requestId"]] = m
        return got if len(got) == len(ids) else None

    answers = sim._wait(all_answered, timeout, "%d answers to %s" % (count, open_type))
    with sim._cond:
        accepted = {s.query.get("streamId") for s in sim.sessions if s.path == path}
    out = []
    for rid, sid in ids.items():
        a = answers[rid]
        ok = a.get("state") == "Completed" and sid in accepted
        out.append((sid, ok, None if ok else (a.get("data") or {}).get("message", a.get("state"))))
    return out


def close_streams(sim, session, sn, path, stream_ids, timeout=120):
    close_type = OPEN_REQUESTS[path][1]
    since = len(sim.received)
    rids = set()
    for sid in stream_ids:
        rid = request_id("close")
        rids.add(rid)
        sim.send(request(sn, rid, close_type, {"streamId": sid}), session)
    sim._wait(lambda: rids <= {m.get("requestId") for m in sim.messages()[since:]}, timeout,
              "answers to %s" % close_type)


def echo_delays(sim, stream, keys="abcdefghijkl", pause=0.3, timeout=60):
    """Types `keys` one at a time on a started terminal stream, each once
    the one before has come back; returns each key's echo delay (s)."""
    delays = []
    for k in keys:
        with sim._cond:
            before = len(b"".join(stream.received_binary))
        t0 = time.monotonic()
        sim.type(stream, k)
        sim._wait(lambda: k.encode() in b"".join(stream.received_binary)[before:], timeout, "the echo of %r" % k)
        delays.append(time.monotonic() - t0)
        time.sleep(pause)
    return delays
