"""Random sequences of operations on the extension and on the model, side by side.

Every step runs one public operation on an extension alphabet and on its
model twin, then demands the same result (or the same exception type and
message, and the same warnings), and afterwards the same three fields in every
alphabet of the run, including which of them share a dictionary or a list.
The probes the steps hand to both sides and the comparison of the outcomes
are shared with the fuzzing harness (probes.py).

MIREL_STRESS=1 makes the run much longer.
"""

import collections
import copy
import math
import os
import pickle
import types
from decimal import Decimal
from fractions import Fraction

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    Bundle,
    RuleBasedStateMachine,
    initialize,
    invariant,
    multiple,
    rule,
)

import model
from mirel.alphabet import Alphabet
from probes import (
    Boom,
    DictSub,
    EqGives,
    EqRaises,
    HashRaises,
    IndexOnly,
    IntLike,
    IntRaises,
    IntSub,
    ListSub,
    OwnIter,
    assert_same_outcome,
    outcome,
    raising_iter,
    same,
)

INT32_MIN = model.INT32_MIN
INT32_MAX = model.INT32_MAX

STRESS = os.environ.get("MIREL_STRESS") == "1"


# --- objects the steps hand to both sides ------------------------------------

HASHABLE = st.sampled_from(
    ["a", "b", "c", "d", "e", 0, 1, 2, 3, -1, 1.0, True, False, 2.5, None, (1, "a"), b"a"]
)
SYMBOLS = st.one_of(
    HASHABLE, HASHABLE, st.sampled_from([[], HashRaises(), EqRaises()])
)
# Anything that may be converted to a 32-bit integer, or refused.
INT_LIKE = st.one_of(
    st.integers(-2, 8),
    st.sampled_from(
        [INT32_MAX, INT32_MAX - 1, INT32_MIN, 2**31, -(2**31) - 1, 2**63, -(2**70)]
    ),
    st.sampled_from(
        [2.0, 1.9, -0.5, -1.9, 1e10, math.nan, math.inf, -math.inf, True, False]
    ),
    st.sampled_from(
        [
            "1", None, [], b"1", 1j, IndexOnly(), IntLike(2), IntLike("x"),
            IntLike(True), IntLike(2.0), IntLike(2**40), IntRaises(), IntSub(5),
            Decimal("2.5"), Fraction(7, 2),
        ]
    ),
)
LENGTHS = st.one_of(st.integers(-2, 8), INT_LIKE)
WRONG_DICTS = st.sampled_from([DictSub, tuple, ListSub, list, set, collections.OrderedDict, int, str])
WRONG_LISTS = st.sampled_from([ListSub, tuple, DictSub, dict, set, collections.OrderedDict, int, str])

# How a container value is made, for each side separately.
DICT_RECIPES = st.one_of(
    st.tuples(st.just("fresh"), st.lists(st.tuples(HASHABLE, INT_LIKE), max_size=5)),
    st.tuples(st.just("none")),
    st.tuples(st.just("wrong"), WRONG_DICTS),
)
LIST_RECIPES = st.one_of(
    st.tuples(st.just("fresh"), st.lists(SYMBOLS, max_size=5)),
    st.tuples(st.just("none")),
    st.tuples(st.just("wrong"), WRONG_LISTS),
)
STATE_FORMS = st.sampled_from(
    ["tuple", "tuple", "list", "generator", "lying", "short", "long", "raising", "scalar"]
)


def build_container(recipe, kind):
    if recipe[0] == "fresh":
        return kind(recipe[1])
    if recipe[0] == "none":
        return None
    return recipe[1]()


def build_state(form, items):
    if form == "tuple":
        return tuple(items)
    if form == "list":
        return list(items)
    if form == "generator":
        return (item for item in items)
    if form == "lying":
        return OwnIter(items[::-1], items)  # iterates in the original order
    if form == "short":
        return tuple(items[:2])
    if form == "long":
        return (item for item in (*items, "extra", "more"))
    if form == "raising":
        return raising_iter(items[:1], Boom("iterator"))
    return 3


class Pair:
    """An extension alphabet and its model twin."""

    count = 0

    def __init__(self, real, twin):
        Pair.count += 1
        self.name = f"pair{Pair.count}"
        self.real = real
        self.twin = twin

    def side(self, real):
        return self.real if real else self.twin

    def __repr__(self):
        return self.name


# --- the machine ---------------------------------------------------------------


