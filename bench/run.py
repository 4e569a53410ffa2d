"""``make bench``: time every candidate on every workload, write the report.

    .venv-bench/bin/python bench/run.py [--fast] [--no-scaling] [--jobs N]

Runs ``bench/timing.py`` workers over the parts of the report (their
workloads: ``bench/workloads.py``), N at a time on CPUs of their own, the
longest first; measures memory (``bench/memory.py``) and the import time;
writes ``bench/results.md``, ``docs/bench.png`` and the figures of
``docs/performance.md`` from the same values, which stay in ``bench/.build/report-input.json``.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = HERE / ".build"
sys.path.insert(0, str(HERE))

import arrow as A  # noqa: E402
import bulk as B  # noqa: E402
import variants as V  # noqa: E402
import workloads as W  # noqa: E402

# The page whose figures the run writes, between these two markers.
PERFORMANCE = ROOT / "docs" / "performance.md"
FIGURES_BEGIN, FIGURES_END = "<!-- make bench writes from here -->", "<!-- to here -->"
FRESH_OPS = ("bulk_encode", "bulk_lookup")
# The peers' row that memory is measured on, full run and --fast.
MEMORY_ROW = ("zipf-1000000x10000000", "zipf-1000000x100000")


def parts(fast: bool, scaling: bool):
    """{part: (ops, names, processes, worker options)}.  Many short rounds
    rather than a few long ones: the speed of a shared machine wanders within
    a second, and a ratio is only as good as the time between its values."""
    quick = ["--rounds", "15", "--min-time", "0.005", "--budget", "1.5"]
    pure = [n for op in B.OPS for n in B.PURE[op]]
    out = {
        "calls": (V.PER_CALL + V.STREAM, V.ORDER, 2,
                  ["--rounds", "21", "--min-time", "0.01", "--budget", "2"]),
        # One value is one call over the whole stream; more rounds for the
        # same budget make the paired ratios steadier.
        "bulk": (B.OPS, pure, 2, ["--rounds", "31", "--min-time", "0.005", "--budget", "3"]),
        # Each value is a whole 10^6-symbol pickle or comparison, seconds long.
        "whole": (("pickle", "eq"), V.WHOLE_ORDER, 1,
                  ["--rounds", "5", "--min-rounds", "5", "--min-time", "0.01", "--budget", "0"]),
        "repr": (("repr",), V.WHOLE_ORDER, 1, quick),
        # A 10^7 alphabet takes seconds to load and build.
        "scaling": (("add_existing", "get_index_hit", "get_symbol_in"), ("bare", "floor", "mirel"),
                    1, ["--rounds", "21", "--min-time", "0.01", "--budget", "4"]),
        "peers": (B.OPS, None, 1, ["--rounds", "11", "--min-time", "0.005", "--budget", "3"]),
        "arrow": (A.OPS, None, 1, ["--rounds", "11", "--min-time", "0.005", "--budget", "3"]),
        "shapes": (("bulk_decode",), B.SHAPES["bulk_decode"], 1,
                   ["--rounds", "21", "--min-time", "0.005", "--budget", "1"]),
    }
    if not scaling:
        del out["scaling"]
    if fast:
        out = {k: (ops, names, 1, quick) for k, (ops, names, _, _) in out.items()}
    return out


# ---------------------------------------------------------------- timing

class Result:
    """The values of one (workload, operation, candidate): one list per
    worker process, one value per round, the rounds aligned across candidates."""

    def __init__(self, per_process=None):
        self.per_process = per_process or []

    @property
    def median(self):
        return statistics.median(v for vals in self.per_process for v in vals)


def paired_ratio(this: Result, base: Result) -> float:
    """Median over rounds of this candidate's value / the base's in the same
    round of the same process."""
    return statistics.median(a / b for pa, pb in zip(this.per_process, base.per_process)
                             for a, b in zip(pa, pb))


def peer_names(op: str) -> list[str]:
    """mirel, the peers, and the runtime's own loop where there is one."""
    return [*B.AGAINST_PEERS[op], *([B.FLOORS[op]] if op in B.FLOORS else [])]


def peer_statement(op: str, name: str) -> str:
    """A row's statement in the peers' tables, the runtime's own loop marked."""
    scale = " (for scale)" if name.partition("@")[0] == B.FLOORS.get(op) else ""
    return code(label(op, name, None)) + scale


def jobs_of(plan, fast: bool) -> list:
    """[(part, workload, process, ops, names, options)], the longest first.
    A peers' column runs one worker per operation and kind of strings: the
    candidates that one ratio pairs are interleaved, and the column's seconds
    spread over several CPUs."""
    groups = {part: [(ops, names)] for part, (ops, names, _, _) in plan.items()}
    if "peers" in plan:
        groups["peers"] = [((op,), [n + tag for n in peer_names(op)]) for op in B.OPS
                           for tag in ("", "@fresh")[:1 + (op in FRESH_OPS)]]
    if "arrow" in plan:  # one worker per operation: every column's ratios paired
        groups["arrow"] = [((op,), A.ORDER[op]) for op in A.OPS]
    jobs = [(part, w, proc, ops, names, options)
            for part, (_, _, procs, options) in plan.items() for ops, names in groups[part]
            for w in W.table(part, fast) for proc in range(procs)]

    def cost(job):
        s = W.sizes(job[1])
        return s["stream"] * 10 if job[0] in ("peers", "arrow") else s["vocab"] + s["stream"]
    return sorted(jobs, key=cost, reverse=True)


def run_worker(job, cpu: int, check: bool) -> dict:
    part, workload, proc, ops, names, options = job
    out = BUILD / f"worker-{part}-{workload}-{ops[0]}-{names[-1]}-{proc}.json"
    cmd = [sys.executable, str(HERE / "timing.py"), "--workload", workload, "--ops",
           ",".join(ops), "--names", ",".join(names), "--cpu", str(cpu), *options, "-o", str(out)]
    if check and proc == 0:
        cmd.append("--check")
    seed = random.randrange(1, 2 ** 32)
    started = time.monotonic()
    subprocess.run(cmd, check=True, env=dict(os.environ, PYTHONHASHSEED=str(seed)))
    data = json.loads(out.read_text())
    out.unlink()
    what = f"{ops[0]} {names[-1]}" if len(ops) == 1 else f"{len(ops)} operations"
    print(f"  {part} {workload}, {what} #{proc}: {time.monotonic() - started:.0f} s", flush=True)
    return data


