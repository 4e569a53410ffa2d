"""mirel.encode, lookup and decode against the per-item methods.

Every bulk call must do what the loop over the per-item method does, item by
item: the same answers, the same exception with the same message (plus a
note naming the item), and the same alphabet afterwards.  Most cases are
therefore run twice, once through the bulk function and once through the
loop of `reference()`, on equal copies of one alphabet.
"""

import array
import collections
import copy
import ctypes
import functools
import gc
import importlib
import itertools
import os
import sys
import textwrap
import warnings

import pytest
from hypothesis import given, settings, strategies as st

import mirel
import mirel._bulk
from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

from _alphabets import registered, with_fields
from _inside import MAX_ATTEMPTS, acting_from_thread, acting_inside, interrupted_call
from model import INT32_MAX
from probes import HashRaises, IntLike, IntRaises, IntSub, RecordingSub, Sub, field_contents, fresh


def converted(index):
    """The 32-bit index that the alphabet's conversion makes of `index`, for
    the kinds of index the tests use (ints, floats, __int__ objects)."""
    return int(index)


def reference(name, a, items, default):
    """The loop that bulk function `name` stands for: (answers, exception,
    position of the failing item)."""
    answers = []
    method = getattr(a, {"encode": "add_symbol", "lookup": "get_index", "decode": "get_symbol"}[name])
    try:
        items = iter(items)
    except Exception as exc:
        return answers, exc, None
    k = 0
    try:
        for k, item in enumerate(items):
            answer = method(item)
            if name == "lookup" and answer == -1:
                answer = default
            elif name == "decode" and answer is None and type(a).get_symbol is Alphabet.get_symbol:
                if not 0 <= converted(item) < a.length:
                    answer = default
            elif name == "decode" and answer is None:
                answer = default
            answers.append(answer)
    except Exception as exc:
        return answers, exc, k
    return answers, None, None


def bulk(name, a, items, default):
    func = {"encode": encode, "lookup": lookup, "decode": decode}[name]
    args = () if name == "encode" else (default,)
    try:
        result = func(a, items, *args)
    except Exception as exc:
        return None, exc
    return result, None


def assert_same(name, a, make_items, default=None):
    """Runs the bulk call and the loop on equal copies of `a` and compares
    everything.  `make_items()` gives a fresh input for each run."""
    if default is None:
        default = {"encode": -1, "lookup": -1, "decode": None}[name]
    b = copy.deepcopy(a)
    with warnings.catch_warnings(record=True) as loop_warnings:
        warnings.simplefilter("always")
        answers, loop_exc, k = reference(name, b, make_items(), default)
    with warnings.catch_warnings(record=True) as bulk_warnings:
        warnings.simplefilter("always")
        result, bulk_exc = bulk(name, a, make_items(), default)
    assert [str(w.message) for w in bulk_warnings] == [str(w.message) for w in loop_warnings]
    if loop_exc is None:
        assert bulk_exc is None, repr(bulk_exc)
        if name == "decode":
            assert type(result) is list
            assert len(result) == len(answers)
            assert all(x is y or x == y for x, y in zip(result, answers))
        else:
            assert type(result) is array.array and result.typecode == "i"
            assert result.tolist() == answers
    else:
        assert type(bulk_exc) is type(loop_exc)
        assert str(bulk_exc) == str(loop_exc)
        assert getattr(bulk_exc, "__notes__", None) == (None if k is None else [f"at item {k}"])
    assert field_contents(a) == field_contents(b)
    return result, bulk_exc


# ---------------------------------------------------------------------------
# What each function gives


def test_encode_registers_in_order_and_returns_the_indexes():
    a = registered("x")
    result = encode(a, ["a", "x", "b", "a"])
    assert type(result) is array.array and result.typecode == "i"
    assert result.tolist() == [1, 0, 2, 1]
    assert a.symbols == ["x", "a", "b"] and a.length == 3


def test_encode_of_another_alphabets_symbols_merges_and_maps_its_indexes():
    ours, theirs = registered("a", "b"), registered("c", "a", "d")
    remap = encode(ours, theirs.symbols)
    assert remap.tolist() == [2, 0, 3]
    assert ours.symbols == ["a", "b", "c", "d"]
    # Their encoded stream, remapped, is our encoding of the same symbols.
    stream = ["d", "a", "c"]
    theirs_ids = encode(theirs, stream)
    assert [remap[i] for i in theirs_ids] == encode(ours, stream).tolist()


@pytest.mark.parametrize("default, expected", [
    (None, [0, -1, 1]),
    (7, [0, 7, 1]),
    (-2**31, [0, -2**31, 1]),
    (True, [0, 1, 1]),
    (2.9, [0, 2, 1]),
])
def test_lookup_answers_default_for_strangers_and_registers_nothing(default, expected):
    a = registered("a", "b")
    args = () if default is None else (default,)
    assert lookup(a, ["a", "zz", "b"], *args).tolist() == expected
    assert lookup(a, ["a", "zz", "b"], default=default if args else -1).tolist() == expected
    assert a.symbols == ["a", "b"] and "zz" not in a.indexes


def test_decode_answers_default_out_of_range_but_keeps_a_stored_none():
    a = registered("a", None, "c")
    assert decode(a, [0, 1, 2, 3, -1]) == ["a", None, "c", None, None]
    assert decode(a, [0, 1, 2, 3, -1], "?") == ["a", None, "c", "?", "?"]
    assert decode(a, [1.5, 7.0], default="?") == [None, "?"]  # 1.5 converts to 1


def test_decode_gives_the_stored_objects_themselves():
    s = ("a", "tuple")
    a = registered(s)
    assert decode(a, [0, 0])[1] is s


@pytest.mark.parametrize("name", ["encode", "lookup", "decode"])
def test_empty_input(name):
    a = registered("a")
    result, _ = bulk(name, a, [], None if name == "decode" else -1)
    assert list(result) == []


# ---------------------------------------------------------------------------
# Inputs of every kind


def gen(items):
    yield from items


SYMBOL_INPUTS = [
    ("list", list),
    ("tuple", tuple),
    ("iterator", iter),
    ("generator", gen),
    ("deque", collections.deque),
    ("dict keys", lambda s: dict.fromkeys(s).keys()),
    ("bytes", lambda s: "".join(s).encode()),  # registers the byte values
]


@pytest.mark.parametrize("name", ["encode", "lookup"])
@pytest.mark.parametrize("kind, make", SYMBOL_INPUTS, ids=[k for k, _ in SYMBOL_INPUTS])
def test_symbols_of_any_iterable(name, kind, make):
    a = registered("b", "z")
    result, _ = assert_same(name, a, lambda: make(["a", "b", "c"]))
    assert len(result) == 3


class PlainBytes(bytearray):
    """Iterated as a bytearray: read through the buffer."""


class PlainArray(array.array):
    pass


class ReversedBytes(bytearray):
    def __iter__(self):
        return reversed(bytes(self))


class ReversedArray(array.array):
    def __iter__(self):
        return reversed(self.tolist())


class ShiftedArray(array.array):
    """Iterated through the array's own iterator, which reads the items
    directly: the __getitem__ below never runs."""

    def __getitem__(self, i):
        return super().__getitem__(i) + 1


class Exporter:
    """A buffer exported in Python (__buffer__), iterated as a list."""

    def __init__(self, items):
        self.items = list(items)

    def __buffer__(self, flags):
        return memoryview(array.array("i", [3] * len(self.items)))

    def __iter__(self):
        return iter(self.items)


INDEX_INPUTS = [
    ("list", list),
    ("tuple", tuple),
    ("iterator", iter),
    ("generator", gen),
    ("range", lambda s: range(min(s), max(s) + 1)),
    ("array i", lambda s: array.array("i", s)),
    ("array q", lambda s: array.array("q", s)),
    ("array b", lambda s: array.array("b", s)),
    ("array d", lambda s: array.array("d", s)),  # floats: iterated, converted
    ("memoryview", lambda s: memoryview(array.array("h", s))),
    ("memoryview reversed", lambda s: memoryview(array.array("l", s))[::-1]),
    ("memoryview strided", lambda s: memoryview(array.array("i", s + s))[::2]),
    ("memoryview cast", lambda s: memoryview(array.array("i", s)).cast("B").cast("i")),
    ("bytes", lambda s: bytes(x % 256 for x in s)),
    ("bytearray", lambda s: bytearray(x % 256 for x in s)),
    ("ctypes little-endian", lambda s: (ctypes.c_int32.__ctype_le__ * len(s))(*s)),
    ("ctypes big-endian", lambda s: (ctypes.c_int32.__ctype_be__ * len(s))(*s)),
    ("ctypes uint64", lambda s: (ctypes.c_uint64 * len(s))(*(x % 2**64 for x in s))),
    # Bytes other than 0 and 1 under '?': iterating reads each as a bool.
    ("memoryview bool", lambda s: memoryview(bytes(x % 256 for x in s)).cast("?")),
    ("bytearray subclass", lambda s: PlainBytes(x % 256 for x in s)),
    ("array subclass", lambda s: PlainArray("i", s)),
    ("bytearray subclass with __iter__", lambda s: ReversedBytes(x % 256 for x in s)),
    ("array subclass with __iter__", lambda s: ReversedArray("i", s)),
    ("array subclass with __getitem__", lambda s: ShiftedArray("i", s)),
    ("class exporting a buffer in Python", lambda s: Exporter(s)),
]


@pytest.mark.parametrize("kind, make", INDEX_INPUTS, ids=[k for k, _ in INDEX_INPUTS])
def test_indexes_of_any_iterable_or_buffer(kind, make):
    a = registered(*"abcd")
    assert_same("decode", a, lambda: make([2, 0, 3, 1, 5]), default="?")
    assert_same("decode", a, lambda: make([3, 1]))