class AlphabetMachine(RuleBasedStateMachine):
    pairs = Bundle("pairs")

    def __init__(self):
        super().__init__()
        self.all_pairs = []

    def both(self, what, operation, *pairs, values=True):
        """Run ``operation(side...)`` on the extension and on the model."""
        real = outcome(lambda: operation(*(p.real for p in pairs)))
        twin = outcome(lambda: operation(*(p.twin for p in pairs)))
        assert_same_outcome(real, twin, what, values)
        return real[0], twin[0]

    def adopt(self, real, twin):
        pair = Pair(real, twin)
        self.all_pairs.append(pair)
        return pair

    @initialize(target=pairs)
    def first(self):
        return self.adopt(Alphabet(), model.Alphabet())

    @rule(target=pairs, keywords=st.booleans())
    def construct(self, keywords):
        args, kwargs = ((1, "x"), {"y": 2}) if keywords else ((), {})
        return self.adopt(Alphabet(*args, **kwargs), model.Alphabet(*args, **kwargs))

    @rule(
        target=pairs,
        source=pairs,
        how=st.sampled_from(["copy", "deepcopy", "pickle0", "pickle1", "pickle2", "pickle5"]),
    )
    def duplicate(self, source, how):
        if how == "copy":
            operation = copy.copy
        elif how == "deepcopy":
            operation = copy.deepcopy
        else:
            protocol = int(how[-1])

            def operation(a):
                return pickle.loads(pickle.dumps(a, protocol))

        # The new alphabets are compared field by field once adopted.
        (r_kind, real), (_, twin) = self.both(how, operation, source, values=False)
        if r_kind == "raise":
            return multiple()
        assert type(real) is Alphabet
        return self.adopt(real, twin)

    # -- registration and lookup ----------------------------------------

    def call_method(self, pair, name, param, value, keyword):
        """Calls the method `name` of both with `value`, by position or as the
        keyword `param`."""
        if keyword:
            self.both(f"{name}({param}={value!r})", lambda a: getattr(a, name)(**{param: value}), pair)
        else:
            self.both(f"{name}({value!r})", lambda a: getattr(a, name)(value), pair)

    @rule(pair=pairs, symbol=SYMBOLS, keyword=st.booleans())
    def add_symbol(self, pair, symbol, keyword):
        self.call_method(pair, "add_symbol", "symbol", symbol, keyword)

    @rule(pair=pairs, symbol=SYMBOLS)
    def get_index(self, pair, symbol):
        self.both(f"get_index({symbol!r})", lambda a: a.get_index(symbol), pair)

    @rule(pair=pairs, index=st.one_of(st.integers(-3, 10), INT_LIKE), keyword=st.booleans())
    def get_symbol(self, pair, index, keyword):
        self.call_method(pair, "get_symbol", "index", index, keyword)

    # -- attributes ---------------------------------------------------------

    @rule(pair=pairs, value=LENGTHS)
    def set_length(self, pair, value):
        self.both(f"length = {value!r}", lambda a: setattr(a, "length", value), pair)

    @rule(pair=pairs, room=st.integers(0, 2))
    def nearly_full(self, pair, room):
        self.both(f"length = MAX - {room}", lambda a: setattr(a, "length", INT32_MAX - room), pair)

    @rule(pair=pairs)
    def delete_length(self, pair):
        self.both("del length", lambda a: delattr(a, "length"), pair)

    def set_container(self, pair, field, recipe, kind):
        """Sets `field` of both to a container of `kind` built from `recipe`."""
        self.both(f"{field} = {recipe!r}", lambda a: setattr(a, field, build_container(recipe, kind)), pair)

    @rule(pair=pairs, recipe=DICT_RECIPES)
    def set_indexes(self, pair, recipe):
        self.set_container(pair, "indexes", recipe, dict)

    @rule(pair=pairs, recipe=LIST_RECIPES)
    def set_symbols(self, pair, recipe):
        self.set_container(pair, "symbols", recipe, list)

    @rule(pair=pairs, field=st.sampled_from(["indexes", "symbols"]))
    def delete_container(self, pair, field):
        self.both(f"del {field}", lambda a: delattr(a, field), pair)

    @rule(pair=pairs, source=pairs, field=st.sampled_from(["indexes", "symbols"]))
    def share_container(self, pair, source, field):
        self.both(
            f"{field} = {source}.{field}",
            lambda a, b: setattr(a, field, getattr(b, field)),
            pair,
            source,
        )

    @rule(
        pair=pairs,
        action=st.sampled_from(["append", "pop", "store", "clear"]),
        symbol=SYMBOLS,
        value=INT_LIKE,
    )
    def change_container(self, pair, action, symbol, value):
        """Change a container behind the alphabet's back, as callers may."""

        def change(a):
            if action == "append":
                a.symbols.append(symbol)
            elif action == "pop":
                a.symbols.pop()
            elif action == "store":
                a.indexes[symbol] = value
            else:
                a.indexes.clear()

        self.both(f"{action} {symbol!r} {value!r}", change, pair)

    # -- text form, equality, state ---------------------------------------

    @rule(pair=pairs)
    def text_form(self, pair):
        self.both("repr", repr, pair)
        self.both("str", str, pair)

    @rule(pair=pairs)
    def get_state(self, pair):
        real, twin = self.both("__getstate__", lambda a: a.__getstate__(), pair)
        if real[0] == "ok":
            state = real[1]
            assert type(state) is tuple
            assert state[1] is pair.real.indexes and state[2] is pair.real.symbols

    @rule(
        pair=pairs,
        length=LENGTHS,
        indexes=st.one_of(DICT_RECIPES, st.tuples(st.just("of"), pairs)),
        symbols=st.one_of(LIST_RECIPES, st.tuples(st.just("of"), pairs)),
        form=STATE_FORMS,
        keyword=st.booleans(),
    )
    def set_state(self, pair, length, indexes, symbols, form, keyword):
        def restore(a, real):
            if indexes[0] == "of":
                items1 = indexes[1].side(real).indexes
            else:
                items1 = build_container(indexes, dict)
            if symbols[0] == "of":
                items2 = symbols[1].side(real).symbols
            else:
                items2 = build_container(symbols, list)
            state = build_state(form, [length, items1, items2])
            return a.__setstate__(state=state) if keyword else a.__setstate__(state)

        real = outcome(lambda: restore(pair.real, True))
        twin = outcome(lambda: restore(pair.twin, False))
        assert_same_outcome(real, twin, f"__setstate__ {form} {length!r} {indexes!r} {symbols!r}")

    @rule(
        left=pairs,
        right=pairs,
        op=st.sampled_from(["==", "!=", "<", "<=", ">", ">=", "__is_equal__"]),
    )
    def compare(self, left, right, op):
        operations = {
            "==": lambda a, b: a == b,
            "!=": lambda a, b: a != b,
            "<": lambda a, b: a < b,
            "<=": lambda a, b: a <= b,
            ">": lambda a, b: a > b,
            ">=": lambda a, b: a >= b,
            "__is_equal__": lambda a, b: a.__is_equal__(other=b),
        }
        self.both(f"{left} {op} {right}", operations[op], left, right)

    @rule(
        pair=pairs,
        kind=st.sampled_from(["int", "none", "mirror", "mirror_right", "short", "falsy"]),
        op=st.sampled_from(["==", "!="]),
    )
    def compare_foreign(self, pair, kind, op):
        def other(a):
            if kind == "int":
                return 5
            if kind == "none":
                return None
            if kind in ("mirror", "mirror_right"):
                return types.SimpleNamespace(
                    length=a.length, indexes=a.indexes, symbols=a.symbols
                )
            if kind == "short":
                return types.SimpleNamespace(length=a.length + 1)
            return types.SimpleNamespace(length=EqGives([]))

        if kind == "mirror_right":  # the alphabet is the right operand
            operation = (lambda a: other(a) == a) if op == "==" else (lambda a: other(a) != a)
        else:
            operation = (lambda a: a == other(a)) if op == "==" else (lambda a: a != other(a))
        self.both(f"{op} {kind}", operation, pair)

    # -- after every step ------------------------------------------------------

    @invariant()
    def fields_agree(self):
        containers_real = []
        containers_twin = []
        for pair in self.all_pairs:
            real, twin = pair.real, pair.twin
            assert type(real.length) is int
            assert real.length == twin.length, pair
            assert same(real.indexes, twin.indexes), (pair, real, twin)
            assert same(real.symbols, twin.symbols), (pair, real, twin)
            containers_real += [real.indexes, real.symbols]
            containers_twin += [twin.indexes, twin.symbols]
        # Which alphabets share a container must agree as well.
        for i, (ri, mi) in enumerate(zip(containers_real, containers_twin)):
            if ri is None:
                continue
            for rj, mj in zip(containers_real[i + 1 :], containers_twin[i + 1 :]):
                assert (ri is rj) == (mi is mj)


TestAlphabetModel = AlphabetMachine.TestCase
TestAlphabetModel.settings = settings(
    max_examples=3000 if STRESS else 300,
    stateful_step_count=100 if STRESS else 50,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
