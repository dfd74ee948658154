"""What the chaos driver can do, drawn from a seeded random source.

A step is a small JSON-able dict: {"a": action, ...its arguments}, every
argument already chosen, so that a list of steps replays the same inputs
whatever the seed was. Steps name streams by slot ("f0", "t1", ...): a step
for a stream that is not open does nothing, so shortened lists still run.
"""

from tests.chaos.firmware import FAILURE_TEXT as FIRMWARE_FAILURES, firmware_step
from tests.chaos import flash

SERIAL = "RL5021340012"

# Values of the wrong type, boundaries and odd text, for any data field.
HOSTILE = [
    0, -1, 2**31, -2**31 - 1, 2**63, -2**63, 2**64, 1.5, -0.0, 1e308, "", " ", "a" * 1500, None, True, False, [], {},
    [1, "x", None], {"x": [1, {"y": None}]}, "\u0000", "a\u0000b", "\x01\x1f\x7f", "line\nbreak",
    "\u00fc\u20ac\U0001F600",
    "%00%2e%2e%2F", "../../etc/hostname", "-rf", "$(id)", "\ud7ff\ufffe", "0x10", "1e3", "+1", " 2",
]

# Streams: ordinary slots, and ids that are hard to carry in a URL.
FILE_SLOTS = ["f0", "f1", "f2", "f id&x=#", "\u00fc-f", "%2F..%00", "f" * 300]
TERM_SLOTS = ["t0", "t1", "t2", "t id&x=#", "\u00fc-t"]

# Files the driver makes (rig.make_files) or finds on any Linux machine.
FILE_KINDS = ["small", "empty", "mib", "sparse", "fifo", "socket", "dir", "link", "dangling", "proc_status",
              "proc_uptime", "dev_null", "pty", "missing", "nul", "long", "relative", "unicode", "logs", "capture",
              "relay"]

# Device programs a device action may slow down, fail or take away.
PROGRAMS = ["/vlmr/bin/cfgModify", "/vlmr/bin/usageModify", "/vlmr/scripts/cryptoPassword.sh",
            "/vlmr/scripts/logFunctions.sh", "/vlmr/scripts/reboot.sh", "/.sim/bin/pkill", "/.sim/bin/tcpdump",
            "/bin/login", "/sbin/ifconfig", "/sbin/route", "/etc/init.d/S69-syslogd", "/etc/init.d/S83-lighttpd"]

# Settings changed behind the agent's back.
SETTINGS = [
    ("system/description", ["Pump station 5", "", "\u00fc" * 50]),
    ("module/lognumfiles", ["3", "0", "-1", "200000000", "x", "1000"]),
    ("agent/statsfrequency", ["30", "0", "abc", "99999999999"]),
    ("agent/cloudmanaged", ["true", "false", "TRUE", "1"]),
    ("agent/rmduenabled", ["true", "false"]),
]

PINGS = [
    ["ping", "-c", "1", "127.0.0.1"],
    ["ping", "-c", "2", "-i", "0.2", "::1"],
    ["ping", "-w", "0", "127.0.0.1"],  # this and the next three end at the agent's time limit
    ["ping", "-c", "2147483647", "127.0.0.1"],
    ["ping", "-c", "2", "-i", "86400", "127.0.0.1"],
    ["ping", "127.0.0.1"],
    ["ping", "-c0", "127.0.0.1"],
    ["ping", "-w", "1", "-c", "0", "127.0.0.1"],
    ["ping"],
    ["ping", "-c", "1", "--no-such-option", "127.0.0.1"],
    ["ping", "-c", "1", "no.such.host.invalid"],
    ["ping", "-i", "0", "-c", "1000000", "127.0.0.1"],  # flood: the output cap
]

CAPTURE_DURATIONS = ["1", "2", "3", "0", "-1", "-9223372037", "86401", "2147483648", "9223372036854775807",
                     "99999999999999999999", "abc", "", "1.5", " 2", "+2", "0x10", "\u0662"]
CAPTURE_EXTRA = [["-n"], ["-c", "5"], ["-w", "/etc/chaos-x"], ["-z", "/bin/sh"], ["-n\u0000c"],
                 ["--relinquish-privileges=root"], ["-r", "/etc/hostname"], ["-G", "1"]]

