"""Two or more builds of mirel side by side in one process: encode, lookup or
decode timed back to back.

    .venv-bench/bin/python bench/ab.py --workload zipf-1000000x100000 --reps 31 \
        --cpu 3 old=/tmp/old-site new=.venv-bench/lib/python3.13/site-packages

Each BUILD is NAME=DIR, DIR holding a `mirel` package (a copy of an installed
one: `cp -r .venv-bench/lib/python3.13/site-packages/mirel /tmp/old-site/`);
NAME:MODE sets that build's window ("size", the default: by the table's, or
"on", "off") through `mirel._bulk._str_window`; copy a build to a directory
of its own for each mode, since one process loads a module once per file.  Every rep makes new str objects (--cached: reuses
one list, hashes kept) and runs each build once, in an order that reverses
each rep: encode on a new alphabet, (--op lookup) lookup on an alphabet of
the workload's vocabulary that each build registers once at the start, or
(--op decode) decode of the stream's indexes, a list of ints, on such an
alphabet (strings play no part: --cached changes nothing).  The first two
reps are dropped.  It prints, per
build, the median and minimum ns a token and the median over reps of the
first build's time over this one's: on a shared machine the two runs of one
rep meet the same load, which timings taken in processes of their own do not.
"""

from __future__ import annotations

import argparse
import array
import gc
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workloads as W  # noqa: E402


def load_build(directory: str):
    for name in [m for m in sys.modules if m == "mirel" or m.startswith("mirel.")]:
        del sys.modules[name]
    sys.path.insert(0, directory)
    try:
        import mirel._bulk
        import mirel.alphabet
    finally:
        sys.path.pop(0)
    if not mirel._bulk.__file__.startswith(str(Path(directory).resolve())):
        raise SystemExit(f"{directory}: imported {mirel._bulk.__file__} instead")
    return mirel._bulk, mirel.alphabet.Alphabet


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    p.add_argument("--workload", required=True)
    p.add_argument("--reps", type=int, default=21)
    p.add_argument("--cached", action="store_true")
    p.add_argument("--array", action="store_true", help="decode: the indexes as an array('i')")
    p.add_argument("--op", choices=("encode", "lookup", "decode"), default="encode")
    p.add_argument("--cpu", type=int, required=True, help="pin the process to this CPU")
    p.add_argument("builds", nargs="+", metavar="NAME[:MODE]=DIR")
    args = p.parse_args(argv)
    os.sched_setaffinity(0, {args.cpu})

    builds = []
    for given in args.builds:
        label, _, directory = given.partition("=")
        bulk, alphabet = load_build(directory)
        _, _, mode = label.partition(":")
        if mode:
            bulk._str_window(mode)
        builds.append((label, bulk, alphabet))

    work = W.load(args.workload)
    calls = []
    for label, bulk, alphabet in builds:
        if args.op == "encode":
            calls.append((label, bulk.encode, alphabet))
        else:
            vocab = alphabet()
            for s in work.vocab:
                vocab.add_symbol(s)
            call = bulk.lookup if args.op == "lookup" else bulk.decode
            calls.append((label, call, lambda vocab=vocab: vocab))
    builds = calls
    fresh = args.op != "decode" and not args.cached
    keys = work.ids if args.op == "decode" else list(work.stream)
    if args.op == "decode" and args.array:
        keys = array.array("i", keys)
    if fresh:
        sep = next(c for c in "\0\1\2\3" if not any(c in s for s in work.vocab))
        joined = sep.join(keys)
    times = {label: [] for label, _, _ in builds}
    gc.collect()
    gc.freeze()
    for rep in range(args.reps):
        for label, call, alphabet in builds if rep % 2 == 0 else builds[::-1]:
            items = joined.split(sep) if fresh else keys
            a = alphabet()
            start = time.perf_counter()
            out = call(a, items)
            times[label].append((time.perf_counter() - start) / len(items) * 1e9)
            # Freed outside the timing: a decoded list's release is a
            # reference drop an item.
            del a, items, out
            gc.collect()
    first = builds[0][0]
    kind = ("array" if args.array else "ids") if args.op == "decode" else "cached" if args.cached else "fresh"
    print(f"{args.op} {args.workload} {kind}", end="")
    for label, values in times.items():
        kept, ref = values[2:], times[first][2:]
        ratio = statistics.median(r / v for r, v in zip(ref, kept))
        print(f"  {label}: median {statistics.median(kept):.1f} min {min(kept):.1f} ns"
              f" {first}/{label} {ratio:.3f}", end="")
    print()


if __name__ == "__main__":
    main()
