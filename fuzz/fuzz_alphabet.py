#!/usr/bin/env python3
"""Fuzzing harness for mirel.alphabet.Alphabet and the bulk functions
mirel.encode, lookup and decode.

Each input is decoded into a short program of operations on one alphabet.
Two kinds of operation alternate:

* checked operations use well-behaved symbols and values.  The alphabet's
  fields are copied into a twin of the pure-Python model that the test
  suite's state machine uses too (tests/model.py), the operation is run on
  the twin and on the alphabet, and the real result, exception (type and
  message), warnings and fields afterwards must match the twin's exactly,
  compared as the state machine compares them (tests/probes.py, which also
  holds the probe objects both hand out);
  A bulk call is checked against the per-item loop of the twin's methods
  (the answers, the exception with its note "at item k", the fields);
* hostile operations hand the alphabet (and the bulk functions) objects
  whose __hash__, __eq__,
  __int__, __repr__, __iter__ and __del__ change the same alphabet while it
  works (replace or empty its containers, register symbols, rewrite its
  state, collect garbage).  There no exact result is known, so they only
  have to end with one of the exceptions the alphabet can legitimately
  raise, return values of the right kind, and leave the three fields of a
  valid type.  Run under AddressSanitizer this is where a dangling
  container or a missing reference shows up.

After every operation the fields are checked for their types, and the
invariant that add_symbol keeps (length equals both sizes, indexes[symbols[i]]
is i) is checked whenever the operation could not have broken it.

Run it through `make fuzz` (atheris over the sanitizer build).  Any libFuzzer
flags pass through, so a crash file replays with
    PYTHONPATH=tests python fuzz/fuzz_alphabet.py build/fuzz/crash-<hash>
Without atheris, `--random SECONDS` drives the same harness with random bytes.
"""

from __future__ import annotations

import copy
import gc
import os
import pickle
import random
import sys
import time
import types
import warnings
import weakref

try:
    import atheris
except ImportError:  # the plain random driver still works
    atheris = None

# The model and the probes live with the tests, which import them as
# top-level modules; `make fuzz` puts tests/ on PYTHONPATH.
if atheris is not None:
    with atheris.instrument_imports(include=["model", "probes"]):
        import model as M
        import probes
else:
    import model as M
    import probes

from array import array

from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet
from probes import (
    Boom,
    DictSub,
    IndexOnly,
    IntLike,
    IntSub,
    KeywordName,
    ListSub,
    Mismatch,
    OwnIter,
    Sub,
    raising_iter,
    same,
)

INT32_MIN, INT32_MAX = M.INT32_MIN, M.INT32_MAX
MAX_OPS = 48


# Exceptions an operation may end with when hostile code runs inside it.
# SystemError, MemoryError, RuntimeError (other than recursion) and anything
# else mean the extension did something wrong.
HOSTILE_OK = (
    Boom,
    TypeError,
    ValueError,
    AttributeError,
    OverflowError,
    IndexError,
    NotImplementedError,
    AssertionError,
    RecursionError,
    DeprecationWarning,
)


# ---------------------------------------------------------------------------
# Well-behaved objects besides the shared probes.  All reprs are stable so
# texts can be compared after pickling, and all are picklable.


class Plain:
    """Hashable symbol that compares by its key."""

    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return hash(("plain", self.key))

    def __eq__(self, other):
        return type(other) is type(self) and other.key == self.key

    def __repr__(self):
        return f"{type(self).__name__}({self.key!r})"

    def __reduce__(self):
        return type(self), (self.key,)


class Collide(Plain):
    """Hashes like a small int without being equal to it: long probe chains."""

    __slots__ = ()

    def __hash__(self):
        return hash(self.key)


# ---------------------------------------------------------------------------
# Hostile objects.  They act only while CTX.armed is set: the snapshot, the
# model and the checks run with it clear and see plain, stable objects.


class Context:
    def __init__(self):
        self.reset(None, None)

    def reset(self, a, other, deperr=False):
        self.a = a
        self.other = other
        self.deperr = deperr  # the __int__ deprecation is an error, not a warning
        self.armed = False
        self.depth = 0
        self.script = []
        self.keep = []
        self.failures = []


CTX = Context()


def poke(where):
    """Run the next scripted action against the alphabet, if armed."""
    if not CTX.armed or CTX.depth >= 2 or not CTX.script:
        return
    action = CTX.script.pop()
    CTX.depth += 1
    try:
        action()
    except Boom:
        raise
    except HOSTILE_OK:
        pass
    except BaseException as e:  # a finding, even where Python swallows it
        CTX.failures.append((where, e))
        raise
    finally:
        CTX.depth -= 1


