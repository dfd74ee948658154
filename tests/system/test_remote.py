"""Remote commands and packet captures end to end: the agent binary against
the manager simulator and the simulated device (real ping, a simulated
tcpdump and pkill found through PATH)."""

import os
import re
import signal
import subprocess
import time

import pytest

from conftest import DEFAULT_SERIAL, agent_args, wait_until
from tests.sim import files as fs
from tests.sim.device_programs import TCPDUMP_IGNORES_TERM

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"
CAPTURE_NAME = re.compile(r"capture_log_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.pcap\Z")


def request(rid, type_, data=None):
    return {"requestId": rid, "deviceId": DEFAULT_SERIAL, "type": type_, "@class": DEVICE_MESSAGE,
            "state": "None", "partial": False, "data": data}


def connect(start_agent, device, manager, certs, env=None):
    start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert), env=env)
    s = manager.wait_connected(15)
    wait_until(lambda: s.received, 10, "registration")
    return s


def answer(manager, rid, timeout=15):
    return manager.wait_message(predicate=lambda m: m.get("requestId") == rid, timeout=timeout)


def alive(pid):
    """True while `pid` exists and has not ended (init here may leave an
    orphan a zombie for good)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def children_of(pid):
    """The pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (ValueError, OSError):
            continue
    return found


def failed(error):
    return {"status": "FAILED", "error": error, "message": "Remote command is failed."}


