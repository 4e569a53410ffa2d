"""How the methods take their arguments: counts, keywords and their order.

Every method has one required parameter (``__getstate__`` none), given by
position or by keyword; keyword names are matched by identity, by value, or
with ``==`` for str subclasses.
"""

import json
import sys
import textwrap

import pytest

from mirel.alphabet import Alphabet
from model import METHODS, PARAMS
from probes import Boom, KeywordName, Sub, exact, fields, fresh


def count(method, given):
    expected = 0 if method == "__getstate__" else 1
    plural = "" if expected == 1 else "s"
    return f"{method}() takes exactly {expected} positional argument{plural} ({given} given)"


def multiple(method, name):
    return f"{method}() got multiple values for keyword argument '{name}'"


def unexpected(method, name):
    return f"{method}() got an unexpected keyword argument '{name}'"


def not_strings(method):
    return f"{method}() keywords must be strings"


class AlwaysEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class NeverEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class EqualRaises(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom(str(self))


@pytest.fixture
def one():
    """An alphabet holding the symbol "x" at index 0, set up field by field."""
    a = Alphabet()
    a.indexes = {"x": 0}
    a.symbols = ["x"]
    a.length = 1
    return a


# A valid argument for each method, made anew for every call.
ARGUMENT = {
    "get_symbol": lambda: 0,
    "get_index": lambda: "x",
    "add_symbol": lambda: "y",
    "__setstate__": lambda: (2, {"z": 0}, ["z"]),
    "__is_equal__": lambda: Alphabet(),
}


# --- failures of the binding --------------------------------------------------

FAILURES = [
    # positional count, checked before any keyword
    ("get_symbol", (), {}, TypeError, count("get_symbol", 0)),
    ("get_symbol", (0, 1), {}, TypeError, count("get_symbol", 2)),
    ("get_symbol", (0, 1, 2), {}, TypeError, count("get_symbol", 3)),
    ("get_symbol", (0, 1), {"index": 2}, TypeError, count("get_symbol", 2)),
    ("get_symbol", (0, 1), {"idx": 2}, TypeError, count("get_symbol", 2)),
    ("get_index", (), {}, TypeError, count("get_index", 0)),
    ("add_symbol", ("x", "y"), {}, TypeError, count("add_symbol", 2)),
    ("__setstate__", (), {}, TypeError, count("__setstate__", 0)),
    ("__is_equal__", (1, 2, 3), {}, TypeError, count("__is_equal__", 3)),
    ("__getstate__", (1,), {}, TypeError, count("__getstate__", 1)),
    ("__getstate__", (1, 2), {}, TypeError, count("__getstate__", 2)),
    ("__getstate__", (1,), {"x": 1}, TypeError, count("__getstate__", 1)),
    # a keyword for the parameter already bound by position
    ("get_symbol", (0,), {"index": 0}, TypeError, multiple("get_symbol", "index")),
    ("get_index", ("x",), {"symbol": "x"}, TypeError, multiple("get_index", "symbol")),
    ("add_symbol", ("x",), {"symbol": "y"}, TypeError, multiple("add_symbol", "symbol")),
    ("__setstate__", ((0, {}, []),), {"state": 1}, TypeError, multiple("__setstate__", "state")),
    ("__is_equal__", (1,), {"other": 1}, TypeError, multiple("__is_equal__", "other")),
    ("get_symbol", (0,), {fresh("index"): 0}, TypeError, multiple("get_symbol", "index")),
    ("get_symbol", (0,), {AlwaysEqual("zzz"): 0}, TypeError, multiple("get_symbol", "zzz")),
    # keywords that name no parameter
    ("get_symbol", (), {"idx": 0}, TypeError, unexpected("get_symbol", "idx")),
    ("get_symbol", (0,), {"idx": 0}, TypeError, unexpected("get_symbol", "idx")),
    ("get_symbol", (), {"Index": 0}, TypeError, unexpected("get_symbol", "Index")),
    ("get_symbol", (), {"indexx": 0}, TypeError, unexpected("get_symbol", "indexx")),
    ("get_symbol", (), {"symbol": 0}, TypeError, unexpected("get_symbol", "symbol")),
    ("get_symbol", (), {fresh("indey"): 0}, TypeError, unexpected("get_symbol", "indey")),
    ("get_symbol", (), {NeverEqual("index"): 0}, TypeError, unexpected("get_symbol", "index")),
    ("get_index", (), {"index": 0}, TypeError, unexpected("get_index", "index")),
    ("add_symbol", (), {"sym": "x"}, TypeError, unexpected("add_symbol", "sym")),
    ("__setstate__", (), {"stat": 1}, TypeError, unexpected("__setstate__", "stat")),
    ("__is_equal__", (), {"others": 1}, TypeError, unexpected("__is_equal__", "others")),
    ("__getstate__", (), {"x": 1}, TypeError, unexpected("__getstate__", "x")),
    ("__getstate__", (), {"state": 1}, TypeError, unexpected("__getstate__", "state")),
    # __getstate__ reports its first name whatever it is, without comparing it
    ("__getstate__", (), {EqualRaises("x"): 1}, TypeError, unexpected("__getstate__", "x")),
    # the first failing keyword, in the order of the call, is the one reported
    ("get_symbol", (), {"foo": 1, "bar": 2}, TypeError, unexpected("get_symbol", "foo")),
    ("get_symbol", (), {"index": 0, "bar": 2}, TypeError, unexpected("get_symbol", "bar")),
    ("get_symbol", (), {"bar": 2, "index": 0}, TypeError, unexpected("get_symbol", "bar")),
    ("get_symbol", (0,), {"index": 1, "bar": 2}, TypeError, multiple("get_symbol", "index")),
    ("get_symbol", (0,), {"bar": 2, "index": 1}, TypeError, unexpected("get_symbol", "bar")),
    ("__getstate__", (), {"y": 1, "x": 2}, TypeError, unexpected("__getstate__", "y")),
    # keywords are matched before the argument is converted
    ("get_symbol", (), {"index": "x", "bar": 1}, TypeError, unexpected("get_symbol", "bar")),
    ("get_symbol", (), {"index": "x"}, TypeError, "an integer is required"),
    # an error of a str subclass's comparison ends the binding
    ("get_symbol", (), {EqualRaises("index"): 0}, Boom, "index"),
    ("get_symbol", (0,), {EqualRaises("index"): 0}, Boom, "index"),
    ("add_symbol", (), {EqualRaises("symbol"): 0}, Boom, "symbol"),
    # further shapes: the count is checked before a keyword that would bind
    ("add_symbol", ("a", "b"), {"symbol": "c"}, TypeError, count("add_symbol", 2)),
    ("__is_equal__", (), {}, TypeError, count("__is_equal__", 0)),
]


@pytest.mark.parametrize("method, args, kwargs, error, message", FAILURES)
def test_binding_failure(one, snapshot, assert_entries, method, args, kwargs, error, message):
    before = snapshot(one)
    with pytest.raises(error, match=exact(message)) as info:
        getattr(one, method)(*args, **kwargs)
    before.assert_unchanged()
    if method == "__getstate__":
        assert_entries(info.value, innermost=False)  # none of its own
    else:
        # raised by the binding itself unless Python code it ran raised
        assert_entries(info.value, "mirel.alphabet.Alphabet." + method, innermost=error is not Boom)


VECTORCALL_FAILURES = [
    ("get_symbol", (), [(1, 0)], not_strings("get_symbol")),
    ("get_symbol", (0,), [(1, 0)], not_strings("get_symbol")),
    ("add_symbol", (), [(b"symbol", "x")], not_strings("add_symbol")),
    ("get_symbol", (), [("index", 0), (None, 0)], not_strings("get_symbol")),
    ("get_symbol", (), [("bad", 0), (1, 0)], unexpected("get_symbol", "bad")),
    ("get_symbol", (0, 1), [(1, 0)], count("get_symbol", 2)),
    ("__getstate__", (1,), [(1, 0)], count("__getstate__", 1)),
    # an empty names tuple counts as no keywords at all
    ("get_symbol", (), [], count("get_symbol", 0)),
    ("__getstate__", (1,), [], count("__getstate__", 1)),
]


@pytest.mark.parametrize("method, args, keywords, message", VECTORCALL_FAILURES)
def test_binding_failure_through_vectorcall(one, vectorcall, assert_entries, method, args, keywords, message):
    with pytest.raises(TypeError, match=exact(message)) as info:
        vectorcall(getattr(one, method), args, keywords)
    if method == "__getstate__":
        assert_entries(info.value, innermost=False)
    else:
        assert_entries(info.value, "mirel.alphabet.Alphabet." + method, innermost=False)


@pytest.mark.parametrize("name", ["1", "None", "b'x'"])
def test_getstate_non_string_keyword_name(run_python, name):
    # Run apart: formatting such a name as if it were a str reads foreign memory.
    code = textwrap.dedent(
        f"""
        import ctypes, json
        from mirel.alphabet import Alphabet
        call = ctypes.pythonapi.PyObject_Vectorcall
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
        values = (ctypes.py_object * 1)(0)
        try:
            call(Alphabet().__getstate__, ctypes.addressof(values), 0, ({name},))
        except TypeError as e:
            print(json.dumps(str(e)))
        """
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) in {
        not_strings("__getstate__"),
        unexpected("__getstate__", eval(name)),
    }


# --- successful binding -----------------------------------------------------------


@pytest.mark.parametrize("method", PARAMS)
@pytest.mark.parametrize(
    "make_name",
    [sys.intern, fresh, KeywordName, AlwaysEqual],
    ids=["interned", "runtime-made", "str-subclass", "subclass-equal-to-all"],
)
def test_keyword_binds_like_position(method, make_name):
    by_position, by_keyword = Alphabet(), Alphabet()
    for a in (by_position, by_keyword):
        a.indexes, a.symbols, a.length = {"x": 0}, ["x"], 1
    name = make_name(PARAMS[method] if make_name is not AlwaysEqual else "anything")
    expected = getattr(by_position, method)(ARGUMENT[method]())
    assert getattr(by_keyword, method)(**{name: ARGUMENT[method]()}) == expected
    assert fields(by_keyword) == fields(by_position)


def test_getstate_accepts_an_empty_spread(one):
    assert one.__getstate__(**{}) == one.__getstate__()


@pytest.mark.parametrize(
    "method, args, keywords, expected",
    [
        ("get_symbol", (0,), [], "x"),  # an empty names tuple
        ("get_symbol", (), [("index", 0)], "x"),
        ("get_index", (), [(fresh("symbol"), "x")], 0),
        ("__getstate__", (), [], (1, {"x": 0}, ["x"])),
    ],
)
def test_binding_through_vectorcall(one, vectorcall, method, args, keywords, expected):
    assert vectorcall(getattr(one, method), args, keywords) == expected


def test_repeated_keyword_name_binds_the_last_value(one, vectorcall, refcounts_stable):
    # Python syntax never repeats a name; the C protocol can.
    one.indexes, one.symbols, one.length = {"x": 0, "y": 1}, ["x", "y"], 2
    assert vectorcall(one.get_symbol, (), [("index", 0), (fresh("index"), 1)]) == "y"
    marker = object()
    refcounts_stable(lambda: vectorcall(one.get_index, (), [("symbol", marker), ("symbol", marker)]), marker)


# --- calls through the class ----------------------------------------------------


def test_call_through_the_class(one):
    assert Alphabet.get_symbol(one, 0) == "x"
    assert Alphabet.get_symbol(one, index=0) == "x"
    sub = Sub()
    assert Alphabet.add_symbol(sub, "y") == 0
    assert Sub.get_index(one, "x") == 0  # fetched through a subclass, applied to the base
    assert Alphabet.__getstate__(sub) == (1, {"y": 0}, ["y"])
    with pytest.raises(TypeError, match=exact(count("get_symbol", 0))):
        Alphabet.get_symbol(one)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("first", [5, None, "x", object()], ids=["int", "NoneType", "str", "object"])
def test_call_through_the_class_refuses_other_instances(method, first):
    message = (
        f"descriptor '{method}' for 'mirel.alphabet.Alphabet' objects"
        f" doesn't apply to a '{type(first).__name__}' object"
    )
    args = () if method == "__getstate__" else (0,)
    with pytest.raises(TypeError, match=exact(message)):
        getattr(Alphabet, method)(first, *args)


@pytest.mark.parametrize("method", METHODS)
def test_call_through_the_class_needs_an_instance(method):
    with pytest.raises(TypeError, match=exact(f"unbound method Alphabet.{method}() needs an argument")):
        getattr(Alphabet, method)()


# --- references ---------------------------------------------------------------------


def test_failed_bindings_release_their_arguments(one, refcounts_stable):
    value, other = object(), object()
    name = fresh("index")
    raising = EqualRaises("index")
    calls = [
        lambda: one.get_symbol(value, value),
        lambda: one.add_symbol(value, symbol=other),
        lambda: one.add_symbol(symbol=value, bad=other),
        lambda: one.get_symbol(index=value),
        lambda: one.get_symbol(**{name: value, "bad": other}),
        lambda: one.get_symbol(0, **{name: value}),
        lambda: one.get_symbol(**{raising: value}),
        lambda: one.__getstate__(value),
        lambda: one.__getstate__(x=value),
        lambda: Alphabet.get_index(value, other),
        lambda: one.get_index(value),  # and a successful call
        lambda: one.get_index(symbol=value),
    ]
    for call in calls:
        refcounts_stable(call, value, other, name, raising, one)
