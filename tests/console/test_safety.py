"""What keeps another web page, another host or an unauthenticated caller
from driving the console (it opens root shells on routers)."""

import asyncio
import base64
import http.client
import os
import socket
import ssl
import stat
import subprocess

import aiohttp
import pytest

from conftest import DEFAULT_SERIAL, REPO_ROOT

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


def test_password_and_wrong_guesses(start_console, tmp_path):
    secret_file = tmp_path / "page-password"
    secret_file.write_text("s3cret\n")
    c = start_console(extra=["--password-file", str(secret_file)])
    basic = "Basic " + base64.b64encode(b"any:s3cret").decode()
    for headers, want in [({}, 401), ({"Authorization": "Bearer wrong"}, 401), ({"Authorization": "Bearer s3cret"}, 200),
                          ({"Authorization": basic}, 200)]:
        status, _ = c.call("GET", "/api/devices", headers=headers)
        assert status == want, headers
    # Guesses (the wrong one above included): a few are answered, then the
    # address waits, right or wrong.
    statuses = [c.call("GET", "/api/devices", headers={"Authorization": "Bearer guess%d" % n})[0] for n in range(5)]
    assert statuses == [401] * 4 + [429]
    status, body = c.call("GET", "/api/devices", headers={"Authorization": "Bearer s3cret"})
    assert status == 429 and b"too many wrong passwords" in body
    assert "wrong password from 127.0.0.1" in c.stderr()


@pytest.mark.parametrize("args, env, message", [
    (["--host", "0.0.0.0"], {}, "give --password-file FILE (or set CONSOLE_PASSWORD)"),
    (["--host", "192.0.2.10"], {}, "give --password-file FILE (or set CONSOLE_PASSWORD)"),
    (["--host", "::"], {}, "give --password-file FILE (or set CONSOLE_PASSWORD)"),
    # On the command line a password is anyone's to read (ps).
    (["--password", "s3cret"], {}, "--password on the command line is seen by every user"),
    (["--host", "0.0.0.0", "--password-file", "/nonexistent/pw"], {}, "--password-file: "),
])
def test_how_the_password_is_given(args, env, message, tmp_path):
    r = subprocess.run(["/usr/bin/python3", "-m", "console", "--state", str(tmp_path / "s"), *args],
                       cwd=REPO_ROOT, capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, **env, CONSOLE_PASSWORD=""))
    assert r.returncode == 2 and message in r.stderr, r.stderr


def test_beyond_loopback_the_page_is_tls_from_the_consoles_ca(start_console, tmp_path):
    c = start_console(extra=["--host", "0.0.0.0", "--page-name", "console.example"],
                      env={"CONSOLE_PASSWORD": "s3cret"})
    assert c.page.startswith("https://console.example:")
    port = c.page_port
    auth = {"Authorization": "Bearer s3cret"}

    def get(host_header, name="localhost"):
        ctx = ssl.create_default_context(cafile=c.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
        conn.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), 30), server_hostname=name)
        conn.request("GET", "/api/devices", headers=dict(auth, Host=host_header))
        return conn.getresponse().status

    assert get("localhost:%d" % port) == 200
    assert get("console.example:%d" % port, name="console.example") == 200
    assert get("127.0.0.1:%d" % port, name="127.0.0.1") == 200
    assert get("evil.example:%d" % port) == 403  # DNS rebinding
    assert get("console.example:1") == 403
    # Plain HTTP gets no page (nor a password through).
    with pytest.raises((OSError, http.client.HTTPException)):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/api/devices", headers=auth)
        assert conn.getresponse().status != 200


def test_the_state_is_the_consoles_alone(start_console, connected, tmp_path):
    state = tmp_path / "state"
    state.mkdir(mode=0o755)
    c = start_console(state=state)
    connected(c)
    c.post("/api/devices/%s/stats" % DEFAULT_SERIAL)
    c.stop()
    assert stat.S_IMODE(state.stat().st_mode) == 0o700
    found = list(state.rglob("*"))
    assert any(p.name == "console.sqlite3" for p in found)
    for p in found:
        mode = stat.S_IMODE(p.stat().st_mode)
        assert mode & 0o077 == 0, (p, oct(mode))
