"""Input-register conversions, SMS reads, holding-register actions and the
handling of malformed or out-of-range requests."""

import os
import struct
import subprocess
import time

import pytest

from tests.system.tagrelay.conftest import free_port

LOG_DAEMON = 3 << 3

# (first register, conversion, first byte in the diagnostic record, registers)
GROUPS = [(0, "s8", 0, 1), (1, "s8", 1, 1), (2, "s8", 2, 1), (3, "u8", 3, 1), (4, "u8", 4, 6), (10, "u8", 10, 4)]
GROUPS += [(ir, "u32", src, 2) for ir, src in
           [(14, 14), (16, 18), (18, 22), (20, 26), (22, 30), (24, 34), (26, 38), (28, 42), (36, 58), (38, 62),
            (42, 74), (44, 82), (46, 70), (48, 78)]]
GROUPS += [(ir, "u16", src, 1) for ir, src in
           [(30, 46), (31, 48), (32, 50), (33, 52), (34, 54), (35, 56), (40, 66), (41, 68)]]
GROUPS += [(50, "text", 86, 12), (62, "text", 110, 9), (71, "text", 128, 10), (81, "u8", 148, 1)]


def expected_input_registers(d):
    ir = [None] * 82
    for first, conv, src, n in GROUPS:
        if conv == "s8":
            ir[first] = struct.unpack("<b", d[src:src + 1])[0] & 0xFFFF
        elif conv == "u8":
            ir[first:first + n] = list(d[src:src + n])
        elif conv == "u16":
            ir[first] = struct.unpack_from("<H", d, src)[0]
        elif conv == "u32":
            value = struct.unpack_from("<I", d, src)[0]
            ir[first:first + 2] = [value & 0xFFFF, value >> 16]
        else:
            ir[first:first + n] = list(struct.unpack_from(">%dH" % n, d, src))
    assert None not in ir
    return ir


def diagnostic_record(seed):
    d = bytearray((i * 37 + seed) % 256 for i in range(149))
    d[0], d[1], d[2] = 0x80, 0x7F, 0xFF
    d[86:110] = b"RL50-FW 4.2.1 build 2044"
    d[110:128] = b"356938035643809 A"[:18].ljust(18, b"\0")
    d[128:148] = b"89014103211118510720"
    return bytes(d)


def read_input(client, address, count):
    rr = client.read_input_registers(address, count, slave=1)
    assert not rr.isError(), rr
    return rr.registers


def read_holding(client, address, count):
    rr = client.read_holding_registers(address, count, slave=1)
    assert not rr.isError(), rr
    return rr.registers


def test_input_registers_follow_the_diagnostic_record(relay_device, relay, modbus_client):
    d = diagnostic_record(200)
    relay_device.set_diagnostic(d)
    client = modbus_client(relay.port)
    ir = read_input(client, 0, 92)
    assert ir[:82] == expected_input_registers(d)
    assert ir[0] == 0xFF80 and ir[1] == 0x007F and ir[2] == 0xFFFF
    assert ir[42:50] == [d[74] | d[75] << 8, d[76] | d[77] << 8, d[82] | d[83] << 8, d[84] | d[85] << 8,
                         d[70] | d[71] << 8, d[72] | d[73] << 8, d[78] | d[79] << 8, d[80] | d[81] << 8]
    assert ir[82:92] == [0] * 10

    # An independent client sees the same registers (mbpoll's -r is 1-based).
    out = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-t", "3:hex", "-r", "51", "-c", "12", "-1",
                          "-p", str(relay.port), "127.0.0.1"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    values = [int(line.split()[1], 16) for line in out.stdout.splitlines() if line.startswith("[")]
    assert bytes(b for v in values for b in (v >> 8, v & 0xFF)) == b"RL50-FW 4.2.1 build 2044"