class Evil:
    """Symbol, value and key whose every hook runs the script."""

    def __init__(self, h=0, eq_all=False, intval=0):
        self.h = h
        self.eq_all = eq_all
        self.intval = intval

    def __hash__(self):
        poke("__hash__")
        return self.h

    def __eq__(self, other):
        poke("__eq__")
        return self is other or (CTX.armed and self.eq_all)

    def __int__(self):
        poke("__int__")
        return self.intval

    def __repr__(self):
        poke("__repr__")
        return f"Evil({self.h})"

    def __del__(self):
        try:
            poke("__del__")
        except BaseException:
            pass

    def __reduce__(self):
        return Evil, (self.h, self.eq_all, self.intval)


class EvilKw(KeywordName):
    """Keyword name whose comparison runs the script."""

    def __eq__(self, other):
        poke("keyword ==")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class EvilOther:
    """Stands on the right of ==; its attributes run the script."""

    def __init__(self, length, indexes, symbols):
        self._v = (length, indexes, symbols)

    @property
    def length(self):
        poke("other.length")
        return self._v[0]

    @property
    def indexes(self):
        poke("other.indexes")
        return self._v[1]

    @property
    def symbols(self):
        poke("other.symbols")
        return self._v[2]


def evil_iter(items):
    for item in items:
        poke("state iterator")
        yield item


SAFE_TYPES = {
    int, bool, float, str, bytes, tuple, frozenset, list, dict, type(None),
    Plain, Collide, IntLike, IndexOnly, IntSub, DictSub, ListSub, Evil,
    Alphabet, Sub,
}


# ---------------------------------------------------------------------------
# Decoding.


class RandomProvider:
    """The subset of atheris.FuzzedDataProvider used here, over plain bytes."""

    def __init__(self, data):
        self._data = data
        self._pos = 0

    def remaining_bytes(self):
        return len(self._data) - self._pos

    def _take(self, n):
        chunk = self._data[self._pos:self._pos + n]
        self._pos += len(chunk)
        return chunk

    def ConsumeIntInRange(self, lo, hi):
        span = hi - lo
        if span <= 0:
            return lo
        nbytes = (span.bit_length() + 7) // 8
        raw = int.from_bytes(self._take(nbytes), "little")
        return lo + raw % (span + 1)

    def ConsumeBool(self):
        return bool(self.ConsumeIntInRange(0, 1))

    def ConsumeUnicodeNoSurrogates(self, count):
        raw = self._take(count)
        return "".join(chr(b if b < 0x80 else 0x100 + b) for b in raw)


class Source:
    def __init__(self, provider):
        self.p = provider

    def more(self):
        return self.p.remaining_bytes() > 0

    def int(self, lo, hi):
        return self.p.ConsumeIntInRange(lo, hi)

    def flag(self):
        return self.p.ConsumeBool()

    def pick(self, seq):
        return seq[self.p.ConsumeIntInRange(0, len(seq) - 1)]

    def text(self):
        return self.p.ConsumeUnicodeNoSurrogates(self.int(0, 4))


class Pools:
    """Per-input store of symbols already used, so that inputs revisit them."""

    def __init__(self):
        self.symbols = []


def plain_symbol(src, pools):
    if pools.symbols and src.int(0, 2) == 0:
        return src.pick(pools.symbols)
    kind = src.int(0, 11)
    if kind == 0:
        s = src.int(-3, 40)
    elif kind == 1:
        s = src.pick([2**31, -(2**31) - 1, 2**64, 10**30])
    elif kind == 2:
        s = src.flag()
    elif kind == 3:
        s = src.pick([0.0, -0.0, 1.0, 2.0, 2.5, float("inf"), 1e300])
    elif kind == 4:
        s = src.text()
    elif kind == 5:
        s = src.text().encode()
    elif kind == 6:
        s = (src.int(0, 3), src.text())
    elif kind == 7:
        s = frozenset({src.int(0, 3)})
    elif kind == 8:
        s = None
    elif kind == 9:
        s = Plain(src.int(0, 5))
    elif kind == 10:
        s = Collide(src.int(0, 5))
    else:
        s = IntSub(src.int(0, 5))
    pools.symbols.append(s)
    return s


def any_symbol(src, pools):
    """Mostly hashable; sometimes a list, dict or alphabet, which are not."""
    if src.int(0, 9) == 0:
        return src.pick([[], {}, set(), Alphabet()])
    return plain_symbol(src, pools)


