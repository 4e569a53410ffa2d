"""Every argument error of mirel.encode, lookup and decode.

Each refusal must say what is wrong in the runtime's own words, name the
function (and the argument, where one is at fault), carry the function's
traceback entry and no entry of the core's methods, and leave the alphabet
exactly as it was: the items are never looked at.
"""

import warnings

import pytest

from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

from _alphabets import registered
from conftest import traceback_names
from probes import Boom, IndexOnly, IntLike, IntRaises, KeywordName

FUNCTIONS = {"encode": encode, "lookup": lookup, "decode": decode}
# Items that would change the alphabet if any were handled.
ITEMS = {"encode": ["new"], "lookup": ["new"], "decode": [0, 7]}

TOO_BIG = "lookup() argument 'default': signed integer is greater than maximum"
TOO_SMALL = "lookup() argument 'default': signed integer is less than minimum"


def not_integer(kind):
    return f"lookup() argument 'default' must be an integer, not {kind}"


class NonIntInt:
    def __int__(self):
        return "7"


class Text(str):
    pass


def not_symbols(name, kind="str"):
    return f"{name}() argument 2 must be an iterable of symbols, not {kind}"


# (id, function, positional arguments after the alphabet (None: no alphabet
#  at all), keywords, exception type, message)
CASES = [
    ("encode-no-args", "encode", None, {}, TypeError, "encode() takes exactly 2 positional arguments (0 given)"),
    ("encode-one", "encode", (), {}, TypeError, "encode() takes exactly 2 positional arguments (1 given)"),
    ("encode-three", "encode", ("items", -1), {}, TypeError, "encode() takes exactly 2 positional arguments (3 given)"),
    ("encode-default", "encode", ("items",), {"default": 1}, TypeError, "encode() takes no keyword arguments"),
    ("encode-by-name", "encode", None, {"alphabet": "a", "symbols": "items"}, TypeError,
     "encode() takes no keyword arguments"),
    ("encode-keyword-and-count", "encode", (), {"symbols": "items"}, TypeError, "encode() takes no keyword arguments"),
    ("encode-not-alphabet", "encode", "not-alphabet", {}, TypeError,
     "encode() argument 1 must be mirel.alphabet.Alphabet, not dict"),
    ("encode-none", "encode", "none", {}, TypeError, "encode() argument 1 must be mirel.alphabet.Alphabet, not None"),
    # A str gives its characters: hardly ever what was meant.
    ("encode-str", "encode", ("the cat",), {}, TypeError, not_symbols("encode")),
    ("encode-empty-str", "encode", ("",), {}, TypeError, not_symbols("encode")),
    ("encode-str-subclass", "encode", (Text("the cat"),), {}, TypeError, not_symbols("encode", "Text")),
    ("lookup-str", "lookup", ("the cat",), {}, TypeError, not_symbols("lookup")),
    ("lookup-str-and-default", "lookup", ("the cat", 3), {}, TypeError, not_symbols("lookup")),
    ("lookup-str-subclass", "lookup", (Text("ab"),), {"default": 0}, TypeError, not_symbols("lookup", "Text")),
    ("lookup-one", "lookup", (), {}, TypeError, "lookup() takes from 2 to 3 positional arguments but 1 were given"),
    ("lookup-four", "lookup", ("items", 1, 2), {}, TypeError,
     "lookup() takes from 2 to 3 positional arguments but 4 were given"),
    ("lookup-by-name", "lookup", None, {"alphabet": "a", "symbols": "items"}, TypeError,
     "lookup() takes from 2 to 3 positional arguments but 0 were given"),
    ("lookup-twice", "lookup", ("items", 1), {"default": 2}, TypeError,
     "lookup() got multiple values for keyword argument 'default'"),
    ("lookup-unknown", "lookup", ("items",), {"dflt": 2}, TypeError, "lookup() got an unexpected keyword argument 'dflt'"),
    ("lookup-unknown-after", "lookup", ("items",), {"default": 1, "dflt": 2}, TypeError,
     "lookup() got an unexpected keyword argument 'dflt'"),
    ("lookup-not-alphabet", "lookup", "not-alphabet", {}, TypeError,
     "lookup() argument 1 must be mirel.alphabet.Alphabet, not dict"),
    ("lookup-default-str", "lookup", ("items",), {"default": "?"}, TypeError, not_integer("str")),
    ("lookup-default-str-by-position", "lookup", ("items", "?"), {}, TypeError, not_integer("str")),
    ("lookup-default-none", "lookup", ("items", None), {}, TypeError, not_integer("None")),
    ("lookup-default-index-only", "lookup", ("items", IndexOnly()), {}, TypeError, not_integer("IndexOnly")),
    ("lookup-default-2**31", "lookup", ("items", 2**31), {}, OverflowError, TOO_BIG),
    ("lookup-default-2**40", "lookup", ("items",), {"default": 2**40}, OverflowError, TOO_BIG),
    ("lookup-default-huge", "lookup", ("items", 10**30), {}, OverflowError, TOO_BIG),
    ("lookup-default-below", "lookup", ("items", -(2**31) - 1), {}, OverflowError, TOO_SMALL),
    ("lookup-default-huge-negative", "lookup", ("items", -(10**30)), {}, OverflowError, TOO_SMALL),
    ("lookup-default-float-big", "lookup", ("items", 1e10), {}, OverflowError, TOO_BIG),
    ("lookup-default-int-like-big", "lookup", ("items", IntLike(2**40)), {}, OverflowError, TOO_BIG),
    # What the value's own __int__ raises, or gives wrongly, stands.
    ("lookup-default-nan", "lookup", ("items", float("nan")), {}, ValueError, "cannot convert float NaN to integer"),
    ("lookup-default-inf", "lookup", ("items", float("inf")), {}, OverflowError,
     "cannot convert float infinity to integer"),
    ("lookup-default-int-raises", "lookup", ("items", IntRaises()), {}, Boom, "no int"),
    ("lookup-default-non-int", "lookup", ("items", NonIntInt()), {}, TypeError, "__int__ returned non-int (type str)"),
    ("decode-one", "decode", (), {}, TypeError, "decode() takes from 2 to 3 positional arguments but 1 were given"),
    ("decode-four", "decode", ("items", None, None), {}, TypeError,
     "decode() takes from 2 to 3 positional arguments but 4 were given"),
    ("decode-by-name", "decode", None, {"alphabet": "a", "indexes": "items"}, TypeError,
     "decode() takes from 2 to 3 positional arguments but 0 were given"),
    ("decode-twice", "decode", ("items", "?"), {"default": "!"}, TypeError,
     "decode() got multiple values for keyword argument 'default'"),
    ("decode-unknown", "decode", ("items",), {"fallback": "?"}, TypeError,
     "decode() got an unexpected keyword argument 'fallback'"),
    ("decode-not-alphabet", "decode", "not-alphabet", {}, TypeError,
     "decode() argument 1 must be mirel.alphabet.Alphabet, not dict"),
]


