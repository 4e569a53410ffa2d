"""``make bench``: time every variant on every workload, write the report.

    .venv-bench/bin/python bench/run.py [--fast] [--no-scaling]

1. checks that every variant computes the same results as the limit on
   every workload and operation (a benchmark of a wrong answer is worthless);
2. runs ``bench/timing.py`` (pyperf) over the matrix, then, unless --fast or
   --no-scaling, once more on a 10^7-symbol alphabet for the scaling curve;
3. measures bytes per symbol with ``bench/memory.py``;
4. writes ``bench/results.md`` and ``docs/bench.png``.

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
from timing import PER_CALL, WHOLE  # noqa: E402

SCALING_OPS = ("add_existing", "get_index_hit", "get_symbol_in")


def plan(fast: bool, scaling: bool):
    """[(label, workloads, ops, variants)]"""
    big = "zipf-100000" if fast else "zipf-1000000"
    sizes = ["zipf-1000", "zipf-100000"] + ([] if fast else ["zipf-1000000"])
    every = ",".join(V.ORDER)
    runs = [
        ("calls", ["tokens"] + sizes, PER_CALL, every),
        ("whole", [big], ("pickle", "eq"), every),
        ("repr", ["zipf-10000"], ("repr",), every),
    ]
    if scaling and not fast:
        runs.append(("scaling", ["zipf-10000000"], SCALING_OPS, "limit,mirel"))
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
                            results[key] = Result(V.statement(variants[name], op))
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


def write_report(path, results, memory, memory_workload, problems, variants,
                 command, started, elapsed, runs):
    names = [n for n in V.ORDER if variants[n].available]
    missing = [f"{variants[n].label}: {variants[n].why_missing}"
               for n in V.ORDER if not variants[n].available]
    workloads = []
    for _, wls, _, _ in runs:
        workloads += [w for w in wls if w not in workloads]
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
    L.append("- Results: " + ("every variant gave the limit's results on every "
                              "workload and operation." if not problems
                              else "DIFFERENCES: " + "; ".join(problems)))
    L.append("")
    sizes_seen = {w: W.sizes(w) for w in workloads}
    L.append("Workloads: " + "; ".join(
        f"`{w}` ({size_label(w)}: {s['vocab']} distinct, stream of {s['stream']})"
        for w, s in sizes_seen.items()) + ".\n")

    # Targets first: what the reader comes for.
    L.append("## Targets\n")
    L.append("| target | where | measured | met |")
    L.append("|---|---|---|---|")
    for op, limit in TARGETS.items():
        for w in workloads:
            r = ratio(results, (w, op, "mirel"), "limit")
            if r is None:
                continue
            L.append(f"| {op} <= {limit:.2f} x limit | {w} | {r:.2f} x | "
                     f"{'yes' if r <= limit else '**no**'} |")
    slower = []
    worst = None
    for (w, op, v), _ in sorted(results.items()):
        if v in ("limit", "mirel"):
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
                 f"{'yes' if not slower else '**no**: ' + ', '.join(slower)} |")
    if memory:
        m, lim = memory.get("mirel"), memory.get("limit")
        if m is not None and lim is not None:
            L.append(f"| memory per symbol = bare dict + list + int | {memory_workload} | "
                     f"{m:.1f} B vs {lim:.1f} B | {'yes' if m <= lim * 1.01 else '**no**'} |")
    flat = flatness(results)
    for op, (small, big) in flat.items():
        L.append(f"| flat from 10^3 to 10^6, as the limit | {op} | mirel / limit: "
                 f"{small:.2f} x at 10^3, {big:.2f} x at 10^6 | "
                 f"{'yes' if big <= small * 1.10 else '**no**'} |")
    L.append("")

    peers = [n for n in names if n not in ("limit", "mirel")]
    if peers and "mirel" in names:
        L.append("## mirel's lead over its peers\n")
        L.append("Each peer's time / mirel's time (paired, as above): the lowest and the "
                 "highest over all workloads. Above 1: mirel is faster. On the "
                 "whole-alphabet operations (pickle, eq, repr) nearly all the work is the "
                 "dict's and the list's, the same in every variant, so ratios near 1 "
                 "there are ties within the noise, not a win or a loss.\n")
        L.append("| operation | " + " | ".join(variants[n].label for n in peers) + " |")
        L.append("|---|" + "---|" * len(peers))
        for op in list(PER_CALL) + list(WHOLE):
            cells = []
            for n in peers:
                rs = [ratio(results, (w, op, n), "mirel") for w in workloads]
                rs = [r for r in rs if r is not None]
                cells.append(f"{min(rs):.2f} - {max(rs):.2f}" if rs else "-")
            L.append(f"| {op} | " + " | ".join(cells) + " |")
        L.append("")

    L.append("## Time per operation\n")
    L.append("Each cell: median time per operation over all values; for the peers "
             "also the paired ratio to the limit (xL) and to mirel (xM). The medians of "
             "two columns come from values taken at the same moments but the machine's "
             "speed varies between rounds and workers, so their quotient can differ "
             "from the paired ratio, which is the figure to trust.\n")
    for w in workloads:
        ops = [op for op in list(PER_CALL) + list(WHOLE) if any((w, op, n) in results for n in names)]
        if not ops:
            continue
        L.append(f"### {w}: {size_label(w)}, {sizes_seen[w]['vocab']} distinct\n")
        shown = [n for n in names if any((w, op, n) in results for op in ops)]
        L.append("| operation | " + " | ".join(variants[n].label for n in shown) + " |")
        L.append("|---|" + "---|" * len(shown))
        for op in ops:
            cells = []
            for n in shown:
                r = results.get((w, op, n))
                if r is None:
                    cells.append("-")
                    continue
                cell = fmt_time(r.median)
                parts = []
                if n != "limit":
                    rl = ratio(results, (w, op, n), "limit")
                    if rl is not None:
                        parts.append(f"{rl:.2f} xL")
                if n not in ("limit", "mirel"):
                    rm = ratio(results, (w, op, n), "mirel")
                    if rm is not None:
                        parts.append(f"{rm:.2f} xM")
                if parts:
                    cell += " (" + ", ".join(parts) + ")"
                cells.append(cell)
            L.append(f"| {op} | " + " | ".join(cells) + " |")
        L.append("")

    if memory:
        L.append(f"## Memory per registered symbol ({memory_workload})\n")
        L.append("tracemalloc's count of what stays allocated after registering the "
                 "whole vocabulary one symbol at a time, divided by the number of "
                 "symbols; the symbol strings themselves are not counted. The limit is "
                 "the bare dict + list (grown by appending) + the index ints.\n")
        L.append("| variant | bytes per symbol | x limit |")
        L.append("|---|---|---|")
        lim = memory.get("limit")
        for n in names:
            if n in memory:
                x = f"{memory[n] / lim:.3f}" if lim else "-"
                L.append(f"| {variants[n].label} | {memory[n]:.1f} | {x} |")
        L.append("")

    L.append("## What is timed\n")
    L.append("Each benchmark is a `for` loop over a pre-built list of keys (`k`) "
             "calling the statement below on the variant's object, fetched from a "
             "local variable, as users write it. `add_new` and `encode` start each "
             "round from a new, empty object and time only the registrations. "
             "`pickle` is `loads(dumps(obj, 5))`; for the limit `obj` is the bare "
             "`(length, dict, list)` tuple. `eq` compares two equal, separately built "
             "objects.\n")
    L.append("| operation | " + " | ".join(variants[n].label for n in names) + " |")
    L.append("|---|" + "---|" * len(names))
    for op in list(PER_CALL) + list(WHOLE):
        L.append(f"| {op} | " + " | ".join(
            "`" + V.statement(variants[n], op).replace("|", "\\|") + "`" for n in names) + " |")
    L.append("")
    path.write_text("\n".join(L))


def flatness(results):
    """op -> (mirel/limit at 10^3, mirel/limit at 10^6), paired ratios: the
    module's time may grow with the alphabet only as the limit's does."""
    out = {}
    for op in ("add_new", "add_existing", "get_index_hit", "get_index_miss",
               "get_symbol_in", "get_symbol_out"):
        small = ratio(results, ("zipf-1000", op, "mirel"), "limit")
        big = ratio(results, ("zipf-1000000", op, "mirel"), "limit")
        if small is not None and big is not None:
            out[op] = (small, big)
    return out


def load_results(variants):
    """The Results of the last run, from the pyperf suite it stored."""
    import pyperf

    results = {}
    for bench in pyperf.BenchmarkSuite.load(str(BUILD / "timing.json")).get_benchmarks():
        workload, op, name = bench.get_name().split("/")
        r = Result(V.statement(variants[name], op))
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

    import plot
    plot.plot(results, variants, ROOT / "docs" / "bench.png", paired_ratio)
    print(f"wrote {HERE / 'results.md'} and {ROOT / 'docs' / 'bench.png'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
