"""The console: the agents' side (TLS WebSocket endpoints /manager, /files,
/streams) and the page with its JSON API, on one asyncio loop.  This is
where the parts meet: each part's handlers live in a module of its own
(agents, api, transfers, terminal, guard, admission) and are routed here."""

import argparse
import asyncio
import logging
import os
import signal
import socket
import sqlite3
import ssl
import sys
from pathlib import Path

from aiohttp import web

from . import protocol
from .admission import MAX_PENDING, NEW_PER_MINUTE, Admission
from .agents import AgentSide
from .api import PageApi
from .certs import ensure_console_certs, ensure_page_cert
from .devices import Fleet
from .guard import Guard, is_loopback, is_wildcard
from .store import StateInUse, Store, lock_state
from .terminal import Terminals
from .transfers import MAX_UPLOAD, Transfers
from .webutil import MAX_JSON

log = logging.getLogger("console")


class Console:
    def __init__(self, opts):
        self.opts = opts
        self.state = Path(opts.state).resolve()
        # It holds the CA's key and what the devices said: the console's
        # user alone reads it, whatever the umask it was started with.
        os.umask(0o077)
        self.state.mkdir(parents=True, exist_ok=True)
        os.chmod(self.state, 0o700)
        for f in self.state.glob("console.*"):
            os.chmod(f, 0o600)
        self.state_lock = lock_state(self.state)
        self.store = Store(self.state / "console.sqlite3")
        self.fleet = Fleet(self.store)
        self.certs = ensure_console_certs(self.state / "certs", opts.cert_names)
        self.images = {}  # token -> {"path", "name", "md5", "size"}
        self.firmware_dir = self.state / "firmware"
        self.firmware_dir.mkdir(exist_ok=True)
        self.runners = []
        self.page_port = None
        self.agent_port = None
        self.show_messages = opts.show_messages
        self.sessions = set()  # tasks serving /manager sessions
        self.tasks = set()  # background tasks, held until they end
        self.stopping = False
        self.admission = Admission(self, opts.accept_all, opts.max_pending, opts.new_per_minute)
        self.agents = AgentSide(self)
        self.guard = Guard(self)
        self.api = PageApi(self)
        self.transfers = Transfers(self)
        self.terminals = Terminals(self)

    # ------------------------------------------------------------ life

    async def start(self):
        agent_app = web.Application(client_max_size=MAX_JSON)
        agent_app.router.add_get(protocol.MANAGER_PATH, self.agents.manager_endpoint)
        agent_app.router.add_get(protocol.FILES_PATH, self.agents.files_endpoint)
        agent_app.router.add_get(protocol.STREAMS_PATH, self.agents.streams_endpoint)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(self.certs.server_cert), str(self.certs.server_key))
        self.agent_port = await self._listen(agent_app, self.opts.agent_host, self.opts.agent_port, ctx)

        page = web.Application(client_max_size=MAX_UPLOAD, middlewares=[self.guard.middleware])
        self.routes(page)
        page_ctx = None
        if self.page_tls():
            cert, key = ensure_page_cert(self.certs, self.page_names())
            page_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            page_ctx.load_cert_chain(str(cert), str(key))
        self.page_port = await self._listen(page, self.opts.host, self.opts.port, page_ctx)
        self._flusher = asyncio.create_task(self._flush_loop(), name="store-flush")

    async def _listen(self, app, host, port, ctx):
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, host or None, port, ssl_context=ctx, reuse_address=True, backlog=512)
        await site.start()
        self.runners.append(runner)
        return site._server.sockets[0].getsockname()[1]

    async def stop(self):
        self._flusher.cancel()
        # Agents dial again as soon as their session closes: refuse them
        # from here on, then close every session at once and let each
        # handler record its end before the store goes.
        self.stopping = True
        closing = []
        for d in self.fleet.devices.values():
            if d.ws is not None:
                ws = d.ws
                d.detach(ws, "console stopping")
                closing.append(ws.close(code=1001, message=b"console stopping"))
        await asyncio.gather(*closing, return_exceptions=True)
        if self.sessions:
            await asyncio.wait(self.sessions, timeout=5)
        for r in reversed(self.runners):
            await r.cleanup()
        self.store.close()

    async def _flush_loop(self):
        while True:
            await asyncio.sleep(1)
            try:
                self.store.flush()
            except sqlite3.Error:
                log.exception("saving to %s failed; trying again", self.state / "console.sqlite3")

    # --------------------------------------------------- what to print

    def agent_host(self):
        names = [n for n in self.opts.cert_names if n]
        return names[0] if names else "localhost"

    def agent_url(self):
        return "wss://%s:%d%s" % (self.agent_host(), self.agent_port, protocol.MANAGER_PATH)

    def page_tls(self):
        """Beyond loopback the page carries a password and root shells'
        keystrokes: over TLS, with a certificate from the console's CA."""
        return not is_loopback(self.opts.host)

    def page_scheme(self):
        return "https" if self.page_tls() else "http"

    def page_names(self):
        """The names the page may be reached by (its certificate's, and
        what the Host header may say)."""
        names = list(self.opts.page_names)
        if is_wildcard(self.opts.host):
            names.append(socket.gethostname())
        else:
            names.append(self.opts.host)
        return list(dict.fromkeys(names + [n for n in self.opts.cert_names if n]))

    def page_url(self):
        host = self.opts.host
        if is_wildcard(host):
            host = (self.opts.page_names or [socket.gethostname()])[0]
        return "%s://%s:%d/" % (self.page_scheme(), "[%s]" % host if ":" in host else host, self.page_port)

    def firmware_base(self):
        if self.opts.firmware_base:
            return self.opts.firmware_base.rstrip("/")
        host = self.opts.host if not is_wildcard(self.opts.host) else self.agent_host()
        return "%s://%s:%d" % (self.page_scheme(), "[%s]" % host if ":" in host else host, self.page_port)

    # ------------------------------------------------------------ tasks

    def background(self, coro):
        task = asyncio.create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    # ------------------------------------------------------------ routes

    def routes(self, app):
        r = app.router
        api, tr = self.api, self.transfers
        r.add_get("/", api.index)
        r.add_get("/device/{serial}", api.index)
        r.add_get("/static/{name}", api.static)
        r.add_get("/vendor/{pkg}/{name:.+}", api.vendor)
        r.add_get("/firmware/{token}/{name}", tr.firmware_image)
        r.add_get("/api/info", api.api_info)
        r.add_get("/api/devices", api.api_devices)
        r.add_get("/api/tunnel-template", api.api_tunnel_template)
        d = "/api/devices/{serial}"
        r.add_get(d, api.api_device)
        r.add_delete(d, api.api_remove)
        r.add_post(d + "/accept", api.api_accept)
        r.add_get(d + "/activity", api.api_activity)
        r.add_get(d + "/stats", api.api_stats)
        r.add_post(d + "/stats", api.api_get_stats)
        r.add_get(d + "/config", api.api_config)
        r.add_post(d + "/config", api.api_set_config)
        r.add_post(d + "/reboot", api.simple("Reboot"))
        r.add_post(d + "/reset-cell-stats", api.simple("ResetCellStats"))
        r.add_post(d + "/time", api.api_set_time)
        r.add_post(d + "/activation", api.api_activation)
        r.add_post(d + "/command", api.api_command)
        r.add_get(d + "/capture", api.api_capture_state)
        r.add_post(d + "/capture", api.api_capture)
        r.add_get(d + "/capture.pcap", tr.api_capture_file)
        r.add_get(d + "/files", tr.api_file)
        r.add_post(d + "/firmware", tr.api_firmware)
        r.add_get(d + "/tunnels", api.api_tunnels)
        r.add_post(d + "/tunnels", api.api_open_tunnel)
        r.add_delete(d + "/tunnels/{name}", api.api_close_tunnel)
        r.add_post(d + "/requests", api.api_request)
        r.add_get(d + "/requests/{rid}", api.api_request_state)
        r.add_get(d + "/terminal", self.terminals.api_terminal)


