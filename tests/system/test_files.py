"""File stream sessions end to end: the agent opens /files on the manager
simulator's request and answers GetFile requests there; every envelope is
decoded with Python's avro."""

import gzip
import io
import os
import socket
import subprocess
import zipfile

import pytest

from conftest import DEFAULT_SERIAL, agent_args, wait_until
from tests.sim import files as fs
from tests.sim.avro_envelope import GET_FILE, envelope, get_file as get_file_body


def start(start_agent, device, manager, certs):
    agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    s = manager.wait_connected(15)
    wait_until(lambda: s.received, 10, "registration")
    return agent


def session_request(manager, kind, data, rid):
    since = len(manager.received)
    manager.send({"requestId": rid, "deviceId": DEFAULT_SERIAL, "type": kind,
                  "@class": "com.velmora.device.messages.DeviceMessage", "data": data})
    return manager.wait_message(type=kind + "Response", predicate=lambda m: m["requestId"] == rid, since=since,
                                timeout=20)


def open_session(manager, stream_id, rid="open-1"):
    resp = session_request(manager, "OpenFileStreamSession", {"streamId": stream_id}, rid)
    assert resp["state"] == "Completed", resp
    assert resp["data"] is None and resp["deviceId"] == DEFAULT_SERIAL
    return fs.wait_files_session(manager, stream_id=stream_id)


def close_session(manager, stream_id, rid):
    return session_request(manager, "CloseFileStreamSession", {"streamId": stream_id}, rid)


