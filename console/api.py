"""The page and its JSON API: what the console knows of each device, and
the requests the page sends it."""

import logging
import re
import uuid
from pathlib import Path

from aiohttp import web

from . import protocol
from .masking import MASKED, is_secret_key
from .webutil import ApiError, Handlers, json_body, json_response, refusal, timeout

log = logging.getLogger("console")

STATIC = Path(__file__).resolve().parent / "static"
NODE_MODULES = Path(__file__).resolve().parent / "vendor" / "node_modules"  # made by scripts/setup
VENDOR = {"xterm": NODE_MODULES / "xterm", "xterm-addon-fit": NODE_MODULES / "xterm-addon-fit",
          "chart.js": Path("/usr/share/javascript/chart.js")}
# The agent splits a script at every "," (no trimming) after dropping the
# brackets around it, and gives the commands to vpncmd one a line.
TUNNEL_TEMPLATE = ("[Hub BRIDGE,CascadeCreate {name} /SERVER:vpn.example.net:443 /HUB:DEFAULT /USERNAME:user,"
                   "CascadePasswordSet {name} /PASSWORD:secret /TYPE:standard,CascadeOnline {name}]")


class PageApi(Handlers):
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

    def simple(self, type_):
        async def handler(request):
            return await self.ask(request, type_)
        return handler

    # ----------------------------------------------------------- the API

    async def api_info(self, request):
        url, ca = self.console.agent_url(), self.console.certs.ca_cert
        return json_response({"agentUrl": url, "caCert": str(ca), "agentOptions": "--url %s --cert %s" % (url, ca),
                              "pageUrl": self.console.page_url()})

    async def api_devices(self, request):
        return json_response({"devices": self.fleet.listing()})

    async def api_device(self, request):
        return json_response(self.device(request, connected=False).details())

    async def api_accept(self, request):
        d = self.device(request, connected=False)
        if not d.accepted:
            d.accepted = True
            d.save()
            d.note("event", {"type": "Accepted", "data": {"peer": d.peer}})
            log.info("device %s accepted", d.serial)
        return json_response(d.summary())

    async def api_remove(self, request):
        """Forgets a device: its session is closed, its records deleted.  If
        it dials again, it is a new device (pending unless all are accepted)."""
        d = self.device(request, connected=False)
        self.fleet.remove(d.serial)
        if d.ws is not None:
            ws = d.ws
            d.detach(ws, "removed")
            session = self.console.agents.live.get(ws)
            if session is not None:
                self.console.background(session.close("removed", 1008, b"removed"))
        log.info("device %s removed", d.serial)
        return json_response({"removed": d.serial})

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
        """The device's configuration as the console last read it, and the
        changes the device reported since:

            {"settings": [{"section": "web", "key": "pass", "value": "******", "secret": true}, ...],
             "time": when it was read (or null),
             "changes": [{"time": t, "settings": [...as above...]}, ...]}

        Sections and keys are the device's own texts, so they come as fields
        of their own, never as object keys or joined into one name.  Secret
        values are masked unless the query says reveal=1."""
        d = self.device(request, connected=request.query.get("refresh") == "1")
        if request.query.get("refresh") == "1" or d.config is None and d.connected:
            r = await d.ask("GetConfiguration", None, timeout(request, 30))
            last = r.answers[-1] if r.answers else None
            if last is None or last.get("state") != "Completed":
                raise ApiError(502, "the device did not give its configuration: %s"
                               % (last.get("data") if last else "no answer"))
        reveal = request.query.get("reveal") == "1"
        return json_response({"settings": settings_list(d.config, reveal), "time": d.config_time,
                              "changes": [{"time": c["time"], "settings": settings_list(c["data"], reveal)}
                                          for c in d.changes]})

    async def api_set_config(self, request):
        """Changes settings: {"settings": [{"section": s, "key": k, "value": text}, ...]}
        (or, from a script, {section: {key: text}})."""
        body = await json_body(request)
        if "settings" in body:
            items = body["settings"]
            if not isinstance(items, list) or not all(
                    isinstance(i, dict) and all(isinstance(i.get(f), str) for f in ("section", "key", "value"))
                    for i in items):
                raise ApiError(400, '"settings" is a list of {"section", "key", "value"}, all texts')
            data = {}
            for i in items:
                data.setdefault(i["section"], {})[i["key"]] = i["value"]
        else:
            for section, keys in body.items():
                if not isinstance(keys, dict) or not all(isinstance(v, str) for v in keys.values()):
                    raise ApiError(400, "settings are {section: {key: text}}; %s is not" % section)
            data = body
        return await self.ask(request, "SetConfiguration", data, 120)

    async def api_set_time(self, request):
        body = await json_body(request)
        if not (isinstance(body.get("date"), str) and isinstance(body.get("time"), str)):
            raise ApiError(400, 'give "date" (YYYY-MM-DD) and "time" (HH:MM:SS)')
        return await self.ask(request, "SetTime", {"date": body["date"], "time": body["time"]})

    async def api_activation(self, request):
        body = await json_body(request)
        state = body.get("activationState")
        if state not in ("ACTIVATED", "NOT_ACTIVATED") or not isinstance(body.get("activationKey", ""), str):
            raise ApiError(400, 'give "activationState" (ACTIVATED or NOT_ACTIVATED) and "activationKey"')
        return await self.ask(request, "SetActivation",
                              {"activationKey": body.get("activationKey", ""), "activationState": state})

    async def api_command(self, request):
        body = await json_body(request)
        cmd = body.get("cmd")
        if isinstance(cmd, str):
            cmd = cmd.split()
        if not isinstance(cmd, list) or not cmd or not all(isinstance(w, str) for w in cmd):
            raise ApiError(400, 'give "cmd", a command line or a list of words')
        return await self.ask(request, "ExecuteRemoteCommand", {"cmd": cmd}, 120)

    async def api_capture(self, request):
        body = await json_body(request)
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
        why = refusal(r)
        return json_response(dict(d.capture, error=why) if why else d.capture, 422 if why else 200)

    async def api_capture_state(self, request):
        return json_response({"capture": self.device(request, connected=False).capture})

    async def api_tunnels(self, request):
        return json_response({"tunnels": list(self.device(request, connected=False).tunnels.values())})

    async def api_tunnel_template(self, request):
        name = request.query.get("name", "tunnel1")
        if not re.match(r"[A-Za-z0-9_-]{1,64}\Z", name):
            raise ApiError(400, "a tunnel name is letters, digits, _ and -")
        return json_response({"template": TUNNEL_TEMPLATE.format(name=name)})

    async def api_open_tunnel(self, request):
        body = await json_body(request)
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
        body = await json_body(request)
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


def settings_list(config, reveal=False):
    """[{"section", "key", "value", "secret"}] of a {section: {key: value}}
    object from the device, in order of section and key."""
    out = []
    for section, keys in sorted((config or {}).items()):
        if not isinstance(keys, dict):
            continue
        for key, value in sorted(keys.items()):
            secret = is_secret_key(key)
            out.append({"section": section, "key": key, "value": MASKED if secret and not reveal else value,
                        "secret": secret})
    return out