def run_timing(plan, fast: bool, jobs: int, check: bool):
    """({(workload, op, name): Result}, [problems])"""
    work = jobs_of(plan, fast)  # the workloads made here, before any worker needs them
    cpus = sorted(os.sched_getaffinity(0))[-jobs:]
    free = list(cpus)
    results, problems = {}, []

    def one(job):
        cpu = free.pop()
        try:
            return run_worker(job, cpu, check)
        finally:
            free.append(cpu)

    with ThreadPoolExecutor(jobs) as pool:
        for data in pool.map(one, work):
            problems += data["problems"]
            for op, per_name in data["ops"].items():
                for name, d in per_name.items():
                    r = results.setdefault((data["workload"], op, name), Result())
                    r.per_process.append(d["values"])
    return results, problems


def run_memory(fast: bool, jobs: int, plan) -> dict:
    """{"symbols": {variant: bytes per symbol},
    "peak": {(op, name): [peak bytes per token, bytes per token kept after]},
    "arrow_peak": the same for the Arrow columns}, of the parts in ``plan``."""
    row = MEMORY_ROW[fast]
    items = W.sizes(row)["stream"]
    peak = [(op, n + ("@fresh" if op in FRESH_OPS else "")) for op in B.OPS
            for n in B.AGAINST_PEERS[op]] if "peers" in plan else []
    arrow = [(op, c.name) for op in A.OPS for c in A.CANDIDATES[op]
             if c.most is None or items <= c.most] if "arrow" in plan else []

    def child(args):
        return json.loads(subprocess.run([sys.executable, str(HERE / "memory.py"), *args],
                                         check=True, capture_output=True, text=True).stdout)
    with ThreadPoolExecutor(jobs) as pool:
        symbols = pool.submit(child, ["symbols", "zipf-100000" if fast else "zipf-1000000"]) \
            if "calls" in plan else None
        peaks = list(pool.map(child, [["peak", row, op, n] for op, n in peak + arrow]))
    return {"symbols": symbols.result() if symbols else {}, "row": row,
            "peak": dict(zip(peak, peaks)), "arrow_peak": dict(zip(arrow, peaks[len(peak):]))}


def import_time(runs: int = 21) -> dict:
    """Milliseconds that ``import mirel.alphabet`` takes (``-X importtime``,
    the package and the module together), the median of fresh interpreters."""
    ms = []
    for _ in range(runs):
        err = subprocess.run([sys.executable, "-X", "importtime", "-c", "import mirel.alphabet"],
                             check=True, capture_output=True, text=True).stderr
        # Top-level lines of the report: "import time: self | cumulative | name".
        ms.append(sum(int(m.group(1)) for m in re.finditer(
            r"^import time:\s+\d+ \|\s+(\d+) \| mirel(?:\.\w+)?$", err, re.M)) / 1000)
    return {"median": statistics.median(ms), "min": min(ms), "runs": runs}


# ---------------------------------------------------------------- report

def machine(short=False) -> str:
    cpu = platform.processor() or "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    if short:
        return f"{cpu}, {os.cpu_count()} logical CPUs"
    kb = int(Path("/proc/meminfo").read_text().split()[1])
    return (f"{cpu}, {os.cpu_count()} logical CPUs, {kb / 2**20:.0f} GiB RAM; "
            f"{platform.system()} {platform.release()}; Python {platform.python_version()} "
            f"({platform.python_implementation()}, {sys.executable})")


def fmt_time(seconds: float) -> str:
    ns = seconds * 1e9
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:.1f} us"
    return f"{ns:.0f} ns" if ns >= 100 else f"{ns:.1f} ns"


def size_label(workload: str) -> str:
    shape, n, m = W.parse(workload)
    if shape == "tokens":
        return "stdlib tokens"
    p = (lambda x: f"10^{len(str(x)) - 1}" if x == 10 ** (len(str(x)) - 1) else f"{x:,}")
    return f"{shape.capitalize()}, {p(n)} symbols" + (
        f", {p(m)} items" if "x" in workload else "")


def short_size(workload: str) -> str:
    """A column's header: ``10^3 sym, 10^5 items``."""
    return size_label(workload).replace("Zipf, ", "").replace(" symbols,", " sym,")


def table(header, rows) -> list[str]:
    return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)] + [
        "| " + " | ".join(str(c) for c in row) + " |" for row in rows] + [""]


def code(text: str) -> str:
    return "`" + text.replace("|", "\\|") + "`"


def label(op: str, name: str, variants) -> str:
    if op in B.OPS:
        return next(c.label for c in B.CANDIDATES[op] if c.name == name.partition("@")[0])
    return V.statement(variants[name], op)


TARGETS = {"add_new": 1.15, "add_existing": 1.10, "get_index_hit": 1.10,
           "get_index_miss": 1.10, "get_symbol_in": 1.10, "get_symbol_out": 1.10,
           "pickle": 1.05}
PEER_VARIANTS = ("python", "nanobind", "bidict")  # the per-call peers


