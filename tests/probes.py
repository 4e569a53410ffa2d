"""Objects that probe ``mirel.alphabet.Alphabet``, and how two runs are compared.

One home for what the test modules, the fuzzing harness
(fuzz/fuzz_alphabet.py) and the reference-leak loop (tools/refleak.py) all
hand the alphabet:

* symbols, values and states whose hash, equality, conversion, text form or
  iteration does something unusual: raises, converts to something else,
  iterates other items than it holds;
* the comparison of an extension call with the same call on the model
  (tests/model.py): its result or exception, and the warnings it issued;
* the tables of workloads that the leak tests and the reference-leak loop
  repeat, one operation or error path each, of the alphabet (CASES) and of
  the bulk functions (BULK_CASES), and the one loop that repeats them;
* the fields of an alphabet, read to show what a call changed or left;
* the environment in which mypy and stubtest see the package under test.

Like the model it imports only the standard library, besides the extension
and the model, so that the harness and the tool load it without the test
suite's dependencies.
"""

import array
import copy
import functools
import gc
import math
import pickle
import re
import types
import sys
import warnings

from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

from model import LooseOverflowError


class Boom(Exception):
    """Raised on purpose by a probe, so that nothing else can raise it."""


def exact(message):
    """A pattern for ``pytest.raises(match=...)`` that matches only ``message``."""
    return "^" + re.escape(message) + "$"


def fresh(text):
    """A new, mortal string equal to ``text``.

    Literals and identifiers are interned (and immortal): a fresh copy is
    neither the object a keyword name arrives as, nor one whose reference
    count stands still whatever the code does with it.
    """
    made = (text + ".")[:-1]
    assert made == text and made is not text
    return made


class Sub(Alphabet):
    """A subclass defined in Python: it has an instance dictionary and weak references."""


class RecordingSub(Alphabet):
    """Overrides each per-item method in Python and records the calls."""

    @property
    def calls(self):
        # Not in the pickled state: a copy starts with no calls of its own.
        return self.__dict__.setdefault("_calls", [])

    def add_symbol(self, symbol):
        self.calls.append(("add", symbol))
        return super().add_symbol(symbol)

    def get_index(self, symbol):
        self.calls.append(("index", symbol))
        return super().get_index(symbol)

    def get_symbol(self, index):
        self.calls.append(("symbol", index))
        return super().get_symbol(index)


def fields(a):
    """The three fields of an alphabet, the objects themselves."""
    return a.length, a.indexes, a.symbols


def field_contents(a):
    """The three fields of an alphabet by value: what its containers hold."""
    indexes = None if a.indexes is None else list(a.indexes.items())
    symbols = None if a.symbols is None else list(a.symbols)
    return a.length, indexes, symbols


class Snapshot:
    """The three fields of an alphabet, to show that a failure changed none."""

    def __init__(self, alphabet):
        self.alphabet = alphabet
        self.length, self.indexes, self.symbols = fields(alphabet)
        self.contents = field_contents(alphabet)

    def assert_unchanged(self):
        a = self.alphabet
        assert a.length == self.length
        assert a.indexes is self.indexes
        assert a.symbols is self.symbols
        assert field_contents(a) == self.contents


class DictSub(dict):
    pass


class ListSub(list):
    pass


class KeywordName(str):
    """A keyword name of a str subclass, which the binding compares with ==."""


class Probe:
    """Base of the probes: equal across pickling when their reprs are."""

    def __repr__(self):
        return f"{type(self).__name__}({', '.join(map(repr, vars(self).values()))})"


# --- symbols ---------------------------------------------------------------------


class HashRaises(Probe):
    def __hash__(self):
        raise Boom("no hash")


class EqRaises(Probe):
    """Hashes like 1, so looking it up next to a key 1 compares, which raises."""

    def __hash__(self):
        return hash(1)

    def __eq__(self, other):
        raise Boom("no eq")


class ReprRaises(Probe):
    def __repr__(self):
        raise Boom("no repr")


# --- integers ----------------------------------------------------------------------


class IntLike(Probe):
    """Converts through ``__int__`` to ``result``, or raises it if it is an exception."""

    def __init__(self, result):
        self.result = result

    def __int__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class IntRaises(Probe):
    """An ``__int__`` that raises a new exception each time."""

    def __int__(self):
        raise Boom("no int")


class IndexOnly(Probe):
    """Has ``__index__`` but no ``__int__``: not an integer to the alphabet."""

    def __index__(self):
        return 1


