"""The agent across an emulated cellular link (tests/link): the manager
simulator on one side, the agent and its device on the other."""

import hashlib
import os

import pytest

from conftest import DEFAULT_SERIAL, SyslogSink, agent_args, wait_until
from tests.link import drive
from tests.link.rig import MANAGER_IP
from tests.sim.device import SimDevice
from tests.sim.files import wait_files_session

SN = DEFAULT_SERIAL
# Every dial crosses three round trips (TCP, TLS, the WebSocket upgrade)
# and at 10 % loss most lose a packet or more on the way.
SLOW_LOSSY = dict(rtt_ms=3000, loss=10)
DIALS = 20


def start_on_link(start_agent, device, link, link_manager, certs, timeout=300, sn=SN):
    agent = start_agent(*agent_args(device, url=link_manager.url(host=MANAGER_IP), ca=certs.ca_cert, sn=sn),
                        env=device.env(), netns=link.agent_netns)
    session = link_manager.wait_connected(timeout)
    wait_until(lambda: session.received, timeout, "registration")
    return agent, session


@pytest.mark.link
def test_requests_cross_the_link(start_agent, device, link, link_manager, certs, syslog):
    link.set(rtt_ms=600)
    _, session = start_on_link(start_agent, device, link, link_manager, certs)
    answer, took = drive.ask(link_manager, session, SN, "GetConfiguration")
    assert answer["type"] == "GetConfigurationResponse" and answer["state"] == "Completed"
    assert took >= 0.6
    assert session.headers.get("Host") == "%s:%d" % (MANAGER_IP, link_manager.port)


@pytest.mark.link
def test_manager_sessions_open_on_a_slow_lossy_link(start_agent, link, link_manager, certs, tmp_path):
    # Agents started at once, each on a device of its own: how each one's
    # first dial ended.
    link.set(**SLOW_LOSSY)
    sinks = []
    try:
        for i in range(DIALS):
            device = SimDevice(tmp_path / ("dev%d" % i))
            sinks.append(SyslogSink(device.syslog_path))
            start_agent(*agent_args(device, url=link_manager.url(host=MANAGER_IP), ca=certs.ca_cert,
                                    sn="RL50213400%02d" % i), env=device.env(), netns=link.agent_netns)
        outcomes = [drive.first_manager_dial(s, 300) for s in sinks]
    finally:
        for s in sinks:
            s.close()
    failed = [line for opened, line in outcomes if not opened]
    assert not failed, "%d of %d dials failed: %s" % (len(failed), DIALS, failed[:3])


@pytest.mark.link
@pytest.mark.parametrize("path", ["/files", "/streams"])
def test_streams_open_on_a_slow_lossy_link(start_agent, device, link, link_manager, certs, syslog, path):
    link.set(**SLOW_LOSSY)
    _, session = start_on_link(start_agent, device, link, link_manager, certs)
    dials = drive.open_streams(link_manager, session, SN, path, DIALS, 600)
    failed = [d for d in dials if not d.opened]
    assert not failed, "%d of %d dials failed: %s" % (len(failed), DIALS, failed[:3])


@pytest.mark.link
@pytest.mark.parametrize("megabytes", [2, 20])
def test_a_large_file_streams_at_256_kbit(start_agent, device, link, link_manager, certs, syslog, tmp_path,
                                          megabytes):
    # 20 MB take about 11 minutes at this rate: longer than a file stream
    # may stay without progress, shorter than it takes with none.
    link.set(rate_kbit=256)
    data = os.urandom(megabytes << 20)
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    _, session = start_on_link(start_agent, device, link, link_manager, certs)
    [dial] = drive.open_streams(link_manager, session, SN, "/files", 1, 120)
    assert dial.opened, dial
    files = wait_files_session(link_manager, stream_id=dial.stream_id)
    # The link's rate with room for framing and a loaded machine.
    cap = (megabytes << 20) * 8 / 256e3 * 2 + 120
    got = drive.fetch_file(link_manager, files, dial.stream_id, str(path), cap)
    assert (got.ended, got.error, got.payload) == ("COMPLETED_SUCCESS", None, len(data))
    assert got.sha256 == hashlib.sha256(data).hexdigest()
