"""The agents' side: the manager session of each device (/manager), and
the file and terminal streams it opens when asked (/files, /streams)."""

import asyncio
import logging
import time

from aiohttp import WSMsgType, web

from . import protocol
from .devices import FilesSession
from .masking import mask_secrets

log = logging.getLogger("console")

AGENT_FRAME_MAX = 16 << 20  # what the console takes from an agent in one message


# How long a session that has another one's serial waits for the old one to
# answer a ping: a live router answers within a round trip, and a router
# whose link died silently dials again only after its own time-outs.
TAKEOVER_WAIT = 4.0


class Session:
    """One /manager connection, and what shows that its peer is there."""

    def __init__(self, ws, peer):
        self.ws = ws
        self.peer = peer
        self.heard_at = time.monotonic()  # any frame at all, pongs included
        self.heard = asyncio.Event()
        self.end = None  # how the console ended it, when it did

    def on_frame(self):
        self.heard_at = time.monotonic()
        self.heard.set()

    async def answers_ping(self, wait):
        """Whether the peer sends anything (a pong at least) within `wait` s."""
        self.heard.clear()
        try:
            await self.ws.ping()
            await asyncio.wait_for(self.heard.wait(), wait)
            return True
        except (asyncio.TimeoutError, ConnectionError, RuntimeError):
            return False

    def close(self, end, code=1000, message=b""):
        """Ends the session (once) and says why, for the device's record."""
        if self.end is None:
            self.end = end
        return self.ws.close(code=code, message=message)


