"""Power cuts: the guest's power is cut at random moments while the agent
rewrites its info file (every reconnection) and its tunnel state file
(every start, the boot after a reboot included), a SetConfiguration runs and a
firmware image is downloaded and moved into place; after every boot each of
the agent's files parses and holds an old or a new content, and the agent
registers.  The count of cuts after each step of the update is printed.

ROUTER_VM_POWER_CUTS sets the number of cuts (default 50: some ten minutes);
ROUTER_VM_SEED replays the moments of a run (its seed is printed)."""

import collections
import hashlib
import json
import os
import random
import time

from .conftest import request
from .test_boot import wait_registered

CUTS = int(os.environ.get("ROUTER_VM_POWER_CUTS", "50"))
IMAGES = {"/fw/rld50-1.15.2.img": os.urandom(2 << 20), "/fw/rld50-1.15.3.img": os.urandom(3 << 20)}
INFO = "/vlmr/bin/agentInfo.json"
TUNNEL_STATE = "/vlmr/bin/orvo-tunnel.json"  # rewritten at every start of the agent
INI = "/opt/velmora/agent/bin/agent_config_test.ini"
FIRMWARE = "/vlmr/rld50fwimage.img"
SETTINGS = "/vlmr/etc/cfg/settings.cfg"
DEFAULT_INI = "[Stats]\nStatsFrequency = 300"
INFO_KEYS = {"Connection", "Activation", "RemoteCommands", "TunnelState"}


def check_files(router, descriptions):
    """Every file the agent owns (and the store it writes through the
    configuration tool) whole after the boot; a list of what was found."""
    info = router.out("cat %s" % INFO)
    assert INFO_KEYS <= set(json.loads(info)), info
    tunnels = router.out("cat %s" % TUNNEL_STATE)
    assert "CascadeConnections" in json.loads(tunnels), tunnels
    assert router.out("cat %s" % INI) == DEFAULT_INI
    rc, out = router.run("md5sum %s" % FIRMWARE)
    digests = {hashlib.md5(b).hexdigest() for b in IMAGES.values()}
    image = None
    if rc == 0:
        image = out.split()[0]
        assert image in digests, "the firmware image is neither the old nor the new one: %s" % out
    settings = {}
    for line in router.out("cat %s" % SETTINGS).splitlines():
        name, eq, value = line.partition("=")
        assert eq and "/" in name, "settings line %r" % line
        settings[name] = value
    assert settings.get("system/description") in descriptions, settings
    leftovers = [n for n in router.out("ls /").split() if n.endswith(".img")]
    return image, leftovers


def test_power_cuts(router, manager, files_server, record_property):
    seed = int(os.environ.get("ROUTER_VM_SEED") or time.time())
    rng = random.Random(seed)
    print("\npower cuts: seed %d, %d cuts" % (seed, CUTS))
    files_server.files.update(IMAGES)
    descriptions = {"Pump station 4"}
    images, most_leftovers = set(), 0
    phases = collections.Counter()  # where the firmware update was at each cut
    for cut in range(CUTS + 1):
        sessions = len(manager.manager_sessions)
        router.boot()
        session, _ = wait_registered(router, manager, since_sessions=sessions, timeout=240)
        image, leftovers = check_files(router, descriptions)
        images.add(image)
        most_leftovers = max(most_leftovers, len(leftovers))
        # At most the download the last cut interrupted is left; the next
        # update takes it away.
        assert len(leftovers) <= 1, leftovers
        if cut == CUTS:
            break
        path = sorted(IMAGES)[cut % 2]
        description = "cut %d" % cut
        descriptions.add(description)
        manager.send(request("s%d" % cut, "SetConfiguration", {"system": {"description": description}}),
                     session=session)
        manager.send(request("u%d" % cut, "UpdateFirmware", {
            "secureDownloadUrl": files_server.url(path), "downloadMD5": hashlib.md5(IMAGES[path]).hexdigest(),
            "downloadSize": str(len(IMAGES[path])), "desiredFirmwareVersion": path.rsplit("-", 1)[1][:-4]}),
            session=session)
        # A third of the cuts come within moments of the download's start, a
        # third within moments of the move's, the rest at any time in the
        # next 8 s, while reconnections rewrite the info file.
        aim = rng.choice(("Downloading the new firmware file", "Moving the firmware file to correct location",
                          None))
        if aim:
            rid = "u%d" % cut
            deadline = time.monotonic() + 60
            while not any(m["data"]["actionStatus"] == aim for m in session_messages(manager, rid)):
                assert time.monotonic() < deadline, "no %r for %s" % (aim, rid)
                time.sleep(0.01)
            time.sleep(rng.uniform(0.0, 0.3))
        else:
            at = time.monotonic() + rng.uniform(0.0, 8.0)
            while time.monotonic() < at:
                current = manager.manager_sessions[-1]
                if not current.closed and rng.random() < 0.5:
                    try:
                        manager.drop(current)
                    except Exception:
                        pass
                time.sleep(min(rng.uniform(0.2, 1.5), max(0.0, at - time.monotonic())))
        progress = [m["data"]["actionStatus"] for m in session_messages(manager, "u%d" % cut)]
        router.power_cut()
        phases[progress[-1] if progress else "before its first answer"] += 1
    record_property("power_cuts", CUTS)
    print("power cuts: %d, images seen after boots: %s, most leftover downloads: %d"
          % (CUTS, sorted(i or "none" for i in images), most_leftovers))
    for phase, n in phases.most_common():
        print("  %2d cuts after %r" % (n, phase))


def session_messages(manager, rid):
    out = []
    for s in manager.manager_sessions:
        for text in list(s.received):
            try:
                m = json.loads(text)
            except ValueError:
                continue
            if isinstance(m, dict) and m.get("requestId") == rid:
                out.append(m)
    return out