OTHER_COMMANDS = [{"cmd": ["ls"]}, {"cmd": ["sh", "-c", "id"]}, {"cmd": "ping -c 1 127.0.0.1"}, {"cmd": [1]},
                  {"cmd": []}, {"cmd": None}, {}, {"cmd": ["tcpdump"]}, {"cmd": ["tcpdump", "lo"]},
                  {"cmd": ["ping\u0000", "127.0.0.1"]}, {"cmd": ["vpncmd", "/PASSWORD:x"]},
                  {"cmd": ["/bin/ping", "-c", "1"]}]

FIRMWARE_URLS = ["http://127.0.0.1:1/fw.img", "http://127.0.0.1:1/rld50-4.2.18.img", "http://[::1]:1/fw-4.3.0.img",
                 "http://127.0.0.1:1/%2e%2e/1.13.0.img", "http://127.0.0.1:1/-O/etc/chaos-fw-4.2.18.img",
                 "-O/etc/chaos-fw", "", "ftp://127.0.0.1:1/x.img",
                 "http://127.0.0.1:1/%2e%2e/x.img", "http://127.0.0.1:1/" + "a" * 1500 + ".img",
                 "http://[::1]:1/x.img", "http://127.0.0.1:1/x.img?x=\u0000", "file:///etc/hostname"]

MALFORMED = ["not json", "{", "[]", "null", "42", "\"x\"", '{"type":"GetConfiguration"', "[" * 1000 + "]" * 1000,
             '{"requestId":"m","type":13}', '{"requestId":"m","type":"GetConfiguration","state":{}}',
             '{"requestId":"m","type":"GetConfiguration","data":"x"}', "\ufeff{}", '{"type":"getconfiguration"}',
             '{"requestId":"m","type":"NoSuchType"}', '{"requestId":"m","type":"Connect"}',
             '{"requestId":"m","type":"RebootResponse"}', '{"requestId":"m","type":"StatsNotify"}']

TERM_INPUT = ["echo", "echo", "stty", "flood", "bg", "nohup", "ctrl_c", "exit", "letters"]

CLOSE_CODES = [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1011, 3000, 4999, 999, 1004, 1005, 1015, 5000, None]


def _pick(rng, xs):
    return xs[rng.randrange(len(xs))]


def _value(rng, valid, p_hostile=0.25):
    return _pick(rng, HOSTILE) if rng.random() < p_hostile else valid


def _ids(rng, n):
    rid = "r%d" % n
    r = rng.random()
    if r < 0.05:
        rid += "-\u00fc\u20ac"
    elif r < 0.08:
        rid += "-" + "x" * 400
    elif r < 0.10:
        rid += "-<&>\"\\"
    did = SERIAL if rng.random() < 0.85 else _pick(rng, ["other-device", "", "\u00fc", "x" * 200, "<&>"])
    return rid, did


# The requests that open and close streams belong to the stream families.
FAMILY_REQUESTS = {"files": {"OpenFileStreamSession", "CloseFileStreamSession"},
                   "term": {"OpenRshSession", "StartRshTransfer", "CloseRshSession", "SetTerminalSize"}}


def request_step(rng, n, skip=()):
    """One request of the manager session, with data from its grammar."""
    rid, did = _ids(rng, n)
    left_out = set().union(*(FAMILY_REQUESTS.get(f, set()) for f in skip))
    kind = _pick(rng, [k for k in REQUEST_KINDS if k not in left_out])
    data, extra = REQUEST_MAKERS[kind](rng)
    step = {"a": "request", "type": kind, "rid": rid, "did": did, "data": data}
    step.update(extra)
    if rng.random() < 0.04:
        step["fragmented"] = True
    return step


def _none_or_hostile(rng):
    return (None if rng.random() < 0.7 else _pick(rng, HOSTILE)), {}


