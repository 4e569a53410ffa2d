"""The variants that the per-call benchmarks compare and the loops they run.

Every variant does the same work per loop with the same call shape: a local
variable, an attribute load and a call (``obj.get_index(k)``), as users write
it; only the call text differs.  The loops are made from one template per
kind of operation with the variant's text put in, and each variant gets code
objects of its own, so the interpreter's per-site specialisation never mixes
two variants.

* ``bare``: the runtime's own operations on a bare ``(length, dict, list)``,
  whose calls the interpreter runs inside the eval loop (``lst[i]`` is no
  call at all), a path that no method of another type is offered.
* ``floor``: the same operations as methods of a C type
  (``bench/peer/floor.cpp``), reached through the generic call path.
* ``mirel``; ``python``, the ``__slots__`` class of ``pyalphabet``;
  ``nanobind``, the same class with nanobind (``bench/peer``); ``bidict``
  from PyPI, its inverse for index to symbol.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path
from pickle import dumps, loads
from time import perf_counter

PEER_DIR = Path(__file__).resolve().parent / ".build"
TEMPLATE = "{{length: {}, indexes: {}, symbols: {}}}"
PROTOCOL = 5

# Source text, put into the loop templates below: ``obj`` is the variant's
# object, ``k`` the key of the current iteration, ``keys`` all of them.
ALPHABET_LIKE = dict(
    prep="pass",                                # once before timing, names locals
    add="obj.add_symbol(k)",                    # a new symbol
    add_existing="obj.add_symbol(k)",           # a registered symbol
    get_index="obj.get_index(k)",
    get_symbol_in="obj.get_symbol(k)",          # an index known to be in range
    get_symbol_out="obj.get_symbol(k)",         # an index known to be out of range
    encode="[obj.add_symbol(k) for k in keys]",  # on a new object
    encode_post="pass",                         # completes the object after encode
    decode="[obj.get_symbol(k) for k in keys]",
    repr="repr(obj)",
    state="(obj.length, obj.indexes, obj.symbols)",  # (length, dict, list)
)
BARE = ALPHABET_LIKE | dict(
    prep="n, d, lst = obj", add="d.setdefault(k, n); lst.append(k); n += 1",
    add_existing="d.setdefault(k, n)", get_index="d.get(k, -1)", get_symbol_in="lst[k]",
    get_symbol_out="lst[k] if 0 <= k < n else None",
    # dicts keep insertion order, so the list is the dict's keys.
    encode="[d.setdefault(k, len(d)) for k in keys]", encode_post="lst.extend(d); n = len(d)",
    decode="[lst[k] for k in keys]", repr="TEMPLATE.format(n, d, lst)", state="(n, d, lst)")
BIDICT = ALPHABET_LIKE | dict(
    prep="b = obj; inv = b.inverse", add="b.setdefault(k, len(b))",
    add_existing="b.setdefault(k, len(b))", get_index="b.get(k, -1)",
    get_symbol_in="inv.get(k)", get_symbol_out="inv.get(k)",
    encode="[b.setdefault(k, len(b)) for k in keys]", decode="[inv[k] for k in keys]",
    repr="TEMPLATE.format(len(b), dict(b), list(b))", state="(len(b), dict(b), list(b))")
LABELS = {"bare": "bare dict/list", "floor": "floor (custom-type method)", "mirel": "mirel",
          "python": "pure Python", "nanobind": "nanobind", "bidict": "bidict"}
ORDER = tuple(LABELS)
# The variants that have the whole-alphabet operations (pickle, ==, repr).
WHOLE_ORDER = ("bare", "mirel", "python", "nanobind", "bidict")


@dataclass
class Variant:
    name: str
    label: str
    code: dict            # the source text of each field of ALPHABET_LIKE
    empty: object = None  # () -> a new empty object
    full: object = None   # (vocab) -> an object holding vocab
    why_missing: str = ""

    @property
    def available(self) -> bool:
        return not self.why_missing

    def __getattr__(self, field):
        try:
            return self.__dict__["code"][field]
        except KeyError:
            raise AttributeError(field) from None


def variant(name: str) -> Variant:
    """One variant; imports only what that variant needs."""
    label = LABELS[name]
    try:
        if name == "bare":
            return Variant(name, label, BARE, lambda: (0, {}, []),
                           lambda v: (len(v), {s: i for i, s in enumerate(v)}, list(v)))
        if name == "bidict":
            from bidict import bidict
            return Variant(name, label, BIDICT, bidict, lambda v: bidict(zip(v, range(len(v)))))
        if name == "mirel":
            from mirel.alphabet import Alphabet
        elif name == "python":
            from pyalphabet import Alphabet
        else:  # built into bench/.build by ``make bench-peer``
            sys.path.insert(0, str(PEER_DIR))
            Alphabet = __import__({"floor": "floor_alphabet", "nanobind": "nb_alphabet"}[name]) \
                .Alphabet
    except ImportError as exc:
        return Variant(name, label, ALPHABET_LIKE, why_missing=f"not importable: {exc}")

    def full(vocab):
        a = Alphabet()
        add = a.add_symbol
        for s in vocab:
            add(s)
        return a
    return Variant(name, label, ALPHABET_LIKE, Alphabet, full)


def all_variants() -> dict[str, Variant]:
    return {name: variant(name) for name in ORDER}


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

OP_LABEL = {
    "add_new": "add_symbol, new symbol", "add_existing": "add_symbol, known symbol",
    "get_index_hit": "get_index, hit", "get_index_miss": "get_index, miss",
    "get_symbol_in": "get_symbol, in range", "get_symbol_out": "get_symbol, out of range",
    "encode": "add_symbol in a list comprehension", "decode": "get_symbol in a list comprehension",
    "pickle": "pickle round trip", "eq": "==", "repr": "repr",
    "bulk_encode": "encode", "bulk_lookup": "lookup", "bulk_decode": "decode",
}
OP_LABEL |= {f"{op}_stream": OP_LABEL[op] for op in ("add_existing", "get_index_hit",
                                                     "get_symbol_in")}
KEYS = {op: "random probes" for op in RANDOM} | {op: "stream order" for op in IN_ORDER} \
    | {"add_new": "each distinct symbol once, in order"}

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
