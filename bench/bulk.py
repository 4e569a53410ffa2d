"""The whole-sequence operations: ``mirel.encode``, ``lookup`` and ``decode``
against the fastest ways to do the same in pure Python and against the
libraries a user would pick instead (pyarrow, polars, pandas).

Each candidate is a statement that binds ``out`` over a workload's whole
stream; only it is timed, not the making of a new object before it, of fresh
strings, nor the freeing of ``out``.  Every candidate takes the same Python
list: the workload's own strings (*cached*: hashed already) or, with
``@fresh``, new ``str`` objects made before each call, as a tokenizer hands
them over.  Entries marked ``scale`` are the runtime's own loops in C over the
same sequence, not ways to do the same work.
"""

from __future__ import annotations

import ctypes
import os
from array import array
from dataclasses import dataclass, replace
from itertools import repeat
from operator import itemgetter
from time import perf_counter

OPS = ("bulk_encode", "bulk_lookup", "bulk_decode")
PEERS = ("pyarrow", "polars", "pandas")


@dataclass
class Candidate:
    name: str
    label: str           # the statement as the report shows it
    stmt: str            # binds ``out``; timed
    result: str | None   # what ``check`` compares across candidates; None: not compared
    setup: str = "pass"  # before each timed statement, untimed
    needs: str = ""      # "bulk", "alphabet" (mirel's) or a peer's name
    scale: bool = False
    column: str = ""     # the Arrow column it takes (``bench/arrow.py``)
    most: int | None = None  # the longest stream it runs on; None: any


NEW = "a = Alphabet()"
CODES = "(list(out), a.symbols)"
C = Candidate
CANDIDATES = {
    "bulk_encode": [
        C("mirel", "mirel.encode(a, s)", "out = encode(a, keys)", CODES, NEW, "bulk"),
        C("setdefault", "[d.setdefault(t, len(d)) for t in s]; syms = list(d)",
          "out = [d.setdefault(k, len(d)) for k in keys]; syms = list(d)", "(out, syms)",
          "d = {}"),
        C("map_add", "list(map(a.add_symbol, s))", "out = list(map(a.add_symbol, keys))",
          CODES, NEW, "alphabet"),
        C("fromkeys", "dict.fromkeys(s)", "out = dict.fromkeys(keys)", None, scale=True),
        C("pyarrow", "pa.array(s).dictionary_encode()", "out = pa.array(keys).dictionary_encode()",
          "(out.indices.to_pylist(), out.dictionary.to_pylist())", needs="pyarrow"),
        # Categories of its own for every call: with shared ones the second
        # call would look the first call's symbols up, not encode from scratch.
        C("polars", "pl.Series(s).cast(pl.Categorical)", "out = pl.Series(keys).cast(cat)",
          "(out.to_physical().to_list(), cat.categories.to_series().to_list())",
          "cat = pl.Categorical(pl.Categories.random())", "polars"),
        C("pandas", "pd.factorize(np.array(s, object))",
          "out = pd.factorize(np.array(keys, object))",
          "(out[0].tolist(), out[1].tolist())", needs="pandas"),
    ],
    "bulk_lookup": [
        C("mirel", "mirel.lookup(a, s)", "out = lookup(a, keys)", "list(out)", needs="bulk"),
        C("map_get", "list(map(d.get, s, repeat(-1)))", "out = list(map(d.get, keys, repeat(-1)))",
          "out"),
        C("map_get_index", "list(map(a.get_index, s))", "out = list(map(a.get_index, keys))",
          "out", needs="alphabet"),
        C("itemgetter", "itemgetter(*s)(d)", "out = get(d)", None, "get = itemgetter(*keys)",
          scale=True),
        C("pyarrow", "pc.index_in(pa.array(s), value_set=V).fill_null(-1)",
          "out = pc.index_in(pa.array(keys), value_set=pav).fill_null(-1)",
          "out.to_pylist()", needs="pyarrow"),
        C("polars", "pl.Series(s).cast(pl.Enum(V), strict=False).to_physical().fill_null(-1)",
          "out = pl.Series(keys).cast(ple, strict=False).to_physical().fill_null(-1)",
          "out.to_list()", needs="polars"),
        C("pandas", "pd.Index(V).get_indexer(np.array(s, object))",
          "out = pdi.get_indexer(np.array(keys, object))", "out.tolist()", needs="pandas"),
    ],
    "bulk_decode": [
        C("mirel_list", "mirel.decode(a, ids), ids a list", "out = decode(a, ids)", "out",
          needs="bulk"),
        C("mirel_array", "mirel.decode(a, ids), ids an array('i')", "out = decode(a, ids_array)",
          "out", needs="bulk"),
        C("listcomp", "[syms[i] for i in ids], ids a list", "out = [syms[i] for i in ids]", "out"),
        C("listcomp_array", "[syms[i] for i in ids], ids an array('i')",
          "out = [syms[i] for i in ids_array]", "out"),
        C("map_get_symbol", "list(map(a.get_symbol, ids))", "out = list(map(a.get_symbol, ids))",
          "out", needs="alphabet"),
        C("pyarrow", "V.take(pa.array(ids, pa.int32())).to_pylist()",
          "out = pav.take(pa.array(ids, pa.int32())).to_pylist()", "out", needs="pyarrow"),
        C("polars", "pl.Series(V).gather(ids).to_list()", "out = plv.gather(ids).to_list()",
          "out", needs="polars"),
        C("pandas", "pd.Index(V, dtype=object).take(ids).tolist()",
          "out = pdi.take(ids).tolist()", "out", needs="pandas"),
    ],
}
# Which candidates each part runs: against pure Python, against the peers
# (mirel first: every other result is checked against its), decode's shapes.
PURE = {op: [c.name for c in cs if c.needs not in PEERS] for op, cs in CANDIDATES.items()}
AGAINST_PEERS = {"bulk_encode": ["mirel", *PEERS], "bulk_lookup": ["mirel", *PEERS],
                 "bulk_decode": ["mirel_list", *PEERS]}
