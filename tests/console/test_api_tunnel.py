"""Tunnels through the console's API against the real SoftEther VPN Bridge:
the agent runs in the system tests' tunnel rig (its own namespace with the
bridge), and the rig's relays carry its connection to the console."""

from types import SimpleNamespace

import pytest

from conftest import DEFAULT_SERIAL, wait_until
from tests.sim.softether import BridgeNamespace
from tests.system.test_tunnel import TunnelRig

D = "/api/devices/" + DEFAULT_SERIAL


@pytest.fixture
def rig(console, device, agent_bin, build_dir, tmp_path, syslog):
    manager = SimpleNamespace(url=lambda: console.agent_url)
    r = TunnelRig(BridgeNamespace(), device, manager, SimpleNamespace(ca_cert=console.ca), agent_bin, build_dir,
                  tmp_path)
    yield r
    for a in r.agents:
        print("%r stderr tail:\n%s" % (a, a.stderr()[-3000:]))
    print("log tail:\n" + "\n".join(syslog.messages()[-60:]))
    r.close()


def test_tunnel_opened_listed_and_closed(rig, console, syslog):
    rig.start_agent()
    syslog.wait_for("SoftEther bridge configured successfully.", timeout=120)
    wait_until(lambda: (console.device(DEFAULT_SERIAL) or {}).get("connected"), 60, "the registration")
    assert console.get(D + "/tunnels")["tunnels"] == []

    # The page's template, as a user starts from it, is a script the bridge takes.
    script = console.get("/api/tunnel-template?name=t1")["template"]
    r = console.post(D + "/tunnels", {"name": "t1", "command": script})
    assert r["done"] and r["answers"][-1]["data"] == {"message": "success"}, r
    assert [(t["name"], t["type"], t["state"]) for t in console.get(D + "/tunnels")["tunnels"]] == [
        ("t1", "sra", "open")]
    assert rig.cascades() == ["t1"]
    cascade = rig.ns.vpncmd("Hub BRIDGE", "CascadeGet t1")
    assert "vpn.example.net" in cascade and "Standard Password Authentication" in cascade, cascade

    # An unknown name is refused and leaves the open tunnel alone.
    status, r = console.call("DELETE", D + "/tunnels/nope")
    assert status == 422 and r["answers"][-1]["data"] == {"message": "failed"}, r
    assert r["error"] == "the device refused CloseTunnel: failed", r
    assert [t["name"] for t in console.get(D + "/tunnels")["tunnels"]] == ["t1"]

    status, r = console.call("DELETE", D + "/tunnels/t1")
    assert status == 200 and r["answers"][-1]["data"] == {"message": "success"}, r
    assert console.get(D + "/tunnels")["tunnels"] == []
    # With its last tunnel gone the agent stops the bridge.
    wait_until(lambda: not rig.ns.bridge_running(), 30, "the bridge to stop with its last tunnel")