class Report:
    """The figures of one run and the tables made from them."""

    def __init__(self, results, variants, extra, fast):
        self.results, self.variants, self.extra, self.fast = results, variants, extra, fast

    def ratio(self, w, op, name, base):
        a, b = self.results.get((w, op, name)), self.results.get((w, op, base))
        return paired_ratio(a, b) if a and b else None

    def median(self, w, op, name):
        r = self.results.get((w, op, name))
        return r.median if r else None

    def workloads(self, *part_names):
        seen = [w for part in part_names for w in W.table(part, self.fast)]
        return [w for w in dict.fromkeys(seen) if any(k[0] == w for k in self.results)]

    def bulk_targets(self, workloads):
        """[(op, cand, workload, ratio, limit, base)], the ratio to the
        fastest of the baselines."""
        out = []
        for op, cand, bases, lim in B.TARGETS:
            for w in workloads:
                rs = [(self.ratio(w, op, cand, b), b) for b in bases]
                rs = [r for r in rs if r[0] is not None]
                if rs:
                    out.append((op, cand, w, *max(rs)[:1], lim, max(rs)[1]))
        return out

    def peer_columns(self):
        return self.workloads("peers")

    def peer_table(self, fresh: bool) -> list[str]:
        """Per call and column, mirel's ns per token, then each peer's time /
        mirel's; decode takes int indexes, the same run in both tables."""
        cols, rows = self.peer_columns(), []
        for op in B.OPS:
            tag = "@fresh" if fresh and op in FRESH_OPS else ""
            mirel, *others = (n + tag for n in peer_names(op))
            rows.append([V.OP_LABEL[op], code(label(op, mirel, None)) + " (ns per token)", *(
                f"{m * 1e9:.1f}" if (m := self.median(w, op, mirel)) else "-" for w in cols)])
            rows += [[V.OP_LABEL[op], peer_statement(op, p), *(
                f"{r:.2f}" if (r := self.ratio(w, op, p, mirel)) else "-" for w in cols)]
                for p in others]
        return table(["call", "statement", *(short_size(w) for w in cols)], rows)

    def peer_growth_table(self) -> list[str]:
        """Per call and vocabulary size, each candidate's time per token at
        the most items / at the fewest, on fresh and on cached strings."""
        spans = {}
        for w in self.peer_columns():
            _, n, m = W.parse(w)
            lo, hi = spans.get(n, (w, w))
            spans[n] = (min(lo, w, key=lambda x: W.parse(x)[2]),
                        max(hi, w, key=lambda x: W.parse(x)[2]))
        spans = {n: ends for n, ends in spans.items() if ends[0] != ends[1]}
        if not spans:
            return []
        header, rows = ["call", "statement"], []
        for n, (lo, hi) in sorted(spans.items()):
            _, sym, few = size_label(lo).split(", ")
            many = size_label(hi).split(", ")[-1]
            header += [f"{sym.replace(' symbols', ' sym')}: {few} to {many}, {kind}"
                       for kind in ("fresh", "cached")]
        for op in FRESH_OPS:
            for name in peer_names(op):
                cells = []
                for lo, hi in (spans[n] for n in sorted(spans)):
                    for tag in ("@fresh", ""):
                        a, b = self.median(lo, op, name + tag), self.median(hi, op, name + tag)
                        cells.append(f"{b / a:.2f} x ({(b - a) * 1e9:+.0f} ns)" if a and b else "-")
                rows.append([V.OP_LABEL[op], peer_statement(op, name), *cells])
        return table(header, rows)

    def memory_table(self) -> list[str]:
        mem = self.extra.get("memory", {})
        rows = [[V.OP_LABEL[op], code(label(op, name, self.variants)), f"{high:.1f}",
                 f"{kept:.1f}", f"{max(0.0, high - kept):.1f}"]
                for (op, name), (high, kept) in mem.get("peak", {}).items()]
        return table(["call", "statement", "peak extra bytes per token",
                      "kept after the call", "peak over what is kept"], rows) if rows else []

    def import_line(self) -> str:
        t = self.extra.get("import")
        return (f"`import mirel.alphabet` takes {t['median']:.2f} ms (median of {t['runs']} fresh "
                f"interpreters, `python -X importtime -c \"import mirel.alphabet\"`, the package "
                f"and the module together; fastest {t['min']:.2f} ms)." if t else "")


