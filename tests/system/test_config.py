"""The configuration service end to end: the agent binary against the
manager simulator and the simulated device."""

import base64
import json
import signal
import subprocess

import pytest

from conftest import DEFAULT_SERIAL, agent_args, wait_until
from tests.sim.device import RELOAD_PROGRAMS
from tests.sim.device_programs import PENDING_FILE

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def cfg_modify(device, *args):
    return subprocess.run([str(device.path("/vlmr/bin/cfgModify"))] + list(args), env=device.env(),
                          capture_output=True, text=True, timeout=10, check=True).stdout


def request(rid, type_, data=None):
    return {"requestId": rid, "deviceId": DEFAULT_SERIAL, "type": type_, "@class": DEVICE_MESSAGE,
            "state": "None", "partial": False, "data": data}


def sections(flat):
    out = {}
    for name, value in flat.items():
        section, _, key = name.partition("/")
        out.setdefault(section, {})[key] = value
    return out


def connect(start_agent, device, manager, certs):
    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    s = manager.wait_connected(15)
    wait_until(lambda: s.received, 10, "registration")
    return s


def answers(manager, rid, count, timeout=15):
    """The first `count` messages that carry request id `rid`."""
    def ready():
        got = [m for m in manager.messages() if m.get("requestId") == rid]
        return got if len(got) >= count else None
    wait_until(ready, timeout, "%d answers to %s" % (count, rid))
    return [m for m in manager.messages() if m.get("requestId") == rid]


def reload_calls(device):
    """Calls of the reload table's programs (cfgModify and the password script excluded)."""
    return [(c["program"], c["args"]) for c in device.calls() if c["program"] in RELOAD_PROGRAMS]


def activation(device):
    """The agent info file's activation record (None while the file is being rewritten)."""
    try:
        with open(device.path("/vlmr/bin/agentInfo.json")) as f:
            return json.load(f)["Activation"]
    except ValueError:
        return None


def assert_password_never_logged(syslog, *secrets):
    for secret in secrets:
        assert not syslog.find(secret), "password form %r reached the log" % secret


