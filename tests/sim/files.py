"""The manager's side of file stream sessions ("/files"), on a ManagerSim:
GetFile requests out, GetFileResponse parts in, every envelope decoded with
Python's avro (tests/sim/avro_envelope.py).

    s = wait_files_session(sim)                        the agent's connection
    t = get_file(sim, s, "stream-1", path="/x", compressed=True)
    t.data, t.parts, t.final, t.error
"""

import uuid

from console.protocol import Transfer  # noqa: F401 (part of this module's interface)

from .avro_envelope import GET_FILE, envelope, get_file as get_file_body, open_envelope
from .manager import FILES_PATH


def files_sessions(sim):
    with sim._cond:
        return [s for s in sim.sessions if s.path == FILES_PATH]


def wait_files_session(sim, timeout=15.0, count=None, stream_id=None):
    """The latest open /files connection (with that streamId if given), or
    with `count` the count-th one accepted since start."""
    def ready():
        ss = [s for s in sim.sessions if s.path == FILES_PATH
              and (stream_id is None or s.query.get("streamId") == stream_id)]
        if count is not None:
            return ss[count - 1] if len(ss) >= count else None
        open_ = [s for s in ss if not s.closed]
        return open_[-1] if open_ else None
    return sim._wait(ready, timeout, "a /files connection")


def answers(sim, session, since=0):
    """Every envelope the agent sent on the session from index `since`, decoded."""
    with sim._cond:
        frames = list(session.received_binary[since:])
    return [open_envelope(f) for f in frames]


def request(sim, session, data):
    """Send raw bytes as one binary frame."""
    sim.send_binary(data, session)


def get_file(sim, session, stream_id, timeout=30.0, seq=None, source="manager", **fields):
    """Send a GetFile request and wait for the end of its sequence; returns
    the Transfer."""
    seq = seq or str(uuid.uuid4())
    with sim._cond:
        since = len(session.received_binary)
    sim.send_binary(envelope(GET_FILE, get_file_body(stream_id, **fields), sequenceId=seq, source=source), session)
    return wait_sequence(sim, session, seq, timeout, since)


def wait_sequence(sim, session, seq, timeout=30.0, since=0):
    """The envelopes of sequence `seq` up to its completed or failed end."""
    decoded = []

    def done():
        with sim._cond:
            frames = session.received_binary[since + len(decoded):]
        for f in frames:
            decoded.append(open_envelope(f))
        mine = [(e, b) for e, b in decoded if e["sequenceId"] == seq]
        if mine and mine[-1][0]["sequenceState"] in ("COMPLETED_SUCCESS", "COMPLETED_FAILED"):
            return Transfer(seq, mine)
        return None

    return sim._wait(done, timeout, "the end of sequence %s" % seq)
