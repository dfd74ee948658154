"""The manager simulator: a TLS WebSocket server for the agent to talk to.

It runs its own asyncio loop on a background thread; tests drive it through
the synchronous methods of `ManagerSim`. Requests are routed by path: a
route is an async handler `handler(sim, session)` that runs for the life of
one connection (see `add_route`); `/manager` is built in and records every
text the agent sends.

By hand, for the demo:
    /usr/bin/python3 -m tests.sim.manager --port 8443 --certdir DIR [--ping-every 5]
prints the CA file the agent must trust, every text the agent sends with a
timestamp, and the pongs; lines typed on standard input are sent to the
agent as they are.
"""

import argparse
import asyncio
import http
import json
import signal
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import parse_qs, urlsplit

from websockets.exceptions import ConnectionClosed
from websockets.frames import OP_PING, OP_PONG
from websockets.legacy.server import WebSocketServerProtocol, serve

MANAGER_PATH = "/manager"
STREAMS_PATH = "/streams"  # raw terminal bytes in binary frames
FILES_PATH = "/files"  # file stream sessions; see tests/sim/files.py
MAX_MESSAGE_SIZE = 64 << 20  # the agent limits what it accepts; we take anything


@dataclass
class Request:
    """One opening handshake seen (accepted or not)."""
    path: str
    query: dict  # name -> first value
    raw_query: str
    headers: dict
    time: float


@dataclass
class Session:
    """One accepted WebSocket connection."""
    id: int
    path: str
    query: dict
    raw_query: str
    headers: dict
    ws: object = field(repr=False)
    received: list = field(default_factory=list)  # texts, in order
    received_binary: list = field(default_factory=list)
    pongs: list = field(default_factory=list)  # payloads (bytes)
    pings: list = field(default_factory=list)  # pings the agent sent us
    pings_sent: int = 0  # pings we sent (ping_every)
    closed: bool = False
    close_code: int = None  # 1006: ended without a close frame
    close_reason: str = None
    close_frame_received: bool = False


class _Protocol(WebSocketServerProtocol):
    """Hooks the sim needs below the public websockets API: request
    screening, pong recording and suppressing the automatic pong."""

    sim = None  # set on the subclass made per ManagerSim

    async def process_request(self, path, request_headers):
        return self.sim._screen_request(path, request_headers)

    async def pong(self, data=b""):
        # The library answers pings by itself; a silent manager does not.
        if not self.sim.silent:
            await super().pong(data)

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode in (OP_PONG, OP_PING):
            self.sim._on_control(self, frame.opcode, bytes(frame.data))
        return frame

    stalled = False
    held = None

    def data_received(self, data):
        # A stalled manager reads nothing: what still arrives waits here and
        # the socket is left unread, so the sender's buffers fill and its
        # writes block.
        if self.stalled:
            self.held.append(data)
            self.transport.pause_reading()
            return
        super().data_received(data)

    def set_stalled(self, stalled):
        self.stalled = stalled
        if not stalled:
            held, self.held = self.held or [], None
            for data in held:
                super().data_received(data)
            self.transport.resume_reading()
        elif self.held is None:
            self.held = []


