"""Python code that runs inside an operation and changes the same alphabet.

Hashing, comparing, converting, formatting and releasing objects can run
arbitrary Python code in the middle of an operation.  The objects here do that
on purpose: they replace or delete the containers, set `length`, register
symbols, or drop the last outside reference to the alphabet.  Each case checks
what the operation then gives, and what the alphabet holds afterwards.

A container the operation must keep alive while it works on it carries a
`Freed` marker, which writes to a log when the container goes; the log shows
whether the container outlived the Python code that dropped it.
"""

import gc
import sys
import weakref

import pytest

from mirel.alphabet import Alphabet
from model import FULL_MESSAGE
from probes import Boom, fields



class Once:
    """Runs ``action`` the first time it is called, nothing afterwards."""

    def __init__(self, action):
        self.action = action

    def __call__(self):
        action, self.action = self.action, None  # also breaks reference cycles
        if action is not None:
            action()


class HashHook:
    """A symbol whose first hash runs an action."""

    def __init__(self, action, name="h"):
        self.action = Once(action)
        self.name = name

    def __hash__(self):
        self.action()
        return hash(self.name)

    def __eq__(self, other):
        return self is other

    def __repr__(self):
        return self.name


class EqHook:
    """Hashes like ``key``, so a lookup next to ``key`` compares, which runs an action."""

    def __init__(self, key, action, result):
        self.key = key
        self.action = Once(action)
        self.result = result

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        if other is self:
            return True
        self.action()
        return self.result


class IntHook:
    """Converts to ``value`` after running an action the first time."""

    def __init__(self, value, action):
        self.value = value
        self.action = Once(action)

    def __int__(self):
        self.action()
        return self.value


class ReprHook:
    def __init__(self, action, text="R"):
        self.action = Once(action)
        self.text = text

    def __repr__(self):
        self.action()
        return self.text