class IntSub(int):
    """An int whose own protocols disagree with its value; neither is asked."""

    def __int__(self):
        return 7

    def __index__(self):
        return 7

    def __repr__(self):
        return f"IntSub({int.__int__(self)})"


# --- states --------------------------------------------------------------------------


class OwnIter(tuple):
    """A tuple whose iterator yields ``yielded`` instead of the items it stores."""

    def __new__(cls, stored, yielded=None):
        self = super().__new__(cls, stored)
        self.yielded = yielded
        return self

    def __iter__(self):
        return iter(tuple.__iter__(self) if self.yielded is None else self.yielded)


def raising_iter(items, exc):
    """Yield ``items``, then raise ``exc``."""
    yield from items
    raise exc


# --- results of comparisons ----------------------------------------------------------


class EqGives(Probe):
    """A value whose comparison with anything gives ``result``."""

    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        return self.result

    __hash__ = None


class Falsy:
    """False, without being a bool."""

    def __bool__(self):
        return False


class BoolRaises:
    def __bool__(self):
        raise Boom("no truth")


# --- comparing the extension with the model --------------------------------------------


class Mismatch(Exception):
    """The extension and the model disagree."""


def same(x, y, *, copied=True):
    """Whether two values agree.

    With ``copied`` they may come from copies (pickling), so they agree when
    identical, or equal and of the same type: containers item by item
    (dictionaries in order), probes by their repr.  Without, they come from
    one set of objects, so only identity counts, except for ints, whose
    identity is free.
    """
    if x is y:
        return True
    if type(x) is not type(y):
        return False
    if type(x) is int:
        return x == y
    if not copied:
        return False
    if isinstance(x, float) and math.isnan(x):
        return math.isnan(y)
    if isinstance(x, Probe):
        return repr(x) == repr(y)
    if type(x) is dict:
        return len(x) == len(y) and all(
            same(kx, ky) and same(vx, vy)
            for (kx, vx), (ky, vy) in zip(x.items(), y.items())
        )
    if type(x) in (tuple, list):
        return len(x) == len(y) and all(map(same, x, y))
    return x == y


def outcome(operation, record=True):
    """What a call gives: ``(("ok", value) or ("raise", exception), warnings)``.

    With ``record`` every warning is caught and listed as (category, text);
    without, the warning filters in force apply and none are listed.
    """
    if not record:
        try:
            return ("ok", operation()), []
        except Exception as exc:
            return ("raise", exc), []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("ok", operation())
        except Exception as exc:
            result = ("raise", exc)
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same_outcome(real, twin, what, values=True):
    """The extension's outcome must be the model's.

    The same warnings; the same exception type and message, except that for
    an int outside the 32-bit range only the type counts; or a result too,
    compared with ``same`` unless ``values`` is false.
    """
    (r_kind, r_value), r_warnings = real
    (m_kind, m_value), m_warnings = twin
    if r_warnings != m_warnings:
        raise Mismatch(f"{what}: warnings {r_warnings!r} vs {m_warnings!r}")
    if m_kind == "raise":
        if r_kind != "raise":
            raise Mismatch(f"{what}: returned {r_value!r}, expected {m_value!r}")
        if isinstance(m_value, LooseOverflowError):
            if type(r_value) is not OverflowError:
                raise Mismatch(f"{what}: {r_value!r}")
        elif type(r_value) is not type(m_value) or str(r_value) != str(m_value):
            raise Mismatch(f"{what}: {r_value!r} vs {m_value!r}")
    elif r_kind != "ok":
        raise Mismatch(f"{what}: raised {r_value!r}, expected {m_value!r}")
    elif values and not same(r_value, m_value):
        raise Mismatch(f"{what}: {r_value!r} vs {m_value!r}")


# --- workloads for the leak checks -------------------------------------------------------
#
# Each workload is one operation on a World, repeated many times by
# tests/test_leaks.py (reference counts of the world's objects, memory
# blocks) and by tools/refleak.py (the total reference count of a debug
# interpreter).  The number says how many calls make a leak of one reference
# per call stand out against the noise of the path.

FAST = 100_000  # a cheap path
MID = 30_000  # a cheap path that still runs much Python code
SLOW = 6_000  # a path that builds an exception and its traceback each time