class ManagerSim:
    def __init__(self, certfile, keyfile, host="127.0.0.1", ping_every=None, on_event=None, netns=None):
        """`ping_every`: seconds between pings to every open session (None:
        no automatic pings). `on_event(kind, session, data)` is called on the
        sim's thread for "connect", "text", "binary", "pong", "ping",
        "close". `netns`: the network namespace (a /proc/PID/ns/net path) to
        listen in, e.g. the manager's side of tests/link's rig."""
        self.certfile, self.keyfile, self.host = str(certfile), str(keyfile), host
        self.netns = netns
        self.ping_every = ping_every
        self.on_event = on_event
        self.port = None
        self.silent = False
        self.refusing = False
        self.routes = {MANAGER_PATH: _manager_route, STREAMS_PATH: record_messages}
        self.routes[FILES_PATH] = record_messages
        self.requests = []  # every opening handshake, in order
        self.sessions = []  # every accepted connection, in order
        self._cond = threading.Condition()
        self._loop = None
        self._thread = None
        self._server = None
        self._pinger = None

    # ------------------------------------------------------- life cycle

    def start(self, port=0):
        """Listen on `port` (0: any free one); returns the port."""
        if self._loop is not None:
            raise RuntimeError("manager simulator already running")
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run_loop, name="manager-sim", daemon=True)
        self._thread.start()
        try:
            self.port = self._call(self._start(port), 10)
        except BaseException:
            self._shutdown_loop()
            raise
        return self.port

    def stop(self):
        """Close the listener and every open connection (close code 1001,
        bounded by a 5 s closing handshake)."""
        if self._loop is None:
            return
        try:
            self._call(self._stop(), 30)
        finally:
            self._shutdown_loop()

    def restart(self):
        """Stop, then listen again on the same port."""
        port = self.port
        self.stop()
        return self.start(port)

    def url(self, path=MANAGER_PATH, host="localhost", query=""):
        return "wss://%s:%d%s%s" % (host, self.port, path, "?" + query if query else "")

    def add_route(self, path, handler):
        """Serve `path` with `async handler(sim, session)`, run on the sim's
        loop for each connection to it; the connection ends when it returns.
        `record_messages(sim, session)` is a handler that only records."""
        self.routes[path] = handler

    # ------------------------------------------------------ behaviour

    def set_silent(self, silent=True):
        """A silent manager sends nothing: no pongs, no pings."""
        self.silent = silent

    def refuse(self, refuse=True):
        """Answer new opening handshakes with HTTP 503."""
        self.refusing = refuse

    # ------------------------------------------------ what was received

    @property
    def manager_sessions(self):
        with self._cond:
            return [s for s in self.sessions if s.path == MANAGER_PATH]

    @property
    def current(self):
        """The latest /manager session, or None."""
        s = self.manager_sessions
        return s[-1] if s else None

    @property
    def received(self):
        """Every text the agent sent on /manager, in order, across sessions."""
        with self._cond:
            return [t for s in self.sessions if s.path == MANAGER_PATH for t in s.received]

    def messages(self):
        """`received`, parsed as JSON."""
        return [json.loads(t) for t in self.received]

    def wait_connected(self, timeout=10.0, count=None):
        """With no `count`: an open /manager session (the latest). With
        `count`: the count-th /manager session accepted since start."""
        def ready():
            ms = [s for s in self.sessions if s.path == MANAGER_PATH]
            if count is not None:
                return ms[count - 1] if len(ms) >= count else None
            open_ = [s for s in ms if not s.closed]
            return open_[-1] if open_ else None
        return self._wait(ready, timeout, "a /manager connection" + (" #%d" % count if count else ""))

    def wait_disconnected(self, session=None, timeout=10.0):
        """Wait until `session` (default: the current one) has ended."""
        session = session or self.wait_connected(timeout)
        return self._wait(lambda: session if session.closed else None, timeout,
                          "session %d to end" % session.id)

    def wait_for(self, predicate, timeout=10.0, since=0):
        """The first text in `received[since:]` for which predicate(text)."""
        def found():
            for t in self.received[since:]:
                if predicate(t):
                    return t
            return None
        return self._wait(found, timeout, "a matching text", show_received=True)

    def wait_message(self, type=None, cls=None, predicate=None, timeout=10.0, since=0):
        """The first JSON message in `received[since:]` with the given
        "type" and "@class" (those given) for which predicate(msg)."""
        def match(text):
            try:
                m = json.loads(text)
            except ValueError:
                return False
            return (isinstance(m, dict) and (type is None or m.get("type") == type)
                    and (cls is None or m.get("@class") == cls) and (predicate is None or predicate(m)))
        return json.loads(self.wait_for(match, timeout, since))

    def wait_pong(self, data, timeout=10.0, session=None):
        data = data.encode() if isinstance(data, str) else bytes(data)
        session = session or self.wait_connected(timeout)
        return self._wait(lambda: data in session.pongs, timeout, "pong %r" % data)

    # ---------------------------------------------------------- streams

    def wait_stream(self, stream_id, timeout=10.0):
        """The latest /streams connection for `stream_id` (its query's streamId)."""
        def ready():
            found = [s for s in self.sessions if s.path == STREAMS_PATH and s.query.get("streamId") == stream_id]
            return found[-1] if found else None
        return self._wait(ready, timeout, "a /streams connection for %r" % stream_id)

    def stream_output(self, session):
        """Every byte the agent sent on a /streams connection so far."""
        with self._cond:
            return b"".join(session.received_binary)

    def wait_output(self, session, expected, timeout=10.0):
        """Wait until the stream's output holds `expected` (bytes or str)."""
        expected = expected.encode() if isinstance(expected, str) else expected
        return self._wait(lambda: expected in b"".join(session.received_binary), timeout,
                          "%r on stream %d; got %r" % (expected, session.id, self.stream_output(session)[-300:]))

    def type(self, session, data):
        """Send keystrokes: one binary frame."""
        self.send_binary(data.encode() if isinstance(data, str) else data, session)

    # ---------------------------------------------------------- acting

    def send(self, obj, session=None):
        """Send a text: `obj` as it is when a str, else its compact JSON."""
        text = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
        self._call(self._session(session).ws.send(text), 10)

    def send_binary(self, data, session=None):
        self._call(self._session(session).ws.send(bytes(data)), 10)

    def ping(self, data=b"", session=None):
        data = data.encode() if isinstance(data, str) else bytes(data)
        ws = self._session(session).ws
        self._call(ws.write_frame(True, OP_PING, data), 10)

    def close(self, code=1000, reason="", session=None):
        """Start the closing handshake and wait until it is over (the library
        gives up after 5 s without the agent's answer)."""
        s = self._session(session)
        self._call(s.ws.close(code, reason), 15)
        self.wait_disconnected(s, 15)

    def stall(self, session, stalled=True):
        """Stop reading the session's socket (a manager that hangs or a link
        that stops), or with stalled=False read it again."""
        self._call(self._set_stalled(session, stalled), 10)

    async def _set_stalled(self, session, stalled):
        session.ws.set_stalled(stalled)

    def drop(self, session=None):
        """Abort the TCP connection: no close frame, no TLS close."""
        s = self._session(session)
        self._loop.call_soon_threadsafe(s.ws.transport.abort)
        self.wait_disconnected(s, 10)

    # ------------------------------------------------------- internals

    def _session(self, session):
        if session is not None:
            return session
        s = self.current
        if s is None or s.closed:
            raise RuntimeError("no open /manager session")
        return s

    def _call(self, coro, timeout):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def _wait(self, ready, timeout, what, show_received=False):
        with self._cond:
            value = self._cond.wait_for(ready, timeout)
            if not value:
                extra = ""
                if show_received:
                    extra = "; received: %s" % [t for s in self.sessions for t in s.received][-20:]
                raise AssertionError("manager simulator: timed out after %.1fs waiting for %s%s"
                                     % (timeout, what, extra))
            return value

    def _notify(self, kind, session, data=None):
        with self._cond:
            self._cond.notify_all()
        if self.on_event is not None:
            self.on_event(kind, session, data)

    def _run_loop(self):
        if self.netns:
            # The namespace is the thread's: its listener lives there.
            from tests.link.rig import setns
            setns(self.netns)
        self._loop.run_forever()

    def _shutdown_loop(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._loop = self._thread = self._server = None

    async def _start(self, port):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.certfile, self.keyfile)
        protocol = type("Protocol", (_Protocol,), {"sim": self})
        self._server = await serve(
            self._handle, self.host, port, ssl=ctx, create_protocol=protocol,
            max_size=MAX_MESSAGE_SIZE, max_queue=None, ping_interval=None,
            close_timeout=5, compression=None,
        )
        if self.ping_every:
            self._pinger = asyncio.create_task(self._ping_loop())
        return self._server.sockets[0].getsockname()[1]

    async def _stop(self):
        if self._pinger is not None:
            self._pinger.cancel()
            self._pinger = None
        self._server.close()
        await self._server.wait_closed()

    def _screen_request(self, path, headers):
        parts = urlsplit(path)
        req = Request(path=parts.path, query={k: v[0] for k, v in parse_qs(parts.query).items()},
                      raw_query=parts.query, headers=dict(headers.raw_items()), time=time.time())
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()
        if self.refusing:
            return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"Service Unavailable\n"
        if parts.path not in self.routes:
            return http.HTTPStatus.NOT_FOUND, [], b"Not Found\n"
        return None

    async def _handle(self, ws):
        parts = urlsplit(ws.path)
        with self._cond:
            session = Session(id=len(self.sessions) + 1, path=parts.path,
                              query={k: v[0] for k, v in parse_qs(parts.query).items()},
                              raw_query=parts.query, headers=dict(ws.request_headers.raw_items()), ws=ws)
            self.sessions.append(session)
        self._notify("connect", session)
        try:
            await self.routes[parts.path](self, session)
        except ConnectionClosed:
            pass
        finally:
            if ws.open:
                await ws.close()
            await ws.wait_closed()
            with self._cond:
                session.closed = True
                session.close_code = ws.close_code
                session.close_reason = ws.close_reason
                session.close_frame_received = ws.close_rcvd is not None
            self._notify("close", session, session.close_code)

    def _on_control(self, ws, opcode, data):
        with self._cond:
            session = next((s for s in self.sessions if s.ws is ws), None)
            if session is None:
                return
            (session.pongs if opcode == OP_PONG else session.pings).append(data)
        self._notify("pong" if opcode == OP_PONG else "ping", session, data)

    async def _ping_loop(self):
        n = 0
        while True:
            await asyncio.sleep(self.ping_every)
            if self.silent:
                continue
            n += 1
            with self._cond:
                open_ = [s for s in self.sessions if not s.closed]
            for s in open_:
                try:
                    await s.ws.write_frame(True, OP_PING, b"%d" % n)
                except Exception:  # the session is going away; its handler records that
                    continue
                with self._cond:
                    s.pings_sent += 1
                    self._cond.notify_all()