def write_report(rep: Report, command, started, elapsed, problems, missing):
    res, variants, extra = rep.results, rep.variants, rep.extra
    names = [n for n in V.ORDER if variants[n].available]
    calls = rep.workloads("calls", "whole", "repr", "scaling")
    L = ["# Benchmarks\n",
         f"- Machine: {machine()}", f"- Command: `{command}`",
         f"- Date: {started:%Y-%m-%d %H:%M} UTC; the run took {elapsed / 60:.1f} minutes",
         "- Harness: `bench/timing.py` workers, one workload each, pinned to a CPU of their own, "
         f"up to {extra['jobs']} at once; per operation every candidate is calibrated, then each "
         "gives one value per round, in an order that shifts every round. Every value: "
         "`bench/.build/report-input.json`.",
         "- Time: the median of all values, the `for` loop around the call included. Ratios: the "
         "median over rounds of one candidate's value / the other's in the same round, so the "
         "machine's wandering speed cancels out.",
         f"- Single-threaded: {extra['threads']}."]
    if missing:
        L.append("- Not measured: " + "; ".join(missing))
    L += ["- Results: " + ("every candidate gave the same results as the first of its "
                           "operation on every workload." if not problems
                           else "DIFFERENCES: " + "; ".join(problems)), ""]
    L.append("Workloads of the per-call tables: " + "; ".join(
        f"`{w}` ({size_label(w)}: {W.sizes(w)['vocab']} distinct, stream of "
        f"{W.sizes(w)['stream']})" for w in calls) + ".\n")
    if extra.get("import"):
        L += ["## Import time\n", rep.import_line(), ""]

    L += ["## Baselines and orders of keys\n",
          f"- **{variants['bare'].label}**: `d.get(k, -1)`, `d.setdefault(k, n)`, `lst[i]`, calls "
          "the interpreter runs inside its eval loop (`lst[i]` is no call at all): a path no "
          "method of another type is offered, so a reference point, not a bound.",
          f"- **{variants['floor'].label}**: the same operations as methods of a C type "
          "(`bench/peer/floor.cpp`) through the generic call path: about what a method of a "
          "custom type costs (`bench/instructions.md` counts both).",
          f"- **Random probes**: {W.PROBE_COUNT} keys drawn from the stream, each far from the "
          "last in memory. **Stream order**: the stream as a text being encoded meets it; on "
          "`tokens` each token is a string object of its own, made in stream order."]
    both = [f"{w} {variants[n].label} {a / b:.2f} x" for w in calls for n in ("bare", "mirel")
            if (a := rep.median(w, "get_index_hit", n)) and (b := rep.median(
                w, "get_index_hit_stream", n))]
    if both:
        L.append("- `get_index` hit, random probes' time per call / stream order's: "
                 + "; ".join(both) + ".")
    L += ["", "## Targets\n"]
    rows = []
    for op, lim in TARGETS.items():
        for w in calls:
            if (r := rep.ratio(w, op, "mirel", "bare")) is not None:
                f = rep.ratio(w, op, "mirel", "floor")
                rows.append([f"{op} <= {lim:.2f} x bare", w, f"{r:.2f} x",
                             "yes" if r <= lim else "**no**", f"{f:.2f} x" if f else "-"])
    peers = sorted((rep.ratio(w, op, v, "mirel"), w, op, v) for w, op, v in res
                   if v in PEER_VARIANTS and op not in B.OPS)
    if peers:
        slower = [f"{v} on {w}/{op} ({r:.2f} x)" for r, w, op, v in peers if r <= 1.0]
        r, w, op, v = peers[0]
        rows.append(["faster than every peer everywhere", "all",
                     f"closest: {v} on {w}/{op} at {r:.2f} x mirel's time",
                     "yes" if not slower else "**no**: " + ", ".join(slower), ""])
    sym = extra.get("memory", {}).get("symbols", {})
    if "mirel" in sym:
        rows.append(["memory per symbol = bare dict + list + int", "", f"{sym['mirel']:.1f} B vs "
                     f"{sym['bare']:.1f} B", "yes" if sym["mirel"] <= sym["bare"] * 1.01
                     else "**no**", ""])
    for op in list(TARGETS)[:-1]:
        small, big = (rep.ratio(w, op, "mirel", "bare") for w in ("zipf-1000", "zipf-1000000"))
        if small and big:
            rows.append(["flat from 10^3 to 10^6, as the bare dict/list", op,
                         f"mirel / bare: {small:.2f} x at 10^3, {big:.2f} x at 10^6",
                         "yes" if big <= small * 1.10 else "**no**", ""])
    L += table(["target", "where", "measured", "met", "mirel / floor"], rows)
    L += bulk_section(rep)
    L += peers_section(rep)
    L += arrow_section(rep)
    L += shapes_section(rep)

    peers = [n for n in names if n in PEER_VARIANTS]
    ops = list(V.PER_CALL) + list(V.STREAM) + list(V.WHOLE)
    L += ["## mirel's lead over its peers\n",
          "Each peer's time / mirel's (paired), lowest and highest over all workloads; above 1, "
          "mirel is faster. pickle, eq and repr are nearly all the dict's and the list's work: "
          "ratios near 1 there are ties.\n"]
    rows = []
    for op in ops:
        cells = []
        for n in peers:
            rs = [r for w in calls if (r := rep.ratio(w, op, n, "mirel")) is not None]
            cells.append(f"{min(rs):.2f} - {max(rs):.2f}" if rs else "-")
        rows.append([op, V.KEYS.get(op, "whole alphabet"), *cells])
    L += table(["operation", "keys", *(variants[n].label for n in peers)], rows)

    L += ["## Time per operation\n",
          "Median time per operation, and paired ratios to the bare dict/list (xB), the floor "
          "(xF) and, for the peers, mirel (xM); the paired ratio, not the quotient of two "
          "medians, is the figure to trust.\n"]
    for w in calls:
        here = [op for op in V.RANDOM + V.IN_ORDER + tuple(V.WHOLE)
                if any((w, op, n) in res for n in names)]
        shown = [n for n in names if any((w, op, n) in res for op in here)]
        rows = []
        for op in here:
            cells = []
            for n in shown:
                against = [b for b, ok in (("bare", n != "bare"), ("floor", n != "floor"),
                                           ("mirel", n in PEER_VARIANTS)) if ok]
                parts = [f"{r:.2f} x{b[0].upper()}" for b in against
                         if (r := rep.ratio(w, op, n, b)) is not None]
                m = rep.median(w, op, n)
                cells.append("-" if m is None else fmt_time(m) + (
                    f" ({', '.join(parts)})" if parts else ""))
            rows.append([op, V.KEYS.get(op, "whole alphabet"), *cells])
        L.append(f"### {w}: {size_label(w)}, {W.sizes(w)['vocab']} distinct\n")
        L += table(["operation", "keys", *(variants[n].label for n in shown)], rows)

    if sym:
        L += [f"## Memory per registered symbol ({'zipf-100000' if rep.fast else 'zipf-1000000'})\n",
              "What stays allocated (tracemalloc) after registering the vocabulary one symbol at "
              "a time, per symbol, the strings not counted; the bare dict + list + ints is the "
              "least.\n"]
        L += table(["variant", "bytes per symbol", "x bare"],
                   [[variants[n].label, f"{sym[n]:.1f}", f"{sym[n] / sym['bare']:.3f}"]
                    for n in names if n in sym])
    L += ["## What is timed\n",
          "A `for` loop over a list of keys (`k`) runs the statement on the variant's object, "
          "a local variable; `_stream` operations run over the stream in order. `add_new` and "
          "`encode` start from a new, empty object each round and time only the registrations. "
          "`pickle` is `loads(dumps(obj, 5))`; `eq` compares two equal objects built "
          "separately.\n"]
    L += table(["operation", *(variants[n].label for n in names)], [
        [op, *("-" if op in V.WHOLE and n not in V.WHOLE_ORDER else code(
            V.statement(variants[n], op)) for n in names)] for op in ops])
    (HERE / "results.md").write_text("\n".join(L))


