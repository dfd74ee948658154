"""The bridge administration client against the real SoftEther VPN Bridge,
in a namespace of its own (tests/sim/softether.py)."""

import pytest

from tests.sim.emulation import emulated
from tests.sim.softether import BridgeNamespace


@pytest.fixture
def bridge_ns():
    ns = BridgeNamespace()
    yield ns
    ns.close()


def run_real(ns, build_dir, test, *env):
    r = ns.run(["env", "SOFTETHER_REAL=1", *env, *emulated([build_dir / "agent" / "test_softether",
                                                            "--gtest_filter=RealBridge." + test])], timeout=120)
    assert r.returncode == 0 and "[  PASSED  ] 1 test." in r.stdout, r.stdout[-4000:] + r.stderr[-4000:]


def test_login_with_the_empty_password_and_calls(bridge_ns, build_dir):
    bridge_ns.start_bridge()
    run_real(bridge_ns, build_dir, "LogsInWithTheEmptyPasswordAndCalls")
    # What the client set, as the bridge's own tool reports it.
    listeners = bridge_ns.vpncmd("ListenerList")
    assert "TCP 443" in listeners and "TCP 992" not in listeners and "TCP 5555" not in listeners


def test_a_refused_login_fails_after_three_attempts(bridge_ns, build_dir):
    bridge_ns.start_bridge()
    assert "completed successfully" in bridge_ns.vpncmd("ServerPasswordSet secretpw")
    run_real(bridge_ns, build_dir, "RefusedLogin", "SOFTETHER_EXPECT_REFUSAL=1")
