"""The examples of the README and of every page in docs/ run as written and
type-check under mypy --strict.

Every ```python block is a program of its own: it is saved to a file and run
with the interpreter of the test run, so what a reader copies is what is
tested.  The asserts in the blocks are the expectations.  A ```text output
block shows what the python block before it prints, and is compared with it.
Other blocks (shell commands, text) are not run.

A block that imports a package the suite can do without (NumPy, pyarrow,
Dask) is skipped where that package is not installed; one that starts a
local Dask cluster is a `cluster` case, as the suite's own cluster tests are.
"""

import ast
import importlib.util
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from probes import type_checker_env

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.DOTALL | re.MULTILINE)

# The worked example starts worker processes with "spawn", the Dask page a
# local cluster: a few interpreter start-ups, not a reason to wait forever on
# a hung pool.
RUN_TIMEOUT = 120

# mirel.dask imports both; `import mirel` alone imports neither.
PACKAGE_NEEDS = {"mirel.dask": ("dask", "distributed")}
# Calls that start worker processes of a Dask cluster.
CLUSTER_CALLS = {"local_cluster", "LocalCluster"}


@dataclass
class Block:
    page: str  # the page's path in the repository
    line: int
    code: str
    output: str | None  # what the block prints, when the page shows it

    @property
    def where(self) -> str:
        return f"{self.page}:{self.line}"

    @property
    def name(self) -> str:
        # A module name, for mypy: docs/api.md:40 -> docs_api_line_40.
        return re.sub(r"\W", "_", self.page.removesuffix(".md").lower()) + f"_line_{self.line}"

    def imported(self) -> set[str]:
        names: set[str] = set()
        for node in ast.walk(ast.parse(self.code, self.where)):
            if isinstance(node, ast.Import):
                names.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module:
                names.add(node.module)
                names.update(f"{node.module}.{alias.name}" for alias in node.names)
        return names

    def needs(self) -> set[str]:
        """The packages beyond the standard library and mirel it imports."""
        out: set[str] = set()
        for name in self.imported():
            out.update(PACKAGE_NEEDS.get(name, ()))
            top = name.partition(".")[0]
            if top != "mirel" and top not in sys.stdlib_module_names:
                out.add(top)
        return out

    def missing(self) -> list[str]:
        return sorted(n for n in self.needs() if importlib.util.find_spec(n) is None)

    def starts_cluster(self) -> bool:
        tree = ast.parse(self.code, self.where)
        return any(
            (isinstance(n, ast.Name) and n.id in CLUSTER_CALLS)
            or (isinstance(n, ast.Attribute) and n.attr in CLUSTER_CALLS)
            for n in ast.walk(tree)
        )


def python_blocks(page: str, text: str) -> list[Block]:
    blocks: list[Block] = []
    for match in FENCE.finditer(text):
        info = match.group(1).split()
        body = match.group(2)
        line = text.count("\n", 0, match.start()) + 1
        if info[:1] == ["python"]:
            blocks.append(Block(page, line, body, None))
        elif info == ["text", "output"]:
            assert blocks, f"{page}:{line}: an output block must follow a python block"
            assert blocks[-1].output is None, f"{page}:{line}: two output blocks for one example"
            blocks[-1].output = body
    return blocks


def page_name(path: Path) -> str:
    return path.relative_to(ROOT).as_posix()


BLOCKS = [
    block
    for path in PAGES
    if path.exists()
    for block in python_blocks(page_name(path), path.read_text(encoding="utf-8"))
]


def test_pages_have_examples():
    # Guards the extraction itself: a changed fence style would otherwise
    # turn every example test below into nothing.
    assert (ROOT / "README.md").exists()
    assert len(PAGES) > 1, "no pages in docs/"
    for path in PAGES:
        page = page_name(path)
        text = path.read_text(encoding="utf-8")
        fences = len(re.findall(r"^```python\b", text, flags=re.MULTILINE))
        assert len([b for b in BLOCKS if b.page == page]) == fences, page
    readme = [b for b in BLOCKS if b.page == "README.md"]
    assert readme, "no ```python block in README.md"
    assert any(block.output is not None for block in BLOCKS)


def example_params():
    return [
        pytest.param(block, id=block.name, marks=[pytest.mark.cluster] if block.starts_cluster() else [])
        for block in BLOCKS
    ]


@pytest.mark.parametrize("block", example_params())
def test_example_runs(block, tmp_path):
    if missing := block.missing():
        pytest.skip(f"{block.where} needs {', '.join(missing)}")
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
    assert result.returncode == 0, f"{block.where} failed:\n{result.stderr}"
    if block.output is not None:
        assert result.stdout == block.output, block.where


# pyarrow ships no type information: the pages import it as a user's program
# does, without an ignore comment on every import.
MYPY_CONFIG = """\
[mypy]
[mypy-pyarrow.*]
ignore_missing_imports = True
"""


@pytest.mark.typing
def test_examples_type_check(tmp_path):
    pytest.importorskip("mypy")
    sources = tmp_path / "src"
    sources.mkdir()
    checked = [block for block in BLOCKS if not block.missing()]
    for block in checked:
        (sources / f"{block.name}.py").write_text(block.code, encoding="utf-8")
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG, encoding="utf-8")
    # --strict includes --warn-unused-ignores: a "type: ignore" in a page
    # that mypy no longer needs fails here, so the comments that say which
    # misuse the stubs catch stay true.
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--config-file",
            str(config),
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