ARRAY_CODES = "bBhHiIlLqQ"


@pytest.mark.parametrize("code", ARRAY_CODES)
def test_buffers_of_every_integer_size(code):
    a = registered(*"abc")
    info = array.array(code)
    top = 2 ** (8 * info.itemsize - (code.islower())) - 1
    low = -top - 1 if code.islower() else 0
    values = [0, 2, 1, min(top, 3), top, low, min(top, INT32_MAX), max(low, -1)]
    assert_same("decode", a, lambda: array.array(code, values), default="?")


@pytest.mark.parametrize("code, value", [
    ("q", 2**31), ("q", 2**63 - 1), ("q", -2**31 - 1), ("q", -2**63),
    ("I", 2**32 - 1), ("Q", 2**31), ("Q", 2**64 - 1),
])
def test_buffer_value_outside_32_bits_fails_as_get_symbol_fails(code, value):
    a = registered(*"abc")
    _, exc = assert_same("decode", a, lambda: array.array(code, [1, value, 0]))
    assert isinstance(exc, OverflowError)


def test_bool_buffer_reads_each_byte_as_a_bool():
    a = registered(*"abcdef")
    view = memoryview(bytes([0, 2, 5, 1])).cast("?")
    assert decode(a, view) == ["a", "b", "b", "b"] == [a.get_symbol(i) for i in view]


def test_two_dimensional_buffer_is_iterated_like_any_object():
    a = registered(*"abc")
    grid = memoryview(array.array("i", [0, 1, 2, 0])).cast("B").cast("i", (2, 2))
    _, exc = assert_same("decode", a, lambda: grid)
    assert exc is not None


def test_numpy_arrays_are_read_as_buffers():
    np = pytest.importorskip("numpy")
    a = registered(*"abc")
    for dtype in ("int8", "uint16", "int32", "int64", "uint64", ">i4", "bool"):
        assert_same("decode", a, lambda: np.array([2, 0, 1, 1], dtype=dtype), default="?")
    assert_same("decode", a, lambda: np.arange(6, dtype="int64")[::2])


def masked(np, items):
    return np.ma.MaskedArray(items, mask=[i == 1 for i in range(len(items))])


def mapped(items):
    import mmap

    m = mmap.mmap(-1, len(items))
    m.write(bytes(items))
    return m


# Buffers whose iteration gives other objects than the items the buffer
# holds: only iterating them gives what the loop gives.
OTHER_ITERATION = [
    # The masked entry comes back as the masked constant, which the
    # conversion refuses; the buffer holds its hidden value.
    ("masked array", lambda np, s: masked(np, s)),
    ("ndarray subclass with __getitem__", lambda np, s: np.array(s).view(ShiftedNdarray(np))),
    # Iterated, an mmap gives 1-byte bytes.
    ("mmap", lambda np, s: mapped(s)),
]


@functools.cache
def ShiftedNdarray(np):  # noqa: N802 - a class, made once numpy is there
    class Shifted(np.ndarray):
        def __getitem__(self, i):
            return super().__getitem__(i) + 1

    return Shifted


@pytest.mark.parametrize("kind, make", OTHER_ITERATION, ids=[k for k, _ in OTHER_ITERATION])
def test_a_buffer_is_read_only_where_iterating_it_gives_its_items(kind, make):
    np = pytest.importorskip("numpy") if kind != "mmap" else None
    assert_same("decode", registered(*"abcd"), lambda: make(np, [2, 0, 3, 1]), default="?")


# ---------------------------------------------------------------------------
# Failures: the per-item method's exception, after the items before it


class EqualIntLike(IntLike):
    """An IntLike equal to another of the same result, and unhashable: copies
    of an alphabet holding one compare equal."""

    def __eq__(self, other):
        return isinstance(other, IntLike) and other.result == self.result

    __hash__ = None


class BoolFromInt:
    """An __int__ that returns a strict subclass of int: warned about."""

    def __int__(self):
        return True


FAILING_SYMBOLS = [
    ("unhashable", ["a", ["x"], "b"]),
    ("hash raises", ["a", "b", HashRaises()]),
    ("first item", [{}]),
]