class World:
    """An alphabet of three mortal symbols and the objects the calls use."""

    def __init__(self):
        self.alpha, self.beta, self.gamma = map(fresh, ["alpha", "beta", "gamma"])
        self.a = Alphabet()
        for s in (self.alpha, self.beta, self.gamma):
            self.a.add_symbol(s)
        self.other = copy.deepcopy(self.a)
        self.unequal = Alphabet()
        self.look_alike = types.SimpleNamespace(
            length=self.a.length, indexes=self.a.indexes, symbols=self.a.symbols
        )
        self.truth_raises = types.SimpleNamespace(length=EqGives(BoolRaises()))
        self.new = fresh("new symbol")
        self.big = 10**6 + 7
        self.big_float = float(self.big)
        self.huge = 10**40
        self.real = float("2.75")
        self.like = IntLike(10**6 + 7)
        self.unhashable = [fresh("unhashable")]
        self.text = fresh("text")
        self.dict = {self.alpha: 0}
        self.list = [self.alpha]
        self.wrong_dict = DictSub()
        self.state = (3, self.a.indexes, self.a.symbols)
        self.state_list = [3, self.a.indexes, self.a.symbols]
        self.keyword = fresh("index")  # equal to the parameter name, not the same object
        self.keyword_sub = KeywordName("index")
        self.empty = Alphabet()
        self.empty.indexes = None
        self.empty.symbols = None
        self.stored = Alphabet()
        self.stored.indexes = {self.alpha: self.real, self.beta: self.text}
        self.numbers = Alphabet()
        self.numbers.add_symbol(self.big)
        self.full = Alphabet()
        self.full.length = 2**31 - 1
        self.method = Alphabet.add_symbol

    def watched(self):
        """Objects whose reference counts no call may change."""
        return [
            self.a, self.a.indexes, self.a.symbols, self.alpha, self.beta,
            self.gamma, self.other, self.look_alike, self.truth_raises, self.new,
            self.big, self.big_float, self.huge, self.real, self.like,
            self.unhashable, self.text, self.dict, self.list, self.wrong_dict,
            self.state, self.state_list, self.keyword, self.keyword_sub,
            self.empty, self.stored, self.stored.indexes, self.numbers,
            self.numbers.indexes, self.full, self.full.indexes, self.full.symbols,
            self.method, getattr,  # what a function object pickles as
        ]


def set_attr(obj, name, value):
    setattr(obj, name, value)


def del_attr(obj, name):
    delattr(obj, name)


def registered_and_taken_back(w):
    w.a.add_symbol(w.new)
    del w.a.indexes[w.new]
    w.a.symbols.pop()
    w.a.length = 3


def collected_self_cycle():
    a = Alphabet()
    a.symbols.append(a)
    a.indexes["self"] = a
    del a
    gc.collect(0)


def warning_as_error(operation):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        operation()