def test_commands(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    manager.send(request("p1", "ExecuteRemoteCommand", {"cmd": ["ping", "-c", "1", "127.0.0.1"]}))
    m = answer(manager, "p1")
    assert m["type"] == "ExecuteRemoteCommandResponse" and m["state"] == "Completed" and m["partial"] is False
    assert m["data"]["stderr"] == ""
    assert "1 packets transmitted, 1 received" in m["data"]["stdout"]

    cases = [
        ({"cmd": ["ls"]}, "Remote command execution is not allowed: [ls]"),
        ({"cmd": ["sh", "-c", "id"]}, "Remote command execution is not allowed: [sh -c id]"),
        ({"cmd": "ping -c 1 127.0.0.1"}, "Failed to parse remote command"),
        ({"cmd": ["ping", 1]}, "Failed to parse remote command"),
        ({"cmd": []}, "Failed to parse remote command"),
    ]
    for i, (data, text) in enumerate(cases):
        manager.send(request("c%d" % i, "ExecuteRemoteCommand", data))
        m = answer(manager, "c%d" % i)
        assert (m["type"], m["state"], m["data"]) == ("ExecuteRemoteCommandResponse", "Failed",
                                                      {"stdout": "", "stderr": text}), data
    syslog.wait_for("Remote command execution is not allowed: [ls]")

    manager.send(request("l1", "GetLogs"))
    m = answer(manager, "l1")
    assert (m["type"], m["state"], m["data"]) == ("GetLogsResponse", "Failed",
                                                  {"err": "GetLogs operation is not supported in this version"})


def test_nul_in_a_command_word_is_refused(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    cases = [
        # tcpdump would read "-n\0c" as "-n": "-w" and "-z" as options of their own.
        ["tcpdump", "lo", "1", "-n\0c", "-w", "/etc/shadow", "-n\0c", "-z", "/bin/sh"],
        ["tcpdump\0", "lo", "1"],
        ["tcpdump", "lo\0", "1"],
        ["ping", "-c\0", "1", "127.0.0.1"],
    ]
    for i, cmd in enumerate(cases):
        manager.send(request("n%d" % i, "ExecuteRemoteCommand", {"cmd": cmd}))
        m = answer(manager, "n%d" % i)
        assert (m["type"], m["state"], m["data"]) == ("ExecuteRemoteCommandResponse", "Failed",
                                                      {"stdout": "", "stderr": "Failed to parse remote command"}), cmd
    assert len(syslog.find("Failed to parse remote command")) >= len(cases)
    assert device.calls("/.sim/bin/tcpdump") == []
    assert not list(device.path("/vlmr/logs").glob("capture_log_*"))


def test_secrets_of_requests_never_logged(start_agent, device, manager, certs, syslog):
    connect(start_agent, device, manager, certs)
    manager.send(request("s1", "ExecuteRemoteCommand",
                         {"cmd": ["vpncmd", "/SERVER", "/PASSWORD:Rc-Secr3t"], "authToken": "Tok-Secr3t"}))
    m = answer(manager, "s1")
    # The answer keeps the command as the manager sent it.
    assert m["data"]["stderr"] == "Remote command execution is not allowed: [vpncmd /SERVER /PASSWORD:Rc-Secr3t]"
    # A request whose handler logs the whole message.
    manager.send(request("s2", "CloseRshSession", {"sessionId": "nosuch", "password": "Rsh-Secr3t"}))
    answer(manager, "s2")

    syslog.wait_for("Remote command execution is not allowed: [vpncmd /SERVER /PASSWORD:******]")
    syslog.wait_for("Handle remote command map[authToken:****** cmd:[vpncmd /SERVER /PASSWORD:******]]")
    syslog.wait_for(re.compile(r"Received CloseRshSession message: .*password:\*{6}"))
    assert syslog.find(re.compile(r"message in readJson is .*/PASSWORD:\*{6}"))
    leaked = syslog.find("Secr3t")
    assert not leaked, [r.message for r in leaked]


def test_capture(start_agent, device, manager, certs, syslog):
    logs = device.path("/vlmr/logs")
    for name in ("capture_log_2001-01-01_00-00-00.pcap", "capture_log_2002-01-01_00-00-00.pcap", "notes.pcap"):
        (logs / name).write_bytes(b"x")
    connect(start_agent, device, manager, certs)

    manager.send(request("t1", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "4"], "seqId": "s-42"}))
    m = answer(manager, "t1")
    started = time.monotonic()
    assert (m["type"], m["state"], m["data"]) == (
        "ExecuteRemoteCommandResponse", "Completed",
        {"status": "IN_PROGRESS", "error": "", "message": "Remote command is in-progress."})

    # Meanwhile: a second capture, and arguments that would reach other files.
    manager.send(request("t2", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "4"]}))
    m = answer(manager, "t2")
    assert (m["state"], m["data"]) == ("Failed", failed("remote command is already running"))
    for i, extra in enumerate((["-w", "/etc/passwd"], ["-nz", "/bin/sh"], ["--relinquish-privileges=root"])):
        manager.send(request("r%d" % i, "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "4"] + extra}))
        m = answer(manager, "r%d" % i)
        assert (m["state"], m["data"]) == ("Failed", failed("failed to parse remote command")), extra

    done = manager.wait_message(type="PacketCaptureNotify", timeout=20)
    assert time.monotonic() - started > 3
    assert done["requestId"] == "" and done["deviceId"] == DEFAULT_SERIAL and done["state"] == "Completed"
    assert done["data"] == {"status": "COMPLETED", "error": "", "message": "Remote command execution is completed.",
                            "seqId": "s-42"}

    captures = device.calls("/.sim/bin/tcpdump")
    assert len(captures) == 1
    args = captures[0]["args"]
    assert args[:3] == ["-i", "lo", "-w"] and len(args) == 4
    path = args[3]
    assert path.startswith(str(logs) + "/") and CAPTURE_NAME.match(path.rsplit("/", 1)[1])
    assert [c["args"] for c in device.calls("/.sim/bin/pkill")] == [["tcpdump"]]
    # The capture file is there, the oldest earlier capture is gone, nothing else.
    left = sorted(p.name for p in logs.iterdir())
    assert left == sorted(["capture_log_2002-01-01_00-00-00.pcap", "notes.pcap", "messages", "messages.0",
                           path.rsplit("/", 1)[1]])
    syslog.wait_for("Start: Packet Capture command reach to the MaxDuration.")


def test_every_ping_ends_with_its_output_capped(start_agent, device, manager, certs):
    # Options that never end a ping, or end it after days, or flood it:
    # with the limit lowered to 3 s each is answered like a finished ping,
    # its summary and a note that the agent ended it or cut its output.
    connect(start_agent, device, manager, certs, env=device.env(REMOTE_COMMAND_LIMIT_MS=3000))
    time_limit = "[ended after the time limit of 3 s]\n"
    cases = {
        "w0": (["ping", "-w", "0", "127.0.0.1"], time_limit),
        "count": (["ping", "-c", "2147483647", "127.0.0.1"], time_limit),
        "interval": (["ping", "-c", "2", "-i", "86400", "127.0.0.1"], time_limit),
    }
    if os.geteuid() == 0:  # only root may ping with no pause
        cases["flood"] = (["ping", "-i", "0", "127.0.0.1"], "[output cut after 65536 bytes]\n")
    started = time.monotonic()
    for rid, (cmd, _) in cases.items():
        manager.send(request(rid, "ExecuteRemoteCommand", {"cmd": cmd}))
    for rid, (cmd, note) in cases.items():
        m = answer(manager, rid, timeout=30)
        assert (m["type"], m["state"], m["data"]["stderr"]) == ("ExecuteRemoteCommandResponse", "Completed", ""), cmd
        out = m["data"]["stdout"]
        if note == time_limit:
            assert out.endswith(note) and "packets transmitted" in out, (cmd, out[-500:])
        else:  # the summary stays, after the cut
            assert out.count(note) == 1 and "packets transmitted" in out.split(note)[1], (cmd, out[-500:])
        assert len(out) <= 65536 + 2048, cmd
    assert time.monotonic() - started < 25


def test_capture_process_is_killed_when_pkill_and_sigterm_fail(start_agent, device, manager, certs, syslog):
    device.write_file(TCPDUMP_IGNORES_TERM, "")
    device.override("/.sim/bin/pkill", exit=1)
    connect(start_agent, device, manager, certs)
    manager.send(request("k1", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "1"]}))
    assert answer(manager, "k1")["data"]["status"] == "IN_PROGRESS"
    pid = device.wait_for_call("/.sim/bin/tcpdump")["pid"]

    done = manager.wait_message(type="PacketCaptureNotify", timeout=30)
    assert done["data"]["status"] == "COMPLETED"
    syslog.wait_for("Stop: Packet Capture process %d did not end on SIGTERM, sending SIGKILL" % pid)
    assert not os.path.exists("/proc/%d" % pid)  # ended and reaped
    # The slot is free again.
    since = len(manager.received)
    manager.send(request("k2", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "1"]}))
    assert answer(manager, "k2")["data"]["status"] == "IN_PROGRESS"
    manager.wait_message(type="PacketCaptureNotify", since=since, timeout=30)