def test_reads_inside_a_group_keep_the_last_refresh(relay_device, relay, modbus_client):
    old, new = diagnostic_record(1), diagnostic_record(99)
    client = modbus_client(relay.port)
    relay_device.set_diagnostic(old)
    read_input(client, 4, 6)
    read_input(client, 14, 2)
    expected_old, expected_new = expected_input_registers(old), expected_input_registers(new)
    relay_device.set_diagnostic(new)

    assert read_input(client, 5, 5) == expected_old[5:10]
    assert read_input(client, 15, 1) == expected_old[15:16]
    assert read_input(client, 51, 3) == [0, 0, 0], "never refreshed"
    assert read_input(client, 4, 6) == expected_new[4:10]
    assert read_input(client, 15, 1) == expected_old[15:16]
    assert read_input(client, 14, 2) == expected_new[14:16]


def read_until(client, expected, timeout=10.0):
    """The input registers 0-81 once they are `expected`; the device library
    looks for a replaced record at most every 20 ms."""
    deadline = time.monotonic() + timeout
    while True:
        registers = read_input(client, 0, 82)
        if registers == expected or time.monotonic() > deadline:
            return registers
        time.sleep(0.005)


@pytest.mark.parametrize("without_stdio", [False, True], ids=["stdio", "without-stdio"])
def test_a_record_replaced_or_removed_is_read_anew(relay_device, start_relay, modbus_client, without_stdio):
    # The device library keeps the record open between reads; one that was
    # replaced or removed since must not be read from the old file.
    first, second, third = diagnostic_record(3), diagnostic_record(50), diagnostic_record(77)
    relay_device.set_diagnostic(first)
    relay = start_relay("-i", "lo", "-p", free_port(), without_stdio=without_stdio)
    client = modbus_client(relay.port)
    assert read_input(client, 0, 82) == expected_input_registers(first)
    relay_device.replace_diagnostic(second)
    assert read_until(client, expected_input_registers(second)) == expected_input_registers(second)
    (relay_device.eip / "diagnostic").unlink()
    zeros = expected_input_registers(bytes(149))
    assert read_until(client, zeros) == zeros, "a missing record reads as zeros"
    relay_device.replace_diagnostic(third)
    assert read_until(client, expected_input_registers(third)) == expected_input_registers(third)
    # A reset at once after a replacement clears the new record.
    relay_device.replace_diagnostic(second)
    assert not client.write_register(0, 1, slave=1).isError()
    assert relay_device.diagnostic() == bytes(149)
    assert read_input(client, 0, 82) == zeros
    # Started without them or not, descriptors 0 to 2 are no sockets.
    fd_dir = "/proc/%d/fd" % relay.proc.pid
    fds = {int(fd): os.readlink("%s/%s" % (fd_dir, fd)) for fd in os.listdir(fd_dir)}
    assert all(not fds.get(fd, "").startswith("socket:") for fd in (0, 1, 2)), fds


def test_sms_read_fills_the_sms_registers(relay_device, relay, modbus_client):
    sms = bytes((7 * i + 3) % 256 for i in range(216))
    relay_device.add_sms(sms)
    client = modbus_client(relay.port)

    assert not client.write_register(1, 1, slave=1).isError()
    assert read_holding(client, 1, 1) == [0]
    assert read_input(client, 92, 108) == list(struct.unpack(">108H", sms))
    assert relay_device.inbox_count() == 0
    assert relay_device.log.wait_for("Read SMS action successful")[0] == LOG_DAEMON | 7

    mark = relay_device.log.mark()
    assert not client.write_register(1, 5, slave=1).isError()
    assert relay_device.log.wait_for("Read SMS action failed", since=mark)[0] == LOG_DAEMON | 3
    assert read_holding(client, 1, 1) == [0]
    assert read_input(client, 92, 108) == list(struct.unpack(">108H", sms))


