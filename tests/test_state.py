"""State capture and restore, pickling, copying and worker processes."""

import copy
import importlib
import multiprocessing
import pickle
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

from mirel.alphabet import Alphabet

from _alphabets import registered, with_fields
from probes import DictSub, ListSub, OwnIter, Sub, raising_iter

SETSTATE = "mirel.alphabet.Alphabet.__setstate__"


def counted(items, asked):
    """Yield ``items``, recording in ``asked`` each one handed out."""
    for item in items:
        asked.append(item)
        yield item


# Alphabets that every transfer must carry; made fresh for each test.
SAMPLES = {
    "empty": Alphabet,
    "strings": lambda: registered("a", "b", "c"),
    "mixed": lambda: registered(None, (1, "x"), frozenset({2}), b"x", "x", 2.5, -7),
    "subclass": lambda: registered("a", "b", cls=Sub),
    "no containers": lambda: with_fields(indexes=None, symbols=None),
    "inconsistent": lambda: with_fields("a", length=10),
    "negative length": lambda: with_fields("a", "b", length=-(2**31)),
}


@pytest.fixture(params=SAMPLES.values(), ids=SAMPLES.keys())
def sample(request):
    return request.param()


def assert_own_containers(copied, original):
    for name in ("indexes", "symbols"):
        if getattr(original, name) is not None:
            assert getattr(copied, name) is not getattr(original, name)


# --- __getstate__ -------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, length",
    [({}, 3), ({"indexes": None, "symbols": None}, 3), ({"length": -4}, -4), ({"length": 2**31 - 1}, 2**31 - 1)],
)
def test_getstate_hands_out_own_objects(abc, fields, length):
    for name, value in fields.items():
        setattr(abc, name, value)
    state = abc.__getstate__()
    assert type(state) is tuple
    assert len(state) == 3
    assert type(state[0]) is int
    assert state[0] == length
    assert state[1] is abc.indexes
    assert state[2] is abc.symbols


def test_getstate_of_new_alphabet():
    a = Alphabet()
    assert a.__getstate__() == (0, {}, [])
    a.indexes = a.symbols = None
    assert a.__getstate__() == (0, None, None)


def test_getstate_is_not_a_copy(abc):
    state = abc.__getstate__()
    abc.add_symbol("new")
    assert state[1]["new"] == 3
    assert state[2][-1] == "new"
    assert state[0] == 3


def test_getstate_calls():
    a = registered("a")
    assert a.__getstate__(**{}) == (1, {"a": 0}, ["a"])
    assert Alphabet.__getstate__(a) == (1, {"a": 0}, ["a"])
    assert Alphabet.__getstate__(registered("x", cls=Sub)) == (1, {"x": 0}, ["x"])


# --- __setstate__ ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, length",
    [
        (lambda d, l: (1, d, l), 1),
        (lambda d, l: [1, d, l], 1),
        (lambda d, l: ListSub([1, d, l]), 1),
        (lambda d, l: (x for x in (1, d, l)), 1),
        (lambda d, l: iter([1, d, l]), 1),
        (lambda d, l: OwnIter((9, {}, []), (1, d, l)), 1),
        (lambda d, l: OwnIter((), (2, d, l)), 2),
        (lambda d, l: (True, d, l), 1),
        (lambda d, l: (2.9, d, l), 2),
        (lambda d, l: (-3, d, l), -3),
        (lambda d, l: (2**31 - 1, d, l), 2**31 - 1),
    ],
    ids=[
        "tuple",
        "list",
        "list subclass",
        "generator",
        "iterator",
        "tuple subclass",
        "empty tuple subclass",
        "bool length",
        "float length",
        "negative length",
        "largest length",
    ],
)
def test_setstate_accepts(abc, make, length):
    d, l = {"q": 0}, ["q"]
    assert abc.__setstate__(make(d, l)) is None
    assert abc.length == length
    assert abc.indexes is d
    assert abc.symbols is l


