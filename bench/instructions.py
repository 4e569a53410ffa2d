"""``make bench-instructions``: instructions per operation under callgrind.

    .venv-bench/bin/python bench/instructions.py [--fast] [--profile]

Instruction counts do not depend on the machine's load, so they check the
wall-time ratios of ``make bench``.  Each figure comes from a child under
``valgrind --tool=callgrind --collect-atstart=no
--toggle-collect=_operator_call``: the child builds its fixture, runs one pass
to warm the interpreter's specialisation up, then the measured passes through
``operator.call``, a C function nothing else in the child calls, so that only
those passes are counted.  What a pass makes is kept alive and the child
leaves through ``os._exit``: no teardown is counted either.  The empty loop
is measured the same way, for each variant's cost net of the loop.  With
--profile, mirel's and the bare dict/list's counts are also split by function
(``callgrind_annotate``).  Writes ``bench/instructions.md``.
"""

from __future__ import annotations

import argparse
import operator
import datetime
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bulk as B  # noqa: E402
import variants as V  # noqa: E402
import workloads as W  # noqa: E402
from run import code, table  # noqa: E402

OPS = ("add_new", "add_existing", "get_index_hit", "get_index_miss",
       "get_symbol_in", "get_symbol_out", "decode")
PASSES = 2


def empty_loop() -> V.Variant:
    # A bare constant: a statement that compiles to nothing and is still an
    # expression, as the templates' checks need.
    fields = dict.fromkeys(("add", "add_existing", "get_index", "get_symbol_in",
                            "get_symbol_out"), "None")
    base = V.variant("bare")
    return V.Variant("loop", "empty loop", base.code | fields | {"decode": "[k for k in keys]"},
                     base.empty, base.full)


def bulk_child(work: W.Workload, op: str, name: str, passes: int) -> None:
    ns, _ = B.functions(peers=False)
    fx = B.BulkFixture(work, ns)
    keep: list = []
    cand = next(c for c in B.CANDIDATES[op] if c.name == name)
    kernel, _, _ = B.compile_candidate(cand, ns, keep)
    kernel(1, fx, None)  # specialise the loop's instructions first
    operator.call(kernel, passes, fx, None)
    sys.stdout.flush()
    os._exit(0)


def child(workload: str, op: str, variant_name: str, passes: int, keys: int) -> None:
    # Made here rather than loaded: unpickling the cached workload would cost
    # callgrind more time than all the passes together.
    work = W.make(f"{workload}x{keys}", probe_count=keys)
    if op in B.OPS:
        bulk_child(work, op, variant_name, passes)
    variant = empty_loop() if variant_name == "loop" else V.variant(variant_name)
    a, b, _ = V.arguments(op, variant, work, (variant.full(work.vocab),) * 2)
    kernel, _ = V.compile_op(variant, op)
    if op in ("add_new", "encode"):
        keep = []
        make = a

        def a():  # noqa: F811 - the same maker, its objects kept alive
            obj = make()
            keep.append(obj)
            return obj
    kernel(1, a, b)  # specialise the loop's instructions first
    operator.call(kernel, passes, a, b)
    sys.stdout.flush()
    os._exit(0)


def callgrind(args: list[str], out: Path) -> int:
    cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
           "--toggle-collect=_operator_call", f"--callgrind-out-file={out}",
           sys.executable, str(Path(__file__).resolve()), "--child", *args]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, PYTHONHASHSEED="0"))
    for line in out.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError(f"no totals in {out}")


