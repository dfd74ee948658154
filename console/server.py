"""The console: the agents' side (TLS WebSocket endpoints /manager, /files,
/streams) and the page with its JSON API, on one asyncio loop."""

import argparse
import asyncio
import base64
import contextlib
import hashlib
import hmac
import ipaddress
import json
import logging
import os
import re
import secrets
import signal
import socket
import sqlite3
import ssl
import sys
import time
import uuid
from pathlib import Path

from aiohttp import WSMsgType, web

from . import protocol
from .certs import ensure_console_certs
from .devices import DeviceGone, FetchFailed, Fleet, FilesSession
from .store import StateInUse, Store, lock_state

log = logging.getLogger("console")

STATIC = Path(__file__).resolve().parent / "static"
NODE_MODULES = Path(__file__).resolve().parent / "vendor" / "node_modules"  # made by scripts/setup
VENDOR = {"xterm": NODE_MODULES / "xterm", "xterm-addon-fit": NODE_MODULES / "xterm-addon-fit",
          "chart.js": Path("/usr/share/javascript/chart.js")}
MAX_UPLOAD = 512 << 20  # firmware images
MAX_JSON = 1 << 20
AGENT_FRAME_MAX = 16 << 20  # what the console takes from an agent in one message
# The agent splits a script at every "," (no trimming) after dropping the
# brackets around it, and gives the commands to vpncmd one a line.
TUNNEL_TEMPLATE = ("[Hub BRIDGE,CascadeCreate {name} /SERVER:vpn.example.net:443 /HUB:DEFAULT /USERNAME:user,"
                   "CascadePasswordSet {name} /PASSWORD:secret /TYPE:standard,CascadeOnline {name}]")
FORMS = {"raw": {}, "gzip": {"compressed": True}, "zip": {"archived": True, "compressed": True}}


def is_loopback(host):
    if host in ("localhost",):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def is_wildcard(host):
    return host in ("", "0.0.0.0", "::")


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status, self.message = status, message


def json_response(obj, status=200):
    return web.json_response(obj, status=status, dumps=lambda o: json.dumps(o, separators=(",", ":")))