def _set_configuration(rng):
    r = rng.random()
    if r < 0.4:
        text = _pick(rng, ["Pump %d" % rng.randrange(100), "", "\u00fc\u20ac", "a" * 300])
        return {"system": {"description": text}}, {}
    if r < 0.55:
        return {"module": {"lognumfiles": _pick(rng, ["3", "0", "200000000", "-5", "x"])}}, {}
    if r < 0.65:
        return {"web": {"port": _pick(rng, ["8080", 8080, "443"])}}, {}
    if r < 0.7:
        return {"lan": {"ipaddr": "192.168.1.1", "netmask": "255.255.255.0"}}, {}
    bad = [{"system": "notamap"}, {"sys/tem": {"x": "1"}}, {"system": {"a=b": "1"}}, {"system": {"x": "a\nb/c=d"}},
           {"": {"": ""}}, {"system": {"description": None}}, [1, 2], "text", {"system": {"x": ["a"]}},
           {"a" * 200: {"b" * 200: "c"}}, {"system": {"x\u0000": "y"}}]
    return _pick(rng, bad), {}


def _activation(rng):
    r = rng.random()
    if r < 0.5:
        return {"activationKey": "key-%d" % rng.randrange(1000), "activationState": "ACTIVATED"}, {}
    if r < 0.6:
        return {"activationKey": "", "activationState": "NOT_ACTIVATED"}, {"withdraws": True}
    return _pick(rng, [{"activationKey": 5, "activationState": "ACTIVATED"}, {"activationState": "ACTIVATED"},
                       {"activationKey": "k"}, {"activationKey": "k", "activationState": "WHATEVER"},
                       {"activationKey": "k\u0000", "activationState": "ACTIVATED"}, None, []]), {}


def _firmware(rng):
    data = {"secureDownloadUrl": _value(rng, _pick(rng, FIRMWARE_URLS), 0.15)}
    if rng.random() < 0.5:
        data["downloadMD5"] = _value(rng, "d41d8cd98f00b204e9800998ecf8427e")
    if rng.random() < 0.5:
        data["downloadSize"] = _value(rng, _pick(rng, ["100", "0", "-1", "4294967296", "18446744073709551616"]))
    if rng.random() < 0.3:
        data["desiredFirmwareVersion"] = _value(rng, "4.2.18")
    return data, {}


def _command(rng):
    r = rng.random()
    if r < 0.45:
        return {"cmd": list(_pick(rng, PINGS))}, {}
    if r < 0.8:
        d = _pick(rng, CAPTURE_DURATIONS)
        extra = list(_pick(rng, CAPTURE_EXTRA)) if rng.random() < 0.3 else []
        data = {"cmd": ["tcpdump", _pick(rng, ["lo", "lo", "nosuch0", "-i", ""]), d] + extra}
        if rng.random() < 0.5:
            data["seqId"] = _value(rng, "seq-%d" % rng.randrange(1000))
        return data, {}
    return dict(_pick(rng, OTHER_COMMANDS)), {}


def _set_time(rng):
    return _pick(rng, [{"date": "2026-06-01", "time": "12:00:00"}, {"date": 20250601, "time": "1"},
                       {"date": "-s", "time": "x"}, {"date": "a" * 500, "time": ""}, {"date": "2026-06-01"},
                       {"date": "\u0000", "time": "\u0000"}, None]), {}


def _stream_data(slots, extra=None):
    def make(rng):
        if rng.random() < 0.15:
            return _pick(rng, [{"streamId": 7}, {"streamId": None}, {}, None, {"streamId": ["f0"]}]), {}
        data = {"streamId": _pick(rng, slots)}
        if extra:
            data.update(extra(rng))
        return data, {}
    return make


def _size(rng):
    return {"columns": _value(rng, rng.randrange(1, 300), 0.3), "rows": _value(rng, rng.randrange(1, 100), 0.3)}


TUNNEL_NAMES = ["c1", "c2", "c3", "p1"]


def cascade_script(name):
    return "[Hub BRIDGE,CascadeCreate %s /SERVER:192.0.2.1:443 /HUB:DEFAULT /USERNAME:user]" % name


def _tunnel(rng):
    """Opens on the real bridge where the rig has one: good scripts, a
    script that the bridge refuses part way, odd types and data."""
    r = rng.random()
    name = _pick(rng, TUNNEL_NAMES)
    if r < 0.5:
        data = {"ConnectionName": name, "BridgeCommand": cascade_script(name)}
        if name == "p1" or rng.random() < 0.2:
            data["ConnectionType"] = "pdn" if name == "p1" else "sra"
        return data, {}
    if r < 0.7:
        return {"ConnectionName": name, "BridgeCommand": "[Hub BRIDGE,CascadeCreate %s /SERVER:192.0.2.1:443 "
                "/HUB:DEFAULT /USERNAME:user,CascadePasswordSet nosuch /PASSWORD:x /TYPE:standard]" % name}, {}
    if r < 0.8:
        return {"ConnectionName": name, "BridgeCommand": cascade_script(name), "ConnectionType": "l2"}, {}
    return _pick(rng, [{"tunnelName": "t1", "bridgeScript": "x"}, None, {"x": 1}, {"name": "\u0000"},
                       {"ConnectionName": "", "BridgeCommand": "[]"}]), {}


