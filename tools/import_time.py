"""How long `import mirel.alphabet` takes, by the interpreter's own account.

    python tools/import_time.py [--runs N] [--module NAME] [--json]

Runs `python -X importtime -c "import NAME"` N times (default 21), each in a
fresh interpreter started in an empty directory with -I (so neither the
current directory nor PYTHON* variables change what is imported), and reads
the interpreter's import-time report: the cumulative time of the statement's
own entry, which includes every module it imported (`mirel`,
`mirel._version`, ...), but not the interpreter's start-up.  The median of
the runs is the figure; the first run, whose files the system may not have
cached yet, counts like the others.  Run it with the interpreter of the
installation to measure (the benchmark report runs it with its own).

The report: the median, the fastest and the slowest run in milliseconds,
and each module the import loaded with its median own and cumulative time;
--json prints the same as one JSON object.
"""

from __future__ import annotations

import argparse
import json
import re
import statistics
import subprocess
import sys
import tempfile

# "import time:       374 |       1218 |   mirel": self and cumulative
# microseconds, then the name indented by its depth in the import tree.
LINE = re.compile(r"^import time:\s+(\d+) \|\s+(\d+) \| (\s*)(\S+)\s*$")


def one_run(module: str, cwd: str) -> dict[str, tuple[int, int, int]]:
    """Module name -> (self us, cumulative us, depth) for the modules that
    `import module` loaded, in the order the report lists them."""
    result = subprocess.run(
        [sys.executable, "-I", "-X", "importtime", "-c", f"import {module}"],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=False,
    )
    if result.returncode != 0:
        sys.exit(f"import {module} failed:\n{result.stderr}")
    entries: list[tuple[str, int, int, int]] = []
    for line in result.stderr.splitlines():
        match = LINE.match(line)
        if match:
            own, total, indent, name = match.groups()
            entries.append((name, int(own), int(total), len(indent) // 2))
    # The statement's own entry is the last top-level one named after it;
    # what it imported is listed, deeper, just before it.
    for end in range(len(entries) - 1, -1, -1):
        if entries[end][0] == module and entries[end][3] == 0:
            break
    else:
        sys.exit(f"no import-time entry for {module}:\n{result.stderr}")
    start = end
    while start > 0 and entries[start - 1][3] > 0:
        start -= 1
    return {name: (own, total, depth) for name, own, total, depth in entries[start : end + 1]}


def measure(module: str, runs: int) -> dict[str, object]:
    with tempfile.TemporaryDirectory() as cwd:
        samples = [one_run(module, cwd) for _ in range(runs)]
    totals = [sample[module][1] / 1000 for sample in samples]
    names = list(samples[-1])
    return {
        "module": module,
        "python": sys.executable,
        "runs": runs,
        "median_ms": statistics.median(totals),
        "min_ms": min(totals),
        "max_ms": max(totals),
        "modules": [
            {
                "name": name,
                "depth": samples[-1][name][2],
                "self_ms": statistics.median(s[name][0] for s in samples if name in s) / 1000,
                "cumulative_ms": statistics.median(s[name][1] for s in samples if name in s) / 1000,
            }
            for name in names
        ],
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--module", default="mirel.alphabet")
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    report = measure(args.module, args.runs)
    if args.json:
        print(json.dumps(report, indent=2))
        return 0
    print(
        f"import {args.module}: {report['median_ms']:.2f} ms median of {args.runs} runs "
        f"({report['min_ms']:.2f} to {report['max_ms']:.2f} ms), {sys.executable}"
    )
    for entry in report["modules"]:
        print(
            f"  {'  ' * entry['depth']}{entry['name']:<{28 - 2 * entry['depth']}}"
            f" self {entry['self_ms']:6.2f} ms   cumulative {entry['cumulative_ms']:6.2f} ms"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
