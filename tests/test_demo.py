"""The token demo, run as a user runs it, on a folder small enough to count by hand."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[1] / "examples" / "tokens_demo.py"


def run_demo(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(DEMO), *args],
        capture_output=True,
        text=True,
        timeout=300,
    )


def figure(output: str, label: str) -> int:
    match = re.search(rf"^\s*{label}\s+([\d,]+)\b", output, re.MULTILINE)
    assert match, f"no {label!r} line in:\n{output}"
    return int(match.group(1).replace(",", ""))


@pytest.fixture
def sources(tmp_path: Path) -> Path:
    # 9 tokens: x = 1 NEWLINE x = x NEWLINE ENDMARKER('')
    (tmp_path / "a.py").write_text("x = 1\nx = x\n")
    # 12 tokens, 7 of them new: def f ( ) : and the INDENT text '    ' and return;
    # a subfolder, so the walk has to recurse.
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "b.py").write_text("def f():\n    return x\n")
    # Two files that do not tokenize: a made-up encoding, and a string that
    # never ends after a valid first line, whose tokens must not be counted.
    (tmp_path / "bad_coding.py").write_bytes(b"# -*- coding: nope -*-\nx = 1\n")
    (tmp_path / "pkg" / "open_string.py").write_text('y = 2\ns = """\n')
    (tmp_path / "notes.txt").write_text("not python = 3\n")
    return tmp_path


def test_figures_of_a_small_folder(sources: Path) -> None:
    done = run_demo(str(sources))
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert figure(out, "files") == 2
    assert figure(out, "skipped files") == 2
    assert figure(out, "tokens") == 21
    assert figure(out, "distinct symbols") == 12
    assert "FAILED" not in out


@pytest.mark.parametrize("make", ["missing", "empty"])
def test_nothing_to_read_is_a_usage_error(tmp_path: Path, make: str) -> None:
    target = tmp_path / "src"
    if make == "empty":
        target.mkdir()
    done = run_demo(str(target))
    assert done.returncode == 2
    assert "error:" in done.stderr


def test_the_benchmark_counts_the_demo_s_tokens(monkeypatch: pytest.MonkeyPatch) -> None:
    # The benchmarks' `tokens` workload and the demo's default run read the
    # standard library through one reader: their figures must agree.
    path = DEMO.parents[1] / "bench" / "workloads.py"
    spec = importlib.util.spec_from_file_location("bench_workloads", path)
    assert spec is not None and spec.loader is not None
    workloads = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, spec.name, workloads)
    monkeypatch.setattr(sys, "path", list(sys.path))
    spec.loader.exec_module(workloads)
    work = workloads.make("tokens", probe_count=1)
    done = run_demo("--no-progress")
    assert done.returncode == 0, done.stdout + done.stderr
    assert figure(done.stdout, "tokens") == len(work.stream)
    assert figure(done.stdout, "distinct symbols") == len(work.vocab)