def test_get_configuration(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    stored = device.private_config()["web/pass"]
    manager.send(request("g1", "GetConfiguration"))
    resp = manager.wait_message(type="GetConfigurationResponse")
    assert resp["requestId"] == "g1" and resp["deviceId"] == DEFAULT_SERIAL
    assert resp["state"] == "Completed" and resp["partial"] is False and resp["@class"] == DEVICE_MESSAGE
    data = resp["data"]
    version = data.pop("agentVersion")
    assert isinstance(version, str) and version
    want = sections({**device.config(), **device.private_config()})
    want["web"]["pass"] = b64("admin")
    assert data == want
    # The store keeps the stored form.
    assert device.private_config()["web/pass"] == stored
    assert_password_never_logged(syslog, b64("admin"), stored)


def test_set_lan_and_web(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    manager.send(request("s1", "SetConfiguration", {"lan": {"ipaddr": "192.168.7.1", "netmask": "255.255.0.0"},
                                                    "web": {"port": "8443", "pass": b64("n3w-secret")}}))
    pending, done = answers(manager, "s1", 2)
    assert pending["type"] == "SetConfigurationResponse" and pending["state"] == "Pending"
    assert pending["partial"] is True and pending["data"] == {"message": "Configuration saved"}
    assert done["type"] == "SetConfigurationResponse" and done["state"] == "Completed" and done["data"] is None
    # The LAN signal and the web server restart, once each.
    assert sorted(reload_calls(device)) == [("/etc/init.d/S83-lighttpd", ["restart"]),
                                            ("/usr/bin/pkill", ["-USR2", "ifmgr"])]
    assert device.config()["lan/ipaddr"] == "192.168.7.1"
    assert device.config()["web/port"] == "8443"
    stored = device.private_config()["web/pass"]
    assert stored == device.encrypt_password("n3w-secret")
    assert "web/pass" not in device.config()

    # Our own write is not reported back; the next local change reports only
    # its own section.
    device.update_config({"system/name": "pump5"})
    note = manager.wait_message(type="UpdateConfigurationNotify", timeout=15)
    assert set(note["data"]) == {"system", "agentVersion"}
    assert_password_never_logged(syslog, b64("n3w-secret"), stored)


def test_set_ppp_reboots(start_agent, device, manager, certs, syslog):
    device.update_config({"ppp/apn": "internet"})
    connect(start_agent, device, manager, certs)
    before = len(manager.received)
    manager.send(request("s2", "SetConfiguration", {"ppp": {"apn": "iot.example"}, "web": {"port": "8080"}}))
    manager.wait_message(type="RebootNotify", since=before)
    msgs = answers(manager, "s2", 3)
    sent = [m for m in manager.messages()[before:] if m.get("requestId") == "s2" or m.get("type") == "RebootNotify"]
    assert [(m["type"], m["state"]) for m in sent[:3]] == [
        ("SetConfigurationResponse", "Pending"), ("RebootNotify", "Completed"),
        ("SetConfigurationResponse", "Completed")]
    notify = sent[1]
    assert notify["requestId"] == "" and notify["deviceId"] == DEFAULT_SERIAL and notify["data"] is None
    # The reboot command returned success: the final answer follows too.
    assert [m["state"] for m in msgs] == ["Pending", "Completed", "Completed"]
    assert reload_calls(device) == [("/sbin/reboot", [])]
    syslog.wait_for("Reboot issued for SetConfiguration request s2")


def test_set_number_fails_whole_request(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    saved = device.config()
    manager.send(request("s3", "SetConfiguration", {"lan": {"ipaddr": "10.9.9.9"}, "web": {"port": 8080}}))
    (resp,) = answers(manager, "s3", 1)
    assert resp["state"] == "Failed" and resp["data"] == {"message": "Invalid data: web/port is not a string"}
    assert device.config() == saved
    assert not [c for c in device.calls("/vlmr/bin/cfgModify") if c["args"][:1] != ["dump"]
                and c["args"][:1] != ["dumpprivate"]]
    assert reload_calls(device) == []


def test_set_failing_init_script(start_agent, device, manager, certs, syslog):
    device.override("/etc/init.d/S83-lighttpd", exit=1, stderr="lighttpd: bad config\n")
    connect(start_agent, device, manager, certs)
    manager.send(request("s4", "SetConfiguration", {"web": {"port": "81"}}))
    pending, failed = answers(manager, "s4", 2)
    assert pending["state"] == "Pending"
    assert failed["state"] == "Failed" and failed["data"] == {"message": "exit status 1"}
    assert device.config()["web/port"] == "81"


def test_local_changes_reported_while_cloud_managed(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    cfg_modify(device, "set", "lan/ipaddr", "192.168.9.1")
    cfg_modify(device, "set", "sim/apn", "other")
    cfg_modify(device, "set", "system/description", "Pump station 9")
    cfg_modify(device, "writetofile")
    note = manager.wait_message(type="UpdateConfigurationNotify", timeout=15)
    assert note["requestId"] == "" and note["deviceId"] == DEFAULT_SERIAL and note["state"] == "Completed"
    data = note["data"]
    assert set(data) == {"lan", "sim", "system", "agentVersion"}
    current = sections(device.config())
    for s in ("lan", "sim", "system"):
        assert data[s] == current[s]
    syslog.wait_for("3 configuration changes detected")
    # Exactly one report.
    manager.send(request("g2", "GetConfiguration"))
    manager.wait_message(type="GetConfigurationResponse")
    assert len([m for m in manager.messages() if m.get("type") == "UpdateConfigurationNotify"]) == 1


def test_local_changes_not_reported_when_not_cloud_managed(start_agent, device, manager, certs, syslog):
    device.update_config({"agent/cloudmanaged": "false"})
    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    syslog.wait_for("Error while verifying connect condition, err: Cloud Connect already disabled")
    cfg_modify(device, "set", "lan/ipaddr", "192.168.9.2")
    cfg_modify(device, "writetofile")
    # The cloud-connect check runs after the service's own callback on the
    # same watch task.
    syslog.wait_for("Error: Cloud Connect already disabled", timeout=15)
    assert not syslog.find("configuration changes detected")
    assert not syslog.find("No changes detected in the configuration")


def _edit_through_tool(device):
    cfg_modify(device, "set", "system/name", "pump7")
    cfg_modify(device, "writetofile")


# A local user changes system/name while a SetConfiguration runs, at the
# moment a slowed tool run of the Set starts: while the Set reads the store,
# while the tool that takes the write has not yet applied it (and then puts
# the value read back), and while the write is made permanent (the edit
# through the tool then saves the write's settings with it).
@pytest.mark.parametrize("slow, args, edit", [
    ("dumpprivate", ["dumpprivate"], lambda d: d.update_config({"system/name": "pump7"})),
    ("setmany", ["setmany"], lambda d: d.update_config({"system/name": "pump7"})),
    ("writetofile", ["writetofile"], _edit_through_tool),
], ids=["read", "setmany", "writetofile"])
def test_local_edit_during_set_kept_and_reported_once(start_agent, device, manager, certs, syslog,
                                                      slow, args, edit):
    connect(start_agent, device, manager, certs)
    calls = len(device.calls())
    device.override("/vlmr/bin/cfgModify", args=args, sleep=4, passthrough=True, times=1)
    manager.send(request("s9", "SetConfiguration", {"lan": {"ipaddr": "192.168.7.1"}}))
    device.wait_for_call("/vlmr/bin/cfgModify", args, since=calls)  # logged as the slowed run starts
    edit(device)
    pending, done = answers(manager, "s9", 2, timeout=30)
    assert (pending["state"], done["state"]) == ("Pending", "Completed")
    assert device.config()["system/name"] == "pump7"
    assert device.config()["lan/ipaddr"] == "192.168.7.1"
    # A local change only: it reloads nothing.
    assert reload_calls(device) == [("/usr/bin/pkill", ["-USR2", "ifmgr"])]

    # Once the watch has reported a later change, every report of the first
    # one has been sent.
    device.update_config({"sim/apn": "later"})
    manager.wait_message(type="UpdateConfigurationNotify", predicate=lambda m: "sim" in m["data"], timeout=15)
    notes = [m["data"] for m in manager.messages() if m.get("type") == "UpdateConfigurationNotify"]
    assert [n["system"]["name"] for n in notes if "system" in n] == ["pump7"]
    assert "lan" not in notes[0] and notes[-1].keys() == {"sim", "agentVersion"}


# The agent stopped (SIGTERM) while a SetConfiguration's slowed tool run
# stages or saves its settings: the write ends before the tools are ended,
# so the saved settings and the tool's view agree, and nothing is left
# staged for the next write of anyone to save.
@pytest.mark.parametrize("args", [["setmany"], ["writetofile"]], ids=["staging", "saving"])
def test_stop_during_set_leaves_nothing_staged(start_agent, device, manager, certs, args):
    agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    s = manager.wait_connected(15)
    wait_until(lambda: s.received, 10, "registration")
    calls = len(device.calls())
    device.override("/vlmr/bin/cfgModify", args=args, sleep=2, passthrough=True, times=1)
    manager.send(request("s7", "SetConfiguration", {"system": {"description": "Pump 90"}}))
    device.wait_for_call("/vlmr/bin/cfgModify", args, since=calls)
    agent.signal(signal.SIGTERM)
    assert agent.wait(20) == 0
    assert device.config()["system/description"] == "Pump 90"
    assert "system/description=Pump 90" in cfg_modify(device, "dump").splitlines()
    assert json.loads(device.path(PENDING_FILE).read_text()) == {"public": {}, "private": {}}


def test_activation_recorded(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    manager.send(request("a1", "SetActivation", {"activationKey": "k1", "activationState": "ACTIVATED"}))
    (resp,) = answers(manager, "a1", 1)
    assert resp["type"] == "SetActivationResponse" and resp["state"] == "Completed" and resp["data"] is None
    assert activation(device) == {"key": "k1", "status": "ACTIVATED"}


def test_withdrawal_ends_session(start_agent, device, manager, certs, syslog):
    s = connect(start_agent, device, manager, certs)
    manager.send(request("a2", "SetActivation", {"activationKey": "", "activationState": "NOT_ACTIVATED"}))
    manager.wait_message(type="DeactivateAgent", timeout=10)
    manager.wait_disconnected(s, 15)
    # The answer reached the manager on this session, ahead of the notice.
    texts = [json.loads(t) for t in s.received[1:]]
    kinds = [(m.get("type"), m.get("requestId")) for m in texts]
    assert kinds.index(("SetActivationResponse", "a2")) < kinds.index(("DeactivateAgent", "")), kinds
    answer = texts[kinds.index(("SetActivationResponse", "a2"))]
    assert answer["state"] == "Completed" and answer["data"] is None
    assert device.config()["agent/cloudmanaged"] == "false"
    cfg_calls = [c["args"] for c in device.calls("/vlmr/bin/cfgModify")]
    assert ["set", "agent/cloudmanaged", "false"] in cfg_calls
    setmany = [c for c in device.calls("/vlmr/bin/cfgModify") if c["args"] == ["setmany"]]
    assert any("agent/cloudmanaged=false\n" in c["stdin"] for c in setmany)
    assert cfg_calls.index(["setmany"]) < cfg_calls.index(["writetofile"]) < \
        cfg_calls.index(["set", "agent/cloudmanaged", "false"])
    wait_until(lambda: activation(device) == {"key": "", "status": "NOT_ACTIVATED"}, 10, "activation record")
    # The session stays down: a later local change finds cloud management
    # off and leaves it so (a re-dial would have come at once on the loss).
    cfg_modify(device, "set", "system/name", "pump6")
    cfg_modify(device, "writetofile")
    syslog.wait_for("Error: Cloud Connect already disabled", timeout=15)
    assert len(manager.manager_sessions) == 1
    syslog.wait_for("Received deactivation from Cloud update the info into the config file")


def test_set_time(start_agent, device, manager, certs, syslog):
    device.install_path_program("date")
    connect(start_agent, device, manager, certs)
    manager.send(request("t1", "SetTime", {"date": "2025-06-01", "time": "12:34:56"}))
    (ok,) = answers(manager, "t1", 1)
    assert ok["type"] == "SetTimeResponse" and ok["state"] == "Completed" and ok["data"] is None
    def clock_sets():  # the connection also runs `date +%Y` to read the year
        return [c["args"] for c in device.calls("/.sim/bin/date") if c["args"] != ["+%Y"]]
    assert clock_sets() == [["-s", "2025-06-01 12:34:56"]]

    manager.send(request("t2", "SetTime", {"date": 20250601, "time": "12:34:56"}))
    (bad,) = answers(manager, "t2", 1)
    assert bad["state"] == "Failed"
    assert bad["data"] == {"message": "Failed to set the time: invalid date format"}
    assert len(clock_sets()) == 1


def test_secrets_never_logged(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    secrets = {"ddns": {"password": "ddns-Secr3t", "username": "dyn-user"},
               "ipsecconndef": {"psk": "ipsec-Pr3shared"},
               "ovpnclient": {"secret": "ovpn-St4tic"},
               "wan": {"apikey": "wan-K3yValue", "authtoken": "wan-T0ken"}}
    manager.send(request("sx", "SetConfiguration", secrets))
    msgs = answers(manager, "sx", 2)
    assert msgs[-1]["state"] == "Completed", msgs
    # A local change reports them back, and the manager reads them: the
    # values travel unmasked on the wire.
    device.update_config({"system/name": "pump7", "ddns/password": "ddns-L0cal"})
    manager.wait_message(type="UpdateConfigurationNotify", timeout=15)
    manager.send(request("gx", "GetConfiguration"))
    (got,) = answers(manager, "gx", 1)
    assert got["data"]["ipsecconndef"]["psk"] == "ipsec-Pr3shared"
    assert got["data"]["ddns"]["password"] == "ddns-L0cal"

    syslog.wait_for("WSSCONN:configData in set configuration is ")
    assert syslog.find("dyn-user"), "settings that are no secret are still logged"
    assert syslog.find("password:******")
    for secret in ("ddns-Secr3t", "ddns-L0cal", "ipsec-Pr3shared", "ovpn-St4tic", "wan-K3yValue", "wan-T0ken"):
        assert not syslog.find(secret), "%s reached the log: %s" % (secret, syslog.find(secret)[:1])
