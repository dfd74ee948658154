#!/usr/bin/python3
"""N real agents, each on a simulated device of its own, connected to one
console: the time until all are registered, the console's CPU time and
memory, and how long the device list takes to show all of them in headless
chromium.  Figures only.

    /usr/bin/python3 bench/console_fleet.py [--agents 100] [--idle 30]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import json
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from tests.sim.device import SimDevice  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    m = re.search(r"VmRSS:\s+(\d+)", Path("/proc/%d/status" % pid).read_text())
    return int(m.group(1))


def api(page, path):
    with urllib.request.urlopen(page + path, timeout=30) as r:
        return json.loads(r.read())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agents", type=int, default=100)
    ap.add_argument("--idle", type=float, default=30, help="seconds to measure the console with all connected")
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    opts = ap.parse_args()
    agent_bin = (REPO / opts.build_dir / "agent" / "main" / "agent").resolve()
    work = Path(tempfile.mkdtemp(prefix="console-fleet-"))
    procs = []
    console = subprocess.Popen(["/usr/bin/python3", "-m", "console", "--state", str(work / "state"), "--port", "0",
                                "--agent-port", "0"], cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        lines = []
        while not any("agent options" in ln for ln in lines):
            line = console.stdout.readline()
            if not line:
                raise SystemExit("the console did not start")
            lines.append(line)
        text = "".join(lines)
        page = re.search(r"console page: (\S+)", text).group(1).rstrip("/")
        url, ca = re.search(r"agent options: --url (\S+) --cert (\S+)", text).groups()

        devices = [SimDevice(work / ("d%03d" % i)) for i in range(opts.agents)]
        cpu0, t0 = cpu_seconds(console.pid), time.monotonic()
        for i, dev in enumerate(devices):
            serial = "FLEET%05d" % i
            procs.append(subprocess.Popen(
                [str(agent_bin), "--sn", serial, "--db", str(dev.db_path), "--ini", str(dev.path("/vlmr/etc/agent.ini")),
                 "--api", "unix://%s" % dev.path("/var/run/agent.sock"), "--url", url, "--cert", ca, "--no-tunnel"],
                env=dev.env(), cwd=dev.root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = t0 + 300
        while True:
            up = sum(d["connected"] for d in api(page, "/api/devices")["devices"])
            if up == opts.agents:
                break
            if time.monotonic() > deadline:
                raise SystemExit("only %d of %d registered after 300 s" % (up, opts.agents))
            time.sleep(0.2)
        registered = time.monotonic() - t0
        cpu_reg = cpu_seconds(console.pid) - cpu0
        cpu1, t1 = cpu_seconds(console.pid), time.monotonic()
        time.sleep(opts.idle)
        idle_cpu = (cpu_seconds(console.pid) - cpu1) / (time.monotonic() - t1)
        rss = rss_kib(console.pid)

        load = browser_load(page, opts.agents)
        print("agents: %d" % opts.agents)
        print("all registered after: %.2f s (console CPU during it: %.2f s)" % (registered, cpu_reg))
        print("console CPU with all connected: %.1f %% of a core over %.0f s" % (idle_cpu * 100, opts.idle))
        print("console resident memory: %.1f MiB" % (rss / 1024))
        print("device list in the browser: %.2f s until %d rows" % (load, opts.agents))
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        console.terminate()
        console.wait(15)
        shutil.rmtree(work, ignore_errors=True)
    return 0


def browser_load(page, count):
    from selenium.webdriver.common.by import By

    sys.path.insert(0, str(REPO / "tests" / "console"))
    from test_browser import make_browser

    downloads = Path(tempfile.mkdtemp(prefix="fleet-dl-"))
    driver = make_browser(downloads)
    try:
        t = time.monotonic()
        driver.get(page + "/")
        while len(driver.find_elements(By.CSS_SELECTOR, "#device-list tbody tr")) < count:
            if time.monotonic() - t > 60:
                raise SystemExit("the device list did not show %d rows in 60 s" % count)
            time.sleep(0.02)
        return time.monotonic() - t
    finally:
        driver.quit()
        shutil.rmtree(driver.profile_dir, ignore_errors=True)
        shutil.rmtree(downloads, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
