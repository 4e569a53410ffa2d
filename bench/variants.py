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

# Operations that run one call per key, on random probes of the stream
# (``rng.choices``: each call meets a key far from the last one in memory).
PER_CALL = ("add_new", "add_existing", "get_index_hit", "get_index_miss",
            "get_symbol_in", "get_symbol_out", "encode", "decode")
# The same calls over the stream itself, in its order, as a text being
# encoded meets them: neighbouring keys are neighbours in memory too.
STREAM = ("add_existing_stream", "get_index_hit_stream", "get_symbol_in_stream")
# The per-call operations by the order of their keys, as the report and the
# chart group them (add_new registers each distinct symbol once, in order).
RANDOM = ("add_existing", "get_index_hit", "get_index_miss", "get_symbol_in", "get_symbol_out")
IN_ORDER = ("add_new", "add_existing_stream", "get_index_hit_stream", "get_symbol_in_stream",
            "encode", "decode")
WHOLE = {"pickle": "loads(dumps(obj, PROTOCOL))", "eq": "obj == other", "repr": None}

# Operations: name -> (template kind, Variant field with the call text, the
# workload's keys).  The timed operations never change a full object: every
# key of ``add_existing`` is registered already.
OPERATIONS = {
    "add_new": ("new", "add", "vocab"),
    "add_existing": ("each", "add_existing", "probes"),
    "add_existing_stream": ("each", "add_existing", "stream"),
    "get_index_hit": ("each", "get_index", "probes"),
    "get_index_hit_stream": ("each", "get_index", "stream"),
    "get_index_miss": ("each", "get_index", "strangers"),
    "get_symbol_in": ("each", "get_symbol_in", "in_range"),
    "get_symbol_in_stream": ("each", "get_symbol_in", "ids"),
    "get_symbol_out": ("each", "get_symbol_out", "out_of_range"),
    "encode": ("encode", "encode", "stream"),
    "decode": ("once", "decode", "ids"),
    "pickle": ("once", None, None),
    "eq": ("once", None, None),
    "repr": ("once", "repr", None),
}


def arguments(op: str, variant: Variant, work, built):
    """(first argument, second argument, operations per loop) of ``op``'s
    kernel; ``built`` holds two equal full objects of the variant."""
    kind, _, keys = OPERATIONS[op]
    if keys is None:
        return built[0], built[1], 1
    if keys == "ids":
        index = {s: i for i, s in enumerate(work.vocab)}
        keys = [index[s] for s in work.stream]
    else:
        keys = getattr(work, keys)
    return (variant.empty if kind in ("new", "encode") else built[0]), keys, len(keys)


# (timed body, what check returns) of each kind.  "new" and "encode" start
# from a new object per loop and time only the registrations, not the making
# of the object or its destruction.
KINDS = {
    "new": ("for k in keys:\n            {stmt}", "{state}"),
    "encode": ("ids = {stmt}\n        {post}", "ids, {state}"),
    "each": ("for k in keys:\n            {stmt}", "[{stmt} for k in keys]"),
    "once": ("out = {stmt}", "{stmt}"),
}
# ``kernel`` returns the seconds spent in the measured part; ``check`` runs
# the same statements once and returns what they computed, so that every
# variant's results can be compared.
TEMPLATES = {
    True: """
def kernel(loops, make, keys):
    total = 0.0
    for _ in range(loops):
        obj = make()
        {prep}
        t0 = perf_counter()
        {body}
        total += perf_counter() - t0
        del obj
    return total
""",
    False: """
def kernel(loops, obj, keys):
    other = keys
    {prep}
    t0 = perf_counter()
    for _ in range(loops):
        {body}
    return perf_counter() - t0
""",
}
CHECK = """
def check(obj, keys):
    obj = obj() if {new} else obj
    other = keys
    {prep}
    {body}
    return {result}
"""


def statement(variant: Variant, op: str) -> str:
    _, attr, _ = OPERATIONS[op]
    return WHOLE.get(op) or getattr(variant, attr)


def compile_op(variant: Variant, op: str):
    """(kernel, check) for ``op`` run by ``variant``, fresh code objects."""
    kind = OPERATIONS[op][0]
    new = kind in ("new", "encode")
    body, result = KINDS[kind]
    fields = dict(prep=variant.prep, stmt=statement(variant, op), post=variant.encode_post,
                  state=variant.state)
    body = body.format(**fields)
    # The check runs a new object's body once; the others' is its result.
    src = TEMPLATES[new].format(prep=variant.prep, body=body) + CHECK.format(
        new=new, prep=variant.prep, body=body.replace("\n    ", "\n") if new else "pass",
        result=result.format(**fields))
    namespace = {"perf_counter": perf_counter, "loads": loads, "dumps": dumps,
                 "PROTOCOL": PROTOCOL, "TEMPLATE": TEMPLATE}
    exec(compile(src, f"<{variant.name}:{op}>", "exec"), namespace)
    return namespace["kernel"], namespace["check"]


def state_of(variant: Variant, obj):
    """(length, dict, list) of an object of ``variant``."""
    ns = {"obj": obj}
    exec(variant.prep, ns)
    return eval(variant.state, ns)
