"""Statistics end to end: the agent binary against the manager simulator and
the simulated device."""

import os
import subprocess
import time

from conftest import DEFAULT_SERIAL, agent_args, wait_until

STATS_KEYS = {"system", "lan", "wan", "gateway", "cell", "allowTunnel", "deviceStates", "debugInfo",
              "lastDisConnectTime", "lastDisConnectReason"}
CELL_KEYS = {"signalLevel", "networkName", "networkType", "linkTime", "currentUsage", "previousUsage",
             "disconnectCount", "lastUpdate", "todayUsage", "yesterdayUsage", "sinceConnectedRX", "sinceConnectedTX"}
DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"


def cfg_modify(device, *args):
    return subprocess.run([str(device.path("/vlmr/bin/cfgModify"))] + list(args), env=device.env(),
                          capture_output=True, text=True, timeout=10, check=True).stdout


def connect(start_agent, device, manager, certs):
    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    session = manager.wait_connected(15)
    wait_until(lambda: session.received, 10, "registration")
    return session, time.monotonic()


def is_notification(m, type_):
    return (m["type"] == type_ and m["requestId"] == "" and m["deviceId"] == DEFAULT_SERIAL
            and m["@class"] == DEVICE_MESSAGE and m["state"] == "Completed" and m["partial"] is False)


def test_initial_statistics_then_ticks_at_the_changed_frequency(start_agent, device, make_manager, certs, syslog):
    # A manager that pings, as the real one does, so the session outlives ws-timeout.
    manager = make_manager(ping_every=5)
    device.write_file("/sys/bus/usb/devices/1-2/product", "EM7565 Modem\n")
    session, t_connect = connect(start_agent, device, manager, certs)

    init = manager.wait_message(type="InitStatsNotify", timeout=20)
    waited = time.monotonic() - t_connect
    assert 9 <= waited < 20, waited
    assert is_notification(init, "InitStatsNotify"), init
    assert init["data"] == {"imei": "356938035643809", "phone": "+15555550123", "radio": "M0F.670006",
                            "firmwareCarrier": "GENERIC", "radioCardModel": "EM7565 Modem", "sn": "RL5021340012"}
    index = [m.get("type") for m in manager.messages()].index("InitStatsNotify")
    stats = manager.wait_message(type="StatsNotify", timeout=10, since=index)
    assert is_notification(stats, "StatsNotify"), stats
    data = stats["data"]
    assert set(data) == STATS_KEYS
    assert set(data["cell"]) == CELL_KEYS
    assert data["cell"]["networkName"] == "Carrier" and data["cell"]["networkType"] == "LTE"
    assert data["cell"]["signalLevel"] == 4 and data["cell"]["disconnectCount"] == 2
    assert 3720 <= data["cell"]["linkTime"] <= 3800
    assert data["debugInfo"] == {"radioCrashCount": 0}
    assert data["system"]["serialNumber"] == DEFAULT_SERIAL
    assert data["allowTunnel"] is False  # started with --no-tunnel
    assert isinstance(data["deviceStates"], dict)
    assert syslog.find("Resetting timer, frequency = 300 seconds")

    # A local change of the frequency restarts the ticker at the new period.
    since = len(manager.received)
    mark = len(syslog.records)
    cfg_modify(device, "set", "agent/statsfrequency", "10")  # raised to the 30 s minimum
    cfg_modify(device, "writetofile")
    syslog.wait_for("Resetting timer, frequency = 30 seconds", 15, since=mark)
    t_change = time.monotonic()
    tick = manager.wait_message(type="StatsNotify", timeout=45, since=since)
    assert is_notification(tick, "StatsNotify")
    assert time.monotonic() - t_change >= 25
    syslog.wait_for("Timer expired, sending periodic stats", 5, since=mark)
    assert len(manager.manager_sessions) == 1


def test_watchdog_fault_reported_once_and_deleted(start_agent, device, manager, certs, syslog):
    device.write_file("/vlmr/etc/watchdog_fault", "reboot by watchdog\n")
    mtime = int(os.stat(device.path("/vlmr/etc/watchdog_fault")).st_mtime)
    connect(start_agent, device, manager, certs)
    fault = manager.wait_message(type="FaultNotify", timeout=20)
    assert is_notification(fault, "FaultNotify"), fault
    assert fault["data"] == {"timestamp": mtime, "reason": "reboot by watchdog"}
    wait_until(lambda: not os.path.exists(device.path("/vlmr/etc/watchdog_fault")), 5, "fault file removed")
    # Only once per run, even after a reconnection.
    device.write_file("/vlmr/etc/watchdog_fault", "again\n")
    manager.restart()
    s2 = manager.wait_connected(20, count=2)
    wait_until(lambda: any('"StatsNotify"' in t for t in s2.received), 25, "initial statistics on the new session")
    assert sum('"FaultNotify"' in t for t in manager.received) == 1
    assert os.path.exists(device.path("/vlmr/etc/watchdog_fault"))


def test_get_stats_and_init_stats_are_answered(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    base = {"deviceId": DEFAULT_SERIAL, "@class": DEVICE_MESSAGE, "state": "None", "partial": False, "data": None}
    manager.send(dict(base, requestId="gs-1", type="GetStats"))
    manager.send(dict(base, requestId="gi-1", type="GetInitStats"))
    stats = manager.wait_message(type="StatsNotify", predicate=lambda m: m["requestId"] == "gs-1", timeout=10)
    assert stats["deviceId"] == DEFAULT_SERIAL and stats["state"] == "Completed"
    assert set(stats["data"]) == STATS_KEYS
    init = manager.wait_message(type="InitStatsNotify", predicate=lambda m: m["requestId"] == "gi-1", timeout=10)
    assert init["data"]["imei"] == "356938035643809"
    syslog.wait_for("WSSCONN:stats response is ")
    syslog.wait_for("WSSCONN:Init stats response is ")