@pytest.mark.parametrize("state", [(10, {}, []), (0, None, None), (4, None, []), (4, {}, None)])
def test_setstate_takes_fields_as_given(abc, state):
    abc.__setstate__(state)
    assert abc.length == state[0]
    assert abc.indexes is state[1]
    assert abc.symbols is state[2]


def test_setstate_by_keyword_and_through_class(abc):
    d, l = {"q": 0}, ["q"]
    assert abc.__setstate__(state=(1, d, l)) is None
    assert (abc.length, abc.indexes, abc.symbols) == (1, d, l)
    assert Alphabet.__setstate__(abc, (0, None, None)) is None
    assert abc.indexes is None


def test_setstate_of_own_state_changes_nothing(abc, snapshot):
    before = snapshot(abc)
    assert abc.__setstate__(abc.__getstate__()) is None
    before.assert_unchanged()


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: (), ValueError, "need more than 0 values to unpack"),
        (lambda: (1,), ValueError, "need more than 1 value to unpack"),
        (lambda: (1, {}), ValueError, "need more than 2 values to unpack"),
        (lambda: ["x", {}], ValueError, "need more than 2 values to unpack"),
        (lambda: ("x",), ValueError, "need more than 1 value to unpack"),
        (lambda: (x for x in (1, {})), ValueError, "need more than 2 values to unpack"),
        (lambda: OwnIter((1, {}, []), (1,)), ValueError, "need more than 1 value to unpack"),
        (lambda: (1, {}, [], 4), ValueError, "too many values to unpack (expected 3)"),
        (lambda: [1, {}, [], 4], ValueError, "too many values to unpack (expected 3)"),
        (lambda: OwnIter((1, {}, []), (1, {}, [], 4)), ValueError, "too many values to unpack (expected 3)"),
        (lambda: 5, TypeError, "'int' object is not iterable"),
        (lambda: None, TypeError, "'NoneType' object is not iterable"),
        (lambda: ("x", {}, []), TypeError, "an integer is required"),
        (lambda: (None, {}, []), TypeError, "an integer is required"),
        (lambda: "abc", TypeError, "an integer is required"),
        (lambda: ("x", [], {}), TypeError, "an integer is required"),
        (lambda: (2**31, {}, []), OverflowError, None),
        (lambda: (-(2**31) - 1, {}, []), OverflowError, None),
        (lambda: (5, [], []), TypeError, "Expected dict, got list"),
        (lambda: (5, [], {}), TypeError, "Expected dict, got list"),
        (lambda: (5, {}, {}), TypeError, "Expected list, got dict"),
        (lambda: (5, DictSub(), []), TypeError, "Expected dict, got DictSub"),
        (lambda: (5, {}, ListSub()), TypeError, "Expected list, got ListSub"),
        (lambda: (5, {}, ()), TypeError, "Expected list, got tuple"),
        (lambda: (5, None, ListSub()), TypeError, "Expected list, got ListSub"),
    ],
)
def test_setstate_failure_changes_nothing(abc, snapshot, assert_entries, make, error, message):
    before = snapshot(abc)
    with pytest.raises(error) as exc:
        abc.__setstate__(make())
    if message is not None:
        assert str(exc.value) == message
    assert_entries(exc.value, SETSTATE)
    before.assert_unchanged()


def test_setstate_iterator_error_stands(abc, snapshot, assert_entries):
    before = snapshot(abc)
    with pytest.raises(KeyError) as exc:
        abc.__setstate__(raising_iter([1], KeyError("broken state")))
    assert exc.value.args == ("broken state",)
    assert_entries(exc.value, SETSTATE, innermost=False)
    before.assert_unchanged()


@pytest.mark.parametrize("count, accepted", [(3, True), (5, False), (100, False)])
def test_setstate_asks_for_at_most_four_items(abc, count, accepted):
    asked = []
    items = [1, {}, []] + list(range(count - 3))
    if accepted:
        abc.__setstate__(counted(items, asked))
        assert abc.length == 1
    else:
        with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
            abc.__setstate__(counted(items, asked))
        assert abc.length == 3
    assert len(asked) == min(count, 4)