def _close_tunnel(rng):
    if rng.random() < 0.7:
        return {"ConnectionName": _pick(rng, TUNNEL_NAMES + ["nope"])}, {}
    return _pick(rng, [None, {"x": 1}, {"ConnectionName": 5}]), {}


REQUEST_MAKERS = {
    "GetConfiguration": _none_or_hostile,
    "SetConfiguration": _set_configuration,
    "GetLogs": _none_or_hostile,
    "GetStats": _none_or_hostile,
    "GetInitStats": _none_or_hostile,
    "Reboot": _none_or_hostile,
    "OpenTunnel": _tunnel,
    "CloseTunnel": _close_tunnel,
    "SetActivation": _activation,
    "UpdateFirmware": _firmware,
    "ExecuteRemoteCommand": _command,
    "SetTime": _set_time,
    "OpenFileStreamSession": _stream_data(FILE_SLOTS),
    "CloseFileStreamSession": _stream_data(FILE_SLOTS),
    "OpenRshSession": _stream_data(TERM_SLOTS),
    "StartRshTransfer": _stream_data(TERM_SLOTS),
    "CloseRshSession": _stream_data(TERM_SLOTS),
    "SetTerminalSize": _stream_data(TERM_SLOTS, _size),
    "ResetCellStats": _none_or_hostile,
}
# How often each request comes, by repetition (streams and commands most).
REQUEST_KINDS = (["GetConfiguration"] * 2 + ["SetConfiguration"] * 2 + ["GetLogs", "GetStats", "GetInitStats", "Reboot",
                 "OpenTunnel", "CloseTunnel", "SetActivation", "UpdateFirmware", "SetTime", "ResetCellStats"]
                 + ["ExecuteRemoteCommand"] * 8 + ["OpenFileStreamSession"] * 4 + ["CloseFileStreamSession"] * 2
                 + ["OpenRshSession"] * 3 + ["StartRshTransfer"] * 3 + ["CloseRshSession"] * 2 + ["SetTerminalSize"])


def _open_request(rng, n, kind, slots):
    rid, did = _ids(rng, n)
    return {"a": "request", "type": kind, "rid": rid, "did": did, "data": {"streamId": _pick(rng, slots)}}


def files_step(rng, n, state):
    """An action on an open file stream (one is opened first)."""
    if not state.files or (rng.random() < 0.1 and len(state.files) < 3):
        return _open_request(rng, n, "OpenFileStreamSession", FILE_SLOTS[:3] if rng.random() < 0.8 else FILE_SLOTS)
    slot = _pick(rng, sorted(state.files)) if rng.random() < 0.95 else _pick(rng, FILE_SLOTS)
    r = rng.random()
    if r < 0.55:
        return {"a": "get_file", "slot": slot, "file": _pick(rng, FILE_KINDS), "compressed": rng.random() < 0.3,
                "archived": rng.random() < 0.3}
    if r < 0.65:
        return {"a": "stream_drop", "kind": "files", "slot": slot, "after_parts": rng.randrange(0, 4)}
    if r < 0.72:
        return {"a": "stream_close", "kind": "files", "slot": slot, "code": _pick(rng, CLOSE_CODES)}
    if r < 0.88:
        return {"a": "stream_garbage", "kind": "files", "slot": slot,
                "what": _pick(rng, ["bytes", "text", "oversize", "fragmented", "empty", "envelope_noise"]),
                "seed": rng.randrange(1 << 30)}
    return {"a": "stream_pause", "kind": "files", "slot": slot, "seconds": _pick(rng, [1, 2, 4])}