def arguments(name, args, keywords, a):
    """The call's positional and keyword arguments, with the placeholders
    "a" (the alphabet) and "items" (items that would change it) filled."""
    fill = {"a": a, "items": ITEMS[name]}

    def value(x):
        return fill.get(x, x) if isinstance(x, str) else x

    if args is None:
        positional = ()
    elif args == "not-alphabet":
        positional = ({}, ITEMS[name])
    elif args == "none":
        positional = (None, ITEMS[name])
    else:
        positional = (a, *[value(x) for x in args])
    return positional, {k: value(v) for k, v in keywords.items()}


def assert_refused(name, call, error, message, snapshot, a):
    before = snapshot(a)
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message
    names = traceback_names(info.value)
    assert [n for n in names if n.startswith("mirel.")] == [f"mirel._bulk.{name}"], names
    before.assert_unchanged()


@pytest.mark.parametrize(
    "name, args, keywords, error, message",
    [pytest.param(*case[1:], id=case[0]) for case in CASES],
)
def test_argument_errors(name, args, keywords, error, message, snapshot):
    a = registered("a", "b")
    positional, named = arguments(name, args, keywords, a)
    assert_refused(name, lambda: FUNCTIONS[name](*positional, **named), error, message, snapshot, a)


@pytest.mark.parametrize("name", ["encode", "lookup", "decode"])
@pytest.mark.parametrize("key", [1, b"default"], ids=["int", "bytes"])
def test_keyword_names_that_are_not_str(name, key, vectorcall, snapshot):
    a = registered("a", "b")
    message = "encode() takes no keyword arguments" if name == "encode" else f"{name}() keywords must be strings"
    call = lambda: vectorcall(FUNCTIONS[name], (a, ITEMS[name]), [(key, 2)])  # noqa: E731
    assert_refused(name, call, TypeError, message, snapshot, a)


