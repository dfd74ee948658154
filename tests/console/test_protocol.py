"""The console's readers of agent input, on inputs its fuzz targets found
(fuzz/console_parsers.py): each is refused as the reader's own error, never
passed on to break what the page is served."""

import pytest

from console import avro_envelope as avro
from console import protocol

CONNECT = '{"@class":"com.tessaly.ws.common.ClientConnect","clientId":%s,"clientAttributes":{}}'
STATS = '{"type":"StatsNotify","data":{"system":{"upTime":%s}}}'


@pytest.mark.parametrize("text, reason", [
    (STATS % "NaN", "NaN is no JSON number"),
    (STATS % "-Infinity", "-Infinity is no JSON number"),
    (STATS % "1e400", "number out of range: 1e400"),
    (STATS % ("1" + "0" * 25), "number out of range"),
    ("[" * 100000 + "]" * 100000, "nested too deeply"),
    ('{"type":"x","data":%s}' % ("[" * 70 + "]" * 70), "nested deeper than 64 levels"),
    (CONNECT % '"../../etc"', "registration without a usable serial number"),
    (CONNECT % '"\\ud800"', "registration without a usable serial number"),
    (CONNECT % "7", "registration without a usable serial number"),
    ('{"type":"StatsNotify","requestId":{"a":{}}}', "message whose requestId is not a string"),
    ('{"type":"StatsNotify","state":null}', "message whose state is not a string"),
])
def test_texts_the_console_refuses(text, reason):
    kind, why = protocol.parse_text(text)
    assert kind == "bad" and reason in why, why


def test_what_the_agent_sends_is_taken():
    assert protocol.parse_text(CONNECT % '"RL5021340012"') == ("register", "RL5021340012", {})
    kind, msg = protocol.parse_text(STATS % "18446744073709551615")
    assert kind == "message" and msg["data"]["system"]["upTime"] == 2**64 - 1


def long_field(varint):
    """An envelope whose timeoutInMilli is written as `varint`."""
    good = avro.envelope(sequenceId="s", timeoutInMilli=5)
    at = good.index(b"\x02\x0a")  # union branch 1, then 5 as a varint
    return good[:at + 1] + varint + good[at + 2:]


@pytest.mark.parametrize("frame, reason", [
    (avro.envelope(sequenceId="s", type="com.velmora.avro.TerminalData", body=b"\x02ab"), "unknown type"),
    (long_field(b"\xff" * 12 + b"\x01"), "longer than 10 bytes"),
    (long_field(b"\xff" * 9 + b"\x7f"), "a long out of range"),
    # A file part whose progress (an int) is 2**31.
    (avro.envelope(sequenceId="s", type=avro.GET_FILE_RESPONSE.fullname, body=b"\x02s\x00\x02\x80\x80\x80\x80\x10\x00"),
     "an int out of range"),
    (b"\x02s\x40", "not a Message"),  # an enum index past the symbols
    (avro.envelope(sequenceId="s") + b"\x00", "1 bytes after the datum"),
])
def test_frames_the_console_refuses(frame, reason):
    with pytest.raises(avro.EnvelopeError, match=reason):
        avro.open_envelope(frame)
