"""Reference and memory leaks, on every operation and every error path.

Each case repeats one call many times, in the manner of CPython's refleak
runs: a warm-up round first, then a few measured rounds that make the given
number of calls between them.  Every measured round
must leave the reference counts of the arguments, the alphabet and its
containers exactly as they were, and must not leave allocated memory blocks
behind in all rounds.
"""

import copy
import gc
import pickle
import sys
import warnings

import pytest

from mirel.alphabet import Alphabet

FAST = 100_000  # a cheap path: a leak of one reference per call stands out
MID = 30_000  # a cheap path that still runs much Python code
SLOW = 6_000  # a path that builds an exception and its traceback each time
ROUNDS = 3
WARM_UP = 0.2  # of the calls, before the measured rounds
BLOCK_NOISE = 20  # interpreter caches and free lists, not proportional to calls


def fresh(text):
    """A new, mortal string equal to ``text`` (literals may be immortal)."""
    return (text + ".")[:-1]


class IntLike:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int")


class HashRaises:
    def __hash__(self):
        raise ArithmeticError("no hash")


class D(dict):
    pass


class KeywordName(str):
    pass


class World:
    """An alphabet of three mortal symbols and the objects the calls use."""

    def __init__(self):
        self.alpha, self.beta, self.gamma = map(fresh, ["alpha", "beta", "gamma"])
        self.a = Alphabet()
        for s in (self.alpha, self.beta, self.gamma):
            self.a.add_symbol(s)
        self.other = copy.deepcopy(self.a)
        self.unequal = Alphabet()
        self.new = fresh("new symbol")
        self.big = 10**6 + 7
        self.huge = 10**40
        self.real = float("2.75")
        self.like = IntLike(10**6 + 7)
        self.unhashable = [fresh("unhashable")]
        self.text = fresh("text")
        self.dict = {self.alpha: 0}
        self.list = [self.alpha]
        self.wrong_dict = D()
        self.state = (3, self.a.indexes, self.a.symbols)
        self.state_list = [3, self.a.indexes, self.a.symbols]
        self.keyword = fresh("index")  # equal to the parameter name, not the same object
        self.keyword_sub = KeywordName("index")
        self.empty = Alphabet()
        self.empty.indexes = None
        self.empty.symbols = None
        self.stored = Alphabet()
        self.stored.indexes = {self.alpha: self.real, self.beta: self.text}
        self.full = Alphabet()
        self.full.length = 2**31 - 1

    def watched(self):
        """Objects whose reference counts no call may change."""
        return [
            self.a, self.a.indexes, self.a.symbols, self.alpha, self.beta,
            self.gamma, self.other, self.new, self.big, self.huge, self.real,
            self.like, self.unhashable, self.text, self.dict, self.list,
            self.wrong_dict, self.state, self.state_list, self.keyword,
            self.keyword_sub, self.empty, self.stored, self.stored.indexes,
            self.full, self.full.indexes, self.full.symbols,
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


# (id, calls, the call given the world, the exception it raises or None)
CASES = [
    # construction, collection
    ("new", FAST, lambda w: Alphabet(), None),
    ("new with arguments", FAST, lambda w: Alphabet(w.big, x=w.text), None),
    ("new cycle", SLOW, lambda w: Alphabet().symbols.append(w.a), None),
    # attributes
    ("get length", FAST, lambda w: w.a.length, None),
    ("get indexes", FAST, lambda w: w.a.indexes, None),
    ("get symbols", FAST, lambda w: w.a.symbols, None),
    ("set length int", FAST, lambda w: set_attr(w.other, "length", w.big), None),
    ("set length float", FAST, lambda w: set_attr(w.other, "length", w.real), None),
    ("set length __int__", FAST, lambda w: set_attr(w.other, "length", w.like), None),
    ("set length __int__ int subclass", SLOW, lambda w: set_attr(w.other, "length", IntLike(True)), None),
    ("set length huge", SLOW, lambda w: set_attr(w.other, "length", w.huge), OverflowError),
    ("set length str", SLOW, lambda w: set_attr(w.other, "length", w.text), TypeError),
    ("set length __int__ gives str", SLOW, lambda w: set_attr(w.other, "length", IntLike(w.text)), TypeError),
    ("set length __int__ raises", SLOW, lambda w: set_attr(w.other, "length", IntRaises()), ArithmeticError),
    ("delete length", SLOW, lambda w: del_attr(w.other, "length"), NotImplementedError),
    ("set indexes", FAST, lambda w: set_attr(w.other, "indexes", w.dict), None),
    ("set indexes None", FAST, lambda w: set_attr(w.empty, "indexes", None), None),
    ("set indexes wrong type", SLOW, lambda w: set_attr(w.other, "indexes", w.wrong_dict), TypeError),
    ("delete indexes", FAST, lambda w: del_attr(w.empty, "indexes"), None),
    ("set symbols", FAST, lambda w: set_attr(w.other, "symbols", w.list), None),
    ("set symbols wrong type", SLOW, lambda w: set_attr(w.other, "symbols", w.dict), TypeError),
    ("delete symbols", FAST, lambda w: del_attr(w.empty, "symbols"), None),
    # add_symbol
    ("add_symbol existing", FAST, lambda w: w.a.add_symbol(w.beta), None),
    ("add_symbol by keyword", FAST, lambda w: w.a.add_symbol(symbol=w.beta), None),
    ("add_symbol new", FAST, lambda w: registered_and_taken_back(w), None),
    ("add_symbol into a new alphabet", FAST, lambda w: Alphabet().add_symbol(w.new), None),
    ("add_symbol stored float", FAST, lambda w: w.stored.add_symbol(w.alpha), None),
    ("add_symbol stored str", SLOW, lambda w: w.stored.add_symbol(w.beta), TypeError),
    ("add_symbol unhashable", SLOW, lambda w: w.a.add_symbol(w.unhashable), TypeError),
    ("add_symbol hash raises", SLOW, lambda w: w.a.add_symbol(HashRaises()), ArithmeticError),
    ("add_symbol indexes None", SLOW, lambda w: w.empty.add_symbol(w.new), AttributeError),
    ("add_symbol symbols None", SLOW, lambda w: set_attr(w.other, "symbols", None) or w.other.add_symbol(w.new), AttributeError),
    ("add_symbol full", SLOW, lambda w: w.full.add_symbol(w.new), OverflowError),
    ("add_symbol no argument", SLOW, lambda w: w.a.add_symbol(), TypeError),
    ("add_symbol two arguments", SLOW, lambda w: w.a.add_symbol(w.alpha, w.beta), TypeError),
    ("add_symbol multiple values", SLOW, lambda w: w.a.add_symbol(w.alpha, symbol=w.beta), TypeError),
    ("add_symbol unexpected keyword", SLOW, lambda w: w.a.add_symbol(sym=w.beta), TypeError),
    ("add_symbol through the class", SLOW, lambda w: Alphabet.add_symbol(w.text, w.beta), TypeError),
    # get_index
    ("get_index present", FAST, lambda w: w.a.get_index(w.gamma), None),
    ("get_index absent", FAST, lambda w: w.a.get_index(w.new), None),
    ("get_index stored object", FAST, lambda w: w.stored.get_index(w.beta), None),
    ("get_index unhashable", SLOW, lambda w: w.a.get_index(w.unhashable), TypeError),
    ("get_index indexes None", SLOW, lambda w: w.empty.get_index(w.alpha), AttributeError),
    # get_symbol
    ("get_symbol in range", FAST, lambda w: w.a.get_symbol(1), None),
    ("get_symbol out of range", FAST, lambda w: w.a.get_symbol(w.big), None),
    ("get_symbol float", FAST, lambda w: w.a.get_symbol(w.real), None),
    ("get_symbol __int__", FAST, lambda w: w.a.get_symbol(w.like), None),
    ("get_symbol keyword made at run time", FAST, lambda w: w.a.get_symbol(**{w.keyword: 2}), None),
    ("get_symbol keyword str subclass", SLOW, lambda w: w.a.get_symbol(**{w.keyword_sub: 2}), None),
    ("get_symbol huge", SLOW, lambda w: w.a.get_symbol(w.huge), OverflowError),
    ("get_symbol str", SLOW, lambda w: w.a.get_symbol(w.text), TypeError),
    ("get_symbol __int__ raises", SLOW, lambda w: w.a.get_symbol(IntRaises()), ArithmeticError),
    ("get_symbol symbols None", SLOW, lambda w: set_attr(w.empty, "length", 1) or w.empty.get_symbol(0), TypeError),
    ("get_symbol past the list", SLOW, lambda w: set_attr(w.other, "length", 9) or w.other.get_symbol(5), IndexError),
    # text form, state, equality
    ("repr", MID, lambda w: repr(w.a), None),
    ("repr of None fields", MID, lambda w: repr(w.empty), None),
    ("__getstate__", FAST, lambda w: w.a.__getstate__(), None),
    ("__getstate__ argument", SLOW, lambda w: w.a.__getstate__(w.big), TypeError),
    ("__getstate__ keyword", SLOW, lambda w: w.a.__getstate__(x=w.big), TypeError),
    ("__setstate__ tuple", FAST, lambda w: w.other.__setstate__(w.state), None),
    ("__setstate__ list", FAST, lambda w: w.other.__setstate__(w.state_list), None),
    ("__setstate__ iterator", FAST, lambda w: w.other.__setstate__(iter(w.state)), None),
    ("__setstate__ too short", SLOW, lambda w: w.other.__setstate__(w.state[:2]), ValueError),
    ("__setstate__ too long iterator", SLOW, lambda w: w.other.__setstate__(iter(w.state_list * 2)), ValueError),
    ("__setstate__ not iterable", SLOW, lambda w: w.other.__setstate__(w.big), TypeError),
    ("__setstate__ length refused", SLOW, lambda w: w.other.__setstate__((w.text, None, None)), TypeError),
    ("__setstate__ indexes refused", SLOW, lambda w: w.other.__setstate__((1, w.list, w.list)), TypeError),
    ("__setstate__ symbols refused", SLOW, lambda w: w.other.__setstate__((1, w.dict, w.dict)), TypeError),
    ("== equal", FAST, lambda w: w.a == w.other, None),
    ("== unequal", FAST, lambda w: w.a == w.unequal, None),
    ("!=", FAST, lambda w: w.a != w.other, None),
    ("__is_equal__", FAST, lambda w: w.a.__is_equal__(w.other), None),
    ("== non-alphabet", SLOW, lambda w: w.a == w.big, AttributeError),
    ("<", SLOW, lambda w: w.a < w.other, AssertionError),
    ("copy", SLOW, lambda w: copy.copy(w.a), None),
    ("deepcopy", SLOW, lambda w: copy.deepcopy(w.a), None),
    ("pickle", SLOW, lambda w: pickle.loads(pickle.dumps(w.a, 5)), None),
]


def repeat(operation, w, times):
    for _ in range(times):
        try:
            operation(w)
        except Exception:
            pass


@pytest.fixture
def quick_collections():
    """Make the collector skip everything that exists already, so that the
    collections between rounds look only at what the calls made."""
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.mark.usefixtures("quick_collections")
@pytest.mark.parametrize("name, times, operation, raises", CASES, ids=[c[0] for c in CASES])
def test_no_leak(name, times, operation, raises):
    w = World()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # The case must take the path it is named for.
        if raises is None:
            operation(w)
        else:
            with pytest.raises(raises):
                operation(w)
        watched = w.watched()
        # Warm-up: caches, free lists, first-time paths.
        repeat(operation, w, int(times * WARM_UP))
        gc.collect()
        ref_deltas, block_deltas = [], []
        for _ in range(ROUNDS):
            refs = [sys.getrefcount(o) for o in watched]
            blocks = sys.getallocatedblocks()
            repeat(operation, w, times // ROUNDS)
            gc.collect()
            block_deltas.append(sys.getallocatedblocks() - blocks)
            after = [sys.getrefcount(o) for o in watched]
            ref_deltas.append([x - y for x, y in zip(after, refs)])
    leaking = {
        repr(watched[i])[:60]: [d[i] for d in ref_deltas]
        for i in range(len(watched))
        if any(d[i] for d in ref_deltas)
    }
    assert not leaking, f"reference counts changed: {leaking}"
    assert min(block_deltas) <= BLOCK_NOISE, f"memory blocks left per round: {block_deltas}"
