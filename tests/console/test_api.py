"""The console's JSON API against the real agent on a simulated device: each
operation goes to the device and its effect is checked there."""

import asyncio
import gzip
import hashlib
import io
import json
import re
import uuid
import zipfile

import aiohttp
import pytest

from conftest import DEFAULT_SERIAL, wait_until

SN = DEFAULT_SERIAL
D = "/api/devices/" + SN


def test_registration_facts_and_statistics(console, connected, device):
    connected(console)
    d = console.device(SN)
    assert d["connected"] and d["firmware"] == "4.2.17"
    details = console.get(D)
    assert details["facts"]["serialNumber"] == SN and details["facts"]["version"] == "4.2.17"
    reg = console.wait_message(SN, "com.tessaly.ws.common.ClientConnect")
    assert reg["dir"] == "in" and reg["message"]["clientId"] == SN

    # Two answered GetStats give two points with the device's figures.
    for _ in range(2):
        r = console.post(D + "/stats")
        assert r["done"] and r["answers"][-1]["type"] == "StatsNotify", r
    points = console.get(D + "/stats")["points"]
    assert len(points) >= 2
    assert points[-1]["signal"] == 4 and points[-1]["cellRx"] == 8839211


def settings(console, query=""):
    return {(s["section"], s["key"]): s["value"] for s in console.get(D + "/config" + query)["settings"]}


def test_configuration_read_edit_and_change_reports(console, connected, device):
    connected(console)
    cfg = settings(console, "?refresh=1")
    assert cfg["lan", "ipaddr"] == "192.168.1.1" and cfg["web", "pass"] == "******"
    revealed = settings(console, "?reveal=1")["web", "pass"]
    assert revealed and revealed != "******"

    r = console.post(D + "/config", {"system": {"name": "pump-42"}, "lan": {"ipaddr": "192.168.5.1"}})
    assert [(a["state"], a["partial"]) for a in r["answers"]] == [("Pending", True), ("Completed", False)], r
    assert device.config()["system/name"] == "pump-42" and device.config()["lan/ipaddr"] == "192.168.5.1"
    assert settings(console)["system", "name"] == "pump-42"

    # Sections and keys travel as fields of their own: a name with a "/"
    # or one that is special to a script's objects stays what it is.
    odd = [{"section": "system", "key": "a/b", "value": "1"}, {"section": "__proto__", "key": "x", "value": "2"}]
    console.post(D + "/config", {"settings": odd})
    assert device.config()["system/a/b"] == "1" and device.config()["__proto__/x"] == "2"
    got = settings(console)
    assert got["system", "a/b"] == "1" and got["__proto__", "x"] == "2"

    # A change made on the router arrives as a notification and updates the table.
    device.update_config({"system/description": "changed on site"})
    wait_until(lambda: console.get(D + "/config")["changes"], 30, "the change report")
    reply = console.get(D + "/config")
    assert ("system", "description", "changed on site") in [
        (s["section"], s["key"], s["value"]) for c in reply["changes"] for s in c["settings"]]
    assert settings(console)["system", "description"] == "changed on site"

    # Settings are text; anything else is refused before it reaches the device.
    for bad in ({"web": {"port": 8080}}, {"settings": [{"section": "web", "key": "port", "value": 8080}]},
                {"settings": {"web": "port"}}):
        status, body = console.call("POST", D + "/config", bad)
        assert status == 400 and device.config()["web/port"] == "443", bad


