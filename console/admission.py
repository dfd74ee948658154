"""Which devices the console lets in.

A serial the console has never seen is *pending* until a person accepts it
(in the page or with POST /api/devices/{serial}/accept); the console sends
requests only to accepted devices, and keeps nothing a pending one says
beyond its registration.  `--accept-all` accepts every serial on sight (a
desk with simulated devices).

Anyone who reaches the agent port can register any serial, so two limits
keep a flood from filling the console: at most `max_pending` devices wait
at once, and one address registers at most `new_per_minute` serials the
console has not accepted in any minute.  Devices already accepted are never
held back by either: a fleet behind one carrier address dials again at once
after an outage."""

import collections
import logging
import time

log = logging.getLogger("console")

MAX_PENDING = 100
NEW_PER_MINUTE = 30


class Admission:
    def __init__(self, console, accept_all=False, max_pending=MAX_PENDING, new_per_minute=NEW_PER_MINUTE):
        self.console = console
        self.accept_all = accept_all
        self.max_pending = max_pending
        self.new_per_minute = new_per_minute
        self.recent = {}  # address -> deque of monotonic times of its registrations of unaccepted serials

    def admit(self, serial, peer):
        """None when a registration of `serial` from `peer` may go on (the
        device then exists, pending or accepted), else why not."""
        d = self.console.fleet.get(serial)
        if d is not None and d.accepted:
            return None
        if self.new_per_minute:
            now = time.monotonic()
            times = self.recent.setdefault(peer, collections.deque())
            while times and now - times[0] > 60:
                times.popleft()
            if len(times) >= self.new_per_minute:
                return "%s registered %d new devices within a minute" % (peer, len(times))
            times.append(now)
            self._forget_quiet(now)
        if d is None:
            if not self.accept_all and self.pending_count() >= self.max_pending:
                return "%d devices already wait for acceptance" % self.max_pending
            d = self.console.fleet.register(serial, accepted=self.accept_all)
            if not d.accepted:
                log.info("device %s from %s is pending: accept it in the page", serial, peer)
        return None

    def pending_count(self):
        return sum(1 for d in self.console.fleet.devices.values() if not d.accepted)

    def _forget_quiet(self, now):
        if len(self.recent) > 1000:
            for peer in [p for p, t in self.recent.items() if not t or now - t[-1] > 60]:
                del self.recent[peer]
