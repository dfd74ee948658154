"""VPN tunnels end to end: the agent, with tunnels on, against the real
SoftEther VPN Bridge, both inside a namespace of their own
(tests/sim/softether.py).  The manager simulator stays in the test's
namespace; a pair of socat relays joined by a Unix socket carries the
agent's connection to it."""

import json
import os
import signal
import subprocess
import time

import pytest

from tests.sim.softether import TEST_INTERFACE, BridgeNamespace
from tests.system.conftest import DEFAULT_SERIAL, AgentProcess, agent_args, agent_program, wait_until

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"
STATE_FILE = "/vlmr/bin/orvo-tunnel.json"


class TunnelRig:
    def __init__(self, ns, device, manager, certs, agent_bin, build_dir, tmp_path):
        self.ns, self.device, self.manager = ns, device, manager
        self.certs, self.agent_bin, self.tmp_path = certs, agent_bin, tmp_path
        self.program = agent_program(agent_bin, build_dir)
        self.relays = []
        self.agents = []
        # The device's bridge programs are Debian's.
        for name in ("vpnbridge", "vpncmd"):
            target = self.device.path("/sbin/" + name)
            target.parent.mkdir(parents=True, exist_ok=True)
            os.symlink("/usr/bin/" + name, target)
        port = manager.url().split(":")[2].split("/")[0]
        self.relays = ns.relay_tcp(port, str(tmp_path / "manager.sock"))

    def start_agent(self):
        args = agent_args(self.device, url=self.manager.url(), ca=self.certs.ca_cert, no_tunnel=False,
                          extra=["--tunnel-interface-port", TEST_INTERFACE])
        workdir = self.tmp_path / ("agent%d" % len(self.agents))
        # Entering the mount namespace moves to its root directory: the agent
        # keeps its own folder (its downloads, its cores), not the machine's root.
        ns_args = ["-t", str(self.ns.pid), "-n", "-m", "-p", "--wd=%s" % workdir, "--", str(self.agent_bin)] + args
        # nsenter dies of the signal its child, the agent, died of.
        proc = AgentProcess("nsenter", ns_args, self.device.env(), workdir, self.program)
        self.agents.append(proc)
        return proc.start()

    def kill_agent(self, proc):
        # nsenter's child is the agent itself.
        kids = open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read().split()
        for k in kids:
            os.kill(int(k), signal.SIGKILL)
        proc.wait(10)

    def request(self, type, data, rid):
        self.manager.send({"requestId": rid, "deviceId": DEFAULT_SERIAL, "type": type, "@class": DEVICE_MESSAGE,
                           "state": "None", "partial": False, "data": data})
        return self.manager.wait_message(type=type + "Response", predicate=lambda m: m["requestId"] == rid,
                                         timeout=120)

    def cascades(self):
        out = self.ns.vpncmd("Hub BRIDGE", "CascadeList")
        assert "The command completed successfully." in out, out
        names = []
        for line in out.splitlines():
            if line.startswith("Setting Name") and "|" in line:
                names.append(line.split("|", 1)[1].strip())
        return names

    def state(self):
        return json.loads(self.device.path(STATE_FILE).read_text())

    def close(self):
        """Stops everything; an agent that died of a fault fails the test."""
        crashes = []
        for a in self.agents:
            if a.running:
                a.stop()
            crash = a.crash_report()
            if crash:
                crashes.append(crash)
        self.ns.close()
        for r in self.relays:
            if r.poll() is None:
                r.kill()
            r.wait(10)
        if crashes:
            pytest.fail("\n".join(crashes), pytrace=False)


@pytest.fixture
def rig(device, manager, certs, agent_bin, build_dir, tmp_path, syslog):
    r = TunnelRig(BridgeNamespace(), device, manager, certs, agent_bin, build_dir, tmp_path)
    yield r
    for a in r.agents:
        print("%r stderr tail:\n%s" % (a, a.stderr()[-3000:]))
    print("log tail:\n" + "\n".join(syslog.messages()[-60:]))
    r.close()


def cascade_command(name):
    return "[Hub BRIDGE,CascadeCreate %s /SERVER:192.0.2.1:443 /HUB:DEFAULT /USERNAME:user]" % name


def open_tunnel(rig, name, rid, kind=None):
    data = {"ConnectionName": name, "BridgeCommand": cascade_command(name)}
    if kind:
        data["ConnectionType"] = kind
    return rig.request("OpenTunnel", data, rid)


