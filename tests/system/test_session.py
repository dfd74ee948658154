"""The manager session end to end: the agent binary against the manager
simulator and the simulated device."""

import json
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import DEFAULT_SERIAL, agent_args, wait_until

ATTRIBUTE_KEYS = ["build", "buildType", "latitude", "longitude", "major", "minor", "serialNumber", "time", "upTime",
                  "version", "versionId", "wsTimeout"]


def cfg_modify(device, *args):
    return subprocess.run([str(device.path("/vlmr/bin/cfgModify"))] + list(args), env=device.env(),
                          capture_output=True, text=True, timeout=10, check=True).stdout


def info(device):
    with open(device.path("/vlmr/bin/agentInfo.json")) as f:
        return json.load(f)


def start(start_agent, device, url, ca, *extra):
    return start_agent(*agent_args(device, url=url, ca=ca, extra=list(extra)))


def registration_ok(text, serial=DEFAULT_SERIAL, ws_timeout=30):
    assert text.startswith('{"@class":"com.tessaly.ws.common.ClientConnect","clientId":"%s","clientAttributes":{'
                           % serial), text
    assert text.endswith("}\n")
    reg = json.loads(text)
    attrs = reg["clientAttributes"]
    assert list(attrs) == ATTRIBUTE_KEYS
    assert attrs["serialNumber"] == serial and attrs["wsTimeout"] == ws_timeout
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d UTC", attrs["time"])
    return reg


def test_registration_first_and_after_restart(start_agent, device, manager, certs, syslog):
    start(start_agent, device, manager.url(), certs.ca_cert, "--ws-timeout", "10")
    first = manager.wait_connected(15)
    text = manager.wait_for(lambda t: True, 10)
    registration_ok(text, ws_timeout=10)
    assert first.received[0] == text
    wait_until(lambda: info(device)["Connection"] == {"state": "connected"}, 10, "connected state")

    # Pings are answered with the same data.
    manager.ping(b"hello-1")
    manager.wait_pong(b"hello-1", 5)
    assert os.path.exists(device.path("/tmp/pingPongRx"))

    manager.restart()
    second = manager.wait_connected(20, count=2)
    wait_until(lambda: second.received, 10, "second registration")
    registration_ok(second.received[0], ws_timeout=10)


def test_manager_down_logs_failure_once(start_agent, device, manager, certs, syslog):
    url = manager.url()
    manager.stop()
    start(start_agent, device, url, certs.ca_cert)
    syslog.wait_for("FAILED to connect to server: ", 15)
    # A second attempt follows 10 to 12 s later without a second line.
    syslog.wait_for("Intiating connection to", 5)
    wait_until(lambda: info(device)["Connection"] == {"state": "failed"}, 5, "failed state")
    # Attempts continue every 10 to 12 s; watch one more go by.
    t0 = time.monotonic()
    wait_until(lambda: time.monotonic() - t0 > 13, 14, "a retry period")
    assert len(syslog.find("FAILED to connect to server: ")) == 1
    assert len(syslog.find("FAILED to Create Connection ")) == 1
    assert manager.received == []


@pytest.mark.parametrize("poison", ["big", "numeric-type", "silence", "close", "drop"])
def test_session_ends_and_reopens(start_agent, device, manager, certs, syslog, poison):
    start(start_agent, device, manager.url(), certs.ca_cert, "--ws-timeout", "10")
    s1 = manager.wait_connected(15)
    wait_until(lambda: s1.received, 10, "registration")
    if poison == "big":
        manager.send('{"requestId":"%s"}' % ("x" * 5000))
    elif poison == "numeric-type":
        manager.send('{"requestId":"r","type":13}')
    elif poison == "silence":
        manager.set_silent(True)
    elif poison == "close":
        manager.close(4001, "bye")
    else:
        manager.drop()
    manager.wait_disconnected(s1, 20)
    if poison == "silence":
        manager.set_silent(False)
    s2 = manager.wait_connected(10, count=2)
    wait_until(lambda: s2.received, 10, "registration on the new session")
    registration_ok(s2.received[0], ws_timeout=10)
    if poison == "big":
        assert s1.close_code == 1009
    if poison == "numeric-type":
        # The warning shows what was decoded before the failure; the error ends the session.
        assert syslog.wait_for("JSON message parse error: ").message.endswith(
            "JSON message parse error: {r    None %!s(bool=false) map[]}")
        rec = syslog.wait_for("Error during read: ")
        assert rec.severity == 4 and rec.message.endswith("Error during read: type should be a string; got [49 51]")