def test_actions_and_ping(console, connected, device):
    device.install_path_program("date")
    connected(console)
    r = console.post(D + "/command", {"cmd": ["ping", "-c", "1", "127.0.0.1"]})
    assert "1 packets transmitted, 1 received" in r["answers"][-1]["data"]["stdout"], r
    # A refusal is an error of the API too, with the device's answer.
    status, r = console.call("POST", D + "/command", {"cmd": "ls /"})
    assert status == 422 and r["answers"][-1]["state"] == "Failed" and r["error"].startswith(
        "the device refused ExecuteRemoteCommand"), (status, r)

    r = console.post(D + "/time", {"date": "2025-06-01", "time": "12:34:56"})
    assert r["answers"][-1]["state"] == "Completed", r
    assert ["-s", "2025-06-01 12:34:56"] in [c["args"] for c in device.calls("/.sim/bin/date")]

    r = console.post(D + "/activation", {"activationKey": "k1", "activationState": "ACTIVATED"})
    assert r["answers"][-1]["type"] == "SetActivationResponse" and r["answers"][-1]["state"] == "Completed"

    console.post(D + "/reset-cell-stats")
    device.wait_for_call("/vlmr/bin/usageModify", ["reset_periodusage"], timeout=15)
    console.post(D + "/reboot")
    device.wait_for_call("/vlmr/scripts/reboot.sh", timeout=15)


def test_downloads_log_files_and_capture(console, connected, device, tmp_path):
    connected(console)
    status, log = console.call("GET", D + "/files?log=1", raw=True)
    assert status == 200 and b"syslogd started: BusyBox" in log

    content = bytes(range(256)) * 400 + b"tail"
    (tmp_path / "blob.bin").write_bytes(content)
    path = str(tmp_path / "blob.bin")
    for form, unpack in [("raw", lambda b: b), ("gzip", gzip.decompress),
                         ("zip", lambda b: zipfile.ZipFile(io.BytesIO(b)).read("blob.bin"))]:
        status, got = console.call("GET", D + "/files?path=%s&form=%s" % (path, form), raw=True)
        assert status == 200 and unpack(got) == content, form
    status, body = console.call("GET", D + "/files?path=/no/such/file")
    assert status == 502 and "Cannot open file" in body["error"], body

    c = console.post(D + "/capture", {"interface": "lo", "duration": 2, "filter": "port 443"})
    assert c["answer"]["data"]["status"] == "IN_PROGRESS", c
    args = device.wait_for_call("/.sim/bin/tcpdump")["args"]
    assert args[:2] == ["-i", "lo"] and args[-2:] == ["port", "443"]
    done = wait_until(lambda: console.get(D + "/capture")["capture"]["finished"], 30, "the capture's end")
    assert done["data"]["status"] == "COMPLETED" and done["data"]["seqId"] == c["seqId"]
    status, pcap = console.call("GET", D + "/capture.pcap", raw=True)
    assert status == 200 and pcap == bytes.fromhex("d4c3b2a1020004000000000000000000ffff000001000000")
    # Options in the filter would reach tcpdump's command line.
    status, _ = console.call("POST", D + "/capture", {"interface": "lo", "duration": 2, "filter": "-w /etc/x"})
    assert status == 400