SHAPES = {"bulk_decode": ["mirel_list", "mirel_array", "listcomp"]}
# The runtime's own loop in C over the same list, run beside the peers: the
# dictionary's own cost of hashing and probing each item, which no loop over
# the runtime's dict can go below.
FLOORS = {"bulk_encode": "fromkeys", "bulk_lookup": "itemgetter"}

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
    {names} = fx.names()
    total = 0.0
    for _ in range(loops):
        {setup}
        t0 = perf_counter()
        {stmt}
        total += perf_counter() - t0
        {drop}
    return total

def check(fx, _):
    {names} = fx.names()
    {setup}
    {stmt}
    return {result}

def peak(fx):
    {names} = fx.names()
    {setup}
    before = rss()
    {stmt}
    high = peak_rss()
    return high - before, kept_rss() - before
"""
NAMES = "keys, fresh, a, d, syms, ids, ids_array, pav, ple, plv, pdi"


def single_threaded() -> str:
    """Sets every peer's thread pool to one thread, before any is imported,
    and says how."""
    os.environ["POLARS_MAX_THREADS"] = "1"
    try:
        import pyarrow
    except ImportError:
        pass
    else:
        pyarrow.set_cpu_count(1)
        pyarrow.set_io_thread_count(1)
    return ("`POLARS_MAX_THREADS=1` before polars is imported, `pyarrow.set_cpu_count(1)` "
            "and `set_io_thread_count(1)`; pandas and numpy run these calls on the calling "
            "thread; and each worker process is pinned to one CPU")


def functions(peers: bool = True) -> tuple[dict, list[str]]:
    """(names for the statements, what could not be imported and why)."""
    ns = {"perf_counter": perf_counter, "repeat": repeat, "itemgetter": itemgetter}
    missing = []
    imports = {"alphabet": "from mirel.alphabet import Alphabet",
               "bulk": "from mirel import decode, encode, lookup",
               "pyarrow": "import pyarrow as pa, pyarrow.compute as pc",
               "polars": "import polars as pl", "pandas": "import numpy as np, pandas as pd"}
    for what, line in imports.items():
        if what in PEERS and not peers:
            ns[f"no {what}"] = True
            continue
        try:
            exec(line, ns)
        except ImportError as exc:
            missing.append(f"{what}: {exc}")
            ns[f"no {what}"] = True
    return ns, missing


def available(c: Candidate, ns: dict) -> bool:
    return f"no {c.needs}" not in ns


def fresh_variant(c: Candidate) -> Candidate:
    """The same candidate on new string objects, made before each call."""
    return replace(c, name=f"{c.name}@fresh", setup=f"keys = fresh(); {c.setup}")


def compile_candidate(c: Candidate, ns: dict, keep: list | None = None, names: str = NAMES):
    """(kernel, check, peak): fresh code objects for this candidate, which
    unpacks ``names`` from its fixture.  With ``keep``, the kernel keeps what
    each pass made alive there instead of freeing it, so that an instruction
    count holds the work and not its teardown."""
    src = TEMPLATE.format(names=names, setup=c.setup, stmt=c.stmt, result=c.result or "None",
                          drop="del out" if keep is None else "keep.append((out, a, d))")
    namespace = dict(ns, keep=keep, rss=rss, peak_rss=peak_rss, kept_rss=kept_rss)
    exec(compile(src, f"<bulk:{c.name}>", "exec"), namespace)
    return namespace["kernel"], namespace["check"], namespace["peak"]


def rss() -> int:
    """Resident bytes now, the peak reset to them (Linux: clear_refs 5).  The
    allocator's free memory goes back to the system first, so that what the
    call allocates shows as resident memory, not as reuse of freed pages."""
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status("VmRSS")


def peak_rss() -> int:
    return _status("VmHWM")


def kept_rss() -> int:
    """Resident bytes now, the allocator's free memory given back first: what
    the process still holds after a call (its result, and for encode the
    alphabet's growth), not what it freed."""
    ctypes.CDLL(None).malloc_trim(0)
    return _status("VmRSS")


def _status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


class BulkFixture:
    """One workload's stream, and the objects that map it, built once."""

    def __init__(self, work, ns: dict):
        self.keys = work.stream
        self.d = {s: i for i, s in enumerate(work.vocab)}
        self.syms = list(work.vocab)
        self.ids = work.ids
        self.ids_array = array("i", self.ids)
        self.alphabet = None
        if "Alphabet" in ns:
            self.alphabet = ns["Alphabet"]()
            for s in work.vocab:
                self.alphabet.add_symbol(s)
        self.pav = self.ple = self.plv = self.pdi = None
        if "pa" in ns:
            self.pav = ns["pa"].array(self.syms)
        if "pl" in ns:
            self.ple, self.plv = ns["pl"].Enum(self.syms), ns["pl"].Series(self.syms)
        if "pd" in ns:
            self.pdi = ns["pd"].Index(self.syms, dtype=object)
        # One separator that no symbol holds: joining and splitting makes
        # new string objects at C speed, their hashes not yet computed.
        self.sep = next(c for c in "\0\1\2\3" if not any(c in s for s in work.vocab))
        self.joined = self.sep.join(self.keys)

    def fresh(self) -> list[str]:
        return self.joined.split(self.sep)

    def names(self):
        return (self.keys, self.fresh, self.alphabet, self.d, self.syms, self.ids, self.ids_array,
                self.pav, self.ple, self.plv, self.pdi)