def test_cloudmanaged_follows_local_changes(start_agent, device, manager, certs, syslog):
    start(start_agent, device, manager.url(), certs.ca_cert)
    s1 = manager.wait_connected(15)
    wait_until(lambda: s1.received, 10, "registration")
    # Saving the settings unchanged asks the connection for nothing.
    mark = len(syslog.records)
    device.update_config({})
    assert syslog.wait_for("Error: Cloud Connect already enabled", since=mark).severity == 3
    assert syslog.find("Sending info to conn as: ", since=mark) == []
    cfg_modify(device, "set", "agent/cloudmanaged", "false")
    cfg_modify(device, "writetofile")
    deact = manager.wait_message(type="DeactivateAgent", timeout=10)
    assert deact == {"requestId": "", "deviceId": DEFAULT_SERIAL, "type": "DeactivateAgent",
                     "@class": "com.velmora.device.messages.DeviceMessage", "state": "Completed", "partial": False,
                     "data": None}
    t_notice = time.monotonic()
    manager.wait_disconnected(s1, 10)
    assert time.monotonic() - t_notice >= 0.8
    wait_until(lambda: info(device)["Connection"] == {"state": "disconnected"}, 5, "disconnected state")
    assert info(device)["Activation"] == {"key": "", "status": "NOT_ACTIVATED"}
    assert s1.close_frame_received is False
    # No reconnect follows.
    time.sleep(2)
    assert len(manager.manager_sessions) == 1

    cfg_modify(device, "set", "agent/cloudmanaged", "true")
    cfg_modify(device, "writetofile")
    s2 = manager.wait_connected(15, count=2)
    wait_until(lambda: s2.received, 10, "new registration")
    registration_ok(s2.received[0])


def test_cloudmanaged_false_at_start_never_connects(start_agent, device, manager, certs, syslog):
    device.update_config({"agent/cloudmanaged": "false"})
    start(start_agent, device, manager.url(), certs.ca_cert)
    syslog.wait_for("Error while verifying connect condition, err: Cloud Connect already disabled")
    time.sleep(1)
    assert manager.manager_sessions == []


@pytest.mark.parametrize("value, line, severity, enabled", [
    ("true", "(Agent) RMDU is enabled", 5, True),
    ("True", "(Agent) RMDU is disabled", 5, False),
    (None, "Missing 'rmduenabled' parameter in agent section of config", 4, False),
])
def test_rmdu_setting(start_agent, device, manager, certs, syslog, value, line, severity, enabled):
    values = device.config()
    values.pop("agent/rmduenabled", None)
    if value is not None:
        values["agent/rmduenabled"] = value
    device.set_config(values)
    start(start_agent, device, manager.url(), certs.ca_cert)
    assert syslog.wait_for(line, 15).severity == severity
    syslog.wait_for("Creating connection with RMDU %s" % ("Enabled" if enabled else "Disabled"), 15)
    manager.wait_connected(15)


