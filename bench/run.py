"""``make bench``: time every variant on every workload, write the report.

    .venv-bench/bin/python bench/run.py [--fast] [--no-scaling]

1. checks that every variant computes the same results as the first on
   every workload and operation (a benchmark of a wrong answer is worthless);
2. runs ``bench/timing.py`` (pyperf) over the matrix, then, unless --fast or
   --no-scaling, once more on a 10^7-symbol alphabet for the scaling curve;
3. measures bytes per symbol with ``bench/memory.py``;
4. writes ``bench/results.md``, ``docs/bench.png`` and the figures of the
   README's performance section, all from the same values.

The pyperf JSON files stay in ``bench/.build`` for ``python -m pyperf``.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import random
import shlex
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = HERE / ".build"
sys.path.insert(0, str(HERE))

import variants as V  # noqa: E402
import workloads as W  # noqa: E402
import bulk as B  # noqa: E402
from timing import IN_ORDER, PER_CALL, RANDOM, STREAM, WHOLE  # noqa: E402

SCALING_OPS = ("add_existing", "get_index_hit", "get_symbol_in")
README = ROOT / "README.md"
README_BEGIN = "<!-- make bench writes from here -->"
README_END = "<!-- to here -->"


def plan(fast: bool, scaling: bool):
    """[(label, workloads, ops, variants)]"""
    big = "zipf-100000" if fast else "zipf-1000000"
    sizes = ["zipf-1000", "zipf-100000"] + ([] if fast else ["zipf-1000000"])
    every = ",".join(V.ORDER)
    whole = ",".join(V.WHOLE_ORDER)
    runs = [
        ("calls", ["tokens"] + sizes, PER_CALL + STREAM, every),
        ("bulk", ["tokens", "zipf-1000", big], B.OPS, ""),
        ("whole", [big], ("pickle", "eq"), whole),
        ("repr", ["zipf-10000"], ("repr",), whole),
    ]
    if scaling and not fast:
        runs.append(("scaling", ["zipf-10000000"], SCALING_OPS, "bare,floor,mirel"))
    return runs


def worker_options(fast: bool, label: str):
    """(processes, worker arguments)"""
    # Many short rounds rather than a few long ones: the speed of a shared
    # machine wanders within a second, and a ratio is only as good as the
    # time between the two values it divides.
    if label == "scaling":
        # A 10^7 alphabet takes seconds to load and build: one process.
        return 1, ["--rounds", "21", "--min-time", "0.01", "--budget", "4"]
    if label == "whole":
        # Each value is a whole 10^6-symbol pickle or comparison, seconds
        # long already: one process, a fixed number of rounds.
        return 1, ["--rounds", "5", "--min-rounds", "5", "--min-time", "0.01", "--budget", "0"]
    if fast:
        return 1, ["--rounds", "15", "--min-time", "0.005", "--budget", "1.5"]
    if label == "bulk":
        # One value is one call over the whole stream; more rounds for the
        # same budget make the paired ratios steadier.
        return 2, ["--rounds", "31", "--min-time", "0.005", "--budget", "3"]
    return 2, ["--rounds", "21", "--min-time", "0.01", "--budget", "2"]


# ---------------------------------------------------------------- timing

class Result:
    """The values of one (workload, operation, variant): one list per worker
    process, one value per round, the rounds aligned across variants."""

    def __init__(self, statement):
        self.statement = statement
        self.per_process = []   # [[value per round]]
        self.loops = []
        self.inner = None
        self.warmups = []

    @property
    def values(self):
        return [v for vals in self.per_process for v in vals]

    @property
    def median(self):
        return statistics.median(self.values)


def paired_ratio(this: Result, base: Result) -> float:
    """Median over rounds of this variant's value / the base's in the same
    round of the same process."""
    ratios = [a / b for pa, pb in zip(this.per_process, base.per_process)
              for a, b in zip(pa, pb)]
    return statistics.median(ratios)


def run_timing(runs, fast: bool, check: bool, variants):
    """({(workload, op, variant): Result}, [problems])"""
    import pyperf

    results, problems, benchmarks = {}, [], []
    rng = random.Random()
    for label, workloads, ops, names in runs:
        processes, options = worker_options(fast, label)
        for workload in workloads:
            W.load(workload)  # made once here, before any worker needs it
            for proc in range(processes):
                out = BUILD / f"worker-{workload}-{proc}.json"
                seed = rng.randrange(1, 2 ** 32)
                cmd = [sys.executable, str(HERE / "timing.py"), "--workload", workload,
                       "--ops", ",".join(ops), "--variants", names, *options,
                       "-o", str(out)]
                # The same code runs at every size: its results are compared
                # where that is cheap, and not again at 10^6 and above.
                if check and proc == 0 and W.sizes(workload)["vocab"] <= 100_000 \
                        or check and proc == 0 and label == "whole":
                    cmd.append("--check")
                print(f"+ PYTHONHASHSEED={seed}", shlex.join(cmd), flush=True)
                env = dict(os.environ, PYTHONHASHSEED=str(seed))
                subprocess.run(cmd, check=True, env=env)
                data = json.loads(out.read_text())
                out.unlink()
                print(f"  {data['duration']:.0f} s: " + ", ".join(
                    f"{op} {t:.0f} s" for op, t in data.get("op_seconds", {}).items()),
                    flush=True)
                problems += data["problems"]
                for op, per_variant in data["ops"].items():
                    for name, d in per_variant.items():
                        key = (workload, op, name)
                        if key not in results:
                            results[key] = Result(statement(variants, op, name))
                        r = results[key]
                        r.per_process.append(d["values"])
                        r.loops.append(d["loops"])
                        r.inner = d["inner"]
                        r.warmups.append([(d["loops"], w) for w in d["warmups"]])
    # The values as a pyperf suite, for `python -m pyperf show/stats/hist`.
    for (workload, op, name), r in results.items():
        runs_ = [pyperf.Run(vals, warmups=warm, collect_metadata=False,
                            metadata={"name": f"{workload}/{op}/{name}", "loops": loops,
                                      "inner_loops": r.inner, "unit": "second"})
                 for vals, warm, loops in zip(r.per_process, r.warmups, r.loops)]
        benchmarks.append(pyperf.Benchmark(runs_))
    suite_path = BUILD / "timing.json"
    if suite_path.exists():
        suite_path.unlink()
    pyperf.BenchmarkSuite(benchmarks).dump(str(suite_path))
    return results, problems


def statement(variants, op: str, name: str) -> str:
    if op in B.OPS:
        return next(c.label for c in B.CANDIDATES[op] if c.name == name)
    return V.statement(variants[name], op)


def run_memory(workload: str) -> dict:
    out = subprocess.run([sys.executable, str(HERE / "memory.py"), workload],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


# ---------------------------------------------------------------- report

def machine() -> str:
    cpu = platform.processor() or "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        kb = int(Path("/proc/meminfo").read_text().split()[1])
        mem = f", {kb / 2**20:.0f} GiB RAM"
    except (OSError, ValueError, IndexError):
        pass
    return (f"{cpu}, {os.cpu_count()} logical CPUs{mem}; {platform.system()} "
            f"{platform.release()}; Python {platform.python_version()} "
            f"({platform.python_implementation()}, {sys.executable})")


def machine_short() -> str:
    cpu = machine().split(",")[0]
    return f"{cpu}, {os.cpu_count()} logical CPUs"


def fmt_time(seconds: float) -> str:
    ns = seconds * 1e9
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:.1f} us"
    if ns >= 100:
        return f"{ns:.0f} ns"
    return f"{ns:.1f} ns"


def size_label(workload: str) -> str:
    if workload == "tokens":
        return "stdlib tokens"
    n = int(workload.split("-")[1])
    exp = len(str(n)) - 1
    return f"Zipf, 10^{exp} symbols" if n == 10 ** exp else f"Zipf, {n} symbols"


def ratio(results, key, against):
    base = results.get((key[0], key[1], against))
    this = results.get(key)
    if not base or not this:
        return None
    return paired_ratio(this, base)


TARGETS = {
    "add_new": 1.15,
    "add_existing": 1.10,
    "get_index_hit": 1.10,
    "get_index_miss": 1.10,
    "get_symbol_in": 1.10,
    "get_symbol_out": 1.10,
    "pickle": 1.05,
}

# What each per-call operation is, and which keys it runs over.
OP_LABEL = {
    "add_new": "add_symbol, new symbol",
    "add_existing": "add_symbol, known symbol",
    "get_index_hit": "get_index, hit",
    "get_index_miss": "get_index, miss",
    "get_symbol_in": "get_symbol, in range",
    "get_symbol_out": "get_symbol, out of range",
    "add_existing_stream": "add_symbol, known symbol",
    "get_index_hit_stream": "get_index, hit",
    "get_symbol_in_stream": "get_symbol, in range",
    "encode": "add_symbol in a list comprehension",
    "decode": "get_symbol in a list comprehension",
    "pickle": "pickle round trip",
    "eq": "==",
    "repr": "repr",
    "bulk_encode": "encode",
    "bulk_lookup": "lookup",
    "bulk_decode": "decode",
}
KEYS = {op: "random probes" for op in RANDOM} | {op: "stream order" for op in IN_ORDER} \
    | {"add_new": "each distinct symbol once, in order"}
# The per-call peers: the baselines (bare, floor) are not peers.
PEERS = ("python", "nanobind", "bidict")


def write_report(path, results, memory, memory_workload, problems, variants,
                 command, started, elapsed, runs):
    names = [n for n in V.ORDER if variants[n].available]
    missing = [f"{variants[n].label}: {variants[n].why_missing}"
               for n in V.ORDER if not variants[n].available]
    _, bulk_missing = B.functions()
    if bulk_missing:
        missing.append(bulk_missing)
    workloads = []
    for _, wls, _, _ in runs:
        workloads += [w for w in wls if w not in workloads]
    sizes_seen = {w: W.sizes(w) for w in workloads}
    L = []
    L.append("# Benchmarks\n")
    L.append(f"- Machine: {machine()}")
    L.append(f"- Command: `{command}`")
    L.append(f"- Date: {started:%Y-%m-%d %H:%M} UTC; the run took {elapsed / 60:.1f} minutes")
    L.append("- Harness: `bench/timing.py` workers, each loading one workload and "
             "building every variant's objects once; per operation each variant is "
             "calibrated (loops doubled until one value lasts the minimum time), then "
             "the variants give one value each per round, taking turns in an order that "
             "shifts every round. Several workers per workload run with different hash "
             "seeds, pinned to one CPU. The values are stored as pyperf runs in "
             "`bench/.build/timing.json` (`python -m pyperf show/stats` read it).")
    L.append("- Time per operation: the median of all values. Ratios: the median over "
             "rounds of this variant's value divided by the other's value in the same "
             "round, so the speed of the machine, which wanders, cancels out. Nothing "
             "is subtracted: every figure includes the `for` loop around the call.")
    if missing:
        L.append("- Not measured: " + "; ".join(missing))
    L.append("- Results: " + ("every variant gave the same results on every "
                              "workload and operation." if not problems
                              else "DIFFERENCES: " + "; ".join(problems)))
    L.append("")
    L.append("Workloads: " + "; ".join(
        f"`{w}` ({size_label(w)}: {s['vocab']} distinct, stream of {s['stream']})"
        for w, s in sizes_seen.items()) + ".\n")

    L.append("## The two baselines\n")
    L.append(f"- **{variants['bare'].label}**: the runtime's own operation on a bare "
             "dict or list, `d.get(k, -1)`, `d.setdefault(k, n)`, `lst[i]`. The "
             "interpreter runs the calls of its own methods inside the eval loop "
             "(CALL_METHOD_DESCRIPTOR_FAST), and `lst[i]` is no call at all "
             "(BINARY_SUBSCR_LIST_INT): a path that no method of any other type is "
             "offered, so this is not a bound for a method of a class.")
    L.append(f"- **{variants['floor'].label}**: the same bare operation as the method of a "
             "C type (`bench/peer/floor.cpp`), with only the argument checks every "
             "method needs. Its calls take the interpreter's generic path "
             "(CALL_NON_PY_GENERAL, `PyObject_Vectorcall`, the result check): about "
             "what a method of a custom type costs; a hand-tuned body can come a few "
             "instructions under its plain one. `make bench-instructions` counts both "
             "(`bench/instructions.md`).")
    L.append("")
    L.append("## Two orders of keys\n")
    L.append("- **Random probes** (`rng.choices`, "
             f"{W.PROBE_COUNT} keys drawn from the stream): each call meets a key far "
             "from the last one in memory, so most calls miss the caches.")
    L.append("- **Stream order**: the stream itself, in its order, as encoding a text meets "
             "it. On `tokens` every token is a string object of its own, made in "
             "stream order, so neighbouring keys are neighbours in memory; the Zipf "
             "streams repeat the same string objects, and there the two orders differ "
             "little.")
    both = []
    for w in workloads:
        for n in ("bare", "mirel"):
            a = results.get((w, "get_index_hit", n))
            b = results.get((w, "get_index_hit_stream", n))
            if a and b:
                both.append(f"{w} {variants[n].label} {a.median / b.median:.2f} x")
    if both:
        L.append("- `get_index` hit, random probes' time per call / stream order's: "
                 + "; ".join(both) + ".")
    L.append("")

    L.append("## Targets\n")
    L.append("| target | where | measured | met | mirel / floor |")
    L.append("|---|---|---|---|---|")
    for op, lim in TARGETS.items():
        for w in workloads:
            r = ratio(results, (w, op, "mirel"), "bare")
            if r is None:
                continue
            f = ratio(results, (w, op, "mirel"), "floor")
            L.append(f"| {op} <= {lim:.2f} x bare | {w} | {r:.2f} x | "
                     f"{'yes' if r <= lim else '**no**'} | {f'{f:.2f} x' if f else '-'} |")
    slower = []
    worst = None
    for (w, op, v), _ in sorted(results.items()):
        if v not in PEERS:
            continue
        r = ratio(results, (w, op, v), "mirel")
        if r is None:
            continue
        if worst is None or r < worst[0]:
            worst = (r, w, op, v)
        if r <= 1.0:
            slower.append(f"{v} on {w}/{op} ({r:.2f} x)")
    if worst:
        L.append(f"| faster than every peer everywhere | all | closest: {worst[3]} on "
                 f"{worst[1]}/{worst[2]} at {worst[0]:.2f} x mirel's time | "
                 f"{'yes' if not slower else '**no**: ' + ', '.join(slower)} | |")
    if memory:
        m, lim = memory.get("mirel"), memory.get("bare")
        if m is not None and lim is not None:
            L.append(f"| memory per symbol = bare dict + list + int | {memory_workload} | "
                     f"{m:.1f} B vs {lim:.1f} B | {'yes' if m <= lim * 1.01 else '**no**'} | |")
    for op, (small, big) in flatness(results).items():
        L.append(f"| flat from 10^3 to 10^6, as the bare dict/list | {op} | mirel / bare: "
                 f"{small:.2f} x at 10^3, {big:.2f} x at 10^6 | "
                 f"{'yes' if big <= small * 1.10 else '**no**'} | |")
    L.append("")

    L += bulk_section(results, workloads, sizes_seen, bulk_missing)

    peers = [n for n in names if n in PEERS]
    if peers and "mirel" in names:
        L.append("## mirel's lead over its peers\n")
        L.append("Each peer's time / mirel's time (paired, as above): the lowest and the "
                 "highest over all workloads. Above 1: mirel is faster. On the "
                 "whole-alphabet operations (pickle, eq, repr) nearly all the work is the "
                 "dict's and the list's, the same in every variant, so ratios near 1 "
                 "there are ties within the noise, not a win or a loss.\n")
        L.append("| operation | keys | " + " | ".join(variants[n].label for n in peers) + " |")
        L.append("|---|---|" + "---|" * len(peers))
        for op in list(PER_CALL) + list(STREAM) + list(WHOLE):
            cells = []
            for n in peers:
                rs = [ratio(results, (w, op, n), "mirel") for w in workloads]
                rs = [r for r in rs if r is not None]
                cells.append(f"{min(rs):.2f} - {max(rs):.2f}" if rs else "-")
            L.append(f"| {op} | {KEYS.get(op, 'whole alphabet')} | " + " | ".join(cells) + " |")
        L.append("")

    L.append("## Time per operation\n")
    L.append("Each cell: median time per operation over all values, and paired ratios: "
             "to the bare dict/list (xB), to the floor (xF) and, for the peers, to mirel "
             "(xM). The medians of two columns come from values taken at the same moments "
             "but the machine's speed varies between rounds and workers, so their quotient "
             "can differ from the paired ratio, which is the figure to trust.\n")
    for w in workloads:
        ops = [op for op in list(PER_CALL) + list(STREAM) + list(WHOLE)
               if any((w, op, n) in results for n in names)]
        if not ops:
            continue
        ops = [op for op in RANDOM if op in ops] + [op for op in IN_ORDER if op in ops] \
            + [op for op in ops if op not in RANDOM and op not in IN_ORDER]
        L.append(f"### {w}: {size_label(w)}, {sizes_seen[w]['vocab']} distinct\n")
        shown = [n for n in names if any((w, op, n) in results for op in ops)]
        L.append("| operation | keys | " + " | ".join(variants[n].label for n in shown) + " |")
        L.append("|---|---|" + "---|" * len(shown))
        for op in ops:
            cells = []
            for n in shown:
                r = results.get((w, op, n))
                if r is None:
                    cells.append("-")
                    continue
                parts = []
                against = [("bare", "xB")] + ([("floor", "xF")] if n != "floor" else []) \
                    + ([("mirel", "xM")] if n in PEERS else [])
                for base, tag in against:
                    if n != base:
                        rb = ratio(results, (w, op, n), base)
                        if rb is not None:
                            parts.append(f"{rb:.2f} {tag}")
                cells.append(fmt_time(r.median) + (f" ({', '.join(parts)})" if parts else ""))
            L.append(f"| {op} | {KEYS.get(op, 'whole alphabet')} | " + " | ".join(cells) + " |")
        L.append("")

    if memory:
        L.append(f"## Memory per registered symbol ({memory_workload})\n")
        L.append("tracemalloc's count of what stays allocated after registering the "
                 "whole vocabulary one symbol at a time, divided by the number of "
                 "symbols; the symbol strings themselves are not counted. The bare "
                 "dict + list (grown by appending) + the index ints is the least.\n")
        L.append("| variant | bytes per symbol | x bare |")
        L.append("|---|---|---|")
        lim = memory.get("bare")
        for n in names:
            if n in memory:
                x = f"{memory[n] / lim:.3f}" if lim else "-"
                L.append(f"| {variants[n].label} | {memory[n]:.1f} | {x} |")
        L.append("")

    L.append("## What is timed\n")
    L.append("Each per-call benchmark is a `for` loop over a pre-built list of keys (`k`) "
             "calling the statement below on the variant's object, fetched from a "
             "local variable, as users write it. The `_stream` operations run the same "
             "statements as their namesakes over the stream in order. `add_new` and "
             "`encode` start each round from a new, empty object and time only the "
             "registrations. `pickle` is `loads(dumps(obj, 5))`; for the bare dict/list "
             "`obj` is the `(length, dict, list)` tuple. `eq` compares two equal, "
             "separately built objects. The floor has no whole-alphabet operations.\n")
    L.append("| operation | " + " | ".join(variants[n].label for n in names) + " |")
    L.append("|---|" + "---|" * len(names))
    for op in list(PER_CALL) + list(STREAM) + list(WHOLE):
        L.append(f"| {op} | " + " | ".join(
            "-" if op in WHOLE and n not in V.WHOLE_ORDER else
            "`" + V.statement(variants[n], op).replace("|", "\\|") + "`" for n in names) + " |")
    L.append("")
    path.write_text("\n".join(L))


def bulk_ratio(results, w, op, cand, bases):
    """The paired ratio of ``cand`` to the fastest of ``bases``: the largest
    of its ratios to each, and the name of that base."""
    rs = [(ratio(results, (w, op, cand), b), b) for b in bases]
    rs = [r for r in rs if r[0] is not None]
    return max(rs) if rs else (None, None)


def bulk_targets(results, workloads):
    """[(op, cand, workload, ratio, limit, base)] for every target measured."""
    out = []
    for op, cand, bases, lim in B.TARGETS:
        for w in workloads:
            r, base = bulk_ratio(results, w, op, cand, bases)
            if r is not None:
                out.append((op, cand, w, r, lim, base))
    return out


def bulk_section(results, workloads, sizes_seen, bulk_missing):
    wls = [w for w in workloads if any(k[0] == w and k[1] in B.OPS for k in results)]
    if not wls:
        return []
    L = ["## Whole sequences: mirel.encode, lookup and decode\n"]
    L.append("One call over a workload's whole stream, in stream order, against the "
             "fastest ways to do the same in pure Python, timed in the same interleaved "
             "rounds (`bench/bulk.py`). Times are per item of the stream. Only the call "
             "is timed: not the making of the new, empty object that `encode` starts "
             "from, nor the freeing of the result. `dict.fromkeys(s)` and "
             "`itemgetter(*s)(d)` are not ways to do the same work: they are loops that "
             "the runtime runs in C over the same stream (hash and insert every item, "
             "look every item up), shown for scale.\n")
    if bulk_missing:
        L.append(f"Not measured: {bulk_missing}. The pure-Python candidates are timed, "
                 "so the targets' baselines are known.\n")
    targets = bulk_targets(results, wls)
    if targets:
        L.append("| target | where | measured | met |")
        L.append("|---|---|---|---|")
        for op, cand, w, r, lim, base in targets:
            label, base_label = statement(None, op, cand), statement(None, op, base)
            L.append(f"| `{label}` <= {lim} x `{base_label}` | {w} | {r:.2f} x | "
                     f"{'yes' if r <= lim else f'**no**, by {r / lim - 1:.0%}'} |")
        L.append("")
    for w in wls:
        L.append(f"### {w}: {size_label(w)}, stream of {sizes_seen[w]['stream']}\n")
        L.append("| operation | statement | time per item | x the first pure-Python line |")
        L.append("|---|---|---|---|")
        for op in B.OPS:
            base = next((c.name for c in B.CANDIDATES[op] if not c.needs and not c.scale), None)
            for c in B.CANDIDATES[op]:
                r = results.get((w, op, c.name))
                if r is None:
                    continue
                x = ratio(results, (w, op, c.name), base) if base else None
                L.append(f"| {OP_LABEL[op]} | `{c.label}`{' (for scale)' if c.scale else ''}"
                         f" | {fmt_time(r.median)} | {f'{x:.2f}' if x else '-'} |")
        L.append("")
    # What bounds the ratio on the largest alphabet: the growth every
    # candidate shares.
    zipfs = sorted((w for w in wls if w.startswith("zipf-")), key=lambda w: int(w[5:]))
    if len(zipfs) >= 2:
        small, big = zipfs[0], zipfs[-1]
        L.append(f"### From {small} to {big}\n")
        L.append("Time per item on both alphabets and what it grew by. The growth is "
                 "what the larger dictionary and list cost in cache misses; it is about "
                 "the same for every candidate that does the same lookups, so as it "
                 "grows, the ratios move towards 1.\n")
        L.append(f"| operation | statement | {small} | {big} | growth |")
        L.append("|---|---|---|---|---|")
        for op in B.OPS:
            for c in B.CANDIDATES[op]:
                a, b = results.get((small, op, c.name)), results.get((big, op, c.name))
                if a and b:
                    L.append(f"| {OP_LABEL[op]} | `{c.label}` | {fmt_time(a.median)} | "
                             f"{fmt_time(b.median)} | +{fmt_time(b.median - a.median)} |")
        L.append("")
    return L


def readme_block(results, variants, memory, started, command):
    """The figures of the README's performance section, from this run."""
    w = "tokens"
    s = W.sizes(w)
    L = [README_BEGIN, ""]
    L.append(f"On the standard library's token stream ({s['vocab']:,} distinct symbols in "
             f"a stream of {s['stream']:,}), `{command}` of {started:%Y-%m-%d} on "
             f"{platform.python_implementation()} {platform.python_version()} "
             f"({machine_short()}) gave these times per call, "
             "from the same run as `bench/results.md` and the chart. The ratios are "
             "mirel's time over the baseline's, paired round by round.\n")
    L.append(f"| operation | keys | {variants['bare'].label} | {variants['floor'].label} "
             "| mirel | mirel / bare | mirel / floor |")
    L.append("|---|---|---|---|---|---|---|")
    for op in RANDOM + IN_ORDER[:4]:
        row = [results.get((w, op, n)) for n in ("bare", "floor", "mirel")]
        if not all(row):
            continue
        rb = ratio(results, (w, op, "mirel"), "bare")
        rf = ratio(results, (w, op, "mirel"), "floor")
        stmt = V.statement(variants["bare"], op).replace("|", "\\|")
        L.append(f"| `{OP_LABEL[op].split(',')[0]}`,{OP_LABEL[op].split(',', 1)[1]} | "
                 f"{KEYS[op]} | {fmt_time(row[0].median)} (`{stmt}`) | "
                 f"{fmt_time(row[1].median)} | {fmt_time(row[2].median)} | {rb:.2f} | {rf:.2f} |")
    L.append("")
    targets = bulk_targets(results, [w, "zipf-1000", "zipf-1000000"])
    if targets:
        L.append("Whole sequences, one call per stream, time per item against the fastest "
                 "pure-Python way to do the same (`bench/results.md` has every candidate):\n")
        L.append("| call | where | mirel | fastest pure Python | ratio | target |")
        L.append("|---|---|---|---|---|---|")
        for op, cand, wl, r, lim, base in targets:
            label, base_label = statement(None, op, cand), statement(None, op, base)
            L.append(f"| `{label}` | {wl} | {fmt_time(results[(wl, op, cand)].median)} | "
                     f"{fmt_time(results[(wl, op, base)].median)} (`{base_label}`) | "
                     f"{r:.2f} | <= {lim} |")
        L.append("")
    lead = []
    for n in ("python", "nanobind"):
        rs = [ratio(results, (wl, op, n), "mirel") for (wl, op, v) in results
              if v == n and op in PER_CALL + STREAM]
        rs = [r for r in rs if r is not None]
        if rs:
            lead.append(f"{min(rs):.2f} to {max(rs):.2f} times faster than the same class "
                        f"written {'in pure Python' if n == 'python' else 'with nanobind'}")
    if lead:
        L.append("Over every per-call operation and size, mirel is " + ", and ".join(lead)
                 + "; bidict and the whole-alphabet operations are in `bench/results.md`.")
    if memory and "mirel" in memory and "bare" in memory:
        L.append(f"Memory: {memory['mirel']:.1f} bytes per symbol, the bare dict + list + "
                 f"int take {memory['bare']:.1f}.")
    L += ["", README_END]
    return "\n".join(L)