def tasks_and_descriptors(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def final_ok(t, seq_source="manager"):
    env, body = t.final
    assert env["sequenceState"] == "COMPLETED_SUCCESS"
    assert env["source"] == DEFAULT_SERIAL and env["destination"] == seq_source
    return body


def test_files_in_every_form(start_agent, device, manager, certs, tmp_path):
    start(start_agent, device, manager, certs)
    s = open_session(manager, "stream 1&x=#")
    # The ids arrive as given, whatever they hold.
    assert s.query == {"clientId": DEFAULT_SERIAL, "streamId": "stream 1&x=#"}
    assert s.raw_query == "clientId=%s&streamId=stream+1%%26x%%3D%%23" % DEFAULT_SERIAL

    sizes = {"ten.bin": 10000, "two.bin": 8192, "empty.bin": 0, "big.bin": 300001}
    content = {}
    for name, size in sizes.items():
        content[name] = os.urandom(size // 2) + b"text " * ((size - size // 2) // 5) + b"x" * ((size - size // 2) % 5)
        assert len(content[name]) == size
        (tmp_path / name).write_bytes(content[name])

    # Raw: 4096-byte parts, the rest in the last one, then the final response.
    for name, parts in [("ten.bin", [4096, 4096, 1808]), ("two.bin", [4096, 4096]), ("empty.bin", [])]:
        t = fs.get_file(manager, s, "sid-raw", path=str(tmp_path / name))
        assert [len(p) for p in t.parts] == parts, name
        assert t.data == content[name]
        for env, body in t.envelopes[:-1]:
            assert env["sequenceState"] == "PARTIAL" and env["sequenceId"] == t.seq
            assert env["source"] == DEFAULT_SERIAL and env["destination"] is None
            assert env["type"] == "com.velmora.avro.GetFileResponse"
            assert body == {"streamId": "sid-raw", "filePart": body["filePart"], "progress": None, "error": None}
        assert final_ok(t) == {"streamId": "sid-raw", "filePart": None, "progress": None, "error": None}

    big = content["big.bin"]
    t = fs.get_file(manager, s, "sid-gz", path=str(tmp_path / "big.bin"), compressed=True)
    assert gzip.decompress(t.data) == big
    assert all(len(p) == 4096 for p in t.parts[:-1]) and 0 < len(t.parts[-1]) <= 4096
    final_ok(t)

    for compressed, method in [(False, zipfile.ZIP_STORED), (True, zipfile.ZIP_DEFLATED)]:
        t = fs.get_file(manager, s, "sid-zip", path=str(tmp_path / "big.bin"), archived=True, compressed=compressed)
        final_ok(t)
        with zipfile.ZipFile(io.BytesIO(t.data)) as z:
            assert z.testzip() is None
            [info] = z.infolist()
            assert info.filename == "big.bin" and info.compress_type == method
            # Only the name and the method: zero time fields, nothing extra.
            assert info.date_time == (1980, 0, 0, 0, 0, 0) and info.extra == b"" and info.external_attr == 0
            assert z.read(info) == big

    # Fetching never deletes an ordinary file.
    assert (tmp_path / "big.bin").read_bytes() == big


@pytest.mark.parametrize("fields, error", [
    ({"path": "/nonexistent/file"}, "Cannot open file: open /nonexistent/file: no such file or directory"),
    ({"path": None}, "Cannot open file: open : no such file or directory"),
    ({"target": "FILE_RELAY", "path": "/etc/hostname"}, "Unknown request target"),
    ({"target": "GATEWAY_PACKET_CAPTURE_LOGS"}, "cannot open file: no packet capture file has been recorded"),
])
def test_get_file_errors(start_agent, device, manager, certs, fields, error):
    start(start_agent, device, manager, certs)
    s = open_session(manager, "st-err")
    t = fs.get_file(manager, s, "sid", **fields)
    assert t.parts == []
    assert final_ok(t) == {"streamId": "sid", "filePart": None, "progress": None, "error": error}


def test_what_is_not_a_file_is_refused(start_agent, device, manager, certs, tmp_path):
    # Each of these would hold the session's task forever in open or read.
    os.mkfifo(tmp_path / "fifo")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(tmp_path / "sock"))
    master, slave = os.openpty()
    tty = os.ttyname(slave)
    (tmp_path / "f").write_bytes(b"abc")
    try:
        start(start_agent, device, manager, certs)
        s = open_session(manager, "st-odd")
        cases = [
            (str(tmp_path / "fifo"), "%s: is a named pipe, not a file"),
            (str(tmp_path / "sock"), "%s: is a socket, not a file"),
            (tty, "%s: is a character device, not a file"),
            # The name would be cut at the NUL byte, naming another file.
            (str(tmp_path / "f") + "\0.txt", "%s: invalid argument"),
        ]
        for path, error in cases:
            t = fs.get_file(manager, s, "sid", path=path, timeout=15)
            shown = path.replace("\0", "\\x00")
            assert (t.parts, t.error) == ([], "Cannot open file: open " + error % shown)
        assert fs.get_file(manager, s, "sid", path=str(tmp_path / "f")).data == b"abc"
    finally:
        listener.close()
        os.close(master)
        os.close(slave)


def test_device_logs(start_agent, device, manager, certs):
    device.update_config({"module/lognumfiles": "3"})
    logs = {"messages.2": b"two\n", "messages.0": b"zero\n", "messages": b"current\n"}  # messages.1 missing
    for name, data in logs.items():
        device.write_file("/vlmr/logs/" + name, data)
    script = subprocess.run([str(device.path("/vlmr/scripts/logFunctions.sh"))], env=device.env(),
                            capture_output=True, check=True).stdout
    assert script
    start(start_agent, device, manager, certs)
    s = open_session(manager, "st-logs")
    t = fs.get_file(manager, s, "sid-logs", target="GATEWAY_LOGS")
    assert t.data == script + b"two\n" + b"zero\n" + b"current\n"
    t = fs.get_file(manager, s, "sid-logs", target="GATEWAY_LOGS", archived=True)
    with zipfile.ZipFile(io.BytesIO(t.data)) as z:
        assert z.namelist() == ["messages.txt"]
        assert z.read("messages.txt") == script + b"two\n" + b"zero\n" + b"current\n"
    # A count of rotated logs no device keeps reads the ones there are.
    device.update_config({"module/lognumfiles": "200000000"})
    device.write_file("/vlmr/logs/messages.999", b"oldest\n")
    wait_until(lambda: fs.get_file(manager, s, "sid-logs", target="GATEWAY_LOGS").data.startswith(script + b"oldest\n"),
               20, "the new count in use")
    t = fs.get_file(manager, s, "sid-logs", target="GATEWAY_LOGS")
    assert t.data == script + b"oldest\n" + b"two\n" + b"zero\n" + b"current\n"


def test_bad_requests_and_close(start_agent, device, manager, certs, syslog):
    start(start_agent, device, manager, certs)
    # Closing before any open is no failure.
    assert session_request(manager, "CloseFileStreamSession", {"streamId": "none"}, "c0")["state"] == "Completed"
    resp = session_request(manager, "OpenFileStreamSession", {"streamId": 7}, "o-bad")
    assert resp["state"] == "Failed"
    assert resp["data"] == {"message": "Failed to open File Stream session : Failed to parse request data: "
                                       "streamId is not a string"}

    s = open_session(manager, "st-bad")
    # A body of an unknown type: a DecodingError failure, the handler never runs.
    fs.request(manager, s, envelope(sequenceId="q1", source="manager", type="com.example.Nothing", body=b"\x02x"))
    t = fs.wait_sequence(manager, s, "q1")
    env, body = t.final
    assert body is None and env["sequenceState"] == "COMPLETED_FAILED" and env["errorCode"] == "DecodingError"
    assert env["errorDescription"].startswith("Unable to extract message com.example.Nothing: ")
    # A GetFile envelope without a body is refused, not served.
    fs.request(manager, s, envelope(sequenceId="q2", source="manager", type="com.velmora.avro.GetFile"))
    env, _ = fs.wait_sequence(manager, s, "q2").final
    assert env["sequenceState"] == "COMPLETED_FAILED" and env["errorCode"] == "DecodingError"
    # An out-of-range enum index is a decoding error too.
    raw = envelope(sequenceId="q3", source="manager", type="com.velmora.avro.GetFile", body=b"\x02x\x08\x00\x00\x00")
    fs.request(manager, s, raw)
    env, _ = fs.wait_sequence(manager, s, "q3").final
    assert env["errorCode"] == "DecodingError" and "enum index 4" in env["errorDescription"], env

    # A text frame ends the request loop; the connection stays until closed.
    manager.send("not avro", session=s)
    syslog.wait_for("Unexpected non-binary message on /files!")
    assert not s.closed
    resp = session_request(manager, "CloseFileStreamSession", {"streamId": "st-bad"}, "c1")
    assert resp["state"] == "Completed" and resp["data"] is None
    manager.wait_disconnected(s, 10)
    assert not s.close_frame_received
    syslog.wait_for("Cleaning timers")
    syslog.wait_for("File Stream Session st-bad was closed successfully")


def test_sessions_side_by_side(start_agent, device, manager, certs, tmp_path):
    (tmp_path / "f").write_bytes(b"abc")
    start(start_agent, device, manager, certs)
    a = open_session(manager, "st-a", "o-a")
    b = open_session(manager, "st-b", "o-b")
    assert fs.get_file(manager, a, "a", path=str(tmp_path / "f")).data == b"abc"
    assert close_session(manager, "st-a", "c-a")["state"] == "Completed"
    manager.wait_disconnected(a, 10)
    assert fs.get_file(manager, b, "b", path=str(tmp_path / "f")).data == b"abc"
    # Opening the same stream again replaces its connection.
    b2 = open_session(manager, "st-b", "o-b2")
    manager.wait_disconnected(b, 10)
    assert fs.get_file(manager, b2, "b", path=str(tmp_path / "f")).data == b"abc"

    # Several open and none named: nothing is closed, and the answer says why.
    c = open_session(manager, "st-c", "o-c")
    resp = close_session(manager, "st-x", "c-x")
    assert resp["state"] == "Failed"
    assert resp["data"] == {"message": "Failed to close File Stream session st-x: "
                                       "no open session has this stream id, and 2 others are open"}
    for s in (b2, c):
        assert fs.get_file(manager, s, "c", path=str(tmp_path / "f")).data == b"abc"
    # One open: a close names it whatever its id.
    assert close_session(manager, "st-c", "c-c")["state"] == "Completed"
    manager.wait_disconnected(c, 10)
    assert close_session(manager, "st-x", "c-x2")["state"] == "Completed"
    manager.wait_disconnected(b2, 10)
    assert close_session(manager, "st-x", "c-x3")["state"] == "Completed"


def test_a_session_ends_with_its_stream(start_agent, device, make_manager, certs, tmp_path):
    # Whatever ends the stream, the session's tasks, socket and TLS state go:
    # the agent comes back to what it held before.
    (tmp_path / "f").write_bytes(b"abc")
    manager = make_manager(ping_every=5)  # the main session outlives a slow run
    agent = start(start_agent, device, manager, certs)
    # The first ping starts the connection's watchdog task for good: the
    # count is taken once it has come, or a slow run would see one task more.
    main = manager.current
    wait_until(lambda: main.pongs, 30, "the first ping answered")
    before = tasks_and_descriptors(agent.pid)

    def back_to_before(what):
        try:
            wait_until(lambda: all(n <= b for n, b in zip(tasks_and_descriptors(agent.pid), before)), 30, what)
        except AssertionError:
            raise AssertionError("tasks and descriptors not back to %s after %s: %s"
                                 % (before, what, tasks_and_descriptors(agent.pid))) from None

    # The manager drops the socket after a fetch, and never sends the close.
    s = open_session(manager, "st-drop")
    assert fs.get_file(manager, s, "d", path=str(tmp_path / "f")).data == b"abc"
    manager.drop(s)
    back_to_before("a dropped socket")

    # The manager closes the connection properly, with no GetFile served.
    s = open_session(manager, "st-close")
    manager.close(session=s)
    back_to_before("a closed connection")

    # The manager closes the session by its id.
    s = open_session(manager, "st-id")
    assert fs.get_file(manager, s, "d", path=str(tmp_path / "f")).data == b"abc"
    assert close_session(manager, "st-id", "c-id")["state"] == "Completed"
    back_to_before("CloseFileStreamSession")


def test_no_get_file_within_a_minute_closes(start_agent, device, make_manager, certs, syslog):
    # A manager that pings, as the real one does, so that the main session
    # outlives its read deadline while the test waits out the minute.
    manager = make_manager(ping_every=5)
    start(start_agent, device, manager, certs)
    s = open_session(manager, "st-idle")
    manager.wait_disconnected(s, 75)
    assert not s.close_frame_received
    assert syslog.wait_for("Timeout GetFile request").severity == 3
    resp = session_request(manager, "CloseFileStreamSession", {"streamId": "st-idle"}, "c-idle")
    assert resp["state"] == "Completed"


def test_capture_file_is_fetched_then_deleted(start_agent, device, manager, certs):
    start(start_agent, device, manager, certs)
    session_request(manager, "ExecuteRemoteCommand", {"cmd": ["tcpdump", "lo", "2"]}, "cap-1")
    manager.wait_message(type="PacketCaptureNotify", timeout=30)
    logs = device.path("/vlmr/logs")
    [capture] = [p for p in logs.iterdir() if p.name.startswith("capture_log_")]
    content = capture.read_bytes()

    s = open_session(manager, "st-cap")
    t = fs.get_file(manager, s, "sid-cap", target="GATEWAY_PACKET_CAPTURE_LOGS", archived=True)
    final_ok(t)
    with zipfile.ZipFile(io.BytesIO(t.data)) as z:
        assert z.namelist() == [capture.name] and z.read(capture.name) == content
    assert not capture.exists()
    assert sorted(p.name for p in logs.iterdir()) == ["messages", "messages.0"]
    # Gone now: the next fetch is an open failure.
    t = fs.get_file(manager, s, "sid-cap", target="GATEWAY_PACKET_CAPTURE_LOGS")
    assert t.parts == [] and t.error == "cannot open file: open %s: no such file or directory" % capture


def test_a_transfer_cut_mid_way_ends_with_its_failure(start_agent, device, make_manager, certs, syslog, tmp_path):
    # The manager reads nothing for a while, so that its close finds the
    # transfer mid-way, blocked on the socket; once it reads again, the
    # transfer's sequence ends with its failure before the connection closes.
    # Its pings, which the agent does not read while it sends, must not turn
    # that close into a reset that loses the failure.
    size = 256 << 20
    with open(tmp_path / "big", "wb") as f:
        f.truncate(size)  # sparse: no room taken
    manager = make_manager(ping_every=0.2)
    start(start_agent, device, manager, certs)
    s = open_session(manager, "st-cut")
    manager.stall(s)
    fs.request(manager, s, envelope(GET_FILE, get_file_body("st-cut", path=str(tmp_path / "big")),
                                    sequenceId="seq-cut", source="manager"))
    syslog.wait_for("Sending part: 4096 bytes")
    pinged = s.pings_sent
    wait_until(lambda: s.pings_sent >= pinged + 2, 10, "pings during the transfer")
    since = len(manager.received)
    manager.send({"requestId": "c-cut", "deviceId": DEFAULT_SERIAL, "type": "CloseFileStreamSession",
                  "@class": "com.velmora.device.messages.DeviceMessage", "data": {"streamId": "st-cut"}})
    syslog.wait_for("Received CloseFileStreamSession message")
    manager.stall(s, False)
    try:
        t = fs.wait_sequence(manager, s, "seq-cut", timeout=30)
    except AssertionError:
        ans = fs.answers(manager, s)
        print("DEBUG n", len(ans), "closed", s.closed, s.close_code, [e["sequenceState"] for e, b in ans[-3:]])
        print("DEBUG log", "\n".join(m for m in syslog.messages() if "Sending part" not in m)[-3000:])
        raise
    env, body = t.final
    error = "file stream session closed by CloseFileStreamSession"
    assert (env["sequenceState"], env["errorCode"], env["errorDescription"]) == ("COMPLETED_FAILED",
                                                                                  "ProcessingError", error)
    assert (env["source"], env["destination"]) == (DEFAULT_SERIAL, "manager")
    assert body == {"streamId": "st-cut", "filePart": None, "progress": None, "error": error}
    assert 0 < len(t.data) < size and t.data == bytes(len(t.data))
    manager.wait_disconnected(s, 15)
    resp = manager.wait_message(type="CloseFileStreamSessionResponse", since=since, timeout=15)
    assert resp["state"] == "Completed"
