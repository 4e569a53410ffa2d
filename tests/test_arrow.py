"""mirel.encode, lookup and decode over Arrow columns.

Every call over a column must do what the per-item loop over the column's
Python values does (``to_pylist()``: str for text, bytes for binary, None
for a null): the same answers, the same alphabet afterwards, the same
calls of an overriding method.  The columns come from each producer that
is installed (pyarrow, polars, pandas, DuckDB); the cases of a producer
that is missing skip.  Producers that misbehave are built here with ctypes
over the C data interface's structs.
"""

import ctypes
import functools
import gc
import os
import re
import subprocess
import sys

import pytest

import mirel
from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

from _alphabets import registered
from _inside import interrupted_call
from probes import OverridingSub, RecordingSub, assert_no_leak

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

try:
    import polars as pl
except ImportError:  # pragma: no cover - the cases skip
    pl = None
try:
    import pandas as pd
except ImportError:  # pragma: no cover
    pd = None
try:
    import duckdb
except ImportError:  # pragma: no cover
    duckdb = None


# ---------------------------------------------------------------------------
# The loop every call is compared with

def python_values(column):
    """The column's values as Arrow defines them as Python objects."""
    if hasattr(column, "__arrow_c_stream__"):
        return pa.chunked_array(column).to_pylist()
    return pa.array(column).to_pylist()


def loop(name, a, values, default=-1):
    if name == "encode":
        return [a.add_symbol(v) for v in values]
    answers = [a.get_index(v) for v in values]
    return [default if i == -1 else i for i in answers]


def call(name, a, column, default=-1):
    if name == "encode":
        return list(encode(a, column))
    return list(lookup(a, column, default))


def assert_same(name, make_alphabet, column, default=-1):
    values = python_values(column)
    a, b = make_alphabet(), make_alphabet()
    before = a.length
    assert call(name, a, column, default) == loop(name, b, values, default)
    assert a.symbols == b.symbols and a.indexes == b.indexes and a.length == b.length
    # The symbols the call registered are exactly str, bytes or None.
    assert {type(s) for s in a.symbols[before:]} <= {str, bytes, type(None)}


# ---------------------------------------------------------------------------
# Columns: layouts x nulls x slices x chunking x producers

WORDS = ["the", "", "héllo", "a much longer value than twelve bytes", "the", "x", "", "naïve", "x", "the"]

TEXT_TYPES = ["string", "large_string", "string_view"]
BINARY_TYPES = ["binary", "large_binary", "binary_view"]


def values_for(type_name, nulls):
    words = [w.encode() for w in WORDS] if "binary" in type_name else list(WORDS)
    if nulls:
        words[2] = words[7] = None
    return words


def arrow_column(type_name, nulls, shape):
    """A pyarrow column of `type_name` in the `shape` asked for."""
    arr = pa.array(values_for(type_name, nulls), type=getattr(pa, type_name)())
    if shape == "plain":
        return arr
    if shape == "sliced":
        return arr.slice(3, 6)
    if shape == "chunked":
        return pa.chunked_array([arr.slice(0, 4), arr.slice(4, 0), arr.slice(4)])
    if shape.startswith("dictionary"):
        index = shape.split("-")[1]
        d = arr.dictionary_encode()
        d = pa.DictionaryArray.from_arrays(d.indices.cast(index), d.dictionary)
        return d.slice(1) if "sliced" in shape else d
    if shape == "chunked-dictionaries":
        # Each chunk with a dictionary of its own, in another order.
        first = arr.slice(0, 5).dictionary_encode()
        second = arr.slice(5).dictionary_encode()
        return pa.chunked_array([first, second])
    raise AssertionError(shape)


SHAPES = [
    "plain",
    "sliced",
    "chunked",
    "dictionary-int8",
    "dictionary-uint8",
    "dictionary-int16-sliced",
    "dictionary-uint32",
    "dictionary-int64",
    "dictionary-uint64",
    "chunked-dictionaries",
]


def filled():
    """An alphabet that already holds some of the words, and others."""
    return registered("x", b"x", "elsewhere", None, "the", b"")


ALPHABETS = [pytest.param(Alphabet, id="empty"), pytest.param(filled, id="filled")]