# --- pickling and copying -----------------------------------------------------------


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(sample, protocol):
    data = pickle.dumps(sample, protocol)
    loaded = pickle.loads(data)
    assert type(loaded) is type(sample)
    assert loaded == sample
    assert loaded.__getstate__() == sample.__getstate__()
    assert_own_containers(loaded, sample)


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_names_the_class(protocol):
    data = pickle.dumps(registered("a"), protocol)
    assert b"mirel.alphabet" in data
    assert b"Alphabet" in data


@pytest.mark.parametrize("protocol", [0, 1])
def test_pickle_old_protocols_refused(abc, protocol):
    with pytest.raises(TypeError, match="cannot pickle 'Alphabet' object"):
        pickle.dumps(abc, protocol)


def test_loaded_alphabet_is_independent(abc, snapshot):
    loaded = pickle.loads(pickle.dumps(abc))
    before = snapshot(abc)
    assert loaded.add_symbol("new") == 3
    before.assert_unchanged()


def test_shallow_copy_shares_containers(sample):
    copied = copy.copy(sample)
    assert copied is not sample
    assert type(copied) is type(sample)
    assert copied.indexes is sample.indexes
    assert copied.symbols is sample.symbols
    assert copied.length == sample.length
    assert copied == sample


def test_shallow_copy_has_own_length(abc):
    copied = copy.copy(abc)
    assert copied.add_symbol("new") == 3
    assert copied.length == 4
    assert abc.length == 3
    assert abc.symbols == ["a", "b", "c", "new"]
    assert abc.get_index("new") == 3
    assert abc.get_symbol(3) is None
    assert abc != copied


def test_deep_copy_has_own_containers(sample):
    copied = copy.deepcopy(sample)
    assert type(copied) is type(sample)
    assert copied == sample
    assert_own_containers(copied, sample)


def test_deep_copy_is_independent(abc, snapshot):
    copied = copy.deepcopy(abc)
    before = snapshot(abc)
    assert copied.add_symbol("new") == 3
    before.assert_unchanged()


@pytest.mark.parametrize(
    "transfer",
    [copy.copy, copy.deepcopy, lambda a: pickle.loads(pickle.dumps(a))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_subclass_attributes_not_carried(transfer):
    original = registered("a", cls=Sub)
    original.tag = "extra"
    carried = transfer(original)
    assert type(carried) is Sub
    assert carried == original
    assert not hasattr(carried, "tag")
    assert vars(carried) == {}


# --- worker processes ---------------------------------------------------------------


@pytest.fixture(scope="module")
def workers():
    """A pool of spawned workers and the module of functions they run.

    Spawned children start with the parent's sys.path, so putting this
    directory on it lets them import the worker module by name.
    """
    here = str(Path(__file__).resolve().parent)
    added = here not in sys.path
    if added:
        sys.path.insert(0, here)
    try:
        module = importlib.import_module("_workers")
        context = multiprocessing.get_context("spawn")
        with ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
            yield pool, module
    finally:
        if added:
            sys.path.remove(here)


def test_worker_receives_and_returns_alphabet(workers, sample):
    pool, module = workers
    if type(sample) is Sub:
        sample = module.build(sample.symbols, cls=module.Tagged)
    name, state = pool.submit(module.received, sample).result(timeout=60)
    assert name == type(sample).__qualname__
    assert state == sample.__getstate__()
    returned = pool.submit(module.echo, sample).result(timeout=60)
    assert type(returned) is type(sample)
    assert returned == sample


def test_worker_registers_symbols(workers, abc):
    pool, module = workers
    new = ["new", "a", (1, 2), "new"]
    returned, indexes = pool.submit(module.extend, abc, new).result(timeout=60)
    expected = [abc.add_symbol(s) for s in new]
    assert indexes == expected == [3, 0, 4, 3]
    assert returned == abc


@pytest.mark.parametrize("symbols", [[], ["x", "y", "x"], [None, 1, 1.0, True, "1", b"1"]])
def test_alphabet_built_in_worker(workers, symbols):
    pool, module = workers
    returned = pool.submit(module.build, symbols).result(timeout=60)
    assert type(returned) is Alphabet
    assert returned == registered(*symbols)
