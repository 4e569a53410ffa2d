"""The variants that the benchmarks compare and the timed loops they run.

Every variant does the same work per loop with the same call shape: a local
variable, an attribute load and a call (``obj.get_index(k)``), as users write
it; only the call text differs between variants.  The loops are generated
from one template per kind of operation with the variant's text put in, and
each variant gets code objects of its own, so the interpreter's per-site
specialisation never mixes two variants.

Variants:

* ``bare``: the runtime's own operations on a bare ``(length, dict,
  list)``: ``d.setdefault(k, n)`` plus ``lst.append(k)`` for a new symbol,
  ``d.get(k, -1)``, ``lst[i]``.  The interpreter runs these calls of its own
  method descriptors inside the eval loop (``lst[i]`` is no call at all), a
  path that no method of another type is offered.
* ``floor``: about what a method of a custom type costs: the same bare dict
  and list operations as methods of a C type of ``bench/peer/floor.cpp``,
  with plain bodies, reached through the interpreter's generic call path.
* ``mirel``: ``mirel.alphabet.Alphabet``, the module under test.
* ``python``: the ``__slots__`` class of ``pyalphabet``.
* ``nanobind``: the same class in C++ with nanobind (``bench/peer``).
* ``bidict``: a ``bidict`` from PyPI used as the vocabulary, its inverse for
  index to symbol.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path
from pickle import dumps, loads
from time import perf_counter

HERE = Path(__file__).resolve().parent
PEER_DIR = HERE / ".build"
TEMPLATE = "{{length: {}, indexes: {}, symbols: {}}}"
PROTOCOL = 5


@dataclass
class Variant:
    name: str
    label: str
    # Source text, put into the loop templates below.  ``obj`` is the
    # variant's object, ``k`` the key of the current iteration.
    prep: str                 # run once before timing, names locals
    add: str                  # add_symbol(k) of a new symbol
    add_existing: str         # add_symbol(k) of a registered symbol
    get_index: str
    get_symbol_in: str        # index known to be in range
    get_symbol_out: str       # index known to be out of range
    encode: str               # list of the indexes of ``keys``, on a new object
    encode_post: str          # completes the object after ``encode``
    decode: str               # list of the symbols at indexes ``keys``
    repr: str
    state: str                # (length, dict, list) of the variant's object
    empty: object = None      # () -> a new empty object
    full: object = None       # (vocab) -> an object holding vocab
    available: bool = True
    why_missing: str = ""


def _alphabet_like(name, label, cls, **kw):
    def full(vocab, cls=cls):
        a = cls()
        add = a.add_symbol
        for s in vocab:
            add(s)
        return a

    base = dict(
        prep="pass",
        add="obj.add_symbol(k)",
        add_existing="obj.add_symbol(k)",
        get_index="obj.get_index(k)",
        get_symbol_in="obj.get_symbol(k)",
        get_symbol_out="obj.get_symbol(k)",
        encode="[obj.add_symbol(k) for k in keys]",
        encode_post="pass",
        decode="[obj.get_symbol(k) for k in keys]",
        repr="repr(obj)",
        state="(obj.length, obj.indexes, obj.symbols)",
    )
    base.update(kw)
    return Variant(name, label, empty=cls, full=full, **base)


def _bare():
    def full(vocab):
        return (len(vocab), {s: i for i, s in enumerate(vocab)}, list(vocab))

    return Variant(
        "bare", "bare dict/list",
        prep="n, d, lst = obj",
        add="d.setdefault(k, n); lst.append(k); n += 1",
        add_existing="d.setdefault(k, n)",
        get_index="d.get(k, -1)",
        get_symbol_in="lst[k]",
        get_symbol_out="lst[k] if 0 <= k < n else None",
        # dicts keep insertion order, so the list is the dict's keys.
        encode="[d.setdefault(k, len(d)) for k in keys]",
        encode_post="lst.extend(d); n = len(d)",
        decode="[lst[k] for k in keys]",
        repr="TEMPLATE.format(n, d, lst)",
        state="(n, d, lst)",
        empty=lambda: (0, {}, []),
        full=full,
    )


def _unavailable(name, label, why):
    v = _alphabet_like(name, label, None)
    v.available, v.why_missing = False, why
    return v


def _mirel():
    try:
        from mirel.alphabet import Alphabet
    except ImportError as exc:
        return _unavailable("mirel", "mirel", f"mirel.alphabet not importable: {exc}")
    return _alphabet_like("mirel", "mirel", Alphabet)


def _peer(name, label, module):
    """A variant built into bench/.build by ``make bench-peer``."""
    if str(PEER_DIR) not in sys.path:
        sys.path.insert(0, str(PEER_DIR))
    try:
        cls = __import__(module).Alphabet
    except ImportError as exc:
        return _unavailable(name, label, f"{name} peer not built: {exc}")
    return _alphabet_like(name, label, cls)


def _floor():
    return _peer("floor", "floor (custom-type method)", "floor_alphabet")


def _python():
    from pyalphabet import Alphabet
    return _alphabet_like("python", "pure Python", Alphabet)


def _nanobind():
    return _peer("nanobind", "nanobind", "nb_alphabet")


def _bidict():
    try:
        from bidict import bidict
    except ImportError as exc:
        v = _bare()
        v.name, v.label, v.available, v.why_missing = "bidict", "bidict", False, str(exc)
        return v

    def full(vocab):
        return bidict(zip(vocab, range(len(vocab))))

    return Variant(
        "bidict", "bidict",
        prep="b = obj; inv = b.inverse",
        add="b.setdefault(k, len(b))",
        add_existing="b.setdefault(k, len(b))",
        get_index="b.get(k, -1)",
        get_symbol_in="inv.get(k)",
        get_symbol_out="inv.get(k)",
        encode="[b.setdefault(k, len(b)) for k in keys]",
        encode_post="pass",
        decode="[inv[k] for k in keys]",
        repr="TEMPLATE.format(len(b), dict(b), list(b))",
        state="(len(b), dict(b), list(b))",
        empty=bidict,
        full=full,
    )


_MAKERS = {"bare": _bare, "floor": _floor, "mirel": _mirel, "python": _python,
           "nanobind": _nanobind, "bidict": _bidict}


def variant(name: str) -> Variant:
    """One variant; imports only what that variant needs."""
    return _MAKERS[name]()


def all_variants() -> dict[str, Variant]:
    return {name: make() for name, make in _MAKERS.items()}


ORDER = ("bare", "floor", "mirel", "python", "nanobind", "bidict")
# The variants that have the whole-alphabet operations (pickle, ==, repr).
WHOLE_ORDER = ("bare", "mirel", "python", "nanobind", "bidict")

# Operations: name -> (template kind, Variant field with the call text).
OPERATIONS = {
    "add_new": ("fresh", "add"),
    "add_existing": ("lookup", "add_existing"),
    "add_existing_stream": ("lookup", "add_existing"),
    "get_index_hit": ("lookup", "get_index"),
    "get_index_hit_stream": ("lookup", "get_index"),
    "get_index_miss": ("lookup", "get_index"),
    "get_symbol_in": ("lookup", "get_symbol_in"),
    "get_symbol_in_stream": ("lookup", "get_symbol_in"),
    "get_symbol_out": ("lookup", "get_symbol_out"),
    "encode": ("encode", "encode"),
    "decode": ("decode", "decode"),
    "pickle": ("whole", None),
    "eq": ("whole", None),
    "repr": ("whole", "repr"),
}

WHOLE = {
    "pickle": "loads(dumps(obj, PROTOCOL))",
    "eq": "obj == other",
}

# Each template defines ``kernel`` (the timed loop: returns the seconds spent
# in the measured part) and ``check`` (the same statements once, returning
# what they computed, so that every variant's results can be compared).
TEMPLATES = {
    # A new object per outer loop; only the registrations are timed, not the
    # making of the object or its destruction.
    "fresh": """
