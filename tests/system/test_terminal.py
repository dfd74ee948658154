"""Remote terminals end to end: the agent against the manager simulator's
/streams endpoint and the simulated device's /bin/login (an interactive bash)."""

import os
import re
import signal
import threading

import pytest

from conftest import DEFAULT_SERIAL, agent_args, wait_until

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"


def request(rid, type_, data):
    return {"requestId": rid, "deviceId": DEFAULT_SERIAL, "type": type_, "@class": DEVICE_MESSAGE,
            "state": "None", "partial": False, "data": data}


def command(pid):
    """The program a process runs now, or None once it is gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Terminals:
    """The agent with a manager session, and helpers to drive streams."""

    def __init__(self, start_agent, device, manager, certs, syslog, env=None):
        self.device, self.manager, self.syslog = device, manager, syslog
        self.agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert),
                                 env=device.env(**(env or {})))
        self.main = manager.wait_connected(15)
        wait_until(lambda: self.main.received, 10, "registration")
        self.n = 0

    def ask(self, type_, data, timeout=30):
        """Send a request on /manager and return its one answer."""
        self.n += 1
        rid = "rq-%d" % self.n
        self.manager.send(request(rid, type_, data), self.main)
        return self.manager.wait_message(predicate=lambda m: m.get("requestId") == rid, timeout=timeout)

    def open(self, stream_id, start=True):
        r = self.ask("OpenRshSession", {"streamId": stream_id})
        assert (r["type"], r["state"], r["data"]) == ("OpenRshSessionResponse", "Completed", None), r
        stream = self.manager.wait_stream(stream_id)
        login = wait_until(lambda: self.login_for(stream_id), 10, "login of %s" % stream_id)
        if start:
            r = self.ask("StartRshTransfer", {"streamId": stream_id})
            assert (r["type"], r["state"]) == ("StartRshTransferResponse", "Completed"), r
            self.manager.wait_output(stream, "$ ")
        return stream, login

    def login_for(self, stream_id):
        """The login started for the latest stream of `stream_id`: logins
        start in the order of the /streams connections."""
        streams = [s for s in self.manager.sessions if s.path == "/streams"]
        logins = self.device.logins()
        i = max(i for i, s in enumerate(streams) if s.query.get("streamId") == stream_id)
        return logins[i] if i < len(logins) else None

    def run(self, stream, command, marker):
        """Type a command line and wait for `marker` in the output."""
        self.manager.type(stream, command + "\n")
        return self.manager.wait_output(stream, marker)


@pytest.fixture
def terminals(start_agent, device, manager, certs, syslog):
    return Terminals(start_agent, device, manager, certs, syslog)


def test_open_start_type_resize_and_exit(terminals, manager):
    stream, login = terminals.open("s-1")
    # The stream carries the serial number and the stream id.
    assert stream.query == {"clientId": DEFAULT_SERIAL, "streamId": "s-1"}
    # /bin/login ran with its fixed arguments, TERM=xterm as its only environment,
    # as a session leader on its own controlling terminal of 40 x 128.
    assert login["args"] == ["-p", "-h", "support", "-f", "root"]
    assert login["env"] == {"TERM": "xterm"}
    assert login["sid"] == login["pid"] == login["tpgid"]
    assert login["size"] == [40, 128]

    terminals.run(stream, "echo typed-$((6*7))", "typed-42")
    terminals.run(stream, "stty size", "40 128")
    r = terminals.ask("SetTerminalSize", {"streamId": "s-1", "columns": 100, "rows": 30})
    assert (r["type"], r["state"], r["data"]) == ("SetTerminalSizeResponse", "Completed", None)
    terminals.run(stream, "stty size", "30 100")
    # Whole numbers written as floats are accepted.
    r = terminals.ask("SetTerminalSize", {"streamId": "s-1", "columns": 132.0, "rows": 50.0})
    assert r["state"] == "Completed", r
    terminals.run(stream, "stty size", "50 132")

    # Logging out: everything printed arrives before the agent closes the stream.
    manager.type(stream, "seq 1 3000; exit\n")
    manager.wait_disconnected(stream, 15)
    assert stream.close_frame_received
    assert b"\n3000\r\n" in manager.stream_output(stream)
    wait_until(lambda: not alive(login["pid"]), 10, "the login process to end")
    terminals.syslog.wait_for("Killing session with stream id: s-1")
    # The session left the table.
    r = terminals.ask("StartRshTransfer", {"streamId": "s-1"})
    assert r["data"] == {"message": "Failed to start remote shell transfer: Unknown stream id - s-1"}


def test_close_kill_and_loss_of_the_manager_session_end_every_shell(terminals, manager):
    a, login_a = terminals.open("a")
    b, login_b = terminals.open("b", start=False)  # opened, never started
    c, login_c = terminals.open("c")
    # A background job in a process group of its own is hung up too (the
    # shell passes the hang-up on).
    manager.type(c, "sleep 1000 & echo bg=$!\n")
    bg = int(wait_until(lambda: re.search(rb"bg=(\d+)", manager.stream_output(c)), 10, "the job's pid").group(1))
    assert alive(bg)

    r = terminals.ask("CloseRshSession", {"streamId": "a"})
    assert (r["type"], r["state"], r["data"]) == ("CloseRshSessionResponse", "Completed", None)
    manager.wait_disconnected(a, 15)
    wait_until(lambda: not alive(login_a["pid"]), 10, "shell a to end")

    # Unknown ids close fine.
    r = terminals.ask("CloseRshSession", {"streamId": "nope"})
    assert (r["state"], r["data"]) == ("Completed", None)

    # The manager session is lost: every stream ends, transferring or not.
    manager.drop(terminals.main)
    for s in (b, c):
        manager.wait_disconnected(s, 20)
    for pid in (login_b["pid"], login_c["pid"], bg):
        wait_until(lambda: not alive(pid), 10, "process %d to end" % pid)
    # A killed id can be opened again.
    terminals.main = manager.wait_connected(20)
    wait_until(lambda: terminals.main.received, 10, "registration")
    terminals.open("a")


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 0), (signal.SIGKILL, -signal.SIGKILL)], ids=["term", "kill"])
def test_shells_outlive_their_request_tasks_and_end_with_the_agent(terminals, manager, sig, status):
    s, login = terminals.open("o")
    # Opened and started by request tasks that have ended: the shell still answers.
    terminals.run(s, "echo still-$((40+2))", "still-42")
    with open("/proc/%d/oom_score_adj" % login["pid"]) as f:
        assert int(f.read()) == 500
    terminals.agent.signal(sig)
    assert terminals.agent.wait(20) == status
    wait_until(lambda: not alive(login["pid"]), 10, "the shell to end")


def test_the_manager_closing_the_stream_kills_the_shell(terminals, manager):
    s, login = terminals.open("m")
    manager.close(1000, session=s)
    wait_until(lambda: not alive(login["pid"]), 10, "the shell to end")
    terminals.syslog.wait_for("Killing session with stream id: m")


@pytest.mark.parametrize("type_, data, message, extra", [
    ("OpenRshSession", {"streamId": 7}, "Failed to open remote shell session: "
     "Unable parse request data - streamId is not a string", {}),
    ("StartRshTransfer", {}, "Failed to start remote shell transfer: "
     "Unable parse request data - streamId is not a string", {}),
    ("StartRshTransfer", {"streamId": "ghost"}, "Failed to start remote shell transfer: Unknown stream id - ghost", {}),
    ("CloseRshSession", {"streamId": 1.5}, "Failed to close remote shell session: "
     "Failed to parse request data - streamId is not a string", {}),
    ("SetTerminalSize", {"streamId": 3, "columns": 80, "rows": 24}, "Failed to set terminal size on session : "
     "Failed to parse request data - streamId is not a string", {"streamId": ""}),
    ("SetTerminalSize", {"streamId": "x", "columns": "80", "rows": 24}, "Failed to set terminal size on session x: "
     "Failed to parse request data - columns is not an int", {"streamId": "x"}),
    ("SetTerminalSize", {"streamId": "x", "columns": 80, "rows": None}, "Failed to set terminal size on session x: "
     "Failed to parse request data - rows is not an int", {"streamId": "x"}),
    ("SetTerminalSize", {"streamId": "x", "columns": 80, "rows": 24}, "Failed to set terminal size on session x: "
     "No session with id x", {"streamId": "x"}),
])
def test_request_errors(terminals, type_, data, message, extra):
    r = terminals.ask(type_, data)
    assert r["type"] == type_ + "Response"
    assert r["state"] == "Failed"
    assert r["data"] == dict(extra, message=message)
    assert r["requestId"] and r["deviceId"] == DEFAULT_SERIAL
    terminals.syslog.wait_for(message)


def test_second_open_and_second_start_are_refused(terminals, manager):
    s, login = terminals.open("dup")
    r = terminals.ask("OpenRshSession", {"streamId": "dup"})
    assert r["data"] == {"message": "Failed to open remote shell session: Stream id already used - dup"}
    r = terminals.ask("StartRshTransfer", {"streamId": "dup"})
    assert r["state"] == "Failed"
    assert r["data"]["message"].startswith("Failed to start remote shell transfer: ")
    # The existing session is untouched.
    terminals.run(s, "echo still-$((1+1))", "still-2")
    assert alive(login["pid"])


def test_stream_ids_are_escaped_in_the_url(terminals, manager):
    weird = "a&streamId=evil #1\n"
    r = terminals.ask("OpenRshSession", {"streamId": weird})
    assert r["state"] == "Completed", r
    s = manager.wait_stream(weird)
    assert s.raw_query == "clientId=%s&streamId=a%%26streamId%%3Devil+%%231%%0A" % DEFAULT_SERIAL


def test_a_login_that_cannot_run_fails_the_open(terminals, manager, device):
    device.path("/bin/login").chmod(0o644)
    r = terminals.ask("OpenRshSession", {"streamId": "nologin"})
    assert r["state"] == "Failed"
    assert r["data"]["message"].startswith("Failed to open remote shell session: Unable to open terminal: "
                                           "fork/exec %s: permission denied" % device.path("/bin/login")), r
    manager.wait_disconnected(manager.wait_stream("nologin"), 15)


def test_inactivity_ends_the_session_even_while_the_shell_prints(start_agent, device, manager, certs, syslog):
    t = Terminals(start_agent, device, manager, certs, syslog, env={"TERM_INACTIVITY_MS": "1500"})
    s, login = t.open("idle")
    manager.type(s, "while :; do echo tick; sleep 0.1; done\n")
    manager.wait_output(s, "tick")
    manager.wait_disconnected(s, 20)
    syslog.wait_for("Session timed out due to inactivity.")
    wait_until(lambda: not alive(login["pid"]), 10, "the shell to end")


def test_a_dropped_stream_hangs_up_the_shell_and_nohup_jobs_live_on(terminals, manager):
    s, login = terminals.open("h")
    manager.type(s, "sleep 1000 & echo plain=$!; nohup sleep 1000 >/dev/null 2>&1 & echo kept=$!\n")
    pids = {}
    for name in ("plain", "kept"):
        pids[name] = int(wait_until(lambda: re.search(rb"%s=(\d+)" % name.encode(), manager.stream_output(s)), 10,
                                    "the pid of the %s job" % name).group(1))
    # nohup has made its job ignore SIGHUP once that job runs sleep.
    wait_until(lambda: command(pids["kept"]) == "sleep", 10, "the nohup job to run sleep")
    try:
        manager.drop(s)
        wait_until(lambda: not alive(login["pid"]), 15, "the login shell to end")
        wait_until(lambda: not alive(pids["plain"]), 10, "the plain job to be hung up")
        terminals.syslog.wait_for("Killing session with stream id: h")
        assert alive(pids["kept"])
    finally:
        if alive(pids["kept"]):
            os.kill(pids["kept"], signal.SIGKILL)


def test_inactivity_ends_a_session_whose_shell_reads_nothing(start_agent, device, manager, certs, syslog):
    t = Terminals(start_agent, device, manager, certs, syslog, env={"TERM_INACTIVITY_MS": "1500"})
    s, login = t.open("deaf")
    manager.type(s, "exec sleep 1000\n")
    wait_until(lambda: command(login["pid"]) == "sleep", 10, "the shell to become sleep")
    # Whole lines, which the terminal keeps until they are read: its buffer
    # fills and writes to it block.  The manager keeps sending meanwhile.
    chunk = b"a line nobody reads\n" * 200
    stop = threading.Event()

    def flood():
        while not stop.is_set() and not s.closed:
            try:
                manager.type(s, chunk)
            except Exception:  # a send blocked by the full connection, or the close
                pass

    flooder = threading.Thread(target=flood, name="flood", daemon=True)
    flooder.start()
    try:
        # Well within the main session's own 30 s read limit, whose loss
        # would end the stream too.
        manager.wait_disconnected(s, 12)
    finally:
        stop.set()
        flooder.join(15)
    syslog.wait_for("Session timed out due to inactivity.")
    wait_until(lambda: not alive(login["pid"]), 10, "the shell to end")