def int_value(src, length):
    """Something for the integer conversion, valid or not."""
    kind = src.int(0, 9)
    if kind <= 2:
        return src.pick([0, 1, 2, -1, length - 1, length, length + 1, src.int(-4, 20)])
    if kind == 3:
        return src.pick([INT32_MAX, INT32_MIN, INT32_MAX + 1, INT32_MIN - 1, 2**64])
    if kind == 4:
        return src.pick([True, False, IntSub(src.int(0, 4))])
    if kind == 5:
        return src.pick(
            [2.0, 2.9, -2.9, -0.5, 1e10, float("nan"), float("inf"), float(length)]
        )
    if kind == 6:
        return src.pick(["1", None, b"1", [], IndexOnly()])
    if kind == 7:
        return IntLike(src.pick([src.int(-2, 8), True, "x", 2.0, INT32_MAX + 1]))
    if kind == 8:
        return IntLike(src.pick([ValueError("no"), Boom("no")]))
    return src.int(0, max(0, min(length, 50)))


def build_dict(src, pools, length):
    d = {}
    for _ in range(src.int(0, 6)):
        key = plain_symbol(src, pools)
        d[key] = src.int(0, max(length, 3)) if src.flag() else int_value(src, length)
    return d


def build_list(src, pools):
    return [plain_symbol(src, pools) for _ in range(src.int(0, 6))]


def consistent_state(src, pools):
    syms = []
    for _ in range(src.int(0, 6)):
        s = plain_symbol(src, pools)
        if s not in syms:
            syms.append(s)
    return len(syms), {s: i for i, s in enumerate(syms)}, syms


def dict_value(src, pools, a):
    kind = src.int(0, 7)
    if kind <= 2:
        return build_dict(src, pools, a.length)
    if kind == 3:
        return None
    if kind == 4:
        return dict(a.indexes) if a.indexes is not None else {}
    return src.pick([DictSub(), [], (), 5, Alphabet()])


def list_value(src, pools, a):
    kind = src.int(0, 7)
    if kind <= 2:
        return build_list(src, pools)
    if kind == 3:
        return None
    if kind == 4:
        return list(a.symbols) if a.symbols is not None else []
    return src.pick([ListSub(), (), {}, 5, Alphabet()])


def state_factory(src, pools, a):
    """Returns a function that makes the same state object afresh each call.

    The model consumes iterators, so the real call needs its own copy; the
    items inside are shared so identities can be checked afterwards.
    """
    kind = src.int(0, 3)
    if kind == 0:
        items = list(consistent_state(src, pools))
    else:
        items = [int_value(src, a.length), dict_value(src, pools, a), list_value(src, pools, a)]
    n = src.pick([3, 3, 3, 3, 0, 1, 2, 4, 5])
    while len(items) < n:
        items.append(src.int(0, 3))
    items = items[:n]
    form = src.int(0, 9)
    if form <= 3:
        return lambda: tuple(items)
    if form == 4:
        return lambda: list(items)
    if form == 5:
        return lambda: iter(items)
    if form == 6:
        # A tuple subclass is iterated, so what it yields is what counts.
        alt = [src.int(0, 3), {}, []][: src.pick([2, 3, 4])] if src.flag() else None
        return lambda: OwnIter(items, alt)
    if form == 7:
        return lambda: ListSub(items)
    if form == 8:
        exc = src.pick([KeyError("k"), ValueError("v")])
        cut = src.int(0, len(items))
        return lambda: raising_iter(items[:cut], exc)
    junk = src.pick([5, None, "abc", 2.0])
    return lambda: junk


# ---------------------------------------------------------------------------
# Checks.


def fail(msg, *context):
    detail = "".join(f"\n  {c!r}" for c in context)
    raise Mismatch(msg + detail)


def check_fields(a):
    """What holds after anything at all."""
    n = a.length
    if type(n) is not int or not INT32_MIN <= n <= INT32_MAX:
        fail("length is not a 32-bit int", n)
    if a.indexes is not None and type(a.indexes) is not dict:
        fail("indexes is neither a dict nor None", type(a.indexes))
    if a.symbols is not None and type(a.symbols) is not list:
        fail("symbols is neither a list nor None", type(a.symbols))
    st = a.__getstate__()
    if type(st) is not tuple or len(st) != 3:
        fail("__getstate__ is not a 3-tuple", st)
    if st[0] != n or st[1] is not a.indexes or st[2] is not a.symbols:
        fail("__getstate__ does not share the fields", st)
    if type(repr(a)) is not str:
        fail("repr is not a str")


def twin(a):
    """A model alphabet holding copies of the containers of `a`.

    The copies hold the very symbols and values, so identities can be
    compared afterwards; that the model changes only its copies lets the
    checks tell a container changed in place from one replaced.
    """
    m = M.Alphabet()
    d, s = a.indexes, a.symbols
    m.__setstate__((a.length, None if d is None else dict(d), None if s is None else list(s)))
    return m