def multipart(name, content):
    boundary = uuid.uuid4().hex
    body = (("--%s\r\nContent-Disposition: form-data; name=\"image\"; filename=\"%s\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode() + content
            + ("\r\n--%s--\r\n" % boundary).encode())
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


@pytest.mark.parametrize("tls", [False, True], ids=["loopback", "beyond-loopback"])
def test_firmware_upload_reaches_rebooting(start_console, connected, device, tls):
    # Beyond loopback the page is TLS from the console's CA, which the
    # device's download tool does not trust: the image comes over HTTP.
    console = start_console(extra=["--host", "0.0.0.0", "--page-name", "localhost"] if tls else [],
                            env={"CONSOLE_PASSWORD": "pw"} if tls else None)
    if tls:
        console.headers = {"Authorization": "Bearer pw"}
    connected(console)
    image = b"RLD50 image\x00\xff" * 5000
    body, headers = multipart("rld50-4.3.0.img", image)
    status, r = console.call("POST", D + "/firmware", body, headers=headers)
    assert status == 200, r
    assert r["data"]["secureDownloadUrl"].startswith("http://")
    rid = r["requestId"]
    done = wait_until(lambda: (lambda s: s if s["done"] else None)(console.get(D + "/requests/" + rid)), 60,
                      "the update's end")
    steps = [(a["state"], a["data"]["actionState"]) for a in done["answers"]]
    assert steps[-1] == ("Completed", "REBOOTING"), done
    assert device.path("/vlmr/rld50fwimage.img").read_bytes() == image
    sent = console.wait_message(SN, "UpdateFirmware")["message"]["data"]
    assert sent["downloadMD5"] == hashlib.md5(image).hexdigest() and sent["downloadSize"] == str(len(image))


async def terminal_session(console, origin):
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(console.page.replace("http", "ws") + D + "/terminal",
                                   headers={"Origin": origin}) as ws:
            async def until(pred, what):
                out = b""
                while not pred(out):
                    try:
                        msg = await asyncio.wait_for(ws.receive(), 30)
                    except asyncio.TimeoutError:
                        raise AssertionError("no %s within 30 s; got %r" % (what, out[-300:])) from None
                    if msg.type == aiohttp.WSMsgType.BINARY:
                        out += msg.data
                    elif msg.type == aiohttp.WSMsgType.TEXT:
                        ctl = json.loads(msg.data)
                        assert ctl["type"] == "ready", ctl
                        out += b"\0ready\0"
                    else:
                        raise AssertionError("terminal closed waiting for %s; got %r" % (what, out[-300:]))
                return out
            await until(lambda o: b"\0ready\0" in o and b"$ " in o, "the prompt")
            await ws.send_bytes(b"echo $((6*7))\n")
            # bash may switch bracketed paste off and on around the output
            await until(lambda o: re.search(rb"[\r\n]42\r\n", o), "42")
            await ws.send_str(json.dumps({"type": "resize", "cols": 100, "rows": 30}))
            # The size goes to the agent beside the stream, not in it: ask
            # until the shell sees it.
            for _ in range(30):
                await ws.send_bytes(b"stty size\n")
                # Typed ahead, the command's echo can run into its output.
                out = await until(lambda o: re.search(rb"\d+ \d+\r\n", o), "a size")
                if b"30 100" in out:
                    break
            else:
                raise AssertionError("the shell never saw the new size")


def test_terminal_through_streams(console, connected, device):
    connected(console)
    # Two at once, each with its own shell.
    async def both():
        await asyncio.gather(terminal_session(console, console.page), terminal_session(console, console.page))
    asyncio.run(both())
    assert len(device.logins()) == 2
    wait_until(lambda: console.wait_message(SN, "CloseRshSessionResponse"), 30, "the terminals to close")


def test_state_survives_a_restart(start_console, connected, tmp_path):
    first = start_console()
    agent = connected(first)
    first.post(D + "/stats")
    points = first.get(D + "/stats")["points"]
    assert points and points[-1]["signal"] is not None and points[-1]["time"] > 0
    agent.stop()
    wait_until(lambda: not first.device(SN)["connected"], 15, "the disconnection")
    first.stop()
    again = start_console(state=first.state)
    assert again.device(SN)["firmware"] == "4.2.17" and not again.device(SN)["connected"]
    assert again.get(D + "/stats")["points"] == points
    types = [e["type"] for e in again.get(D + "/activity")["entries"]]
    assert "GetStats" in types and "StatsNotify" in types and types[-1] == "Disconnected"
    # The agents' trust is kept: the same CA.
    assert again.ca == first.ca


def test_one_console_per_state_and_a_clean_stop(start_console, connected):
    first = start_console()
    connected(first)
    # A second console on the same files would fail its writes mid-session.
    with pytest.raises(AssertionError, match="exited with 1:\nconsole: another console is using the state"):
        start_console(state=first.state)
    # Stopped with the device connected: the agent dials again at once, and
    # its session's end is still recorded before the file is closed.
    assert first.stop() == 0
    assert "Traceback" not in first.stderr(), first.stderr()
    again = start_console(state=first.state)
    entries = again.get(D + "/activity")["entries"]
    ends = [e["message"]["data"]["reason"] for e in entries if e["type"] == "Disconnected"]
    assert ends[:1] == ["console stopping"], ends
