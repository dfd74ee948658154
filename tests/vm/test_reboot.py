"""A Reboot request and a firmware update really reboot the guest: init
stops the services, the machine restarts, the agent registers again, and an
installed firmware image is still there after the boot."""

import hashlib
import os

from .conftest import request
from .test_boot import wait_registered

# Downloaded by the guest's wget from the host: a few megabytes, so that the
# move and the reboot meet a file still being written back.
IMAGE = os.urandom(3 << 20)
FIRMWARE = "/vlmr/rld50fwimage.img"


def reboot_seen(router, since):
    """Waits for the guest's way down and its next boot."""
    down = router.wait_console(r"router-vm: down", 180, since)
    return router.wait_console(r"router-vm: up \d", 240, down.end())


def test_reboot_request_reboots(router, manager):
    router.boot()
    router.wait_up()
    session, _ = wait_registered(router, manager)
    boot_id = router.out("cat /proc/sys/kernel/random/boot_id").strip()
    mark = len(router.console())
    manager.send(request("r1", "Reboot"), session=session)
    reboot_seen(router, mark)
    # The same qemu run: the guest restarted itself.
    assert router.boots == 1
    again, _ = wait_registered(router, manager, since_sessions=1)
    assert again is not session
    assert router.out("cat /proc/sys/kernel/random/boot_id").strip() != boot_id
    # The agent was stopped by the init script on the way down, not killed.
    assert "Stopping agent: OK" in router.console()[mark:]


def test_firmware_update_survives_its_reboot(router, manager, files_server):
    files_server.files["/fw/rld50-1.15.2.img"] = IMAGE
    router.boot()
    router.wait_up()
    session, _ = wait_registered(router, manager)
    mark = len(router.console())
    before = len(session.received)
    md5 = hashlib.md5(IMAGE).hexdigest()
    manager.send(request("u1", "UpdateFirmware", {
        "secureDownloadUrl": files_server.url("/fw/rld50-1.15.2.img"), "downloadMD5": md5,
        "downloadSize": str(len(IMAGE)), "desiredFirmwareVersion": "1.15.2"}), session=session)
    done = manager.wait_message(type="FirmwareUpdateProgress", since=before, timeout=180,
                                predicate=lambda m: m["requestId"] == "u1" and m["state"] != "Pending")
    assert (done["state"], done["data"]["actionState"]) == ("Completed", "REBOOTING"), done
    reboot_seen(router, mark)
    wait_registered(router, manager, since_sessions=1)
    size, digest = router.out("stat -c %%s %s; md5sum %s" % (FIRMWARE, FIRMWARE)).split()[:2]
    assert (int(size), digest) == (len(IMAGE), md5)
    # The download itself went with the move.
    assert router.out("ls /").split().count("rld50-1.15.2.img") == 0
