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


def settled_blocks():
    """The memory blocks in use, without what the runtime keeps only for a
    while: the type attribute cache holds the name of every lookup it served
    until another lookup takes its slot, and pickling looks up names it has
    just made (a few dozen to a few hundred blocks, coming and going)."""
    sys._clear_type_cache()
    gc.collect()
    return sys.getallocatedblocks()


def assert_no_leak(operation, w, watched, warm_up, times):
    """Repeats `operation` in rounds after a warm-up; no reference count of
    `watched` may move, and at least one round must leave no memory behind
    beyond the interpreter's own caches."""
    repeat(operation, w, warm_up)
    gc.collect()
    ref_deltas, block_deltas = [], []
    for _ in range(ROUNDS):
        refs = [sys.getrefcount(o) for o in watched]
        blocks = settled_blocks()
        repeat(operation, w, times // ROUNDS)
        block_deltas.append(settled_blocks() - blocks)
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


@pytest.mark.usefixtures("quick_collections")
def test_names_the_type_cache_holds_are_not_counted():
    # The runtime's type attribute cache keeps the very name object of each
    # lookup it served, until another lookup takes its slot: names made
    # afresh (as pickling makes them) stay there for a while, and made the
    # pickling cases gain blocks in some runs.  Not a leak of ours.
    classes = [type(f"Many{k}", (), {f"a{i}": i for i in range(1000)}) for k in range(8)]
    before = settled_blocks()
    for cls in classes:
        for i in range(1000):
            getattr(cls, "".join(["a", str(i)]))
    assert settled_blocks() - before <= BLOCK_NOISE
