"""The agent's start-up as a black box: options, version, settings file,
agent info file, local status API and system-log records."""

import ctypes
import json
import os
import platform
import re
import shutil
import signal
import socket
import stat
import subprocess

import pytest

from conftest import agent_args, free_port, wait_until
from tests.sim.crash import cores_expected
from tests.sim.emulation import EMULATED

# tgkill(2) on the machines the suites run on.
SYS_TGKILL = {"x86_64": 234, "aarch64": 131}.get(platform.machine(), 234)

DEFAULT_INFO = """{
  "Connection": {
    "state": "disabled"
  },
  "Activation": {
    "key": "",
    "status": "NOT_ACTIVATED"
  },
  "RemoteCommands": {
    "roCommandsEnabled": "false",
    "rwCommandsEnabled": "false"
  },
  "TunnelState": {
    "connectionName": "",
    "tunnelAdminState": "enabled",
    "tunnelOpState": "down"
  }
}"""


def run(agent_bin, args, env, timeout=20):
    return subprocess.run([str(agent_bin)] + args, env=env, capture_output=True, text=True, timeout=timeout)


def base_env(device, **extra):
    env = device.env()
    for k in ("SERIAL_NUMBER", "AGENT_DB", "AGENT_SERVER_URL", "AGENT_TLS_CERT", "API", "INSECURE", "WS_TIMEOUT",
              "LOG_STDOUT", "INI_FILE"):
        env.pop(k, None)
    env.update(extra)
    return env


def test_version_help_and_bad_options(agent_bin, device, syslog):
    env = base_env(device)
    r = run(agent_bin, ["--version"], env)
    assert r.returncode == 0
    lines = r.stdout.split("\n")
    assert [l.split(":")[0] for l in lines[:4]] == ["Version", "BuildId", "VcsId", "BuildTime"]
    assert re.fullmatch(r"Version: \d+\.\d+\.\d+", lines[0])
    assert re.fullmatch(r"BuildTime: \d{8}\.\d\d:\d\d:\d\d", lines[3])
    assert r.stdout.endswith("\n\n") and len(lines) == 6

    for args in (["-I", "x"], ["--nope"], ["--ws-timeout", "abc"], ["--insecure=maybe"], ["--db"]):
        r = run(agent_bin, args, env)
        assert r.returncode == 2, args
        assert "-ws-timeout" in r.stderr and r.stdout == ""
    for args in (["-h"], ["--help"], ["-help"]):
        r = run(agent_bin, args, env)
        assert r.returncode == 2 and "-ws-timeout" in r.stderr


def test_missing_required_and_serial(agent_bin, device, certs, syslog):
    env = base_env(device)
    ini = device.path("/vlmr/etc/agent.ini")
    r = run(agent_bin, ["--ini", ini, "--db", device.db_path], env)
    assert r.returncode == 0
    assert r.stdout == "Missing required parameters [--cert, --db, --url]\n"
    assert "Usage" in r.stderr
    # Environment values fill the required options.
    env2 = base_env(device, AGENT_DB=device.db_path, AGENT_SERVER_URL="wss://localhost:1/manager",
                    AGENT_TLS_CERT=str(certs.ca_cert))
    r = subprocess.run(["unshare", "-n", str(agent_bin), "--ini", ini], env=env2, capture_output=True, text=True,
                       timeout=20)
    # Without eth0 (a fresh network namespace) there is no MAC address to fall back on.
    assert r.returncode == 0
    assert r.stdout == "A serial number is required\n"


def test_settings_and_info_files_created(agent_bin, device, certs, syslog, start_agent):
    # Without --ini the built-in settings path is used, inside the device tree.
    ini = device.path("/opt/velmora/agent/bin/agent_config_test.ini")
    ini.parent.mkdir(parents=True)
    info = device.path("/vlmr/bin/agentInfo.json")
    assert not os.path.exists(info)
    args = agent_args(device, url="wss://localhost:1/manager", ca=certs.ca_cert)
    del args[args.index("--ini"):args.index("--ini") + 2]
    agent = start_agent(*args)
    wait_until(lambda: os.path.exists(ini) and os.path.getsize(ini) == 28, 10, "default settings file")
    with open(ini, "rb") as f:
        assert f.read() == b"[Stats]\nStatsFrequency = 300"
    assert stat.S_IMODE(os.stat(ini).st_mode) == 0o666
    with open(info) as f:
        text = f.read()
    assert text == DEFAULT_INFO and len(text.split("\n")) == 18
    assert stat.S_IMODE(os.stat(info).st_mode) == 0o666
    syslog.wait_for("INI file not found - adding default file: Unable to load the file %s" % ini)
    assert agent.running