@pytest.mark.parametrize("make_alphabet", ALPHABETS)
@pytest.mark.parametrize("name, default", [("encode", -1), ("lookup", -1), ("lookup", 99)])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("nulls", [False, True], ids=["no-nulls", "nulls"])
@pytest.mark.parametrize("type_name", TEXT_TYPES + BINARY_TYPES)
def test_pyarrow_columns_equal_the_loop(type_name, nulls, shape, name, default, make_alphabet):
    assert_same(name, make_alphabet, arrow_column(type_name, nulls, shape), default)


def other_producers():
    """(id, make a column of WORDS with nulls, or None where not installed)."""
    words = values_for("string", True)
    cases = [
        ("polars-str", lambda: pl.Series(words) if pl else None),
        ("polars-binary", lambda: pl.Series(values_for("binary", True)) if pl else None),
        ("polars-categorical", lambda: pl.Series(words, dtype=pl.Categorical) if pl else None),
        ("polars-sliced", lambda: pl.Series(words)[3:] if pl else None),
        ("pandas-str", lambda: pd.Series(words, dtype="str") if pd else None),
        ("pandas-arrow-large-string", lambda: pd.Series(words, dtype=pd.ArrowDtype(pa.large_string())) if pd else None),
        ("pandas-arrow-extension-array", lambda: pd.array(words, dtype=pd.ArrowDtype(pa.string())) if pd else None),
        ("pandas-categorical-arrow", lambda: pd.Series(pa.array(words).dictionary_encode(), dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))) if pd else None),
        ("duckdb", lambda: duckdb.sql("select * from (values ('the'), (null), ('héllo'), ('the'), ('')) t(w)").to_arrow_table().column(0) if duckdb else None),
    ]
    return cases


@pytest.mark.parametrize("make_alphabet", ALPHABETS)
@pytest.mark.parametrize("name, default", [("encode", -1), ("lookup", 7)])
@pytest.mark.parametrize("case, make", other_producers(), ids=[c for c, _ in other_producers()])
def test_other_producers_equal_the_loop(case, make, name, default, make_alphabet):
    column = make()
    if column is None:
        pytest.skip(f"{case.split('-')[0]} is not installed")
    assert_same(name, make_alphabet, column, default)


@pytest.mark.skipif(pd is None, reason="pandas is not installed")
def test_a_pandas_series_gives_none_where_iterating_it_gives_nan():
    s = pd.Series(["a", None, "b"], dtype="str")
    assert any(v != v for v in s)  # NaN, which iterating registers
    a = Alphabet()
    assert list(encode(a, s)) == [0, 1, 2]
    assert a.symbols == ["a", None, "b"]


def test_a_dictionary_registers_only_the_values_used_in_first_appearance_order():
    column = pa.DictionaryArray.from_arrays(
        pa.array([3, 1, None, 3, 0], type=pa.int8()), pa.array(["d0", "d1", "unused", "d3"])
    )
    a = Alphabet()
    assert list(encode(a, column)) == [0, 1, 2, 0, 3]
    assert a.symbols == ["d3", "d1", None, "d0"]


def test_a_dictionary_with_a_repeated_or_null_value_maps_them_as_the_loop_does():
    column = pa.DictionaryArray.from_arrays(
        pa.array([0, 1, 2, 3, 0], type=pa.int32()), pa.array(["v", None, "v", "w"])
    )
    assert_same("encode", Alphabet, column)
    assert_same("lookup", filled, column, -5)


@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_an_empty_column_gives_an_empty_array(name):
    a = Alphabet()
    for column in [pa.array([], type=pa.string()), pa.chunked_array([], type=pa.string())]:
        result = getattr(mirel, name)(a, column)
        assert result.typecode == "i" and len(result) == 0
    assert a.length == 0


def test_text_and_binary_with_the_same_bytes_stay_apart():
    a = Alphabet()
    assert list(encode(a, pa.array(["ab"]))) == [0]
    assert list(encode(a, pa.array([b"ab"]))) == [1]
    assert list(lookup(a, pa.array(["ab", "zz"], type=pa.string_view()))) == [0, -1]
    assert a.symbols == ["ab", b"ab"]


# ---------------------------------------------------------------------------
# The alphabet's own methods, and Python code that runs during the call

@pytest.mark.parametrize("shape", ["plain", "chunked", "dictionary-int16-sliced"])
@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_an_override_is_called_once_per_item_with_the_python_value(name, shape):
    column = arrow_column("string", True, shape)
    a, b = RecordingSub(), RecordingSub()
    assert call(name, a, column) == loop(name, b, python_values(column))
    assert a.calls == b.calls
    assert all(type(v) in (str, type(None)) for _, v in a.calls)


