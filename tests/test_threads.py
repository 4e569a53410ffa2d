"""Many threads registering into one alphabet, with very frequent thread switches."""

import dataclasses
import enum
import random
import threading

import pytest

from mirel.alphabet import Alphabet

THREADS = 8
POOL = 3_000  # distinct symbols overall
PER_THREAD = 1_500  # each thread's share of the pool, overlapping the others'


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


# Symbols whose hash is Python code: a thread switch can happen in the middle
# of a registration, between the look-up and the insertion of the set-default.
Color = enum.Enum("Color", [f"c{i}" for i in range(POOL)])


@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: str


def colors():
    return list(Color)


def points():
    # Every thread makes its own, equal objects.
    return [Point(n, f"p{n}") for n in range(POOL)]


def register_all(a, symbols, start, handed):
    start.wait()
    for s in symbols:
        handed.append((s, a.add_symbol(s)))


@pytest.mark.parametrize("make", [colors, points], ids=["enum", "frozen-dataclass"])
@pytest.mark.usefixtures("frequent_switches")
def test_threads_register_symbols_whose_hash_is_python_code(make):
    a = Alphabet()
    rng = random.Random(7)
    start = threading.Barrier(THREADS)
    handed = [[] for _ in range(THREADS)]
    threads = []
    for t in range(THREADS):
        pool = make()
        order = rng.sample(range(POOL), PER_THREAD) + list(range(POOL))[::-1]
        threads.append(
            threading.Thread(
                target=register_all, args=(a, [pool[n] for n in order], start, handed[t])
            )
        )
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)

    # However the threads interleaved, the alphabet ends sound.
    assert a.length == len(a.symbols) == len(a.indexes) == POOL
    assert all(a.indexes[s] == i for i, s in enumerate(a.symbols))
    assert all(type(i) is int for i in a.indexes.values())
    # A thread that asks for a symbol while another is re-storing that
    # symbol's index may be handed the stale one (docs/semantics.md says so); every
    # other answer is the final index.
    assert all(0 <= i < POOL for h in handed for _, i in h)
