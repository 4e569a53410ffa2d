#!/usr/bin/env python3
"""Reference-leak loop over the hot and error paths of mirel.alphabet and
of the bulk functions mirel.encode, lookup and decode.

The workloads are the tables that the leak tests run too (tests/probes.py,
CASES and BULK_CASES), and the loop is theirs too (probes.round_deltas): each performs one operation on a world of
its own and leaves nothing behind.  Each is run `--loops` times per round; after warm-up rounds
that fill the interpreter's and the module's caches, the change of
sys.gettotalrefcount() and sys.getallocatedblocks() over each of `--rounds`
rounds is recorded.  A workload leaks when every round grows by more than
one reference (or block) per ten calls: a missing decref on any path shows
as at least one per call, while the bookkeeping of the loop itself stays at
a handful per round.

The total reference count exists only in a debug build of CPython, and only
an extension compiled against that build's headers maintains it, so this is
run by `make refleak` with a debug interpreter.  `--smoke` runs every
workload a few times without measuring, on any build: it checks that each
workload still takes the path it is named after.

    PYTHONPATH=tests python tools/refleak.py [--loops N] [--rounds N] [--smoke] [NAME ...]
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings

# The workloads live with the tests, which import them as a top-level
# module; `make refleak` puts tests/ on PYTHONPATH.

from probes import (  # noqa: E402
    BULK_CASES, CASES, BulkWorld, World, repeat, round_deltas, takes_its_path, total_counts,
)

# name: (name, the world it runs on, operation, the exception it raises)
WORKLOADS = {case[0]: (case[0], World, case[2], case[3]) for case in CASES}
WORKLOADS.update({f"bulk {name}": (f"bulk {name}", BulkWorld, operation, raises)
                  for name, operation, raises in BULK_CASES})


def measure(case, loops, rounds, warmup):
    world = case[1]()
    operation = case[2]
    takes_its_path(case, world)
    deltas = round_deltas(operation, world, loops * warmup, loops, rounds, total_counts)
    return [d[0] for d in deltas], [d[1] for d in deltas]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="*", help="workloads to run (default: all)")
    ap.add_argument("--loops", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--smoke", action="store_true",
                    help="run each workload a few times without measuring")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args(argv)

    names = args.names or list(WORKLOADS)
    unknown = [n for n in names if n not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workloads: {', '.join(unknown)}")
    if args.list:
        print("\n".join(WORKLOADS))
        return 0
    # Warnings are a workload's business (some make one an error), not noise
    # for the loop to print.
    warnings.simplefilter("ignore")
    if args.smoke:
        for name in names:
            world = WORKLOADS[name][1]()
            takes_its_path(WORKLOADS[name], world)
            repeat(WORKLOADS[name][2], world, 3)
        print(f"refleak: smoke run of {len(names)} workloads passed")
        return 0
    if not hasattr(sys, "gettotalrefcount"):
        print("refleak: this interpreter keeps no total reference count "
              "(not a debug build); use --smoke to only run the workloads",
              file=sys.stderr)
        return 2

    threshold = max(1, args.loops // 10)
    leaks = []
    for name in names:
        refs, blocks = measure(WORKLOADS[name], args.loops, args.rounds, args.warmup)
        leaked = min(refs) > threshold or min(blocks) > threshold
        print(f"{'LEAK' if leaked else 'ok  '} {name:48} refs {refs} blocks {blocks}")
        if leaked:
            leaks.append(name)
    if leaks:
        print(f"refleak: {len(leaks)} of {len(names)} workloads leak: {', '.join(leaks)}"
              f" ({args.loops} calls a round)", file=sys.stderr)
        return 1
    print(f"refleak: {len(names)} workloads, no leak "
          f"({args.rounds} rounds of {args.loops} calls each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
