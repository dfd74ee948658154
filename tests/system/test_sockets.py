"""Options of the agent's own sockets, read from the sockets themselves
(tests/sim/sockets.py)."""

from conftest import DEFAULT_SERIAL, agent_args, wait_until
from tests.link import drive
from tests.sim import sockets


def test_every_websocket_sends_without_delay(start_agent, device, manager, certs, syslog):
    # Nagle holds a small write (a handshake's last flight, a keystroke's
    # echo) until the peer's delayed ACK: a round trip on a cellular link.
    agent = start_agent(*agent_args(device, url=manager.url(), ca=certs.ca_cert))
    session = manager.wait_connected(15)
    wait_until(lambda: session.received, 10, "registration")
    for path in ("/files", "/streams"):
        [dial] = drive.open_streams(manager, session, DEFAULT_SERIAL, path, 1, 30)
        assert dial.opened, dial
    with manager._cond:
        peers = {s.path: s.ws.remote_address[1] for s in manager.sessions}
    assert set(peers) == {"/manager", "/files", "/streams"}
    found = wait_until(lambda: (lambda s: s if len(s) == 3 else None)(sockets.tcp_sockets(agent.pid, manager.port)),
                       10, "the agent's three connections")
    by_path = {path: sockets.nodelay(agent.pid, fd) for fd, local in found
               for path, peer in peers.items() if peer == local}
    assert by_path == {"/manager": True, "/files": True, "/streams": True}