def test_decode_calls_an_override_for_each_value_but_not_for_a_null():
    a = RecordingSub()
    for s in "abc":
        Alphabet.add_symbol(a, s)
    assert decode(a, pa.array([2, None, 0, 9], type=pa.uint16()), "?") == ["c", "?", "a", "?"]
    assert a.calls == [("symbol", 2), ("symbol", 0), ("symbol", 9)]


class Key:
    """A key whose equality is Python code: equal to the str it wraps."""

    def __init__(self, text, on_eq=None):
        self.text, self.on_eq = text, on_eq

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if self.on_eq is not None:
            self.on_eq()
        return self.text == (other.text if isinstance(other, Key) else other)


@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_keys_whose_equality_is_python_code_give_the_loops_answers(name):
    column = pa.array(["k", "m", "k", None, "m"])
    assert_same(name, lambda: registered(Key("k"), "m"), column, -2)


def test_a_key_that_changes_the_alphabet_from_its_equality_is_seen_after_the_call():
    # The call asks about "k" once, sees the alphabet change under that
    # question, and asks again about everything it had answered.
    a = registered("m", "k2")

    def renumber():
        a.indexes["m"] = 7

    a.indexes[Key("k", renumber)] = 1
    del a.indexes["k2"]
    result = list(lookup(a, pa.array(["m", "k", "m"])))
    assert result == [0, 1, 7]


class ChunkSource:
    """A stream of the chunks of a pyarrow ChunkedArray whose get_next runs
    Python code first (`between(i)` before chunk i)."""

    def __init__(self, chunked, between):
        self.chunked, self.between = chunked, between

    def __arrow_c_stream__(self, requested_schema=None):
        # Kept: the capsule points into it.
        self.stream = ctypes_stream(self.chunked.type, list(self.chunked.chunks), before_next=self.between)
        return self.stream.capsule()


@pytest.mark.parametrize("name", ["encode", "lookup"])
@pytest.mark.parametrize("change", [
    "renumber", "replace-dict", "lengthen", "register-elsewhere",
])
@pytest.mark.parametrize("shape", ["chunked", "dictionaries"])
def test_changes_between_chunks_are_seen(name, change, shape):
    words = ["a", "b", "a", "c"]
    chunked = pa.chunked_array([pa.array(words), pa.array(words[::-1])])
    if shape == "dictionaries":
        chunked = pa.chunked_array([c.dictionary_encode() for c in chunked.chunks])

    def make_change(a):
        if change == "renumber":
            a.indexes["a"] = 5
        elif change == "replace-dict":
            a.indexes = {"b": 3, "c": 4}
        elif change == "lengthen":
            a.length += 2
        else:
            a.add_symbol("c")

    def run(a, bulk):
        if bulk:
            return call(name, a, ChunkSource(chunked, lambda i: i == 1 and make_change(a)))
        first, second = (c.to_pylist() for c in chunked.chunks)
        answers = loop(name, a, first)
        make_change(a)
        return answers + loop(name, a, second)

    a, b = registered("a", "b"), registered("a", "b")
    assert run(a, True) == run(b, False)
    assert (a.symbols, a.indexes, a.length) == (b.symbols, b.indexes, b.length)


# ---------------------------------------------------------------------------
# decode from Arrow integers

INT_TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]


@pytest.mark.parametrize("shape", ["plain", "sliced", "chunked"])
@pytest.mark.parametrize("type_name", INT_TYPES)
@pytest.mark.parametrize("default", [None, "?"])
def test_decode_of_integer_columns(type_name, shape, default):
    a = registered("a", "b", "c")
    values = [0, 2, None, 1, 5, 0, None, 2]
    if type_name.startswith("int"):
        values[4] = -1
    arr = pa.array(values, type=getattr(pa, type_name)())
    column = {"plain": arr, "sliced": arr.slice(2, 5), "chunked": pa.chunked_array([arr.slice(0, 3), arr.slice(3)])}[shape]
    expected = [default if i is None else a.get_symbol(i) for i in python_values(column)]
    expected = [default if s is None else s for s in expected]
    assert decode(a, column, default) == expected


def test_decode_of_a_uint64_beyond_int64_fails_as_get_symbol_fails():
    a = registered("a")
    with pytest.raises(OverflowError) as info:
        decode(a, pa.array([0, None, 2**63], type=pa.uint64()))
    assert info.value.__notes__ == ["at item 2"]


