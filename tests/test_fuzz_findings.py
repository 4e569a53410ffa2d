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


@pytest.mark.xfail(
    strict=True,
    reason="CPython 3.11 and later without the fix of gh-140551 (3.13.0 here): a dictionary emptied by a key's "
    "__eq__ while the runtime probes for a non-str key takes that key into a "
    "str-only table, where no later lookup finds it, so add_symbol of the "
    "same symbol stores and appends it again",
)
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
