"""The workloads of the bulk functions' leak checks: a world of objects and
the calls made on it, each of which leaves nothing behind.  Shared by
test_bulk_leaks.py and tools/refleak.py (which runs without pytest)."""

import array
import functools

from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

from probes import fresh


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class OwnIter(bytearray):
    def __iter__(self):
        return iter(bytes(self))


class Sub(Alphabet):
    def add_symbol(self, symbol):
        return super().add_symbol(symbol)

    def get_index(self, symbol):
        return super().get_index(symbol)

    def get_symbol(self, index):
        return super().get_symbol(index)


@functools.cache
def large_world():
    """An alphabet large enough that decode fetches its symbols ahead, and
    indexes into it; made once, since decode changes none of it."""
    large = Alphabet()
    encode(large, [fresh(f"w{i}") for i in range(20_000)])
    ids = [i % 3001 * 7 for i in range(6000)]
    return large, ids, array.array("i", ids)


class World:
    def __init__(self):
        self.words = [fresh(w) for w in ("alpha", "beta", "gamma", "delta")]
        self.a = Alphabet()
        encode(self.a, self.words[:3])
        self.sub = Sub()
        encode(self.sub, self.words[:3])
        self.stream = self.words * 5
        self.tuple = tuple(self.stream)
        self.ids = [0, 2, 1, 7, -1] * 4
        self.ids_array = array.array("i", self.ids)
        self.ids_wide = array.array("Q", [0, 1, 2**40])
        self.big = 10**6 + 7
        self.huge = 2**40
        self.like = IntLike(1)
        self.unhashable = [fresh("unhashable")]
        self.default = fresh("default")
        self.stored = Alphabet()
        encode(self.stored, self.words[:2])
        self.stored.indexes[self.words[0]] = 1.5
        self.stored.indexes[self.words[1]] = fresh("text")
        self.negative = Alphabet()
        encode(self.negative, self.words[:2])
        self.negative.indexes[self.words[0]] = -1.5
        self.bools = memoryview(bytes([0, 2, 1, 9])).cast("?")
        self.own_iter = OwnIter([0, 2, 1, 7])
        self.broken = Alphabet()
        encode(self.broken, self.words[:2])
        self.broken.length = 5
        self.large, self.large_ids, self.large_array = large_world()

    def watched(self):
        return [
            self.a, self.a.indexes, self.a.symbols, *self.words, self.sub,
            self.sub.indexes, self.sub.symbols, self.stream, self.tuple,
            self.ids, self.ids_array, self.ids_wide, self.big, self.huge,
            self.like, self.unhashable, self.default, self.stored,
            self.stored.indexes, self.negative, self.negative.indexes,
            self.bools, self.own_iter, self.broken, self.broken.symbols,
            self.large, self.large.symbols, *self.large.symbols[:3001 * 7:7],
        ]


# (id, the call given the world, the exception it raises or None)
CASES = [
    ("encode list", lambda w: encode(w.a, w.stream), None),
    ("encode tuple", lambda w: encode(w.a, w.tuple), None),
    ("encode iterator", lambda w: encode(w.a, iter(w.stream)), None),
    ("encode generator", lambda w: encode(Alphabet(), (s for s in w.stream)), None),
    ("encode into a new alphabet", lambda w: encode(Alphabet(), w.stream), None),
    ("encode override", lambda w: encode(w.sub, w.stream), None),
    ("encode unhashable", lambda w: encode(w.a, [w.words[0], w.unhashable]), TypeError),
    ("encode stored float", lambda w: encode(w.stored, [w.words[0]]), None),
    ("encode stored str", lambda w: encode(w.stored, [w.words[1]]), TypeError),
    ("lookup list", lambda w: lookup(w.a, w.stream), None),
    ("lookup default", lambda w: lookup(w.a, w.stream, default=w.big), None),
    ("lookup override", lambda w: lookup(w.sub, w.tuple), None),
    ("lookup unhashable", lambda w: lookup(w.a, [w.unhashable]), TypeError),
    ("lookup stored float", lambda w: lookup(w.stored, [w.words[0]]), None),
    ("lookup stored -1.5", lambda w: lookup(w.negative, w.words[:2], w.big), None),
    ("lookup bad default", lambda w: lookup(w.a, w.stream, w.huge), OverflowError),
    ("decode list", lambda w: decode(w.a, w.ids), None),
    ("decode array", lambda w: decode(w.a, w.ids_array, w.default), None),
    ("decode iterator", lambda w: decode(w.a, iter(w.ids), w.default), None),
    # No size known: every item goes past the room made at the start.
    ("decode generator", lambda w: decode(w.a, (i for i in w.ids), w.default), None),
    ("decode generator, then str", lambda w: decode(w.a, (i for i in w.ids + ["x"])), TypeError),
    ("decode bools", lambda w: decode(w.a, w.bools, w.default), None),
    ("decode buffer iterated in Python", lambda w: decode(w.a, w.own_iter, w.default), None),
    ("decode override", lambda w: decode(w.sub, w.ids_array, w.default), None),
    ("decode __int__", lambda w: decode(w.a, [w.like, w.like], w.default), None),
    ("decode huge", lambda w: decode(w.a, [0, w.huge]), OverflowError),
    ("decode wide buffer", lambda w: decode(w.a, w.ids_wide), OverflowError),
    ("decode past the list", lambda w: decode(w.broken, [0, 3]), IndexError),
    ("decode str", lambda w: decode(w.a, [0, w.words[0]]), TypeError),
    ("decode large list", lambda w: decode(w.large, w.large_ids), None),
    ("decode large array", lambda w: decode(w.large, w.large_array), None),
    ("decode large, then str", lambda w: decode(w.large, w.large_ids + ["x"]), TypeError),
    ("not an alphabet", lambda w: decode(w.ids, w.ids), TypeError),
]
