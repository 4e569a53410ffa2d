"""Registrations that the runtime's own dictionary insertion gets wrong.

The runtime's insertion probes for the key first, running the equality of
other keys with the same hash, and then stores it without probing again.  When
that equality changes the dictionary, the table can end up holding the key
twice, or holding it where no later probe finds it.  Each case here is one
such change made during add_symbol; the alphabet must come out holding every
symbol once, at one index, and find it again.
"""

import pytest

from mirel import encode
from mirel.alphabet import Alphabet


class Key:
    """A symbol with a fixed hash whose first comparison runs ``hook``."""

    __slots__ = ("hook", "name")

    def __init__(self, name, hook=None):
        # The second slot sits where a str keeps its hash: a runtime that
        # takes this object for a str reads None's address as its hash,
        # inside the object, and never matches the real one.
        self.hook = hook
        self.name = name

    def __hash__(self):
        return 3

    def __eq__(self, other):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return self is other

    def __repr__(self):
        return f"Key({self.name})"


def register(a, symbol, through):
    return a.add_symbol(symbol) if through == "method" else encode(a, [symbol])[0]


def assert_sound(a):
    keys = list(a.indexes)
    assert len({id(k) for k in keys}) == len(keys), a.indexes
    assert keys == a.symbols and a.length == len(a.symbols)
    assert all(a.get_index(s) == i for i, s in enumerate(a.symbols))


@pytest.mark.parametrize("through", ["method", "encode"])
def test_symbol_registered_by_a_comparison_its_insertion_ran(through):
    # The comparison registers the very symbol being inserted, into a slot a
    # deletion freed ahead of where the probe has got: the runtime then
    # stores it a second time.  The registration made meanwhile stands.
    y, z = Key("y"), Key("z")
    gone = Key("gone")
    d = {gone: 0, y: 0}
    del d[gone]  # a freed slot first in the probe sequence of hash 3
    a = Alphabet()
    a.__setstate__((1, d, [y]))
    inner = []
    y.hook = lambda: inner.append(a.add_symbol(z))
    assert register(a, z, through) == 1
    assert inner == [1]
    assert a.symbols == [y, z]
    assert_sound(a)
    assert a.add_symbol(z) == 1 and a.length == 2


@pytest.mark.parametrize("through", ["method", "encode"])
def test_symbol_inserted_after_a_comparison_emptied_the_dictionary(through):
    y, z = Key("y"), Key("z")
    a = Alphabet()
    a.add_symbol(y)
    y.hook = a.indexes.clear
    index = register(a, z, through)
    assert a.get_index(z) == index
    assert a.add_symbol(z) == index
    assert a.symbols.count(z) == 1


def test_symbol_whose_every_insertion_finds_the_dictionary_emptied_stops():
    # Each attempt registers a str (so the length moves) and plants a key
    # whose comparison empties the dictionary during the probe: the
    # registration gives up after a few rounds, and no attempt leaves the
    # symbol in a table that cannot find it.
    a = Alphabet()
    hashes = []

    def refill():
        a.indexes.clear()
        a.indexes["s"] = 0

    class Planter:
        def __hash__(self):
            hashes.append(1)
            a.add_symbol(f"g{len(hashes)}")
            a.indexes[Key("planted", refill)] = 0
            return 3

    z = Planter()
    with pytest.raises(RuntimeError, match=r"^add_symbol\(\): the dictionary was emptied on every attempt"):
        a.add_symbol(z)
    assert len(hashes) <= 10
    assert all(k is not z for k in a.indexes) and z not in a.symbols