def term_step(rng, n, state):
    """An action on an open terminal stream (one is opened and started
    first)."""
    if not state.terms or (rng.random() < 0.08 and len(state.terms) < 3):
        return _open_request(rng, n, "OpenRshSession", TERM_SLOTS[:3] if rng.random() < 0.8 else TERM_SLOTS)
    idle = sorted(set(state.terms) - state.started)
    if idle and rng.random() < 0.6:
        rid, did = _ids(rng, n)
        return {"a": "request", "type": "StartRshTransfer", "rid": rid, "did": did, "data": {"streamId": idle[0]}}
    slot = _pick(rng, sorted(state.terms)) if rng.random() < 0.95 else _pick(rng, TERM_SLOTS)
    r = rng.random()
    if r < 0.5:
        return {"a": "term_input", "slot": slot, "what": _pick(rng, TERM_INPUT), "n": rng.randrange(1 << 30)}
    if r < 0.62:
        return {"a": "stream_drop", "kind": "term", "slot": slot, "after_parts": 0}
    if r < 0.72:
        return {"a": "stream_close", "kind": "term", "slot": slot, "code": _pick(rng, CLOSE_CODES)}
    if r < 0.86:
        return {"a": "stream_garbage", "kind": "term", "slot": slot,
                "what": _pick(rng, ["oversize", "fragmented", "empty", "text"]), "seed": rng.randrange(1 << 30)}
    return {"a": "stream_pause", "kind": "term", "slot": slot, "seconds": _pick(rng, [1, 2, 4])}


def session_step(rng):
    r = rng.random()
    if r < 0.3:
        return {"a": "ping", "payload": _pick(rng, ["", "x" * 125, "\u00fc", "p%d" % rng.randrange(1000), "\x00\xff"])}
    if r < 0.45:
        return {"a": "main_drop"}
    if r < 0.58:
        return {"a": "main_close", "code": _pick(rng, CLOSE_CODES)}
    if r < 0.66:
        return {"a": "refuse", "seconds": _pick(rng, [1, 3])}
    if r < 0.70:
        return {"a": "silent", "extra": _pick(rng, [1, 3])}
    if r < 0.80:
        return {"a": "malformed", "text": _pick(rng, MALFORMED)}
    if r < 0.88:
        return {"a": "oversize", "size": _pick(rng, [4097, 5000, 70000])}
    return {"a": "main_binary", "seed": rng.randrange(1 << 30)}


def device_step(rng):
    r = rng.random()
    prog = _pick(rng, PROGRAMS)
    if r < 0.35:
        return {"a": "dev_fail", "program": prog, "times": rng.randrange(1, 4)}
    if r < 0.6:
        return {"a": "dev_slow", "program": prog, "seconds": _pick(rng, [1, 2, 4]), "times": rng.randrange(1, 3)}
    if r < 0.75:
        return {"a": "dev_absent", "program": prog, "steps": rng.randrange(3, 15)}
    key, values = _pick(rng, SETTINGS)
    return {"a": "dev_setting", "key": key, "value": _pick(rng, values)}


YEAR = 365 * 86400 + 86400 // 4
# Where a clock step puts the agent's wall clock: by an offset, or at a date
# of a year the clock check counts as off (a one-digit day: the day's field
# of date's whole line is padded).
CLOCK_MOVES = [{"shift": 27 * YEAR}, {"shift": -86400}, {"shift": -86400}, {"shift": -27 * YEAR},
               {"to": 946728000}]  # 2000-01-01 12:00 UTC


def clock_step(rng):
    st = dict(_pick(rng, CLOCK_MOVES))
    st.update({"a": "clock", "hold": rng.randrange(2, 10)})
    return st


def lifecycle_step(rng):
    how = _pick(rng, ["term", "term", "kill", "stop"])
    st = {"a": "agent_" + how}
    if how == "stop":
        st["seconds"] = _pick(rng, [12, 20])  # past the agent's 10 s read time-out
    return st


def burst_step(rng, n):
    return {"a": "burst", "rid": "b%d" % n, "kind": _pick(rng, ["files", "term"]), "slot": _pick(rng, ["b0", "f0"])}


def set_edit_step(rng, n):
    return {"a": "set_edit", "rid": "r%d" % n, "slow": _pick(rng, ["dumpprivate", "setmany", "writetofile"]),
            "ip": "192.168.%d.1" % rng.randrange(2, 250), "value": "pump%d" % rng.randrange(1000),
            "tool": rng.random() < 0.5}


