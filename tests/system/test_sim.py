"""The stand-ins themselves: the simulated device's programs, the syslog sink,
the agent process helper and the manager simulator."""

import signal
import socket
import subprocess
import sys
import time

import pytest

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
