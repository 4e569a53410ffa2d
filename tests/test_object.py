"""The Alphabet object: construction, its three attributes, hashing, the
cycle collector, weak references, subclasses and the bound functions."""

import collections
import copy
import gc
import inspect
import io
import pickle
import pydoc
import types
import weakref
from abc import ABCMeta, abstractmethod

import pytest

from mirel.alphabet import Alphabet
from probes import DictSub, ListSub, Sub, exact

HEAPTYPE, BASETYPE, HAVE_GC = 1 << 9, 1 << 10, 1 << 14


LONG = type("N" * 300, (dict,), {})


class Sentinel:
    """Something weakly referenceable to watch an object's lifetime."""


@pytest.fixture
def no_automatic_gc():
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()


# --- the class ------------------------------------------------------------------


def test_class_attributes():
    assert type(Alphabet) is type
    assert Alphabet.__base__ is object and Alphabet.__mro__ == (Alphabet, object)
    assert (Alphabet.__module__, Alphabet.__name__, Alphabet.__qualname__) == (
        "mirel.alphabet", "Alphabet", "Alphabet"
    )
    assert Alphabet.__doc__ is None
    assert Alphabet.__flags__ & (HEAPTYPE | BASETYPE | HAVE_GC) == BASETYPE | HAVE_GC
    assert (Alphabet.__dictoffset__, Alphabet.__weakrefoffset__) == (0, 0)
    for name in ("length", "indexes", "symbols"):
        assert isinstance(Alphabet.__dict__[name], types.GetSetDescriptorType)


def test_class_is_immutable():
    with pytest.raises(TypeError):
        Alphabet.extra = 1
    with pytest.raises(TypeError):
        Alphabet.get_symbol = None
    assert not hasattr(Alphabet, "extra")


def test_unhashable():
    a = Alphabet()
    assert Alphabet.__hash__ is None
    for use in (hash, lambda x: {x}, lambda x: {x: 0}):
        with pytest.raises(TypeError):
            use(a)


# --- construction -----------------------------------------------------------------


@pytest.mark.parametrize("cls", [Alphabet, Sub])
@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((1, 2), {}), ((), {"x": 3}), ((None,), {"length": 5})]
)
def test_construction_gives_an_empty_alphabet(cls, args, kwargs):
    a, b = cls(*args, **kwargs), cls(*args, **kwargs)
    assert type(a) is cls
    assert a.length == 0 and type(a.length) is int
    assert type(a.indexes) is dict and a.indexes == {}
    assert type(a.symbols) is list and a.symbols == []
    # each alphabet has containers of its own
    assert a.indexes is not b.indexes and a.symbols is not b.symbols
    assert gc.is_tracked(a)


def test_subclass_init_receives_the_arguments():
    class Seeded(Alphabet):
        def __init__(self, *symbols, start=0):
            self.length = start
            self.symbols.extend(symbols)

    s = Seeded("a", "b", start=2)
    assert (s.length, s.symbols, s.indexes) == (2, ["a", "b"], {})


def test_abstract_subclass_is_refused():
    class Abstract(Alphabet, metaclass=ABCMeta):
        @abstractmethod
        def encode(self):
            ...

    class Concrete(Abstract):
        def encode(self):
            return "done"

    with pytest.raises(TypeError, match="abstract"):
        Abstract()
    c = Concrete(1, x=2)
    assert (c.length, c.indexes, c.symbols, c.encode()) == (0, {}, [], "done")


# --- instance dictionary and weak references ----------------------------------------


def test_no_instance_dictionary_or_weak_reference():
    a = Alphabet()
    with pytest.raises(AttributeError):
        a.extra = 1
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(a)


def test_subclass_has_dictionary_and_weak_reference():
    s = Sub()
    s.extra = 1
    assert s.__dict__ == {"extra": 1}
    assert weakref.ref(s)() is s


# --- length ---------------------------------------------------------------------------


@pytest.mark.parametrize("value, stored", [(-1, -1), (True, 1), (7, 7), (2**31 - 1, 2**31 - 1)])
def test_length_set(value, stored):
    a = Alphabet()
    a.length = value
    assert a.length == stored and type(a.length) is int