def test_tunnels_on_the_real_bridge(rig, device, manager, syslog):
    rig.start_agent()
    syslog.wait_for("SoftEther bridge configured successfully.", timeout=120)
    manager.wait_connected(60)
    # The state of an earlier run is discarded, and no tunnel keeps the service running.
    assert device.path(STATE_FILE).read_text() == '{"CascadeConnections":null}\n'
    wait_until(lambda: not rig.ns.bridge_running(), 30, "service stopped after set-up")
    # With the bridge set up, the statistics allow tunnels.
    manager.send({"requestId": "gs", "deviceId": DEFAULT_SERIAL, "type": "GetStats", "@class": DEVICE_MESSAGE,
                  "state": "None", "partial": False, "data": None})
    stats = manager.wait_message(type="StatsNotify", predicate=lambda m: m["requestId"] == "gs", timeout=30)
    assert stats["data"]["allowTunnel"] is True

    resp = open_tunnel(rig, "c1", "o1")
    assert resp["state"] == "Failed" and resp["data"] == {"message": "success"}, resp
    assert resp["deviceId"] == DEFAULT_SERIAL
    syslog.wait_for("Tunnel c1 creation successful.")
    assert rig.ns.bridge_running()
    # The set-up as the bridge's own tool reports it: 443 the only listener, the local bridge on tun0.
    listeners = rig.ns.vpncmd("ListenerList")
    assert "TCP 443" in listeners and "TCP 992" not in listeners and "TCP 5555" not in listeners, listeners
    bridges = rig.ns.vpncmd("BridgeList")
    assert "BRIDGE" in bridges and "tun0" in bridges, bridges
    assert rig.cascades() == ["c1"]
    assert [c["Name"] for c in rig.state()["CascadeConnections"]] == ["c1"]

    # A third sra tunnel deletes the oldest; a pdn one is kept apart.
    assert open_tunnel(rig, "p1", "o2", "pdn")["data"] == {"message": "success"}
    assert open_tunnel(rig, "c2", "o3", "sra")["data"] == {"message": "success"}
    assert open_tunnel(rig, "c3", "o4")["data"] == {"message": "success"}
    assert sorted(rig.cascades()) == ["c2", "c3", "p1"]
    state = rig.state()["CascadeConnections"]
    assert [(c["Name"], c["IsPDN"]) for c in state] == [("c3", False), ("c2", False), ("p1", True)]

    # Refused at once: an unknown tunnel type, and an unknown name to close.
    bad = rig.request("OpenTunnel", {"ConnectionName": "x", "BridgeCommand": "a", "ConnectionType": "l2"}, "o5")
    assert bad["data"] == {"message": "failed"}
    assert rig.request("CloseTunnel", {"ConnectionName": "nope"}, "k0")["data"] == {"message": "failed"}
    syslog.wait_for("could not close tunnel: not found")

    for i, name in enumerate(["c3", "c2", "p1"]):
        resp = rig.request("CloseTunnel", {"ConnectionName": name}, "k%d" % (i + 1))
        assert resp["type"] == "CloseTunnelResponse" and resp["data"] == {"message": "success"}, resp
    syslog.wait_for("Last active connection was deleted. Stopping VPNbridge...")
    wait_until(lambda: not rig.ns.bridge_running(), 30, "service stopped after the last close")
    assert device.path(STATE_FILE).read_text() == '{"CascadeConnections":null}\n'


def test_a_restart_deletes_what_an_earlier_run_left(rig, device, manager, syslog):
    first = rig.start_agent()
    syslog.wait_for("SoftEther bridge configured successfully.", timeout=120)
    manager.wait_connected(60)
    assert open_tunnel(rig, "left", "o1")["data"] == {"message": "success"}
    assert rig.cascades() == ["left"]
    rig.kill_agent(first)
    device.path(STATE_FILE).write_text("{damaged")  # tolerated: the start empties it anyway
    since = len(syslog.records)
    rig.start_agent()
    syslog.wait_for("SoftEther bridge configured successfully.", timeout=120, since=since)
    wait_until(lambda: device.path(STATE_FILE).read_text() == '{"CascadeConnections":null}\n', 60, "state emptied")
    manager.wait_connected(60, count=2)
    assert open_tunnel(rig, "next", "o2")["data"] == {"message": "success"}
    assert rig.cascades() == ["next"]  # "left" was deleted by the new run