@pytest.mark.skipif(
    "decode_buffer" in mirel._bulk._fast_paths()["switched_off"],
    reason="switched off by MIREL_FAST_PATHS",
)
def test_numpy_arrays_keep_their_buffer_path():
    np = pytest.importorskip("numpy")
    a = registered("a", "b")
    before = mirel._bulk._fast_paths()["buffer_read"]
    assert decode(a, np.array([1, 0, 7], dtype=np.int16), "?") == ["b", "a", "?"]
    assert mirel._bulk._fast_paths()["buffer_read"] == before + 3


@pytest.mark.skipif(pl is None, reason="polars is not installed")
def test_decode_of_a_polars_series_with_nulls():
    a = registered("a", "b")
    assert decode(a, pl.Series([1, None, 0], dtype=pl.UInt8), "-") == ["b", "-", "a"]


# ---------------------------------------------------------------------------
# Columns of other types, and NumPy strings

@pytest.mark.parametrize("name, column, shown", [
    ("encode", pa.array([1, 2]), "'l' (int64)"),
    ("lookup", pa.array([1.5]), "'g' (float64)"),
    ("encode", pa.array([[1]]), "'+l' (list)"),
    ("encode", pa.array([1, 2]).dictionary_encode(), "'l' (int64) in a dictionary"),
    ("decode", pa.array(["a"]), "'u' (string)"),
    ("decode", pa.array([1]).dictionary_encode(), "'l' (int64) in a dictionary"),
])
def test_other_types_are_refused_naming_the_format(name, column, shown):
    a = Alphabet()
    with pytest.raises(TypeError, match=re.escape(f"type {shown}")):
        getattr(mirel, name)(a, column)
    assert a.length == 0


def test_numpy_string_arrays_pass_as_their_tolist_values():
    np = pytest.importorskip("numpy")
    a = Alphabet()
    for arr in [np.array(["x", "yy", "x"]), np.array([b"x", b"yy"], dtype="S")]:
        assert list(encode(a, arr.tolist())) == [a.get_index(v) for v in arr.tolist()]
    assert [type(s) for s in a.symbols] == [str, str, bytes, bytes]


# ---------------------------------------------------------------------------
# Producers that misbehave, built over the C data interface with ctypes

class Schema(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
        ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64), ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
    ]


class Array(ctypes.Structure):
    _fields_ = [
        ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
        ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64), ("buffers", ctypes.c_void_p),
        ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Schema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Array))
GET_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class Stream(ctypes.Structure):
    _fields_ = [
        ("get_schema", GET_SCHEMA), ("get_next", GET_NEXT), ("get_last_error", GET_ERROR),
        ("release", RELEASE), ("private_data", ctypes.c_void_p),
    ]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def moved(capsule, name, struct):
    """The struct in a producer's capsule, moved out (the capsule's copy
    marked released)."""
    address = _capsule_pointer(capsule, name)
    out = struct()
    ctypes.memmove(ctypes.addressof(out), address, ctypes.sizeof(struct))
    struct.from_address(address).release = None
    return out


class Counted:
    """Releases that count their calls and then run the producer's own."""

    def __init__(self):
        self.calls = {}
        self._keep = []

    def wrap(self, struct, label):
        own = RELEASE(struct.release) if struct.release else None
        self.calls[label] = 0

        def release(address):
            self.calls[label] += 1
            if own is not None:
                own(address)
            type(struct).from_address(address).release = None

        fn = RELEASE(release)
        self._keep.append(fn)
        struct.release = ctypes.cast(fn, ctypes.c_void_p).value
        return struct


