"""GPS end to end: the agent with --gps reading NMEA from a pseudo-terminal at
the device's GPS path and recording the position through cfgModify."""

import os
import pty
import select
import time
import tty

from conftest import agent_args, wait_until

GGA = b"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
RMC = b"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"
CFG = "/vlmr/bin/cfgModify"


def open_receiver(device):
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    os.close(slave)
    link = device.path("/dev/ttyUSB1")
    if link.is_symlink() or link.exists():
        link.unlink()
    link.symlink_to(name)
    return master


def read_until(fd, text, timeout=15):
    got = b""
    deadline = time.monotonic() + timeout
    while text not in got and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            try:
                got += os.read(fd, 256)
            except OSError:  # no one has the device open yet
                time.sleep(0.05)
    assert text in got, got
    return got


def gps_calls(device):
    return [c["args"] for c in device.calls(CFG) if c["args"][:1] == ["writetofile"]
            or (c["args"][:1] == ["set"] and c["args"][1].startswith("gps/"))]


def test_position_recorded(start_agent, device, syslog):
    master = open_receiver(device)
    try:
        start_agent(*agent_args(device, url="wss://127.0.0.1:9/manager", ca=device.path("/etc/os-release"),
                                extra=["--gps"]))
        read_until(master, b"$GPS_START\n")
        # Ignored: another talker, no fix, a poor fix.
        os.write(master, GGA.replace(b"$GPGGA", b"$GNGGA") + RMC.replace(b"$GPRMC", b"$GNRMC"))
        os.write(master, GGA.replace(b",1,08,", b",0,08,") + GGA.replace(b",0.9,", b",15.1,") + RMC)
        os.write(master, GGA.replace(b",0.9,", b",15.1,"))
        # The worked example: reported at the second fix.
        os.write(master, GGA + RMC + GGA)
        device.wait_for_call(CFG, ["writetofile"], timeout=15)
        assert gps_calls(device) == [
            ["set", "gps/latitude", "48.117300"],
            ["set", "gps/longitude", "11.516667"],
            ["set", "gps/timestamp", "Tue, 23 Mar 2094 12:35:19 UTC"],
            ["writetofile"],
        ]
        # The call is logged before the tool writes.
        wait_until(lambda: device.config().get("gps/latitude") == "48.117300", 10, "the saved latitude")
    finally:
        os.close(master)
        # Unplugged, as a USB receiver goes: its device node goes too (the
        # pseudo-terminal's number may be taken by another program at once).
        device.path("/dev/ttyUSB1").unlink()
    # The receiver goes away: opened again every 5 s, not in a busy loop.
    since = len(syslog.records)
    first = syslog.wait_for("Unable to open %s" % device.path("/dev/ttyUSB1"), since=since, timeout=15)
    index = syslog.records.index(first)
    syslog.wait_for("Unable to open", since=index + 1, timeout=15)
    assert len(syslog.find("Unable to open", since=since)) <= 3
