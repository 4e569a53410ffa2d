"""Reference and memory leaks, on every operation and every error path.

Each workload of the shared table (probes.CASES) repeats one call many
times, in the manner of CPython's refleak runs: a warm-up round first, then a
few measured rounds that make the given number of calls between them.  Every
measured round must leave the reference counts of the arguments, the
alphabet and its containers exactly as they were, and must not leave
allocated memory blocks behind in all rounds.
"""

import gc
import sys
import warnings

import pytest

from probes import CASES, World, takes_its_path

ROUNDS = 3
WARM_UP = 0.2  # of the calls, before the measured rounds
# ... and at least this many: the free lists and caches that pickling fills
# take a few thousand calls to settle.
MIN_WARM_UP = 6_000
BLOCK_NOISE = 20  # interpreter caches and free lists, not proportional to calls


def repeat(operation, w, times):
    for _ in range(times):
        try:
            operation(w)
        except Exception:
            pass


def assert_no_leak(operation, w, watched, warm_up, times):
    """Repeats `operation` in rounds after a warm-up; no reference count of
    `watched` may move, and at least one round must leave no memory behind
    beyond the interpreter's own caches."""
    repeat(operation, w, warm_up)
    gc.collect()
    ref_deltas, block_deltas = [], []
    for _ in range(ROUNDS):
        refs = [sys.getrefcount(o) for o in watched]
        blocks = sys.getallocatedblocks()
        repeat(operation, w, times // ROUNDS)
        gc.collect()
        block_deltas.append(sys.getallocatedblocks() - blocks)
        after = [sys.getrefcount(o) for o in watched]
        ref_deltas.append([x - y for x, y in zip(after, refs)])
    leaking = {
        repr(watched[i])[:60]: [d[i] for d in ref_deltas]
        for i in range(len(watched))
        if any(d[i] for d in ref_deltas)
    }
    assert not leaking, f"reference counts changed: {leaking}"
    assert min(block_deltas) <= BLOCK_NOISE, f"memory blocks left per round: {block_deltas}"


@pytest.fixture
def quick_collections():
    """Make the collector skip everything that exists already, so that the
    collections between rounds look only at what the calls made."""
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.mark.usefixtures("quick_collections")
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_no_leak(case):
    name, times, operation, raises = case
    w = World()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # The case must take the path it is named for.
        takes_its_path(case, w)
        # Warm-up: caches, free lists, first-time paths.
        warm_up = max(int(times * WARM_UP), MIN_WARM_UP)
        assert_no_leak(operation, w, w.watched(), warm_up, times)