@pytest.mark.parametrize("register,value,counter,runs,reads_back", [
    (0, 1, "reset_diagnostic", 1, 0),
    (0, 2, "reset_diagnostic", 0, 2),
    (145, 1, "clear_sms", 1, 0),
    (146, 1, "reboot_module", 1, 0),
    (146, 2, "reboot_module", 0, 2),
    (147, 1, "tunnel_inhibit", 1, 0),
    (147, 0, "tunnel_inhibit", 0, 0),
])
def test_holding_register_actions(relay_device, relay, modbus_client, register, value, counter, runs, reads_back):
    relay_device.set_diagnostic(diagnostic_record(5))
    relay_device.add_sms(bytes(216))
    client = modbus_client(relay.port)
    assert not client.write_register(register, value, slave=1).isError()
    assert relay_device.counter(counter) == runs
    assert read_holding(client, register, 1) == [reads_back]
    if counter == "reset_diagnostic":
        assert relay_device.diagnostic() == (bytes(149) if runs else diagnostic_record(5))
    if counter == "clear_sms":
        assert relay_device.inbox_count() == 0


def exception(function, code):
    return bytes([function | 0x80, code])


# (request PDU, expected answer PDU); the cases run in order on one connection.
REQUESTS = [
    ("read of 126 registers", [0x03, 0, 0, 0, 126], exception(0x03, 3)),
    ("read of the whole holding table", [0x03, 0, 0, 0, 148], exception(0x03, 3)),
    ("read of no register", [0x04, 0, 0, 0, 0], exception(0x04, 3)),
    ("holding read past the end", [0x03, 0, 140, 0, 10], exception(0x03, 2)),
    ("input read past the end", [0x04, 0, 195, 0, 6], exception(0x04, 2)),
    ("address wrapping 16 bits", [0x04, 0xFF, 0xFF, 0, 125], exception(0x04, 2)),
    ("last input registers", [0x04, 0, 190, 0, 10], bytes([0x04, 20]) + bytes(20)),
    ("write across the end", [0x10, 0, 146, 0, 3, 6, 0, 1, 0, 1, 0, 1], exception(0x10, 2)),
    ("byte count not matching", [0x10, 0, 10, 0, 2, 2, 0x12, 0x34], exception(0x10, 3)),
    ("write of no register", [0x10, 0, 10, 0, 0, 0], exception(0x10, 3)),
    ("single write past the end", [0x06, 0, 148, 0, 1], exception(0x06, 2)),
    ("coils do not exist", [0x01, 0, 0, 0, 1], exception(0x01, 2)),
    ("coil write", [0x05, 0, 0, 0xFF, 0], exception(0x05, 2)),
    ("read-write past the end", [0x17, 0, 0, 0, 1, 0, 147, 0, 2, 4, 0, 1, 0, 1], exception(0x17, 2)),
    ("unknown function", [0x41, 0, 0], exception(0x41, 1)),
    ("single write", [0x06, 0, 10, 0x34, 0x56], bytes([0x06, 0, 10, 0x34, 0x56])),
    ("mask write", [0x16, 0, 10, 0x00, 0xFF, 0x12, 0x00], bytes([0x16, 0, 10, 0x00, 0xFF, 0x12, 0x00])),
    ("read-write", [0x17, 0, 9, 0, 4, 0, 11, 0, 2, 4, 0, 7, 0, 8], bytes([0x17, 8, 0, 0, 0x12, 0x56, 0, 7, 0, 8])),
]


def test_requests_outside_the_tables_are_refused(relay_device, relay, raw_client):
    client = raw_client(relay.port)
    for name, pdu, answer in REQUESTS:
        assert client.request(pdu) == answer, name
    holding = client.request([0x03, 0, 0, 0, 125])[2:] + client.request([0x03, 0, 125, 0, 23])[2:]
    values = struct.unpack(">148H", holding)
    assert {i: v for i, v in enumerate(values) if v} == {10: 0x1256, 11: 7, 12: 8}
    assert relay_device.counter("reboot_module") == 0 and relay_device.counter("tunnel_inhibit") == 0