@pytest.mark.parametrize("name", ["encode", "lookup"])
@pytest.mark.parametrize("case, items", FAILING_SYMBOLS, ids=[c for c, _ in FAILING_SYMBOLS])
@pytest.mark.parametrize("make", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_symbol_failures(name, case, items, make):
    a = registered("b")
    _, exc = assert_same(name, a, lambda: make(items))
    assert exc is not None


FAILING_INDEXES = [
    ("str", [0, "1"]),
    ("None", [None]),
    ("huge", [1, 2**40]),
    ("int subclass huge", [1, IntSub(2**40)]),
    ("__int__ raises", [0, 1, IntRaises()]),
    ("__int__ gives str", [EqualIntLike("1")]),
    ("__int__ huge", [EqualIntLike(2**33)]),
    ("nan", [float("nan")]),
    ("inf", [0, float("inf")]),
]


@pytest.mark.parametrize("case, items", FAILING_INDEXES, ids=[c for c, _ in FAILING_INDEXES])
@pytest.mark.parametrize("make", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_index_failures(case, items, make):
    a = registered(*"abc")
    _, exc = assert_same("decode", a, lambda: make(items))
    assert exc is not None


CONVERTED_INDEXES = [
    ("bool", [True, False]),
    ("float", [1.9, -0.5, 2.0, 3.5]),
    ("__int__", [EqualIntLike(1), EqualIntLike(-1), EqualIntLike(3)]),
    ("__int__ gives bool", [BoolFromInt()]),
    ("int subclass", [type("I", (int,), {"__int__": lambda self: 0})(2)]),
]


@pytest.mark.parametrize("case, items", CONVERTED_INDEXES, ids=[c for c, _ in CONVERTED_INDEXES])
@pytest.mark.parametrize("default", [None, "?"])
def test_indexes_that_convert(case, items, default):
    assert_same("decode", registered(*"abc"), lambda: list(items), default=default)


def test_iterator_failure_carries_the_position_too():
    def failing():
        yield "a"
        yield "b"
        raise LookupError("source ran dry")

    a = Alphabet()
    with pytest.raises(LookupError, match="source ran dry") as info:
        encode(a, failing())
    assert info.value.__notes__ == ["at item 2"]
    assert a.symbols == ["a", "b"]


class WildHint:
    """An iterator whose length hint is far beyond what it gives."""

    def __init__(self, items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.items)

    def __length_hint__(self):
        return 2**62


@pytest.mark.parametrize("name, items", [("encode", "abc"), ("lookup", "abc"), ("decode", [0, 1, 5])])
def test_a_length_hint_is_only_a_hint(name, items):
    assert_same(name, registered("a"), lambda: WildHint(items))


class SizeLog:
    """Records every question about a size; the per-item loop asks none."""

    asked = []


class SizedIterable(SizeLog):
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        self.asked.append("__len__")
        raise RuntimeError("the size was asked for")


class HintRaises(WildHint, SizeLog):
    def __length_hint__(self):
        self.asked.append("__length_hint__")
        raise RuntimeError("the hint was asked for")


class ListLen(list, SizeLog):
    def __len__(self):
        self.asked.append("__len__")
        return 10**9


SIZED_INPUTS = [
    ("__len__ raises", SizedIterable),
    ("__length_hint__ raises", HintRaises),
    ("list subclass whose __len__ lies", ListLen),
    ("deque", collections.deque),
]


@pytest.mark.parametrize("name, items", [("encode", "abc"), ("lookup", "abz"), ("decode", [0, 1, 5])])
@pytest.mark.parametrize("kind, make", SIZED_INPUTS, ids=[k for k, _ in SIZED_INPUTS])
def test_no_size_is_asked_where_that_runs_python_code(name, items, kind, make):
    SizeLog.asked.clear()
    assert_same(name, registered("a"), lambda: make(items))
    assert SizeLog.asked == []


def test_not_iterable():
    for func in (encode, lookup, decode):
        with pytest.raises(TypeError, match="not iterable") as info:
            func(Alphabet(), 3)
        assert not hasattr(info.value, "__notes__")


# ---------------------------------------------------------------------------
# Records that break the invariant: whatever the method does with them


BROKEN = [
    ("indexes None", dict(indexes=None)),
    ("symbols None", dict(symbols=None)),
    ("length above the list", dict(length=5)),
    ("length below the list", dict(length=1)),
    ("length negative", dict(length=-1)),
    ("length at the top", dict(length=INT32_MAX)),
]


@pytest.mark.parametrize("case, changes", BROKEN, ids=[c for c, _ in BROKEN])
@pytest.mark.parametrize("name, items", [
    ("encode", ["a", "new", "c", "b"]),
    ("lookup", ["a", "new", "c"]),
    ("decode", [0, 1, 2, 3, 4, 6, -1]),
])
@pytest.mark.parametrize("default", [None, "?"])
def test_broken_records(case, changes, name, items, default):
    if name != "decode" and default is not None:
        default = -7
    a = with_fields("a", "b", "c", **changes)
    assert_same(name, a, lambda: list(items), default=default)
    a = with_fields("a", "b", "c", **changes)
    assert_same(name, a, lambda: iter(items), default=default)


# Every length the setter takes, against a list of 1000 symbols, on streams
# long enough for every way the record serves (and takes references)
# through its runs: few symbols often, and many symbols scattered.
RECORD_LENGTHS = [-2**31, -1000, -1, 0, 1, 999, 1000, 1005, INT32_MAX]
LENGTH_PATHS = [
    ("decode list", "decode", list),
    ("decode tuple", "decode", tuple),
    ("decode iterator", "decode", iter),
    ("decode array i", "decode", lambda s: array.array("i", s)),
    ("decode array q", "decode", lambda s: array.array("q", s)),
    ("encode list", "encode", list),
    ("encode iterator", "encode", iter),
    ("lookup list", "lookup", list),
]
LENGTH_STREAMS = {
    "few": [i % 7 for i in range(12_000)],
    "scattered": [(i * 7919) % 1100 - 50 if i % 97 else 10**8 + i % 7 for i in range(12_000)],
    # Known symbols, one of them stored at each length tried, and new ones.
    "symbols": [f"s{i * 7 % 1000}" if i % 5 else f"new{i}" for i in range(12_000)],
}


def length_params():
    for case, name, make in LENGTH_PATHS:
        for shape in ("few", "scattered") if name == "decode" else ("symbols",):
            yield pytest.param(name, make, LENGTH_STREAMS[shape], id=f"{case}-{shape}")


@pytest.mark.parametrize("length", RECORD_LENGTHS)
@pytest.mark.parametrize("name, make, items", list(length_params()))
def test_every_length_the_record_can_hold(length, name, make, items):
    a = with_fields(*(f"s{i}" for i in range(1000)), length=length)
    assert_same(name, a, lambda: make(items), default={"decode": "D", "encode": -1, "lookup": -7}[name])


@pytest.mark.parametrize("stored, expected", [
    (2.0, [2]),
    (2.9, [2]),
    (True, [1]),
    (EqualIntLike(5), [5]),
])
def test_stored_values_that_are_not_ints_convert_as_the_alphabet_converts(stored, expected):
    a = registered("a", "b", "c")
    a.indexes["a"] = stored
    assert lookup(a, ["a"]).tolist() == expected
    b = registered("a", "b", "c")
    b.indexes["a"] = stored
    assert_same("encode", b, lambda: ["a"])


@pytest.mark.parametrize("stored, error", [
    ("text", "an integer is required"),
    (2**40, "Python int too large to convert to C int"),
    (EqualIntLike("x"), "__int__ returned non-int (type str)"),
])
def test_stored_values_refused_by_the_conversion(stored, error):
    a = registered("a", "b")
    a.indexes["b"] = stored
    for func in (encode, lookup):
        with pytest.raises((TypeError, OverflowError)) as info:
            func(a, ["a", "b"])
        assert str(info.value) == error
        assert info.value.__notes__ == ["at item 1"]


def test_stored_minus_one_reads_as_a_stranger():
    # get_index answers -1 for both, so the loop cannot tell them apart.
    a = registered("a")
    a.indexes["a"] = -1
    assert lookup(a, ["a"], 9).tolist() == [9]


@pytest.mark.parametrize("stored, expected", [
    (-2, -2),
    (-2**31, -2**31),
    (-1.5, -1),
    (-1.0, -1),
    (EqualIntLike(-1), -1),
    (IntSub(-1), -1),
])
@pytest.mark.parametrize("symbol", ["a", 7, (1, 2)], ids=["str", "int", "tuple"])
@pytest.mark.parametrize("cls", [Alphabet, RecordingSub], ids=["own method", "override"])
def test_a_stored_negative_index_is_no_stranger(stored, expected, symbol, cls):
    # Only the int -1 is what get_index answers for a stranger; any other
    # stored value is the symbol's index, converted as the method's answer.
    a = registered("x", symbol, cls=cls)
    a.indexes[symbol] = stored
    assert lookup(a, ["x", symbol, "zz"], 9).tolist() == [0, expected, 9]


# ---------------------------------------------------------------------------
# Subclasses


@pytest.mark.parametrize("name, items", [
    ("encode", ["a", "b", "a", "c"]),
    ("lookup", ["a", "zz", "b"]),
    ("decode", [0, 5, 1, -1]),
])
@pytest.mark.parametrize("kind", ["list", "tuple", "iterator", "array"])
def test_overrides_are_called_for_every_item(name, items, kind):
    a = registered("a", "b", cls=RecordingSub)
    a.calls.clear()
    result, _ = bulk(name, a, make_input(kind, items), "?" if name == "decode" else -1)
    kind = {"encode": "add", "lookup": "index", "decode": "symbol"}[name]
    assert a.calls == [(kind, x) for x in items]
    b = registered("a", "b", cls=RecordingSub)
    assert list(result) == reference(name, b, items, "?" if name == "decode" else -1)[0]


def test_an_override_answering_none_gets_the_default():
    class Odd(Alphabet):
        def get_symbol(self, index):
            return None if index % 2 else f"s{index}"

    assert decode(Odd(), [0, 1, 2], "?") == ["s0", "?", "s2"]


def test_an_override_answer_goes_through_the_conversion():
    class Loose(Alphabet):
        def add_symbol(self, symbol):
            return symbol

    assert encode(Loose(), [1, 2.5, True]).tolist() == [1, 2, 1]
    with pytest.raises(TypeError, match="an integer is required") as info:
        encode(Loose(), [1, "x"])
    assert info.value.__notes__ == ["at item 1"]


def test_a_subclass_without_overrides_takes_the_direct_path():
    a = registered("a", "b", cls=Sub)
    assert encode(a, ["b", "c"]).tolist() == [1, 2]
    assert lookup(a, ["c", "d"]).tolist() == [2, -1]
    assert decode(a, array.array("i", [2, 0, 9])) == ["c", "a", None]


def test_a_method_set_on_the_instance_is_the_one_called():
    a = Sub()
    a.add_symbol = lambda s: 42
    a.get_symbol = lambda i: "mine"
    assert encode(a, ["x"]).tolist() == [42]
    assert decode(a, [0]) == ["mine"]


def test_the_method_is_looked_up_once_per_call():
    # As map(a.add_symbol, symbols) does: an override installed while the
    # call runs takes effect from the next call on.
    class Late(Alphabet):
        pass

    def install(symbol):
        Late.add_symbol = lambda self, s: 99
        return hash("installed")

    trigger = type("Trigger", (), {"__hash__": lambda self: install(self), "__eq__": object.__eq__})()
    a = Late()
    assert encode(a, ["a", trigger, "b"]).tolist() == [0, 1, 2]
    assert encode(a, ["c"]).tolist() == [99]


# ---------------------------------------------------------------------------
# Str symbols answered from the dictionary without a method call, and every
# way a symbol or a table falls back to the call


class LoggedEq:
    """A key with the hash of the str `name` whose __eq__ logs its calls
    (and raises, with `fails`)."""

    def __init__(self, name, log, fails=False):
        self.name, self.log, self.fails = name, log, fails

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.log.append(("eq", self.name, other))
        if self.fails and other == self.name:
            raise ValueError(f"compared with {other!r}")
        return other is self

    def __repr__(self):
        return f"LoggedEq({self.name})"


class LoggedStr(str):
    """A str subclass whose hash is Python code."""

    log = None

    def __hash__(self):
        self.log.append(("hash", str(self)))
        return str.__hash__(self)


def str_lookup_cases():
    """(id, builder of (alphabet, items, log) for one run)."""

    def str_keys_only():
        return registered("a", "b", "c"), ["a", "c", "new", "b", "a", "new", "zz"], []

    def an_int_key():
        return registered("a", 1, "b"), ["a", 1, "b", "new", "a"], []

    def colliding_eq(fails):
        def build():
            log = []
            key = LoggedEq("a", log)
            a = registered(key, "a", "b")
            key.fails = fails
            return a, ["b", "new", "a", "b"], log
        return build

    def stored(value):
        def build():
            a = registered("a", "b", "c")
            a.indexes["b"] = value
            return a, ["a", "b", "c", "b"], []
        return build

    def at_the_length():
        # "c" is stored at 2, and the record claims a length of 2.
        return with_fields("a", "b", "c", length=2), ["a", "c", "b", "c"], []

    def replaced_by_a_hash(replacement):
        def build():
            a = registered("a", "b")
            hook = Hook("h", lambda: setattr(a, "indexes", dict(replacement)))
            return a, ["a", hook, "a", "b", "z", "b"], []
        return build

    def str_subclass():
        log = []
        items = [LoggedStr("a"), LoggedStr("zz"), "b", LoggedStr("b")]
        for item in items[:2] + items[3:]:
            item.log = log
        return registered("a", "b"), items, log

    def slot_width(n):
        # Keys of the three str kinds; the items are equal copies (found by
        # their characters), the keys themselves (by identity), strangers
        # of the same lengths and kinds, and a deleted key.
        def build():
            keys = [fresh(f"{c}{i}") for i in range(n) for c in "k\u0153\U0001f600"[i % 3]]
            a = registered(*keys)
            del a.indexes[keys[1]]
            step = max(1, n // 200)
            items = [fresh(keys[i]) for i in range(0, n, step)] + keys[::step]
            items += [fresh(f"{c}{i + n}") for i in range(0, n, step) for c in "k\u0153\U0001f600"[i % 3]]
            items += [keys[1], fresh(keys[1]), "", fresh("k0" + "0")]
            return a, items, []
        return build

    return [
        ("one-byte slots", slot_width(50)),
        ("two-byte slots", slot_width(5_000)),
        ("four-byte slots", slot_width(30_000)),
        ("str keys only", str_keys_only),
        ("an int key makes the table general", an_int_key),
        ("a key whose __eq__ logs collides with a str", colliding_eq(False)),
        ("a key whose __eq__ raises collides with a str", colliding_eq(True)),
        ("stored float", stored(1.5)),
        ("stored str", stored("x")),
        ("stored -1", stored(-1)),
        ("stored int subclass", stored(True)),
        ("stored big int", stored(2**40)),
        ("index at the length", at_the_length),
        ("hash replaces indexes by str keys", replaced_by_a_hash({"b": 5, "z": 0})),
        ("hash replaces indexes by mixed keys", replaced_by_a_hash({"b": 5, 7: 1})),
        ("str subclass", str_subclass),
    ]


def str_lookup_params():
    # lookup's conversion of a stored value that is no int is not the
    # loop's (which keeps the value); the stored-value tests above cover it.
    converts = {"stored float", "stored str", "stored big int"}
    return [pytest.param(build, name, default, id=f"{case}-{name}{default}")
            for case, build in str_lookup_cases()
            for name, default in [("encode", -1), ("lookup", -1), ("lookup", -9)]
            if not (name == "lookup" and case in converts)]


@pytest.mark.parametrize("build, name, default", str_lookup_params())
@pytest.mark.parametrize("make", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_str_symbols_answer_as_the_method(build, name, default, make):
    a, items, log = build()
    b, items_b, log_b = build()
    assert_bulk_is_the_loop(name, default, (a, items, log), (b, items_b, log_b), make, loop_over_made=False)


def assert_bulk_is_the_loop(name, default, run, twin, make, loop_over_made=True):
    """The bulk call over `make(items)` of `run` (alphabet, items, call log)
    ends as the per-item loop on its twin, built the same way (over its
    items made the same way too, or as they are): answers or the exception
    with its note, the calls logged, and the alphabet."""
    a, items, log = run
    b, items_b, log_b = twin
    if loop_over_made:
        items_b = make(items_b)
    answers, loop_exc, k = reference(name, b, items_b, default)
    result, bulk_exc = bulk(name, a, make(items), default)
    assert (type(bulk_exc), str(bulk_exc)) == (type(loop_exc), str(loop_exc))
    if loop_exc is None:
        assert result.tolist() == answers
    else:
        assert bulk_exc.__notes__ == [f"at item {k}"]
    assert log == log_b
    # By repr: the keys' own __eq__ would log, and tell two runs apart.
    assert (a.length, repr(a.symbols), repr(a.indexes)) == (b.length, repr(b.symbols), repr(b.indexes))


@pytest.mark.parametrize("count", [4, 5, 8, 16, 17, 100], ids=lambda n: f"{n} symbols")
@pytest.mark.parametrize("items", [["s0", "s3"], ["s1", "new", "s2"], ["new", "s0"]],
                         ids=["known", "known then new", "new then known"])
@pytest.mark.parametrize("make", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_encode_leaves_the_list_storage_add_symbol_leaves(count, items, make):
    # add_symbol makes room for one more symbol before it looks the symbol
    # up, known or new (a list of 4, 8 or 16 registered is full): an
    # answer that encode gives itself must leave the same storage.
    a = registered(*(f"s{i}" for i in range(count)))
    b = registered(*(f"s{i}" for i in range(count)))
    assert encode(a, make(items)).tolist() == [b.add_symbol(s) for s in items]
    assert a.symbols == b.symbols
    assert sys.getsizeof(a.symbols) == sys.getsizeof(b.symbols)


@pytest.fixture
def failing_watcher(monkeypatch):
    """watch(dict, action): watches `dict` with a dictionary watcher whose
    every call fails.  The runtime reports each failure to
    sys.unraisablehook, which here runs `action` (once): Python code run in
    the middle of an insertion, before the key is stored."""
    testcapi = pytest.importorskip("_testcapi")
    watcher = testcapi.add_dict_watcher(1)  # the kind whose calls raise
    watched, pending = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda _: pending and pending.pop()())

    def watch(d, action):
        pending[:] = [action]
        testcapi.watch_dict(watcher, d)
        watched.append(d)

    yield watch
    for d in watched:
        testcapi.unwatch_dict(watcher, d)
    testcapi.clear_dict_watcher(watcher)


@pytest.mark.parametrize("action", [
    lambda a: a.add_symbol("side"),
    lambda a: setattr(a, "length", 1),
    lambda a: setattr(a, "symbols", None),
    lambda a: setattr(a, "indexes", {"bb": 7}),
], ids=["registers another", "lowers length", "drops symbols", "replaces indexes"])
@pytest.mark.parametrize("make", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_new_str_symbols_tell_the_watchers_as_the_method_does(failing_watcher, action, make):
    # The watchers of an alphabet's table are told of every registration,
    # and the code they run sees it half done: the registration must go on
    # from there as add_symbol goes on.
    items = ["xx", "aa", "yy", "xx", "side", "zz"]
    b = registered("aa", "bb", "cc")
    failing_watcher(b.indexes, lambda: action(b))
    answers, loop_exc, k = reference("encode", b, make([fresh(s) for s in items]), -1)
    a = registered("aa", "bb", "cc")
    failing_watcher(a.indexes, lambda: action(a))
    result, bulk_exc = bulk("encode", a, make([fresh(s) for s in items]), -1)
    assert (type(bulk_exc), str(bulk_exc)) == (type(loop_exc), str(loop_exc))
    if loop_exc is None:
        assert result.tolist() == answers
    else:
        assert bulk_exc.__notes__ == [f"at item {k}"]
    assert (a.length, a.symbols, a.indexes) == (b.length, b.symbols, b.indexes)


# ---------------------------------------------------------------------------
# Re-entrant code run by hashes, comparisons and conversions


class Hook:
    """A symbol whose hash runs `action` (once) before hashing as `name`."""

    def __init__(self, name, action):
        self.name, self.action, self.done = name, action, False

    def __hash__(self):
        if not self.done:
            self.done = True
            self.action()
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Hook) and other.name == self.name

    def __repr__(self):
        return f"Hook({self.name})"


class IndexHook:
    """An index whose __int__ runs `action` (once) and gives `value`."""

    def __init__(self, value, action):
        self.value, self.action, self.done = value, action, False

    def __int__(self):
        if not self.done:
            self.done = True
            self.action()
        return self.value


def reentrant_cases():
    """(id, function, builder of (alphabet, items) for one run)."""

    def registers_another():
        a = registered("a")
        return a, ["b", Hook("h", lambda: a.add_symbol("side")), "c", "side"]

    def replaces_indexes():
        a = registered("a", "b")
        return a, ["a", Hook("h", lambda: setattr(a, "indexes", {"b": 0})), "a", "b"]

    def drops_symbols():
        a = registered("a", "b")
        return a, ["a", Hook("h", lambda: setattr(a, "symbols", None)), "b", "new"]

    def shrinks_the_input():
        a = Alphabet()
        items = ["a", "b", "c", "d", "e"]
        items.insert(1, Hook("h", lambda: items.__delitem__(slice(2, None))))
        return a, items

    def grows_the_input():
        a = Alphabet()
        items = ["a", "b"]
        items.insert(1, Hook("h", lambda: items.extend(["x", "y"])))
        return a, items

    def empties_the_input_and_drops_the_item():
        a = Alphabet()
        items = ["a"]
        items.append(Hook("h", lambda: items.clear()))
        items.append("b")
        return a, items

    def shortens_length():
        a = registered(*"abcd")
        return a, [3, IndexHook(1, lambda: setattr(a, "length", 1)), 0, 3]

    def drops_the_list_in_conversion():
        a = registered(*"abcd")
        return a, [0, IndexHook(1, lambda: setattr(a, "symbols", ["X", "Y"])), 1, 0]

    def grows_the_index_list():
        a = registered(*"abcd")
        items = [0]
        items.append(IndexHook(1, lambda: items.extend([2, 3])))
        return a, items

    def clears_the_index_list():
        a = registered(*"abcd")
        items = [0, 1]
        items.insert(1, IndexHook(2, lambda: items.clear()))
        return a, items

    return [
        ("hash registers another symbol", "encode", registers_another),
        ("hash registers another symbol (lookup)", "lookup", registers_another),
        ("hash replaces indexes", "encode", replaces_indexes),
        ("hash replaces indexes (lookup)", "lookup", replaces_indexes),
        ("hash drops symbols", "encode", drops_symbols),
        ("hash shrinks the input list", "encode", shrinks_the_input),
        ("hash grows the input list", "encode", grows_the_input),
        ("hash empties the input list", "encode", empties_the_input_and_drops_the_item),
        ("__int__ lowers length", "decode", shortens_length),
        ("__int__ replaces symbols", "decode", drops_the_list_in_conversion),
        ("__int__ grows the index list", "decode", grows_the_index_list),
        ("__int__ clears the index list", "decode", clears_the_index_list),
    ]


@pytest.mark.parametrize("case, name, build", reentrant_cases(), ids=[c[0] for c in reentrant_cases()])
@pytest.mark.parametrize("default", [None, "?"])
def test_reentrant_code(case, name, build, default):
    if name == "encode" or (name == "lookup" and default is None):
        default = -1
    elif name == "lookup":
        default = -5
    # Each run builds its own world: the hooks act on the objects they were
    # made with, so the two runs cannot share an alphabet copy.
    a, items = build()
    b, items_b = build()
    answers, loop_exc, k = reference(name, b, items_b, default)
    result, bulk_exc = bulk(name, a, items, default)
    assert (type(bulk_exc), str(bulk_exc)) == (type(loop_exc), str(loop_exc))
    if loop_exc is None:
        assert list(result) == answers
    assert (a.length, a.symbols) == (b.length, b.symbols)
    assert repr(a.indexes) == repr(b.indexes)


# ---------------------------------------------------------------------------
# The window of encode and lookup
#
# Over a list or tuple, the loops hash the exact str items a few places
# ahead of their turn and ask the processor for the slots, entries, keys and
# values their looks will read, where the table is larger than a share of
# the caches.  Whether the window runs or not, every answer, note, alphabet
# and call of Python code must be the loop's own, wherever among those items
# Python code changes the list or the alphabet.


@pytest.fixture(params=["on", "off"])
def window(request):
    before = mirel._bulk._str_window(request.param)
    yield request.param
    mirel._bulk._str_window(before)


def switched_off(*paths):
    """A mark that skips a test of one of the fast `paths` where
    MIREL_FAST_PATHS has switched it off: what it checks is then not there."""
    off = set(mirel._bulk._fast_paths()["switched_off"]) & set(paths)
    return pytest.mark.skipif(bool(off), reason=f"switched off by MIREL_FAST_PATHS: {', '.join(sorted(off))}")


@switched_off("str_peek", "str_window")
def test_the_window_passed_its_check():
    assert mirel._bulk._str_window() in ("size", "on", "off")


VOCABULARY = [f"w{i}" for i in range(300)]  # a table of two-byte slots


def window_items(n=120):
    """Fresh copies of registered symbols and of strangers, in an order
    that repeats some: each is found by its characters, not its identity."""
    return [fresh(VOCABULARY[(i * 37) % 300] if i % 5 else f"q{i % 40}") for i in range(n)]


def window_cases():
    """(id, builder of (alphabet, items, log) for one run, given the
    position of the item whose Python code runs)."""

    def acting(action):
        def build(at):
            log = []
            a = registered(*VOCABULARY)
            items = window_items()
            items.insert(at, Hook("h", lambda: action(a, items, at, log)))
            return a, items, log
        return build

    def replace_ahead(a, items, at, log):
        ahead = [logged_str(fresh(f"w{i}")) for i in range(3)] + [7, fresh("q3"), fresh("w1")]
        for x in ahead:
            if isinstance(x, LoggedStr):
                x.log = log
        items[at + 1:at + 30] = ahead * 5

    def mixed(at):
        # Str subclasses (whose hash is logged) and other symbols among the
        # exact str, at every distance from one another.
        log = []
        a = registered(*VOCABULARY)
        items = window_items()
        for i in range(at, len(items), 7):
            # Made from a str not hashed yet: its own hash is not cached.
            items[i] = logged_str(fresh(VOCABULARY[i]))
            items[i].log = log
        items[(at + 3) % len(items)] = 7
        return a, items, log

    def key_whose_eq_acts(at):
        # A key of the table hashing as the item at `at`: its __eq__ runs
        # when the method compares them, and cuts the list short.
        log = []
        items = window_items()

        class Acting(LoggedEq):
            __hash__ = LoggedEq.__hash__

            def __eq__(self, other):
                log.append(("eq", self.name, other))
                del items[at + 2:]
                return False
        a = registered(*VOCABULARY, Acting(items[at], log))
        return a, items, log

    return [
        ("replaces the items ahead", acting(replace_ahead)),
        ("deletes the items ahead", acting(lambda a, items, at, log: items.__delitem__(slice(at + 3, None)))),
        ("clears the list", acting(lambda a, items, at, log: items.clear())),
        ("grows the list", acting(lambda a, items, at, log: items.extend(window_items(60)))),
        ("grows the table", acting(lambda a, items, at, log: [a.add_symbol(f"g{i}") for i in range(3000)])),
        ("registers the strangers ahead",
         acting(lambda a, items, at, log: [a.add_symbol(f"q{i}") for i in range(40)])),
        ("replaces the table by a small one",
         acting(lambda a, items, at, log: setattr(a, "indexes", {"w74": 1, "q3": 2}))),
        ("empties the table", acting(lambda a, items, at, log: a.indexes.clear())),
        ("adds an int key to the table", acting(lambda a, items, at, log: a.indexes.__setitem__(5, 0))),
        ("drops the table", acting(lambda a, items, at, log: setattr(a, "indexes", None))),
        ("str subclasses among the str", mixed),
        ("a colliding key's __eq__ empties the list", key_whose_eq_acts),
    ]


def window_params():
    return [pytest.param(build, at, name, default, id=f"{case}-at{at}-{name}{default}")
            for case, build in window_cases()
            for at in (0, 5, 40, 117)
            for name, default in [("encode", -1), ("lookup", -7)]]


@pytest.mark.parametrize("build, at, name, default", window_params())
@pytest.mark.parametrize("make", [list, tuple], ids=["list", "tuple"])
def test_the_window_changes_nothing_python_code_sees(window, build, at, name, default, make):
    assert_bulk_is_the_loop(name, default, build(at), build(at), make)


@pytest.fixture
def sized_window():
    before = mirel._bulk._str_window("size")
    yield
    mirel._bulk._str_window(before)


def window_sized_symbols():
    """How many symbols make a table past the window's size: their keys and
    values alone take more."""
    return mirel._bulk._fast_paths()["str_window_bytes"] // 128 + 1


@functools.cache
def wide_vocabulary():
    return [f"v{i}" for i in range(window_sized_symbols())]


def sized_cases():
    """(id, symbols the alphabet starts with, action given the alphabet, its
    items and the log) run where the table's size chooses the window: the
    table crosses the size either way under the loop, or another call
    reads another table in between."""

    def grows_past(a, items, log):
        for s in wide_vocabulary():
            a.add_symbol(s)

    def nested_call(a, items, log):
        other = registered(*VOCABULARY)
        lookup(other, [fresh(f"w{i % 300}") for i in range(3000)])

    return [
        ("the table grows past the size", VOCABULARY, grows_past),
        ("the table is replaced by a small one", "wide",
         lambda a, items, log: setattr(a, "indexes", {"w74": 1, "q3": 2})),
        ("a nested call on a small table", "wide", nested_call),
        ("deletes the items ahead", "wide", lambda a, items, log: items.__delitem__(slice(len(items) // 2, None))),
    ]


@pytest.mark.parametrize("case, symbols, action", sized_cases(), ids=[c[0] for c in sized_cases()])
@pytest.mark.parametrize("at", [100, 1_300, 3_000, 7_500], ids=lambda at: f"at{at}")
@pytest.mark.parametrize("name, default", [("encode", -1), ("lookup", -7)])
def test_the_windows_choice_by_size_changes_nothing_python_code_sees(sized_window, case, symbols, action,
                                                                      at, name, default):
    def build():
        log = []
        a = registered(*(VOCABULARY + wide_vocabulary() if symbols == "wide" else symbols))
        items = window_items(8_000)
        items.insert(at, Hook("h", lambda: action(a, items, log)))
        return a, items, log
    assert_bulk_is_the_loop(name, default, build(), build(), list)


@pytest.mark.parametrize("case, build", [c for c in str_lookup_cases() if "slots" in c[0]],
                         ids=[c[0] for c in str_lookup_cases() if "slots" in c[0]])
@pytest.mark.parametrize("name, default", [("encode", -1), ("lookup", -1), ("lookup", -9)])
def test_the_window_reads_tables_of_every_slot_width(window, case, build, name, default):
    a, items, _ = build()
    b, items_b, _ = build()
    answers, _, _ = reference(name, b, items_b, default)
    assert bulk(name, a, items, default)[0].tolist() == answers
    assert (a.length, a.symbols) == (b.length, b.symbols)


def test_a_nested_call_in_a_dropped_symbols_del_leaves_no_table_behind(window):
    """The last reference to a symbol that get_index's call took out of the
    list is the loop's own (encode would keep the symbol registered): its
    __del__ runs when the loop lets it go, and a bulk call made there reads
    its own alphabet's table.  The outer loop must not answer its next str
    symbols from that table."""
    other = Alphabet()
    encode(other, ["x", "y", "z"])
    a = Alphabet()
    encode(a, ["p", "q", "x"])
    items = []

    class Dropped:
        def __hash__(self):
            items[1] = "p"
            return 1

        def __del__(self):
            lookup(other, ["x", "y"])

    items[:] = ["x", Dropped()] + ["x"] * 40
    assert lookup(a, items).tolist() == [2, -1] + [2] * 40


def clear_lists_holding(s, keep):
    """What Python code can do to any list that holds `s` first: empty it."""
    for o in gc.get_referrers(s):
        if type(o) is list and o is not keep and o and o[0] is s:
            o.clear()


def shrinking_cases():
    """(id, call given the alphabet and its first symbol): decode runs
    Python code while its result is half built, and that code empties every
    list it can reach that starts with the first symbol."""

    def index_int(a, s):
        return decode(a, [0, IndexHook(1, lambda: clear_lists_holding(s, a.symbols))] + [1] * 999), 1

    def after_a_long_run(a, s):
        hook = IndexHook(1, lambda: clear_lists_holding(s, a.symbols))
        return decode(a, [0] * 500 + [hook] + [1] * 500), 500

    def override(a, s):
        pending = [True]  # once: each search of the referrers scans every object

        class Hooked(Alphabet):
            def get_symbol(self, index):
                if index == 1 and pending:
                    pending.clear()
                    clear_lists_holding(s, self.symbols)
                return super().get_symbol(index)
        b = Hooked()
        b.symbols, b.indexes, b.length = a.symbols, a.indexes, a.length
        return decode(b, [0] + [1] * 1000), 1

    def length_hint(a, s):
        class Hinted(WildHint):
            def __length_hint__(self):
                clear_lists_holding(s, a.symbols)
                return 5
        return decode(a, Hinted([0] + [1] * 1000)), 1

    def generator(a, s):
        def indexes():
            yield 0
            clear_lists_holding(s, a.symbols)
            yield from [1] * 1000
        return decode(a, indexes()), 1

    return [
        ("an index's __int__", index_int),
        ("an index's __int__ after a long run", after_a_long_run),
        ("a get_symbol override", override),
        ("an iterator's __length_hint__", length_hint),
        ("a generator", generator),
    ]


@pytest.mark.parametrize("case, call", shrinking_cases(), ids=[c[0] for c in shrinking_cases()])
def test_python_code_cannot_reach_a_half_built_result(case, call):
    s, b = object(), fresh("bb")
    a = registered(s, b)
    result, first = call(a, s)
    assert len(result) == 1001
    assert all(x is s for x in result[:first]) and all(x is b for x in result[first:])
    assert gc.is_tracked(result)  # handed over whole, and to the collector


def spoil_new_int_arrays(known):
    """What Python code can do to any array('i') it finds that was not there
    before (`known`): overwrite its items and try to empty it."""
    for o in gc.get_objects():
        if type(o) is array.array and o.typecode == "i" and not any(o is k for k in known):
            o[:] = array.array("i", [-77]) * len(o)
            try:
                del o[:]
            except BufferError:
                pass


def spoiling_cases():
    """(id, call given a hook that spoils, expected result): encode and
    lookup run Python code while their array is half built."""

    def hashed(spoil):
        return encode(Alphabet(), ["a", "b", Hook("h", spoil), "c"] + ["d"] * 100)

    def hashed_lookup(spoil):
        return lookup(registered("a", "b", "c"), ["a", "b", Hook("h", spoil), "c"] * 30, -2)

    def override(spoil):
        class Hooked(Alphabet):
            def add_symbol(self, symbol):
                if symbol == "c":
                    spoil()
                return super().add_symbol(symbol)

        return encode(Hooked(), ["a", "b", "c", "c", "d"])

    def generator(spoil):
        def symbols():
            yield from ["a", "b"]
            spoil()
            yield from ["a", "c"]

        return encode(Alphabet(), symbols())

    def grown_generator(spoil):
        # Past a check point and several growths.
        def symbols():
            for i in range(5000):
                if i == 4500:
                    spoil()
                yield f"s{i % 3}"

        return lookup(registered("s0", "s1"), symbols())

    return [
        ("a symbol's __hash__", hashed, [0, 1, 2, 3] + [4] * 100),
        ("a symbol's __hash__ (lookup)", hashed_lookup, [0, 1, -2, 2] * 30),
        ("an add_symbol override", override, [0, 1, 2, 2, 3]),
        ("a generator", generator, [0, 1, 0, 2]),
        ("a generator after a check point", grown_generator, [0, 1, -1] * 1666 + [0, 1]),
    ]


@pytest.mark.parametrize("case, call, expected", spoiling_cases(), ids=[c[0] for c in spoiling_cases()])
def test_python_code_cannot_reach_a_half_built_array(case, call, expected):
    known = [o for o in gc.get_objects() if type(o) is array.array]
    result = call(lambda: spoil_new_int_arrays(known))
    assert result.tolist() == expected
    assert gc.is_tracked(result)


def symbol_run(n):
    return [f"s{i % 50}" for i in range(n)]


def shrunk_in_the_call(n):
    items = symbol_run(n)
    items.insert(0, Hook("h", lambda: items.__delitem__(slice(n // 2 + 1, None))))
    return items


def grown_in_the_call(n):
    items = symbol_run(n)
    items.insert(0, Hook("h", lambda: items.extend(symbol_run(n))))
    return items


RESULT_INPUTS = [
    ("list", symbol_run),
    ("tuple", lambda n: tuple(symbol_run(n))),
    ("generator", lambda n: gen(symbol_run(n))),  # no size known: grows as it goes
    ("list shrunk in the call", shrunk_in_the_call),
    ("list grown in the call", grown_in_the_call),
]


@pytest.mark.parametrize("name", ["encode", "lookup"])
@pytest.mark.parametrize("kind, make", RESULT_INPUTS, ids=[k for k, _ in RESULT_INPUTS])
# Around the first room made for a generator and the first check point.
@pytest.mark.parametrize("n", [0, 1, 8, 9, 4096, 4097, 20_000])
def test_the_result_is_an_array_like_any_other(name, kind, make, n):
    result, _ = assert_same(name, registered("s3", "x"), lambda: make(n))
    assert gc.is_tracked(result)
    # Resizable: no buffer of it is left out.
    result.append(12)
    result.extend(array.array("i", [5]) * 1000)
    assert result[-1001:] == array.array("i", [12] + [5] * 1000)
    del result[:]
    assert result == array.array("i")


# ---------------------------------------------------------------------------
# Alphabets larger than the caches
#
# decode takes the references of its output in one of two ways: one
# increment an item, or counted per index in a table, each symbol's count
# added once at the end of every run of indexes served from the record.  The
# table counts the first symbols only, one for every 32 items of the stream;
# the others take their references one by one.  A run of up to 4096 items
# counts in the table where the run before it put out a mix of immortal and
# mortal symbols (between an eighth and seven eighths immortal); the first
# run of a call, its first 256 items, takes a reference an item.
# Every object must end with exactly the references the loop over
# get_symbol would give it, whatever stops a run (a stranger, an index that
# converts, an __int__ that grows the alphabet beyond the table or replaces
# its list in the middle of the stream, in either way's run), and whichever
# way the runs take.

LARGE = 17_000
IMMORTAL = [None, 7, "a", True]  # immortal in this runtime: counts stand still
LENGTHS = {"short": 12_000, "long": 70_000}  # long: at least 4 items a symbol
# Many runs of the table, which counts half the symbols.
RETRIED = {"retried": 16 * LARGE + 20_000}
# Items inside the first run (a reference an item), inside the first that
# counts in the table, and later.
TRIAL_POINTS = {"in the first run": 150, "in the table's first run": 2_500, "later": 11_000}


def large_alphabet():
    a = Alphabet()
    for s in IMMORTAL + [fresh(f"s{i}") for i in range(LARGE - len(IMMORTAL))]:
        a.add_symbol(s)
    return a


def stream(n, top=LARGE):
    """Indexes that repeat (as a text's do), some out of range; every other
    one an immortal symbol's, as in a text's tokens."""
    return [0, 1, 2, 3] * 10 + [i // 2 % 4 if i % 2 else (i % 3001 * 7919) % (top + 40) - 20
                                for i in range(n)]


def mortal_only(n):
    """Indexes of mortal symbols only."""
    return [8 + i % 5 for i in range(n)]


def large_cases():
    """(id, containers, builder of (alphabet, indexes) for a stream of n)."""

    def plain(n):
        return large_alphabet(), stream(n)

    def float_inside(n):
        items = stream(n)
        items[6000] = 3.0
        return large_alphabet(), items

    def grows_the_alphabet(n):
        a = large_alphabet()
        items = stream(n, LARGE + 5000)
        items[100] = IndexHook(1, lambda: [a.add_symbol(fresh(f"n{i}")) for i in range(5000)])
        return a, items

    def replaces_the_list(n):
        a = large_alphabet()
        items = stream(n)
        # After the hook, only indexes the shorter list holds (or strangers).
        items[101:] = [x % 300 if x >= 0 else x for x in items[101:]]
        items[100] = IndexHook(2, lambda: setattr(a, "symbols", [fresh(f"r{i}") for i in range(300)]))
        return a, items

    def ends_in_a_str(n):
        return large_alphabet(), stream(n) + ["x"]

    def beyond_32_bits(n):
        items = stream(n)
        items[7000] = 2**40
        return large_alphabet(), items

    def shape_changes(n):
        # Mortal symbols only up to item 4096 and from 8192 to 12288: the
        # runs after them take a reference an item, those after the mix
        # between count in the table.
        items = stream(n)
        items[40:4_096] = mortal_only(4_056)
        items[8_192:12_288] = mortal_only(4_096)
        return large_alphabet(), items

    def hot_symbols(n):
        # One symbol at every other item and another at every eighth: the
        # first counted past 255 in every run of the table.
        items = stream(n)
        items[40::2] = [8] * len(items[40::2])
        items[41::8] = [9] * len(items[41::8])
        return large_alphabet(), items

    def grows_at(point, n):
        a = large_alphabet()
        items = stream(n, LARGE + 5000)
        items[point] = IndexHook(1, lambda: [a.add_symbol(fresh(f"n{i}")) for i in range(5000)])
        return a, items

    def replaces_at(point, n):
        a = large_alphabet()
        items = stream(n)
        items[point + 1:] = [x % 300 if x >= 0 else x for x in items[point + 1:]]
        items[point] = IndexHook(2, lambda: setattr(a, "symbols", [fresh(f"r{i}") for i in range(300)]))
        return a, items

    def beyond_the_shortened_list(n):
        # The list shrinks inside the table's first run, after the table
        # was made for the whole alphabet: an index the table counts but the
        # new list lacks must go to the method (which refuses it), not to
        # the table.
        a, items = replaces_at(TRIAL_POINTS["in the table's first run"], n)
        items[TRIAL_POINTS["in the table's first run"] + 100] = 1000
        return a, items

    every, objects_only = ["list", "tuple", "array i", "array q"], ["list", "tuple"]
    return [
        ("plain", every, plain),
        ("a float inside", objects_only, float_inside),
        ("__int__ grows the alphabet", objects_only, grows_the_alphabet),
        ("__int__ shortens the list", objects_only, replaces_the_list),
        ("a str at the end", objects_only, ends_in_a_str),
        ("an index beyond 32 bits", ["list", "array q"], beyond_32_bits),
        ("the mix changes from run to run", every, shape_changes),
        ("a symbol hundreds of times a run", every, hot_symbols),
        *((f"__int__ grows the alphabet {where}", ["list"], functools.partial(grows_at, point))
          for where, point in TRIAL_POINTS.items()),
        *((f"__int__ shortens the list {where}", ["tuple"], functools.partial(replaces_at, point))
          for where, point in TRIAL_POINTS.items()),
        ("an index beyond the list __int__ shortened in the table's run", objects_only,
         beyond_the_shortened_list),
    ]


def large_params():
    once = ("plain", "a float inside", "__int__ grows the alphabet", "__int__ shortens the list",
            "a str at the end", "an index beyond 32 bits", "a symbol hundreds of times a run")
    return [pytest.param(container, functools.partial(build, n), id=f"{case}-{container}-{length}")
            for case, containers, build in large_cases() for container in containers
            for length, n in (LENGTHS if case in once[1:] else {**LENGTHS, **RETRIED}).items()]


def reference_counts(objects):
    return {id(x): sys.getrefcount(x) for x in objects}


@pytest.mark.parametrize("container, build", large_params())
def test_large_alphabet_gives_every_symbol_its_references(container, build):
    a, items = build()
    b, items_b = build()
    make = {"list": list, "tuple": tuple,
            "array i": lambda s: array.array("i", s), "array q": lambda s: array.array("q", s)}[container]
    default = fresh("default")
    answers, loop_exc, _ = reference("decode", b, make(items_b), default)
    expected = [repr(x) for x in answers]
    del answers
    objects = list(a.symbols) + [default]
    held = a.symbols  # a hook replacing the list frees none of them
    before = reference_counts(objects)
    result, bulk_exc = bulk("decode", a, make(items), default)
    assert (type(bulk_exc), str(bulk_exc)) == (type(loop_exc), str(loop_exc))
    del bulk_exc  # its traceback holds the arguments
    assert [repr(x) for x in a.symbols] == [repr(x) for x in b.symbols]
    if loop_exc is None:
        assert [repr(x) for x in result] == expected
    uses = collections.Counter(id(x) for x in result or ())
    after = reference_counts(objects)
    gained = {i: after[i] - before[i] for i in before if after[i] != before[i]}
    assert gained == {i: n for i, n in uses.items() if before.get(i, 2**32) < 2**31}
    del result
    assert reference_counts(objects) == before
    del held


# ---------------------------------------------------------------------------
# Arguments: test_bulk_args.py

# ---------------------------------------------------------------------------
# The fast paths: each must keep answering what it is meant to answer, or
# the bulk functions are no faster than the loop and nothing else tells.

class OwnBytes(bytearray):
    def __iter__(self):
        return iter(bytes(self))


def logged_str(text):
    s = LoggedStr(text)
    s.log = []
    return s


def fast_path_cases():
    """(id, call, {counter: items it must add})."""
    a = registered("a", "b", "c")
    plain = registered("a", "b", cls=Sub)
    wide = registered(*(f"w{i}" for i in range(3000)))
    # Half of the symbols of a text's tokens are immortal (one-character
    # strings, interned names); the others are mortal.
    mortal = registered(fresh("ab"), fresh("cd"), fresh("ef"))
    mixed = registered("(", "a", fresh("ab"), fresh("cd"))
    mixed_wide = registered("(", *(fresh(f"w{i}") for i in range(3000)))
    wide_items = [fresh(s) for s in wide_vocabulary()]
    none = {"str_peeked": 0, "str_registered": 0, "str_windowed": 0, "record_served": 0, "buffer_read": 0,
            "decode_tallied": 0}
    return [
        ("lookup of str", lambda: lookup(a, ["a", "zz", "b"]), dict(none, str_peeked=3)),
        ("encode of known str", lambda: encode(a, ("c", "a")), dict(none, str_peeked=2)),
        ("encode of str from an iterator", lambda: encode(a, iter(["c", "a"])), dict(none, str_peeked=2)),
        # Both new symbols fit the list's and the table's room.
        ("encode of new str", lambda: encode(registered("a", "b"), ["x1", "a", "x2"]),
         dict(none, str_peeked=3, str_registered=2)),
        ("subclass without overrides", lambda: lookup(plain, ["a", "q"]), dict(none, str_peeked=2)),
        ("lookup of str subclasses", lambda: lookup(a, [logged_str("a")]), none),
        ("lookup with an override", lambda: lookup(registered("a", cls=RecordingSub), ["a"]), none),
        ("decode of a list", lambda: decode(a, [0, 2, 7, -1]), dict(none, record_served=4)),
        ("decode of a tuple", lambda: decode(a, (0, 2)), dict(none, record_served=2)),
        ("decode of an array", lambda: decode(a, array.array("i", [0, 1])), dict(none, record_served=2, buffer_read=2)),
        ("decode of bytes", lambda: decode(a, bytes([2, 1, 0])), dict(none, record_served=3, buffer_read=3)),
        ("decode of bools", lambda: decode(a, memoryview(bytes([0, 3])).cast("?")),
         dict(none, record_served=2, buffer_read=2)),
        ("decode of a bytearray subclass", lambda: decode(a, PlainBytes([1, 1])), dict(none, record_served=2, buffer_read=2)),
        ("decode of a NumPy array", lambda: decode(a, pytest.importorskip("numpy").array([2, 0], dtype="int32")),
         dict(none, record_served=2, buffer_read=2)),
        ("decode of a class iterating in Python", lambda: decode(a, OwnBytes([1, 1])), none),
        ("decode of an iterator", lambda: decode(a, iter([0, 1])), none),
        # The first run (256 items) takes a reference an item; those after
        # one that mixed immortal and mortal symbols count them in a table.
        ("decode of mortal symbols", lambda: decode(mortal, [0, 1, 2] * 4096), dict(none, record_served=12288)),
        ("decode of immortal symbols", lambda: decode(mixed, [0, 1] * 6144), dict(none, record_served=12288)),
        ("decode of mixed symbols", lambda: decode(mixed, [0, 2, 1, 3] * 3072),
         dict(none, record_served=12288, decode_tallied=12032)),
        ("decode of mixed symbols from an array", lambda: decode(mixed, array.array("i", [0, 3]) * 6144),
         dict(none, record_served=12288, buffer_read=12288, decode_tallied=12032)),
        # A mix of an eighth: 32 immortal items of the first 256.
        ("decode of an eighth of immortal symbols", lambda: decode(mixed, ([0] + [2] * 7) * 1024),
         dict(none, record_served=8192, decode_tallied=7936)),
        ("decode of less than an eighth of immortal symbols", lambda: decode(mixed, ([0] + [2] * 8) * 1024),
         dict(none, record_served=9216)),
        # 8192 / 32 symbols counted: index 2999 is beyond them.
        ("decode counts the first symbols of a large alphabet", lambda: decode(mixed_wide, [0, 2999] * 4096),
         dict(none, record_served=8192, decode_tallied=3968)),
        # The window runs on a table past its size, not on a small one.
        ("lookup on a table past the window's size",
         lambda: lookup(registered(*wide_vocabulary()), wide_items),
         dict(none, str_peeked=len(wide_items), str_windowed=len(wide_items))),
        ("lookup on a small table", lambda: lookup(a, ["a", "zz"] * 2500), dict(none, str_peeked=5000)),
    ]


@switched_off("str_peek")
def test_the_str_peek_is_on():
    assert mirel._bulk._fast_paths()["str_peek"] is True


# The fast paths that each counter's items take.
COUNTED_PATHS = {
    "str_peeked": ["str_peek"],
    "str_registered": ["str_peek", "str_window", "str_register"],
    "str_windowed": ["str_peek", "str_window"],
    "record_served": ["decode_record"],
    "buffer_read": ["decode_record", "decode_buffer"],
    "decode_tallied": ["decode_record"],
}


def fast_path_params():
    for case, call, expected in fast_path_cases():
        paths = [p for counter, n in expected.items() if n for p in COUNTED_PATHS[counter]]
        yield pytest.param(call, expected, id=case, marks=switched_off(*paths))


@pytest.mark.parametrize("call, expected", list(fast_path_params()))
def test_each_fast_path_answers_what_it_should(call, expected):
    # Twice: what a call does depends on its input alone, never on the calls
    # before it.
    for _ in range(2):
        before = mirel._bulk._fast_paths()
        call()
        after = mirel._bulk._fast_paths()
        assert {k: after[k] - before[k] for k in expected} == expected


SWITCHES_SCRIPT = """
import array, mirel, mirel._bulk
from mirel.alphabet import Alphabet
a = Alphabet()
a.add_symbol("a")
mirel.encode(a, ["a", "x", "y"])
mirel.lookup(a, ["x", "q"])
mirel.decode(a, [0, 1, 5])
mirel.decode(a, array.array("i", [1, 0]))
paths = mirel._bulk._fast_paths()
print(sorted(paths["switched_off"]))
print(sorted(k for k in ("str_peeked", "str_registered", "record_served", "buffer_read") if paths[k]))
"""
ALL_PATHS = ["arrow_direct", "arrow_grow", "arrow_probe", "decode_buffer", "decode_record", "str_peek", "str_register", "str_window"]
ALL_COUNTED = ["buffer_read", "record_served", "str_peeked", "str_registered"]


@pytest.mark.parametrize("value, off, counted", [
    ("", [], ALL_COUNTED),
    ("off", ALL_PATHS, []),
    ("str_register", ["str_register"], ["buffer_read", "record_served", "str_peeked"]),
    # The registration needs the window, the window the peek.
    ("str_window, decode_buffer", ["decode_buffer", "str_window"], ["record_served", "str_peeked"]),
    ("str_peek", ["str_peek"], ["buffer_read", "record_served"]),
    ("decode_record", ["decode_record"], ["str_peeked", "str_registered"]),
])
def test_each_fast_path_has_a_switch(run_python, monkeypatch, value, off, counted):
    monkeypatch.setenv("MIREL_FAST_PATHS", value)
    result = run_python(SWITCHES_SCRIPT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [repr(off), repr(counted)]


def test_an_unknown_switch_fails_the_import(run_python, monkeypatch):
    monkeypatch.setenv("MIREL_FAST_PATHS", "str_peek,decode_fast")
    result = run_python("import mirel._bulk")
    assert "ImportError: MIREL_FAST_PATHS: no fast path is named 'decode_fast'" in result.stderr


# ---------------------------------------------------------------------------
# Interruption and deep nesting

def interrupting_cases():
    """(id, call given an alphabet holding "x"): calls that only a signal
    ends, or that last long enough for one."""

    return [
        ("encode of an endless repeat", lambda a: encode(a, itertools.repeat("x"))),
        # No Python code runs for an item: only the bulk function's own
        # checks see the signal.
        ("encode of distinct symbols", lambda a: encode(a, map(chr, range(0x110000)))),
        ("lookup of an endless repeat", lambda a: lookup(a, itertools.repeat("x"))),
        ("lookup of an endless repeat of non-str", lambda a: lookup(a, itertools.repeat(5))),
        ("decode of an endless repeat", lambda a: decode(a, itertools.repeat(0))),
        ("decode of a long list", lambda a: decode(a, LONG_INDEXES)),
        ("decode of a long array", lambda a: decode(a, LONG_ARRAY)),
        ("encode of a long list", lambda a: encode(a, LONG_SYMBOLS)),
    ]


LONG_INDEXES = [0, 1, 5] * 2**21
LONG_ARRAY = array.array("i", LONG_INDEXES)
LONG_SYMBOLS = ["x", "y", 5] * 2**19


BULK_FUNCTIONS = (encode, lookup, decode)


@pytest.mark.parametrize("case, call", interrupting_cases(), ids=[c[0] for c in interrupting_cases()])
def test_a_signal_interrupts_a_long_call(case, call):
    a, k = interrupted_call(BULK_FUNCTIONS, lambda: registered("x"), call)
    assert k > 0 and k % 4096 == 0
    if "distinct" in case:
        # Items 0 .. k-1 applied, item k not.
        assert a.symbols == list(dict.fromkeys(["x"] + [chr(i) for i in range(k)]))


def reshape(np, items, how):
    with warnings.catch_warnings():
        # Setting either in place is deprecated, not gone.
        warnings.simplefilter("ignore", DeprecationWarning)
        if how == "shape":
            items.shape = (len(items) // 2, 2)
        else:
            items.dtype = np.int16


# (id, make the indexes, what a handler does to them once)
CHANGED_BUFFERS = [
    ("array i grown", lambda np, s: array.array("i", s), lambda np, x: x.append(5)),
    ("array q grown", lambda np, s: array.array("q", s), lambda np, x: x.extend([-5, 7, 10**12])),
    ("array i emptied", lambda np, s: array.array("i", s), lambda np, x: x.__delitem__(slice(None))),
    ("bytearray grown", lambda np, s: bytearray(v % 256 for v in s), lambda np, x: x.extend(b"\x01\x02")),
    ("bytearray cut", lambda np, s: bytearray(v % 256 for v in s), lambda np, x: x.__delitem__(slice(5000, None))),
    ("ndarray of another dtype", lambda np, s: np.array(s, dtype="int32"), lambda np, x: reshape(np, x, "dtype")),
    ("ndarray of two dimensions", lambda np, s: np.array(s, dtype="int32"), lambda np, x: reshape(np, x, "shape")),
]


@pytest.mark.parametrize("acting", [acting_inside, acting_from_thread], ids=["signal handler", "thread"])
@pytest.mark.parametrize("case, make, change", CHANGED_BUFFERS, ids=[c[0] for c in CHANGED_BUFFERS])
def test_a_buffer_changed_at_a_check_point_reads_as_the_loop_reads_it(case, make, change, acting):
    # decode lets go of a buffer wherever Python code may run (a signal
    # handler, another thread, a collection), so the change succeeds, and
    # the items after it are read as the per-item loop reads them: the
    # loop's iterator reads each item as the object holds it then.
    np = pytest.importorskip("numpy") if "ndarray" in case else None
    a = registered(*(f"s{i}" for i in range(300)))
    values = [i * 7 % 310 - 3 for i in range(3 * 4096 + 100)]
    box = []

    def change_once():
        if box[1:] == [False]:
            box[1] = True
            change(np, box[0])

    with acting(BULK_FUNCTIONS, change_once) as landed:
        for attempt in itertools.count():
            assert attempt < MAX_ATTEMPTS, "the change never came inside the call"
            items = make(np, values)
            box[:] = [items, False]
            before = list(items)
            landed.clear()
            result, exc = bulk("decode", a, items, "?")
            if landed:
                break
    after = list(items)

    def loop(indexes):
        answers, loop_exc, j = reference("decode", a, indexes, "?")
        return (answers, None) if loop_exc is None else (type(loop_exc), str(loop_exc), [f"at item {j}"])

    # Changed at a check point k: the items before it as they were, those
    # from k on as they are now.
    seen = [before[:k] + after[k:] for k in range(4096, len(before), 4096)]
    if acting is acting_from_thread:
        # The thread may have seen the call running and made its change
        # only once it had ended, or before the next one began.
        seen += [before, after]
    got = (result, None) if exc is None else (type(exc), str(exc), exc.__notes__)
    assert any(got == loop(indexes) for indexes in seen)


@pytest.mark.parametrize("name", ["encode", "lookup", "decode"])
def test_deep_nesting_raises_recursion_error(run_python, name):
    # Every level is a bulk call made by the __hash__ or __int__ of the item
    # before; on a thread's 4 MB stack the runtime's guard must stop it.
    # Under the address sanitizer every frame is larger, and the methods'
    # own nesting needs a larger stack too before the guard's count of
    # levels stops it.
    # The plain paths (every fast path switched off) take a little more
    # of it a level than the fast ones, which 4 MB only just hold.
    megabytes = 16 if "libasan" in os.environ.get("LD_PRELOAD", "") else 4
    if mirel._bulk._fast_paths()["switched_off"]:
        megabytes = max(megabytes, 8)
    result = run_python(textwrap.dedent(f"""
        import sys, threading
        from mirel import decode, encode, lookup
        from mirel.alphabet import Alphabet
        sys.setrecursionlimit(1_000_000)
        a = Alphabet()
        a.add_symbol("x")

        class Deep:
            def __init__(self, n):
                self.n = n
            def __hash__(self):
                if self.n:
                    {name}(a, [Deep(self.n - 1)])
                return self.n
            def __int__(self):
                if self.n:
                    decode(a, [Deep(self.n - 1)])
                return 0

        def run():
            try:
                {"decode" if name == "decode" else name}(a, [Deep(1_000_000)])
            except RecursionError:
                print("RecursionError")

        threading.stack_size({megabytes} << 20)
        t = threading.Thread(target=run)
        t.start()
        t.join()
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "RecursionError"


# ---------------------------------------------------------------------------
# The package


def test_importing_the_package_loads_no_extension(run_python):
    # The first import of mirel.alphabet claims the process for one
    # interpreter: it must stay the user's own act, not a side effect.
    result = run_python(
        "import sys, mirel\n"
        "print(sorted(m for m in sys.modules if m.startswith('mirel')))\n"
        "from mirel import decode\n"
        "print(sorted(m for m in sys.modules if m.startswith('mirel')), mirel.encode.__name__)\n"
        "print(hasattr(mirel, 'nothing'), 'lookup' in dir(mirel))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['mirel', 'mirel._version']",
        "['mirel', 'mirel._bulk', 'mirel._version', 'mirel.alphabet'] encode",
        "False True",
    ]


def test_package_exports_and_signatures():
    import inspect

    assert mirel.__all__ == ["decode", "encode", "lookup"]
    assert str(inspect.signature(encode)) == "(alphabet, symbols, /)"
    assert str(inspect.signature(lookup)) == "(alphabet, symbols, /, default=-1)"
    assert str(inspect.signature(decode)) == "(alphabet, indexes, /, default=None)"
    # The core module keeps its own surface: no functions of its own.
    core = importlib.import_module("mirel.alphabet")
    assert not [n for n, v in vars(core).items() if callable(v) and n != "Alphabet"]


# ---------------------------------------------------------------------------
# Property: random streams against the per-item methods

POOL = ["a", "b", "c", "d", 0, 1, 1.0, True, 2.5, None, (1, 2), frozenset({3})]
symbols_st = st.lists(
    st.one_of(
        st.sampled_from(POOL),
        st.text(alphabet="xyz", max_size=2),
        st.integers(-3, 3),
        st.just(["unhashable"]),
    ),
    max_size=25,
)
indexes_st = st.lists(
    st.one_of(
        st.integers(-3, 12),
        st.integers(-2**33, 2**33),
        st.sampled_from([True, 0.5, 2.9, -1.5, "0", None, 2**31, -2**31 - 1]),
    ),
    max_size=25,
)
inputs_st = st.sampled_from(["list", "tuple", "iterator", "array"])
ops_st = st.lists(
    st.one_of(
        st.tuples(st.just("encode"), symbols_st, inputs_st),
        st.tuples(st.just("lookup"), symbols_st, inputs_st),
        st.tuples(st.just("decode"), indexes_st, inputs_st),
    ),
    max_size=6,
)


def make_input(kind, items):
    if kind == "tuple":
        return tuple(items)
    if kind == "iterator":
        return iter(items)
    if kind == "array" and all(type(x) is int and -2**63 <= x < 2**63 for x in items):
        return array.array("q", items)
    return list(items)


@settings(max_examples=150, deadline=None)
@given(ops=ops_st, cls=st.sampled_from([Alphabet, RecordingSub, Sub]), default=st.sampled_from([None, "?", 7]))
def test_bulk_calls_match_the_per_item_methods(ops, cls, default):
    a = cls()
    for name, items, kind in ops:
        d = default if name == "decode" else (default if isinstance(default, int) else -1)
        if cls is RecordingSub:
            a.calls.clear()
        b = copy.deepcopy(a)
        answers, loop_exc, k = reference(name, b, items, d)
        result, bulk_exc = bulk(name, a, make_input(kind, items), d)
        if loop_exc is None:
            assert bulk_exc is None
            assert list(result) == answers
        else:
            assert (type(bulk_exc), str(bulk_exc)) == (type(loop_exc), str(loop_exc))
            assert bulk_exc.__notes__ == [f"at item {k}"]
        assert field_contents(a) == field_contents(b)
        if cls is RecordingSub:
            assert a.calls == b.calls