def test_a_hung_command_tool_fails_its_request_and_frees_the_task(rig, device, manager, syslog):
    rig.start_agent()
    syslog.wait_for("SoftEther bridge configured successfully.", timeout=120)
    manager.wait_connected(60)
    # A command tool that never ends (and whose child holds its output open).
    tool = device.path("/sbin/vpncmd")
    tool.unlink()
    tool.write_text("#!/bin/sh\nsleep 600\necho never\n")
    tool.chmod(0o755)
    started = time.monotonic()
    resp = open_tunnel(rig, "hung", "h1")
    assert resp["data"] == {"message": "failed"}, resp
    # The tool's limit is 60 s; the steps before it are quick on a running bridge.
    assert time.monotonic() - started < 110
    syslog.wait_for("vpncmd: no end within 60000 ms")
    assert "hung" not in [c["Name"] for c in rig.state()["CascadeConnections"] or []]
    wait_until(lambda: not rig.ns.run(["pgrep", "-x", "sleep"]).stdout.strip(), 30, "the tool's sleep ended")
    # The task serves the next request.
    tool.unlink()
    os.symlink("/usr/bin/vpncmd", tool)
    assert open_tunnel(rig, "next", "h2")["data"] == {"message": "success"}
    assert "next" in rig.cascades()


def test_a_failed_open_leaves_no_tunnel_behind(rig, device, manager, syslog):
    rig.start_agent()
    syslog.wait_for("SoftEther bridge configured successfully.", timeout=120)
    manager.wait_connected(60)
    assert open_tunnel(rig, "c1", "o1")["data"] == {"message": "success"}
    # The script makes the cascade connection, then the bridge refuses a
    # later command of it (the tool ends with the bridge's error code).
    script = ("[Hub BRIDGE,CascadeCreate bad /SERVER:192.0.2.1:443 /HUB:DEFAULT /USERNAME:user,"
              "CascadePasswordSet nosuch /PASSWORD:x /TYPE:standard]")
    resp = rig.request("OpenTunnel", {"ConnectionName": "bad", "BridgeCommand": script}, "o2")
    assert resp["data"] == {"message": "failed"}, resp
    syslog.wait_for("RunCommands failed")
    assert rig.cascades() == ["c1"]
    assert [c["Name"] for c in rig.state()["CascadeConnections"]] == ["c1"]
    assert not device.path(STATE_FILE + "~").exists()
    # Two sra places: c2 joins c1, and only c3 evicts it.
    assert open_tunnel(rig, "c2", "o3")["data"] == {"message": "success"}
    assert sorted(rig.cascades()) == ["c1", "c2"]
    assert [c["Name"] for c in rig.state()["CascadeConnections"]] == ["c2", "c1"]
    assert open_tunnel(rig, "c3", "o4")["data"] == {"message": "success"}
    assert sorted(rig.cascades()) == ["c2", "c3"]


def test_script_passwords_never_reach_the_log(rig, device, manager, syslog):
    rig.start_agent()
    syslog.wait_for("SoftEther bridge configured successfully.", timeout=120)
    manager.wait_connected(60)
    script = ("[Hub BRIDGE,CascadeCreate pw1 /SERVER:192.0.2.1:443 /HUB:DEFAULT /USERNAME:user,"
              "CascadePasswordSet pw1 /PASSWORD:Casc4de-Secr3t /TYPE:standard,"
              'CascadePasswordSet pw1 "/password:Tw0 Secr3t" /TYPE:standard]')
    resp = rig.request("OpenTunnel", {"ConnectionName": "pw1", "BridgeCommand": script,
                                      "authToken": "T0ken-Secr3t"}, "o1")
    assert resp["data"] == {"message": "success"}, resp
    # The bridge took the password commands whole.
    cascade = rig.ns.vpncmd("Hub BRIDGE", "CascadeGet pw1")
    assert "Standard Password Authentication" in cascade, cascade

    shown = syslog.wait_for("Running commands")
    assert "/PASSWORD:****** /TYPE:standard" in shown.message, shown.message
    assert '"/password:******" /TYPE:standard' in shown.message, shown.message
    received = syslog.wait_for("WSSCONN:message in readJson is")
    assert "authToken" in received.message and "/PASSWORD:******" in received.message, received.message
    assert syslog.find("OpenTunnel calledpw1")
    leaked = syslog.find("Secr3t")
    assert not leaked, [r.message for r in leaked]