def write_readme(block: str) -> None:
    text = README.read_text()
    a, b = text.find(README_BEGIN), text.find(README_END)
    if a < 0 or b < a:
        print(f"warning: {README} has no markers for the figures; left alone", file=sys.stderr)
        return
    README.write_text(text[:a] + block + text[b + len(README_END):])


def flatness(results):
    """op -> (mirel/bare at 10^3, mirel/bare at 10^6), paired ratios: the
    module's time may grow with the alphabet only as the bare dict/list's does."""
    out = {}
    for op in ("add_new", "add_existing", "get_index_hit", "get_index_miss",
               "get_symbol_in", "get_symbol_out"):
        small = ratio(results, ("zipf-1000", op, "mirel"), "bare")
        big = ratio(results, ("zipf-1000000", op, "mirel"), "bare")
        if small is not None and big is not None:
            out[op] = (small, big)
    return out


def load_results(variants):
    """The Results of the last run, from the pyperf suite it stored."""
    import pyperf

    results = {}
    for bench in pyperf.BenchmarkSuite.load(str(BUILD / "timing.json")).get_benchmarks():
        workload, op, name = bench.get_name().split("/")
        r = Result(statement(variants, op, name))
        for run in bench.get_runs():
            r.per_process.append(list(run.values))
        results[(workload, op, name)] = r
    return results


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--fast", action="store_true",
                   help="fewer sizes, one pyperf process per benchmark")
    p.add_argument("--no-scaling", action="store_true",
                   help="skip the 10^7-symbol scaling run")
    p.add_argument("--skip-check", action="store_true",
                   help="do not compare the variants' results first")
    p.add_argument("--report-only", action="store_true",
                   help="rewrite the report and the chart from the last run's data")
    args = p.parse_args()

    started = datetime.datetime.now(datetime.timezone.utc)
    t0 = time.monotonic()
    BUILD.mkdir(exist_ok=True)
    variants = V.all_variants()
    for v in variants.values():
        if not v.available:
            print(f"warning: {v.label} left out: {v.why_missing}", file=sys.stderr)
    runs = plan(args.fast, not args.no_scaling)

    saved = BUILD / "report-input.json"
    if args.report_only:
        results = load_results(variants)
        kept = json.loads(saved.read_text())
        problems, memory, memory_workload = kept["problems"], kept["memory"], kept["memory_workload"]
        started = datetime.datetime.fromisoformat(kept["started"])
        elapsed, command = kept["elapsed"], kept["command"]
        fast_run = kept["fast"]
        runs = plan(fast_run, not args.no_scaling)
        runs = [r for r in runs if any((w, op) == k[:2] for k in results
                                       for w in r[1] for op in r[2])]
    else:
        results, problems = run_timing(runs, args.fast, not args.skip_check, variants)
        for line in problems:
            print("MISMATCH:", line, file=sys.stderr)
        memory_workload = "zipf-100000" if args.fast else "zipf-1000000"
        memory = run_memory(memory_workload)
        command = "make bench" + (" BENCH_FAST=1" if args.fast else "")
        elapsed = time.monotonic() - t0
        saved.write_text(json.dumps({
            "problems": problems, "memory": memory, "memory_workload": memory_workload,
            "started": started.isoformat(), "elapsed": elapsed, "command": command,
            "fast": args.fast}))
    write_report(HERE / "results.md", results, memory, memory_workload, problems,
                 variants, command, started, elapsed, runs)
    (BUILD / "results.json").write_text(json.dumps(
        {"/".join(k): v.median for k, v in results.items()}, indent=1))

    write_readme(readme_block(results, variants, memory, started, command))
    import plot
    plot.plot(results, variants, ROOT / "docs" / "bench.png", paired_ratio,
              caption=f"{command}, {started:%Y-%m-%d %H:%M} UTC; {machine_short()}; "
                      f"{platform.python_implementation()} {platform.python_version()}",
              tokens_size=" ({vocab:,} distinct symbols, stream of {stream:,})".format(
                  **W.sizes("tokens")))
    print(f"wrote {HERE / 'results.md'} and {ROOT / 'docs' / 'bench.png'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