def bulk_section(rep: Report) -> list[str]:
    wls = rep.workloads("bulk")
    if not wls:
        return []
    L = ["## Whole sequences: mirel.encode, lookup and decode\n",
         "One call over the whole stream against the fastest ways to do the same in pure "
         "Python, in the same interleaved rounds (`bench/bulk.py`), per item; only the call is "
         "timed. `dict.fromkeys(s)` and `itemgetter(*s)(d)` are the runtime's own loops in C "
         "over the same stream, shown for scale.\n"]
    L += table(["target", "where", "measured", "met"], [
        [f"{code(label(op, c, None))} <= {lim} x {code(label(op, b, None))}", w, f"{r:.2f} x",
         "yes" if r <= lim else f"**no**, by {r / lim - 1:.0%}"]
        for op, c, w, r, lim, b in rep.bulk_targets(wls + rep.workloads("shapes"))])
    for w in wls:
        rows = []
        for op in B.OPS:
            base = next(c.name for c in B.CANDIDATES[op] if not c.needs and not c.scale)
            for n in B.PURE[op]:
                c = next(c for c in B.CANDIDATES[op] if c.name == n)
                if (m := rep.median(w, op, n)) is not None:
                    x = rep.ratio(w, op, n, base)
                    rows.append([V.OP_LABEL[op], code(c.label) + (" (for scale)" if c.scale else ""),
                                 fmt_time(m), f"{x:.2f}" if x else "-"])
        L.append(f"### {w}: {size_label(w)}, stream of {W.sizes(w)['stream']}\n")
        L += table(["operation", "statement", "time per item", "x the first pure-Python line"],
                   rows)
    zipfs = [w for w in wls if w.startswith("zipf-")]
    if len(zipfs) >= 2:
        small, big = zipfs[0], zipfs[-1]
        L += [f"### From {small} to {big}\n",
              "The growth is what the larger dictionary and list cost in cache misses, about "
              "the same for every candidate that does the same lookups.\n"]
        L += table(["operation", "statement", small, big, "growth"], [
            [V.OP_LABEL[op], code(label(op, n, None)), fmt_time(a), fmt_time(b), f"+{fmt_time(b - a)}"]
            for op in B.OPS for n in B.PURE[op]
            if (a := rep.median(small, op, n)) and (b := rep.median(big, op, n))])
    return L


def peers_section(rep: Report) -> list[str]:
    if not rep.peer_columns():
        return []
    L = ["## Against pyarrow, polars and pandas\n",
         "Every call takes the same Python list of `str` (`bench/bulk.py`), on Zipf streams over "
         "a vocabulary `V`; each column is one interleaved run. The first line of a call is "
         "mirel's time per token, the others each peer's time / mirel's in the same rounds "
         "(above 1: mirel is faster). encode starts from scratch every call (polars with new "
         "categories of its own); lookup and decode use `V`, built before. Checked against "
         "mirel's results: codes and symbols in order of first appearance (every peer here "
         "promises it), indexes with -1, the decoded list. The rows *for scale* are the "
         "runtime's own loops in C over the same list, no way to do the work: "
         "`dict.fromkeys(s)` hashes and inserts every item into a dict of its own, keeping "
         "no indexes, and `itemgetter(*s)(d)` looks every item up in a dict of `V`; every "
         "loop over the runtime's dictionary, mirel's included, pays at least their probes.\n",
         "### Fresh strings\n",
         "New `str` objects before every call, as a tokenizer hands them over, hashes unknown.\n"]
    L += rep.peer_table(True)
    L += ["### Cached strings\n",
          "The workload's own strings, hashed already, one object per symbol (decode takes "
          "int indexes: the same run in both tables).\n"]
    L += rep.peer_table(False)
    if growth := rep.peer_growth_table():
        L += ["### Cost growth with the stream's length\n",
              "Each statement's time per token over the longest stream / over the shortest, "
              "for one vocabulary (medians of the columns above), and in brackets the time a "
              "token that the longer stream adds. More items touch more of "
              "the vocabulary: its dictionary's slots, entries and keys fall out of the caches, "
              "and every loop that probes the runtime's dict pays for it. encode keeps the "
              "first fresh object of each symbol as its key, scattered over the stream's "
              "memory; the peers copy the characters into tables of their own. The ratio "
              "weighs the added time against the shorter stream's: the same cost of memory "
              "weighs more on a faster loop.\n"]
        L += growth
    if rep.extra.get("memory", {}).get("peak"):
        L += [f"### Peak extra memory ({rep.extra['memory']['row']}, fresh strings)\n",
              "Peak resident memory during the one call over what the process held before "
              "(VmHWM, reset through `/proc/self/clear_refs`), per token, a process per call; "
              "the result included (4 bytes per token as int32, 8 as a list). *Kept*: what the "
              "process still holds once the call is over, the allocator's free memory given "
              "back: the result and, for encode, the vocabulary it built (an alphabet's dict, "
              "list and index ints; the peers' dictionaries). The last column is the call's "
              "working memory beyond both.\n"]
        L += rep.memory_table()
    return L


ARROW_HEADING = "## Arrow columns: encode and lookup against pyarrow, polars and pandas"
# The share of the items that are new symbols up to which encode is held to
# dictionary_encode() alone; beyond it, to dictionary_encode() with the
# vocabulary made Python objects, as an alphabet holds it.
FEW_NEW = 0.10


def new_share(w: str) -> float:
    s = W.sizes(w)
    return s["distinct"] / s["stream"]


def arrow_label(op: str, name: str) -> str:
    return next(c.label for c in A.CANDIDATES[op] if c.name == name)