class DelHook:
    """Runs an action when it is freed."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


class Freed:
    """Writes ``name`` to ``log`` when it is freed; equal to others of its name."""

    def __init__(self, log, name):
        self.log = log
        self.name = name

    def __del__(self):
        self.log.append(self.name)

    def __eq__(self, other):
        return isinstance(other, Freed) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return self.name


def raise_boom():
    raise Boom("hook")


def steps(*actions):
    """One action that runs several in order."""

    def run():
        for action in actions:
            action()

    return run


@pytest.fixture
def log():
    return []


# --- add_symbol: the set-default runs the symbol's hash and equality ---------


def test_add_symbol_keeps_using_the_dictionary_its_hash_replaced(log):
    a = Alphabet()
    a.indexes = {Freed(log, "old dict"): 7}
    new = {}
    s = HashHook(steps(lambda: setattr(a, "indexes", new), lambda: log.append("hook")))
    assert a.add_symbol(s) == 0
    log.append("returned")
    # The replaced dictionary lived until the method let go of it.
    assert log == ["hook", "old dict", "returned"]
    assert a.indexes is new and new == {}
    assert a.symbols == [s] and a.length == 1


def test_add_symbol_whose_hash_deletes_the_dictionary():
    a = Alphabet()
    old = a.indexes
    s = HashHook(lambda: delattr(a, "indexes"))
    assert a.add_symbol(s) == 0
    assert a.indexes is None
    assert old == {s: 0} and a.symbols == [s] and a.length == 1


def test_add_symbol_whose_hash_deletes_the_list_takes_its_key_back():
    a = Alphabet()
    a.add_symbol("x")
    s = HashHook(lambda: delattr(a, "symbols"))
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
        a.add_symbol(s)
    assert a.indexes == {"x": 0} and a.symbols is None and a.length == 1


def test_add_symbol_takes_its_key_back_from_the_dictionary_it_inserted_into():
    # The hook puts an equal key into a fresh dictionary: the failed
    # registration must remove only what it inserted itself.
    a = Alphabet()
    old = a.indexes
    s = HashHook(None)
    new = {s: 5}
    s.action = Once(steps(lambda: setattr(a, "indexes", new), lambda: delattr(a, "symbols")))
    with pytest.raises(AttributeError, match="'append'"):
        a.add_symbol(s)
    assert old == {} and a.indexes is new and new == {s: 5}
    assert a.length == 0


def test_add_symbol_refused_for_want_of_a_list_hashes_once_and_inserts_nothing(monkeypatch):
    # A registration that cannot succeed looks the symbol up instead of
    # inserting it, so nothing needs taking back: one hash, no report.
    a = Alphabet()
    a.symbols = None
    calls = []

    class Counted:
        def __hash__(self):
            calls.append(1)
            return 1

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
        a.add_symbol(Counted())
    assert len(calls) == 1 and unraisable == []
    assert a.indexes == {} and a.length == 0


def test_add_symbol_take_back_of_a_key_already_gone_is_silent(monkeypatch):
    # The first hash takes the list away after the look for room; the
    # take-back hashes again, and that hash empties the dictionary first, so
    # there is nothing left to remove and nothing to report besides the
    # registration's own error.
    a = Alphabet()
    calls = []

    class ClearsOnSecondHash:
        def __hash__(self):
            calls.append(1)
            if len(calls) == 1:
                a.symbols = None
            else:
                a.indexes.clear()
            return 1

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
        a.add_symbol(ClearsOnSecondHash())
    assert len(calls) == 2 and unraisable == []
    assert a.indexes == {} and a.length == 0


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, Boom])
def test_add_symbol_take_back_whose_hash_raises_keeps_both_errors(monkeypatch, raised):
    # Nothing of the user's code is swallowed: the take-back's own error
    # propagates, with the registration's error as its context.
    a = Alphabet()
    calls = []

    class RaisesOnSecondHash:
        def __hash__(self):
            calls.append(1)
            if len(calls) == 1:
                a.symbols = None
                return 1
            raise raised

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(raised) as info:
        a.add_symbol(RaisesOnSecondHash())
    assert isinstance(info.value.__context__, AttributeError)
    assert unraisable == [] and a.length == 0 and a.symbols is None
    assert len(a.indexes) == 1  # the one state the take-back can leave


def test_add_symbol_whose_hash_raises_after_changing_the_alphabet():
    a = Alphabet()
    s = HashHook(steps(lambda: a.add_symbol("inner"), raise_boom))
    with pytest.raises(Boom):
        a.add_symbol(s)
    assert a.indexes == {"inner": 0} and a.symbols == ["inner"] and a.length == 1


def test_add_symbol_whose_hash_moves_the_length_registers_at_the_new_length():
    # The candidate index is made before hashing; when the length moved
    # meanwhile, the new symbol takes the length of then instead.
    a = Alphabet()
    s = HashHook(lambda: setattr(a, "length", 5))
    assert a.add_symbol(s) == 5
    assert a.indexes == {s: 5} and a.symbols == [s] and a.length == 6


def test_add_symbol_whose_hash_registers_another_symbol():
    a = Alphabet()
    a.add_symbol("p")
    s = HashHook(lambda: a.add_symbol("q"))
    # q took the candidate 1 while s was hashed, so s goes after it.
    assert a.add_symbol(s) == 2
    assert list(a.indexes.items()) == [("p", 0), ("q", 1), (s, 2)]
    assert a.symbols == ["p", "q", s] and a.length == 3


def test_add_symbol_whose_hash_registers_elsewhere_at_other_lengths():
    # The insertion offers a cached int as the index while the symbol is
    # hashed; registrations at other lengths meanwhile must not release it
    # under the insertion.  Beyond the small ints, so that the ints are
    # allocated, and a freed one would be reused by the next.
    a, other = Alphabet(), Alphabet()
    for i in range(400):
        other.add_symbol(i)
    for i in range(300):
        a.add_symbol(i)
    s = HashHook(lambda: (other.add_symbol("x"), other.add_symbol("y")))
    assert a.add_symbol(s) == 300
    assert a.indexes[s] == 300 and type(a.indexes[s]) is int
    assert other.get_index("x") == 400 and other.get_index("y") == 401
    assert a.add_symbol(s) == 300 and a.add_symbol("z") == 301


def test_add_symbol_whose_store_of_the_new_length_moves_it_again():
    # Re-storing the index hashes the symbol again; when that registers yet
    # another symbol, the index follows the length once more.
    a = Alphabet()
    hooks = iter([lambda: a.add_symbol("q"), lambda: a.add_symbol("r")])

    class Twice:
        def __hash__(self):
            next(hooks, lambda: None)()
            return 3

    s = Twice()
    assert a.add_symbol(s) == 2
    assert a.symbols == ["q", "r", s] and a.indexes == {"q": 0, "r": 1, s: 2}


@pytest.mark.parametrize("through", ["method", "encode"])
def test_add_symbol_whose_hash_registers_on_every_call_stops(through):
    # Every store of the new length hashes the symbol again and moves the
    # length once more: the registration gives up after a few rounds, takes
    # its key back and leaves only complete registrations behind.
    from mirel import encode

    a = Alphabet()
    a.add_symbol("p")
    hashes = []

    class Greedy:
        def __hash__(self):
            hashes.append(1)
            a.add_symbol(f"g{len(hashes)}")
            return 7

    s = Greedy()
    with pytest.raises(RuntimeError, match=r"^add_symbol\(\): the alphabet changed on every attempt") as info:
        a.add_symbol(s) if through == "method" else encode(a, ["x", s])
    if through == "encode":
        assert info.value.__notes__ == ["at item 1"]
    assert len(hashes) <= 10
    assert all(k is not s for k in a.indexes)
    assert list(a.indexes) == a.symbols and a.length == len(a.symbols)
    assert all(a.indexes[x] == i for i, x in enumerate(a.symbols))
    assert a.add_symbol("after") == a.length - 1


def test_add_symbol_whose_hash_moves_the_length_into_another_dictionary():
    # With `indexes` replaced meanwhile the symbol went into the old
    # dictionary: nothing is re-stored, and the candidate comes back.
    a = Alphabet()
    old = a.indexes
    s = HashHook(lambda: (setattr(a, "indexes", {}), a.add_symbol("q")))
    assert a.add_symbol(s) == 0
    assert old == {s: 0} and a.indexes == {"q": 0} and a.symbols == ["q"]


@pytest.mark.parametrize(
    "field, value, error, message",
    [
        ("symbols", None, AttributeError, "^'NoneType' object has no attribute 'append'$"),
        ("length", 2**31 - 1, OverflowError, "^Alphabet is full"),
    ],
)
def test_add_symbol_refused_after_its_hash_replaced_the_dictionary(field, value, error, message):
    # The look's hash changes the alphabet, but not so that it could take the
    # symbol: the refusal stands, with its own error, and nothing is inserted.
    a = Alphabet()
    setattr(a, field, value)
    old = a.indexes
    s = HashHook(lambda: setattr(a, "indexes", {}))
    with pytest.raises(error, match=message):
        a.add_symbol(s)
    assert old == {} and a.indexes == {} and a.length == (value if field == "length" else 0)


def test_add_symbol_whose_hash_moves_the_length_from_full():
    # A full alphabet looks first; the look's hash makes room, so the symbol
    # is registered at the length of then.
    a = Alphabet()
    s = HashHook(lambda: setattr(a, "length", 0))
    a.length = 2**31 - 1
    assert a.add_symbol(s) == 0
    assert a.length == 1 and a.symbols == [s] and a.indexes == {s: 0}


@pytest.mark.parametrize("result", [False, True])
def test_add_symbol_whose_comparison_deletes_the_dictionary(log, result):
    a = Alphabet()
    a.add_symbol("k")
    old = a.indexes
    old[Freed(log, "marker")] = 9  # so that the old dictionary's end shows
    del old
    s = EqHook("k", steps(lambda: delattr(a, "indexes"), lambda: log.append("hook")), result)
    # Unequal: a new key under the candidate 1, appended.  Equal: the stored 0.
    assert a.add_symbol(s) == (0 if result else 1)
    log.append("returned")
    assert log == ["hook", "marker", "returned"]
    assert a.indexes is None
    assert a.symbols == (["k"] if result else ["k", s])
    assert a.length == (1 if result else 2)


# --- add_symbol: the stored value's __int__ ----------------------------------


@pytest.mark.parametrize(
    "change, stored, expected, symbols, length",
    [
        # The length is read after the conversion.
        (lambda a: setattr(a, "length", 1), 1, 1, ["s"], 2),
        (lambda a: setattr(a, "length", 3), 0, 0, [], 3),
        # So is the list: the symbol goes to the one in place then.
        (lambda a: setattr(a, "symbols", ["p"]), 0, 0, ["p", "s"], 1),
        (lambda a: a.add_symbol("inner"), 0, 0, ["inner"], 1),
        (lambda a: a.add_symbol("inner"), 1, 1, ["inner", "s"], 2),
        # The stored value outlives the dictionary that held it.
        (lambda a: setattr(a, "indexes", {}), 0, 0, ["s"], 1),
    ],
)
def test_add_symbol_rereads_the_fields_after_converting(change, stored, expected, symbols, length):
    a = Alphabet()
    a.indexes = {"s": IntHook(stored, lambda: change(a))}
    assert a.add_symbol("s") == expected
    assert a.symbols == symbols and a.length == length


@pytest.mark.parametrize(
    "change, error, message, length, symbols",
    [
        (lambda a: delattr(a, "symbols"), AttributeError, "'append'", 0, None),
        (lambda a: setattr(a, "length", 2**31 - 1), OverflowError, f"^{FULL_MESSAGE}$", 2**31 - 1, []),
        (lambda a: (setattr(a, "length", 4), raise_boom()), Boom, "^hook$", 4, []),
    ],
)
def test_add_symbol_conversion_that_makes_it_fail(change, error, message, length, symbols):
    a = Alphabet()
    value = IntHook(0, lambda: change(a))
    a.indexes = {"s": value}
    value.value = 2**31 - 1 if error is OverflowError else 0
    with pytest.raises(error, match=message):
        a.add_symbol("s")
    # The key was there before, so it stays.
    assert a.indexes == {"s": value} and a.symbols == symbols and a.length == length


# --- get_index ------------------------------------------------------------------


def test_get_index_looks_up_in_the_dictionary_its_hash_replaced(log):
    a = Alphabet()
    a.indexes = {Freed(log, "old dict"): 0}
    s = HashHook(None)
    s.action = Once(steps(lambda: setattr(a, "indexes", {s: 5}), lambda: log.append("hook")))
    assert a.get_index(s) == -1  # not in the old dictionary
    log.append("returned")
    assert log == ["hook", "old dict", "returned"]
    assert a.indexes == {s: 5}


def test_get_index_whose_comparison_deletes_the_dictionary(log):
    a = Alphabet()
    a.add_symbol("k")
    a.indexes["k"] = Freed(log, "value")  # held by the dictionary alone
    s = EqHook("k", lambda: delattr(a, "indexes"), True)
    value = a.get_index(s)
    assert log == [] and value.name == "value"
    assert a.indexes is None


def test_get_index_whose_hash_registers_it():
    a = Alphabet()
    s = HashHook(lambda: a.add_symbol(s))
    # The inner registration hashes s too (the hook has already fired) and
    # is complete before the outer lookup, which then finds it.
    assert a.get_index(s) == 0
    assert a.symbols == [s]


# --- get_symbol: converting the argument ----------------------------------------


@pytest.mark.parametrize(
    "change, index, expected",
    [
        (lambda a: setattr(a, "length", 0), 1, None),
        (lambda a: setattr(a, "length", 3), 2, "c"),
        (lambda a: setattr(a, "symbols", ["p", "q"]), 1, "q"),
        (lambda a: a.add_symbol("d"), 2, "c"),
        (lambda a: setattr(a, "symbols", None), 5, None),
    ],
)
def test_get_symbol_reads_the_fields_after_converting(change, index, expected):
    a = Alphabet()
    for s in "abc":
        a.add_symbol(s)
    a.length = 2
    assert a.get_symbol(IntHook(index, lambda: change(a))) == expected


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda a: delattr(a, "symbols"), TypeError, "^'NoneType' object is not subscriptable$"),
        (lambda a: setattr(a, "symbols", []), IndexError, "^list index out of range$"),
        (lambda a: raise_boom(), Boom, "^hook$"),
    ],
)
def test_get_symbol_conversion_that_breaks_the_list(change, error, message):
    a = Alphabet()
    a.add_symbol("a")
    with pytest.raises(error, match=message):
        a.get_symbol(IntHook(0, lambda: change(a)))


# --- the length setter ----------------------------------------------------------------


def test_length_setter_stores_the_converted_value_last():
    a = Alphabet()
    a.length = IntHook(4, lambda: setattr(a, "length", 9))
    assert a.length == 4


def test_length_setter_whose_conversion_raises_keeps_the_hooks_change():
    a = Alphabet()
    with pytest.raises(Boom):
        a.length = IntHook(4, steps(lambda: setattr(a, "length", 9), raise_boom))
    assert a.length == 9


# --- releasing the old container: its items' __del__ ----------------------------


FIELDS = ("length", "indexes", "symbols")


@pytest.mark.parametrize("field", ["indexes", "symbols"])
@pytest.mark.parametrize("how", ["assign", "assign None", "delete"])
def test_released_items_see_the_new_field(field, how):
    a = Alphabet()
    seen = []
    item = DelHook(lambda: seen.append(getattr(a, field)))
    if field == "indexes":
        a.indexes = {item: 0}
    else:
        a.symbols = [item]
    del item
    new = {} if field == "indexes" else []
    if how == "assign":
        setattr(a, field, new)
    elif how == "assign None":
        setattr(a, field, None)
    else:
        delattr(a, field)
    assert seen == [new if how == "assign" else None]
    assert seen[0] is getattr(a, field)


@pytest.mark.parametrize("field", ["indexes", "symbols"])
def test_released_items_may_set_the_field_again(field):
    a = Alphabet()
    late = {"late": 0} if field == "indexes" else ["late"]
    item = DelHook(lambda: setattr(a, field, late))
    setattr(a, field, {item: 0} if field == "indexes" else [item])
    del item
    setattr(a, field, None)
    assert getattr(a, field) is late


def test_released_items_register_symbols_and_drop_the_alphabet(log):
    holder = [Alphabet()]
    holder[0].add_symbol(Freed(log, "alphabet"))

    def action():
        holder[0].add_symbol("from del")
        holder.clear()

    holder[0].symbols = [DelHook(action)]
    holder[0].symbols = []
    assert holder == [] and log == ["alphabet"]


# --- __setstate__ ------------------------------------------------------------------


@pytest.mark.parametrize(
    "change",
    [
        lambda a: setattr(a, "length", 7),
        lambda a: setattr(a, "indexes", {"z": 0}),
        lambda a: delattr(a, "symbols"),
        lambda a: a.add_symbol("inner"),
        lambda a: a.__setstate__((9, None, None)),
    ],
)
def test_setstate_item0_conversion_changes_the_alphabet(change):
    a = Alphabet()
    d, l = {"x": 0}, ["x"]
    a.__setstate__((IntHook(1, lambda: change(a)), d, l))
    # The state replaces all three fields after the conversion.
    assert a.length == 1 and a.indexes is d and a.symbols is l


def test_setstate_item0_conversion_raises_keeps_the_hooks_change():
    a = Alphabet()
    with pytest.raises(Boom):
        a.__setstate__((IntHook(1, steps(lambda: setattr(a, "length", 7), raise_boom)), {}, []))
    assert a.length == 7 and a.indexes == {} and a.symbols == []


def test_setstate_refused_item_after_the_hook_changed_the_alphabet():
    a = Alphabet()
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        a.__setstate__((IntHook(1, lambda: a.add_symbol("inner")), {}, ()))
    assert fields(a) == (1, {"inner": 0}, ["inner"])


def test_setstate_iterator_changes_the_alphabet():
    a = Alphabet()
    d, l = {}, []

    def state():
        yield 2
        a.add_symbol("inner")
        yield d
        del a.indexes
        yield l

    a.__setstate__(state())
    assert a.length == 2 and a.indexes is d and a.symbols is l


def test_setstate_iterator_raises_after_changing_the_alphabet():
    a = Alphabet()

    def state():
        yield 2
        a.add_symbol("inner")
        yield {}
        raise Boom("iterator")

    with pytest.raises(Boom):
        a.__setstate__(state())
    assert fields(a) == (1, {"inner": 0}, ["inner"])


def test_setstate_holds_the_items_that_only_the_iterator_made(log):
    a = Alphabet()

    def state():
        d = {Freed(log, "dict item"): 0}
        yield IntHook(0, lambda: log.append("converted"))
        yield d
        yield None

    a.__setstate__(state())
    assert log == ["converted"]
    assert [x.name for x in a.indexes] == ["dict item"]


def test_setstate_released_items_see_the_new_fields():
    a = Alphabet()
    seen = {}
    d, l = {}, []
    a.indexes = {DelHook(lambda: seen.setdefault("indexes", (a.length, a.indexes))): 0}
    a.symbols = [DelHook(lambda: seen.setdefault("symbols", (a.length, a.indexes, a.symbols)))]
    a.__setstate__((3, d, l))
    assert seen["indexes"][0] == 3 and seen["indexes"][1] is d
    assert seen["symbols"][0] == 3 and seen["symbols"][1] is d and seen["symbols"][2] is l


def test_setstate_whose_release_runs_a_nested_setstate_keeps_the_nested_state():
    # The old dictionary's release runs a whole __setstate__ of its own: the
    # outer one has stored all three fields by then, so the nested state is
    # what remains, never a mix of the two.
    a = Alphabet()
    seen = []
    a.indexes = {DelHook(lambda: (seen.append(fields(a)), a.__setstate__((1, {"i": 0}, ["i"])))): 0}
    a.__setstate__((2, {"o": 0, "p": 1}, ["o", "p"]))
    assert seen == [(2, {"o": 0, "p": 1}, ["o", "p"])]
    assert fields(a) == (1, {"i": 0}, ["i"])


def test_setstate_released_items_may_set_the_fields_again():
    a = Alphabet()
    a.indexes = {DelHook(lambda: setattr(a, "indexes", {"late": 0})): 0}
    a.symbols = [DelHook(lambda: setattr(a, "symbols", ["late"]))]
    a.__setstate__((3, {}, []))
    assert fields(a) == (3, {"late": 0}, ["late"])


# --- text form --------------------------------------------------------------------


@pytest.mark.parametrize(
    "change, after",
    [
        (lambda a: (delattr(a, "indexes"), delattr(a, "symbols")), lambda r: (2, None, None)),
        (lambda a: setattr(a, "length", 99), lambda r: (99, {"x": 0, r: 1}, ["x", r])),
        (lambda a: (setattr(a, "indexes", {}), setattr(a, "symbols", [])), lambda r: (2, {}, [])),
    ],
)
def test_repr_formats_what_it_read_first(change, after):
    a = Alphabet()
    a.add_symbol("x")
    r = ReprHook(lambda: change(a))
    a.add_symbol(r)
    assert repr(a) == "{length: 2, indexes: {'x': 0, R: 1}, symbols: ['x', R]}"
    assert fields(a) == after(r)


def test_repr_keeps_the_containers_it_formats_alive(log):
    a = Alphabet()
    a.symbols = [ReprHook(lambda: (delattr(a, "indexes"), delattr(a, "symbols"))), Freed(log, "list")]
    a.indexes = {Freed(log, "dict"): 0}
    text = repr(a)
    log.append("returned")
    assert text == "{length: 0, indexes: {dict: 0}, symbols: [R, list]}"
    assert sorted(log[:2]) == ["dict", "list"] and log[2:] == ["returned"]


def test_repr_raises_after_changing_the_alphabet():
    a = Alphabet()
    a.add_symbol(ReprHook(steps(lambda: delattr(a, "symbols"), raise_boom)))
    with pytest.raises(Boom):
        repr(a)
    assert a.symbols is None and a.length == 1


# --- equality -----------------------------------------------------------------------


class Other:
    """An object with the three attributes; reading one may run an action."""

    def __init__(self, length, indexes, symbols, on_read=None):
        self._values = {"length": length, "indexes": indexes, "symbols": symbols}
        self._on_read = on_read or {}

    def __getattr__(self, name):
        if name not in ("length", "indexes", "symbols"):
            raise AttributeError(name)
        action = self._on_read.pop(name, None)
        if action is not None:
            action()
        return self._values[name]


def test_equality_reads_own_containers_after_the_other_length():
    a = Alphabet()
    new = {"z": 0}
    other = Other(0, {"z": 0}, [], {"length": lambda: setattr(a, "indexes", new)})
    assert (a == other) is True
    assert a.indexes is new


def test_equality_compares_the_list_in_place_at_that_step():
    a = Alphabet()
    other = Other(0, {}, [], {"indexes": lambda: delattr(a, "symbols")})
    assert (a == other) is False  # None against []
    other = Other(0, {}, [], {"symbols": lambda: setattr(a, "symbols", [])})
    assert (a == other) is True


def test_equality_length_is_taken_before_the_other_is_read():
    a = Alphabet()
    other = Other(0, {}, [], {"length": lambda: setattr(a, "length", 5)})
    assert (a == other) is True
    assert a.length == 5


def test_equality_of_values_that_drop_the_dictionary(log):
    a = Alphabet()

    class Value:
        def __eq__(self, other):
            del a.indexes
            del a.symbols
            log.append("eq")
            return True

    a.indexes = {"k": Value(), Freed(log, "dict"): 0}
    other = Other(0, {"k": 1, Freed([], "dict"): 0}, [])
    assert (a == other) is False  # the list went: None against []
    log.append("returned")
    assert log == ["eq", "dict", "returned"]


def test_inequality_with_a_redefined_is_equal_that_drops_the_alphabet(log):
    class DropsItself(Alphabet):
        def __is_equal__(self, other):
            holder.clear()
            return "yes"

    holder = [DropsItself()]
    holder[0].add_symbol(Freed(log, "alphabet"))
    assert (holder[0] != Alphabet()) is False
    assert log == ["alphabet"]
    holder = [DropsItself()]
    assert (holder[0] == Alphabet()) == "yes"


# --- dropping the last outside reference ------------------------------------------


@pytest.mark.parametrize(
    "operation, expected",
    [
        pytest.param(lambda h: h[0].add_symbol(HashHook(h.clear)), 2, id="add_symbol"),
        pytest.param(
            lambda h: h[0].add_symbol(HashHook(lambda: (h[0].add_symbol("inner"), h.clear()))),
            3,
            id="add_symbol registering",
        ),
        pytest.param(lambda h: h[0].get_index(HashHook(h.clear)), -1, id="get_index"),
        pytest.param(lambda h: h[0].get_symbol(IntHook(0, h.clear)), "a", id="get_symbol"),
        pytest.param(
            lambda h: setattr(h[0], "length", IntHook(5, lambda: (h[0].add_symbol("x"), h.clear()))),
            None,
            id="length setter",
        ),
        pytest.param(
            lambda h: h[0].__setstate__((IntHook(1, h.clear), {}, [])), None, id="__setstate__"
        ),
        pytest.param(
            lambda h: repr(h[0]),
            "{length: 2, indexes: {'a': 0, R: 1}, symbols: ['a', R, alphabet]}",
            id="repr",
        ),
        pytest.param(lambda h: h[0] == Other(2, {}, [], {"length": h.clear}), False, id="=="),
        pytest.param(
            lambda h: h[0].__is_equal__(Other(3, {}, [], {"length": h.clear})),
            False,
            id="__is_equal__",
        ),
    ],
)
def test_operation_that_drops_the_last_reference(log, operation, expected):
    holder = [Alphabet()]
    holder[0].add_symbol("a")
    holder[0].add_symbol(ReprHook(holder.clear))
    holder[0].symbols.append(Freed(log, "alphabet"))  # goes with the alphabet
    assert operation(holder) == expected
    assert holder == [] and log == ["alphabet"]


# --- the cycle collector -------------------------------------------------------------


def test_collected_cycle_with_a_finaliser_that_changes_the_alphabet(log):
    a = Alphabet()

    class Member:
        def __init__(self):
            self.alphabet = a

        def __del__(self):
            self.alphabet.add_symbol("from finaliser")
            self.alphabet.indexes = {Freed(log, "new dict"): 0}
            del self.alphabet.symbols
            log.append("finalised")

    a.add_symbol(Member())
    a.add_symbol(Freed(log, "old item"))
    del a
    gc.collect()
    assert sorted(log) == ["finalised", "new dict", "old item"]


def test_cycle_whose_finaliser_resurrects_the_alphabet():
    saved = []
    a = Alphabet()

    class Member:
        def __init__(self):
            self.alphabet = a

        def __del__(self):
            saved.append(self.alphabet)

    a.add_symbol("x")
    a.add_symbol(Member())
    del a
    gc.collect()
    # Resurrected, so not cleared: the alphabet is whole and usable.
    (b,) = saved
    assert b.length == 2 and b.symbols[0] == "x" and len(b.indexes) == 2
    assert b.add_symbol("y") == 2 and b.get_symbol(2) == "y"
    b.symbols.clear()  # break the cycle, so that nothing is collected twice
    b.indexes.clear()


def test_collected_self_cycle_frees_everything(log):
    a = Alphabet()
    a.add_symbol(Freed(log, "symbol"))
    a.symbols.append(a)
    a.indexes["self"] = a
    del a
    gc.collect()
    assert log == ["symbol"]


def test_clear_stores_none_before_releasing(log):
    # A finaliser, which the collector runs before it clears, gives the
    # alphabet a new dictionary; releasing that dictionary during the clear
    # runs Python code that finds the alphabet through a weak reference.
    class Weak(Alphabet):
        pass

    seen = []

    class Member:
        def __init__(self, alphabet):
            self.alphabet = alphabet

        def __del__(self):
            ref = weakref.ref(self.alphabet)

            def look():
                w = ref()
                seen.append(None if w is None else (w.indexes, type(w.symbols)))
                if w is not None:
                    with pytest.raises(AttributeError, match="'setdefault'"):
                        w.add_symbol("during clear")

            self.alphabet.indexes = {DelHook(look): 0}

    gc.collect()
    w = Weak()
    w.symbols.append(Member(w))
    del w
    gc.collect()
    assert seen == [(None, list)]
