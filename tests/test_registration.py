"""Registering symbols and translating between symbols and indexes."""

import pytest

from mirel.alphabet import Alphabet
from model import FULL_MESSAGE, INT32_MAX, INT32_MIN
from probes import Boom, EqRaises, HashRaises, Sub, exact

ADD = "mirel.alphabet.Alphabet.add_symbol"
GET_INDEX = "mirel.alphabet.Alphabet.get_index"
GET_SYMBOL = "mirel.alphabet.Alphabet.get_symbol"



class Unhashable:
    __hash__ = None


# --- main paths ---------------------------------------------------------------


def test_indexes_follow_first_registration():
    a = Alphabet()
    results = [a.add_symbol(s) for s in ["x", "y", "x", "z", "y", "z"]]
    assert results == [0, 1, 0, 2, 1, 2]
    assert all(type(r) is int for r in results)
    assert a.length == 3
    assert a.symbols == ["x", "y", "z"]
    assert a.indexes == {"x": 0, "y": 1, "z": 2}


def test_any_hashable_object_is_a_symbol():
    symbols = [None, (1, 2), frozenset({3}), b"x", "x", 2.5, Ellipsis, Sub]
    a = Alphabet()
    assert [a.add_symbol(s) for s in symbols] == list(range(len(symbols)))
    for i, s in enumerate(symbols):
        assert a.get_index(s) == i
        assert a.get_symbol(i) is s


@pytest.mark.parametrize("first, others", [(1, (1.0, True)), (1.0, (True, 1)), (True, (1, 1.0))])
def test_equal_numbers_are_one_symbol(first, others):
    a = Alphabet()
    assert a.add_symbol(first) == 0
    for other in others:
        assert a.add_symbol(other) == 0
        assert a.get_index(other) == 0
    assert a.length == 1
    assert len(a.indexes) == 1
    # The list keeps the object that registered the symbol first.
    assert a.symbols == [first]
    assert type(a.symbols[0]) is type(first)
    assert type(next(iter(a.indexes))) is type(first)


def test_get_index_of_stranger_adds_nothing(abc, snapshot):
    before = snapshot(abc)
    assert abc.get_index("stranger") == -1
    assert Alphabet().get_index("stranger") == -1
    before.assert_unchanged()
    assert "stranger" not in abc.indexes


@pytest.mark.parametrize(
    "index, expected",
    [
        (0, "a"),
        (2, "c"),
        (True, "b"),
        (3, None),  # equal to length
        (-1, None),  # never counts from the end
        (-3, None),
        (INT32_MAX, None),
        (INT32_MIN, None),
    ],
)
def test_get_symbol(abc, snapshot, index, expected):
    before = snapshot(abc)
    assert abc.get_symbol(index) == expected
    before.assert_unchanged()


def test_get_symbol_of_empty_alphabet():
    a = Alphabet()
    assert [a.get_symbol(i) for i in (-1, 0, 1)] == [None, None, None]


def test_arguments_by_keyword():
    a = Alphabet()
    assert a.add_symbol(symbol="k") == 0
    assert a.add_symbol(symbol="m") == 1
    assert a.get_index(symbol="m") == 1
    assert a.get_symbol(index=1) == "m"


@pytest.mark.parametrize("cls", [Alphabet, Sub])
def test_call_through_class(cls):
    a = cls()
    assert Alphabet.add_symbol(a, "k") == 0
    assert Alphabet.get_index(a, "k") == 0
    assert Alphabet.get_symbol(a, 0) == "k"
    assert cls.add_symbol(a, symbol="m") == 1


# --- failures -------------------------------------------------------------------