def arrow_targets(rep: Report, cols) -> list[list[str]]:
    """The targets on the Arrow columns, as rows of the targets table; in
    every ratio, above 1 means mirel's line is the faster."""
    enc, look = A.OPS
    rows = []

    def row(what, where, r, lim):
        if r is None:
            return
        met = "yes" if r >= lim else f"**no**, short by {1 - r / lim:.0%}"
        rows.append([what, where, f"{r:.2f} x", met])
    for w in cols:
        base = "pyarrow" if new_share(w) <= FEW_NEW else "pyarrow_pylist"
        row(f"{code(arrow_label(enc, base))} / {code(arrow_label(enc, 'mirel_string'))} >= 1.0, "
            "pyarrow `string`", f"{short_size(w)} ({new_share(w):.1%} new)",
            rep.ratio(w, enc, base, "mirel_string"), 1.0)
    for w in cols:
        row(f"{code(arrow_label(look, 'pyarrow'))} / {code(arrow_label(look, 'mirel_string'))} "
            ">= 1.0, pyarrow `string`", short_size(w),
            rep.ratio(w, look, "pyarrow", "mirel_string"), 1.0)
    for op in A.OPS:
        for w in cols:
            row(f"{code(arrow_label(op, 'mirel_items'))} / {code(arrow_label(op, 'mirel_pandas'))}"
                " >= 10, pandas Series", short_size(w), rep.ratio(w, op, "mirel_items",
                                                                  "mirel_pandas"), 10.0)
    for op in A.OPS:
        for w in cols:
            row(f"{code(arrow_label(op, 'mirel_string'))}: pyarrow `string` / pandas Series "
                ">= 0.83 (pandas at most 20 % slower)", short_size(w),
                rep.ratio(w, op, "mirel_string", "mirel_pandas"), 1 / 1.2)
    for op in A.OPS:
        for w in cols:
            if W.parse(w)[2] >= 10 ** 7:
                row(f"{code(arrow_label(op, 'mirel_string'))}: pyarrow `string` / the same "
                    "column dictionary-encoded >= 5", short_size(w),
                    rep.ratio(w, op, "mirel_string", "mirel_dict"), 5.0)
    mem = rep.extra.get("memory", {})
    if mem.get("arrow_peak"):
        s = W.sizes(mem["row"])
        for (op, name), (high, kept) in mem["arrow_peak"].items():
            if name in A.MIREL.values():  # mirel on each column, nothing made before
                per = max(0.0, high - kept) * s["stream"] / s["distinct"]
                rows.append([f"{code(arrow_label(op, name))}, {A.COLUMNS[next(
                    c.column for c in A.CANDIDATES[op] if c.name == name)]}: peak over the "
                    "result (and the vocabulary it keeps) <= 16 B per distinct value",
                    mem["row"], f"{per:.1f} B", "yes" if per <= 16 else
                    f"**no**, over by {per / 16 - 1:.0%}"])
    return rows


def arrow_section(rep: Report) -> list[str]:
    cols = rep.workloads("arrow")
    if not cols:
        return []
    extra, enc = rep.extra, A.OPS[0]
    problems = [p for p in extra.get("problems", []) if " arrow_" in p]
    L = [ARROW_HEADING + "\n",
         "The stream of each column is held, before any timing, as a pyarrow `string` array, "
         "the same values as `string_view`, a polars Series, a pandas Series of the `str` dtype "
         "(stored in Arrow) and a `dictionary<int32, string>` array (`bench/arrow.py`). Under each "
         "column's first line, mirel's time per token on it, every line is that statement's time "
         "on the same column / mirel's, paired in the same interleaved rounds (above 1: mirel is "
         "faster). encode starts from a new alphabet each call (polars from new categories); "
         "lookup takes `V` registered before (an alphabet, `pa.array(V)`, `pl.Enum(V)`, "
         "`pd.Index(V)`). `mirel.encode(a, col.to_pylist())` is the same call on the column's "
         "Python values, what every other line's result is checked against; "
         "`mirel.encode(a, iter(col))` is the loop item by item through pandas, on the streams of "
         f"at most {A.PER_ITEM_MOST:,} items.\n"]
    if extra.get("only"):
        when = datetime.datetime.fromisoformat(extra["started"])
        L.append(f"From `{extra['command']}` of {when:%Y-%m-%d %H:%M} UTC "
                 f"({extra['elapsed'] / 60:.1f} minutes, {extra['jobs']} "
                 f"workers on CPUs {extra['cpus']}; {machine(short=True)}); single-threaded: "
                 f"{extra['threads']}.\n")
    L.append("Results: " + ("every line gave the same as `mirel.encode(a, col.to_pylist())` "
                            "(lookup: `mirel.lookup(a, col.to_pylist())`) on every column."
                            if not problems else "DIFFERENCES: " + "; ".join(problems)) + "\n")
    L += ["### Targets\n"]
    L += table(["target", "where", "measured", "met"], arrow_targets(rep, cols))
    for op in A.OPS:
        rows = [["", "new symbols, share of the items", *(f"{new_share(w):.1%}" for w in cols)]] \
            if op == enc else []
        for column, what in A.COLUMNS.items():
            mirel = A.MIREL[column]
            rows.append([what, code(arrow_label(op, mirel)) + " (ns per token)", *(
                f"{m * 1e9:.1f}" if (m := rep.median(w, op, mirel)) else "-" for w in cols)])
            rows += [[what, code(c.label), *(
                f"{r:.2f}" if (r := rep.ratio(w, op, c.name, mirel)) else "-" for w in cols)]
                for c in A.CANDIDATES[op] if c.column == column and c.name != mirel]
        L.append(f"### {A.OP_LABEL[op]}\n")
        L += table(["column", "statement", *(short_size(w) for w in cols)], rows)
    L += ["### mirel from column to column\n",
          "mirel's time on the pyarrow `string` column / on each other one, paired (above 1: "
          "the other column is the faster).\n"]
    L += table(["call", "column", *(short_size(w) for w in cols)], [
        [A.OP_LABEL[op], what, *(f"{r:.2f}" if (r := rep.ratio(
            w, op, "mirel_string", A.MIREL[column])) else "-" for w in cols)]
        for op in A.OPS for column, what in A.COLUMNS.items() if column != "string"])
    L += ["### What encode spends on new symbols\n",
          "On the pyarrow `string` column. `mirel.encode(a, u)` takes the column's distinct "
          "values alone (`u = col.unique()`, made before) into a new alphabet: it makes and "
          "registers each new symbol once and does little else. Its time per item of the column, "
          "and as a share of `mirel.encode(a, col)`'s (paired); the same per new symbol; and the "
          "rest of mirel's time, the work on every item. For comparison, what "
          "`.dictionary.to_pylist()` adds to `dictionary_encode()` (from their paired ratio): "
          "making the same `str` objects without registering them.\n"]
    rows = [["new symbols, share of the items", *(f"{new_share(w):.1%}" for w in cols)]]
    cells = []
    for w in cols:
        m, u, a = (rep.median(w, enc, n) for n in ("mirel_string", "mirel_unique", "pyarrow"))
        share = rep.ratio(w, enc, "mirel_unique", "mirel_string")
        more = rep.ratio(w, enc, "pyarrow_pylist", "pyarrow")
        cells.append([f"{u * 1e9:.1f} ns ({share:.0%})" if u and share else "-",
                      f"{u * 1e9 / new_share(w):.0f} ns" if u else "-",
                      f"{m * (1 - share) * 1e9:.1f} ns" if m and share else "-",
                      f"{(more - 1) * a * 1e9:.1f} ns" if a and more else "-"])
    for i, what in enumerate(["making and registering the new symbols, per item (share)",
                              "the same, per new symbol", "the rest of mirel's time, per item",
                              "`.dictionary.to_pylist()`'s addition, per item"]):
        rows.append([what, *(c[i] for c in cells)])
    L += table(["", *(short_size(w) for w in cols)], rows)
    mem = extra.get("memory", {})
    if mem.get("arrow_peak"):
        s = W.sizes(mem["row"])
        L += [f"### Peak extra memory ({mem['row']}, {s['distinct']:,} distinct values)\n",
              "Measured as in the table of the lists above, a process per call, the column built "
              "before; the result is 4 bytes per token. The last column is the call's working "
              "memory beyond what it keeps, per distinct value of the call.\n"]
        L += table(["call", "column", "statement", "peak extra bytes per token",
                     "kept after the call", "peak over what is kept",
                     "peak over kept, per distinct value"], [
            [A.OP_LABEL[op], A.COLUMNS[c.column], code(c.label), f"{high:.1f}", f"{kept:.1f}",
             f"{max(0.0, high - kept):.1f}",
             f"{max(0.0, high - kept) * s['stream'] / s['distinct']:.1f} B"]
            for (op, name), (high, kept) in mem["arrow_peak"].items()
            for c in A.CANDIDATES[op] if c.name == name])
    return L


