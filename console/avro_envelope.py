"""The Avro envelope and the file stream records, as Python's `avro` reads
and writes them: an implementation independent of the agent's, for the
console, the manager simulator and the agent's test fixtures.

    encode(schema, datum) -> bytes        decode(schema, data) -> dict
    envelope(**fields) -> bytes           open_envelope(data) -> (dict, body dict or None)
"""

import io
import json

import avro.errors
import avro.io
import avro.schema

MESSAGE = avro.schema.parse(json.dumps({
    "type": "record", "namespace": "com.tessaly.avro", "name": "Message",
    "fields": [
        {"name": "sequenceId", "type": "string"},
        {"name": "sequenceState", "type": {"type": "enum", "name": "SequenceState",
                                           "symbols": ["NONE", "PARTIAL", "COMPLETED_SUCCESS", "COMPLETED_FAILED"]},
         "default": "NONE"},
        {"name": "source", "type": ["null", "string"], "default": None},
        {"name": "destination", "type": ["null", "string"], "default": None},
        {"name": "timeoutInMilli", "type": ["null", "long"], "default": None},
        {"name": "errorCode", "type": ["null", "string"], "default": None},
        {"name": "errorDescription", "type": ["null", "string"], "default": None},
        {"name": "type", "type": ["null", "string"], "default": None},
        {"name": "body", "type": ["null", "bytes"], "default": None},
    ],
}))

GET_FILE = avro.schema.parse(json.dumps({
    "type": "record", "namespace": "com.velmora.avro", "name": "GetFile",
    "fields": [
        {"name": "streamId", "type": "string"},
        {"name": "target", "type": {"type": "enum", "name": "TargetFileType",
                                    "symbols": ["NULL", "GATEWAY_LOGS", "FILE_RELAY", "GATEWAY_PACKET_CAPTURE_LOGS"]},
         "default": "NULL"},
        {"name": "path", "type": ["null", "string"], "default": None},
        {"name": "archived", "type": "boolean", "default": False},
        {"name": "compressed", "type": "boolean", "default": False},
    ],
}))

GET_FILE_RESPONSE = avro.schema.parse(json.dumps({
    "type": "record", "namespace": "com.velmora.avro", "name": "GetFileResponse",
    "fields": [
        {"name": "streamId", "type": "string"},
        {"name": "filePart", "type": ["null", "bytes"], "default": None},
        {"name": "progress", "type": ["null", "int"], "default": None},
        {"name": "error", "type": ["null", "string"], "default": None},
    ],
}))

SCHEMAS = {s.fullname: s for s in (MESSAGE, GET_FILE, GET_FILE_RESPONSE)}

ENVELOPE_DEFAULTS = {"sequenceState": "NONE", "source": None, "destination": None, "timeoutInMilli": None,
                     "errorCode": None, "errorDescription": None, "type": None, "body": None}
GET_FILE_DEFAULTS = {"target": "NULL", "path": None, "archived": False, "compressed": False}


class EnvelopeError(ValueError):
    """Bytes that are no envelope or body of the schema."""


class _Decoder(avro.io.BinaryDecoder):
    """Avro's reader, held to the sizes of the types: it would read a
    varint of any length into an integer of any size (and take time
    quadratic in its length), where ints are 32 and longs 64 bits."""

    def read_long(self):
        n = shift = 0
        for _ in range(10):
            b = self.read(1)[0]
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        else:
            raise EnvelopeError("a varint longer than 10 bytes")
        value = (n >> 1) ^ -(n & 1)
        if not -(1 << 63) <= value < 1 << 63:
            raise EnvelopeError("a long out of range")
        return value

    def read_int(self):
        value = self.read_long()
        if not -(1 << 31) <= value < 1 << 31:
            raise EnvelopeError("an int out of range")
        return value


def encode(schema, datum):
    out = io.BytesIO()
    avro.io.DatumWriter(schema).write(datum, avro.io.BinaryEncoder(out))
    return out.getvalue()


def decode(schema, data):
    """One datum of `schema`; trailing bytes are an error here (the agent
    sends exactly one datum per frame)."""
    buf = io.BytesIO(data)
    try:
        datum = avro.io.DatumReader(schema).read(_Decoder(buf))
    # What avro's reader raises for bytes that are no datum: IndexError for
    # an enum index past the symbols, OverflowError for a length past any
    # buffer.
    except (avro.errors.AvroException, UnicodeDecodeError, IndexError, OverflowError) as e:
        raise EnvelopeError("not a %s: %s" % (schema.name, e)) from None
    if buf.tell() != len(data):
        raise EnvelopeError("%d bytes after the datum" % (len(data) - buf.tell()))
    return datum


def envelope(body_schema=None, body_datum=None, **fields):
    """Envelope bytes; `body_datum` (a dict) is encoded with `body_schema`
    and `type` set to its full name.  Raw `type` and `body` may be given as
    fields instead."""
    datum = dict(ENVELOPE_DEFAULTS, **fields)
    if body_schema is not None:
        datum["type"] = body_schema.fullname
        datum["body"] = encode(body_schema, body_datum)
    return encode(MESSAGE, datum)


def get_file(stream_id, **fields):
    return dict(GET_FILE_DEFAULTS, streamId=stream_id, **fields)


def open_envelope(data):
    """(envelope dict, decoded body or None); EnvelopeError for bytes that
    are neither."""
    env = decode(MESSAGE, data)
    body = None
    if env["body"] is not None:
        schema = SCHEMAS.get(env["type"])
        if schema is None:
            raise EnvelopeError("a body of unknown type %r" % env["type"])
        body = decode(schema, env["body"])
    return env, body
