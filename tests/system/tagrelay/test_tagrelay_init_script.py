"""The init script starts, restarts and stops the daemon through its pid file,
with start-stop-daemon and with plain shell where that is missing."""

import os
import shutil
import socket
import subprocess

import pytest

from pymodbus.client import ModbusTcpClient

from tests.sim.emulation import EMULATED


def run_script(script, action, env):
    out = subprocess.run(["/bin/sh", str(script), action], env=env, capture_output=True, text=True, timeout=30)
    return out.returncode, out.stdout


def serving(port):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
    try:
        return client.connect() and not client.read_input_registers(0, 1, slave=1).isError()
    finally:
        client.close()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("with_ssd", [
    pytest.param(True, marks=pytest.mark.skipif(
        EMULATED, reason="start-stop-daemon --exec cannot match an emulated program")), False],
    ids=["start-stop-daemon", "plain-shell"])
def test_start_restart_stop(relay_device, tagrelay_bin, tagrelay_init_script, tmp_path, with_ssd):
    script = tagrelay_init_script
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    (relay_device.root / "etc/default/tagrelay").write_text('TAGRELAY_ARGS="-i lo -p %d"\n' % port)
    env = relay_device.env(foreground=False)
    env["DAEMON_PATH"] = str(tagrelay_bin)
    if not with_ssd:
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        os.symlink(shutil.which("sleep"), bin_dir / "sleep")
        env["PATH"] = str(bin_dir)

    pids = []
    try:
        mark = relay_device.log.mark()
        assert run_script(script, "start", env) == (0, "Starting tagrelay: OK\n")
        pids.append(int(relay_device.pid_file.read_text()))
        relay_device.log.wait_for("launching Modbus Server", since=mark)
        assert serving(port)
        assert run_script(script, "start", env)[0] != 0, "already running"

        mark = relay_device.log.mark()
        assert run_script(script, "restart", env) == (0, "Stopping tagrelay: OK\nStarting tagrelay: OK\n")
        pids.append(int(relay_device.pid_file.read_text()))
        assert pids[1] != pids[0] and not alive(pids[0])
        relay_device.log.wait_for("launching Modbus Server", since=mark)
        assert serving(port)

        assert run_script(script, "stop", env) == (0, "Stopping tagrelay: OK\n")
        assert not alive(pids[1])
        assert not relay_device.pid_file.exists()
        assert run_script(script, "stop", env)[0] != 0, "nothing to stop"
    finally:
        for pid in pids:
            if alive(pid):
                os.kill(pid, 15)


def test_without_settings_file_uses_built_in_arguments(relay_device, tagrelay_bin, tagrelay_init_script, tmp_path):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", 502))
        except OSError:
            pytest.skip("port 502 is in use or not ours to bind")
    env = relay_device.env(foreground=False)
    env["DAEMON_PATH"] = str(tagrelay_bin)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(shutil.which("sleep"), bin_dir / "sleep")
    env["PATH"] = str(bin_dir)
    assert not (relay_device.root / "etc/default/tagrelay").exists()
    pid = None
    try:
        assert run_script(tagrelay_init_script, "start", env) == (0, "Starting tagrelay: OK\n")
        pid = int(relay_device.pid_file.read_text())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            assert f.read().split(b"\0")[-3:] == [b"-p", b"502", b""]
        assert run_script(tagrelay_init_script, "stop", env) == (0, "Stopping tagrelay: OK\n")
        assert not alive(pid)
    finally:
        if pid and alive(pid):
            os.kill(pid, 15)