class AgentSide:
    def __init__(self, console):
        self.console = console
        self.live = {}  # WebSocketResponse -> Session

    async def manager_endpoint(self, request):
        # Pings are the console's own (keepalive): aiohttp's heartbeat gives
        # a pong only half the ping period, which a slow lossy uplink misses.
        ws = web.WebSocketResponse(max_msg_size=AGENT_FRAME_MAX, autoping=False)
        await ws.prepare(request)
        if self.console.stopping:
            await ws.close(code=1001, message=b"console stopping")
            return ws
        self.console.sessions.add(asyncio.current_task())
        peer = request.remote
        session = self.live[ws] = Session(ws, peer)
        keepalive = asyncio.create_task(self.keepalive(session), name="keepalive-%s" % peer)
        device = None
        reason = "closed"
        try:
            async for msg in ws:
                session.on_frame()
                if msg.type == WSMsgType.PING:
                    await ws.pong(msg.data)
                    continue
                if msg.type != WSMsgType.TEXT:
                    if msg.type == WSMsgType.BINARY:
                        log.warning("binary frame from %s on /manager ignored", peer)
                    continue
                kind = protocol.parse_text(msg.data)
                if kind[0] == "bad" and device is None:
                    log.warning("text from %s ignored: %s", peer, kind[1])
                elif kind[0] == "register":
                    serial, attrs = kind[1], kind[2]
                    if self.console.show_messages or device is None:
                        print("%s <- %s" % (serial, shown(msg.data)), flush=True)
                    if device is not None and device.serial == serial and device.ws is ws:
                        device.attach(ws, peer, attrs)
                        device.note("in", protocol.loads(msg.data))
                        continue
                    if device is not None:
                        device.detach(ws, "registered again as %s" % serial)
                        device = None
                    refused = await self.admit(session, serial)
                    if not refused and self.console.fleet.get(serial) is None:
                        refused = "removed while it waited"
                    if refused:
                        log.warning("device %s from %s refused: %s", serial, peer, refused)
                        await session.close("refused: %s" % refused, 1008, b"refused")
                        break
                    device = self.console.fleet.get(serial)
                    device.attach(ws, peer, attrs)
                    device.note("in", protocol.loads(msg.data))
                    log.info("device %s registered from %s", serial, peer)
                elif device is None:
                    log.warning("message before registration from %s ignored", peer)
                elif kind[0] == "bad":
                    device.note("event", {"type": "BadMessage", "data": {"reason": kind[1]}})
                else:
                    if self.console.show_messages:
                        print("%s <- %s" % (device.serial, shown(msg.data)), flush=True)
                    device.on_message(kind[1])
            reason = session.end or ended(ws)
        except Exception as e:
            reason = "session failed: %s" % e
            log.exception("session of %s", device.serial if device else peer)
        finally:
            keepalive.cancel()
            self.live.pop(ws, None)
            self.console.sessions.discard(asyncio.current_task())
            if device is not None and device.detach(ws, reason):
                log.info("device %s disconnected: %s", device.serial, reason)
        return ws

    async def admit(self, session, serial):
        """None when `session` may serve `serial` (which then exists in the
        fleet), else why not."""
        refused = self.console.admission.admit(serial, session.peer)
        if refused:
            return refused
        device = self.console.fleet.get(serial)
        async with device.takeover:
            old = self.live.get(device.ws) if device.ws is not None else None
            if old is None:
                return None
            # Anyone can register any serial: the live session keeps the
            # device unless it is dead.  A router whose link died silently
            # gets back in at its next dial, when the old one stays mute.
            if await old.answers_ping(TAKEOVER_WAIT):
                log.warning("device %s: a second session from %s refused; the live one from %s answers",
                            serial, session.peer, old.peer)
                return "device %s has a live session from %s" % (serial, old.peer)
            if device.ws is old.ws:
                end = "no answer to a ping when a new session from %s came" % session.peer
                device.detach(old.ws, end)
                log.info("device %s: the session from %s replaced by a new one", serial, old.peer)
                # Its close may take the whole close timeout: it must not hold this one.
                self.console.background(old.close(end, 1000, b"replaced"))
        return None

    async def keepalive(self, session):
        """Pings the agent (which watches that pings keep coming) and ends a
        session it has heard nothing on for pong_wait: as long as the
        agent's own read time-out, so a slow lossy link where a ping or a
        pong goes missing now and then is not cut sooner than the agent
        itself would cut it."""
        every, wait = self.console.opts.ping_every, self.console.opts.pong_wait
        if not every:
            return
        while not session.ws.closed:
            await asyncio.sleep(min(every, wait))
            silent = time.monotonic() - session.heard_at
            if silent >= wait:
                log.warning("session from %s: nothing heard for %.0f s; closing it", session.peer, silent)
                await session.close("no answer to pings for %g s" % wait, 1001, b"no pong")
                return
            try:
                await session.ws.ping()
            except (ConnectionError, RuntimeError):
                return

    def _stream_device(self, request):
        serial = request.query.get("clientId", "")
        return self.console.fleet.get(serial), request.query.get("streamId", "")

    async def files_endpoint(self, request):
        device, stream_id = self._stream_device(request)
        ws = web.WebSocketResponse(max_msg_size=AGENT_FRAME_MAX)
        await ws.prepare(request)
        if device is None or stream_id not in device.files_waiters:
            await ws.close(code=1008, message=b"no such file stream session")
            return ws
        session = FilesSession(ws)
        device.files_connected(stream_id, session)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    # Waits while the reader is behind: the device's sending
                    # waits on this socket in turn.
                    await session.on_frame(msg.data)
        finally:
            session.closed.set()
            session.fail("the device closed the file stream session")
            if device.files.get(stream_id) is session:
                del device.files[stream_id]
        return ws

    async def streams_endpoint(self, request):
        device, stream_id = self._stream_device(request)
        ws = web.WebSocketResponse(max_msg_size=AGENT_FRAME_MAX)
        await ws.prepare(request)
        fut = device.streams.get(stream_id) if device is not None else None
        if fut is None or fut.done():
            await ws.close(code=1008, message=b"no such terminal")
            return ws
        finished = asyncio.get_running_loop().create_future()
        fut.set_result((ws, finished))
        # The terminal's bridge reads this socket; the handler lives as long.
        await finished
        return ws


def shown(text):
    """A text from an agent as printed: secrets masked."""
    try:
        return protocol.encode(mask_secrets(protocol.loads(text))).rstrip("\n")
    except ValueError:
        return text.rstrip("\n")


def ended(ws):
    """How a session the console did not end came to its end."""
    if ws.close_code not in (None, 1006):
        return "closed by the device (code %s)" % ws.close_code
    e = ws.exception()
    return "connection lost" + (": %s" % (str(e) or type(e).__name__) if e is not None else "")
