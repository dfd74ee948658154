"""What keeps another web page, another host or an unauthenticated caller
from driving the console (it opens root shells on routers)."""

import asyncio
import base64
import subprocess

import aiohttp
import pytest

from conftest import REPO_ROOT

EVIL = "http://evil.example"


def test_refuses_a_foreign_origin_or_host(console):
    own = console.page
    cases = [
        # (method, path, headers, expected status)
        ("POST", "/api/devices/X/reboot", {"Origin": EVIL}, 403),
        ("POST", "/api/devices/X/reboot", {"Origin": "null"}, 403),
        ("POST", "/api/devices/X/reboot", {"Origin": own.replace("127.0.0.1", "localhost")}, 403),
        ("DELETE", "/api/devices/X/tunnels/t", {"Origin": EVIL}, 403),
        # DNS rebinding: the page's own origin under another name.
        ("GET", "/api/devices", {"Host": "evil.example:%d" % console.page_port}, 403),
        ("POST", "/api/devices/X/reboot", {"Host": "evil.example:%d" % console.page_port,
                                           "Origin": "http://evil.example:%d" % console.page_port}, 403),
        # What the page itself and curl send get through to the API.
        ("POST", "/api/devices/X/reboot", {"Origin": own}, 404),
        ("POST", "/api/devices/X/reboot", {}, 404),
        ("GET", "/api/devices", {"Host": "localhost:%d" % console.page_port}, 200),
    ]
    for method, path, headers, want in cases:
        status, _ = console.call(method, path, b"{}", headers=dict(headers, **{"Content-Type": "application/json"}))
        assert status == want, (method, path, headers, status)

    async def ws(origin):
        async with aiohttp.ClientSession() as http:
            try:
                async with http.ws_connect(console.page.replace("http", "ws") + "/api/devices/X/terminal",
                                           headers={"Origin": origin}):
                    return 101
            except aiohttp.WSServerHandshakeError as e:
                return e.status
    assert asyncio.run(ws(EVIL)) == 403
    assert asyncio.run(ws(console.page)) == 404  # through the guard: no such device


def test_page_never_inserts_html():
    js = (REPO_ROOT / "console/static/console.js").read_text()
    for sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("):
        assert sink not in js, sink


def test_password(start_console):
    c = start_console(extra=["--password", "s3cret"])
    basic = "Basic " + base64.b64encode(b"any:s3cret").decode()
    for headers, want in [({}, 401), ({"Authorization": "Bearer wrong"}, 401), ({"Authorization": "Bearer s3cret"}, 200),
                          ({"Authorization": basic}, 200)]:
        status, _ = c.call("GET", "/api/devices", headers=headers)
        assert status == want, headers


@pytest.mark.parametrize("host", ["0.0.0.0", "192.0.2.10", "::"])
def test_listening_beyond_loopback_needs_a_password(host, tmp_path):
    r = subprocess.run(["/usr/bin/python3", "-m", "console", "--state", str(tmp_path / "s"), "--host", host],
                       cwd=REPO_ROOT, capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "--password" in r.stderr