class ctypes_stream:
    """A stream over pyarrow chunks of `type`, which fails where told and
    counts every release."""

    def __init__(self, type_, chunks, fail_at=None, code=5, message=b"the source broke",
                 schema_fails=False, before_next=None):
        self.counted = Counted()
        self.schema = moved(type_.__arrow_c_schema__(), b"arrow_schema", Schema)
        self.chunks = [moved(c.__arrow_c_array__()[1], b"arrow_array", Array) for c in chunks]
        for i, c in enumerate(self.chunks):
            self.counted.wrap(c, f"chunk {i}")
        self.counted.wrap(self.schema, "schema")
        self.given = 0
        self.message = None if message is None else ctypes.create_string_buffer(message)

        def get_schema(_, out):
            if schema_fails:
                return code
            out[0] = self.schema
            self.schema.release = None  # moved to the consumer
            return 0

        def get_next(_, out):
            if before_next is not None:
                before_next(self.given)
            if self.given == fail_at:
                return code
            if self.given == len(self.chunks):
                out[0].release = None
            else:
                out[0] = self.chunks[self.given]
                self.chunks[self.given].release = None
            self.given += 1
            return 0

        def release(_):
            self.counted.calls["stream"] += 1
            self.struct.release = RELEASE()

        self._fns = [GET_SCHEMA(get_schema), GET_NEXT(get_next), GET_ERROR(lambda _: None if self.message is None else ctypes.addressof(self.message)), RELEASE(release)]
        self.struct = Stream(*self._fns, None)
        self.counted.calls["stream"] = 0

    def capsule(self):
        return _capsule_new(ctypes.addressof(self.struct), b"arrow_array_stream", None)

    def releases(self):
        return self.counted.calls


class Exports:
    """An object whose class exports the given stream."""

    def __init__(self, stream):
        self.stream = stream

    def __arrow_c_stream__(self, requested_schema=None):
        return self.stream.capsule()


TWO_CHUNKS = [pa.array(["a", "b", None]), pa.array(["b", "c"])]


@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_a_well_behaved_stream_releases_each_struct_once(name):
    stream = ctypes_stream(pa.string(), TWO_CHUNKS)
    a = Alphabet()
    assert call(name, a, Exports(stream)) == loop(name, Alphabet(), ["a", "b", None, "b", "c"])
    assert stream.releases() == {"chunk 0": 1, "chunk 1": 1, "schema": 1, "stream": 1}


@pytest.mark.parametrize("fail_at, applied", [(0, []), (1, ["a", "b", None])])
def test_a_failing_get_next_raises_its_error_after_the_items_before(fail_at, applied):
    stream = ctypes_stream(pa.string(), TWO_CHUNKS, fail_at=fail_at)
    a = Alphabet()
    with pytest.raises(OSError, match="the source broke") as info:
        encode(a, Exports(stream))
    assert info.value.__notes__ == [f"at item {len(applied)}"]
    assert a.symbols == applied
    # A chunk never handed over is the producer's to release.
    chunks = {f"chunk {i}": int(i < fail_at) for i in range(2)}
    assert stream.releases() == {**chunks, "schema": 1, "stream": 1}


def test_a_failing_get_schema_raises_and_releases_the_stream():
    stream = ctypes_stream(pa.string(), TWO_CHUNKS, schema_fails=True, message=None)
    with pytest.raises(OSError, match="its schema"):
        encode(Alphabet(), Exports(stream))
    assert stream.releases()["stream"] == 1


@pytest.mark.parametrize("name, type_", [("encode", pa.int64()), ("decode", pa.string())])
def test_a_schema_of_the_wrong_type_is_refused_and_released(name, type_):
    chunks = [pa.array([1, 2])] if type_ == pa.int64() else TWO_CHUNKS
    stream = ctypes_stream(type_, chunks)
    with pytest.raises(TypeError):
        getattr(mirel, name)(Alphabet(), Exports(stream))
    calls = stream.releases()
    assert calls["schema"] == 1 and calls["stream"] == 1
    assert all(calls[f"chunk {i}"] == 0 for i in range(len(chunks)))


class ArrayExport:
    def __init__(self, result):
        self.result = result

    def __arrow_c_array__(self, requested_schema=None):
        return self.result


@pytest.mark.parametrize("result, message", [
    (None, "tuple of two PyCapsules"),
    ((1, 2), "PyCapsule named 'arrow_schema'"),
    (pa.array(["a"]).__arrow_c_array__()[::-1], "PyCapsule named 'arrow_schema'"),
])
def test_a_wrong_array_export_is_refused(result, message):
    with pytest.raises(TypeError, match=message):
        encode(Alphabet(), ArrayExport(result))


def test_a_stream_export_of_the_wrong_kind_is_refused():
    class Wrong:
        def __arrow_c_stream__(self, requested_schema=None):
            return pa.array(["a"]).__arrow_c_array__()[1]

    with pytest.raises(TypeError, match="arrow_array_stream"):
        encode(Alphabet(), Wrong())


