"""What every part of the page's side shares: errors as answers, JSON in
and out, and the device a request names."""

import json

from aiohttp import web

MAX_JSON = 1 << 20


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status, self.message = status, message


def json_response(obj, status=200):
    return web.json_response(obj, status=status, dumps=lambda o: json.dumps(o, separators=(",", ":")))


async def json_body(request):
    if request.content_type != "application/json":
        raise ApiError(415, "send JSON (Content-Type: application/json)")
    try:
        obj = await request.json()
    except ValueError:
        raise ApiError(400, "the body is not JSON")
    if not isinstance(obj, dict):
        raise ApiError(400, "the body must be a JSON object")
    return obj


def timeout(request, default):
    try:
        return max(0.0, min(600.0, float(request.query.get("timeout", default))))
    except ValueError:
        raise ApiError(400, "timeout must be a number of seconds")


class Handlers:
    """A group of the page's handlers, on the console they serve."""

    def __init__(self, console):
        self.console = console

    @property
    def fleet(self):
        return self.console.fleet

    def device(self, request, connected=True):
        d = self.fleet.get(request.match_info["serial"])
        if d is None:
            raise ApiError(404, "no device %s" % request.match_info["serial"])
        if connected and not d.accepted:
            raise ApiError(409, "device %s is pending: accept it first" % d.serial)
        if connected and not d.connected:
            raise ApiError(409, "device %s is not connected" % d.serial)
        return d

    async def ask(self, request, type_, data=None, default_timeout=30):
        d = self.device(request)
        try:
            r = await d.ask(type_, data, timeout(request, default_timeout))
        except ValueError as e:
            raise ApiError(413, str(e))
        return record_response(r)


def refusal(r):
    """Why the device refused request `r`, or None: its final answer is
    marked Failed."""
    if not r.answers or not r.done.done():
        return None
    # From the record as served: its answers' secrets masked.
    last = r.record()["answers"][-1]
    data = last.get("data")
    if r.type in ("OpenTunnel", "CloseTunnel"):
        # Marked Failed whatever the outcome: the message says which.
        if isinstance(data, dict) and data.get("message") == "success":
            return None
    elif last.get("state") != "Failed":
        return None
    why = ""
    if isinstance(data, dict):
        why = next((data[k] for k in ("error", "message", "stderr") if isinstance(data.get(k), str) and data[k]), "")
    elif isinstance(data, str):
        why = data
    return "the device refused %s%s" % (r.type, ": " + why.strip() if why.strip() else "")


def record_response(r):
    """A request's record; one the device refused is an error, 422, with
    the record and its answers beside the error text."""
    why = refusal(r)
    if why is not None:
        return json_response(dict(r.record(), error=why), 422)
    return json_response(r.record())
