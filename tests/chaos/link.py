"""The link of a link session: the manager simulator on the far side of the
emulated cellular link of tests/link, the agent on the near side, and what
the link's conditions cost in time.

A request's bound and the driver's waits grow by `allowance(conditions)`:
the round trips an exchange takes (a stream's open is the longest: TCP,
TLS, the upgrade, the open's request and answer) and, on a lossy link, the
retransmissions of a few lost packets, each about three round trips (and
never less than the kernel's first retransmission time-outs, about a
second). A rate limit adds the link's queue to the round trip, its tail
drops to the loss, and the time its bytes take to a transfer.
"""

import math

from tests.link.rig import MANAGER_IP, LinkRig
from tests.sim.certs import make_server_cert

ROUNDS = 6
LOSS_COST = 3
# wirefilter's queue under a rate limit: a modem's buffer, kept small enough
# that a file stream filling it delays the manager session by a second, not
# by minutes.
QUEUE_BYTES = 32 << 10
# The agent's own read and send time-out on a link session: the field's
# value, not the short one of the loopback sessions, so that a stall of a
# few retransmissions on a slow lossy link does not end the session.
WS_TIMEOUT = 30
# After a blackout the kernel's retransmission back-off may leave a
# connection silent as long again; then the agent's redial pause.
REDIAL_S = 12


def allowance(cond, nbytes=0):
    """Seconds a request, a stream open or a transfer of `nbytes` may take
    beyond its bound on a clean link, under conditions `cond` (the
    arguments of LinkRig.set; {} is the clean link)."""
    if not cond:
        return 0.0
    rtt = (cond.get("rtt_ms", 0) + 2 * cond.get("jitter_ms", 0)) / 1000
    loss = cond.get("loss", 0)
    rate = cond.get("rate_kbit", 0)
    if cond.get("jitter_ms"):
        loss = max(loss, 2)  # packets overtaking each other look lost to TCP
    if rate:
        rtt += 2 * QUEUE_BYTES * 8 / (rate * 1000)
        loss = max(loss, 2)
    s = ROUNDS * rtt
    if loss:
        losses = 2 + math.ceil(loss * 0.6)
        s += losses * LOSS_COST * max(rtt, 1.0)
    if rate and nbytes:
        # Shared with whatever else crosses the link meanwhile.
        s += nbytes * 8 / (rate * 1000) * 3
    return s


def settings(cond):
    """LinkRig.set's arguments for `cond`."""
    out = {k: cond[k] for k in ("rtt_ms", "jitter_ms", "loss", "rate_kbit") if cond.get(k)}
    if out.get("rate_kbit"):
        out["queue_bytes"] = QUEUE_BYTES
    return out


def describe(cond):
    if not cond:
        return "clean"
    return ", ".join("%s %s" % kv for kv in sorted(cond.items()))


class Link:
    """The link rig and the manager simulator's certificate for its far
    side's address."""

    def __init__(self, workdir, certs):
        self.rig = LinkRig(workdir)
        self.cert = certs.dir / "link-server.pem"
        self.key = certs.dir / "link-server.key"
        if not (self.cert.exists() and self.key.exists()):
            make_server_cert(certs.dir, "link-server", certs.ca_cert, certs.ca_key, ["manager.link.test"],
                             [MANAGER_IP])
        self.host = MANAGER_IP
        self.conditions = {}

    def set(self, cond):
        self.rig.set(**settings(cond))
        self.conditions = dict(cond)

    def outage(self):
        self.rig.outage()

    def close(self):
        self.rig.close()