# The parts that can run alone: (heading, section, the heading of the section
# it follows in a full report).
SECTIONS = {"arrow": lambda rep: (ARROW_HEADING, arrow_section(rep),
                                  "## Against pyarrow, polars and pandas")}


def splice_section(text: str, heading: str, section: list[str], after: str) -> str:
    """``text`` with the section that starts at ``heading`` replaced by
    ``section``; where there is none, the section goes in front of the
    first section after the one headed ``after``, or at the end."""
    lines = text.split("\n")
    new = "\n".join(section).split("\n")

    def end_of(start):
        return next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                    len(lines))
    if heading in lines:
        a = lines.index(heading)
        b = end_of(a)
    else:
        a = b = end_of(lines.index(after)) if after in lines else len(lines)
    return "\n".join(lines[:a] + new + lines[b:])


def shapes_section(rep: Report) -> list[str]:
    wls = rep.workloads("shapes")
    if not wls:
        return []
    L = ["## decode by stream shape and size\n",
         "decode counts its references in a table where the stream mixes immortal and mortal "
         "symbols (as the tokens of text do: `files`, about half immortal) and takes one an item "
         "elsewhere: each shape runs around the sizes where fixed thresholds of size once "
         "switched (16,384 symbols, 4 items per symbol) and beyond (`random`: uniform; `files`: the "
         "standard library's tokens in file order, `bench/workloads.py`). Paired ratios to "
         "`[syms[i] for i in ids]` (target 0.3).\n"]
    rows = []
    for w in wls:
        shape, n, m = W.parse(w)
        cells = [rep.median(w, "bulk_decode", c) for c in B.SHAPES["bulk_decode"]]
        rs = [rep.ratio(w, "bulk_decode", c, "listcomp") for c in ("mirel_list", "mirel_array")]
        rows.append([shape, f"{n:,}", f"{m:,} ({m // n} per symbol)",
                     *(fmt_time(c) if c else "-" for c in cells),
                     *(f"{r:.2f}" if r else "-" for r in rs)])
    return L + table(["shape", "symbols", "items", "decode, ids a list", "decode, ids an array",
                      "list comprehension", "list / comprehension", "array / comprehension"],
                     rows)


