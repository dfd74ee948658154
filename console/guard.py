"""What stands between the page's port and the API: the Host header, the
password, and the origin of anything that changes a device."""

import base64
import hmac
import ipaddress

from aiohttp import web

from .devices import DeviceGone
from .webutil import ApiError, json_response


def is_loopback(host):
    if host in ("localhost",):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def is_wildcard(host):
    return host in ("", "0.0.0.0", "::")


class Guard:
    def __init__(self, console):
        self.console = console

    def allowed_host(self, host):
        if is_wildcard(self.console.opts.host) or host in self.console.opts.allowed_host:
            return True
        name, _, port = host.rpartition(":") if not host.endswith("]") else (host, "", "")
        if port != str(self.console.page_port):
            return False
        name = name.strip("[]")
        return name == self.console.opts.host or is_loopback(name) and is_loopback(self.console.opts.host)

    @web.middleware
    async def middleware(self, request, handler):
        # Images are fetched by the devices' own download tool, which knows
        # nothing of the page: the unguessable path is their protection.
        if request.path.startswith("/firmware/"):
            return await handler(request)
        host = request.headers.get("Host", "")
        if not self.allowed_host(host):
            return web.Response(status=403, text="unexpected Host header\n")
        if self.console.opts.password and not self.authorised(request):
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
        return hmac.compare_digest(given.encode(), self.console.opts.password.encode())
