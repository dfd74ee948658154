#!/usr/bin/python3
"""N real agents, each on a simulated device of its own, connected to one
console: the time until all are registered, the console's CPU time and
memory, one request to every device at once, how long the device list takes
to show all of them in headless chromium, and a restart of the console with
every device's history full (as after weeks of running): its start, memory,
one device's whole activity log over the API and its device page opened in
headless chromium with that log shown.  Figures only.

    /usr/bin/python3 bench/console_fleet.py [--agents 300] [--idle 30]

On a shared machine run it under `nice -n 10`.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from bench.syslog_sink import SyslogSinks  # noqa: E402
from console.devices import ACTIVITY_KEEP, STATS_KEEP  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402
from tests.system.conftest import agent_args  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    m = re.search(r"VmRSS:\s+(\d+)", Path("/proc/%d/status" % pid).read_text())
    return int(m.group(1))


def api(page, path, method="GET", timeout=60):
    req = urllib.request.Request(page + path, method=method, data=b"{}" if method == "POST" else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def wait_for(what, check, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except OSError:
            result = None
        if result:
            return result
        if time.monotonic() > deadline:
            raise SystemExit("%s: not within %d s" % (what, timeout))
        time.sleep(0.2)


class Console:
    """The console as its own process; its output goes to files (a pipe
    left unread would stop it once full)."""

    def __init__(self, work):
        self.work = work
        self.runs = 0

    def start(self, ports=("0", "0")):
        self.runs += 1
        self.out = self.work / ("console%d.out" % self.runs)
        self.err = self.work / ("console%d.err" % self.runs)
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "console", "--state", str(self.work / "state"),
                                          "--port", ports[0], "--agent-port", ports[1], "--accept-all",
                                          "--new-per-minute", "0"],
                                         cwd=REPO, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        t0 = time.monotonic()
        text = wait_for("the console to start", lambda: self._printed("agent options"), 120)
        self.started_in = time.monotonic() - t0
        self.page = re.search(r"console page: (\S+)", text).group(1).rstrip("/")
        self.url, self.ca = re.search(r"agent options: --url (\S+) --cert (\S+)", text).groups()
        self.ports = (self.page.rsplit(":", 1)[1], self.url.split(":")[2].split("/")[0])
        return self

    def _printed(self, marker):
        if self.proc.poll() is not None:
            raise SystemExit("the console exited:\n" + self.err.read_text()[-2000:])
        text = self.out.read_text()
        return text if marker in text else None

    def connected(self):
        return sum(d["connected"] for d in api(self.page, "/api/devices")["devices"])

    def sessions_lost(self):
        """Sessions that ended while the console ran, by its log."""
        return len(re.findall(r"disconnected: |replaced by a new one", self.err.read_text()))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agents", type=int, default=300)
    ap.add_argument("--idle", type=float, default=30, help="seconds to measure the console with all connected")
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    opts = ap.parse_args()
    agent_bin = (REPO / opts.build_dir / "agent" / "main" / "agent").resolve()
    work = Path(tempfile.mkdtemp(prefix="console-fleet-"))
    console = Console(work)
    procs = []
    try:
        console.start()
        devices = [SimDevice(work / ("d%03d" % i)) for i in range(opts.agents)]
        SyslogSinks([d.syslog_path for d in devices])
        serials = ["FLEET%05d" % i for i in range(opts.agents)]
        cpu0, t0 = cpu_seconds(console.proc.pid), time.monotonic()
        for serial, dev in zip(serials, devices):
            procs.append(subprocess.Popen([str(agent_bin)] + agent_args(dev, url=console.url, ca=console.ca,
                                                                          sn=serial),
                                          env=dev.env(), cwd=dev.root, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        wait_for("all registered", lambda: console.connected() == opts.agents, 300)
        registered = time.monotonic() - t0
        cpu_reg = cpu_seconds(console.proc.pid) - cpu0
        print("agents: %d" % opts.agents)
        print("all registered after: %.2f s (console CPU during it: %.2f s)" % (registered, cpu_reg), flush=True)

        cpu1, t1 = cpu_seconds(console.proc.pid), time.monotonic()
        time.sleep(opts.idle)
        idle_cpu = (cpu_seconds(console.proc.pid) - cpu1) / (time.monotonic() - t1)
        print("console CPU with all connected: %.1f %% of a core over %.0f s" % (idle_cpu * 100, opts.idle))
        print("console resident memory: %.1f MiB" % (rss_kib(console.proc.pid) / 1024))

        took, slowest = request_round(console.page, serials)
        print("GetStats to every device at once: all answered after %.2f s (slowest %.2f s)" % (took, slowest))
        print("device list in the browser: %.2f s until %d rows" % (browser_load(console.page, opts.agents),
                                                                    opts.agents), flush=True)
        lost = console.sessions_lost()

        # The same fleet after weeks: every device's history full.
        console.stop()
        rows = fill_history(work / "state" / "console.sqlite3", serials)
        t2 = time.monotonic()
        console.start(console.ports)
        print("restart with a full history (%d activity entries, %d statistics points): page up after %.2f s, "
              "resident memory %.1f MiB" % (rows[0], rows[1], console.started_in, rss_kib(console.proc.pid) / 1024))
        t3 = time.monotonic()
        entries = len(api(console.page, "/api/devices/%s/activity" % serials[0])["entries"])
        print("one device's whole activity log (%d entries) over the API: %.2f s" % (entries, time.monotonic() - t3))
        took, asked = browser_open_device(console.page, serials[0], entries)
        print("its device page in the browser: %.2f s until the activity tab shows all %d entries (%d requests "
              "to the device's API)" % (took, entries, asked), flush=True)
        wait_for("all back after the restart", lambda: console.connected() == opts.agents, 300)
        print("all registered again %.2f s after the restart began" % (time.monotonic() - t2))
        print("sessions lost while the console ran: %d" % (lost + console.sessions_lost()))
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if console.runs:
            console.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def request_round(page, serials):
    """One GetStats to every device at once through the API: (seconds until
    all were answered, the slowest single request)."""
    def ask(serial):
        t = time.monotonic()
        r = api(page, "/api/devices/%s/stats" % serial, "POST", timeout=120)
        if not r["done"]:
            raise SystemExit("GetStats to %s got no answer" % serial)
        return time.monotonic() - t

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(serials)) as pool:
        times = list(pool.map(ask, serials))
    return time.monotonic() - t0, max(times)


def fill_history(path, serials):
    """Gives every device ACTIVITY_KEEP activity entries (its statistics
    notification, repeated) and STATS_KEEP statistics points, as a console
    that ran for weeks keeps them.  Returns the numbers of rows added."""
    db = sqlite3.connect(str(path))
    added = [0, 0]
    now = time.time()
    with db:
        for serial in serials:
            entry = next(e for (text,) in db.execute("SELECT entry FROM activity WHERE serial = ?", (serial,))
                         for e in [json.loads(text)] if e["type"] == "StatsNotify")
            (seq,), = db.execute("SELECT max(seq) FROM activity WHERE serial = ?", (serial,))
            rows = []
            for i in range(ACTIVITY_KEEP):
                entry.update(seq=seq + 1 + i, time=now - 300 * (ACTIVITY_KEEP - i))
                rows.append((serial, entry["seq"], json.dumps(entry, separators=(",", ":"))))
            db.executemany("INSERT INTO activity VALUES (?, ?, ?)", rows)
            (point,), = db.execute("SELECT point FROM stats WHERE serial = ? LIMIT 1", (serial,))
            db.executemany("INSERT INTO stats VALUES (?, ?, ?)",
                           [(serial, now - 300 * (STATS_KEEP - i), point) for i in range(STATS_KEEP)])
            added[0] += len(rows)
            added[1] += STATS_KEEP
    db.close()
    return added


def in_browser(work):
    """Runs work(driver) in a fresh headless chromium."""
    sys.path.insert(0, str(REPO / "tests" / "console"))
    from test_browser import make_browser

    downloads = Path(tempfile.mkdtemp(prefix="fleet-dl-"))
    driver = make_browser(downloads)
    try:
        return work(driver)
    finally:
        driver.quit()
        shutil.rmtree(driver.profile_dir, ignore_errors=True)
        shutil.rmtree(downloads, ignore_errors=True)


def until(what, check, timeout=60):
    t = time.monotonic()
    while not check():
        if time.monotonic() - t > timeout:
            raise SystemExit("%s: not within %d s" % (what, timeout))
        time.sleep(0.02)


def browser_load(page, count):
    """Seconds from loading the page until the list shows `count` rows."""
    from selenium.webdriver.common.by import By

    def work(driver):
        t = time.monotonic()
        driver.get(page + "/")
        until("the device list with %d rows" % count,
              lambda: len(driver.find_elements(By.CSS_SELECTOR, "#device-list tbody tr")) >= count)
        return time.monotonic() - t
    return in_browser(work)


def browser_open_device(page, serial, entries):
    """(seconds from loading a device's page, with its activity tab chosen
    at once, until the tab shows all `entries`; the requests the page made
    to the device's API by then)."""
    from selenium.webdriver.common.by import By

    def work(driver):
        t = time.monotonic()
        driver.get(page + "/device/" + serial)
        until("the tabs", lambda: driver.find_elements(By.CSS_SELECTOR, '#tabs button[data-tab="activity"]'))
        driver.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="activity"]').click()
        until("%d activity entries" % entries, lambda: int(driver.find_element(By.ID, "activity").get_attribute(
            "data-entries") or 0) >= entries)
        took = time.monotonic() - t
        asked = driver.execute_script("return performance.getEntriesByType('resource').filter((e) => "
                                      "e.name.includes('/api/devices/' + arguments[0])).length", serial)
        return took, asked
    return in_browser(work)


if __name__ == "__main__":
    sys.exit(main())