@pytest.mark.parametrize(
    "value, error", [("3", TypeError), (None, TypeError), (2**31, OverflowError), (-(2**31) - 1, OverflowError)]
)
def test_length_set_refused(snapshot, assert_entries, value, error):
    a = Alphabet()
    a.length = 4
    before = snapshot(a)
    with pytest.raises(error) as info:
        a.length = value
    before.assert_unchanged()
    assert_entries(info.value, "mirel.alphabet.Alphabet.length.__set__")


def test_length_cannot_be_deleted(snapshot):
    a = Alphabet()
    a.length = 4
    before = snapshot(a)
    with pytest.raises(NotImplementedError, match=exact("__del__")):
        del a.length
    before.assert_unchanged()


def test_setters_do_not_check_consistency():
    a = Alphabet()
    a.length, a.indexes, a.symbols = 10, None, [1, 2]
    assert (a.length, a.indexes, a.symbols) == (10, None, [1, 2])


# --- indexes and symbols ---------------------------------------------------------------

CONTAINERS = [("indexes", dict), ("symbols", list)]


@pytest.mark.parametrize("name, kind", CONTAINERS)
def test_container_get_set_delete(name, kind):
    a = Alphabet()
    assert getattr(a, name) is getattr(a, name)  # the stored object, not a copy
    value = kind()
    setattr(a, name, value)
    assert getattr(a, name) is value
    setattr(a, name, None)
    assert getattr(a, name) is None
    setattr(a, name, value)
    delattr(a, name)
    assert getattr(a, name) is None
    delattr(a, name)  # deleting None again is fine
    assert getattr(a, name) is None


def test_containers_are_shared_with_the_caller():
    a = Alphabet()
    a.symbols.append("x")
    a.indexes["x"] = 0
    a.length = 1
    assert a.get_symbol(0) == "x" and a.get_index("x") == 0


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("indexes", DictSub(), "Expected dict, got DictSub"),
        ("indexes", DictSub(x=1), "Expected dict, got DictSub"),
        ("indexes", collections.OrderedDict(), "Expected dict, got collections.OrderedDict"),
        ("indexes", collections.defaultdict(int), "Expected dict, got collections.defaultdict"),
        ("indexes", types.MappingProxyType({}), "Expected dict, got mappingproxy"),
        ("indexes", [], "Expected dict, got list"),
        ("indexes", 0, "Expected dict, got int"),
        ("indexes", LONG(), "Expected dict, got " + "N" * 200),
        ("symbols", ListSub(), "Expected list, got ListSub"),
        ("symbols", collections.UserList(), "Expected list, got UserList"),
        ("symbols", (), "Expected list, got tuple"),
        ("symbols", {}, "Expected list, got dict"),
        ("symbols", "ab", "Expected list, got str"),
    ],
    ids=lambda v: v if isinstance(v, str) and len(v) < 40 else type(v).__name__[:20],
)
def test_container_set_refused(snapshot, assert_entries, name, value, message):
    a = Alphabet()
    a.add_symbol("kept")
    before = snapshot(a)
    with pytest.raises(TypeError, match=exact(message)) as info:
        setattr(a, name, value)
    before.assert_unchanged()
    assert_entries(info.value, f"mirel.alphabet.Alphabet.{name}.__set__")


class Spy:
    """Records what the alphabet's field holds while the spy is destroyed."""

    def __init__(self, alphabet, name, seen):
        self.alphabet, self.name, self.seen = alphabet, name, seen

    def __del__(self):
        self.seen.append(getattr(self.alphabet, self.name))


@pytest.mark.parametrize("name, kind", CONTAINERS)
@pytest.mark.parametrize("action", ["assign", "assign-none", "delete"])
def test_old_container_is_released_after_the_store(name, kind, action):
    # Destructors run by the release must find the new value in the field.
    a, seen = Alphabet(), []
    spy = Spy(a, name, seen)
    setattr(a, name, {"spy": spy} if kind is dict else [spy])
    del spy
    new = kind() if action == "assign" else None
    if action == "delete":
        delattr(a, name)
    else:
        setattr(a, name, new)
    assert len(seen) == 1 and seen[0] is new


def test_setters_release_what_they_refuse_or_replace(refcounts_stable):
    a = Alphabet()
    sub, d, text = DictSub(), {}, "3"

    def assign_same():
        a.indexes = d

    def refuse():
        a.indexes = sub

    def refuse_length():
        a.length = text

    for call in (assign_same, refuse, refuse_length):
        refcounts_stable(call, sub, d, text)