def check_state(a, st, d_before, s_before, d_copy, s_copy):
    """The real fields must equal the model's after a checked operation."""
    if a.length != st.length:
        fail("length differs from the model", a.length, st.length)
    for field, before, snap in (
        ("indexes", d_before, d_copy),
        ("symbols", s_before, s_copy),
    ):
        real, model = getattr(a, field), getattr(st, field)
        if model is None or model is not snap:
            if real is not model:
                fail(f"{field} is not the object the model stored", real, model)
            continue
        # The model worked on a copy: the alphabet must still hold its own
        # container, changed in the same way.
        if real is not before:
            fail(f"{field} was replaced", real, before)
        if field == "indexes":
            ri, mi = list(real.items()), list(model.items())
            ok = len(ri) == len(mi) and all(
                k1 is k2 and same(v1, v2, copied=False) for (k1, v1), (k2, v2) in zip(ri, mi)
            )
        else:
            ok = len(real) == len(model) and all(
                same(x, y, copied=False) for x, y in zip(real, model)
            )
        if not ok:
            fail(f"{field} differs from the model", real, model)


def expect(model_call, real_call, what):
    """Run both and compare them as the state machine does; return (ok,
    model result, real result) or raise Mismatch.

    Warnings are recorded and compared, unless this input makes the
    deprecation of __int__ results an error, which both must then raise.
    """
    record = not CTX.deperr
    twin = probes.outcome(model_call, record)
    real = probes.outcome(real_call, record)
    probes.assert_same_outcome(real, twin, what, values=False)
    (kind, want), _ = twin
    return kind == "ok", want, real[0][1]


# ---------------------------------------------------------------------------
# Checked operations.


def call_shape(src, method, value):
    """Positional and keyword arguments for a call, usually a valid one."""
    param = M.PARAMS.get(method)
    shape = src.int(0, 9)
    if param is None:  # __getstate__
        if shape <= 6:
            return [], {}
        return [value] * src.int(0, 2), ({src.pick(["x", "state", "index"]): value} if src.flag() else {})
    if shape <= 5:
        return [value], {}
    if shape <= 7:
        name = src.pick([param, "".join(list(param)), KeywordName(param)])
        return [], {name: value}
    nargs = src.int(0, 3)
    names = []
    for _ in range(src.int(0, 2)):
        n = src.pick(["index", "symbol", "state", "other", "idx", KeywordName(param)])
        if n not in names:
            names.append(n)
    return [value] * nargs, {n: value for n in names}


def op_method(src, pools, a):
    method = src.pick(
        ["add_symbol"] * 4 + ["get_index"] * 2 + ["get_symbol"] * 3
        + ["__setstate__", "__getstate__", "__is_equal__"]
    )
    if method in ("add_symbol", "get_index"):
        v = any_symbol(src, pools)
        make = lambda: v  # noqa: E731
    elif method == "get_symbol":
        v = int_value(src, a.length)
        make = lambda: v  # noqa: E731
    elif method == "__setstate__":
        make = state_factory(src, pools, a)
    elif method == "__is_equal__":
        o = other_operand(src, pools, a)
        make = lambda: o  # noqa: E731
    else:
        make = lambda: None  # noqa: E731
    args, kw = call_shape(src, method, None)
    nargs, names = len(args), list(kw)
    through_class = src.int(0, 3) == 0

    st = twin(a)
    d0, s0, dc, sc = a.indexes, a.symbols, st.indexes, st.symbols
    was_consistent = M.consistent(st)

    def model():
        M.bind(method, nargs, names)
        if method == "__getstate__":
            return getattr(st, method)()
        return getattr(st, method)(make())

    def real():
        v = make()
        pos = [v] * nargs
        kws = {n: v for n in names}
        if through_class:
            return getattr(Alphabet, method)(a, *pos, **kws)
        return getattr(a, method)(*pos, **kws)

    ok, want, got = expect(model, real, f"{method} {nargs} {names}")
    if ok:
        if method == "add_symbol":
            if type(got) is not int or got != want:
                fail("add_symbol result", got, want)
        elif method == "__getstate__":
            if type(got) is not tuple or len(got) != 3 or got[0] != want[0] \
                    or got[1] is not d0 or got[2] is not s0:
                fail("__getstate__ result", got, want)
        elif method == "__is_equal__":
            if not same(got, want):
                fail("__is_equal__ result", got, want)
        elif not same(got, want, copied=False):
            fail(f"{method} result", got, want)
    check_state(a, st, d0, s0, dc, sc)
    if was_consistent and method not in ("__setstate__",) and not M.consistent(a):
        fail(f"{method} broke the invariant", repr(a))


