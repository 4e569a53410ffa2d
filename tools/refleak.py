#!/usr/bin/env python3
"""Reference-leak loop over the hot and error paths of mirel.alphabet.

Every workload below performs one operation (or one small group of them)
and leaves nothing behind.  Each is run `--loops` times per round; after
warm-up rounds that fill the interpreter's and the module's caches, the
change of sys.gettotalrefcount() and sys.getallocatedblocks() over each of
`--rounds` rounds is recorded.  A workload leaks when every round grows by
more than one reference (or block) per ten calls: a missing decref on any
path shows as at least one per call, while the bookkeeping of the loop
itself stays at a handful per round.

The total reference count exists only in a debug build of CPython, and only
an extension compiled against that build's headers maintains it, so this is
run by `make refleak` with a debug interpreter.  `--smoke` runs every
workload a few times without measuring, on any build: it checks that each
workload still takes the path it is named after.

    python tools/refleak.py [--loops N] [--rounds N] [--smoke] [NAME ...]
"""

from __future__ import annotations

import argparse
import copy
import gc
import pickle
import sys
import warnings

from mirel.alphabet import Alphabet

INT32_MAX = 2**31 - 1


class Sub(Alphabet):
    pass


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class BadRepr:
    def __repr__(self):
        raise ValueError("no repr")


class BadHash:
    def __hash__(self):
        raise KeyError("no hash")


class Falsy:
    """An `other.length` whose == gives an object with a failing truth."""

    def __eq__(self, other):
        return self

    def __bool__(self):
        raise ZeroDivisionError


class KwName(str):
    pass


class DictSub(dict):
    pass


class Other:
    def __init__(self, a):
        self.length, self.indexes, self.symbols = a.length, a.indexes, a.symbols


def raising_iter(exc):
    yield 1
    raise exc


def raises(exc, fn, *args, **kw):
    try:
        fn(*args, **kw)
    except exc:
        return
    raise AssertionError(f"{fn!r} did not raise {exc.__name__}")


# A populated alphabet shared by the read-only workloads.
BASE = Alphabet()
for _s in ("a", "b", "c", 1, 2.5, (1, 2)):
    BASE.add_symbol(_s)

WORKLOADS = {}


def workload(fn):
    WORKLOADS[fn.__name__] = fn
    return fn


# --- construction, attributes, collection -----------------------------------


@workload
def construct():
    Alphabet()
    Alphabet(1, 2, x=3)
    Sub()


@workload
def cycle_collect():
    a = Alphabet()
    a.symbols.append(a)
    a.indexes["self"] = a
    del a
    gc.collect(0)


@workload
def attributes():
    a = Alphabet()
    a.length = 5
    a.length = True
    a.length
    a.indexes = {"x": 0}
    a.symbols = ["x"]
    a.indexes = None
    del a.symbols
    a.indexes
    a.symbols


@workload
def attribute_errors():
    a = Alphabet()
    raises(TypeError, setattr, a, "length", "x")
    raises(OverflowError, setattr, a, "length", 2**31)
    raises(TypeError, setattr, a, "length", IntLike("s"))
    raises(ValueError, setattr, a, "length", IntLike(ValueError("v")))
    raises(NotImplementedError, delattr, a, "length")
    raises(TypeError, setattr, a, "indexes", DictSub())
    raises(TypeError, setattr, a, "symbols", ())
    raises(AttributeError, setattr, a, "other", 1)
    raises(TypeError, hash, a)


# --- registration and lookup -------------------------------------------------


@workload
def add_new():
    a = Alphabet()
    a.add_symbol("x")
    a.add_symbol(symbol=("y", 1))
    a.add_symbol(12345678)


@workload
def add_known():
    BASE.add_symbol("a")
    BASE.add_symbol(1.0)
    Alphabet.add_symbol(BASE, "b")


@workload
def add_errors():
    a = Alphabet()
    raises(TypeError, a.add_symbol, [])
    raises(KeyError, a.add_symbol, BadHash())
    a.indexes = {"s": "text", "f": 2.0}
    raises(TypeError, a.add_symbol, "s")
    a.add_symbol("f")  # float 2.0 converts, no append at length 0
    a.symbols = None
    raises(AttributeError, a.add_symbol, "new")  # inserted, then taken back
    a.indexes = None
    raises(AttributeError, a.add_symbol, "x")
    b = Alphabet()
    b.length = INT32_MAX
    raises(OverflowError, b.add_symbol, "full")


@workload
def lookups():
    BASE.get_index("a")
    BASE.get_index("missing")
    BASE.get_index(symbol=(1, 2))
    BASE.get_symbol(0)
    BASE.get_symbol(-1)
    BASE.get_symbol(100)
    BASE.get_symbol(index=2.9)
    BASE.get_symbol(IntLike(1))
    BASE.get_symbol(True)


@workload
def lookup_errors():
    a = Alphabet()
    raises(TypeError, a.get_index, {})
    raises(KeyError, a.get_index, BadHash())
    raises(TypeError, a.get_symbol, "0")
    raises(OverflowError, a.get_symbol, 2**40)
    raises(ValueError, a.get_symbol, float("nan"))
    raises(TypeError, a.get_symbol, IntLike(b"x"))
    raises(KeyError, a.get_symbol, IntLike(KeyError("k")))
    a.length = 3
    a.symbols = ["only"]
    raises(IndexError, a.get_symbol, 2)
    a.symbols = None
    raises(TypeError, a.get_symbol, 0)
    a.indexes = None
    raises(AttributeError, a.get_index, "x")


@workload
def int_subclass_result():
    # __int__ returning a bool: a DeprecationWarning, ignored or raised.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        BASE.get_symbol(IntLike(True))
        warnings.simplefilter("error", DeprecationWarning)
        raises(DeprecationWarning, BASE.get_symbol, IntLike(True))