async def record_messages(sim, session):
    """Route handler: record every message until the connection ends."""
    async for msg in session.ws:
        kind = "text" if isinstance(msg, str) else "binary"
        with sim._cond:
            (session.received if kind == "text" else session.received_binary).append(msg)
        sim._notify(kind, session, msg)


_manager_route = record_messages


# ---------------------------------------------------------------- by hand


def main(argv=None):
    from pathlib import Path

    from .certs import ensure_certs

    ap = argparse.ArgumentParser(prog="python3 -m tests.sim.manager", description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=8443)
    ap.add_argument("--certdir", required=True, help="where the test CA and certificates are (made if absent)")
    ap.add_argument("--ping-every", type=float, default=5.0, help="seconds between pings (0: none)")
    opts = ap.parse_args(argv)
    certs = ensure_certs(Path(opts.certdir))

    def stamp():
        return time.strftime("%H:%M:%S") + ".%03d" % (time.time() % 1 * 1000)

    def show(kind, session, data):
        if kind == "text":
            print("%s [%d] <- %s" % (stamp(), session.id, data.rstrip("\n")), flush=True)
        elif kind == "connect":
            print("%s [%d] connected: %s?%s" % (stamp(), session.id, session.path, session.raw_query), flush=True)
        elif kind == "close":
            print("%s [%d] closed (code %s)" % (stamp(), session.id, data), flush=True)
        else:
            print("%s [%d] %s %r" % (stamp(), session.id, kind, data), flush=True)

    sim = ManagerSim(certs.server_cert, certs.server_key, ping_every=opts.ping_every or None, on_event=show)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # stop cleanly through `finally`
    port = sim.start(opts.port)
    print("manager simulator on %s" % sim.url(), flush=True)
    print("the agent must trust: %s" % certs.ca_cert, flush=True)
    print("type a line to send it to the agent", flush=True)
    try:
        for line in sys.stdin:
            line = line.rstrip("\n")
            if not line:
                continue
            try:
                sim.send(line)
                print("%s -> %s" % (stamp(), line), flush=True)
            except RuntimeError as e:
                print("not sent: %s" % e, flush=True)
        threading.Event().wait()  # stdin closed: keep serving until interrupted
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return 0 if port else 1


if __name__ == "__main__":
    sys.exit(main())
