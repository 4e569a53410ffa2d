"""Memory figures, each printed as one JSON value.

    .venv-bench/bin/python bench/memory.py symbols zipf-1000000
    .venv-bench/bin/python bench/memory.py peak zipf-1000000x10000000 bulk_encode mirel@fresh
    .venv-bench/bin/python bench/memory.py peak zipf-1000000x10000000 arrow_encode mirel_string

``symbols``: per variant, what stays allocated (tracemalloc) after registering
the vocabulary one symbol at a time, per symbol; the symbols themselves exist
before and are not counted.  ``peak``: the peak extra resident memory of one
bulk call per item, read from the kernel (the peers allocate out of
tracemalloc's sight), and what the process still holds once the call is
over: its result and, for encode, the alphabet's growth.
"""

from __future__ import annotations

import gc
import json
import sys
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import arrow as A  # noqa: E402
import bulk as B  # noqa: E402
import variants as V  # noqa: E402
import workloads as W  # noqa: E402


def build_bare(vocab):
    # The bare minimum: a dict and a list grown the way a symbol table grows
    # them, and the index ints the dict holds.
    d, lst, n = {}, [], 0
    for k in vocab:
        d.setdefault(k, n)
        lst.append(k)
        n += 1
    return n, d, lst


def per_symbol(variant: V.Variant, vocab) -> float:
    build = build_bare if variant.name == "bare" else variant.full
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        obj = build(vocab)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del obj
    return (after - before) / len(vocab)


def peak(workload: str, op: str, name: str) -> list[float]:
    B.single_threaded()
    ns, _ = B.functions()
    arrow = op in A.OPS
    fx = (A.ArrowFixture if arrow else B.BulkFixture)(W.load(workload), ns)
    base, _, fresh = name.partition("@")
    c = next(c for c in (A if arrow else B).CANDIDATES[op] if c.name == base)
    _, _, measure = B.compile_candidate(B.fresh_variant(c) if fresh else c, ns,
                                        names=A.NAMES if arrow else B.NAMES)
    gc.collect()
    high, kept = measure(fx)
    return [high / len(fx.keys), kept / len(fx.keys)]


def main(argv):
    if argv[0] == "peak":
        print(json.dumps(peak(*argv[1:4])))
        return
    vocab = W.load(argv[1]).vocab
    variants = V.all_variants()
    names = argv[2:] or [n for n in V.ORDER if variants[n].available]
    print(json.dumps({n: per_symbol(variants[n], vocab) for n in names}))


if __name__ == "__main__":
    main(sys.argv[1:])
