#!/usr/bin/python3
"""Stack use of the agent's tasks: the agent serves a burst of requests,
among them the most deeply nested message a session accepts (4096 bytes)
and status API requests, then the resident size of every task stack
mapping is read from /proc/PID/smaps.  A stack page, once touched, stays
resident, so the largest figure is the deepest any task has gone (tasks
whose stacks glibc re-used included).  Prints figures only.

    /usr/bin/python3 bench/task_stacks.py
    /usr/bin/python3 bench/task_stacks.py --agent build-armhf/agent/main/agent \
        --emulator 'qemu-arm-static -L /'
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from bench.syslog_sink import SyslogSinks  # noqa: E402
from tests.sim.certs import ensure_certs  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"


def request(rid, type_, data=None):
    return {"requestId": rid, "deviceId": "BENCH1", "type": type_, "@class": DEVICE_MESSAGE,
            "state": "None", "partial": False, "data": data}


def deepest_text(limit=4096):
    """A SetConfiguration whose data nests objects as deep as the size limit allows."""
    head = json.dumps(request("deep", "SetConfiguration", "X"), separators=(",", ":"))
    before, after = head.split('"X"')
    depth = (limit - len(before) - len(after) - 2) // 6
    return before + '{"k":' * depth + "{}" + "}" * depth + after, depth


def stack_mappings(pid, size_kb):
    """Resident KiB of each anonymous read-write mapping of `size_kb` (a task stack)."""
    out, current = [], None
    for line in Path("/proc/%d/smaps" % pid).read_text().splitlines():
        head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
        if head:
            start, end, perms, name = head.groups()
            size = (int(end, 16) - int(start, 16)) // 1024
            current = size == size_kb and perms.startswith("rw") and not name
        elif current and line.startswith("Rss:"):
            out.append(int(line.split()[1]))
    return out


def status(sock_path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(sock_path)
    s.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--stack-kb", type=int, default=1024, help="the agent's task stack size")
    ap.add_argument("--agent", help="the agent program (default: the one in --build-dir)")
    ap.add_argument("--emulator", default="",
                    help="command that runs the agent, e.g. 'qemu-arm-static -L /' for the armhf build; "
                         "the emulator's mappings of the guest's stacks are read")
    opts = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="orvo-stacks-"))
    device = SimDevice(work / "device")
    SyslogSinks([device.syslog_path])  # as on the router, a system logger listens
    certs = ensure_certs(work / "certs")
    manager = ManagerSim(certs.server_cert, certs.server_key)
    manager.start()
    sock = str(device.path("/var/run/agent.sock"))
    program = opts.agent or str((REPO / opts.build_dir / "agent/main/agent").resolve())
    agent = subprocess.Popen(
        opts.emulator.split() + [program, "--sn", "BENCH1", "--db", str(device.db_path),
         "--ini", str(device.path("/vlmr/etc/agent.ini")), "--api", "unix://" + sock,
         "--url", manager.url(), "--cert", str(certs.ca_cert), "--no-tunnel"],
        env=device.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        manager.wait_connected(20)
        manager.wait_for(lambda t: True, 20)
        text, depth = deepest_text()
        for i in range(5):
            manager.send(request("g%d" % i, "GetConfiguration"))
            manager.send(request("s%d" % i, "GetStats"))
            status(sock)
        manager.wait_message(type="StatsNotify", timeout=30)
        manager.send(text)
        try:
            manager.wait_message(type="SetConfigurationResponse", timeout=30)
        except AssertionError:
            print("no answer to the deepest message; agent exit status %s" % agent.poll())
            raise
        time.sleep(1)
        rss = sorted(stack_mappings(agent.pid, opts.stack_kb), reverse=True)
        threads = len(list(Path("/proc/%d/task" % agent.pid).iterdir()))
        print("deepest message:     %d levels in %d bytes" % (depth, len(text)))
        print("task stacks:         %d mappings of %d KiB (%d threads now)" % (len(rss), opts.stack_kb, threads))
        print("resident per stack:  %s KiB" % rss)
        print("deepest stack:       %d KiB of %d KiB" % (rss[0] if rss else 0, opts.stack_kb))
        print("agent still running: %s" % (agent.poll() is None))
    finally:
        agent.terminate()
        agent.wait(10)
        manager.stop()


if __name__ == "__main__":
    main()
