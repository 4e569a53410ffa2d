"""Bytes per registered symbol, as tracemalloc counts them.

    .venv-bench/bin/python bench/memory.py zipf-1000000 [variant ...]

prints one JSON object: variant -> bytes per symbol.  Each variant registers
the workload's whole vocabulary, one symbol at a time as its users would, and
the figure is what stays allocated afterwards, divided by the number of
symbols.  The symbols themselves exist before and are not counted: what is
measured is the table's own cost (containers, the index ints, the object).
"""

from __future__ import annotations

import gc
import json
import sys
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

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


def measure(variant: V.Variant, vocab) -> float:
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


def main(argv):
    work = W.load(argv[0])
    variants = V.all_variants()
    names = argv[1:] or [n for n in V.ORDER if variants[n].available]
    vocab = work.vocab
    print(json.dumps({n: measure(variants[n], vocab) for n in names}))


if __name__ == "__main__":
    main(sys.argv[1:])