@pytest.mark.parametrize("name", ["lookup", "decode"])
@pytest.mark.parametrize("key", [
    "".join(["def", "ault"]),  # a str made at run time, not the interned name
    KeywordName("default"),
], ids=["runtime-str", "str-subclass"])
def test_default_by_a_keyword_that_is_another_object(name, key):
    a = registered("a")
    default = -5 if name == "lookup" else "?"
    items = ["a", "zz"] if name == "lookup" else [0, 4]
    expected = [0, -5] if name == "lookup" else ["a", "?"]
    result = FUNCTIONS[name](a, items, **{key: default})
    assert list(result) == expected


@pytest.mark.parametrize("default, expected", [
    (3.9, 3),
    (-2.9, -2),
    (True, 1),
    (IntLike(5), 5),
    (2**31 - 1, 2**31 - 1),
    (-(2**31), -(2**31)),
])
def test_default_converts_as_the_alphabet_converts(default, expected):
    assert lookup(registered("a"), ["a", "zz"], default).tolist() == [0, expected]


def test_default_whose_int_gives_an_int_subclass_warns():
    a = registered("a")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert lookup(a, ["zz"], IntLike(True)).tolist() == [1]
    assert [w.category for w in caught] == [DeprecationWarning]
    assert str(caught[0].message).startswith("__int__ returned non-int (type bool).  The ability")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            lookup(a, ["zz"], IntLike(True))
    assert [n for n in traceback_names(info.value) if n.startswith("mirel.")] == ["mirel._bulk.lookup"]


def test_conversions_make_no_alphabet_and_reach_no_shared_object(run_python):
    # Converting a default or an index that is not an int makes no object of
    # its own that Python code could find and change.
    result = run_python(
        "import gc\n"
        "from mirel import decode, lookup\n"
        "from mirel.alphabet import Alphabet\n"
        "class I:\n"
        "    def __int__(self):\n"
        "        return 0\n"
        "a = Alphabet(); a.add_symbol('a')\n"
        "assert lookup(a, ['a', 'zz'], 3.0).tolist() == [0, 3]\n"
        "assert decode(a, [I(), 1.0], '?') == ['a', '?']\n"
        "found = [o for o in gc.get_objects() if isinstance(o, Alphabet) and o is not a]\n"
        "print(len(found))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"]


@pytest.mark.parametrize("index, error, message", [
    ("x", TypeError, "an integer is required"),
    (IntRaises(), Boom, "no int"),
    (2**40, OverflowError, "Python int too large to convert to C int"),
])
def test_a_failed_index_names_decode_not_get_symbol(index, error, message):
    with pytest.raises(error) as info:
        decode(registered("a"), [0, index])
    assert str(info.value) == message
    assert info.value.__notes__ == ["at item 1"]
    assert [n for n in traceback_names(info.value) if n.startswith("mirel.")] == ["mirel._bulk.decode"]