# A link session's link, changed between steps: it stays so for `hold`
# steps, then is clean again; a blackout loses every packet for `blackout`
# seconds, then the link is as it was.
LINK_CONDITIONS = [{"rtt_ms": 300}, {"rtt_ms": 1000}, {"rtt_ms": 3000}, {"loss": 2}, {"loss": 10},
                   {"rtt_ms": 3000, "loss": 10}, {"rtt_ms": 1000, "jitter_ms": 200}, {"rate_kbit": 256},
                   {"rate_kbit": 256, "rtt_ms": 600, "loss": 2}, {"blackout": 30}, {}]
# Drawn from a source of its own (so a seed's other steps are the same in a
# link session and in any other), before this share of the steps.
LINK_SHARE = 0.04


def link_step(rng):
    cond = dict(_pick(rng, LINK_CONDITIONS))
    st = {"a": "link"}
    st.update(cond)
    if "blackout" not in cond:
        st["hold"] = rng.randrange(3, 15)
    return st


def note_link(plan, st):
    """A blackout may take every session with it, the streams' too."""
    if st.get("blackout"):
        plan.files.clear()
        plan.terms.clear()
        plan.started.clear()


# Families of steps and their shares.
FAMILIES = {"request": 0.34, "files": 0.23, "term": 0.16, "session": 0.09, "device": 0.09, "lifecycle": 0.025,
            "clock": 0.02, "burst": 0.025, "firmware": 0.02,
            "flash": 0.02}


class Plan:
    """Which streams the steps drawn so far should have left open, as the
    generator sees them (not as the run went): stream actions are steered
    to these, and a seed always draws the same steps."""

    SESSION_LOSS = {"main_drop", "main_close", "refuse", "silent", "oversize", "malformed"}

    def __init__(self):
        self.files, self.terms, self.started = set(), set(), set()

    def note(self, st):
        a, data = st["a"], st.get("data")
        sid = data.get("streamId") if isinstance(data, dict) else None
        if a == "request" and isinstance(sid, str):
            kind = st["type"]
            if kind == "OpenFileStreamSession":
                self.files.add(sid)
            elif kind == "CloseFileStreamSession":
                self.files.discard(sid)
            elif kind == "OpenRshSession":
                self.terms.add(sid)
                self.started.discard(sid)
            elif kind == "StartRshTransfer" and sid in self.terms:
                self.started.add(sid)
            elif kind == "CloseRshSession":
                self.terms.discard(sid)
        if a in ("agent_term", "agent_kill") or (a == "firmware" and (
                FIRMWARE_FAILURES[st["serve"]] is None or st.get("stop"))):
            self.files.clear()  # a successful update ends with the device's reboot
        elif a in ("stream_drop", "stream_close"):
            (self.files if st["kind"] == "files" else self.terms).discard(st["slot"])
        elif a == "term_input" and st["what"] == "exit":
            self.terms.discard(st["slot"])
        elif a in self.SESSION_LOSS or a in ("agent_term", "agent_kill", "agent_stop"):
            self.terms.clear()  # the agent ends every terminal with the manager session
        self.started &= self.terms


def next_step(rng, n, state, skip=()):
    """Step number `n`; `state` (a Plan: open .files and .terms slots,
    .started terminals) steers stream actions to streams that are open.
    Families named in `skip` are left out (to look past a known fault)."""
    while True:
        r = rng.random() * sum(FAMILIES.values())
        for family, share in FAMILIES.items():
            if r < share:
                break
            r -= share
        if family not in skip:
            break
    if family == "request":
        st = request_step(rng, n, skip)
    elif family == "files":
        st = files_step(rng, n, state)
    elif family == "term":
        st = term_step(rng, n, state)
    elif family == "session":
        st = session_step(rng)
    elif family == "device":
        st = device_step(rng) if rng.random() < 0.85 else set_edit_step(rng, n)
    elif family == "lifecycle":
        st = lifecycle_step(rng)
    elif family == "clock":
        st = clock_step(rng)
    elif family == "firmware":
        st = firmware_step(rng, n)
    elif family == "flash":
        st = flash.flash_step(rng)
    else:
        st = burst_step(rng, n)
    state.note(st)
    return st
