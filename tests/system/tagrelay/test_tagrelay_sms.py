"""Composing and sending an SMS over several writes, and the lock that keeps
the SMS registers to one client connection meanwhile."""

import pytest

LOG_DAEMON = 3 << 3
BUSY = 6


def ascii_registers(text, registers):
    data = text.encode().ljust(2 * registers, b"\0")
    return [data[i] << 8 | data[i + 1] for i in range(0, len(data), 2)]


def compose(client, count, text="Alarm: pump 3 stopped", field=0x0102):
    """Writes HR3-HR84 in one request and the first `count` numbers."""
    assert not client.write_registers(3, [field, count] + ascii_registers(text, 80), slave=1).isError()
    numbers = []
    for j in range(count):
        numbers += ascii_registers("+4915112345%02d" % j, 12)
    if numbers:
        assert not client.write_registers(85, numbers, slave=1).isError()


def holding(client):
    first = client.read_holding_registers(0, 125, slave=1)
    rest = client.read_holding_registers(125, 23, slave=1)
    assert not first.isError() and not rest.isError()
    return first.registers + rest.registers


def refused(response):
    return response.isError() and response.exception_code == BUSY


def test_lock_holds_until_the_message_is_sent(relay_device, relay, modbus_client):
    a, b = modbus_client(relay.port), modbus_client(relay.port)
    compose(a, 2)
    mark = relay_device.log.mark()
    assert refused(b.write_register(4, 1, slave=1))
    assert relay_device.log.wait_for("SMS registers locked by another slave", since=mark)[0] == LOG_DAEMON | 5

    # A write outside the SMS range goes through meanwhile.
    assert not b.write_register(0, 1, slave=1).isError()
    assert relay_device.counter("reset_diagnostic") == 1

    assert not a.write_register(2, 1, slave=1).isError()
    [sent] = relay_device.sent()
    assert sent["field"] == 0x0102 and sent["count"] == 2
    assert sent["text"] == b"Alarm: pump 3 stopped".ljust(160, b"\0")
    assert sent["numbers"][:2] == [b"+491511234500".ljust(24, b"\0"), b"+491511234501".ljust(24, b"\0")]
    assert sent["numbers"][2:] == [bytes(24)] * 3
    assert relay_device.log.wait_for("Send SMS action successful")[0] == LOG_DAEMON | 5
    assert holding(a)[2:145] == [0] * 143

    assert not b.write_register(4, 1, slave=1).isError(), "lock freed by the send"
    assert refused(a.write_register(4, 1, slave=1)), "and now held by b"


def test_lock_is_released_when_its_holder_disconnects(relay_device, relay, modbus_client):
    a, b = modbus_client(relay.port), modbus_client(relay.port)
    compose(a, 1)
    assert refused(b.write_register(4, 1, slave=1))
    mark = relay_device.log.mark()
    a.close()
    relay_device.log.wait_for("SMS registers lock released by socket", since=mark)
    assert not b.write_register(4, 1, slave=1).isError()
    assert relay_device.sent() == []


def test_too_many_numbers_change_nothing(relay_device, relay, modbus_client):
    a, b = modbus_client(relay.port), modbus_client(relay.port)
    compose(a, 5)
    assert not a.write_register(4, 7, slave=1).isError()
    before = holding(a)
    mark = relay_device.log.mark()
    assert not a.write_register(2, 1, slave=1).isError()
    assert relay_device.log.wait_for("Send SMS action failed", since=mark)[0] == LOG_DAEMON | 3
    after = holding(a)
    assert after[2] == 1 and after[3:] == before[3:]
    assert relay_device.sent() == []
    assert refused(b.write_register(4, 1, slave=1)), "a keeps the lock"


def test_device_send_failure_still_clears_and_unlocks(relay_device, relay, modbus_client):
    (relay_device.eip / "send_fail").touch()
    a, b = modbus_client(relay.port), modbus_client(relay.port)
    compose(a, 1)
    mark = relay_device.log.mark()
    assert not a.write_register(2, 1, slave=1).isError()
    relay_device.log.wait_for("Send SMS action failed", since=mark)
    assert holding(a)[2:145] == [0] * 143
    assert not b.write_register(4, 1, slave=1).isError()