class Console:
    def __init__(self, opts):
        self.opts = opts
        self.state = Path(opts.state).resolve()
        self.state.mkdir(parents=True, exist_ok=True)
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

    # ------------------------------------------------------------ life

    async def start(self):
        agent_app = web.Application(client_max_size=MAX_JSON)
        agent_app.router.add_get(protocol.MANAGER_PATH, self.manager_endpoint)
        agent_app.router.add_get(protocol.FILES_PATH, self.files_endpoint)
        agent_app.router.add_get(protocol.STREAMS_PATH, self.streams_endpoint)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(self.certs.server_cert), str(self.certs.server_key))
        self.agent_port = await self._listen(agent_app, self.opts.agent_host, self.opts.agent_port, ctx)

        page = web.Application(client_max_size=MAX_UPLOAD, middlewares=[self.guard])
        self.routes(page)
        self.page_port = await self._listen(page, self.opts.host, self.opts.port, None)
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

    def page_url(self):
        host = self.opts.host
        if is_wildcard(host):
            host = socket.gethostname()
        return "http://%s:%d/" % ("[%s]" % host if ":" in host else host, self.page_port)

    def firmware_base(self):
        if self.opts.firmware_base:
            return self.opts.firmware_base.rstrip("/")
        host = self.opts.host if not is_wildcard(self.opts.host) else self.agent_host()
        return "http://%s:%d" % ("[%s]" % host if ":" in host else host, self.page_port)

    # -------------------------------------------------- agents' endpoints

    async def manager_endpoint(self, request):
        ws = web.WebSocketResponse(heartbeat=self.opts.ping_every or None, max_msg_size=AGENT_FRAME_MAX,
                                   autoping=True)
        await ws.prepare(request)
        if self.stopping:
            await ws.close(code=1001, message=b"console stopping")
            return ws
        self.sessions.add(asyncio.current_task())
        peer = request.remote
        device = None
        reason = "closed"
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    if msg.type == WSMsgType.BINARY:
                        log.warning("binary frame from %s on /manager ignored", peer)
                    continue
                kind = protocol.parse_text(msg.data)
                if kind[0] == "bad" and device is None:
                    log.warning("text from %s ignored: %s", peer, kind[1])
                elif kind[0] == "register":
                    serial, attrs = kind[1], kind[2]
                    if self.show_messages or device is None:
                        print("%s <- %s" % (serial, msg.data.rstrip("\n")), flush=True)
                    if device is not None and device.serial != serial:
                        device.detach(ws, "registered again as %s" % serial)
                    device = self.fleet.register(serial)
                    old = device.ws
                    if old is not None and old is not ws:
                        device.detach(old, "replaced by a new session")
                        log.info("device %s: the session from %s replaced by a new one", serial, device.peer)
                        # A device that dials again has often lost the old
                        # connection without a word: its close may take the
                        # whole close timeout, so it must not hold this one.
                        self.background(old.close(code=1000, message=b"replaced"))
                    device.attach(ws, peer, attrs)
                    device.note("in", protocol.loads(msg.data))
                    log.info("device %s registered from %s", serial, peer)
                elif device is None:
                    log.warning("message before registration from %s ignored", peer)
                elif kind[0] == "bad":
                    device.note("event", {"type": "BadMessage", "data": {"reason": kind[1]}})
                else:
                    if self.show_messages:
                        print("%s <- %s" % (device.serial, msg.data.rstrip("\n")), flush=True)
                    device.on_message(kind[1])
            reason = "closed (code %s)" % ws.close_code
        except Exception as e:
            reason = "session failed: %s" % e
            log.exception("session of %s", device.serial if device else peer)
        finally:
            self.sessions.discard(asyncio.current_task())
            if device is not None and device.detach(ws, reason):
                log.info("device %s disconnected: %s", device.serial, reason)
        return ws

    def background(self, coro):
        task = asyncio.create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def _stream_device(self, request):
        serial = request.query.get("clientId", "")
        return self.fleet.get(serial), request.query.get("streamId", "")

    async def files_endpoint(self, request):
        device, stream_id = self._stream_device(request)
        ws = web.WebSocketResponse(max_msg_size=AGENT_FRAME_MAX)
        await ws.prepare(request)
        if device is None or stream_id not in device.files_waiters:
            await ws.close(code=1008, message=b"no such file stream session")
            return ws
        session = FilesSession(ws)
        device.files_connected(stream_id, session)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    session.on_frame(msg.data)
        finally:
            session.closed.set()
            for q in session.sequences.values():
                q.put_nowait(({"sequenceState": "COMPLETED_FAILED", "sequenceId": ""},
                              {"error": "the device closed the file stream session"}))
            if device.files.get(stream_id) is session:
                del device.files[stream_id]
        return ws

    async def streams_endpoint(self, request):
        device, stream_id = self._stream_device(request)
        ws = web.WebSocketResponse(max_msg_size=AGENT_FRAME_MAX)
        await ws.prepare(request)
        fut = device.streams.get(stream_id) if device is not None else None
        if fut is None or fut.done():
            await ws.close(code=1008, message=b"no such terminal")
            return ws
        finished = asyncio.get_running_loop().create_future()
        fut.set_result((ws, finished))
        # The terminal's bridge reads this socket; the handler lives as long.
        await finished
        return ws

    # ------------------------------------------------------------ guard

    def allowed_host(self, host):
        if is_wildcard(self.opts.host) or host in self.opts.allowed_host:
            return True
        name, _, port = host.rpartition(":") if not host.endswith("]") else (host, "", "")
        if port != str(self.page_port):
            return False
        name = name.strip("[]")
        return name == self.opts.host or is_loopback(name) and is_loopback(self.opts.host)

    @web.middleware
    async def guard(self, request, handler):
        # Images are fetched by the devices' own download tool, which knows
        # nothing of the page: the unguessable path is their protection.
        if request.path.startswith("/firmware/"):
            return await handler(request)
        host = request.headers.get("Host", "")
        if not self.allowed_host(host):
            return web.Response(status=403, text="unexpected Host header\n")
        if self.opts.password and not self.authorised(request):
            return web.Response(status=401, text="password required\n",
                                headers={"WWW-Authenticate": 'Basic realm="Orvo console"'})
        upgrade = request.headers.get("Upgrade", "").lower() == "websocket"
        if upgrade or request.method not in ("GET", "HEAD", "OPTIONS"):
            origin = request.headers.get("Origin")
            if origin is not None and origin != "http://" + host:
                return web.Response(status=403, text="cross-origin request refused\n")
        try:
            return await handler(request)
        except ApiError as e:
            return json_response({"error": e.message}, e.status)
        except DeviceGone as e:
            return json_response({"error": str(e)}, 409)

    def authorised(self, request):
        auth = request.headers.get("Authorization", "")
        given = ""
        if auth.startswith("Bearer "):
            given = auth[7:].strip()
        elif auth.startswith("Basic "):
            try:
                given = base64.b64decode(auth[6:].strip()).decode().partition(":")[2]
            except ValueError:
                return False
        return hmac.compare_digest(given.encode(), self.opts.password.encode())

    # ------------------------------------------------------------ routes

    def routes(self, app):
        r = app.router
        r.add_get("/", self.index)
        r.add_get("/device/{serial}", self.index)
        r.add_get("/static/{name}", self.static)
        r.add_get("/vendor/{pkg}/{name:.+}", self.vendor)
        r.add_get("/firmware/{token}/{name}", self.firmware_image)
        r.add_get("/api/info", self.api_info)
        r.add_get("/api/devices", self.api_devices)
        r.add_get("/api/tunnel-template", self.api_tunnel_template)
        d = "/api/devices/{serial}"
        r.add_get(d, self.api_device)
        r.add_get(d + "/activity", self.api_activity)
        r.add_get(d + "/stats", self.api_stats)
        r.add_post(d + "/stats", self.api_get_stats)
        r.add_get(d + "/config", self.api_config)
        r.add_post(d + "/config", self.api_set_config)
        r.add_post(d + "/reboot", self.simple("Reboot"))
        r.add_post(d + "/reset-cell-stats", self.simple("ResetCellStats"))
        r.add_post(d + "/time", self.api_set_time)
        r.add_post(d + "/activation", self.api_activation)
        r.add_post(d + "/command", self.api_command)
        r.add_get(d + "/capture", self.api_capture_state)
        r.add_post(d + "/capture", self.api_capture)
        r.add_get(d + "/capture.pcap", self.api_capture_file)
        r.add_get(d + "/files", self.api_file)
        r.add_post(d + "/firmware", self.api_firmware)
        r.add_get(d + "/tunnels", self.api_tunnels)
        r.add_post(d + "/tunnels", self.api_open_tunnel)
        r.add_delete(d + "/tunnels/{name}", self.api_close_tunnel)
        r.add_post(d + "/requests", self.api_request)
        r.add_get(d + "/requests/{rid}", self.api_request_state)
        r.add_get(d + "/terminal", self.api_terminal)

    async def index(self, request):
        return web.FileResponse(STATIC / "index.html", headers=self.page_headers())

    @staticmethod
    def page_headers():
        return {"Content-Security-Policy": "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                                           "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'",
                "X-Content-Type-Options": "nosniff", "Referrer-Policy": "no-referrer", "Cache-Control": "no-store"}

    async def static(self, request):
        name = request.match_info["name"]
        path = STATIC / name
        if "/" in name or name.startswith(".") or not path.is_file():
            raise web.HTTPNotFound()
        return web.FileResponse(path, headers={"Cache-Control": "no-store"})

    async def vendor(self, request):
        base = VENDOR.get(request.match_info["pkg"])
        if base is None:
            raise web.HTTPNotFound()
        path = (base / request.match_info["name"]).resolve()
        if not path.is_file() or base.resolve() not in path.parents:
            raise web.HTTPNotFound()
        return web.FileResponse(path)

    async def firmware_image(self, request):
        image = self.images.get(request.match_info["token"])
        if image is None or image["name"] != request.match_info["name"]:
            raise web.HTTPNotFound()
        return web.FileResponse(image["path"], headers={"Content-Type": "application/octet-stream"})

    # ---------------------------------------------------------- helpers

    def device(self, request, connected=True):
        d = self.fleet.get(request.match_info["serial"])
        if d is None:
            raise ApiError(404, "no device %s" % request.match_info["serial"])
        if connected and not d.connected:
            raise ApiError(409, "device %s is not connected" % d.serial)
        return d

    @staticmethod
    async def body(request):
        if request.content_type != "application/json":
            raise ApiError(415, "send JSON (Content-Type: application/json)")
        try:
            obj = await request.json()
        except ValueError:
            raise ApiError(400, "the body is not JSON")
        if not isinstance(obj, dict):
            raise ApiError(400, "the body must be a JSON object")
        return obj

    @staticmethod
    def timeout(request, default):
        try:
            return max(0.0, min(600.0, float(request.query.get("timeout", default))))
        except ValueError:
            raise ApiError(400, "timeout must be a number of seconds")

    async def ask(self, request, type_, data=None, default_timeout=30):
        d = self.device(request)
        try:
            r = await d.ask(type_, data, self.timeout(request, default_timeout))
        except ValueError as e:
            raise ApiError(413, str(e))
        return json_response(r.record())

    def simple(self, type_):
        async def handler(request):
            return await self.ask(request, type_)
        return handler

    # ----------------------------------------------------------- the API

    async def api_info(self, request):
        return json_response({"agentUrl": self.agent_url(), "caCert": str(self.certs.ca_cert),
                              "agentOptions": "--url %s --cert %s" % (self.agent_url(), self.certs.ca_cert),
                              "pageUrl": self.page_url()})

    async def api_devices(self, request):
        return json_response({"devices": self.fleet.listing()})

    async def api_device(self, request):
        return json_response(self.device(request, connected=False).details())

    async def api_activity(self, request):
        d = self.device(request, connected=False)
        try:
            since = int(request.query.get("since", "0"))
        except ValueError:
            raise ApiError(400, "since must be a number")
        body = '{"entries":[%s],"last":%d}' % (",".join(d.activity_since(since)), d.seq)
        return web.Response(text=body, content_type="application/json")

    async def api_stats(self, request):
        d = self.device(request, connected=False)
        return web.Response(text='{"points":[%s]}' % ",".join(d.stats), content_type="application/json")

    async def api_get_stats(self, request):
        return await self.ask(request, "GetStats")

    async def api_config(self, request):
        d = self.device(request, connected=request.query.get("refresh") == "1")
        if request.query.get("refresh") == "1" or d.config is None and d.connected:
            r = await d.ask("GetConfiguration", None, self.timeout(request, 30))
            last = r.answers[-1] if r.answers else None
            if last is None or last.get("state") != "Completed":
                raise ApiError(502, "the device did not give its configuration: %s"
                               % (last.get("data") if last else "no answer"))
        return json_response({"config": d.config, "time": d.config_time, "changes": list(d.changes)})

    async def api_set_config(self, request):
        body = await self.body(request)
        for section, keys in body.items():
            if not isinstance(keys, dict) or not all(isinstance(v, str) for v in keys.values()):
                raise ApiError(400, "settings are {section: {key: text}}; %s is not" % section)
        return await self.ask(request, "SetConfiguration", body, 120)

    async def api_set_time(self, request):
        body = await self.body(request)
        if not (isinstance(body.get("date"), str) and isinstance(body.get("time"), str)):
            raise ApiError(400, 'give "date" (YYYY-MM-DD) and "time" (HH:MM:SS)')
        return await self.ask(request, "SetTime", {"date": body["date"], "time": body["time"]})

    async def api_activation(self, request):
        body = await self.body(request)
        state = body.get("activationState")
        if state not in ("ACTIVATED", "NOT_ACTIVATED") or not isinstance(body.get("activationKey", ""), str):
            raise ApiError(400, 'give "activationState" (ACTIVATED or NOT_ACTIVATED) and "activationKey"')
        return await self.ask(request, "SetActivation",
                              {"activationKey": body.get("activationKey", ""), "activationState": state})

    async def api_command(self, request):
        body = await self.body(request)
        cmd = body.get("cmd")
        if isinstance(cmd, str):
            cmd = cmd.split()
        if not isinstance(cmd, list) or not cmd or not all(isinstance(w, str) for w in cmd):
            raise ApiError(400, 'give "cmd", a command line or a list of words')
        return await self.ask(request, "ExecuteRemoteCommand", {"cmd": cmd}, 120)

    async def api_capture(self, request):
        body = await self.body(request)
        iface, duration, filt = body.get("interface"), body.get("duration"), body.get("filter", "")
        if not isinstance(iface, str) or not re.match(r"[A-Za-z0-9._:-]{1,32}\Z", iface):
            raise ApiError(400, 'give "interface", an interface name')
        if isinstance(duration, bool) or not isinstance(duration, int) or not 1 <= duration <= 86400:
            raise ApiError(400, 'give "duration", whole seconds (1 to 86400)')
        if not isinstance(filt, str):
            raise ApiError(400, '"filter" is a capture filter expression')
        words = filt.split()
        if any(w.startswith("-") for w in words):
            raise ApiError(400, "the filter is an expression, not options")
        d = self.device(request)
        seq = uuid.uuid4().hex[:12]
        r = await d.ask("ExecuteRemoteCommand", {"cmd": ["tcpdump", iface, str(duration)] + words, "seqId": seq}, 30)
        d.capture = {"requestId": r.id, "seqId": seq, "interface": iface, "duration": duration, "filter": filt,
                     "started": r.sent, "answer": r.answers[-1] if r.answers else None, "finished": None}
        return json_response(d.capture)

    async def api_capture_state(self, request):
        return json_response({"capture": self.device(request, connected=False).capture})

    async def api_capture_file(self, request):
        d = self.device(request)
        name = "capture-%s-%s.pcap" % (d.serial, time.strftime("%Y%m%d-%H%M%S"))
        return await self.download(request, d, name, target="GATEWAY_PACKET_CAPTURE_LOGS")

    async def api_file(self, request):
        d = self.device(request)
        form = request.query.get("form", "raw")
        if form not in FORMS:
            raise ApiError(400, "form is raw, gzip or zip")
        path = request.query.get("path")
        if request.query.get("log") == "1" or not path:
            name, fields = "messages-%s.txt" % d.serial, {"target": "GATEWAY_LOGS"}
        else:
            name, fields = os.path.basename(path.rstrip("/")) or "file", {"path": path}
        name += {"raw": "", "gzip": ".gz", "zip": ".zip"}[form]
        return await self.download(request, d, name, **fields, **FORMS[form])

    async def download(self, request, d, name, **fields):
        parts = d.fetch(**fields)
        async with contextlib.aclosing(parts):
            # The first part decides between a download and an error answer.
            try:
                first = await parts.__anext__()
            except StopAsyncIteration:
                first = b""
            except FetchFailed as e:
                raise ApiError(502, str(e))
            safe = re.sub(r"[^A-Za-z0-9._-]", "_", name)
            resp = web.StreamResponse(headers={"Content-Type": "application/octet-stream",
                                               "Content-Disposition": 'attachment; filename="%s"' % safe})
            await resp.prepare(request)
            await resp.write(first)
            try:
                async for part in parts:
                    await resp.write(part)
            except FetchFailed as e:
                # Too late for a status: cut the transfer short so the
                # browser and curl see a failed download, not a short file.
                log.warning("download of %s from %s failed: %s", name, d.serial, e)
                request.transport.close()
                return resp
            await resp.write_eof()
            return resp

    async def api_firmware(self, request):
        d = self.device(request)
        if request.content_type.startswith("multipart/"):
            data = await self.receive_image(request)
        else:
            body = await self.body(request)
            url = body.get("url")
            if not isinstance(url, str) or not re.match(r"(https?|ftp)://", url):
                raise ApiError(400, 'give "url" (http, https or ftp) or upload the image')
            data = {"secureDownloadUrl": url}
            for key, name in (("md5", "downloadMD5"), ("size", "downloadSize"), ("version", "desiredFirmwareVersion")):
                if body.get(key) not in (None, ""):
                    data[name] = str(body[key])
        r = await d.send("UpdateFirmware", data)
        return json_response(r.record())

    async def receive_image(self, request):
        reader = await request.multipart()
        field = await reader.next()
        while field is not None and field.name != "image":
            field = await reader.next()
        if field is None or not field.filename:
            raise ApiError(400, 'upload the image as the form field "image"')
        name = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(field.filename))
        token = secrets.token_urlsafe(16)
        folder = self.firmware_dir / token
        folder.mkdir()
        path = folder / name
        md5, size = hashlib.md5(), 0
        with open(path, "wb") as out:
            while True:
                chunk = await field.read_chunk(1 << 16)
                if not chunk:
                    break
                md5.update(chunk)
                size += len(chunk)
                out.write(chunk)
        self.images[token] = {"path": path, "name": name, "md5": md5.hexdigest(), "size": size}
        m = re.search(r"\d+\.\d+\.\d+", name)
        data = {"secureDownloadUrl": "%s/firmware/%s/%s" % (self.firmware_base(), token, name),
                "downloadMD5": md5.hexdigest(), "downloadSize": str(size)}
        if m:
            data["desiredFirmwareVersion"] = m.group(0)
        return data

    async def api_tunnels(self, request):
        return json_response({"tunnels": list(self.device(request, connected=False).tunnels.values())})

    async def api_tunnel_template(self, request):
        name = request.query.get("name", "tunnel1")
        if not re.match(r"[A-Za-z0-9_-]{1,64}\Z", name):
            raise ApiError(400, "a tunnel name is letters, digits, _ and -")
        return json_response({"template": TUNNEL_TEMPLATE.format(name=name)})

    async def api_open_tunnel(self, request):
        body = await self.body(request)
        name, command, kind = body.get("name"), body.get("command"), body.get("type", "sra")
        if not isinstance(name, str) or not name or not isinstance(command, str) or not command:
            raise ApiError(400, 'give "name" and "command" (the bridge command script)')
        if kind not in ("sra", "pdn"):
            raise ApiError(400, '"type" is sra or pdn')
        return await self.ask(request, "OpenTunnel",
                              {"ConnectionName": name, "BridgeCommand": command, "ConnectionType": kind}, 180)

    async def api_close_tunnel(self, request):
        return await self.ask(request, "CloseTunnel", {"ConnectionName": request.match_info["name"]}, 180)

    async def api_request(self, request):
        body = await self.body(request)
        type_ = body.get("type")
        if type_ not in protocol.REQUEST_TYPES:
            raise ApiError(400, '"type" is one of %s' % ", ".join(sorted(protocol.REQUEST_TYPES)))
        data = body.get("data")
        if data is not None and not isinstance(data, dict):
            raise ApiError(400, '"data" is a JSON object or null')
        return await self.ask(request, type_, data)

    async def api_request_state(self, request):
        d = self.device(request, connected=False)
        r = d.requests.get(request.match_info["rid"])
        if r is None:
            raise ApiError(404, "no such request")
        return json_response(r.record())

    # --------------------------------------------------------- terminals

    async def api_terminal(self, request):
        d = self.device(request)
        page = web.WebSocketResponse(max_msg_size=1 << 20, heartbeat=30)
        await page.prepare(request)
        stream_id = "term-" + uuid.uuid4().hex[:12]
        fut = d.streams[stream_id] = asyncio.get_running_loop().create_future()
        finished = None
        try:
            r = await d.ask("OpenRshSession", {"streamId": stream_id}, 20)
            if not r.answers or r.answers[-1].get("state") != "Completed":
                await page.send_str(json.dumps({"type": "error", "text": "the device refused the terminal: %s"
                                                % (r.answers[-1].get("data") if r.answers else "no answer")}))
                return page
            agent, finished = await asyncio.wait_for(fut, 20)
            r = await d.ask("StartRshTransfer", {"streamId": stream_id}, 20)
            if not r.answers or r.answers[-1].get("state") != "Completed":
                await page.send_str(json.dumps({"type": "error", "text": "the shell did not start"}))
                return page
            await page.send_str(json.dumps({"type": "ready", "streamId": stream_id}))
            await self.bridge(d, stream_id, page, agent)
        except (asyncio.TimeoutError, DeviceGone) as e:
            if not page.closed:
                await page.send_str(json.dumps({"type": "error", "text": "no terminal: %s" % (e or "timed out")}))
        finally:
            d.streams.pop(stream_id, None)
            if finished is not None and not finished.done():
                finished.set_result(None)
            if d.connected:
                with contextlib.suppress(Exception):
                    await d.send("CloseRshSession", {"streamId": stream_id})
            if not page.closed:
                await page.close()
        return page

    async def bridge(self, d, stream_id, page, agent):
        async def to_agent():
            async for msg in page:
                if msg.type == WSMsgType.BINARY:
                    await agent.send_bytes(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    try:
                        ctl = json.loads(msg.data)
                    except ValueError:
                        continue
                    if not isinstance(ctl, dict):
                        continue
                    if ctl.get("type") == "input" and isinstance(ctl.get("data"), str):
                        await agent.send_bytes(ctl["data"].encode())
                    elif ctl.get("type") == "resize":
                        cols, rows = ctl.get("cols"), ctl.get("rows")
                        if all(isinstance(v, int) and 0 < v < 1000 for v in (cols, rows)):
                            await d.send("SetTerminalSize", {"streamId": stream_id, "columns": cols, "rows": rows})

        async def to_page():
            async for msg in agent:
                if msg.type == WSMsgType.BINARY:
                    await page.send_bytes(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    await page.send_bytes(msg.data.encode())

        tasks = [asyncio.create_task(to_agent(), name="term-in-" + stream_id),
                 asyncio.create_task(to_page(), name="term-out-" + stream_id)]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            if not agent.closed:
                await agent.close()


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
    ap.add_argument("--password", default=os.environ.get("CONSOLE_PASSWORD", ""),
                    help="password (or token) for the page and the API; required when --host is not loopback "
                         "(also CONSOLE_PASSWORD)")
    ap.add_argument("--allowed-host", action="append", default=[],
                    help="another Host header the page may be reached by (host:port)")
    ap.add_argument("--ping-every", type=float, default=10.0, help="seconds between pings to each agent (0: none)")
    ap.add_argument("--firmware-base", default="",
                    help="base URL under which devices download uploaded images (default: the page's address)")
    ap.add_argument("--show-messages", action="store_true", help="print every text the agents send")
    opts = ap.parse_args(argv)
    if opts.cert_names is None:
        opts.cert_names = ["localhost", "127.0.0.1"]
    if not is_loopback(opts.host) and not opts.password:
        ap.error("--host %s is not loopback: give --password (or CONSOLE_PASSWORD)" % opts.host)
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
