"""The timing worker: every variant of one workload, interleaved.

    .venv-bench/bin/python bench/timing.py --workload zipf-1000 \
        --ops get_index_hit,add_new --variants bare,mirel -o out.json

One worker process loads one workload, builds each variant's objects once,
and for each operation:

1. runs every variant's ``check`` (when --check is given) and compares its
   results with the first variant's: a benchmark of a wrong answer is worthless;
2. calibrates, per variant, the number of loops that makes one value last at
   least --min-time (doubling, as pyperf does);
3. runs the rounds: in each round every variant gives one value, the
   variants taking turns in an order that shifts by one each round (the last
   calibration run, at the final loop count, serves as the warm-up).

Interleaving is the point: pyperf's own Runner times benchmarks one after
another, each in processes of its own, and on a shared machine the speed
drifts between them by more than the differences measured here (the same
ratio came out anywhere from 0.97 to 1.6 in trial runs).  Values of the same
round were taken within a fraction of a second of each other, in the same
process, with the same hash seed and the same keys, so their ratio holds.
``bench/run.py`` starts several such workers, with different hash seeds, and
stores the values as pyperf runs.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bulk as B  # noqa: E402
import variants as V  # noqa: E402
import workloads as W  # noqa: E402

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
# Operations on one whole alphabet.
WHOLE = ("pickle", "eq", "repr")

MAX_LOOPS = 2 ** 20


class Fixtures:
    """Each variant's objects for one workload, built once per process.
    The timed operations never change a full object: every key of
    ``add_existing`` is registered already."""

    def __init__(self, work: W.Workload):
        self.work = work
        self._full = {}
        self._other = {}
        self._decode_keys = None

    def full(self, variant: V.Variant):
        if variant.name not in self._full:
            self._full[variant.name] = variant.full(self.work.vocab)
        return self._full[variant.name]

    def other(self, variant: V.Variant):
        # A second object equal to ``full``, built separately.
        if variant.name not in self._other:
            self._other[variant.name] = variant.full(self.work.vocab)
        return self._other[variant.name]

    def decode_keys(self):
        if self._decode_keys is None:
            index = {s: i for i, s in enumerate(self.work.vocab)}
            self._decode_keys = [index[s] for s in self.work.stream]
        return self._decode_keys

    def args(self, op: str, variant: V.Variant):
        """(first argument, second argument, operations per loop)."""
        work = self.work
        if op == "add_new":
            return variant.empty, work.vocab, len(work.vocab)
        if op == "encode":
            return variant.empty, work.stream, len(work.stream)
        if op == "eq":
            return self.full(variant), self.other(variant), 1
        if op in WHOLE:
            return self.full(variant), None, 1
        if op in ("decode", "get_symbol_in_stream"):
            keys = self.decode_keys()
        else:
            keys = {
                "add_existing": work.probes,
                "add_existing_stream": work.stream,
                "get_index_hit": work.probes,
                "get_index_hit_stream": work.stream,
                "get_index_miss": work.strangers,
                "get_symbol_in": work.in_range,
                "get_symbol_out": work.out_of_range,
            }[op]
        return self.full(variant), keys, len(keys)


class Entry:
    """One timed candidate of one operation: kernel(loops, a, b) returns the
    seconds its measured part took; check(a, b) what it computed (None: not
    compared)."""

    def __init__(self, name, kernel, check, a, b, inner, compare=True):
        self.name, self.kernel, self.check = name, kernel, check
        self.a, self.b, self.inner, self.compare = a, b, inner, compare


def variant_entries(fx: Fixtures, op: str, chosen) -> list[Entry]:
    out = []
    for v in chosen:
        a, b, inner = fx.args(op, v)
        kernel, chk = V.compile_op(v, op)
        if op == "pickle":
            chk = (lambda c, v: lambda a, b: V.state_of(v, c(a, b)))(chk, v)
        out.append(Entry(v.name, kernel, chk, a, b, inner))
    return out


def bulk_entries(fx: B.BulkFixture, ns: dict, op: str) -> list[Entry]:
    out = []
    for c in B.CANDIDATES[op]:
        if B.available(c, ns):
            kernel, chk = B.compile_candidate(c, ns)
            out.append(Entry(c.name, kernel, chk, fx, None, len(fx.keys), c.result is not None))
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
    timed = [[e.name, e.kernel, e.a, e.b, e.inner] for e in entries]
    # Everything built so far lives until the end: keep it out of the
    # collector's way, so that the collections below, and any that the
    # timed loops trigger, only walk what the loops themselves make.
    gc.collect()
    gc.freeze()
    out = {}
    per_round = 0.0
    for name, kernel, a, b, inner in timed:
        loops = 1
        while True:
            t = kernel(loops, a, b)
            if t >= min_time or loops >= MAX_LOOPS:
                break
            loops *= 2
        # The last calibration run, at the final loop count, is the warm-up.
        out[name] = {"loops": loops, "inner": inner,
                     "warmups": [t / (loops * inner)], "values": []}
        per_round += t
    # Fewer rounds where one round is long (registering 10^6 symbols into a
    # bidict takes seconds), but never fewer than min_rounds; odd, so that
    # every variant comes first about as often as last.
    rounds = max(min_rounds, min(rounds, int(budget / max(per_round, 1e-9))))
    rounds += rounds % 2 == 0
    for r in range(rounds):
        shift = r % len(timed)
        for name, kernel, a, b, inner in timed[shift:] + timed[:shift]:
            loops = out[name]["loops"]
            gc.collect()
            out[name]["values"].append(kernel(loops, a, b) / (loops * inner))
    gc.unfreeze()
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--workload", required=True)
    p.add_argument("--ops", required=True)
    p.add_argument("--variants", default=",".join(V.ORDER))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--min-time", type=float, default=0.05)
    p.add_argument("--budget", type=float, default=6.0,
                   help="seconds of rounds per operation, at most")
    p.add_argument("--min-rounds", type=int, default=3,
                   help="rounds per operation, at least, whatever the budget")
    p.add_argument("--check", action="store_true",
                   help="compare every variant's results with the first's first")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--cpu", type=int, default=None,
                   help="pin the process to this CPU (default: the last one)")
    args = p.parse_args(argv)

    # One CPU for the whole run: a migration in the middle of a round costs
    # one variant its warm caches and not the others.
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[-1] if args.cpu is None else args.cpu})

    variants = V.all_variants()
    chosen = [variants[n] for n in args.variants.split(",") if n and variants[n].available]
    fx = Fixtures(W.load(args.workload))
    result = {"workload": args.workload, "problems": [], "ops": {}}
    started = time.time()
    bulk_ns, bulk_fx = B.functions()[0], None
    for op in args.ops.split(","):
        if op in B.OPS:
            bulk_fx = bulk_fx or B.BulkFixture(fx.work, bulk_ns)
            entries = bulk_entries(bulk_fx, bulk_ns, op)
        else:
            entries = variant_entries(fx, op, chosen)
        if args.check:
            result["problems"] += check(args.workload, op, entries)
        t0 = time.time()
        result["ops"][op] = measure(entries, args.rounds, args.min_time,
                                    args.budget, args.min_rounds)
        result.setdefault("op_seconds", {})[op] = round(time.time() - t0, 1)
    result["duration"] = time.time() - started
    Path(args.output).write_text(json.dumps(result))


if __name__ == "__main__":
    main()
