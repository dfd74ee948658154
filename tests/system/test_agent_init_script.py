"""The agent's init script starts, restarts and stops the agent through its
pid file, with start-stop-daemon and with plain shell where that is missing,
and starts nothing without its settings."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import DEFAULT_SERIAL, wait_until
from tests.sim.emulation import EMULATED

STOP_OK = "Stopping agent: OK\n"
START_OK = "Starting agent: OK\n"


def run_script(script, action, env):
    out = subprocess.run(["/bin/sh", str(script), action], env=env, capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout, out.stderr


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def pid_in(path):
    """The pid a pid file names, or None while it is missing or being written."""
    try:
        text = path.read_text().strip()
    except FileNotFoundError:
        return None
    return int(text) if text.isdigit() else None


@pytest.fixture
def script(build_dir):
    return build_dir / "agent" / "main" / "S78-agent"


def script_env(device, agent_bin, with_ssd):
    env = device.env()
    env["DAEMON_PATH"] = str(agent_bin)
    if not with_ssd:
        env["PATH"] = os.pathsep.join(d for d in env["PATH"].split(os.pathsep)
                                      if not os.path.exists(os.path.join(d, "start-stop-daemon")))
        assert shutil.which("start-stop-daemon", path=env["PATH"]) is None
    return env


def write_settings(device, text):
    path = device.path("/etc/default/agent")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def full_settings(device, manager, certs):
    return ('AGENT_SERVER_URL="%s"\nAGENT_TLS_CERT="%s"\nAGENT_DB="%s"\nSERIAL_NUMBER="%s"\n'
            'AGENT_ARGS="--ini=%s --api=unix://%s --no-tunnel"\n'
            % (manager.url(), certs.ca_cert, device.db_path, DEFAULT_SERIAL,
               device.path("/vlmr/etc/agent.ini"), device.path("/var/run/agent.sock")))


SSD_VARIANTS = pytest.mark.parametrize("with_ssd", [
    pytest.param(True, marks=pytest.mark.skipif(
        EMULATED, reason="start-stop-daemon --exec cannot match an emulated program")), False],
    ids=["start-stop-daemon", "plain-shell"])


@SSD_VARIANTS
def test_start_restart_stop(script, device, agent_bin, manager, certs, with_ssd):
    write_settings(device, full_settings(device, manager, certs))
    env = script_env(device, agent_bin, with_ssd)
    pid_file = device.path("/var/run/agent.pid")
    registered = '{"@class":"com.tessaly.ws.common.ClientConnect","clientId":"%s",' % DEFAULT_SERIAL

    pids = []
    try:
        assert run_script(script, "start", env)[:2] == (0, START_OK)
        pids.append(int(pid_file.read_text()))
        manager.wait_connected(30)
        assert manager.wait_for(lambda t: True, 30).startswith(registered)

        assert run_script(script, "start", env)[:2] == (1, "Starting agent: FAIL\n"), "already running"
        assert int(pid_file.read_text()) == pids[0] and alive(pids[0])

        assert run_script(script, "restart", env)[:2] == (0, STOP_OK + START_OK)
        pids.append(int(pid_file.read_text()))
        assert pids[1] != pids[0] and not alive(pids[0])
        second = manager.wait_connected(30, count=2)
        wait_until(lambda: second.received, 30, "registration after the restart")
        assert second.received[0].startswith(registered)

        assert run_script(script, "stop", env)[:2] == (0, STOP_OK)
        assert not alive(pids[1])
        assert not pid_file.exists()
        assert run_script(script, "stop", env)[:2] == (1, "Stopping agent: FAIL\n"), "nothing to stop"
    finally:
        for pid in pids:
            if alive(pid):
                os.kill(pid, 9)


@SSD_VARIANTS
def test_a_dead_agent_is_started_again_until_stop(script, device, agent_bin, manager, certs, syslog, with_ssd):
    write_settings(device, full_settings(device, manager, certs))
    env = script_env(device, agent_bin, with_ssd)
    pid_file = device.path("/var/run/agent.pid")
    supervisor_file = device.path("/var/run/agent-supervisor.pid")

    pids = []
    try:
        assert run_script(script, "start", env)[:2] == (0, START_OK)
        pids.append(int(supervisor_file.read_text()))
        pids.append(int(pid_file.read_text()))
        manager.wait_connected(30)
        # As the OOM killer does.
        os.kill(pids[1], signal.SIGKILL)
        killed = time.monotonic()
        pids.append(wait_until(lambda: (pid := pid_in(pid_file)) is not None and pid not in pids and alive(pid)
                               and pid, 30, "the agent started again"))
        assert time.monotonic() - killed >= 4.5, "after a pause"
        again = manager.wait_connected(30, count=2)
        wait_until(lambda: again.received, 30, "registration after the new start")

        # Stopped for good: the agent had its SIGTERM, the supervisor is gone.
        assert run_script(script, "stop", env)[:2] == (0, STOP_OK)
        syslog.wait_for("Received SIGTERM: ending the programs started, then the agent")
        assert not any(alive(pid) for pid in pids), "agents and their supervisor"
        assert not pid_file.exists() and not supervisor_file.exists()
    finally:
        for pid in pids:
            if alive(pid):
                os.kill(pid, 9)


@pytest.mark.parametrize("settings, complaint", [
    (None, "cannot read"),
    ('# AGENT_SERVER_URL="wss://x/manager"\nAGENT_DB=/x\nAGENT_TLS_CERT=/y\n', "must be set"),
], ids=["missing", "without-url"])
def test_no_start_without_settings(script, device, agent_bin, settings, complaint):
    if settings is not None:
        write_settings(device, settings)
    status, out, err = run_script(script, "start", script_env(device, agent_bin, with_ssd=False))
    assert (status, out) == (1, "Starting agent: FAIL\n")
    assert complaint in err and str(device.path("/etc/default/agent")) in err
    assert not device.path("/var/run/agent.pid").exists()