@pytest.mark.parametrize(
    "index, error, message",
    [
        (2**31, OverflowError, None),
        (INT32_MIN - 1, OverflowError, None),
        ("0", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
    ],
)
def test_get_symbol_refuses_unconvertible_index(abc, snapshot, assert_entries, index, error, message):
    before = snapshot(abc)
    with pytest.raises(error) as exc:
        abc.get_symbol(index)
    if message is not None:
        assert str(exc.value) == message
    assert_entries(exc.value, GET_SYMBOL)
    before.assert_unchanged()


@pytest.mark.parametrize(
    "method, symbol, error, message, innermost",
    [
        ("add_symbol", [], TypeError, "unhashable type: 'list'", True),
        ("get_index", [], TypeError, "unhashable type: 'list'", True),
        ("add_symbol", Unhashable(), TypeError, "unhashable type: 'Unhashable'", True),
        ("add_symbol", HashRaises(), Boom, "no hash", False),
        ("get_index", HashRaises(), Boom, "no hash", False),
        ("add_symbol", EqRaises(), Boom, "no eq", False),
        ("get_index", EqRaises(), Boom, "no eq", False),
    ],
)
def test_symbol_that_cannot_be_looked_up(snapshot, assert_entries, method, symbol, error, message, innermost):
    a = Alphabet()
    a.add_symbol(1)  # EqRaises collides with this key
    before = snapshot(a)
    with pytest.raises(error) as exc:
        getattr(a, method)(symbol)
    assert str(exc.value) == message
    assert_entries(exc.value, "mirel.alphabet.Alphabet." + method, innermost=innermost)
    before.assert_unchanged()


# --- broken invariants ----------------------------------------------------------


@pytest.mark.parametrize(
    "method, symbol, attribute",
    [
        ("add_symbol", "a", "setdefault"),
        ("add_symbol", "new", "setdefault"),
        ("add_symbol", [], "setdefault"),  # refused before hashing
        ("get_index", "a", "get"),
        ("get_index", [], "get"),
    ],
)
def test_indexes_none(abc, snapshot, assert_entries, method, symbol, attribute):
    abc.indexes = None
    before = snapshot(abc)
    with pytest.raises(AttributeError) as exc:
        getattr(abc, method)(symbol)
    assert str(exc.value) == f"'NoneType' object has no attribute '{attribute}'"
    assert_entries(exc.value, "mirel.alphabet.Alphabet." + method)
    before.assert_unchanged()
    assert [abc.get_symbol(i) for i in (0, 2, 3)] == ["a", "c", None]


def test_symbols_none_lookups(abc, snapshot, assert_entries):
    abc.symbols = None
    before = snapshot(abc)
    assert abc.get_symbol(3) is None
    assert abc.get_symbol(-1) is None
    assert abc.get_index("b") == 1
    with pytest.raises(TypeError) as exc:
        abc.get_symbol(0)
    assert str(exc.value) == "'NoneType' object is not subscriptable"
    assert_entries(exc.value, GET_SYMBOL)
    before.assert_unchanged()


def test_symbols_none_failed_registration_is_undone(abc, snapshot, assert_entries):
    symbols = abc.symbols
    abc.symbols = None
    before = snapshot(abc)
    for new in ("x", "y"):
        with pytest.raises(AttributeError) as exc:
            abc.add_symbol(new)
        assert str(exc.value) == "'NoneType' object has no attribute 'append'"
        assert_entries(exc.value, ADD)
        before.assert_unchanged()
    assert "x" not in abc.indexes and "y" not in abc.indexes
    # A registered symbol needs no append, so it is still served.
    assert abc.add_symbol("b") == 1
    before.assert_unchanged()
    # Nothing of the failed attempts is left: both get their own index.
    abc.symbols = symbols
    assert abc.add_symbol("y") == 3
    assert abc.add_symbol("x") == 4
    assert abc.symbols == ["a", "b", "c", "y", "x"]
    assert abc.length == 5


def test_symbols_none_existing_symbol_at_length(abc, snapshot, assert_entries):
    # "b" is stored under 1; with length lowered to 1 it would be appended.
    abc.length = 1
    abc.symbols = None
    before = snapshot(abc)
    with pytest.raises(AttributeError) as exc:
        abc.add_symbol("b")
    assert str(exc.value) == "'NoneType' object has no attribute 'append'"
    assert_entries(exc.value, ADD)
    before.assert_unchanged()
    assert abc.indexes["b"] == 1


def test_length_above_list_size(abc, assert_entries):
    abc.length = 5
    assert abc.get_symbol(2) == "c"
    for index in (3, 4):
        with pytest.raises(IndexError) as exc:
            abc.get_symbol(index)
        assert str(exc.value) == "list index out of range"
        assert_entries(exc.value, GET_SYMBOL)
    assert abc.get_symbol(5) is None
    assert abc.add_symbol("new") == 5
    assert abc.symbols == ["a", "b", "c", "new"]
    assert abc.indexes["new"] == 5
    assert abc.length == 6


def test_length_below_registered_index(abc):
    abc.length = 1
    assert abc.get_symbol(1) is None
    assert abc.get_symbol(2) is None
    assert abc.add_symbol("a") == 0
    assert abc.length == 1
    # "b" is stored under 1, equal to length: it is appended a second time.
    assert abc.add_symbol("b") == 1
    assert abc.symbols == ["a", "b", "c", "b"]
    assert abc.length == 2
    assert abc.get_symbol(1) == "b"
    assert abc.get_symbol(2) is None
    # Still stored under 2 but now equal to length: appended again.
    assert abc.add_symbol("c") == 2
    assert abc.symbols == ["a", "b", "c", "b", "c"]
    assert abc.length == 3


@pytest.mark.parametrize("length, appended", [(2, True), (0, False), (3, False)])
def test_stored_float_index(abc, length, appended):
    abc.indexes["z"] = stored = 2.0
    abc.length = length
    assert abc.get_index("z") is stored
    result = abc.add_symbol("z")
    assert result == 2
    assert type(result) is int
    assert abc.get_index("z") is stored
    assert abc.symbols == ["a", "b", "c"] + ["z"] * appended
    assert abc.length == length + appended


def test_stored_bool_index_gives_int(abc):
    abc.indexes["z"] = True
    result = abc.add_symbol("z")
    assert result == 1
    assert type(result) is int
    assert abc.length == 3


def test_stored_string_index(abc, snapshot, assert_entries):
    abc.indexes["z"] = stored = "x"
    before = snapshot(abc)
    assert abc.get_index("z") is stored
    with pytest.raises(TypeError) as exc:
        abc.add_symbol("z")
    assert str(exc.value) == "an integer is required"
    assert_entries(exc.value, ADD)
    before.assert_unchanged()


def test_full_alphabet_refuses_append(abc, snapshot, assert_entries):
    abc.length = INT32_MAX
    abc.indexes["top"] = INT32_MAX
    before = snapshot(abc)
    for symbol in ("new", "top"):
        with pytest.raises(OverflowError) as exc:
            abc.add_symbol(symbol)
        assert str(exc.value) == FULL_MESSAGE
        assert_entries(exc.value, ADD)
        before.assert_unchanged()
    assert "new" not in abc.indexes
    # Registered symbols that need no append are still served.
    assert abc.add_symbol("b") == 1
    before.assert_unchanged()
    assert abc.get_symbol(1) == "b"


def test_last_slot_is_accepted(abc):
    abc.length = INT32_MAX - 1
    assert abc.add_symbol("last") == INT32_MAX - 1
    assert abc.length == INT32_MAX
    assert abc.indexes["last"] == INT32_MAX - 1
    assert abc.symbols == ["a", "b", "c", "last"]
    with pytest.raises(OverflowError, match=exact(FULL_MESSAGE)):
        abc.add_symbol("one more")
    assert abc.add_symbol("last") == INT32_MAX - 1  # registered, so still served


@pytest.mark.parametrize("length", [-1, -5, INT32_MIN])
def test_negative_length(abc, length):
    abc.length = length
    assert [abc.get_symbol(i) for i in (0, 1, 2, -1, length)] == [None] * 5
    assert abc.add_symbol("a") == 0
    assert abc.add_symbol("new") == length
    assert abc.indexes["new"] == length
    assert abc.symbols == ["a", "b", "c", "new"]
    assert abc.length == length + 1
