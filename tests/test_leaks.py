"""Reference and memory leaks, on every operation and every error path.

Each workload of the shared table (probes.CASES) repeats one call many
times, in the manner of CPython's refleak runs: a warm-up round first, then a
few measured rounds that make the given number of calls between them.  Every
measured round must leave the reference counts of the arguments, the
alphabet and its containers exactly as they were, and must not leave
allocated memory blocks behind in all rounds.
"""

import warnings

import pytest

from probes import BLOCK_NOISE, CASES, World, assert_no_leak, settled_blocks, takes_its_path

WARM_UP = 0.2  # of the calls, before the measured rounds
# ... and at least this many: the free lists and caches that pickling fills
# take a few thousand calls to settle.
MIN_WARM_UP = 6_000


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
