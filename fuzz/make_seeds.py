"""Writes seed inputs taken from the simulated device into DIR/<target>/.

    python3 fuzz/make_seeds.py DIR
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from tests.sim import avro_envelope, device, device_programs as progs  # noqa: E402

AVRO_FIXTURES = Path(__file__).resolve().parent.parent / "agent" / "avro" / "testdata"


def main():
    out = Path(sys.argv[1])
    seeds = {
        "ifconfig": {"sim": progs.IFCONFIG_OUTPUT},
        "route": {"sim": progs.ROUTE_OUTPUT},
        "os_release": {"sim": device.OS_RELEASE},
        "usage": {"sim": "".join("%d\n" % (1700000000 - 60 * i) for i, _ in enumerate(progs.USAGE_FIELDS))},
        "shared_stat": {"sim": device.pack_shared_stats(device.DEFAULT_SHARED_STATS)},
        "cfg_dump": {
            "sim": "".join("%s=%s\n" % kv for kv in {**device.DEFAULT_CONFIG, **device.DEFAULT_PRIVATE}.items())
        },
    }
    config = {}
    for name, value in device.DEFAULT_CONFIG.items():
        section, key = name.split("/", 1)
        config.setdefault(section, {})[key] = value
    seeds["handlers"] = {
        "sim-set": json.dumps({"requestId": "s1", "deviceId": "RL5021340012", "type": "SetConfiguration",
                               "@class": "com.velmora.device.messages.DeviceMessage", "state": "None",
                               "partial": False, "data": config}),
    }
    seeds["msg_reader"] = seeds["handlers"]
    seeds["avro_envelope"] = {p.name: p.read_bytes() for p in AVRO_FIXTURES.glob("*.bin")}
    seeds["avro_bodies"] = {
        "get_file": b"\x01" + avro_envelope.encode(avro_envelope.GET_FILE, avro_envelope.get_file(
            "s-1", target="GATEWAY_PACKET_CAPTURE_LOGS", path="/vlmr/logs/x", compressed=True)),
        "get_file_response": b"\x02" + avro_envelope.encode(avro_envelope.GET_FILE_RESPONSE, {
            "streamId": "s", "filePart": b"\x00\x01", "progress": 50, "error": "e"}),
    }
    for target, files in seeds.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for name, content in files.items():
            (d / name).write_bytes(content if isinstance(content, bytes) else content.encode())


if __name__ == "__main__":
    main()