def test_the_array_export_is_released_once_on_success_and_failure():
    counted = Counted()

    class Export:
        def __init__(self, arr):
            self.arr = arr

        def __arrow_c_array__(self, requested_schema=None):
            schema, array = self.arr.__arrow_c_array__()
            s = counted.wrap(moved(schema, b"arrow_schema", Schema), "schema")
            c = counted.wrap(moved(array, b"arrow_array", Array), "array")
            self.kept = (s, c)
            return (_capsule_new(ctypes.addressof(s), b"arrow_schema", None),
                    _capsule_new(ctypes.addressof(c), b"arrow_array", None))

    assert list(encode(Alphabet(), Export(pa.array(["a", "b"])))) == [0, 1]
    assert counted.calls == {"schema": 1, "array": 1}
    with pytest.raises(TypeError):
        encode(Alphabet(), Export(pa.array([1])))
    assert counted.calls == {"schema": 1, "array": 1}


def int32s(*values):
    return pa.py_buffer(bytes((ctypes.c_int32 * len(values))(*values)))


def broken_offsets():
    return pa.Array.from_buffers(pa.string(), 2, [None, int32s(0, 5, 2), pa.py_buffer(b"hello")])


def broken_view():
    # "ab" inline, then 20 bytes from data buffer 3, which there is not.
    views = int32s(2, int.from_bytes(b"ab", "little"), 0, 0, 20, 0, 3, 0)
    return pa.Array.from_buffers(pa.string_view(), 2, [None, views, pa.py_buffer(b"x" * 32)])


def bad_index(i):
    return lambda: pa.DictionaryArray.from_arrays(pa.array([0, i], pa.int8()), pa.array(["a"]), safe=False)


@pytest.mark.parametrize("column, error, message, first", [
    (broken_offsets, ValueError, "malformed Arrow array", "hello"),
    (broken_view, ValueError, "malformed Arrow array", "ab"),
    (bad_index(4), IndexError, "dictionary index 4 out of range", "a"),
    (bad_index(-1), IndexError, "dictionary index -1 out of range", "a"),
    (lambda: pa.Array.from_buffers(pa.string(), 2, [None, int32s(0, 1, 2), pa.py_buffer(b"a\xff")]),
     UnicodeDecodeError, "utf-8", "a"),
], ids=["offsets", "view", "index-beyond", "index-negative", "invalid-utf8"])
def test_malformed_columns_fail_at_their_item(column, error, message, first):
    a = Alphabet()
    with pytest.raises(error, match=message) as info:
        encode(a, column())
    assert info.value.__notes__ == ["at item 1"]
    assert a.symbols == [first]


# ---------------------------------------------------------------------------
# Leaks: reference counts and memory blocks back where they were

class ArrowWorld:
    def __init__(self):
        self.a = registered("alpha", "beta", None)
        self.sub = OverridingSub()
        self.words = pa.array(["alpha", "gamma", None, "beta", "gamma", "héllo"] * 3)
        self.view = pa.chunked_array([self.words.slice(0, 5).cast(pa.string_view()), self.words.slice(5).cast(pa.string_view())])
        self.dictionary = self.words.dictionary_encode()
        self.binary = self.words.cast(pa.binary())
        self.ints = pa.array([0, None, 2, 9], pa.uint8())
        self.broken = broken_offsets()
        self.default = object()

    def watched(self):
        return [self.a, self.a.indexes, self.a.symbols, *self.a.symbols, self.sub, self.default]


LEAK_CASES = [
    ("encode into a new alphabet", lambda w: encode(Alphabet(), w.words), None),
    ("encode views", lambda w: encode(w.a, w.view), None),
    ("encode dictionary", lambda w: encode(w.a, w.dictionary), None),
    ("lookup binary", lambda w: lookup(w.a, w.binary, 7), None),
    ("lookup override", lambda w: lookup(w.sub, w.words), None),
    ("decode", lambda w: decode(w.a, w.ints, w.default), None),
    ("encode malformed", lambda w: encode(Alphabet(), w.broken), ValueError),
    ("encode refused", lambda w: encode(w.a, w.ints), TypeError),
]


@pytest.mark.usefixtures("quick_collections")
@pytest.mark.parametrize("operation, raises", [c[1:] for c in LEAK_CASES], ids=[c[0] for c in LEAK_CASES])
def test_no_leak(operation, raises):
    w = ArrowWorld()
    if raises is None:
        operation(w)
    else:
        with pytest.raises(raises):
            operation(w)
    assert_no_leak(operation, w, w.watched(), 200, 1000)


# ---------------------------------------------------------------------------
# The value table's hash: keyed by the process's hash secret, and spread
# over the bits that place a slot even for values that differ little

