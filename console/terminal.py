"""The terminal bridge: a page's WebSocket joined to a remote shell the
device opens as a stream of its own (/streams)."""

import asyncio
import contextlib
import json
import os
import time
import uuid

from aiohttp import WSMsgType, web

from .devices import DeviceGone
from .webutil import Handlers


# The agent ends a terminal stream on which the manager sent nothing for
# 300 s, even while the shell prints: a terminal left showing a log would
# die after five minutes.  An empty binary message counts as a message and
# writes nothing to the shell.
KEEPALIVE = 60.0


def keepalive_period():
    """Seconds of silence towards the agent after which the bridge sends
    its keep-alive: KEEPALIVE, or the milliseconds in
    CONSOLE_TERM_KEEPALIVE_MS when set (a test seam, as the agent's
    TERM_INACTIVITY_MS)."""
    text = os.environ.get("CONSOLE_TERM_KEEPALIVE_MS", "")
    try:
        ms = int(text)
    except ValueError:
        return KEEPALIVE
    return ms / 1000 if ms > 0 else KEEPALIVE


class Terminals(Handlers):
    async def api_terminal(self, request):
        d = self.device(request, connected=False)
        page = web.WebSocketResponse(max_msg_size=1 << 20, heartbeat=30)
        await page.prepare(request)
        # Said on the socket: a browser learns nothing of a refused upgrade.
        if not d.connected:
            await page.send_str(json.dumps({"type": "error", "text": "no terminal: device %s is not connected"
                                            % d.serial}))
            await page.close()
            return page
        stream_id = "term-" + uuid.uuid4().hex[:12]
        fut = d.streams[stream_id] = asyncio.get_running_loop().create_future()
        finished = None
        try:
            r = await d.ask("OpenRshSession", {"streamId": stream_id}, 20)
            if not r.answers or r.answers[-1].get("state") != "Completed":
                await page.send_str(json.dumps({"type": "error", "text": "the device refused the terminal: %s"
                                                % (r.answers[-1].get("data") if r.answers else "no answer")}))
                return page
            agent, finished = await asyncio.wait_for(fut, 20)
            r = await d.ask("StartRshTransfer", {"streamId": stream_id}, 20)
            if not r.answers or r.answers[-1].get("state") != "Completed":
                await page.send_str(json.dumps({"type": "error", "text": "the shell did not start"}))
                return page
            await page.send_str(json.dumps({"type": "ready", "streamId": stream_id}))
            await self.bridge(d, stream_id, page, agent)
        except (asyncio.TimeoutError, DeviceGone) as e:
            if not page.closed:
                await page.send_str(json.dumps({"type": "error", "text": "no terminal: %s" % (e or "timed out")}))
        finally:
            d.streams.pop(stream_id, None)
            if finished is not None and not finished.done():
                finished.set_result(None)
            if d.connected:
                with contextlib.suppress(Exception):
                    await d.send("CloseRshSession", {"streamId": stream_id})
            if not page.closed:
                await page.close()
        return page

    async def bridge(self, d, stream_id, page, agent):
        last_sent = [time.monotonic()]

        async def send(data):
            await agent.send_bytes(data)
            last_sent[0] = time.monotonic()

        async def to_agent():
            async for msg in page:
                if msg.type == WSMsgType.BINARY:
                    await send(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    try:
                        ctl = json.loads(msg.data)
                    except ValueError:
                        continue
                    if not isinstance(ctl, dict):
                        continue
                    if ctl.get("type") == "input" and isinstance(ctl.get("data"), str):
                        await send(ctl["data"].encode())
                    elif ctl.get("type") == "resize":
                        cols, rows = ctl.get("cols"), ctl.get("rows")
                        if all(isinstance(v, int) and 0 < v < 1000 for v in (cols, rows)):
                            await d.send("SetTerminalSize", {"streamId": stream_id, "columns": cols, "rows": rows})

        async def to_page():
            async for msg in agent:
                if msg.type == WSMsgType.BINARY:
                    await page.send_bytes(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    await page.send_bytes(msg.data.encode())

        async def keep_alive():
            period = keepalive_period()
            while True:
                idle = time.monotonic() - last_sent[0]
                if idle >= period:
                    await send(b"")
                    idle = 0
                await asyncio.sleep(period - idle)

        tasks = [asyncio.create_task(to_agent(), name="term-in-" + stream_id),
                 asyncio.create_task(to_page(), name="term-out-" + stream_id)]
        # Not among the tasks whose end ends the bridge.
        pinger = asyncio.create_task(keep_alive(), name="term-keepalive-" + stream_id)
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for t in tasks + [pinger]:
                t.cancel()
            await asyncio.gather(*tasks, pinger, return_exceptions=True)
            if not agent.closed:
                await agent.close()
