"""What stands between the page's port and the API: the Host header, the
password, and the origin of anything that changes a device."""

import base64
import collections
import hmac
import ipaddress
import logging
import time

from aiohttp import web

from .devices import DeviceGone
from .webutil import ApiError, json_response

log = logging.getLogger("console")


def is_loopback(host):
    if host in ("localhost",):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def is_wildcard(host):
    return host in ("", "0.0.0.0", "::")


# Wrong passwords from one address: after FAILURES_ALLOWED of them within
# FAILURE_WINDOW seconds, its requests are refused unheard until the oldest
# leaves the window.  A person mistyping gets a few tries; a guesser gets
# a few a minute.
FAILURES_ALLOWED = 5
FAILURE_WINDOW = 60.0


class Guard:
    def __init__(self, console):
        self.console = console
        self.failures = {}  # address -> deque of monotonic times of wrong passwords

    def allowed_host(self, host):
        if host in self.console.opts.allowed_host:
            return True
        name, _, port = host.rpartition(":") if not host.endswith("]") else (host, "", "")
        if port != str(self.console.page_port):
            return False
        name = name.strip("[]")
        listening = self.console.opts.host
        if is_loopback(name):
            return is_loopback(listening) or is_wildcard(listening)
        return name in self.console.page_names()

    def locked_out(self, peer):
        """Seconds until `peer` may try a password again (0: now)."""
        times = self.failures.get(peer)
        if not times:
            return 0
        now = time.monotonic()
        while times and now - times[0] > FAILURE_WINDOW:
            times.popleft()
        if not times:
            del self.failures[peer]
            return 0
        return FAILURE_WINDOW - (now - times[0]) if len(times) >= FAILURES_ALLOWED else 0

    def failed(self, peer):
        if len(self.failures) > 10000:  # a spread of addresses: forget the quiet ones
            for p in [p for p in self.failures if not self.locked_out(p)]:
                self.failures.pop(p, None)
        self.failures.setdefault(peer, collections.deque()).append(time.monotonic())

    @web.middleware
    async def middleware(self, request, handler):
        # Images are fetched by the devices' own download tool, which knows
        # nothing of the page: the unguessable path is their protection.
        if request.path.startswith("/firmware/"):
            return await handler(request)
        host = request.headers.get("Host", "")
        if not self.allowed_host(host):
            return web.Response(status=403, text="unexpected Host header\n")
        if self.console.opts.password:
            peer = request.remote
            wait = self.locked_out(peer)
            if wait:
                return web.Response(status=429, text="too many wrong passwords; try again in %d s\n" % (wait + 1),
                                    headers={"Retry-After": str(int(wait) + 1)})
            if not self.authorised(request):
                if request.headers.get("Authorization"):
                    self.failed(peer)
                    log.warning("wrong password from %s", peer)
                return web.Response(status=401, text="password required\n",
                                    headers={"WWW-Authenticate": 'Basic realm="Orvo console"'})
        upgrade = request.headers.get("Upgrade", "").lower() == "websocket"
        if upgrade or request.method not in ("GET", "HEAD", "OPTIONS"):
            origin = request.headers.get("Origin")
            if origin is not None and origin != self.console.page_scheme() + "://" + host:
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