@pytest.mark.parametrize("case", ["other-host", "other-host-insecure", "no-roots"])
def test_certificate_checks(start_agent, device, make_manager, certs, syslog, tmp_path, case):
    sim = make_manager(certs.other_cert, certs.other_key) if case.startswith("other") else make_manager()
    ca = certs.ca_cert
    extra = []
    if case == "no-roots":
        ca = tmp_path / "empty.pem"
        ca.write_text("no certificates here\n")
    if case.endswith("insecure"):
        extra = ["--insecure"]
    start(start_agent, device, sim.url(), ca, *extra)
    if case == "other-host-insecure":
        sim.wait_connected(15)
        return
    rec = syslog.wait_for("FAILED to connect to server: ", 15)
    assert "certificate" in rec.message
    assert sim.manager_sessions == []


def test_requests_reach_their_services(start_agent, device, manager, certs, syslog):
    start(start_agent, device, manager.url(), certs.ca_cert)
    s = manager.wait_connected(15)
    wait_until(lambda: s.received, 10, "registration")
    base = {"deviceId": DEFAULT_SERIAL, "@class": "com.velmora.device.messages.DeviceMessage", "state": "None",
            "partial": False, "data": None}
    manager.send(dict(base, requestId="r1", type="ResetCellStats"))
    device.wait_for_call("/vlmr/bin/usageModify", ["reset_periodusage"], timeout=10)
    manager.send(dict(base, requestId="r2", type="Reboot"))
    device.wait_for_call("/vlmr/scripts/reboot.sh", timeout=10)
    manager.send(dict(base, requestId="r3", type="RebootResponse"))
    rec = syslog.wait_for("Received unknown message type: RebootResponse")
    assert rec.pri == 43
    syslog.wait_for("Handling request RebootResponse r3")
    time.sleep(0.5)
    assert len(s.received) == 1  # nothing but the registration was sent


def test_disconnect_while_dialling_is_not_reported_as_failed(start_agent, device, certs, syslog):
    # A manager that takes the TCP connection and never answers the TLS
    # handshake keeps the first dial in flight.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    try:
        url = "wss://localhost:%d/manager" % listener.getsockname()[1]
        start(start_agent, device, url, certs.ca_cert)
        syslog.wait_for("Intiating connection to", 15)
        # The router leaves cloud management meanwhile.
        cfg_modify(device, "set", "agent/cloudmanaged", "false")
        cfg_modify(device, "writetofile")
        syslog.wait_for("WEBCONN:Connect info is :disconnect", 15)
        wait_until(lambda: info(device)["Activation"]["status"] == "NOT_ACTIVATED", 10, "withdrawal recorded")
        # The command has been taken: the connection reports itself disconnected.
        wait_until(lambda: syslog.find("Got the state as: [disconnected]"), 10, "the disconnect taken")
    finally:
        listener.close()  # the dial in flight fails now
    syslog.wait_for("FAILED to connect to server: ", 30)
    # The loop ends there, or (the fault) reports the attempt as failed.
    syslog.wait_for(re.compile("Connect loop ended: cloud connect disabled|FAILED to Create Connection "), 10)
    assert not syslog.find("FAILED to Create Connection ")
    assert info(device)["Connection"] == {"state": "disconnected"}


def test_connects_once_the_settings_can_be_read(start_agent, device, manager, certs, syslog):
    # The configuration tool fails the start-up read (both of its dumps): the
    # read is made again later instead of leaving the device unmanaged and its
    # settings unwatched until someone saves them.
    device.override("/vlmr/bin/cfgModify", stderr="busy\n", exit=1, times=2)
    t0 = time.monotonic()
    start(start_agent, device, manager.url(), certs.ca_cert)
    syslog.wait_for("Error while verifying connect condition, err: ")
    s = manager.wait_connected(60)
    wait_until(lambda: s.received, 10, "registration")
    registration_ok(s.received[0])
    assert time.monotonic() - t0 >= 1.5  # the first pause
    assert len(syslog.find("Error while verifying connect condition, err: ")) == 1
    # The settings are watched and served: a local change is reported, and a
    # GetConfiguration answers from what was read.
    device.update_config({"system/name": "pump5"})
    note = manager.wait_message(type="UpdateConfigurationNotify", timeout=15)
    assert note["data"]["system"]["name"] == "pump5"
