"""Who gets a device's session: pending devices wait for a person, a live
session is not taken over, and a flood of serials is held back.  Impostors
are plain WebSocket clients that register a serial."""

import asyncio
import json
import ssl
import time

import aiohttp
import pytest

from conftest import DEFAULT_SERIAL, wait_until

SN = DEFAULT_SERIAL
D = "/api/devices/" + SN


def register_text(serial):
    return json.dumps({"@class": "com.tessaly.ws.common.ClientConnect", "clientId": serial,
                       "clientAttributes": {"serialNumber": serial}})


class Impostor:
    """A client on the agent port that registers `serial`; it answers pings
    only while `answering` (a silent one is a router whose link died)."""

    def __init__(self, console, serial, answering=True):
        self.console, self.serial, self.answering = console, serial, answering

    async def __aenter__(self):
        ctx = ssl.create_default_context(cafile=self.console.ca)
        self.http = aiohttp.ClientSession()
        self.ws = await self.http.ws_connect(self.console.agent_url, ssl=ctx, autoping=self.answering,
                                             heartbeat=None)
        await self.ws.send_str(register_text(self.serial))
        self.reader = asyncio.create_task(self._read()) if self.answering else None
        return self

    async def _read(self):
        async for _ in self.ws:
            pass

    async def closed(self, timeout):
        """The close code once the console closed the session (None: still open)."""
        if self.reader is None:
            self.reader = asyncio.create_task(self._read())
        try:
            await asyncio.wait_for(asyncio.shield(self.reader), timeout)
        except asyncio.TimeoutError:
            return None
        return self.ws.close_code

    async def __aexit__(self, *exc):
        if self.reader is not None:
            self.reader.cancel()
        await self.ws.close()
        await self.http.close()


def registered(console, serial):
    return wait_until(lambda: (console.device(serial) or {}).get("connected") and console.device(serial), 30,
                      "%s to register" % serial, interval=0.1)


def test_a_new_device_is_pending_until_accepted_and_can_be_removed(start_console, connected):
    console = start_console(admission=True)
    agent = connected(console)
    d = console.device(SN)
    assert d["accepted"] is False and d["peer"] == "127.0.0.1"
    # Nothing is sent to it, nor kept of what it sends.
    status, body = console.call("POST", D + "/stats", {})
    assert status == 409 and "pending" in body["error"]
    assert [e["type"] for e in console.get(D + "/activity")["entries"]] == [
        "com.tessaly.ws.common.ClientConnect"]

    assert console.post(D + "/accept")["accepted"] is True
    r = console.post(D + "/stats")
    assert r["answers"][-1]["type"] == "StatsNotify"

    # Acceptance survives a restart; removal forgets the device, closes its
    # session, and when it dials again it is new: pending.
    agent.stop()
    console.stop()
    console = start_console(state=console.state, admission=True)
    assert console.device(SN)["accepted"] is True
    agent = connected(console)
    status, body = console.call("DELETE", D)
    assert status == 200 and console.device(SN) is None
    agent.stop()
    console.stop()
    assert "device %s removed" % SN in console.stderr()
    # Nothing of it is kept (it may have dialled again at once: pending).
    console = start_console(state=console.state, admission=True)
    assert console.device(SN) is None or console.device(SN)["accepted"] is False
    connected(console)
    assert console.device(SN)["accepted"] is False
    kept = [e["type"] for e in console.get(D + "/activity")["entries"]]
    assert "Accepted" not in kept and "StatsNotify" not in kept, kept


def test_a_live_session_is_not_taken_over(console, connected):
    connected(console)

    async def impostor():
        async with Impostor(console, SN) as imp:
            return await imp.closed(30)
    t0 = time.monotonic()
    assert asyncio.run(impostor()) == 1008
    assert time.monotonic() - t0 < 20
    # The device keeps its session and gets what is sent for it.
    assert console.device(SN)["connected"]
    assert console.post(D + "/stats")["answers"][-1]["type"] == "StatsNotify"
    wait_until(lambda: "a second session from 127.0.0.1 refused; the live one from 127.0.0.1 answers"
               in console.stderr(), 10, "the refusal in the log")