def kernel(loops, make, keys):
    total = 0.0
    for _ in range(loops):
        obj = make()
        {prep}
        t0 = perf_counter()
        for k in keys:
            {stmt}
        total += perf_counter() - t0
        del obj
    return total

def check(make, keys):
    obj = make()
    {prep}
    for k in keys:
        {stmt}
    return {state}
""",
    "lookup": """
def kernel(loops, obj, keys):
    {prep}
    t0 = perf_counter()
    for _ in range(loops):
        for k in keys:
            {stmt}
    return perf_counter() - t0

def check(obj, keys):
    {prep}
    return [{stmt} for k in keys]
""",
    "encode": """
def kernel(loops, make, keys):
    total = 0.0
    for _ in range(loops):
        obj = make()
        {prep}
        t0 = perf_counter()
        ids = {stmt}
        {post}
        total += perf_counter() - t0
        del obj, ids
    return total

def check(make, keys):
    obj = make()
    {prep}
    ids = {stmt}
    {post}
    return ids, {state}
""",
    "decode": """
def kernel(loops, obj, keys):
    {prep}
    t0 = perf_counter()
    for _ in range(loops):
        out = {stmt}
    return perf_counter() - t0

def check(obj, keys):
    {prep}
    return {stmt}
""",
    "whole": """
def kernel(loops, obj, other):
    {prep}
    t0 = perf_counter()
    for _ in range(loops):
        {stmt}
    return perf_counter() - t0

def check(obj, other):
    {prep}
    return {stmt}
""",
}


def statement(variant: Variant, op: str) -> str:
    kind, attr = OPERATIONS[op]
    if op in WHOLE:
        return WHOLE[op]
    return getattr(variant, attr)


def compile_op(variant: Variant, op: str):
    """(kernel, check) for ``op`` run by ``variant``, fresh code objects."""
    kind, _ = OPERATIONS[op]
    src = TEMPLATES[kind].format(
        prep=variant.prep,
        stmt=statement(variant, op),
        post=variant.encode_post,
        state=variant.state,
    )
    namespace = {
        "perf_counter": perf_counter,
        "loads": loads,
        "dumps": dumps,
        "PROTOCOL": PROTOCOL,
        "TEMPLATE": TEMPLATE,
    }
    exec(compile(src, f"<{variant.name}:{op}>", "exec"), namespace)
    return namespace["kernel"], namespace["check"]


def state_of(variant: Variant, obj):
    """(length, dict, list) of an object of ``variant``."""
    ns = {"obj": obj}
    exec(variant.prep, ns)
    return eval(variant.state, ns)
