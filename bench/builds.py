"""Two or more builds of the bulk module, timed against each other in one
process.

    .venv-bench/bin/python bench/builds.py --workload zipf-1000x100000 --cpu 12 \\
        --rounds 101 old=../old/build/site/mirel/_bulk.cpython-313-x86_64-linux-gnu.so \\
        new=build/site/mirel/_bulk.cpython-313-x86_64-linux-gnu.so off=copy.so:off

On a shared machine the speed of a whole process can change by half within
a second, so two builds timed in processes of their own (one after the
other, or side by side) differ by more than the change between them.  Here
each build's `_bulk` shared object is loaded under a name of its own
(`b0._bulk`, `b1._bulk`, ...), all of them working on the alphabets of the
`mirel.alphabet` that the interpreter imports, and every round times one
call of each, with pyarrow's `pc.index_in` (lookup) or `dictionary_encode`
(encode) as a peer, in an order that shifts by one each round.  The figure
to read is the median over rounds of one build's time / the first build's
in the same round.  A shared object loaded twice is one object: copy the
file to time one build under two window modes (`name=path:mode`, a mode of
`_str_window`).  The builds must share the Alphabet record with the
imported `mirel.alphabet`; every build's answers are checked first.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bulk as B  # noqa: E402
import workloads as W  # noqa: E402


def load(i: int, path: str):
    spec = importlib.util.spec_from_file_location(f"b{i}._bulk", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def quantile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--workload", required=True)
    p.add_argument("--op", choices=("lookup", "encode"), default="lookup")
    p.add_argument("--rounds", type=int, default=51)
    p.add_argument("--items", type=int, default=10**6,
                   help="items a value at least: calls are repeated up to it")
    p.add_argument("--cpu", type=int, required=True, help="pin the process to this CPU")
    p.add_argument("builds", nargs="+", help="name=path of a _bulk shared object[:window mode]")
    args = p.parse_args(argv)

    os.sched_setaffinity(0, {args.cpu})
    B.single_threaded()
    import pyarrow as pa
    import pyarrow.compute as pc
    from mirel.alphabet import Alphabet

    work = W.load(args.workload)
    keys, sep = work.stream, "\0"
    joined, n = sep.join(keys), len(keys)
    loops = max(1, args.items // n)
    a = Alphabet()
    for s in work.vocab:
        a.add_symbol(s)
    pav = pa.array(list(work.vocab))

    calls = {}
    for i, spec in enumerate(args.builds):
        name, _, rest = spec.partition("=")
        path, _, mode = rest.partition(":")
        m = load(i, path)
        if mode:
            m._str_window(mode)
        if args.op == "lookup":
            calls[name] = (lambda m: lambda k: m.lookup(a, k))(m)
        else:
            calls[name] = (lambda m: lambda k: m.encode(Alphabet(), k))(m)
        if list(calls[name](keys)) != list(work.ids):
            sys.exit(f"{name}: answers differ from the workload's indexes")
    if args.op == "lookup":
        calls["pyarrow"] = lambda k: pc.index_in(pa.array(k), value_set=pav).fill_null(-1)
    else:
        calls["pyarrow"] = lambda k: pa.array(k).dictionary_encode()

    names = list(calls)
    values = {(c, f): [] for c in names for f in ("cached", "fresh")}
    gc.collect()
    gc.freeze()
    for r in range(args.rounds):
        shift = r % len(names)
        for f in ("cached", "fresh"):
            for c in names[shift:] + names[:shift]:
                call, took = calls[c], 0.0
                for _ in range(loops):
                    k = keys if f == "cached" else joined.split(sep)
                    gc.collect()
                    t0 = time.perf_counter()
                    out = call(k)
                    took += time.perf_counter() - t0
                    del out, k
                values[(c, f)].append(took / (loops * n) * 1e9)

    first = names[0]
    for f in ("cached", "fresh"):
        print(f"{args.op} {args.workload} {f} ({args.rounds} rounds, {loops} calls a value)")
        base = values[(first, f)]
        for c in names:
            v = values[(c, f)]
            ratio = [y / x for x, y in zip(base, v)]
            peer = [q / y for q, y in zip(values[("pyarrow", f)], v)]
            print(f"  {c:10s} ns/item median {statistics.median(v):7.2f} min {min(v):7.2f} | "
                  f"{c}/{first} {statistics.median(ratio):.3f} "
                  f"[{quantile(ratio, .25):.3f}..{quantile(ratio, .75):.3f}] | "
                  f"pyarrow/{c} {statistics.median(peer):.3f}")


if __name__ == "__main__":
    main()