def test_a_dead_session_gives_way_to_the_next_dial(console):
    def ends():
        entries = console.get("/api/devices/DEAD1/activity")["entries"]
        return [e["message"]["data"]["reason"] for e in entries if e["type"] == "Disconnected"]

    async def scenario():
        async with Impostor(console, "DEAD1", answering=False):
            await asyncio.to_thread(registered, console, "DEAD1")
            t0 = time.monotonic()
            async with Impostor(console, "DEAD1") as again:
                # Let in once the mute one failed its ping: a few seconds.
                await asyncio.to_thread(wait_until, ends, 20, "the old session's end", 0.1)
                assert 2 < time.monotonic() - t0 < 15
                assert await again.closed(0.5) is None
                assert console.device("DEAD1")["connected"]
    asyncio.run(scenario())
    assert ends()[:1] == ["no answer to a ping when a new session from 127.0.0.1 came"]


@pytest.mark.parametrize("extra, refused", [
    # At most 3 wait at once: the 4th is refused.
    (["--max-pending", "3", "--new-per-minute", "0"], ["N4", "N5"]),
    # One address registers at most 2 new serials a minute.
    (["--new-per-minute", "2"], ["N3", "N4", "N5"]),
])
def test_caps_on_new_devices(start_console, extra, refused):
    console = start_console(extra=extra, admission=True)

    async def flood():
        codes = {}
        for n in range(1, 6):
            async with Impostor(console, "N%d" % n) as imp:
                codes["N%d" % n] = await imp.closed(1.5)
        return codes
    codes = asyncio.run(flood())
    assert sorted(s for s, code in codes.items() if code == 1008) == refused, codes
    listed = {d["serial"] for d in console.get("/api/devices")["devices"]}
    assert listed == {"N%d" % n for n in range(1, 6)} - set(refused)
    assert "device %s from 127.0.0.1 refused" % refused[0] in console.stderr()


def test_an_accepted_device_is_never_held_back_by_the_caps(start_console, connected):
    console = start_console(extra=["--new-per-minute", "2", "--max-pending", "1"], admission=True)
    agent = connected(console)
    console.post(D + "/accept")
    agent.stop()

    async def scenario():
        async with Impostor(console, "OTHER") as imp:
            assert await imp.closed(1.5) is None  # pending: both caps now full
            # The accepted device dials again from the same address.
            await asyncio.to_thread(connected, console)
            assert await imp.closed(0.1) is None
    asyncio.run(scenario())
    assert console.post(D + "/stats")["answers"][-1]["type"] == "StatsNotify"


def test_a_quiet_link_is_given_the_agents_read_timeout_and_each_end_is_recorded(start_console, connected):
    # Pings every second; a session stays while anything at all is heard
    # within 6 s (a slow lossy uplink loses pongs now and then).
    console = start_console(extra=["--ping-every", "1", "--pong-wait", "6"])

    def ends(serial):
        entries = console.get("/api/devices/%s/activity" % serial)["entries"]
        return [e["message"]["data"]["reason"] for e in entries if e["type"] == "Disconnected"]

    async def mute():
        async with Impostor(console, "MUTE1", answering=False):
            await asyncio.to_thread(registered, console, "MUTE1")
            t0 = time.monotonic()
            await asyncio.sleep(3.5)  # three pings unanswered: still in
            assert console.device("MUTE1")["connected"]
            await asyncio.to_thread(wait_until, lambda: ends("MUTE1"), 20, "the mute session's end", 0.1)
            assert 5 < time.monotonic() - t0 < 15
    asyncio.run(mute())
    assert ends("MUTE1") == ["no answer to pings for 6 s"]

    agent = connected(console)
    agent.stop()
    wait_until(lambda: ends(SN), 20, "the agent's end")
    assert ends(SN)[0].startswith(("closed by the device (code", "connection lost")), ends(SN)
