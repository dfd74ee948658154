"""Firmware update end to end: the agent against the manager simulator, the
simulated device (its wget is the real one) and a local HTTP server."""

import hashlib
import http.server
import os
import subprocess
import threading

import pytest

from conftest import DEFAULT_SERIAL, agent_args, wait_until

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"
IMAGE = b"RLD50 firmware image\x00\x01\x02" * 1000

DOWNLOADING = ("Pending", "IN_PROGRESS", "Downloading the new firmware file")
DOWNLOAD_ERROR = ("Failed", "FAILED", "Error while downloading the firmware file")
SUCCESS = [
    DOWNLOADING,
    ("Pending", "IN_PROGRESS", "Successfully downloaded the firmware file "),
    ("Pending", "IN_PROGRESS", "Moving the firmware file to correct location"),
    ("Pending", "IN_PROGRESS", "Firmware file moved successfully"),
    ("Completed", "REBOOTING", "Rebooting the device"),
]


class ImageServer:
    """Serves IMAGE at any path; paths under /slow/ wait for `release`,
    under /stall/ send the headers and half of the image, then nothing more
    until `release`."""

    def __init__(self):
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/slow/"):
                    server.release.wait(30)
                self.send_response(200)
                self.send_header("Content-Length", str(len(IMAGE)))
                self.end_headers()
                if self.path.startswith("/stall/"):
                    self.wfile.write(IMAGE[:len(IMAGE) // 2])
                    self.wfile.flush()
                    server.release.wait(60)
                    return
                self.wfile.write(IMAGE)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def images():
    s = ImageServer()
    yield s
    s.close()


def open_session(start_agent, device, manager, certs, **env):
    """A registered session of an agent started with `env` added; the agent."""
    device.write_file("/etc/os-release", 'VERSION="1.14.0"\nMAJOR_VER="1"\nMINOR_VER="14"\n')
    agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert), env=device.env(**env))
    s = manager.wait_connected(15)
    wait_until(lambda: s.received, 10, "registration")
    return s, agent


@pytest.fixture
def session(start_agent, device, manager, certs, syslog):
    return open_session(start_agent, device, manager, certs)[0]


def images_left(agent):
    """Image files (whole or in part) in the agent's working directory,
    where wget downloads."""
    return sorted(n for n in os.listdir(agent.workdir) if ".img" in n)


