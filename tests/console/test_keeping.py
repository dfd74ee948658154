"""What the console keeps of what passes through it: secrets never, and of
what an agent sends, no more than its caps."""

import asyncio
import json
import os
import socket
import ssl
import time

import aiohttp

from conftest import DEFAULT_SERIAL, wait_until

SN = DEFAULT_SERIAL
D = "/api/devices/" + SN


def test_secrets_are_masked_in_the_activity_the_output_and_the_file(start_console, connected):
    console = start_console(extra=["--show-messages"])
    connected(console)

    def ask(path, body):
        # Refused or not (422 or 200), the answers carry what was sent.
        status, content = console.call("POST", path, body)
        assert status in (200, 422), (path, status, content)
        return content

    answers = [
        ask(D + "/activation", {"activationKey": "K-SECRET-1", "activationState": "ACTIVATED"}),
        ask(D + "/config", {"web": {"pass": "pw-SECRET-2"}}),
        ask(D + "/tunnels", {"name": "t1", "command": "[Hub BRIDGE,CascadePasswordSet t1 "
                             "/PASSWORD:tun-SECRET-3 /TYPE:standard]"}),
        ask(D + "/requests", {"type": "ExecuteRemoteCommand", "data": {"cmd": ["vpncmd", "/PASSWORD=cmd-SECRET-4"]}}),
    ]
    # The device now holds the web password: it comes back in its configuration.
    console.get(D + "/config?refresh=1")
    revealed = {(s["section"], s["key"]): s["value"] for s in console.get(D + "/config?reveal=1")["settings"]}[
        "web", "pass"]
    assert revealed and revealed != "******"
    activity = json.dumps(console.get(D + "/activity")["entries"])
    assert "GetConfigurationResponse" in activity and "/PASSWORD:******" in activity
    console.stop()
    shown = [activity, json.dumps(answers), console.out_path.read_text()]
    stored = b"".join(p.read_bytes() for p in console.state.rglob("console.sqlite3*"))
    assert b"SetActivation" in stored and b"CascadePasswordSet" in stored
    for secret in ["SECRET-%d" % n for n in range(1, 5)] + [revealed]:
        for where, text in zip(("activity", "answers", "output"), shown):
            assert secret not in text, (secret, where)
        assert secret.encode() not in stored, secret


async def flood(console, serial, count, size):
    """A client that registers `serial` and sends `count` notifications of
    `size` bytes each."""
    ctx = ssl.create_default_context(cafile=console.ca)
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(console.agent_url, ssl=ctx) as ws:
            await ws.send_str(json.dumps({"@class": "com.tessaly.ws.common.ClientConnect", "clientId": serial,
                                          "clientAttributes": {"serialNumber": serial}}))
            for n in range(count):
                await ws.send_str(json.dumps({"@class": "com.velmora.device.messages.DeviceMessage",
                                              "type": "FaultNotify", "requestId": "", "deviceId": serial,
                                              "state": "None", "partial": False,
                                              "data": {"n": n, "blob": "x" * size}}))
            await ws.send_str(json.dumps({"@class": "com.velmora.device.messages.DeviceMessage",
                                          "type": "FaultNotify", "requestId": "", "deviceId": serial,
                                          "state": "None", "partial": False, "data": {"last": True}}))
            def last():
                entries = console.get("/api/devices/%s/activity?since=%d" % (serial, count))["entries"]
                return any((e["message"].get("data") or {}).get("last") for e in entries)
            await asyncio.to_thread(wait_until, last, 60, "the last one")


def test_what_an_agent_sends_is_kept_within_caps(console):
    # 40 messages of 4 MiB: 160 MiB sent.
    asyncio.run(flood(console, "FLOOD1", 40, 4 << 20))
    entries = console.get("/api/devices/FLOOD1/activity")["entries"]
    big = [e for e in entries if e["type"] == "FaultNotify" and "last" not in (e["message"].get("data") or {})]
    assert len(big) == 40
    assert all(e["message"]["summary"].startswith("message of ") and len(e["message"]["head"]) <= 1024
               for e in big)
    assert len(json.dumps(entries)) < 1 << 20
    rss = int(next(line.split()[1] for line in open("/proc/%d/status" % console.proc.pid)
                   if line.startswith("VmRSS:")))
    assert rss < 150 << 10, "console holds %d kB" % rss
    console.stop()
    on_disk = sum(p.stat().st_size for p in console.state.rglob("console.sqlite3*"))
    assert on_disk < 8 << 20, on_disk


def rss_kb(pid):
    return int(next(line.split()[1] for line in open("/proc/%d/status" % pid) if line.startswith("VmRSS:")))


def test_a_slow_download_is_held_in_bounded_memory_and_freed_when_the_reader_goes(console, connected, tmp_path):
    connected(console)
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        for _ in range(48):
            f.write(os.urandom(1 << 20))
    base = rss_kb(console.proc.pid)
    # A reader that takes a little and then stops reading, its socket
    # buffer small: what the device sends must wait, not pile up.
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    sock.connect(("127.0.0.1", console.page_port))
    sock.sendall(("GET %s/files?path=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                  % (D, big, console.page_port)).encode())
    got = b""
    while len(got) < 256 << 10:
        got += sock.recv(64 << 10)
    assert got.startswith(b"HTTP/1.1 200")
    peak, deadline = 0, time.monotonic() + 6
    while time.monotonic() < deadline:
        peak = max(peak, rss_kb(console.proc.pid) - base)
        time.sleep(0.1)
    assert peak < 24 << 10, "the console grew by %d kB for a download of 48 MiB" % peak
    # The reader goes: the device's file session is closed, and the next
    # download does not wait for the first.
    sock.close()
    console.wait_message(SN, "CloseFileStreamSessionResponse", timeout=30)
    small = tmp_path / "small.bin"
    small.write_bytes(b"after")
    status, body = console.call("GET", D + "/files?path=%s" % small, raw=True, timeout=60)
    assert status == 200 and body == b"after"