# --- argument binding -------------------------------------------------------


@workload
def binding_errors():
    a = BASE
    raises(TypeError, a.get_symbol)
    raises(TypeError, a.get_symbol, 0, 1)
    raises(TypeError, a.get_symbol, 0, 1, index=2)
    raises(TypeError, a.get_symbol, 0, index=0)
    raises(TypeError, a.get_symbol, idx=0)
    raises(TypeError, a.get_index, index=0)
    raises(TypeError, a.add_symbol, "x", symbol="y")
    raises(TypeError, a.__getstate__, 1)
    raises(TypeError, a.__getstate__, x=1)
    raises(TypeError, a.__setstate__)
    raises(TypeError, a.__is_equal__, a, a)


@workload
def binding_by_value():
    BASE.get_symbol(**{"".join(["in", "dex"]): 0})
    BASE.get_symbol(**{KwName("index"): 0})
    raises(TypeError, BASE.get_symbol, 0, **{KwName("index"): 0})


@workload
def class_calls():
    Alphabet.get_symbol(BASE, 0)
    raises(TypeError, Alphabet.get_symbol, 5, 0)
    raises(TypeError, Alphabet.add_symbol)
    raises(TypeError, Alphabet.__getstate__, "x")


# --- text, equality, state --------------------------------------------------


@workload
def text():
    repr(BASE)
    str(Alphabet())
    a = Alphabet()
    a.indexes = None
    repr(a)


@workload
def text_error():
    a = Alphabet()
    a.symbols = [BadRepr()]
    raises(ValueError, repr, a)


@workload
def equality():
    b = copy.deepcopy(BASE)
    BASE == b  # noqa: B015
    BASE != b  # noqa: B015
    BASE == Alphabet()  # noqa: B015
    BASE.__is_equal__(Other(BASE))
    BASE.__is_equal__(other=b)


@workload
def equality_errors():
    raises(AttributeError, BASE.__eq__, 5)
    raises(AttributeError, lambda: BASE == None)  # noqa: E711
    raises(AssertionError, lambda: BASE < BASE)
    raises(AssertionError, lambda: BASE >= Alphabet())
    o = Other(BASE)
    o.length = Falsy()
    raises(ZeroDivisionError, lambda: BASE == o)
    raises(ZeroDivisionError, lambda: BASE != o)


@workload
def state():
    a = Alphabet()
    a.__setstate__(BASE.__getstate__())
    a.__setstate__([3, {}, []])
    a.__setstate__(x for x in (1, None, None))
    a.__setstate__(state=(0, {}, []))
    BASE.__getstate__()


@workload
def state_errors():
    a = Alphabet()
    raises(ValueError, a.__setstate__, ())
    raises(ValueError, a.__setstate__, (1, {}))
    raises(ValueError, a.__setstate__, (1, {}, [], 4))
    raises(ValueError, a.__setstate__, iter(range(5)))
    raises(KeyError, a.__setstate__, raising_iter(KeyError("k")))
    raises(TypeError, a.__setstate__, 5)
    raises(TypeError, a.__setstate__, ("x", {}, []))
    raises(OverflowError, a.__setstate__, (2**31, {}, []))
    raises(TypeError, a.__setstate__, (1, [], []))
    raises(TypeError, a.__setstate__, (1, {}, {}))


@workload
def pickling():
    pickle.loads(pickle.dumps(BASE, 2))
    pickle.loads(pickle.dumps(Sub(), pickle.HIGHEST_PROTOCOL))
    copy.copy(BASE)
    copy.deepcopy(BASE)
    raises(TypeError, pickle.dumps, BASE, 0)


# ---------------------------------------------------------------------------


def run(fn, loops):
    for _ in range(loops):
        fn()


def measure(fn, loops, rounds, warmup):
    run(fn, loops * warmup)
    refs = [0] * rounds
    blocks = [0] * rounds
    for i in range(rounds):
        gc.collect()
        r0, b0 = sys.gettotalrefcount(), sys.getallocatedblocks()
        run(fn, loops)
        gc.collect()
        refs[i] = sys.gettotalrefcount() - r0
        blocks[i] = sys.getallocatedblocks() - b0
    return refs, blocks


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="*", help="workloads to run (default: all)")
    ap.add_argument("--loops", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--smoke", action="store_true",
                    help="run each workload a few times without measuring")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args(argv)

    names = args.names or list(WORKLOADS)
    unknown = [n for n in names if n not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workloads: {', '.join(unknown)}")
    if args.list:
        print("\n".join(WORKLOADS))
        return 0
    if args.smoke:
        for name in names:
            run(WORKLOADS[name], 3)
        print(f"refleak: smoke run of {len(names)} workloads passed")
        return 0
    if not hasattr(sys, "gettotalrefcount"):
        print("refleak: this interpreter keeps no total reference count "
              "(not a debug build); use --smoke to only run the workloads",
              file=sys.stderr)
        return 2

    threshold = max(1, args.loops // 10)
    leaks = []
    for name in names:
        refs, blocks = measure(WORKLOADS[name], args.loops, args.rounds, args.warmup)
        leaked = min(refs) > threshold or min(blocks) > threshold
        print(f"{'LEAK' if leaked else 'ok  '} {name:24} refs {refs} blocks {blocks}")
        if leaked:
            leaks.append(name)
    if leaks:
        print(f"refleak: {len(leaks)} of {len(names)} workloads leak: {', '.join(leaks)}"
              f" ({args.loops} calls a round)", file=sys.stderr)
        return 1
    print(f"refleak: {len(names)} workloads, no leak "
          f"({args.rounds} rounds of {args.loops} calls each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