def bulk_input(src, name, items):
    """A factory of fresh inputs of one kind holding `items`."""
    kinds = ["list", "tuple", "iterator", "generator"]
    if name == "decode" and all(type(x) is int and -2**63 <= x < 2**63 for x in items):
        kinds.append("array")
        if all(0 <= x < 256 for x in items):
            kinds += ["bytes", "bools"]
    kind = src.pick(kinds)
    return {
        "list": lambda: list(items),
        "tuple": lambda: tuple(items),
        "iterator": lambda: iter(items),
        "generator": lambda: (x for x in items),
        "array": lambda: array("q", items),
        "bytes": lambda: bytes(items),
        "bools": lambda: memoryview(bytes(items)).cast("?"),
    }[kind]


def bulk_loop(st, name, items, default):
    """What a bulk call stands for: the per-item loop of the methods, with
    the note of the failing item's position."""
    out = []
    for k, item in enumerate(items):
        try:
            if name == "encode":
                out.append(st.add_symbol(item))
            elif name == "lookup":
                v = st.get_index(item)
                out.append(default if type(v) is int and v == -1 else M.to_int32(v))
            else:
                v = st.get_symbol(item)
                if v is None and not 0 <= M.to_int32(item) < st.length:
                    v = default
                out.append(v)
        except Exception as exc:
            exc.add_note(f"at item {k}")
            raise
    return out


def op_bulk(src, pools, a):
    name = src.pick(["encode", "encode", "lookup", "decode", "decode"])
    items = []
    for _ in range(src.int(0, 12)):
        if name == "decode":
            v = int_value(src, a.length)
            if isinstance(v, IntLike) and v.result is True:
                v = 1  # would warn twice in the loop, which converts again
        else:
            v = any_symbol(src, pools)
        items.append(v)
    make = bulk_input(src, name, items)
    default = src.pick([None, "?", 0] if name == "decode" else [-1, 7, -9])
    st = twin(a)
    d0, s0, dc, sc = a.indexes, a.symbols, st.indexes, st.symbols

    def model():
        return bulk_loop(st, name, make(), default)

    def real():
        if name == "encode":
            return encode(a, make())
        return (lookup if name == "lookup" else decode)(a, make(), default)

    record = not CTX.deperr
    want = probes.outcome(model, record)
    got = probes.outcome(real, record)
    probes.assert_same_outcome(got, want, f"{name} {items!r}", values=False)
    (kind, w), _ = want
    g = got[0][1]
    if kind == "ok":
        if name == "decode":
            if type(g) is not list or len(g) != len(w) or not all(
                    same(x, y, copied=False) for x, y in zip(g, w)):
                fail("decode result", g, w)
        elif type(g) is not array or g.tolist() != w:
            fail(f"{name} result", g, w)
    elif getattr(g, "__notes__", None) != getattr(w, "__notes__", None):
        fail(f"{name} note", getattr(g, "__notes__", None), getattr(w, "__notes__", None))
    check_state(a, st, d0, s0, dc, sc)


def op_setter(src, pools, a):
    field = src.pick(["length", "length", "indexes", "symbols"])
    delete = src.int(0, 4) == 0
    if field == "length":
        value = int_value(src, a.length)
    elif field == "indexes":
        value = dict_value(src, pools, a)
    else:
        value = list_value(src, pools, a)
    st = twin(a)
    d0, s0, dc, sc = a.indexes, a.symbols, st.indexes, st.symbols

    def model():
        if delete:
            delattr(st, field)
        else:
            setattr(st, field, value)

    def real():
        if delete:
            delattr(a, field)
        else:
            setattr(a, field, value)

    expect(model, real, f"{'del' if delete else 'set'} {field}")
    check_state(a, st, d0, s0, dc, sc)


def other_operand(src, pools, a):
    kind = src.int(0, 7)
    if kind <= 2:
        b = Alphabet() if src.flag() else Sub()
        d = dict(a.indexes) if a.indexes is not None else None
        s = list(a.symbols) if a.symbols is not None else None
        tweak = src.int(0, 4)
        if tweak == 1 and a.length < INT32_MAX:
            b.__setstate__((a.length + 1, d, s))
            return b
        if tweak == 2 and d is not None:
            d[plain_symbol(src, pools)] = 0
        if tweak == 3 and s is not None:
            s.append(plain_symbol(src, pools))
        b.__setstate__((a.length, d, s))
        return b
    if kind == 3:
        return a
    if kind == 4:
        ns = types.SimpleNamespace(length=a.length)
        if src.flag():
            ns.indexes = a.indexes
            if src.flag():
                ns.symbols = a.symbols
        return ns
    if kind == 5:
        return types.SimpleNamespace(length=a.length + 1)
    return src.pick([5, None, "abc", [], Alphabet()])


