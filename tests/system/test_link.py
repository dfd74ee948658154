"""The agent across an emulated cellular link (tests/link): the manager
simulator on one side, the agent and its device on the other."""

import time

import pytest

from conftest import DEFAULT_SERIAL, agent_args, wait_until
from tests.link import drive
from tests.link.rig import MANAGER_IP

SN = DEFAULT_SERIAL


def start_on_link(start_agent, device, link, link_manager, certs, timeout=120):
    agent = start_agent(*agent_args(device, url=link_manager.url(host=MANAGER_IP), ca=certs.ca_cert),
                        netns=link.agent_netns)
    session = link_manager.wait_connected(timeout)
    wait_until(lambda: session.received, timeout, "registration")
    return agent, session


@pytest.mark.link
def test_requests_cross_the_link(start_agent, device, link, link_manager, certs):
    link.set(rtt_ms=600)
    _, session = start_on_link(start_agent, device, link, link_manager, certs)
    answer, took = drive.ask(link_manager, session, SN, "GetConfiguration")
    assert answer["type"] == "GetConfigurationResponse" and answer["state"] == "Completed"
    assert took >= 0.6
    assert session.headers.get("Host") == "%s:%d" % (MANAGER_IP, link_manager.port)
