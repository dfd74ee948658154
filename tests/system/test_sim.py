"""The stand-ins themselves: the simulated device's programs, the syslog sink,
the agent process helper and the manager simulator."""

import asyncio
import signal
import socket
import ssl
import subprocess
import sys
import time

import pytest
import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode

from conftest import AgentProcess, wait_until


def run(device, program, *args, input=None):
    r = subprocess.run([str(device.path(program)), *args], input=input, capture_output=True,
                       env=device.env(), timeout=20)
    return r.returncode, r.stdout, r.stderr


CFG = "/vlmr/bin/cfgModify"


def parse_dump(text):
    out = {}
    for line in text.decode().split("\n"):
        if line.strip():
            section, _, rest = line.partition("/")
            key, _, value = rest.partition("=")
            out["%s/%s" % (section, key.strip())] = value.strip()
    return out


def test_cfgmodify_store_contract(device):
    device.set_config({"lan/ipaddr": "192.168.1.1", "web/port": "443"})
    device.set_private_config({"web/pass": device.encrypt_password("admin")})

    # Staged settings are in the tool's view at once, saved only by writetofile.
    assert run(device, CFG, "setmany", input=b"lan/ipaddr=10.0.0.1\na/b/c=d=e\n\n")[0] == 0
    assert run(device, CFG, "setmanyprivate", input=b"web/uname=op\n")[0] == 0
    assert run(device, CFG, "set", "agent/cloudmanaged", "false") == (0, b"1", b"")
    rc, out, _ = run(device, CFG, "dump")
    assert rc == 0
    assert parse_dump(out) == {"lan/ipaddr": "10.0.0.1", "web/port": "443", "a/b/c": "d=e",
                               "agent/cloudmanaged": "false"}
    assert parse_dump(run(device, CFG, "dumpprivate")[1]) == {
        "web/pass": device.encrypt_password("admin"), "web/uname": "op"}
    assert device.config() == {"lan/ipaddr": "192.168.1.1", "web/port": "443"}

    assert run(device, CFG, "writetofile") == (0, b"1", b"")
    assert device.config() == {"lan/ipaddr": "10.0.0.1", "web/port": "443", "a/b/c": "d=e",
                               "agent/cloudmanaged": "false"}
    assert device.private_config() == {"web/pass": device.encrypt_password("admin"), "web/uname": "op"}
    assert device.db_path.read_text().splitlines()[2] == "a/b/c=d=e"

    # Every call is logged with its arguments, and setmany's input with it.
    calls = device.calls(CFG)
    assert [c["args"] for c in calls] == [["setmany"], ["setmanyprivate"],
                                          ["set", "agent/cloudmanaged", "false"], ["dump"],
                                          ["dumpprivate"], ["writetofile"]]
    assert calls[0]["stdin"] == "lan/ipaddr=10.0.0.1\na/b/c=d=e\n\n"

    assert run(device, CFG, "set", "only-one-operand")[0] != 0
    assert run(device, CFG, "frobnicate")[0] != 0


def test_overrides_replace_a_program_for_a_number_of_calls(device):
    device.override(CFG, ["set"], stdout="1\n", times=1)
    device.override("/vlmr/bin/usageModify", ["read"], stdout="oops\n", exit=3)
    assert run(device, CFG, "set", "a/b", "c") == (0, b"1\n", b"")
    assert run(device, CFG, "set", "a/b", "c") == (0, b"1", b"")
    assert run(device, "/vlmr/bin/usageModify", "read") == (3, b"oops\n", b"")
    assert run(device, CFG, "dump")[0] == 0
    assert len(device.calls()) == 4


def test_usage_password_and_reboot_programs(device):
    now = int(time.time())
    device.set_usage(currentUsage=500, previousUsage=7, linkUpTime=now - 1000)
    rc, out, _ = run(device, "/vlmr/bin/usageModify", "read")
    lines = out.decode().split("\n")
    assert rc == 0 and len(lines) == 10 and lines[9] == ""
    assert (lines[1], lines[2], lines[7]) == ("7", "500", str(now - 1000))
    assert run(device, "/vlmr/bin/usageModify", "reset_periodusage")[0] == 0
    assert run(device, "/vlmr/bin/usageModify", "read")[1].decode().split("\n")[1:3] == ["500", "0"]

    script = "/vlmr/scripts/cryptoPassword.sh"
    plain = "pä ss=/\\x"
    rc, stored, _ = run(device, script, "enc", plain)
    assert rc == 0 and stored.decode() == device.encrypt_password(plain) and stored.decode() != plain
    assert run(device, script, "dec", stored.decode()) == (0, plain.encode(), b"")
    assert run(device, script, "dec", "not-encrypted")[0] != 0

    assert run(device, "/vlmr/scripts/reboot.sh") == (0, b"", b"")
    assert device.wait_for_call("/vlmr/scripts/reboot.sh", [], timeout=1)["args"] == []


def test_syslog_sink_parses_agent_records(device, syslog):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(b"<43>Dec  4 09:05:01 Orvo-Agent [4242]: conn.cpp:88 FAILED to connect\n",
                 str(device.syslog_path))
        s.sendto(b"garbage", str(device.syslog_path))
    rec = syslog.wait_for("FAILED to connect", timeout=5)
    assert (rec.pri, rec.severity, rec.facility, rec.timestamp, rec.tag, rec.pid, rec.message) == (
        43, 3, 5, "Dec  4 09:05:01", "Orvo-Agent ", 4242, "conn.cpp:88 FAILED to connect")
    assert syslog.wait_for("garbage", timeout=5).pri is None
    with pytest.raises(AssertionError, match="no syslog record"):
        syslog.wait_for("never logged", timeout=0.1)