def op_compare(src, pools, a):
    other = other_operand(src, pools, a)
    op = src.pick(["==", "!=", "r==", "r!=", "<", "<=", ">", ">="])
    st = twin(a)
    d0, s0, dc, sc = a.indexes, a.symbols, st.indexes, st.symbols
    alph = isinstance(other, Alphabet)

    def model():
        # The model stands on the left, so its own methods answer.  With both
        # operands alphabets, the right one answers the reflected form:
        # compare from its side.
        if alph and op[0] == "r":
            left, right = twin(other), a
        else:
            left, right = st, other
        return {
            "==": lambda: left == right, "!=": lambda: left != right,
            "<": lambda: left < right, "<=": lambda: left <= right,
            ">": lambda: left > right, ">=": lambda: left >= right,
        }[op.lstrip("r")]()

    def real():
        return {
            "==": lambda: a == other, "!=": lambda: a != other,
            "r==": lambda: other == a, "r!=": lambda: other != a,
            "<": lambda: a < other, "<=": lambda: a <= other,
            ">": lambda: a > other, ">=": lambda: a >= other,
        }[op]()

    ok, want, got = expect(model, real, f"a {op} other")
    if ok and not same(got, want):
        fail(f"a {op} other", got, want)
    check_state(a, st, d0, s0, dc, sc)


def op_text(src, pools, a):
    want = repr(twin(a))
    got = repr(a) if src.flag() else str(a)
    if got != want:
        fail("text form", got, want)


def op_copy(src, pools, a):
    kind = src.int(0, 3)
    text = repr(a)
    if kind == 0:
        c = copy.copy(a)
        if type(c) is not type(a) or c.length != a.length \
                or c.indexes is not a.indexes or c.symbols is not a.symbols:
            fail("copy.copy does not share the containers", repr(c), text)
        return
    if kind == 1:
        c = copy.deepcopy(a)
    else:
        proto = src.int(0, pickle.HIGHEST_PROTOCOL)
        if proto < 2:
            if type(a) is Alphabet:
                try:
                    pickle.dumps(a, proto)
                except TypeError:
                    return
                fail("pickle protocol < 2 accepted an alphabet", proto)
            return
        c = pickle.loads(pickle.dumps(a, proto))
    if type(c) is not type(a) or repr(c) != text:
        fail("copy differs", repr(c), text)
    for f in ("indexes", "symbols"):
        if getattr(a, f) is not None and getattr(c, f) is getattr(a, f):
            fail(f"deep copy shares {f}")


def op_misc(src, pools, a):
    kind = src.int(0, 4)
    if kind == 0:
        try:
            hash(a)
        except TypeError:
            return
        fail("alphabet is hashable")
    if kind == 1:
        try:
            a.extra = 1
        except AttributeError:
            if type(a) is Sub:
                fail("subclass refused an attribute")
            return
        if type(a) is Alphabet:
            fail("alphabet accepted an extra attribute")
        return
    if kind == 2:
        try:
            weakref.ref(a)
        except TypeError:
            if type(a) is Sub:
                fail("subclass refused a weak reference")
            return
        if type(a) is Alphabet:
            fail("alphabet accepted a weak reference")
        return
    if kind == 3:
        # Through the class with something that is not an alphabet.
        method = src.pick(M.METHODS)
        func = getattr(Alphabet, method)
        if src.flag():
            x = src.pick([5, "s", None, [], Plain(1)])
            want = (f"descriptor '{method}' for 'mirel.alphabet.Alphabet' objects "
                    f"doesn't apply to a '{type(x).__name__}' object")
            args = (x,) + (0,) * src.int(0, 2)
        else:
            want = f"unbound method Alphabet.{method}() needs an argument"
            args = ()
        try:
            func(*args)
        except TypeError as e:
            if str(e) != want:
                fail("class call message", str(e), want)
            return
        fail("class call accepted a non-alphabet", method, args)
    # A full collection costs milliseconds; the young generation holds what
    # this input made.
    gc.collect(0 if src.int(0, 7) else 2)


# ---------------------------------------------------------------------------
# Hostile operations.


def script(src, pools):
    """Actions that hostile hooks run, drawn up front so inputs replay."""
    a = CTX.a
    acts = []
    for _ in range(src.int(1, 10)):
        k = src.int(0, 22)
        target = (lambda: CTX.other) if src.int(0, 5) == 0 else (lambda: CTX.a)
        sym = plain_symbol(src, pools)
        n = src.pick([0, 1, 2, -1, INT32_MAX, 100, a.length])
        acts.append(_action(k, target, sym, n, src.int(0, 7)))
    acts.reverse()
    return acts