# ------------------------------------------------------------------ main


def parse_args(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m console", description="The manager console: devices' agents "
                                 "connect to it, a browser drives them.")
    ap.add_argument("--state", default=os.environ.get("CONSOLE_STATE", "console-state"),
                    help="state directory: CA, certificates, the SQLite file, uploaded images (default: %(default)s)")
    ap.add_argument("--host", default="127.0.0.1", help="address of the page and its API (default: %(default)s)")
    ap.add_argument("--port", type=int, default=8080, help="port of the page (default: %(default)s; 0: any)")
    ap.add_argument("--agent-host", default="127.0.0.1",
                    help="address the agents connect to (default: %(default)s; 0.0.0.0 for a router on the bench)")
    ap.add_argument("--agent-port", type=int, default=8443, help="TLS port for the agents (default: %(default)s)")
    ap.add_argument("--cert-name", dest="cert_names", action="append", default=None,
                    help="host name or address the agents use to reach the console (repeat; default: localhost "
                         "and 127.0.0.1); the first one goes into the printed --url")
    ap.add_argument("--password", help=argparse.SUPPRESS)  # refused: see below
    ap.add_argument("--password-file", default="",
                    help="file whose first line is the password (or token) for the page and the API (or set "
                         "CONSOLE_PASSWORD); required when --host is not loopback")
    ap.add_argument("--page-name", dest="page_names", action="append", default=[],
                    help="host name or address the page is reached by (repeat): in its TLS certificate and "
                         "accepted in the Host header (the --host address and the --cert-name names are too)")
    ap.add_argument("--allowed-host", action="append", default=[],
                    help="another Host header the page may be reached by (host:port)")
    ap.add_argument("--ping-every", type=float, default=10.0, help="seconds between pings to each agent (0: none)")
    ap.add_argument("--pong-wait", type=float, default=30.0,
                    help="seconds an agent may stay silent, pings unanswered, before its session is closed "
                         "(default: %(default)s, the agent's own default read time-out)")
    ap.add_argument("--accept-all", action="store_true",
                    help="accept every device on sight (a desk with simulated devices); otherwise a new serial "
                         "is pending until accepted in the page")
    ap.add_argument("--max-pending", type=int, default=MAX_PENDING,
                    help="devices that may wait for acceptance at once (default: %(default)s)")
    ap.add_argument("--new-per-minute", type=int, default=NEW_PER_MINUTE,
                    help="serials not accepted one address may register in a minute (default: %(default)s; 0: any)")
    ap.add_argument("--firmware-base", default="",
                    help="base URL under which devices download uploaded images (default: the page's address)")
    ap.add_argument("--show-messages", action="store_true", help="print every text the agents send")
    opts = ap.parse_args(argv)
    if opts.cert_names is None:
        opts.cert_names = ["localhost", "127.0.0.1"]
    if opts.password is not None:
        ap.error("--password on the command line is seen by every user of this machine (ps): "
                 "give --password-file FILE or set CONSOLE_PASSWORD")
    opts.password = os.environ.get("CONSOLE_PASSWORD", "")
    if opts.password_file:
        try:
            with open(opts.password_file) as f:
                opts.password = f.readline().rstrip("\r\n")
        except OSError as e:
            ap.error("--password-file: %s" % e)
        if not opts.password:
            ap.error("--password-file %s: the first line is empty" % opts.password_file)
    if not is_loopback(opts.host) and not opts.password:
        ap.error("--host %s is not loopback: give --password-file FILE (or set CONSOLE_PASSWORD)" % opts.host)
    return opts


async def run(opts, ready=None):
    console = Console(opts)
    await console.start()
    print("console page: %s" % console.page_url(), flush=True)
    print("agents connect to: %s" % console.agent_url(), flush=True)
    print("agent options: --url %s --cert %s" % (console.agent_url(), console.certs.ca_cert), flush=True)
    if ready is not None:
        ready(console)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    try:
        await stop.wait()
    finally:
        await console.stop()


def main(argv=None):
    opts = parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s console: %(message)s", stream=sys.stderr)
    try:
        asyncio.run(run(opts))
    except StateInUse as e:
        print("console: %s" % e, file=sys.stderr)
        return 1
    return 0