def per_function(path: Path) -> dict[str, int]:
    """Self instructions per function, from callgrind_annotate."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no",
                           str(path)], check=True, capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(.*)$", line)
        if not m or ":" not in m.group(2):
            continue
        name = m.group(2).strip()
        name = re.sub(r"\s*\[[^\]]*\]$", "", name)
        # file:function -> function (file's base name); inlined headers keep
        # their own file, which tells where the instructions come from.
        where, _, func = name.partition(":")
        name = f"{func} ({os.path.basename(where)})"
        out[name] = out.get(name, 0) + int(m.group(1).replace(",", ""))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--fast", action="store_true", help="fewer operations and variants")
    p.add_argument("--profile", action="store_true",
                   help="also break mirel's cost down by function")
    p.add_argument("--workload", default="zipf-1000")
    p.add_argument("--keys", type=int, default=20_000,
                   help="keys per pass (add_new registers the whole vocabulary)")
    p.add_argument("--jobs", type=int, default=os.cpu_count(),
                   help="callgrind runs at once (counts do not depend on load)")
    p.add_argument("--child", nargs=5, metavar=("WORKLOAD", "OP", "VARIANT", "PASSES", "KEYS"),
                   help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        w, op, v, passes, keys = args.child
        child(w, op, v, int(passes), int(keys))
        return 0

    variants = V.all_variants()
    names = ["loop", "bare", "floor", "mirel"] + ([] if args.fast else ["nanobind", "python"])
    names = [n for n in names if n == "loop" or variants[n].available]
    ops = OPS[:6] if args.fast else OPS
    if not args.workload.startswith("zipf-"):
        p.error("--workload must be zipf-N")
    vocab_size = int(args.workload[5:])
    counts, profiles = {}, {}
    jobs = []
    with tempfile.TemporaryDirectory() as tmp:
        for op in ops:
            ops_done = PASSES * (vocab_size if op == "add_new" else args.keys)
            for n in names:
                out = Path(tmp) / f"{op}-{n}.out"
                jobs.append((op, n, ops_done, out,
                             [args.workload, op, n, str(PASSES), str(args.keys)]))
        # The whole-sequence operations: per item of the stream.
        bulk_ns, missing = B.functions(peers=False)
        why = "; ".join(m for m in missing if m.startswith(("alphabet", "bulk")))
        bulk = [(op, c) for op in B.OPS for c in B.CANDIDATES[op]
                if c.name in B.PURE[op] and B.available(c, bulk_ns)]
        for op, c in bulk:
            out = Path(tmp) / f"{op}-{c.name}.out"
            jobs.append((op, c.name, PASSES * args.keys, out,
                         [args.workload, op, c.name, str(PASSES), str(args.keys)]))
        with ThreadPoolExecutor(max(1, args.jobs)) as pool:
            irs = list(pool.map(lambda j: callgrind(j[4], j[3]), jobs))
        for (op, n, ops_done, out, _), ir in zip(jobs, irs):
            counts[(op, n)] = ir / ops_done
            print(f"{op:16} {n:9} {counts[(op, n)]:8.1f} instructions per operation",
                  flush=True)
            if args.profile and op in ops and n in ("mirel", "bare"):
                profiles.setdefault(op, {})[n] = {
                    k: v / ops_done for k, v in per_function(out).items()}
    write(HERE / "instructions.md", counts, names, ops, profiles, variants, args, bulk, why)
    print(f"wrote {HERE / 'instructions.md'}")
    return 0


def write(path, counts, names, ops, profiles, variants, args, bulk, why):
    label = {"loop": "empty loop"} | {n: variants[n].label for n in names if n != "loop"}
    ver = subprocess.run(["valgrind", "--version"], capture_output=True, text=True).stdout.strip()
    shown = [n for n in names if n != "loop"]
    L = ["# Instructions per operation\n",
         f"- Command: `make bench-instructions{' BENCH_FAST=1' if args.fast else ''}` ({ver}, "
         f"`--tool=callgrind`); date {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M}"
         f" UTC; Python {sys.version.split()[0]}",
         f"- Workload `{args.workload}` ({args.keys} keys per pass, add_new registers the whole "
         f"vocabulary); each figure is the instructions counted while {PASSES} passes run "
         "(collection toggled on around them only), divided by their operations. It includes "
         "the `for` loop around the call; the `net` column subtracts the empty loop's count.",
         "- Statements as in `bench/results.md` (`obj.get_index(k)` against `d.get(k, -1)`, "
         "...).\n"]
    rows = []
    for op in ops:
        loop, m, b = (counts.get((op, n), 0.0) for n in ("loop", "mirel", "bare"))
        rows.append([op, f"{loop:.1f}", *(f"{counts[(op, n)]:.1f}" for n in shown),
                     f"{m / b:.3f}" if m and b else "-",
                     f"{(m - loop) / (b - loop):.3f}" if m and b > loop else "-"])
    L += table(["operation", "empty loop", *(label[n] for n in shown), "mirel / bare",
                "net mirel / net bare"], rows)
    L.append("The floor is about what a method of a custom type costs: the bare dict or list "
             "operation as the method of a C type (`bench/peer/floor.cpp`), reached through the "
             "interpreter's generic call path (CALL_NON_PY_GENERAL, `PyObject_Vectorcall`, the "
             "result check) where the runtime's calls of its own methods run inside the eval "
             "loop. floor - bare is the price of that path; mirel - floor what the module adds "
             "to it.\n")
    rows = []
    for op in ops:
        f, m, b = (counts.get((op, n)) for n in ("floor", "mirel", "bare"))
        if f and m and b:
            rows.append([op, f"{f - b:+.1f}", f"{m - f:+.1f}"])
    L += table(["operation", "floor - bare", "mirel - floor"], rows)
    if bulk or why:
        L.append("## Whole-sequence operations\n")
        L.append(f"Instructions per item of a {args.keys}-item stream of the same workload, in "
                 "stream order, counted as above over the statement of each candidate "
                 "(`bench/bulk.py`); the result of each pass is kept alive, so its freeing is "
                 "not counted." + (f" Not measured: {why}." if why else "") + "\n")
        targets = {(op, cand): (bases, lim) for op, cand, bases, lim in B.TARGETS}
        rows = []
        for op, c in bulk:
            bases, lim = targets.get((op, c.name), ((), None))
            base = min((counts[(op, b)] for b in bases if (op, b) in counts), default=None)
            rows.append([op, code(c.label), f"{counts[(op, c.name)]:.1f}",
                         f"{counts[(op, c.name)] / base:.2f} (<= {lim})" if base else ""])
        L += table(["operation", "statement", "instructions per item",
                    "/ fastest baseline (target)"], rows)
    if profiles:
        L.append("## Where mirel's instructions go\n")
        L.append("Self instructions per operation by function (callgrind_annotate), mirel "
                 "against the bare dict/list; functions under 0.5 per operation in both are "
                 "left out.\n")
    for op, by_variant in profiles.items():
        m, b = by_variant.get("mirel", {}), by_variant.get("bare", {})
        keys = sorted(set(m) | set(b), key=lambda k: -max(m.get(k, 0), b.get(k, 0)))
        L += [f"### {op}\n", f"Totals: mirel {counts[(op, 'mirel')]:.1f}, bare "
              f"{counts[(op, 'bare')]:.1f}.\n"]
        L += table(["mirel", "bare", "mirel - bare", "function (file)"], [
            [f"{m.get(k, 0):.1f}", f"{b.get(k, 0):.1f}", f"{m.get(k, 0) - b.get(k, 0):+.1f}",
             f"`{k}`"] for k in keys if max(m.get(k, 0), b.get(k, 0)) >= 0.5])
    path.write_text("\n".join(L))


if __name__ == "__main__":
    sys.exit(main())