# (id, calls, the call given the world, the exception it raises or None)
CASES = [
    # construction, collection
    ("new", FAST, lambda w: Alphabet(), None),
    ("new with arguments", FAST, lambda w: Alphabet(w.big, x=w.text), None),
    ("new subclass", FAST, lambda w: Sub(), None),
    ("new cycle", SLOW, lambda w: Alphabet().symbols.append(w.a), None),
    ("self cycle collected", SLOW, lambda w: collected_self_cycle(), None),
    ("hash", SLOW, lambda w: hash(w.a), TypeError),
    # attributes
    ("get length", FAST, lambda w: w.a.length, None),
    ("get indexes", FAST, lambda w: w.a.indexes, None),
    ("get symbols", FAST, lambda w: w.a.symbols, None),
    ("get None fields", FAST, lambda w: (w.empty.indexes, w.empty.symbols), None),
    ("set length int", FAST, lambda w: set_attr(w.other, "length", w.big), None),
    ("set length bool", FAST, lambda w: set_attr(w.other, "length", True), None),
    ("set length float", FAST, lambda w: set_attr(w.other, "length", w.real), None),
    ("set length __int__", FAST, lambda w: set_attr(w.other, "length", w.like), None),
    ("set length __int__ int subclass", SLOW, lambda w: set_attr(w.other, "length", IntLike(True)), None),
    ("set length huge", SLOW, lambda w: set_attr(w.other, "length", w.huge), OverflowError),
    ("set length str", SLOW, lambda w: set_attr(w.other, "length", w.text), TypeError),
    ("set length __int__ gives str", SLOW, lambda w: set_attr(w.other, "length", IntLike(w.text)), TypeError),
    ("set length __int__ raises", SLOW, lambda w: set_attr(w.other, "length", IntRaises()), Boom),
    ("set length __int__ raises given", SLOW, lambda w: set_attr(w.other, "length", IntLike(ValueError("v"))), ValueError),
    ("delete length", SLOW, lambda w: del_attr(w.other, "length"), NotImplementedError),
    ("set indexes", FAST, lambda w: set_attr(w.other, "indexes", w.dict), None),
    ("set indexes None", FAST, lambda w: set_attr(w.empty, "indexes", None), None),
    ("set indexes None over a dict", FAST, lambda w: set_attr(Alphabet(), "indexes", None), None),
    ("set indexes wrong type", SLOW, lambda w: set_attr(w.other, "indexes", w.wrong_dict), TypeError),
    ("delete indexes", FAST, lambda w: del_attr(w.empty, "indexes"), None),
    ("set symbols", FAST, lambda w: set_attr(w.other, "symbols", w.list), None),
    ("set symbols wrong type", SLOW, lambda w: set_attr(w.other, "symbols", w.dict), TypeError),
    ("set symbols tuple", SLOW, lambda w: set_attr(w.other, "symbols", ()), TypeError),
    ("delete symbols", FAST, lambda w: del_attr(w.empty, "symbols"), None),
    ("delete symbols list", FAST, lambda w: del_attr(Alphabet(), "symbols"), None),
    ("set an unknown attribute", SLOW, lambda w: set_attr(w.a, "other", w.big), AttributeError),
    # add_symbol
    ("add_symbol existing", FAST, lambda w: w.a.add_symbol(w.beta), None),
    ("add_symbol equal number", FAST, lambda w: w.numbers.add_symbol(w.big_float), None),
    ("add_symbol by keyword", FAST, lambda w: w.a.add_symbol(symbol=w.beta), None),
    ("add_symbol existing through the class", FAST, lambda w: Alphabet.add_symbol(w.a, w.beta), None),
    ("add_symbol new", FAST, lambda w: registered_and_taken_back(w), None),
    ("add_symbol into a new alphabet", FAST, lambda w: Alphabet().add_symbol(w.new), None),
    ("add_symbol by keyword into a new alphabet", FAST, lambda w: Alphabet().add_symbol(symbol=w.big), None),
    ("add_symbol stored float", FAST, lambda w: w.stored.add_symbol(w.alpha), None),
    ("add_symbol stored str", SLOW, lambda w: w.stored.add_symbol(w.beta), TypeError),
    ("add_symbol unhashable", SLOW, lambda w: w.a.add_symbol(w.unhashable), TypeError),
    ("add_symbol hash raises", SLOW, lambda w: w.a.add_symbol(HashRaises()), Boom),
    ("add_symbol indexes None", SLOW, lambda w: w.empty.add_symbol(w.new), AttributeError),
    ("add_symbol symbols None", SLOW, lambda w: set_attr(w.other, "symbols", None) or w.other.add_symbol(w.new), AttributeError),
    ("add_symbol full", SLOW, lambda w: w.full.add_symbol(w.new), OverflowError),
    ("add_symbol no argument", SLOW, lambda w: w.a.add_symbol(), TypeError),
    ("add_symbol two arguments", SLOW, lambda w: w.a.add_symbol(w.alpha, w.beta), TypeError),
    ("add_symbol multiple values", SLOW, lambda w: w.a.add_symbol(w.alpha, symbol=w.beta), TypeError),
    ("add_symbol unexpected keyword", SLOW, lambda w: w.a.add_symbol(sym=w.beta), TypeError),
    ("add_symbol through the class", SLOW, lambda w: Alphabet.add_symbol(w.text, w.beta), TypeError),
    ("add_symbol through the class without an instance", SLOW, lambda w: Alphabet.add_symbol(), TypeError),
    # get_index
    ("get_index present", FAST, lambda w: w.a.get_index(w.gamma), None),
    ("get_index absent", FAST, lambda w: w.a.get_index(w.new), None),
    ("get_index by keyword", FAST, lambda w: w.a.get_index(symbol=w.gamma), None),
    ("get_index stored object", FAST, lambda w: w.stored.get_index(w.beta), None),
    ("get_index unhashable", SLOW, lambda w: w.a.get_index(w.unhashable), TypeError),
    ("get_index hash raises", SLOW, lambda w: w.a.get_index(HashRaises()), Boom),
    ("get_index indexes None", SLOW, lambda w: w.empty.get_index(w.alpha), AttributeError),
    ("get_index unexpected keyword", SLOW, lambda w: w.a.get_index(index=w.big), TypeError),
    # get_symbol
    ("get_symbol in range", FAST, lambda w: w.a.get_symbol(1), None),
    ("get_symbol bool", FAST, lambda w: w.a.get_symbol(True), None),
    ("get_symbol negative", FAST, lambda w: w.a.get_symbol(-1), None),
    ("get_symbol out of range", FAST, lambda w: w.a.get_symbol(w.big), None),
    ("get_symbol float", FAST, lambda w: w.a.get_symbol(w.real), None),
    ("get_symbol __int__", FAST, lambda w: w.a.get_symbol(w.like), None),
    ("get_symbol through the class", FAST, lambda w: Alphabet.get_symbol(w.a, 0), None),
    ("get_symbol keyword made at run time", FAST, lambda w: w.a.get_symbol(**{w.keyword: 2}), None),
    ("get_symbol keyword str subclass", SLOW, lambda w: w.a.get_symbol(**{w.keyword_sub: 2}), None),
    ("get_symbol __int__ int subclass", SLOW, lambda w: w.a.get_symbol(IntLike(True)), None),
    ("get_symbol __int__ int subclass as error", SLOW, lambda w: warning_as_error(lambda: w.a.get_symbol(IntLike(True))), DeprecationWarning),
    ("get_symbol huge", SLOW, lambda w: w.a.get_symbol(w.huge), OverflowError),
    ("get_symbol nan", SLOW, lambda w: w.a.get_symbol(math.nan), ValueError),
    ("get_symbol str", SLOW, lambda w: w.a.get_symbol(w.text), TypeError),
    ("get_symbol __int__ gives bytes", SLOW, lambda w: w.a.get_symbol(IntLike(b"x")), TypeError),
    ("get_symbol __int__ raises", SLOW, lambda w: w.a.get_symbol(IntRaises()), Boom),
    ("get_symbol __int__ raises given", SLOW, lambda w: w.a.get_symbol(IntLike(KeyError("k"))), KeyError),
    ("get_symbol symbols None", SLOW, lambda w: set_attr(w.empty, "length", 1) or w.empty.get_symbol(0), TypeError),
    ("get_symbol past the list", SLOW, lambda w: set_attr(w.other, "length", 9) or w.other.get_symbol(5), IndexError),
    ("get_symbol no argument", SLOW, lambda w: w.a.get_symbol(), TypeError),
    ("get_symbol two arguments", SLOW, lambda w: w.a.get_symbol(0, 1), TypeError),
    ("get_symbol two arguments and a keyword", SLOW, lambda w: w.a.get_symbol(0, 1, index=2), TypeError),
    ("get_symbol multiple values", SLOW, lambda w: w.a.get_symbol(0, index=0), TypeError),
    ("get_symbol multiple values str subclass", SLOW, lambda w: w.a.get_symbol(0, **{w.keyword_sub: 0}), TypeError),
    ("get_symbol unexpected keyword", SLOW, lambda w: w.a.get_symbol(idx=0), TypeError),
    ("get_symbol through the class on another object", SLOW, lambda w: Alphabet.get_symbol(w.big, 0), TypeError),
    # text form, state, equality
    ("repr", MID, lambda w: repr(w.a), None),
    ("str", MID, lambda w: str(w.unequal), None),
    ("repr of None fields", MID, lambda w: repr(w.empty), None),
    ("repr raises", SLOW, lambda w: repr(set_attr(w.other, "symbols", [ReprRaises()]) or w.other), Boom),
    ("__getstate__", FAST, lambda w: w.a.__getstate__(), None),
    ("__getstate__ argument", SLOW, lambda w: w.a.__getstate__(w.big), TypeError),
    ("__getstate__ keyword", SLOW, lambda w: w.a.__getstate__(x=w.big), TypeError),
    ("__getstate__ through the class on another object", SLOW, lambda w: Alphabet.__getstate__(w.text), TypeError),
    ("__setstate__ tuple", FAST, lambda w: w.other.__setstate__(w.state), None),
    ("__setstate__ list", FAST, lambda w: w.other.__setstate__(w.state_list), None),
    ("__setstate__ iterator", FAST, lambda w: w.other.__setstate__(iter(w.state)), None),
    ("__setstate__ by keyword", FAST, lambda w: w.other.__setstate__(state=w.state), None),
    ("__setstate__ too short", SLOW, lambda w: w.other.__setstate__(w.state[:2]), ValueError),
    ("__setstate__ too long", SLOW, lambda w: w.other.__setstate__((*w.state, w.big)), ValueError),
    ("__setstate__ too long iterator", SLOW, lambda w: w.other.__setstate__(iter(w.state_list * 2)), ValueError),
    ("__setstate__ iterator raises", SLOW, lambda w: w.other.__setstate__(raising_iter(w.state[:1], KeyError("k"))), KeyError),
    ("__setstate__ not iterable", SLOW, lambda w: w.other.__setstate__(w.big), TypeError),
    ("__setstate__ length refused", SLOW, lambda w: w.other.__setstate__((w.text, None, None)), TypeError),
    ("__setstate__ length overflow", SLOW, lambda w: w.other.__setstate__((w.huge, None, None)), OverflowError),
    ("__setstate__ indexes refused", SLOW, lambda w: w.other.__setstate__((1, w.list, w.list)), TypeError),
    ("__setstate__ symbols refused", SLOW, lambda w: w.other.__setstate__((1, w.dict, w.dict)), TypeError),
    ("__setstate__ no argument", SLOW, lambda w: w.other.__setstate__(), TypeError),
    ("== equal", FAST, lambda w: w.a == w.other, None),
    ("== unequal", FAST, lambda w: w.a == w.unequal, None),
    ("!=", FAST, lambda w: w.a != w.other, None),
    ("__is_equal__", FAST, lambda w: w.a.__is_equal__(w.other), None),
    ("__is_equal__ by keyword", FAST, lambda w: w.a.__is_equal__(other=w.other), None),
    ("__is_equal__ look-alike", FAST, lambda w: w.a.__is_equal__(w.look_alike), None),
    ("__is_equal__ two arguments", SLOW, lambda w: w.a.__is_equal__(w.a, w.a), TypeError),
    ("== non-alphabet", SLOW, lambda w: w.a == w.big, AttributeError),
    ("__eq__ non-alphabet", SLOW, lambda w: w.a.__eq__(w.big), AttributeError),
    ("== truth raises", SLOW, lambda w: w.a == w.truth_raises, Boom),
    ("!= truth raises", SLOW, lambda w: w.a != w.truth_raises, Boom),
    ("<", SLOW, lambda w: w.a < w.other, AssertionError),
    (">= new alphabet", SLOW, lambda w: w.a >= Alphabet(), AssertionError),
    ("copy", SLOW, lambda w: copy.copy(w.a), None),
    ("deepcopy", SLOW, lambda w: copy.deepcopy(w.a), None),
    ("pickle", SLOW, lambda w: pickle.loads(pickle.dumps(w.a, 5)), None),
    ("pickle protocol 2", SLOW, lambda w: pickle.loads(pickle.dumps(w.a, 2)), None),
    ("pickle subclass", SLOW, lambda w: pickle.loads(pickle.dumps(Sub(), pickle.HIGHEST_PROTOCOL)), None),
    ("pickle protocol 0 refused", SLOW, lambda w: pickle.dumps(w.a, 0), TypeError),
    # the function objects
    ("method __reduce__", FAST, lambda w: w.method.__reduce__(), None),
    ("pickle a method", SLOW, lambda w: pickle.loads(pickle.dumps(w.method)), None),
    ("pickle a bound method", SLOW, lambda w: pickle.loads(pickle.dumps(w.a.add_symbol)), None),
]


