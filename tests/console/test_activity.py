"""A device's activity log reaches back past what the console holds in
memory, before and after a restart."""

import json

import pytest

from console.devices import ACTIVITY_RECENT, Fleet
from console.store import Store

COUNT = ACTIVITY_RECENT + 100


def seqs(texts):
    return [json.loads(t)["seq"] for t in texts]


@pytest.mark.parametrize("since", [0, 1, COUNT - ACTIVITY_RECENT - 1, COUNT - ACTIVITY_RECENT, COUNT - 1, COUNT])
def test_entries_after_any_point(tmp_path, since):
    store = Store(tmp_path / "console.sqlite3")
    device = Fleet(store).register("RL1")
    device.save()
    for i in range(COUNT):
        device.note("in", {"type": "StatsNotify", "data": {"n": i}})
    expected = list(range(since + 1, COUNT + 1))
    assert seqs(device.activity_since(since)) == expected
    store.close()

    again = Fleet(Store(tmp_path / "console.sqlite3")).get("RL1")
    assert seqs(again.activity_since(since)) == expected
    assert again.note("event", {"type": "Disconnected"})["seq"] == COUNT + 1


def test_a_devices_file_activity_is_bounded_in_bytes(tmp_path):
    store = Store(tmp_path / "console.sqlite3", activity_bytes=1 << 20)
    fleet = Fleet(store)
    loud, quiet = fleet.register("LOUD"), fleet.register("QUIET")
    quiet.note("in", {"type": "StatsNotify", "data": {"n": 0}})
    for i in range(100):  # 6 MiB of entries just under the per-message cap
        loud.note("in", {"type": "FaultNotify", "data": {"n": i, "blob": "x" * (60 << 10)}})
        if i % 10 == 9:
            store.flush()
    store.flush()
    kept = [json.loads(t)["seq"] for t in store.activity_after("LOUD", 0, 5000)]
    size = sum(len(t) for t in store.activity_after("LOUD", 0, 5000))
    assert size <= 1 << 20 and kept == list(range(101 - len(kept), 101)) and len(kept) >= 10
    assert len(store.activity_after("QUIET", 0, 5000)) == 1