def _action(k, target, sym, n, h):
    def act():
        t = target()
        if t is None:
            return
        if k == 0:
            return
        if k == 1:
            raise Boom(k)
        if k == 2:
            t.add_symbol(sym)
        elif k == 3:
            t.add_symbol(Evil(h))
        elif k == 4:
            t.get_symbol(n)
        elif k == 5:
            t.get_index(sym)
        elif k == 6:
            t.length = n
        elif k == 7:
            t.indexes = None
        elif k == 8:
            t.indexes = {Evil(h): Evil(h, intval=n)}
        elif k == 9:
            t.symbols = None
        elif k == 10:
            t.symbols = [Evil(h)]
        elif k == 11:
            del t.indexes
        elif k == 12:
            if t.indexes is not None:
                t.indexes.clear()
        elif k == 13:
            if t.symbols is not None:
                t.symbols.clear()
        elif k == 14:
            t.__setstate__((n, {sym: Evil(h)}, [Evil(h)]))
        elif k == 15:
            repr(t)
        elif k == 16:
            t == CTX.other  # noqa: B015
        elif k == 17:
            gc.collect(0)
        elif k == 18:
            CTX.keep.clear()
        elif k == 19:
            if t.symbols is not None and t.symbols:
                t.symbols.pop()
        elif k == 20:
            encode(t, [sym, Evil(h)])
        elif k == 21:
            decode(t, [n, Evil(h, intval=n), 0])
        else:
            # Any list Python code can reach that starts with the first
            # symbol, such as a result being built, is emptied.
            first = t.symbols[0] if t.symbols else None
            if first is not None:
                for o in gc.get_referrers(first):
                    if type(o) is list and o is not t.symbols and o and o[0] is first:
                        o.clear()
    return act


def evil(src):
    e = Evil(src.int(-2, 7), src.int(0, 3) == 0,
             src.pick([0, 1, 2, -1, 5, True, INT32_MAX, "x", 2**40]))
    return e


def op_hostile(src, pools, a):
    kind = src.int(0, 17)
    n = int_value(src, a.length)
    if kind in (5, 6):
        # Fill the containers with hooks that nothing else holds, so that
        # replacing or converting them runs the script.
        if src.flag():
            a.__setstate__((2, {evil(src): 0, evil(src): 1}, [evil(src), evil(src)]))
        elif a.indexes is not None:
            a.indexes[evil(src)] = evil(src)
    e1, e2 = evil(src), evil(src)
    flag = src.flag()
    CTX.script = script(src, pools)
    tag, value = "none", None
    CTX.armed = True
    try:
        if kind == 0 or kind == 6:
            tag, value = "add", a.add_symbol(e1 if kind == 0 else next(iter(a.indexes or [e1])))
        elif kind == 1:
            tag, value = "index", a.get_index(e1)
        elif kind == 2:
            tag, value = "symbol", a.get_symbol(e1)
        elif kind == 3:
            a.length = e1
        elif kind == 4:
            a.__setstate__((e1, {e2: e1, e1: 0}, [e1, e2, n]))
        elif kind == 5:
            if flag:
                a.__setstate__((n, {}, []))
            else:
                a.indexes = {}
                del a.symbols
        elif kind == 7:
            a.__setstate__(evil_iter([n, {e1: e2}, [e1]]))
        elif kind == 8:
            a.__setstate__(OwnIter((n, {}, []), evil_iter([e1, {}, [], e2][: 3 + flag])))
        elif kind == 9:
            tag, value = "text", repr(a)
        elif kind == 10:
            tag, value = "any", a == EvilOther(e1, {e2: 0}, [e1])
        elif kind == 11:
            tag, value = "any", a != EvilOther(a.length, e1, e2)
        elif kind == 12:
            tag, value = "symbol", a.get_symbol(**{EvilKw("index"): e1})
        elif kind == 13:
            tag, value = "add", a.add_symbol(**{EvilKw("symbol"): e2})
        elif kind == 14:
            tag, value = "indexes", encode(a, [e1, n, e2] if flag else evil_iter([e1, e2, n]))
        elif kind == 15:
            tag, value = "indexes", lookup(a, [e1, e2, n], -3)
        elif kind == 16:
            tag, value = "symbols", decode(a, [n, e1, 0, e2, 1] if flag else evil_iter([e1, n, 0]), e2)
        else:
            tag, value = "symbols", decode(a, [0, 1, e1] + [0] * 40 + [e2, 1])
        # Dropping the last references here runs __del__ while still armed.
        e1 = e2 = n = None
        CTX.keep.clear()
    except HOSTILE_OK:
        pass
    finally:
        CTX.armed = False
        CTX.script = []
    if tag == "add" and (type(value) is not int or not INT32_MIN <= value <= INT32_MAX):
        fail("add_symbol returned a non-index", value)
    if tag in ("index", "symbol", "any") and type(value) not in SAFE_TYPES:
        fail(f"{tag}: result of an unexpected type", type(value))
    if tag == "text" and type(value) is not str:
        fail("repr returned a non-str", type(value))
    if tag == "indexes" and (type(value) is not array or value.typecode != "i"):
        fail("encode or lookup returned no array('i')", type(value))
    if tag == "symbols" and type(value) is not list:
        fail("decode returned no list", type(value))