def _value_families():
    tokens = [f"tok{i:07d}".encode() for i in range(2**14)]
    one_byte = [
        bytes(n)[:at] + bytes([b]) + bytes(n)[at + 1:]
        for n in (1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48)
        for at in range(n)
        for b in (1, 2, 3, 0x80, 0xFF)
    ]
    return {
        "tokens": tokens,
        "one byte apart": one_byte,
        "zeros of each length": [bytes(n) for n in range(300)],
        "a long shared prefix": [b"x" * 40 + i.to_bytes(2, "big") for i in range(2**14)],
        "integers": [i.to_bytes(8, "little") for i in range(2**14)],
        "text of every length": [
            ("é" * i + str(j)).encode() for i in range(20) for j in range(800)
        ],
    }


_FAMILIES = _value_families()


@pytest.mark.parametrize("family", sorted(_FAMILIES))
def test_the_value_hash_tells_values_apart_and_spreads_them(family):
    values = list(dict.fromkeys(_FAMILIES[family]))
    hashes = [mirel._bulk._value_hash(v) for v in values]
    assert len(set(hashes)) == len(values)
    # A slot is placed by the bits from 33 up: the low end of them for a
    # small table, up to the top for a large one.
    mean = len(values) / 1024
    for bucket in (lambda h: (h >> 33) & 1023, lambda h: h >> 54):
        counts = [0] * 1024
        for h in hashes:
            counts[bucket(h)] += 1
        assert max(counts) <= mean + 8 * mean**0.5 + 8


@pytest.mark.skipif(
    "arrow_direct" in mirel._bulk._fast_paths()["switched_off"],
    reason="switched off by MIREL_FAST_PATHS",
)
def test_the_direct_arrow_loop_is_on():
    assert mirel._bulk._fast_paths()["arrow_direct"] is True


@pytest.mark.parametrize("name", ["encode", "lookup"])
@pytest.mark.parametrize("filled", [False, True], ids=["empty", "filled"])
def test_a_column_whose_table_outgrows_the_caches_equals_the_loop(name, filled):
    # Values answered on the spot while the call's table is small, then
    # staged once it is not, with values seen on both sides of the change
    # and a null among them.
    values = [f"v{i % 3000}" if i % 977 else None for i in range(12000)]
    values = values[::2] + values[1::2][::-1]
    column = pa.array(values)
    a, b = Alphabet(), Alphabet()
    if filled:
        for x in (a, b):
            encode(x, [f"v{i}" for i in range(0, 3000, 3)])
    assert list(getattr(mirel, name)(a, column)) == loop(name, b, values)
    assert a.symbols == b.symbols


@pytest.mark.parametrize("name", ["encode", "lookup"])
@pytest.mark.parametrize("shape", ["plain", "dictionary", "chunked"])
def test_a_table_grown_many_times_equals_the_loop(name, shape):
    # The call's table doubles again and again (in place, or by a copy with
    # that path switched off): every value placed before each growth must
    # still be found after it, repeats coming back in another order.
    values = [f"g{(i * 7919) % 40000}" if i % 1013 else None for i in range(40000)]
    values = values + values[::-3]
    column = pa.array(values)
    if shape == "dictionary":
        column = column.dictionary_encode()
    elif shape == "chunked":
        column = pa.chunked_array([column.slice(0, 25000), column.slice(25000)])
    a, b = Alphabet(), Alphabet()
    for x in (a, b):
        encode(x, [f"g{i}" for i in range(0, 40000, 5)])
    before = mirel._bulk._fast_paths()
    assert list(getattr(mirel, name)(a, column)) == loop(name, b, values)
    assert a.symbols == b.symbols
    after = mirel._bulk._fast_paths()
    # A value the table lost in growing would be looked up again.
    assert after["arrow_probed"] - before["arrow_probed"] <= 8000
    grown = after["arrow_grown"] - before["arrow_grown"]
    if mirel._bulk._fast_paths()["arrow_grow"] and shape != "dictionary":
        assert grown > 0
    else:
        # A dictionary column's table is sized once for its dictionary.
        assert grown == 0


@pytest.mark.parametrize("count", [1, 1000, 5000, 70000])
def test_the_call_table_keeps_every_value_through_its_growth(count):
    # Seen again after every growth, in another order: a value the table
    # lost while placing its slots again would be taken in a second time.
    values = [b"t%d" % ((i * 7919) % count) for i in range(count)]
    assert mirel._bulk._value_table_adds(values + values[::-1]) == count