def test_installed_tree_lets_the_agent_write_its_settings_file(build_dir, device, certs, syslog, start_agent):
    # The installed tree alone (no directory made by hand): the agent,
    # started without --ini, writes its built-in settings file and runs.
    subprocess.run(["cmake", "--install", str(build_dir)], env=dict(os.environ, DESTDIR=str(device.root)),
                   check=True, capture_output=True, timeout=60)
    ini = device.path("/opt/velmora/agent/bin/agent_config_test.ini")
    args = agent_args(device, url="wss://localhost:1/manager", ca=certs.ca_cert)
    del args[args.index("--ini"):args.index("--ini") + 2]
    agent = start_agent(*args)
    wait_until(lambda: os.path.exists(ini) and os.path.getsize(ini) == 28, 10, "default settings file")
    syslog.wait_for("Creating Connection", 10)
    assert agent.running


# An empty file is what a write on a full disk leaves: no settings file either.
@pytest.mark.parametrize("broken", ["[Stats\nStatsFrequency = 60\n", ""], ids=["syntax", "empty"])
def test_broken_settings_repaired_and_tunnel_reset(agent_bin, device, certs, syslog, start_agent, broken):
    ini = device.path("/vlmr/etc/agent.ini")
    with open(ini, "w") as f:
        f.write(broken)
    info = device.path("/vlmr/bin/agentInfo.json")
    with open(info, "w") as f:
        json.dump({"connection": {"state": "connected"}, "Activation": {"key": "K1", "status": "ACTIVATED"},
                   "TunnelState": {"tunnelAdminState": "disabled", "tunnelOpState": "up", "connectionName": "c1"}}, f)
    start_agent(*agent_args(device, url="wss://localhost:1/manager", ca=certs.ca_cert))
    wait_until(lambda: open(ini, "rb").read() == b"[Stats]\nStatsFrequency = 300", 10, "settings file repaired")
    got = json.loads(wait_until(lambda: "RemoteCommands" in open(info).read() and open(info).read(), 10, "info"))
    assert got == {"Connection": {"state": "connected"}, "Activation": {"key": "K1", "status": "ACTIVATED"},
                   "RemoteCommands": {"roCommandsEnabled": "false", "rwCommandsEnabled": "false"},
                   "TunnelState": {"tunnelAdminState": "disabled", "tunnelOpState": "down", "connectionName": ""}}