def op_cycle(src, pools, a):
    """An alphabet reachable only through itself, with hooks in the cycle."""
    b = Sub() if src.flag() else Alphabet()
    e = evil(src)
    b.add_symbol(e)
    b.symbols.append(b)
    if src.flag():
        b.indexes[Plain(0)] = b
    CTX.other = b
    CTX.script = script(src, pools)
    CTX.other = None
    del b, e
    CTX.armed = True
    try:
        gc.collect(0)
    finally:
        CTX.armed = False
        CTX.script = []


OPS = (
    [op_method] * 8 + [op_bulk] * 3 + [op_setter] * 3 + [op_compare] * 2 + [op_text, op_copy, op_misc]
    + [op_hostile] * 4 + [op_cycle]
)


PROVIDER = RandomProvider if atheris is None else atheris.FuzzedDataProvider


def TestOneInput(data):
    src = Source(PROVIDER(data))
    pools = Pools()
    a = Sub() if src.int(0, 7) == 0 else Alphabet()
    deperr = src.int(0, 3) == 0
    CTX.reset(a, Alphabet(), deperr)
    with warnings.catch_warnings():
        # An __int__ returning an int subclass warns, in the model as in the
        # alphabet; some inputs make that warning an error.
        warnings.filterwarnings(
            "error" if deperr else "ignore",
            message=r"__int__ returned non-int",
            category=DeprecationWarning,
        )
        try:
            for _ in range(MAX_OPS):
                if not src.more():
                    break
                op = src.pick(OPS)
                op(src, pools, a)
                if CTX.failures:
                    fail("hostile hook failed", *CTX.failures)
                check_fields(a)
        finally:
            CTX.armed = False
            CTX.reset(None, None)


def _unraisable(hook_args):
    # Exceptions escaping finalisers are expected only from the script.  A
    # failing add_symbol that takes back its key reports a failure to do so
    # here: KeyError when a hook has already removed the key.
    if not isinstance(hook_args.exc_value, (*HOSTILE_OK, KeyError)):
        CTX.failures.append(("unraisable", hook_args.exc_value))


def random_driver(seconds, seed, prefix=""):
    """Blind driver: random inputs of up to 2 KiB, for machines without
    a coverage-capable toolchain and for quick local runs."""
    rnd = random.Random(seed)
    deadline = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < deadline:
        data = rnd.randbytes(rnd.randint(0, 2048))
        path = f"{prefix}crash-random-{seed}-{runs}"
        # Written before the run: a sanitizer abort leaves no chance later.
        with open(path, "wb") as f:
            f.write(data)
        TestOneInput(data)
        os.unlink(path)
        runs += 1
    print(f"stat::number_of_executed_units: {runs}")
    print(f"Done {runs} runs in {seconds:g} second(s)")


def main(argv):
    sys.unraisablehook = _unraisable
    sys.setrecursionlimit(400)
    if "--random" in argv or atheris is None:
        global PROVIDER
        PROVIDER = RandomProvider
        i = argv.index("--random") if "--random" in argv else None
        seconds = float(argv[i + 1]) if i is not None and i + 1 < len(argv) else 60.0
        prefix = next((a.split("=", 1)[1] for a in argv if a.startswith("-artifact_prefix=")), "")
        files = [a for a in argv[1:] if os.path.isfile(a)]
        if files:  # replay saved inputs
            for f in files:
                with open(f, "rb") as fh:
                    TestOneInput(fh.read())
            print(f"replayed {len(files)} input(s)")
            return
        random_driver(seconds, int(os.environ.get("FUZZ_SEED", "0")), prefix)
        return
    for name, fn in list(globals().items()):
        if isinstance(fn, types.FunctionType) and fn.__module__ == __name__ \
                and name not in ("main", "random_driver"):
            globals()[name] = atheris.instrument_func(fn)
    atheris.Setup(argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
