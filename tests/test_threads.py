"""Many threads registering into one alphabet, with very frequent thread switches."""

import random
import sys
import threading

import pytest

from mirel.alphabet import Alphabet

THREADS = 8
POOL = 3_000  # distinct symbols overall
PER_THREAD = 1_500  # each thread's share of the pool, overlapping the others'


@pytest.fixture
def frequent_switches():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def worker(a, names, start, handed, problems):
    # Each thread makes its own string objects: equal symbols from different
    # threads must still be one symbol.
    symbols = [f"sym-{n}" for n in names]
    start.wait()
    for s in symbols:
        index = a.add_symbol(s)
        handed.append((s, index))
        if a.get_symbol(index) != s:
            problems.append(("get_symbol", s, index, a.get_symbol(index)))
        if a.get_index(s) != index:
            problems.append(("get_index", s, index, a.get_index(s)))
    for s, index in handed[::7]:  # the early ones still hold
        if a.add_symbol(s) != index:
            problems.append(("again", s, index))


@pytest.mark.usefixtures("frequent_switches")
def test_threads_register_overlapping_symbols():
    a = Alphabet()
    rng = random.Random(2024)
    start = threading.Barrier(THREADS)
    handed = [[] for _ in range(THREADS)]
    problems = []
    threads = [
        threading.Thread(
            target=worker,
            args=(a, rng.sample(range(POOL), PER_THREAD), start, handed[t], problems),
        )
        for t in range(THREADS)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)

    assert problems == []
    registered = {s for h in handed for s, _ in h}
    assert a.length == len(a.symbols) == len(a.indexes) == len(registered)
    assert all(a.indexes[s] == i for i, s in enumerate(a.symbols))
    assert set(a.symbols) == registered
    for h in handed:
        assert len(h) == PER_THREAD
        assert all(a.indexes[s] == i and a.symbols[i] == s for s, i in h)