def test_running_capture_is_not_fetched(start_agent, device, manager, certs):
    connect(start_agent, device, manager, certs)
    manager.send(request("f1", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "8"]}))
    assert answer(manager, "f1")["data"]["status"] == "IN_PROGRESS"
    manager.send(request("open-1", "OpenFileStreamSession", {"streamId": "st-cap"}))
    assert answer(manager, "open-1")["state"] == "Completed"
    s = fs.wait_files_session(manager, stream_id="st-cap")

    logs = device.path("/vlmr/logs")
    [capture] = wait_until(lambda: [p for p in logs.iterdir() if p.name.startswith("capture_log_")], 10,
                           "the capture file")
    t = fs.get_file(manager, s, "sid-1", target="GATEWAY_PACKET_CAPTURE_LOGS")
    assert t.parts == [] and t.error == "cannot open file: packet capture is still running"
    assert capture.exists()

    # Once the capture is done, it is fetched whole and then deleted.
    manager.wait_message(type="PacketCaptureNotify", timeout=30)
    content = capture.read_bytes()
    t = fs.get_file(manager, s, "sid-2", target="GATEWAY_PACKET_CAPTURE_LOGS")
    assert t.error is None and t.data == content
    # deleted once the final answer went out
    wait_until(lambda: not capture.exists(), 10, "the fetched capture deleted")


