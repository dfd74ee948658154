"""Fixtures of the console's tests: the console run as its own process
(python3 -m console) on free ports with a state directory in tmp_path, and
the real agent on a simulated device pointed at it.

    console                  a ConsoleProcess, started
    start_console(**opts)    more of them (e.g. with a password; admission=True
                             for one that does not accept every device)
    connected(console)       the agent on `device`, registered with the console
"""

import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

# The system tests' fixtures (build_dir, agent_bin, device, syslog,
# start_agent) and helpers.  Both folders' conftest modules are imported as
# "conftest" in one run, so this one offers everything the other does.
from tests.system.conftest import *  # noqa: E402,F401,F403
from tests.system.conftest import (  # noqa: E402,F401
    DEFAULT_SERIAL, agent_args, agent_bin, build_dir, device, repo_root, sanitizer_reports, start_agent, syslog,
    wait_until)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # The browser tests keep a screenshot when the test itself failed.
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


class ConsoleProcess:
    def __init__(self, state, workdir, extra=(), admission=False, env=None):
        self.env = dict(os.environ, **(env or {}))
        self.state = Path(state)
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        # Most tests are about what a device does, not whether it is let in.
        self.extra = list(extra) + ([] if admission else ["--accept-all"])
        self.proc = None

    def start(self):
        self.out_path = self.workdir / "console.stdout"
        self.err_path = self.workdir / "console.stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", "-m", "console", "--state", str(self.state), "--port", "0",
                 "--agent-port", "0", "--ping-every", "5", *self.extra],
                cwd=REPO_ROOT, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=self.env)
        text = wait_until(lambda: self._printed("agent options: "), 30, "the console to start")
        self.page = re.search(r"console page: (\S+)", text).group(1).rstrip("/")
        self.page_port = int(self.page.rsplit(":", 1)[1])
        m = re.search(r"agent options: --url (\S+) --cert (\S+)", text)
        self.agent_url, self.ca = m.group(1), m.group(2)
        return self

    def _printed(self, marker):
        if self.proc.poll() is not None:
            raise AssertionError("the console exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
        text = self.out_path.read_text()
        return text if marker in text else None

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode

    # ---------------------------------------------------------- the API

    def call(self, method, path, body=None, headers=None, raw=False, timeout=180):
        """(status, parsed JSON or bytes)."""
        data = None
        hdrs = dict(headers or {})
        if body is not None and not isinstance(body, bytes):
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        elif body is not None:
            data = body
        req = urllib.request.Request(self.page + path, data=data, method=method, headers=hdrs)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                status, content = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, content = e.code, e.read()
        if raw:
            return status, content
        try:
            return status, json.loads(content)
        except ValueError:
            return status, content

    def get(self, path, **kw):
        status, content = self.call("GET", path, **kw)
        assert status == 200, (path, status, content)
        return content

    def post(self, path, body=None, **kw):
        status, content = self.call("POST", path, {} if body is None else body, **kw)
        assert status == 200, (path, status, content)
        return content

    def device(self, serial):
        return next((d for d in self.get("/api/devices")["devices"] if d["serial"] == serial), None)

    def wait_message(self, serial, type_, since=0, timeout=30):
        """The first activity entry of `type_` after seq `since`."""
        def found():
            for e in self.get("/api/devices/%s/activity?since=%d" % (serial, since))["entries"]:
                if e["type"] == type_:
                    return e
            return None
        return wait_until(found, timeout, "%s from %s" % (type_, serial), interval=0.2)


@pytest.fixture
def start_console(tmp_path):
    started = []

    def start(state=None, extra=(), admission=False, env=None):
        c = ConsoleProcess(state or tmp_path / "console-state", tmp_path / ("console%d" % len(started)), extra,
                           admission, env)
        started.append(c)
        return c.start()

    yield start
    for c in started:
        c.stop()
        print("console stderr tail:\n" + c.stderr()[-3000:])


@pytest.fixture
def console(start_console):
    return start_console()


@pytest.fixture
def connected(start_agent, device, syslog):
    """connected(console, serial=DEFAULT_SERIAL, extra=()) -> the agent,
    once the console lists the device as connected."""
    def connect(console, serial=DEFAULT_SERIAL, extra=()):
        agent = start_agent(*agent_args(device, url=console.agent_url, ca=console.ca, sn=serial, extra=extra))
        wait_until(lambda: (console.device(serial) or {}).get("connected"), 30, "%s to register" % serial,
                   interval=0.1)
        return agent
    return connect


def now():
    return time.time()
