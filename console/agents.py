"""The agents' side: the manager session of each device (/manager), and
the file and terminal streams it opens when asked (/files, /streams)."""

import asyncio
import logging

from aiohttp import WSMsgType, web

from . import protocol
from .devices import FilesSession

log = logging.getLogger("console")

AGENT_FRAME_MAX = 16 << 20  # what the console takes from an agent in one message


class AgentSide:
    def __init__(self, console):
        self.console = console

    async def manager_endpoint(self, request):
        ws = web.WebSocketResponse(heartbeat=self.console.opts.ping_every or None, max_msg_size=AGENT_FRAME_MAX,
                                   autoping=True)
        await ws.prepare(request)
        if self.console.stopping:
            await ws.close(code=1001, message=b"console stopping")
            return ws
        self.console.sessions.add(asyncio.current_task())
        peer = request.remote
        device = None
        reason = "closed"
        try:
            async for msg in ws:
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
                        print("%s <- %s" % (serial, msg.data.rstrip("\n")), flush=True)
                    if device is not None and device.serial != serial:
                        device.detach(ws, "registered again as %s" % serial)
                    device = self.console.fleet.register(serial)
                    old = device.ws
                    if old is not None and old is not ws:
                        device.detach(old, "replaced by a new session")
                        log.info("device %s: the session from %s replaced by a new one", serial, device.peer)
                        # A device that dials again has often lost the old
                        # connection without a word: its close may take the
                        # whole close timeout, so it must not hold this one.
                        self.console.background(old.close(code=1000, message=b"replaced"))
                    device.attach(ws, peer, attrs)
                    device.note("in", protocol.loads(msg.data))
                    log.info("device %s registered from %s", serial, peer)
                elif device is None:
                    log.warning("message before registration from %s ignored", peer)
                elif kind[0] == "bad":
                    device.note("event", {"type": "BadMessage", "data": {"reason": kind[1]}})
                else:
                    if self.console.show_messages:
                        print("%s <- %s" % (device.serial, msg.data.rstrip("\n")), flush=True)
                    device.on_message(kind[1])
            reason = "closed (code %s)" % ws.close_code
        except Exception as e:
            reason = "session failed: %s" % e
            log.exception("session of %s", device.serial if device else peer)
        finally:
            self.console.sessions.discard(asyncio.current_task())
            if device is not None and device.detach(ws, reason):
                log.info("device %s disconnected: %s", device.serial, reason)
        return ws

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
                    session.on_frame(msg.data)
        finally:
            session.closed.set()
            for q in session.sequences.values():
                q.put_nowait(({"sequenceState": "COMPLETED_FAILED", "sequenceId": ""},
                              {"error": "the device closed the file stream session"}))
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