@pytest.mark.parametrize("sig, tcpdump_ignores_term, status", [
    (signal.SIGTERM, False, 0),
    (signal.SIGTERM, True, 0),  # then SIGKILL after the grace
    (signal.SIGKILL, False, -signal.SIGKILL),  # the children's death signal
], ids=["term", "term-ignored", "kill"])
def test_the_agent_ends_with_its_capture_and_commands(start_agent, device, manager, certs, syslog, sig,
                                                     tcpdump_ignores_term, status):
    if tcpdump_ignores_term:
        device.write_file(TCPDUMP_IGNORES_TERM, "")
    agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    s = manager.wait_connected(15)
    wait_until(lambda: s.received, 10, "registration")
    manager.send(request("e1", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "600"]}))
    assert answer(manager, "e1")["data"]["status"] == "IN_PROGRESS"
    tcpdump = device.wait_for_call("/.sim/bin/tcpdump")["pid"]
    # A ping started by a request task that has long ended by now.
    manager.send(request("e2", "ExecuteRemoteCommand", {"cmd": ["ping", "-c", "600", "127.0.0.1"]}))
    ping = wait_until(lambda: [p for p in children_of(agent.pid) if p != tcpdump], 10, "the ping")[0]
    # Children are the OOM killer's first choice, the agent its last but one
    # (where it may lower its score: that takes CAP_SYS_RESOURCE).
    can_lower = subprocess.run(["/bin/sh", "-c", "echo -500 >/proc/self/oom_score_adj"],
                               stderr=subprocess.DEVNULL).returncode == 0
    with open("/proc/%d/oom_score_adj" % agent.pid) as f, open("/proc/self/oom_score_adj") as own:
        assert int(f.read()) == (-500 if can_lower else int(own.read()))
    if not can_lower:
        syslog.wait_for(re.compile(r"Cannot lower the agent's OOM score: write /proc/self/oom_score_adj: "))
    for child in (tcpdump, ping):
        with open("/proc/%d/oom_score_adj" % child) as f:
            assert int(f.read()) == 500

    agent.signal(sig)
    assert agent.wait(20) == status
    wait_until(lambda: not alive(tcpdump) and not alive(ping), 10, "the capture and the ping to end")


def test_capture_left_by_an_earlier_agent_is_ended(start_agent, device, manager, certs, tmp_path, syslog):
    logs = device.path("/vlmr/logs")
    name = "capture_log_2001-01-01_00-00-00.pcap"
    (tmp_path / "elsewhere").mkdir()
    device.install_path_program("notdump", "tcpdump")
    tcpdump, notdump = str(device.path("/.sim/bin/tcpdump")), str(device.path("/.sim/bin/notdump"))
    cases = [  # (argv, ended by the agent)
        ([tcpdump, "-i", "lo", "-w", str(logs / name)], True),
        ([tcpdump, "-i", "lo", "-w", str(tmp_path / "elsewhere" / name)], False),  # another device's
        ([tcpdump, "-i", "lo", "-w", str(logs / "notes.pcap")], False),  # not a capture file
        ([notdump, "-i", "lo", "-w", str(logs / name)], False),  # not tcpdump
    ]
    left = [subprocess.Popen(argv, env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for argv, _ in cases]
    try:
        wait_until(lambda: len(device.calls()) == len(cases), 10, "the left-over programs to start")
        start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
        s = manager.wait_connected(15)
        wait_until(lambda: s.received, 10, "registration")
        wait_until(lambda: left[0].poll() is not None, 10, "the left-over capture to end")
        syslog.wait_for(re.compile(re.escape("Ending capture process %d left running by an earlier agent: " % left[0].pid)
                                   + r"\S*python3 " + re.escape(" ".join(cases[0][0])) + "$"))
        assert [p.poll() is None for p in left] == [not ended for _, ended in cases]

        manager.send(request("n1", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "1"]}))
        assert answer(manager, "n1")["data"]["status"] == "IN_PROGRESS"
        manager.wait_message(type="PacketCaptureNotify", timeout=30)
    finally:
        for p in left:
            p.kill()
            p.wait()


def test_a_zombie_tcpdump_does_not_hold_the_capture_slot(start_agent, device, manager, certs):
    connect(start_agent, device, manager, certs)
    # Ended and not reaped (yet): as a killed capture waits for init.
    zombie = subprocess.Popen(["/usr/bin/python3", "-c",
                               "import ctypes; ctypes.CDLL(None).prctl(15, b'tcpdump', 0, 0, 0)"])
    try:
        wait_until(lambda: not alive(zombie.pid), 10, "the zombie")
        with open("/proc/%d/status" % zombie.pid) as f:
            assert f.readline() == "Name:\ttcpdump\n"
        manager.send(request("z1", "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "1"]}))
        assert answer(manager, "z1")["data"]["status"] == "IN_PROGRESS"
    finally:
        zombie.wait()
    manager.wait_message(type="PacketCaptureNotify", timeout=30)
