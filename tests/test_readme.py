"""The README's examples run as written and type-check under mypy --strict.

Every ```python block is a program of its own: it is saved to a file and run
with the interpreter of the test run, so what a reader copies is what is
tested.  The asserts in the blocks are the expectations.  A ```text output
block shows what the python block before it prints, and is compared with it.
"""

import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from probes import type_checker_env

README = Path(__file__).resolve().parent.parent / "README.md"

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.DOTALL | re.MULTILINE)

# The worked example starts worker processes with "spawn"; that is a few
# interpreter start-ups, not a reason to wait forever on a hung pool.
RUN_TIMEOUT = 120


@dataclass
class Block:
    line: int
    code: str
    output: str | None  # what the block prints, when the README shows it

    @property
    def name(self) -> str:
        return f"readme_line_{self.line}"


def python_blocks(text: str) -> list[Block]:
    blocks: list[Block] = []
    for match in FENCE.finditer(text):
        info = match.group(1).split()
        body = match.group(2)
        line = text.count("\n", 0, match.start()) + 1
        if info[:1] == ["python"]:
            blocks.append(Block(line, body, None))
        elif info == ["text", "output"]:
            assert blocks, f"README.md:{line}: an output block must follow a python block"
            assert blocks[-1].output is None, f"README.md:{line}: two output blocks for one example"
            blocks[-1].output = body
    return blocks


BLOCKS = python_blocks(README.read_text(encoding="utf-8")) if README.exists() else []


def test_readme_has_examples():
    # Guards the extraction itself: a changed fence style would otherwise
    # turn every example test below into nothing.
    assert README.exists()
    assert BLOCKS, "no ```python blocks found in README.md"
    assert any(block.output is not None for block in BLOCKS)


@pytest.mark.parametrize("block", BLOCKS, ids=lambda b: b.name)
def test_example_runs(block, tmp_path):
    script = tmp_path / f"{block.name}.py"
    script.write_text(block.code, encoding="utf-8")
    # -I: neither the current directory nor PYTHON* variables may change
    # which mirel is imported; the block sees only the installation.
    result = subprocess.run(
        [sys.executable, "-I", str(script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
    )
    assert result.returncode == 0, f"README.md:{block.line} failed:\n{result.stderr}"
    if block.output is not None:
        assert result.stdout == block.output


@pytest.mark.typing
def test_examples_type_check(tmp_path):
    pytest.importorskip("mypy")
    sources = tmp_path / "src"
    sources.mkdir()
    for block in BLOCKS:
        (sources / f"{block.name}.py").write_text(block.code, encoding="utf-8")
    # --strict includes --warn-unused-ignores: a "type: ignore" in the README
    # that mypy no longer needs fails here, so the comments that say which
    # misuse the stubs catch stay true.
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(sources),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=type_checker_env(),
    )
    assert result.returncode == 0, result.stdout + result.stderr