def runs(pid):
    """Whether `pid` runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def update(manager, rid, **data):
    manager.send({"requestId": rid, "deviceId": DEFAULT_SERIAL, "type": "UpdateFirmware", "@class": DEVICE_MESSAGE,
                  "state": "None", "partial": False, "data": data})


def progress(manager, rid):
    out = []
    for m in manager.messages():
        if m.get("requestId") == rid:
            assert m["type"] == "FirmwareUpdateProgress" and m["deviceId"] == DEFAULT_SERIAL
            assert m["partial"] == (m["state"] == "Pending")
            out.append((m["state"], m["data"]["actionState"], m["data"]["actionStatus"]))
    return out


def wait_progress(manager, rid, count):
    return wait_until(lambda: len(progress(manager, rid)) >= count and progress(manager, rid), 30,
                      "%d progress messages for %s" % (count, rid))


def test_update_reaches_reboot(session, device, manager, images, syslog):
    update(manager, "u1", secureDownloadUrl=images.url("/fw/rld50-1.15.2.img"),
           downloadMD5=hashlib.md5(IMAGE).hexdigest(), downloadSize=str(len(IMAGE)), desiredFirmwareVersion="1.15.2")
    assert wait_progress(manager, "u1", 5) == SUCCESS
    assert device.path("/vlmr/rld50fwimage.img").read_bytes() == IMAGE
    device.wait_for_call("/vlmr/scripts/reboot.sh")
    assert [c["args"] for c in device.calls("/usr/bin/wget")] == [[images.url("/fw/rld50-1.15.2.img")]]
    # Until the agent ends with the reboot, no other image replaces the one in place.
    update(manager, "u2", secureDownloadUrl=images.url("/fw/rld50-1.16.0.img"))
    assert wait_progress(manager, "u2", 1) == [("Failed", "FAILED", "Firmware update already in progress")]
    assert device.path("/vlmr/rld50fwimage.img").read_bytes() == IMAGE
    assert len(device.calls("/usr/bin/wget")) == 1


def test_update_failures(start_agent, device, manager, certs, images, syslog):
    session, agent = open_session(start_agent, device, manager, certs)
    md5 = hashlib.md5(IMAGE).hexdigest()
    cases = [
        ("md5", dict(secureDownloadUrl=images.url("/a/fw-1.15.0.img"), downloadMD5="0" * 32),
         [DOWNLOADING, DOWNLOAD_ERROR], "Md5 expected and for downloaded file are different"),
        ("size", dict(secureDownloadUrl=images.url("/b/fw-1.15.0.img"), downloadMD5=md5, downloadSize="5"),
         [DOWNLOADING, DOWNLOAD_ERROR], "FileSize expected and for downloaded file are different"),
        ("down", dict(secureDownloadUrl=images.url("/c/fw-1.13.5.img")), [DOWNLOADING],
         "firmware downgrade not supported"),
        ("nover", dict(secureDownloadUrl=images.url("/d/firmware.img")), [DOWNLOADING],
         "invalid target firmware filename format"),
        ("refused", dict(secureDownloadUrl="file:///etc/fw-1.15.0.img"), [DOWNLOADING, DOWNLOAD_ERROR],
         "Error while downloading the file: refused URL"),
        ("option", dict(secureDownloadUrl="--output-document=/etc/fw-1.15.0.img"), [DOWNLOADING, DOWNLOAD_ERROR],
         "Error while downloading the file: refused URL"),
    ]
    for rid, data, want, logged in cases:
        since = len(syslog.records)
        update(manager, rid, **data)
        wait_progress(manager, rid, len(want))
        syslog.wait_for("Fail to download using URL ", since=since, timeout=30)
        assert syslog.find(logged, since=since), rid
        # What a failed update downloaded goes with it, not with the next update.
        assert images_left(agent) == [], rid
    # Messages of one session arrive in order: by now every answer is in.
    manager.send({"requestId": "end", "deviceId": DEFAULT_SERIAL, "type": "GetLogs", "@class": DEVICE_MESSAGE})
    manager.wait_message(type="GetLogsResponse")
    for rid, _, want, _ in cases:
        assert progress(manager, rid) == want, rid
    wgets = [c["args"][0] for c in device.calls("/usr/bin/wget")]
    assert wgets == [images.url("/a/fw-1.15.0.img"), images.url("/b/fw-1.15.0.img")]
    assert not device.path("/vlmr/rld50fwimage.img").exists()
    assert not device.calls("/vlmr/scripts/reboot.sh")


def test_second_update_refused_while_downloading(session, device, manager, images):
    update(manager, "first", secureDownloadUrl=images.url("/slow/fw-1.15.0.img"))
    device.wait_for_call("/usr/bin/wget")
    update(manager, "second", secureDownloadUrl=images.url("/fw-1.16.0.img"))
    assert wait_progress(manager, "second", 1) == [("Failed", "FAILED", "Firmware update already in progress")]
    assert progress(manager, "first") == [DOWNLOADING]
    images.release.set()
    assert wait_progress(manager, "first", 5) == SUCCESS
    assert len(device.calls("/usr/bin/wget")) == 1


def test_stalled_download_ends(start_agent, device, manager, certs, images, syslog):
    session, agent = open_session(start_agent, device, manager, certs, FIRMWARE_STALL_LIMIT_MS=2000)
    update(manager, "stall", secureDownloadUrl=images.url("/stall/fw-1.15.0.img"))
    assert wait_progress(manager, "stall", 2) == [DOWNLOADING, DOWNLOAD_ERROR]
    syslog.wait_for("Error while downloading the file: download made no progress for 2 s")
    wget = device.calls("/usr/bin/wget")[0]["pid"]
    wait_until(lambda: not runs(wget), 10, "wget ended")
    assert images_left(agent) == []
    # The update no longer holds the slot.
    update(manager, "next", secureDownloadUrl=images.url("/fw/fw-1.15.1.img"))
    assert wait_progress(manager, "next", 5) == SUCCESS


@pytest.fixture
def workdir_on_tmpfs(tmp_path):
    """The first agent's working directory (see start_agent) on a file system
    of its own, as / is beside /vlmr on the router."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    workdir = tmp_path / "agent0"
    workdir.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(workdir)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield workdir
    subprocess.run(["umount", "-l", str(workdir)], check=True)


def test_update_across_file_systems(workdir_on_tmpfs, start_agent, device, manager, certs, images, syslog):
    session, agent = open_session(start_agent, device, manager, certs)
    assert agent.workdir == workdir_on_tmpfs
    update(manager, "x", secureDownloadUrl=images.url("/fw/rld50-1.15.2.img"), downloadMD5=hashlib.md5(IMAGE).hexdigest())
    assert wait_progress(manager, "x", 5) == SUCCESS
    assert device.path("/vlmr/rld50fwimage.img").read_bytes() == IMAGE
    assert [n for n in os.listdir(device.path("/vlmr")) if "rld50fwimage" in n] == ["rld50fwimage.img"]
    assert images_left(agent) == []
    device.wait_for_call("/vlmr/scripts/reboot.sh")