def test_agent_process_stop_escalates_to_sigkill(tmp_path):
    code = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('up', flush=True); time.sleep(60)"
    proc = AgentProcess(sys.executable, ["-c", code], {}, tmp_path).start()
    wait_until(lambda: "up" in proc.stdout(), 10, "the child to ignore SIGTERM")
    assert proc.stop(timeout=0.5) == -signal.SIGKILL
    assert not proc.running


# ------------------------------------------------------ manager simulator


def client_ctx(ca):
    return ssl.create_default_context(cafile=str(ca))


async def blocking(fn, *args, **kwargs):
    """Run a blocking simulator call without stalling the client's loop."""
    return await asyncio.to_thread(fn, *args, **kwargs)


def test_manager_session_over_tls(manager, certs):
    async def scenario():
        url = manager.url(query="clientId=RL1&streamId=7")
        async with websockets.connect(url, ssl=client_ctx(certs.ca_cert)) as ws:
            session = await blocking(manager.wait_connected, 5)
            assert (session.path, session.query) == ("/manager", {"clientId": "RL1", "streamId": "7"})

            await ws.send('{"@class":"com.tessaly.ws.common.ClientConnect","clientId":"RL1"}\n')
            await ws.send('{"type":"StatsNotify","data":{}}\n')
            msg = await blocking(manager.wait_message, type="StatsNotify", timeout=5)
            assert msg == {"type": "StatsNotify", "data": {}}
            assert manager.received[0].endswith("}\n")
            assert (await blocking(manager.wait_message, cls="com.tessaly.ws.common.ClientConnect",
                                   timeout=5))["clientId"] == "RL1"

            await blocking(manager.send, {"type": "GetConfiguration", "data": {"a": 1}})
            assert await ws.recv() == '{"type":"GetConfiguration","data":{"a":1}}'
            big = "x" * 100000
            await ws.send(big)
            await blocking(manager.wait_for, lambda t: t == big, 5)

            # The client library answers our ping; an unsolicited pong is seen too.
            await blocking(manager.ping, "p-1")
            await blocking(manager.wait_pong, "p-1", 5)
            await ws.pong(b"beat")
            await blocking(manager.wait_pong, b"beat", 5)

            # The agent closing with a code is recorded.
            await ws.close(1009, "too big")
        closed = await blocking(manager.wait_disconnected, session, 5)
        assert (closed.close_code, closed.close_frame_received) == (1009, True)

    asyncio.run(scenario())


def test_manager_tls_host_name_and_trust(make_manager, certs):
    async def handshake(sim, ca=certs.ca_cert):
        async with websockets.connect(sim.url(), ssl=client_ctx(ca), open_timeout=5):
            return True

    other = make_manager(certs.other_cert, certs.other_key)
    with pytest.raises(ssl.SSLCertVerificationError, match="Hostname mismatch"):
        asyncio.run(handshake(other))
    rogue = make_manager(certs.rogue_server_cert, certs.rogue_server_key)
    with pytest.raises(ssl.SSLCertVerificationError, match="unable to get local issuer"):
        asyncio.run(handshake(rogue))
    assert asyncio.run(handshake(rogue, ca=certs.rogue_ca_cert))


def test_manager_controls_drop_close_refuse_restart_silent(manager, certs):
    async def scenario():
        ctx = client_ctx(certs.ca_cert)

        async with websockets.connect(manager.url(), ssl=ctx) as ws:
            s1 = await blocking(manager.wait_connected, 5)
            await blocking(manager.drop)
            with pytest.raises(ConnectionClosed) as e:
                await ws.recv()
            assert e.value.rcvd is None  # no close frame
        assert (s1.closed, s1.close_code, s1.close_frame_received) == (True, 1006, False)

        async with websockets.connect(manager.url(), ssl=ctx) as ws:
            await blocking(manager.wait_connected, 5, count=2)
            await blocking(manager.close, 4001, "bye")
            with pytest.raises(ConnectionClosed) as e:
                await ws.recv()
            assert e.value.rcvd.code == 4001

        await blocking(manager.refuse, True)
        with pytest.raises(InvalidStatusCode) as e:
            await websockets.connect(manager.url(), ssl=ctx)
        assert e.value.status_code == 503
        await blocking(manager.refuse, False)
        with pytest.raises(InvalidStatusCode) as e:
            await websockets.connect(manager.url(path="/nowhere"), ssl=ctx)
        assert e.value.status_code == 404
        assert [r.path for r in manager.requests] == ["/manager", "/manager", "/manager", "/nowhere"]

        port = manager.port
        assert await blocking(manager.restart) == port
        async with websockets.connect(manager.url(), ssl=ctx) as ws:
            await blocking(manager.wait_connected, 5, count=3)
            await blocking(manager.set_silent, True)
            waiter = await ws.ping(b"anyone")
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(waiter, 1.0)  # a silent manager answers nothing
            await blocking(manager.set_silent, False)
            await asyncio.wait_for(await ws.ping(b"again"), 5)
        assert manager.current.pings == [b"anyone", b"again"]

    asyncio.run(scenario())
