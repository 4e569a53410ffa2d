"""The timing worker: every candidate of one workload, interleaved.

    .venv-bench/bin/python bench/timing.py --workload zipf-1000 --cpu 3 \
        --ops get_index_hit,bulk_encode --names bare,mirel,pyarrow@fresh -o out.json

Per operation it checks (--check) that every candidate computes what the
first does, calibrates each one's loop count (doubling until one value lasts
--min-time; the last run is the warm-up), then runs rounds in which every
candidate gives one value, in an order that shifts by one each round.
Interleaving is the point: timed one after another, in processes of their
own, the candidates meet a shared machine at different speeds (the same ratio
came out anywhere from 0.97 to 1.6 in trial runs); values of one round were
taken seconds apart, in one process, with the same hash seed and keys.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import arrow as A  # noqa: E402
import bulk as B  # noqa: E402
import variants as V  # noqa: E402
import workloads as W  # noqa: E402

MAX_LOOPS = 2 ** 20


@dataclass
class Entry:
    """One timed candidate of one operation: kernel(loops, a, b) returns the
    seconds its measured part took, check(a, b) what it computed."""
    name: str
    kernel: object
    check: object
    a: object
    b: object
    inner: int
    compare: bool = True


def variant_entries(work, op: str, chosen, built: dict) -> list[Entry]:
    out = []
    for v in chosen:
        if v.name not in built:  # two equal objects, built separately
            built[v.name] = (v.full(work.vocab), v.full(work.vocab))
        a, b, inner = V.arguments(op, v, work, built[v.name])
        kernel, chk = V.compile_op(v, op)
        if op == "pickle":
            chk = (lambda c, v: lambda a, b: V.state_of(v, c(a, b)))(chk, v)
        out.append(Entry(v.name, kernel, chk, a, b, inner))
    return out


def bulk_entries(fx, ns: dict, op: str, names) -> list[Entry]:
    out = []
    arrow = op in A.OPS
    by_name = {c.name: c for c in (A if arrow else B).CANDIDATES[op]}
    for name in names:
        base, _, fresh = name.partition("@")
        c = by_name.get(base)
        if c is None or not (A if arrow else B).available(c, ns):
            continue
        if c.most is not None and len(fx.keys) > c.most:
            continue
        kernel, chk, _ = B.compile_candidate(B.fresh_variant(c) if fresh else c, ns,
                                             names=A.NAMES if arrow else B.NAMES)
        out.append(Entry(name, kernel, chk, fx, None, len(fx.keys), c.result is not None))
    return out


def check(workload: str, op: str, entries: list[Entry]) -> list[str]:
    expected, problems = None, []
    for e in entries:
        if not e.compare:
            continue
        got = e.check(e.a, e.b)
        if expected is None:
            expected, first = got, e.name
        elif got != expected:
            problems.append(f"{workload} {op}: {e.name} differs from {first}")
    return problems


def measure(entries: list[Entry], rounds: int, min_time: float,
            budget: float, min_rounds: int = 3) -> dict:
    # Everything built so far lives until the end: keep it out of the
    # collector's way, so that the collections below, and any that the
    # timed loops trigger, only walk what the loops themselves make.
    gc.collect()
    gc.freeze()
    out, per_round = {}, 0.0
    for e in entries:
        loops = 1
        while True:
            t = e.kernel(loops, e.a, e.b)
            if t >= min_time or loops >= MAX_LOOPS:
                break
            loops *= 2
        out[e.name] = {"loops": loops, "values": []}
        per_round += t
    # Fewer rounds where one round is long, but never fewer than min_rounds;
    # odd, so that every candidate comes first about as often as last.
    rounds = max(min_rounds, min(rounds, int(budget / max(per_round, 1e-9))))
    rounds += rounds % 2 == 0
    for r in range(rounds):
        shift = r % len(entries)
        for e in entries[shift:] + entries[:shift]:
            loops = out[e.name]["loops"]
            gc.collect()
            out[e.name]["values"].append(e.kernel(loops, e.a, e.b) / (loops * e.inner))
    gc.unfreeze()
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--workload", required=True)
    p.add_argument("--ops", required=True)
    p.add_argument("--names", default=",".join(V.ORDER),
                   help="variants of the per-call operations, candidates of the bulk ones")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--min-time", type=float, default=0.05)
    p.add_argument("--budget", type=float, default=6.0,
                   help="seconds of rounds per operation, at most")
    p.add_argument("--min-rounds", type=int, default=3,
                   help="rounds per operation, at least, whatever the budget")
    p.add_argument("--check", action="store_true",
                   help="compare every candidate's results with the first's first")
    p.add_argument("--cpu", type=int, required=True, help="pin the process to this CPU")
    p.add_argument("-o", "--output", required=True)
    args = p.parse_args(argv)

    # One CPU for the whole run: a migration in the middle of a round costs
    # one candidate its warm caches and not the others.
    os.sched_setaffinity(0, {args.cpu})
    B.single_threaded()
    variants = V.all_variants()
    names = [n for n in args.names.split(",") if n]
    chosen = [variants[n] for n in names if n in variants and variants[n].available]
    work = W.load(args.workload)
    result = {"workload": args.workload, "problems": [], "ops": {}, "op_seconds": {}}
    started = time.time()
    ns, fx, afx, built = B.functions()[0], None, None, {}
    for op in args.ops.split(","):
        if op in B.OPS:
            fx = fx or B.BulkFixture(work, ns)
            entries = bulk_entries(fx, ns, op, names)
        elif op in A.OPS:
            afx = afx or A.ArrowFixture(work, ns)
            entries = bulk_entries(afx, ns, op, names)
        else:
            entries = variant_entries(work, op, chosen, built)
        if args.check:
            result["problems"] += check(args.workload, op, entries)
        t0 = time.time()
        result["ops"][op] = measure(entries, args.rounds, args.min_time,
                                    args.budget, args.min_rounds)
        result["op_seconds"][op] = round(time.time() - t0, 1)
    result["duration"] = time.time() - started
    Path(args.output).write_text(json.dumps(result))


if __name__ == "__main__":
    main()
