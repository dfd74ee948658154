#!/usr/bin/python3
"""The system's main job on an ordinary machine: the manager console,
tagrelay and the agent against a simulated device (--devices N: N agents,
each on a device tree and serial number of its own).

Prints the console page's address, what the console receives, the agents'
log and a Modbus read of tagrelay's registers.  Runs until Ctrl-C, or for
--seconds N.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from console.masking import mask_log_text, mask_secrets  # noqa: E402
from tests.sim.device import SimDevice  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_for(path, timeout):
    deadline = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > deadline:
            raise SystemExit("the console did not make its certificates within %d s" % timeout)
        time.sleep(0.1)


def wait_listening(port, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("the console is not listening on %d after %d s" % (port, timeout))
            time.sleep(0.1)


def print_masked(stream):
    for line in iter(stream.readline, b""):
        sys.stdout.write(mask_log_text(line.decode("utf-8", "replace")))
        sys.stdout.flush()


def interrupted(*_):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=float, default=0, help="stop after this many seconds (default: run until Ctrl-C)")
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--devices", type=int, default=1, help="simulated devices, one agent each (default: 1)")
    ap.add_argument("--port", type=int, default=8080,
                    help="the console page's port (default: 8080; 0 or taken: any free one)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (devices, console state) at the end")
    opts = ap.parse_args()
    build = (REPO / opts.build_dir).resolve()
    work = Path(tempfile.mkdtemp(prefix="orvo-demo-"))
    procs = []
    # Stopped by a signal as by Ctrl-C: the processes and the directory go.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        return run(opts, build, work, procs)
    except KeyboardInterrupt:
        return 0
    finally:
        for name, p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if opts.keep:
            print("== stopped; work files in %s" % work, flush=True)
        else:
            shutil.rmtree(work, ignore_errors=True)
            print("== stopped", flush=True)


def run(opts, build, work, procs):
    devices = [SimDevice(work / ("device%d" % i if i else "device")) for i in range(max(1, opts.devices))]
    device = devices[0]
    env = device.env()

    def start(name, argv, **kw):
        print("== starting %s: %s" % (name, " ".join(str(a) for a in argv)), flush=True)
        p = subprocess.Popen([str(a) for a in argv], **kw)
        procs.append((name, p))
        return p

    mport = free_port()
    page_port = opts.port if opts.port and port_free(opts.port) else free_port()
    start("console", ["/usr/bin/python3", "-m", "console", "--state", work / "console", "--port", page_port,
                      "--agent-port", mport, "--show-messages", "--accept-all"], cwd=REPO)
    ca = work / "console" / "certs" / "ca.pem"
    mbport = free_port()
    relay_env = dict(env, TAGRELAY_FOREGROUND="1")
    start("tagrelay", [build / "tagrelay" / "tagrelay", "-i", "lo", "-p", mbport], env=relay_env)
    time.sleep(1.5)
    wait_for(work / "console" / "certs" / "server.names", 60)
    wait_listening(mport, 30)
    for i, dev in enumerate(devices):
        serial = "RL50213400%02d" % (12 + i) if i < 88 else "RL5021%06d" % (340012 + i)
        agent_args = [build / "agent" / "main" / "agent", "--sn", serial, "--db", dev.db_path,
                      "--ini", dev.path("/vlmr/etc/agent.ini"), "--api", "unix://%s" % dev.path("/var/run/agent.sock"),
                      "--url", "wss://localhost:%d/manager" % mport, "--cert", ca, "--no-tunnel"]
        if i == 0:
            agent_args.append("--logstdout")
        # The agent's log shows the activation key as it was given.
        p = start("agent %s" % serial, agent_args, env=dev.env(), cwd=dev.root, stdout=subprocess.PIPE,
                  stderr=subprocess.STDOUT)
        threading.Thread(target=print_masked, args=(p.stdout,), daemon=True, name="out-" + serial).start()

    time.sleep(3)
    print("== tagrelay input registers 1-10 (mbpoll):", flush=True)
    subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-t", "3", "-r", "1", "-c", "10", "-1", "-p", str(mbport),
                    "127.0.0.1"])
    print("== agent status API:", flush=True)
    status = subprocess.run(["curl", "-s", "--unix-socket", str(device.path("/var/run/agent.sock")),
                             "http://localhost/status"], capture_output=True, text=True).stdout
    try:  # it holds the activation key
        status = json.dumps(mask_secrets(json.loads(status)))
    except ValueError:
        pass
    print(status, flush=True)
    print("== console page: http://127.0.0.1:%d/  (%d simulated device%s)"
          % (page_port, len(devices), "" if len(devices) == 1 else "s"), flush=True)
    print("== a real router's agent: --url wss://<this machine>:%d/manager --cert %s (see README)" % (mport, ca),
          flush=True)

    # A device that goes away is what the console is there to show: only
    # the console's own end ends the demo.
    deadline = time.monotonic() + opts.seconds if opts.seconds > 0 else None
    ended = set()
    while deadline is None or time.monotonic() < deadline:
        for name, p in procs:
            if p.poll() is not None and name not in ended:
                ended.add(name)
                print("== %s exited with %s" % (name, p.returncode), flush=True)
                if name == "console":
                    return 1
        time.sleep(0.5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
