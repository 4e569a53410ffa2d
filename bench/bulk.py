"""The whole-sequence operations: ``mirel.encode``, ``mirel.lookup`` and
``mirel.decode`` against the fastest ways to do the same in pure Python.

Each operation runs over a workload's stream in stream order, one call for
the whole sequence.  Its candidates are timed by the same interleaved worker
as the per-call operations (``bench/timing.py``); each candidate is a
statement that binds ``out``, and only that statement is timed: the making
of a new, empty object before it (for ``encode``) and the freeing of ``out``
after it are not.  The figures are per item of the sequence.

The two entries marked ``scale`` are not ways to do the same work: they are
loops that the runtime runs in C over the same sequence (``dict.fromkeys``
hashes and inserts every item, ``itemgetter(*s)(d)`` looks every item up),
shown as the speed of the runtime's own tight loops.
"""

from __future__ import annotations

from array import array
from dataclasses import dataclass
from itertools import repeat
from operator import itemgetter
from time import perf_counter

OPS = ("bulk_encode", "bulk_lookup", "bulk_decode")


@dataclass
class Candidate:
    name: str
    label: str          # the statement as the report shows it
    stmt: str           # binds ``out``; timed
    setup: str = "pass"  # before each timed statement, untimed
    prep: str = "pass"   # once per kernel call, untimed
    result: str | None = "list(out)"  # what ``check`` compares; None: not compared
    needs: str = ""      # "bulk": mirel's bulk functions, "alphabet": mirel.alphabet
    scale: bool = False


NEW_ALPHABET = "a = Alphabet()"
STATE = "(list(out), a.length, a.indexes, a.symbols)"

CANDIDATES = {
    "bulk_encode": [
        Candidate("mirel", "mirel.encode(a, s)", "out = encode(a, keys)",
                  setup=NEW_ALPHABET, result=STATE, needs="bulk"),
        Candidate("setdefault", "[d.setdefault(t, len(d)) for t in s]; syms = list(d)",
                  "out = [d.setdefault(k, len(d)) for k in keys]; syms = list(d)",
                  setup="d = {}", result="(out, len(d), d, syms)"),
        Candidate("map_add", "list(map(a.add_symbol, s))",
                  "out = list(map(a.add_symbol, keys))",
                  setup=NEW_ALPHABET, result=STATE, needs="alphabet"),
        Candidate("fromkeys", "dict.fromkeys(s)", "out = dict.fromkeys(keys)",
                  result=None, scale=True),
    ],
    "bulk_lookup": [
        Candidate("mirel", "mirel.lookup(a, s)", "out = lookup(a, keys)", needs="bulk"),
        Candidate("map_get", "list(map(d.get, s, repeat(-1)))",
                  "out = list(map(d.get, keys, repeat(-1)))"),
        Candidate("map_get_index", "list(map(a.get_index, s))",
                  "out = list(map(a.get_index, keys))", needs="alphabet"),
        Candidate("itemgetter", "itemgetter(*s)(d)", "out = get(d)",
                  prep="get = itemgetter(*keys)", scale=True),
    ],
    "bulk_decode": [
        Candidate("mirel_list", "mirel.decode(a, ids), ids a list",
                  "out = decode(a, ids)", needs="bulk"),
        Candidate("mirel_array", "mirel.decode(a, ids), ids an array('i')",
                  "out = decode(a, ids_array)", needs="bulk"),
        Candidate("listcomp", "[syms[i] for i in ids], ids a list",
                  "out = [syms[i] for i in ids]"),
        Candidate("listcomp_array", "[syms[i] for i in ids], ids an array('i')",
                  "out = [syms[i] for i in ids_array]"),
        Candidate("map_get_symbol", "list(map(a.get_symbol, ids))",
                  "out = list(map(a.get_symbol, ids))", needs="alphabet"),
    ],
}

# (operation, candidate, [baselines], limit): the candidate's time at most
# ``limit`` times the fastest of the baselines.
TARGETS = [
    ("bulk_encode", "mirel", ["setdefault", "map_add"], 0.5),
    ("bulk_lookup", "mirel", ["map_get"], 0.6),
    ("bulk_decode", "mirel_list", ["listcomp"], 0.3),
    ("bulk_decode", "mirel_array", ["listcomp"], 0.3),
]

TEMPLATE = """
def kernel(loops, fx, _):
    keys, a, d, syms, ids, ids_array = fx.names()
    {prep}
    total = 0.0
    for _ in range(loops):
        {setup}
        t0 = perf_counter()
        {stmt}
        total += perf_counter() - t0
        {drop}
    return total

def check(fx, _):
    keys, a, d, syms, ids, ids_array = fx.names()
    {prep}
    {setup}
    {stmt}
    return {result}
"""


def functions() -> tuple[dict, str]:
    """(names for the statements, why the bulk functions are missing or "")."""
    ns = {"perf_counter": perf_counter, "repeat": repeat, "itemgetter": itemgetter}
    why = ""
    try:
        from mirel.alphabet import Alphabet
        ns["Alphabet"] = Alphabet
    except ImportError as exc:
        return ns, f"mirel.alphabet not importable: {exc}"
    try:
        from mirel import decode, encode, lookup
        ns.update(encode=encode, lookup=lookup, decode=decode)
    except ImportError as exc:
        why = f"mirel.encode, lookup and decode not importable: {exc}"
    return ns, why


def available(c: Candidate, ns: dict) -> bool:
    return {"bulk": "encode", "alphabet": "Alphabet"}.get(c.needs, "perf_counter") in ns


def compile_candidate(c: Candidate, ns: dict, keep: list | None = None):
    """(kernel, check): fresh code objects for this candidate.  With ``keep``,
    the kernel keeps what each pass made alive there instead of freeing it,
    so that an instruction count holds the work and not its teardown."""
    src = TEMPLATE.format(prep=c.prep, setup=c.setup, stmt=c.stmt,
                          drop="del out" if keep is None else "keep.append((out, a, d))",
                          result=c.result if c.result else "None")
    namespace = dict(ns, keep=keep)
    exec(compile(src, f"<bulk:{c.name}>", "exec"), namespace)
    return namespace["kernel"], namespace["check"]


class BulkFixture:
    """One workload's stream, and the objects that map it, built once."""

    def __init__(self, work, ns: dict):
        self.keys = work.stream
        index = {s: i for i, s in enumerate(work.vocab)}
        self.d = index
        self.syms = list(work.vocab)
        self.ids = [index[s] for s in work.stream]
        self.ids_array = array("i", self.ids)
        self.alphabet = None
        if "Alphabet" in ns:
            self.alphabet = ns["Alphabet"]()
            for s in work.vocab:
                self.alphabet.add_symbol(s)

    def names(self):
        return self.keys, self.alphabet, self.d, self.syms, self.ids, self.ids_array
