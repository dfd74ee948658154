"""The terminal bridge's keep-alive towards the agent, which ends a stream
on which the manager sent nothing for 300 s."""

import asyncio
import time

import pytest
from aiohttp import WSMsgType

from console import terminal

AGENT_IDLE_LIMIT = 300.0


@pytest.mark.parametrize("env, period", [(None, terminal.KEEPALIVE), ("250", 0.25), ("0", terminal.KEEPALIVE),
                                         ("soon", terminal.KEEPALIVE)])
def test_the_period_and_its_test_seam(monkeypatch, env, period):
    if env is None:
        monkeypatch.delenv("CONSOLE_TERM_KEEPALIVE_MS", raising=False)
    else:
        monkeypatch.setenv("CONSOLE_TERM_KEEPALIVE_MS", env)
    assert terminal.keepalive_period() == period
    # Several chances within the agent's limit, so one late or slow send
    # does not lose the stream.
    assert terminal.KEEPALIVE <= AGENT_IDLE_LIMIT / 4


class Socket:
    """Enough of an aiohttp WebSocket for the bridge: messages to hand out,
    and what was sent to it, with when."""

    def __init__(self):
        self.incoming = asyncio.Queue()
        self.sent = []
        self.closed = False

    def __aiter__(self):
        return self

    async def __anext__(self):
        msg = await self.incoming.get()
        if msg is None:
            raise StopAsyncIteration
        return msg

    async def send_bytes(self, data):
        self.sent.append((time.monotonic(), data))

    async def close(self):
        self.closed = True


class Msg:
    def __init__(self, data):
        self.type, self.data = WSMsgType.BINARY, data


def test_empty_messages_only_while_the_page_is_silent(monkeypatch):
    monkeypatch.setenv("CONSOLE_TERM_KEEPALIVE_MS", "200")

    async def run():
        page, agent = Socket(), Socket()
        bridge = asyncio.create_task(terminal.Terminals(None).bridge(None, "term-1", page, agent))
        t0 = time.monotonic()
        # Keys every 50 ms for half a second, then silence for a second.
        for _ in range(10):
            await page.incoming.put(Msg(b"k"))
            await asyncio.sleep(0.05)
        typed = time.monotonic()
        await asyncio.sleep(1.0)
        await page.incoming.put(None)
        await bridge
        return t0, typed, agent.sent

    t0, typed, sent = asyncio.run(run())
    keys = [t for t, data in sent if data == b"k"]
    pings = [t for t, data in sent if data == b""]
    assert len(keys) == 10 and [t for t in pings if t < typed] == [], sent
    # After the last key: one every 0.2 s, the first 0.2 s after that key.
    assert 3 <= len(pings) <= 6, pings
    assert pings[0] - keys[-1] >= 0.19 and all(b - a >= 0.19 for a, b in zip(pings, pings[1:])), (keys, pings)
