"""What the console keeps across restarts, in one SQLite file: the facts of
every device seen, its statistics history and its activity log.

Writes are cheap (WAL, no sync per row) and committed by `flush`, which the
server calls about once a second, so a fleet registering at once does not
wait on the disk.  Each device keeps at most `keep` rows of history and of
activity; older rows are pruned at flush time.  Activity entries are kept
as the JSON text they are served as, and read back from here when a page
asks for more than the newest few the devices hold in memory.  Once closed, the store takes no more
writes: sessions that end while the console stops have nothing left to
record them in.

One console at a time owns a state directory (`lock_state`): a second one
writing the same file would fail its writes with "database is locked"."""

import fcntl
import json
import sqlite3
import time

SCHEMA = """
CREATE TABLE IF NOT EXISTS devices (
    serial TEXT PRIMARY KEY,
    facts TEXT NOT NULL,
    info TEXT NOT NULL,
    first_seen REAL NOT NULL,
    last_seen REAL NOT NULL,
    accepted INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS stats (
    serial TEXT NOT NULL,
    time REAL NOT NULL,
    point TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS stats_by_device ON stats (serial, time);
CREATE TABLE IF NOT EXISTS activity (
    serial TEXT NOT NULL,
    seq INTEGER NOT NULL,
    entry TEXT NOT NULL,
    PRIMARY KEY (serial, seq)
);
"""


# The activity one device may hold in the file, whatever the count: past
# it the oldest entries go at the next flush.
ACTIVITY_BYTES = 16 << 20


class StateInUse(Exception):
    pass


def lock_state(directory):
    """An open file holding the lock on `directory` for this process's life."""
    f = open(directory / "console.lock", "a")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        f.close()
        raise StateInUse("another console is using the state directory %s" % directory)
    return f


class Store:
    def __init__(self, path, keep=5000, activity_bytes=ACTIVITY_BYTES):
        self.keep = keep
        self.activity_bytes = activity_bytes
        self._bytes = {}  # serial -> activity bytes in the file, an upper bound once known
        self.closed = False
        self.db = sqlite3.connect(str(path), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(SCHEMA)
        # Files from before admission: the devices in them were in use.
        if "accepted" not in [row[1] for row in self.db.execute("PRAGMA table_info(devices)")]:
            self.db.execute("ALTER TABLE devices ADD COLUMN accepted INTEGER NOT NULL DEFAULT 1")
        self.db.execute("BEGIN")
        self._touched = set()

    def close(self):
        self.flush()
        self.closed = True
        self.db.close()

    def _write(self, sql, args):
        if not self.closed:
            self.db.execute(sql, args)

    def flush(self):
        if self.closed:
            return
        for serial in self._touched:
            for table, col in (("stats", "time"), ("activity", "seq")):
                self.db.execute("DELETE FROM %s WHERE serial = ? AND %s < (SELECT %s FROM %s WHERE serial = ? "
                                "ORDER BY %s DESC LIMIT 1 OFFSET ?)" % (table, col, col, table, col),
                                (serial, serial, self.keep - 1))
            if serial not in self._bytes or self._bytes[serial] > self.activity_bytes:
                self._bytes[serial] = self._prune_bytes(serial)
        self._touched.clear()
        self.db.execute("COMMIT")
        self.db.execute("BEGIN")

    def _activity_size(self, serial):
        return self.db.execute("SELECT COALESCE(SUM(LENGTH(entry)), 0) FROM activity WHERE serial = ?",
                               (serial,)).fetchone()[0]

    def _prune_bytes(self, serial):
        """Drops a device's oldest activity past activity_bytes; returns what is left."""
        size = self._activity_size(serial)
        if size <= self.activity_bytes:
            return size
        self.db.execute("DELETE FROM activity WHERE serial = ? AND seq <= (SELECT seq FROM ("
                        "SELECT seq, SUM(LENGTH(entry)) OVER (ORDER BY seq DESC) AS newer FROM activity "
                        "WHERE serial = ?) WHERE newer > ? ORDER BY seq DESC LIMIT 1)",
                        (serial, serial, self.activity_bytes))
        return self._activity_size(serial)

    def save_device(self, serial, facts, info, last_seen, accepted=True):
        self._write(
            "INSERT INTO devices (serial, facts, info, first_seen, last_seen, accepted) VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (serial) DO UPDATE SET facts = excluded.facts, info = excluded.info, "
            "last_seen = excluded.last_seen, accepted = excluded.accepted",
            (serial, json.dumps(facts), json.dumps(info), time.time(), last_seen, int(bool(accepted))))

    def delete_device(self, serial):
        for table in ("devices", "stats", "activity"):
            self._write("DELETE FROM %s WHERE serial = ?" % table, (serial,))
        self._touched.discard(serial)
        self._bytes.pop(serial, None)

    def add_stats(self, serial, t, figures):
        """A statistics point: its time and the JSON text of its figures."""
        self._write("INSERT INTO stats VALUES (?, ?, ?)", (serial, t, figures))
        self._touched.add(serial)

    def add_activity(self, serial, seq, text):
        self._write("INSERT OR REPLACE INTO activity VALUES (?, ?, ?)", (serial, seq, text))
        self._touched.add(serial)
        if serial in self._bytes:
            self._bytes[serial] += len(text)

    def devices(self):
        """[(serial, facts, info, last_seen, accepted)]"""
        rows = self.db.execute("SELECT serial, facts, info, last_seen, accepted FROM devices "
                               "ORDER BY serial").fetchall()
        return [(s, json.loads(f), json.loads(i), t, bool(a)) for s, f, i, t, a in rows]

    def stats(self, serial, limit):
        """The newest `limit` points: [(time, JSON text of the figures)], oldest first."""
        rows = self.db.execute("SELECT time, point FROM stats WHERE serial = ? ORDER BY time DESC LIMIT ?",
                               (serial, limit)).fetchall()
        return rows[::-1]

    def activity(self, serial, limit):
        """The newest `limit` entries: [(seq, entry's JSON text)], oldest first."""
        rows = self.db.execute("SELECT seq, entry FROM activity WHERE serial = ? ORDER BY seq DESC LIMIT ?",
                               (serial, limit)).fetchall()
        return rows[::-1]

    def activity_after(self, serial, since, limit):
        """The JSON texts of the newest `limit` entries after seq `since`,
        oldest first."""
        rows = self.db.execute("SELECT entry FROM activity WHERE serial = ? AND seq > ? ORDER BY seq DESC LIMIT ?",
                               (serial, since, limit)).fetchall()
        return [text for (text,) in reversed(rows)]
