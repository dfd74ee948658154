"""The chaos driver in CI: every kept case (a shortened step list that once
broke an invariant) replayed, then a short session of a fixed seed."""

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tests.chaos.driver import run  # noqa: E402

CASES = sorted((Path(__file__).parent / "cases").glob("*.json"))
# A seed whose first minute takes every family of steps.
SESSION_SEED = 20270102


def failure(out):
    return "%s\nafter %d steps; last steps:\n%s" % (out.violation, len(out.steps),
                                                   "\n".join(json.dumps(s)[:300] for s in out.steps[-15:]))


@pytest.mark.parametrize("case", CASES, ids=lambda p: p.stem)
def test_kept_case(case, tmp_path):
    kept = json.loads(case.read_text())
    out = run(tmp_path / "run", steps=kept["steps"], log=lambda *_: None)
    assert out.violation is None, "%s (%s)\n%s" % (case.name, kept.get("about", ""), failure(out))


def test_short_session(tmp_path):
    out = run(tmp_path / "run", seed=SESSION_SEED, seconds=60, log=print)
    assert out.violation is None, "seed %d: %s" % (SESSION_SEED, failure(out))
    assert out.quiescences >= 2