def figures_block(rep: Report, started, command) -> str:
    w, s = "tokens", W.sizes("tokens")
    L = [FIGURES_BEGIN, "",
         f"On the standard library's token stream ({s['vocab']:,} distinct symbols in a stream of "
         f"{s['stream']:,}), `{command}` of {started:%Y-%m-%d} on {platform.python_implementation()}"
         f" {platform.python_version()} ({machine(short=True)}) gave these times per call, from "
         "the same run as `bench/results.md` and the chart. The ratios are mirel's time over the "
         "baseline's, paired round by round.\n"]
    rows = []
    for op in V.RANDOM + V.IN_ORDER[:4]:
        ms = [rep.median(w, op, n) for n in ("bare", "floor", "mirel")]
        if all(ms):
            head, _, rest = V.OP_LABEL[op].partition(",")
            rows.append([f"`{head}`,{rest}", V.KEYS[op], f"{fmt_time(ms[0])} "
                         f"({code(V.statement(rep.variants['bare'], op))})", fmt_time(ms[1]),
                         fmt_time(ms[2]), f"{rep.ratio(w, op, 'mirel', 'bare'):.2f}",
                         f"{rep.ratio(w, op, 'mirel', 'floor'):.2f}"])
    L += table(["operation", "keys", "bare dict/list", "floor (custom-type method)", "mirel",
                "mirel / bare", "mirel / floor"], rows)
    targets = rep.bulk_targets(rep.workloads("bulk"))
    if targets:
        L.append("Whole sequences, one call per stream, time per item against the fastest "
                 "pure-Python way to do the same (`bench/results.md` has every candidate):\n")
        L += table(["call", "where", "mirel", "fastest pure Python", "ratio", "target"], [
            [code(label(op, c, None)), wl, fmt_time(rep.median(wl, op, c)),
             f"{fmt_time(rep.median(wl, op, b))} ({code(label(op, b, None))})", f"{r:.2f}",
             f"<= {lim}"] for op, c, wl, r, lim, b in targets])
    if rep.peer_columns():
        L.append("Against the libraries a user would pick instead, on fresh strings (new `str` "
                 "objects, as a tokenizer hands them over) from one Python list, single-threaded, "
                 "Zipf streams: mirel's time per token, then each peer's time / mirel's in the "
                 "same interleaved run (above 1: mirel is faster; cached strings and the "
                 "growth of each call's cost with the stream's length are in "
                 "`bench/results.md`):\n")
        L += rep.peer_table(True)
        if memory := rep.memory_table():
            L.append(f"Peak extra memory during one call ({rep.extra['memory']['row']}, fresh "
                     "strings, a process per call), per token: the result included (4 bytes "
                     "per token as int32, 8 as a list), and what is still held once the call "
                     "is over (the result and, for encode, the vocabulary it built):\n")
            L += memory
    lead = []
    for n in ("python", "nanobind"):
        rs = [r for (wl, op, v) in rep.results if v == n and op in V.PER_CALL + V.STREAM
              if (r := rep.ratio(wl, op, n, "mirel")) is not None]
        if rs:
            lead.append(f"{min(rs):.2f} to {max(rs):.2f} times faster than the same class "
                        f"written {'in pure Python' if n == 'python' else 'with nanobind'}")
    if lead:
        L.append("Over every per-call operation and size, mirel is " + ", and ".join(lead)
                 + "; bidict and the whole-alphabet operations are in `bench/results.md`.")
    sym = rep.extra.get("memory", {}).get("symbols", {})
    if "mirel" in sym:
        L.append(f"Memory: {sym['mirel']:.1f} bytes per symbol, the bare dict + list + int take "
                 f"{sym['bare']:.1f}.")
    if rep.extra.get("import"):
        L.append(rep.import_line())
    return "\n".join(L + ["", FIGURES_END])


def write_figures(block: str) -> None:
    text = PERFORMANCE.read_text()
    a = text.find(FIGURES_BEGIN)
    b = text.find(FIGURES_END, a)
    if a < 0 or b < 0:
        print(f"warning: {PERFORMANCE} has no markers for the figures; left alone", file=sys.stderr)
        return
    PERFORMANCE.write_text(text[:a] + block + text[b + len(FIGURES_END):])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--fast", action="store_true", help="fewer sizes and rounds, for a smoke test")
    p.add_argument("--no-scaling", action="store_true", help="skip the 10^7-symbol scaling run")
    p.add_argument("--skip-check", action="store_true",
                   help="do not compare the candidates' results first")
    p.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) - 1)),
                   help="workers at once, each on a CPU of its own")
    p.add_argument("--report-only", action="store_true",
                   help="rewrite the report and the chart from the last run's data")
    p.add_argument("--only", choices=sorted(SECTIONS),
                   help="run this part alone: its section replaces its own in bench/results.md, "
                        "the rest of the report, docs/performance.md and the chart left as they "
                        "are")
    args = p.parse_args()

    started = datetime.datetime.now(datetime.timezone.utc)
    t0 = time.monotonic()
    BUILD.mkdir(exist_ok=True)
    threads = B.single_threaded()
    variants = V.all_variants()
    _, missing = B.functions()
    missing += [f"{v.label}: {v.why_missing}" for v in variants.values() if not v.available]
    for line in missing:
        print(f"warning: left out: {line}", file=sys.stderr)
    saved = BUILD / (f"report-input-{args.only}.json" if args.only else "report-input.json")
    if args.report_only:
        kept = json.loads(saved.read_text())
    else:
        plan = parts(args.fast, not args.no_scaling)
        if args.only:
            plan = {args.only: plan[args.only]}
        results, problems = run_timing(plan, args.fast, args.jobs, not args.skip_check)
        for line in problems:
            print("MISMATCH:", line, file=sys.stderr)
        memory = run_memory(args.fast, args.jobs, plan)
        for key in ("peak", "arrow_peak"):
            memory[key] = [[*k, v] for k, v in memory[key].items()]
        cpus = sorted(os.sched_getaffinity(0))[-args.jobs:]
        kept = {"values": [[*k, r.per_process] for k, r in results.items()], "problems": problems,
                "memory": memory, "import": None if args.only else import_time(),
                "threads": threads, "jobs": args.jobs, "started": started.isoformat(),
                "elapsed": time.monotonic() - t0, "fast": args.fast, "only": args.only,
                "cpus": ",".join(map(str, cpus)),
                "command": "make bench" + (" BENCH_FAST=1" if args.fast else "")
                + (f" BENCH_ONLY={args.only}" if args.only else "")}
        saved.write_text(json.dumps(kept))
    for key in ("peak", "arrow_peak"):
        kept["memory"][key] = {(op, n): v for op, n, v in kept["memory"].get(key, [])}
    results = {(w, op, n): Result(v) for w, op, n, v in kept["values"]}
    started = datetime.datetime.fromisoformat(kept["started"])
    rep = Report(results, variants, kept, kept["fast"])
    if kept.get("only"):
        path = HERE / "results.md"
        path.write_text(splice_section(path.read_text(), *SECTIONS[kept["only"]](rep)))
        print(f"wrote the {kept['only']} section of {path}")
        return 1 if kept["problems"] else 0
    write_report(rep, kept["command"], started, kept["elapsed"], kept["problems"], missing)
    write_figures(figures_block(rep, started, kept["command"]))
    import plot
    plot.plot(rep, ROOT / "docs" / "bench.png",
              caption=f"{kept['command']}, {started:%Y-%m-%d %H:%M} UTC; {machine(short=True)}; "
                      f"{platform.python_implementation()} {platform.python_version()}")
    print(f"wrote {HERE / 'results.md'}, {ROOT / 'docs' / 'bench.png'} and {PERFORMANCE}")
    return 1 if kept["problems"] else 0


if __name__ == "__main__":
    sys.exit(main())