def curl(*args):
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "5"] + list(args), capture_output=True, text=True)
    head, _, body = r.stdout.partition("\n\n")
    return head, body


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_status_and_logs_api(agent_bin, device, certs, syslog, start_agent, kind):
    if kind == "unix":
        sock = str(device.path("/var/run/agent.sock"))
        api, via = "unix://" + sock, ["--unix-socket", sock]
        base = "http://localhost"
    else:
        port = free_port()
        api, via, base = "tcp://127.0.0.1:%d" % port, [], "http://127.0.0.1:%d" % port
    # No manager session: a dial's outcome would change the status while it is read.
    device.update_config({"agent/cloudmanaged": "false"})
    args = agent_args(device, url="wss://localhost:1/manager", ca=certs.ca_cert)
    args[args.index("--api") + 1] = api
    start_agent(*args)
    syslog.wait_for("Successfully started local server")

    head, body = wait_until(lambda: (lambda hb: hb if hb[0].startswith("HTTP/1.1 200") else None)(
        curl(*via, base + "/status")), 10, "status answer")
    assert "Content-Type: application/json; charset=utf-8" in head
    assert body == json.dumps(json.loads(DEFAULT_INFO), separators=(",", ":"))

    with open(device.path("/vlmr/logs/messages")) as f:
        logs = f.read()
    head, body = curl(*via, "-X", "POST", base + "/logs")
    assert head.startswith("HTTP/1.1 200") and "application/json; charset=utf-8" in head
    assert json.loads(body) == {"logs": logs, "stderr": ""}
    os.remove(device.path("/vlmr/logs/messages"))
    _, body = curl(*via, base + "/logs")
    got = json.loads(body)
    assert got["logs"] == "" and "no such file or directory" in got["stderr"]

    head, _ = curl(*via, base + "/other")
    assert head.startswith("HTTP/1.1 404")

    # A HEAD answer announces the body's length and carries no body.
    if kind == "unix":
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(sock)
    else:
        conn = socket.create_connection(("127.0.0.1", port))
    with conn:
        conn.settimeout(5)
        conn.sendall(b"HEAD /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw = b""
        while chunk := conn.recv(4096):
            raw += chunk
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and body == b""
    assert b"Content-Length: %d" % len(json.dumps(json.loads(DEFAULT_INFO), separators=(",", ":"))) in head


def test_invalid_api_protocol_keeps_running(agent_bin, device, certs, syslog, start_agent):
    args = agent_args(device, url="wss://localhost:1/manager", ca=certs.ca_cert)
    args[args.index("--api") + 1] = "udp://127.0.0.1:9"
    agent = start_agent(*args)
    syslog.wait_for("Parsed URL scheme=udp host=127.0.0.1:9 path=")
    assert agent.running


def test_syslog_records_and_options(agent_bin, device, certs, syslog, start_agent):
    env = base_env(device, SERIAL_NUMBER="FROM-ENV", LATITUDE="45.5", LONGITUDE="oops", INSECURE="yes")
    agent = start_agent(*(agent_args(device, url="wss://localhost:1/manager", ca=certs.ca_cert, sn="FROM-CLI",
                                     extra=["--ws-timeout", "5"])), env=env)
    rec = syslog.wait_for("SERIAL_NUMBER = ")
    assert rec.pri == 45 and rec.tag == "Orvo-Agent " and rec.pid == agent.pid
    assert re.fullmatch(r"startup\.cpp:\d+ SERIAL_NUMBER = FROM-CLI", rec.message)
    assert syslog.wait_for("LATITUDE = ").message.endswith("LATITUDE = 45.500000")
    assert syslog.wait_for("LONGITUDE = ").message.endswith("LONGITUDE = 0.000000")
    clamp = syslog.wait_for("Requested WebSocket timeout too small")
    assert clamp.pri == 43
    assert clamp.message.endswith("Requested WebSocket timeout too small, clamping to 10 seconds...")


def test_unparsable_url_is_logged_and_start_continues(agent_bin, device, certs, syslog, start_agent):
    url = "wss://localhost:abc/manager"
    agent = start_agent(*agent_args(device, url=url, ca=certs.ca_cert))
    rec = syslog.wait_for("Invalid URL ")
    assert rec.pri == 43
    assert rec.message.endswith('Invalid URL %s: parse "%s": invalid port ":abc" after host' % (url, url))
    syslog.wait_for("Successfully started local server")
    assert agent.running


def test_unreadable_cert_stops(agent_bin, device, syslog):
    env = base_env(device)
    r = run(agent_bin, agent_args(device, url="wss://localhost:1/manager", ca=device.path("/nope.pem")), env)
    assert r.returncode == 0
    rec = syslog.wait_for("Invalid TLS configuration: ")
    assert rec.pri == 43 and "no such file or directory" in rec.message


def test_agent_dying_of_a_fault_is_reported_with_its_backtrace(device, manager, certs, syslog, start_agent):
    # What a crash in any test would show: the signal, the core and the threads' backtraces (the guest's
    # core under the emulator, which writes it itself; a native core where kernel.core_pattern is a name).
    agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    manager.wait_connected(60)
    # To the main thread (its thread id is the pid), so that the thread that takes the signal, whose
    # backtrace comes first, is the one waiting in the command loop.
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.syscall(SYS_TGKILL, agent.pid, agent.pid, signal.SIGSEGV) == 0, os.strerror(ctypes.get_errno())
    agent.wait(60)
    agent.crash_expected = True
    report = agent.crash_report()
    assert report and report.startswith("%r died of SIGSEGV" % agent), report
    if cores_expected(EMULATED):
        assert "core: %s/" % agent.workdir in report, report
        if shutil.which("gdb-multiarch") or shutil.which("gdb"):
            # The main thread waits in the command loop, called from start-up.
            assert "agentmain::Run" in report and "conn::Conn::Start" in report, report


def test_store_read_once_before_the_first_dial(device, manager, certs, syslog, start_agent):
    # Every read of the store runs its tool twice, each run tens of milliseconds on a router: start-up
    # reads it once and every service that starts from it takes that read (here RMDU and cloud
    # connect on).
    device.update_config({"agent/rmduenabled": "true"})
    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    manager.wait_message(cls="com.tessaly.ws.common.ClientConnect", timeout=60)
    dialled = manager.requests[0].time
    reads = [c["args"] for c in device.calls() if c["program"] == "/vlmr/bin/cfgModify" and c["time"] < dialled]
    assert sorted(reads) == [["dump"], ["dumpprivate"]]  # the two run side by side
    syslog.wait_for("(Agent) RMDU is enabled")
    syslog.wait_for("Cloud Connect is Enabled")