def takes_its_path(case, world):
    """Run the case once and check that it raises what it is named for, or nothing."""
    name, _, operation, raises = case
    try:
        operation(world)
    except Exception as exc:
        if raises is None or not isinstance(exc, raises):
            raise AssertionError(f"{name}: raised {exc!r}") from exc
    else:
        if raises is not None:
            raise AssertionError(f"{name}: did not raise {raises.__name__}")


# --- workloads for the bulk functions' leak checks --------------------------------------


class OwnIterBytes(bytearray):
    """A bytearray iterated in Python: decode cannot read it as a buffer."""

    def __iter__(self):
        return iter(bytes(self))


class OverridingSub(Alphabet):
    """Overrides each per-item method in Python, with the method itself."""

    def add_symbol(self, symbol):
        return super().add_symbol(symbol)

    def get_index(self, symbol):
        return super().get_index(symbol)

    def get_symbol(self, index):
        return super().get_symbol(index)


@functools.cache
def large_bulk_world():
    """An alphabet large enough that decode fetches its symbols ahead, and
    indexes into it; made once, since decode changes none of it."""
    large = Alphabet()
    encode(large, [fresh(f"w{i}") for i in range(20_000)])
    ids = [i % 3001 * 7 for i in range(6000)]
    return large, ids, array.array("i", ids)


