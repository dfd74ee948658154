"""The manager's side of the agent's protocol, free of any transport: the
JSON messages of the manager session and the answers to a GetFile request
on a file stream session.  The console and the system tests' manager
simulator both build on it."""

import json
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


def parse_text(text):
    """A text from the agent: ("register", serial, attributes),
    ("message", dict) or ("bad", reason)."""
    try:
        obj = json.loads(text)
    except ValueError as e:
        return ("bad", "not JSON: %s" % e)
    if not isinstance(obj, dict):
        return ("bad", "not a JSON object")
    if obj.get("@class") == CLIENT_CONNECT:
        serial = obj.get("clientId")
        if not isinstance(serial, str) or not serial:
            return ("bad", "registration without a clientId")
        attrs = obj.get("clientAttributes")
        return ("register", serial, attrs if isinstance(attrs, dict) else {})
    if not isinstance(obj.get("type"), str):
        return ("bad", "message without a type")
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
