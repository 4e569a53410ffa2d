"""Conversion of Python objects to the 32-bit indexes and lengths.

The same conversion serves the argument of ``get_symbol``, the ``length``
setter and item 0 of ``__setstate__``; each case is run through all three.
"""

import warnings

import pytest

from mirel.alphabet import Alphabet
from model import INT32_MAX
from probes import Boom, IndexOnly, IntLike, IntRaises, IntSub, exact

INT32_MIN = -(2**31)
SYMBOLS = ["a", "b", "c"]
NOT_AN_INTEGER = "an integer is required"
DEPRECATED = (
    "__int__ returned non-int (type {}).  The ability to return an instance of a"
    " strict subclass of int is deprecated, and may be removed in a future version of Python."
)


class IntAndIndex:
    def __int__(self):
        return 2

    def __index__(self):
        return 1

    def __repr__(self):
        # Test ids are built from reprs: one without an address keeps them
        # the same from run to run.
        return "IntAndIndex()"


class Channel:
    """One way into the conversion, with what it lets us observe."""

    def __init__(self, name, entry):
        self.name = name
        self.entry = "mirel.alphabet.Alphabet." + entry

    def alphabet(self):
        a = Alphabet()
        a.indexes, a.symbols, a.length = dict(zip(SYMBOLS, range(3))), list(SYMBOLS), 3
        return a

    def run(self, a, value):
        if self.name == "get_symbol":
            return a.get_symbol(value)
        if self.name == "length":
            a.length = value
        else:
            a.__setstate__((value, {}, []))
        return a.length

    def observed(self, number):
        """What ``run`` gives for a value that converts to ``number``."""
        if self.name == "get_symbol":
            return SYMBOLS[number] if 0 <= number < len(SYMBOLS) else None
        return number


@pytest.fixture(
    params=[("get_symbol", "get_symbol"), ("length", "length.__set__"), ("setstate", "__setstate__")],
    ids=lambda p: p[0],
)
def channel(request):
    return Channel(*request.param)


CONVERTED = [
    (True, 1),
    (False, 0),
    (0, 0),
    (2, 2),
    (-1, -1),
    (1.9, 1),
    (-1.9, -1),
    (-0.5, 0),
    (2.0, 2),
    (INT32_MAX, INT32_MAX),
    (INT32_MIN, INT32_MIN),
    # either side of the one-digit form the runtime keeps small ints in
    (2**30 - 1, 2**30 - 1),
    (2**30, 2**30),
    (-(2**30), -(2**30)),
    (-(2**30) - 1, -(2**30) - 1),
    (2147483647.9, INT32_MAX),
    (-2147483648.9, INT32_MIN),
    (IntSub(5), 5),
    (IntAndIndex(), 2),
    (IntLike(2), 2),
    (IntLike(-1), -1),
]


@pytest.mark.parametrize("value, number", CONVERTED, ids=repr)
def test_converts(channel, value, number):
    a = channel.alphabet()
    assert channel.run(a, value) == channel.observed(number)


REFUSED = [
    (INT32_MAX + 1, OverflowError, None),
    (INT32_MIN - 1, OverflowError, None),
    (2**64, OverflowError, None),
    (-(2**100), OverflowError, None),
    (1e10, OverflowError, None),
    (2147483648.0, OverflowError, None),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (float("-inf"), OverflowError, "cannot convert float infinity to integer"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("1", TypeError, NOT_AN_INTEGER),
    (b"1", TypeError, NOT_AN_INTEGER),
    (None, TypeError, NOT_AN_INTEGER),
    ([1], TypeError, NOT_AN_INTEGER),
    (1j, TypeError, NOT_AN_INTEGER),
    (IndexOnly(), TypeError, NOT_AN_INTEGER),
    (IntLike("1"), TypeError, "__int__ returned non-int (type str)"),
    (IntLike(1.0), TypeError, "__int__ returned non-int (type float)"),
    (IntLike(None), TypeError, "__int__ returned non-int (type NoneType)"),
    (IntLike(INT32_MAX + 1), OverflowError, None),
    (IntRaises(), Boom, "no int"),
]


@pytest.mark.parametrize("value, error, message", REFUSED, ids=repr)
def test_refuses(channel, snapshot, assert_entries, value, error, message):
    a = channel.alphabet()
    before = snapshot(a)
    with pytest.raises(error, match=None if message is None else exact(message)) as info:
        channel.run(a, value)
    before.assert_unchanged()
    # Python code raised it when __int__ itself raised
    assert_entries(info.value, channel.entry, innermost=error is not Boom)


@pytest.mark.parametrize("result, type_name", [(True, "bool"), (IntSub(1), "IntSub")])
def test_int_subclass_result_is_deprecated(channel, result, type_name):
    a = channel.alphabet()
    with pytest.warns(DeprecationWarning) as caught:
        assert channel.run(a, IntLike(result)) == channel.observed(1)
    assert [str(w.message) for w in caught] == [DEPRECATED.format(type_name)]


def test_int_subclass_result_fails_when_warnings_are_errors(channel, snapshot, assert_entries):
    a = channel.alphabet()
    before = snapshot(a)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=exact(DEPRECATED.format("bool"))) as info:
            channel.run(a, IntLike(True))
    before.assert_unchanged()
    assert_entries(info.value, channel.entry, innermost=False)


def test_int_results_are_released(channel, refcounts_stable):
    a = channel.alphabet()
    big, text, sub = 2**40, "12", IntSub(3)
    cases = [
        (IntLike(big), big, "default"),
        (IntLike(text), text, "default"),
        (IntLike(sub), sub, "ignore"),  # converted after the warning
        (IntLike(sub), sub, "error"),  # refused by the warning
    ]
    for value, result, action in cases:
        with warnings.catch_warnings():
            warnings.simplefilter(action, DeprecationWarning)
            refcounts_stable(lambda: channel.run(a, value), value, result)