class BulkWorld:
    """An alphabet, a subclass and the inputs of the bulk functions' calls."""

    def __init__(self):
        self.words = [fresh(w) for w in ("alpha", "beta", "gamma", "delta")]
        self.a = Alphabet()
        encode(self.a, self.words[:3])
        self.sub = OverridingSub()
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
        self.own_iter = OwnIterBytes([0, 2, 1, 7])
        self.broken = Alphabet()
        encode(self.broken, self.words[:2])
        self.broken.length = 5
        self.large, self.large_ids, self.large_array = large_bulk_world()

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
BULK_CASES = [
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


# --- the leak loop ---------------------------------------------------------------------
#
# One loop for every leak check: the tests' reference counts of the objects a
# call touches (test_leaks.py, test_bulk_leaks.py, the refcounts_stable
# fixture) and the total reference count of a debug interpreter
# (tools/refleak.py).


def repeat(operation, world, times):
    """Calls ``operation(world)`` ``times`` times, swallowing its exceptions."""
    for _ in range(times):
        try:
            operation(world)
        except Exception:
            pass


def round_deltas(operation, world, warm_up, times, rounds, measure):
    """Repeats ``operation`` ``warm_up`` times, then in ``rounds`` rounds of
    ``times`` calls; the change of each number ``measure()`` gives, per round."""
    repeat(operation, world, warm_up)
    deltas = []
    for _ in range(rounds):
        before = measure()
        repeat(operation, world, times)
        deltas.append([x - y for x, y in zip(measure(), before)])
    return deltas


def refcounts(objects):
    """A ``measure`` for ``round_deltas``: the reference count of each object."""
    return lambda: [sys.getrefcount(o) for o in objects]


def settled_blocks():
    """The memory blocks in use, without what the runtime keeps only for a
    while: the type attribute cache holds the name of every lookup it served
    until another lookup takes its slot, and pickling looks up names it has
    just made (a few dozen to a few hundred blocks, coming and going)."""
    sys._clear_type_cache()
    gc.collect()
    return sys.getallocatedblocks()


def total_counts():
    """A ``measure`` for a debug interpreter: its total reference count and
    its allocated blocks, after a collection."""
    gc.collect()
    return [sys.gettotalrefcount(), sys.getallocatedblocks()]


LEAK_ROUNDS = 3
BLOCK_NOISE = 20  # interpreter caches and free lists, not proportional to calls


def assert_no_leak(operation, w, watched, warm_up, times):
    """Repeats `operation` in rounds after a warm-up; no reference count of
    `watched` may move, and at least one round must leave no memory behind
    beyond the interpreter's own caches."""
    count = refcounts(watched)
    # The collection comes first: the warm-up's garbage may hold references.
    deltas = round_deltas(
        operation, w, warm_up, times // LEAK_ROUNDS, LEAK_ROUNDS, lambda: [settled_blocks(), *count()]
    )
    block_deltas = [d[0] for d in deltas]
    ref_deltas = [d[1:] for d in deltas]
    leaking = {
        repr(watched[i])[:60]: [d[i] for d in ref_deltas]
        for i in range(len(watched))
        if any(d[i] for d in ref_deltas)
    }
    assert not leaking, f"reference counts changed: {leaking}"
    assert min(block_deltas) <= BLOCK_NOISE, f"memory blocks left per round: {block_deltas}"


# --- type checkers -----------------------------------------------------------------------


def type_checker_env():
    """The environment in which mypy and stubtest see the package under test.

    An editable install imports the package from the source tree, through a
    finder no type checker follows: mypy is then told where the package and
    its stubs are.  A regular install needs nothing (and mypy refuses
    site-packages on its search path)."""
    import os
    from pathlib import Path

    import mirel

    env = dict(os.environ)
    package_dir = Path(mirel.__file__).resolve().parent
    if "site-packages" not in package_dir.parts:
        env["MYPYPATH"] = str(package_dir.parent)
    return env
