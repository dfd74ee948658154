"""Memory on a 128 MiB router with every service on: the agent's and
tagrelay's private memory idle and while a 10 MB file streams to the
manager, and the guest's free memory.  The figures are printed (and kept as
test properties); the test itself asks that the stream arrives whole and
that nothing was killed for memory."""

import hashlib
import threading
import time

from tests.sim import files as fs

from .conftest import request
from .test_boot import wait_registered

BIG = "/vlmr/logs/stream.bin"
SIZE = 10 << 20


def private_kib(router, name):
    pid = router.out("cat /var/run/%s.pid" % name).strip()
    out = router.out("cat /proc/%s/smaps_rollup" % pid)
    fields = {line.split(":")[0]: int(line.split()[1]) for line in out.splitlines()[1:] if line.endswith("kB")}
    return fields["Private_Clean"] + fields["Private_Dirty"]


def meminfo(router):
    out = router.out("cat /proc/meminfo")
    return {line.split(":")[0]: int(line.split()[1]) for line in out.splitlines()}


def figures(router):
    m = meminfo(router)
    return {"agent": private_kib(router, "agent"), "tagrelay": private_kib(router, "tagrelay"),
            "MemFree": m["MemFree"], "MemAvailable": m["MemAvailable"]}


def test_memory_idle_and_during_a_file_stream(router, manager, record_property):
    router.boot()
    router.wait_up()
    session, _ = wait_registered(router, manager)
    router.out("dd if=/dev/urandom of=%s bs=1M count=%d 2>/dev/null; sync" % (BIG, SIZE >> 20), timeout=120)
    digest = router.out("md5sum %s" % BIG).split()[0]
    time.sleep(10)  # idle: the start-up's work done
    idle = figures(router)

    since = len(session.received)
    manager.send(request("o1", "OpenFileStreamSession", {"streamId": "mem"}), session=session)
    manager.wait_message(type="OpenFileStreamSessionResponse", since=since, timeout=60)
    files = fs.wait_files_session(manager, stream_id="mem", timeout=60)
    peak = dict(idle)
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                now = figures(router)
            except AssertionError:
                continue
            for k in ("agent", "tagrelay"):
                peak[k] = max(peak[k], now[k])
            for k in ("MemFree", "MemAvailable"):
                peak[k] = min(peak[k], now[k])
            stop.wait(0.5)

    sampler = threading.Thread(target=sample, name="vm-memory", daemon=True)
    sampler.start()
    try:
        t = fs.get_file(manager, files, "mem", path=BIG, timeout=600)
    finally:
        stop.set()
        sampler.join(30)
    assert hashlib.md5(t.data).hexdigest() == digest and len(t.data) == SIZE
    after = figures(router)
    dmesg = router.out("dmesg")
    assert "Out of memory" not in dmesg and "oom-kill" not in dmesg, dmesg[-2000:]
    for label, f in (("idle", idle), ("stream (peak/lowest)", peak), ("after", after)):
        print("\nmemory %s: agent %d KiB private, tagrelay %d KiB private, guest MemFree %d KiB, "
              "MemAvailable %d KiB" % (label, f["agent"], f["tagrelay"], f["MemFree"], f["MemAvailable"]))
        record_property("memory_" + label.split()[0], f)