# --- collection and destruction -----------------------------------------------------------


def _self_in_symbols(a):
    a.symbols.append(a)


def _self_in_indexes(a):
    a.indexes["me"] = a


def _through_sentinel(a):
    a.symbols[0].owner = a


def _through_dictionary(a):
    a.me = a


@pytest.mark.parametrize(
    "cls, make_cycle",
    [
        (Alphabet, _self_in_symbols),
        (Alphabet, _self_in_indexes),
        (Alphabet, _through_sentinel),
        (Sub, _self_in_symbols),
        (Sub, _through_dictionary),
    ],
    ids=lambda v: getattr(v, "__name__", v).strip("_"),
)
def test_cycle_is_collected(no_automatic_gc, cls, make_cycle):
    a = cls()
    a.symbols.append(Sentinel())
    watch = [weakref.ref(a.symbols[0])]
    if cls is Sub:
        watch.append(weakref.ref(a))
    make_cycle(a)
    del a
    assert all(w() is not None for w in watch)  # kept alive by the cycle only
    gc.collect()
    assert all(w() is None for w in watch)


def test_traverse_reports_both_containers():
    a = Alphabet()
    referents = gc.get_referents(a)
    assert any(r is a.indexes for r in referents)
    assert any(r is a.symbols for r in referents)


def test_destruction_releases_both_containers(no_automatic_gc):
    a = Alphabet()
    key, value, symbol = Sentinel(), Sentinel(), Sentinel()
    a.indexes[key] = value
    a.symbols.append(symbol)
    watch = [weakref.ref(o) for o in (key, value, symbol)]
    del key, value, symbol, a
    assert all(w() is None for w in watch)  # by reference counting, no collection needed


def test_subclass_finaliser_may_resurrect():
    saved = []

    class Phoenix(Alphabet):
        def __del__(self):
            saved.append(self)

    p = Phoenix()
    p.add_symbol("x")
    del p
    assert len(saved) == 1
    assert (saved[0].length, saved[0].indexes, saved[0].symbols) == (1, {"x": 0}, ["x"])
    saved.clear()  # gone for good: a finaliser runs once
    assert saved == []


# --- the bound functions --------------------------------------------------------------------

SIGNATURES = [
    ("get_symbol", "(self, index)", "(index)"),
    ("get_index", "(self, symbol)", "(symbol)"),
    ("add_symbol", "(self, symbol)", "(symbol)"),
    ("__getstate__", "(self)", "()"),
    ("__setstate__", "(self, state)", "(state)"),
    ("__is_equal__", "(self, other)", "(other)"),
]


@pytest.mark.parametrize("name, unbound, bound", SIGNATURES)
def test_function_objects(name, unbound, bound):
    a = Alphabet()
    assert str(inspect.signature(getattr(Alphabet, name))) == unbound
    assert str(inspect.signature(getattr(a, name))) == bound
    assert name in repr(getattr(Alphabet, name))
    assert name in repr(getattr(a, name))


@pytest.mark.parametrize("name", [row[0] for row in SIGNATURES])
def test_function_objects_pickle_as_the_class_attribute(name):
    function = getattr(Alphabet, name)
    assert function.__reduce__() == (getattr, (Alphabet, name))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function, protocol
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    # A bound one carries its alphabet along.
    a = Alphabet()
    a.add_symbol("x")
    bound = pickle.loads(pickle.dumps(getattr(a, name)))
    assert bound.__func__ is function and bound.__self__ == a and bound.__self__ is not a


def test_bound_function_keeps_its_instance():
    a, b = Alphabet(), Sub()
    add_a, add_b = a.add_symbol, b.add_symbol
    del a, b
    # the same alphabet across calls, and another one for the other function
    assert (add_a("x"), add_a("y"), add_b("z"), add_a("x")) == (0, 1, 0, 0)


def test_help_renders_the_class():
    text = pydoc.render_doc(Alphabet, renderer=pydoc.plaintext)
    for name in ("length", "indexes", "symbols", *(row[0] for row in SIGNATURES)):
        assert name in text
    out = io.StringIO()
    pydoc.Helper(output=out).help(Alphabet)
    assert "get_symbol" in out.getvalue()
