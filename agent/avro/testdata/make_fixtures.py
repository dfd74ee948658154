"""Writes the envelope fixtures of the avro unit tests with Python's avro:

    /usr/bin/python3 agent/avro/testdata/make_fixtures.py
"""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2]))
from tests.sim.avro_envelope import GET_FILE, GET_FILE_RESPONSE, encode, envelope, get_file  # noqa: E402

FIXTURES = {
    # A GetFile request as the manager sends it.
    "get_file_request.bin": envelope(GET_FILE, get_file("stream-7", target="GATEWAY_LOGS", archived=True),
                                     sequenceId="seq-1", source="manager-1", timeoutInMilli=30000),
    # One part of a transfer: partial, no destination.
    "partial_response.bin": envelope(GET_FILE_RESPONSE, {"streamId": "stream-7", "filePart": bytes(range(256)) * 2,
                                                         "progress": None, "error": None},
                                     sequenceId="seq-1", sequenceState="PARTIAL", source="RL5021340012"),
    # A failure answer with every optional header set.
    "failed_response.bin": envelope(sequenceId="seq-2", sequenceState="COMPLETED_FAILED", source="RL5021340012",
                                    destination="manager-1", errorCode="DecodingError",
                                    errorDescription="Unable to extract message x: bad"),
    # Only the required field; every other at its default.
    "minimal.bin": envelope(sequenceId="only-id"),
    # GetFile body alone, defaults for everything but the stream id.
    "get_file_defaults.bin": encode(GET_FILE, get_file("s")),
}

for name, data in FIXTURES.items():
    (HERE / name).write_bytes(data)
    print("%s: %d bytes" % (name, len(data)))