def test_the_value_hash_is_keyed_by_the_hash_secret():
    code = (
        "import mirel._bulk as b; "
        "print(*[b._value_hash(v) for v in (b'', b'a', b'tok0000001', b'x' * 40)])"
    )

    def hashes(seed):
        env = {**os.environ, "PYTHONHASHSEED": str(seed)}
        return subprocess.run(
            [sys.executable, "-c", code], env=env, check=True,
            capture_output=True, text=True,
        ).stdout.split()

    first = hashes(1)
    assert hashes(1) == first
    assert all(a != b for a, b in zip(first, hashes(2), strict=True))


# ---------------------------------------------------------------------------
# Signals

@pytest.fixture(scope="module")
def long_column():
    return pa.array([f"w{i}" for i in range(2**20)] * 4)


@pytest.mark.parametrize("shape", ["plain", "dictionary"])
def test_a_signal_interrupts_a_long_arrow_call(shape, long_column):
    column = long_column if shape == "plain" else long_column.dictionary_encode()

    # The handler acts only while encode runs, whenever the timer fires.
    a, k = interrupted_call((encode,), Alphabet, lambda a: encode(a, column))
    assert k > 0 and k % 4096 == 0
    # Items 0 .. k-1 applied, item k not.
    assert a.symbols == [f"w{i}" for i in range(min(k, 2**20))]


def _wide(edit=None):
    # Past the size that the call's table answers on the spot: its values
    # are then looked up in the alphabet's table from their bytes.
    a = Alphabet()
    encode(a, [f"w{i}" for i in range(6000)] + ["", "\u00e9t\u00e9", "\U0001f600"])
    if edit is not None:
        edit(a)
    return a


def _unset(a, symbol):
    del a.indexes[symbol]


# Edits of the alphabet's dictionary that a lookup from the bytes must see
# as the method does.
WIDE_EDITS = {
    "as made": None,
    "keys deleted": lambda a: [_unset(a, f"w{i}") for i in range(0, 6000, 7)],
    "an index of another type": lambda a: a.indexes.__setitem__("w5", 5.0),
    "an index equal to the length": lambda a: a.indexes.__setitem__("w6", a.length),
    "a negative index": lambda a: a.indexes.__setitem__("w7", -1),
    "an index past 32 bits": lambda a: a.indexes.__setitem__("w8", 2**40),
    "a key not a str": lambda a: a.indexes.__setitem__(8, 8),
}


@pytest.mark.parametrize("name", ["encode", "lookup"])
@pytest.mark.parametrize("edit", sorted(WIDE_EDITS))
def test_values_looked_up_from_their_bytes_equal_the_loop(name, edit):
    # The edited ones come late, where the call's table is past answering
    # on the spot, and before any new symbol.
    known = [f"w{i * 7919 % 6000}" for i in range(20000)]
    values = [v for v in known if v not in ("w5", "w6", "w7", "w8")] + ["", "\u00e9t\u00e9"]
    values += ["w5", "w6", "w7", "w8"] + [f"n{i}" for i in range(3000)] + ["w6"]
    column = pa.array(values)
    make = functools.partial(_wide, WIDE_EDITS[edit])
    a, b = make(), make()
    try:
        expected = loop(name, b, values)
        if any(not -2**31 <= i < 2**31 for i in expected):
            raise OverflowError  # the conversion of the call's answers
    except OverflowError:
        with pytest.raises(OverflowError):
            call(name, a, column)
        return
    assert call(name, a, column) == expected
    assert a.symbols == b.symbols and a.indexes == b.indexes and a.length == b.length


@pytest.mark.skipif(
    "arrow_probe" in mirel._bulk._fast_paths()["switched_off"]
    or not mirel._bulk._fast_paths()["arrow_probe"],
    reason="switched off by MIREL_FAST_PATHS, or declined by the import check",
)
@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_known_ascii_values_are_looked_up_from_their_bytes(name):
    a = _wide()
    column = pa.array([f"w{i}" for i in range(6000)] * 2 + ["\u00e9t\u00e9"])
    before = mirel._bulk._fast_paths()["arrow_probed"]
    getattr(mirel, name)(a, column)
    probed = mirel._bulk._fast_paths()["arrow_probed"] - before
    # Each value at most once, the first ones answered on the spot not, and
    # the non-ASCII one never.
    assert 4000 < probed <= 6000
