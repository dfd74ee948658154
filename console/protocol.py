"""The manager's side of the agent's protocol, free of any transport: the
JSON messages of the manager session and the answers to a GetFile request
on a file stream session.  The console and the system tests' manager
simulator both build on it."""

import json
import math
import re
import uuid
from dataclasses import dataclass, field

from .avro_envelope import GET_FILE, envelope, get_file

MANAGER_PATH = "/manager"
FILES_PATH = "/files"  # Avro envelopes in binary frames
STREAMS_PATH = "/streams"  # raw terminal bytes in binary frames

DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"
CLIENT_CONNECT = "com.tessaly.ws.common.ClientConnect"

# The agent takes at most this much in one message on the manager session.
AGENT_MAX_MESSAGE = 4096

# Requests and the type of the answer that ends them.
REQUEST_TYPES = {
    "GetConfiguration": "GetConfigurationResponse",
    "SetConfiguration": "SetConfigurationResponse",
    "GetLogs": "GetLogsResponse",
    "GetStats": "StatsNotify",
    "GetInitStats": "InitStatsNotify",
    "Reboot": None,  # never answered: the device goes away
    "OpenTunnel": "OpenTunnelResponse",
    "CloseTunnel": "CloseTunnelResponse",
    "SetActivation": "SetActivationResponse",
    "UpdateFirmware": "FirmwareUpdateProgress",
    "ExecuteRemoteCommand": "ExecuteRemoteCommandResponse",
    "SetTime": "SetTimeResponse",
    "OpenFileStreamSession": "OpenFileStreamSessionResponse",
    "CloseFileStreamSession": "CloseFileStreamSessionResponse",
    "OpenRshSession": "OpenRshSessionResponse",
    "StartRshTransfer": "StartRshTransferResponse",
    "CloseRshSession": "CloseRshSessionResponse",
    "SetTerminalSize": "SetTerminalSizeResponse",
    "ResetCellStats": None,  # the agent acts and answers nothing
}

# Notifications the agent sends on its own (empty requestId).
NOTIFICATIONS = ("StatsNotify", "InitStatsNotify", "UpdateConfigurationNotify", "RebootNotify", "DeactivateAgent",
                 "FaultNotify", "PacketCaptureNotify")


def new_request_id():
    return str(uuid.uuid4())


def request(type_, device_id, data=None, request_id=None):
    """A request as the manager writes it."""
    return {"requestId": request_id or new_request_id(), "deviceId": device_id, "type": type_,
            "@class": DEVICE_MESSAGE, "state": "None", "partial": False, "data": data}


def encode(msg):
    return json.dumps(msg, separators=(",", ":"))


def ends_request(msg):
    """An answer after which no more answers to the same request come: the
    agent marks every intermediate one partial."""
    return not msg.get("partial")


# What the console takes as a serial number: it names the device in URLs
# and in the state file.
SERIAL_RE = re.compile(r"[A-Za-z0-9._-]{1,64}\Z")
# The agent's messages nest a few levels; anything far deeper is refused
# before it can reach a recursive writer.
MAX_DEPTH = 64
# The agent's counters are 64-bit.
MAX_INTEGER = 1 << 64


def _refuse_constant(name):
    raise ValueError("%s is no JSON number" % name)


def _float(text):
    x = float(text)
    if not math.isfinite(x):
        raise ValueError("number out of range: %s" % text)
    return x


def _int(text):
    n = int(text)
    if abs(n) > MAX_INTEGER:
        raise ValueError("number out of range: %s" % text)
    return n


def _depth(obj):
    deepest, todo = 0, [(obj, 1)]
    while todo and deepest <= MAX_DEPTH:
        o, d = todo.pop()
        if isinstance(o, (dict, list)):
            deepest = max(deepest, d)
            todo.extend((v, d + 1) for v in (o.values() if isinstance(o, dict) else o))
    return deepest


def loads(text):
    """A text as JSON that every reader takes back unchanged: no NaN or
    infinities (the browser's JSON.parse refuses them), numbers in range,
    nested at most MAX_DEPTH levels.  ValueError otherwise."""
    try:
        obj = json.loads(text, parse_constant=_refuse_constant, parse_float=_float, parse_int=_int)
    except RecursionError:
        raise ValueError("nested too deeply") from None
    if _depth(obj) > MAX_DEPTH:
        raise ValueError("nested deeper than %d levels" % MAX_DEPTH)
    return obj


def parse_text(text):
    """A text from the agent: ("register", serial, attributes),
    ("message", dict) or ("bad", reason)."""
    try:
        obj = loads(text)
    except ValueError as e:
        return ("bad", "not JSON: %s" % e)
    if not isinstance(obj, dict):
        return ("bad", "not a JSON object")
    if obj.get("@class") == CLIENT_CONNECT:
        serial = obj.get("clientId")
        if not isinstance(serial, str) or not SERIAL_RE.match(serial):
            return ("bad", "registration without a usable serial number (clientId)")
        attrs = obj.get("clientAttributes")
        return ("register", serial, attrs if isinstance(attrs, dict) else {})
    if not isinstance(obj.get("type"), str):
        return ("bad", "message without a type")
    for key in ("requestId", "state"):
        if not isinstance(obj.get(key, ""), str):
            return ("bad", "message whose %s is not a string" % key)
    return ("message", obj)


# ------------------------------------------------------------ file streams


@dataclass
class Transfer:
    """The answers to one GetFile request, in order: (envelope, body)."""
    seq: str
    envelopes: list = field(default_factory=list)

    @property
    def parts(self):
        """filePart of every partial response."""
        return [body["filePart"] for env, body in self.envelopes if env["sequenceState"] == "PARTIAL"]

    @property
    def data(self):
        return b"".join(self.parts)

    @property
    def final(self):
        """The envelope and body that ended the sequence."""
        return self.envelopes[-1]

    @property
    def error(self):
        env, body = self.final
        return body.get("error") if body else None


def sequence_ended(env):
    return env["sequenceState"] in ("COMPLETED_SUCCESS", "COMPLETED_FAILED")


def get_file_request(stream_id, seq=None, source="manager", **fields):
    """(sequence id, the GetFile envelope's bytes)."""
    seq = seq or new_request_id()
    return seq, envelope(GET_FILE, get_file(stream_id, **fields), sequenceId=seq, source=source)
