"""Checks on the built extension itself.

The source tree's own checks (clang-format, clang-tidy, the workflow files)
are `make lint`, which `make test` runs before this suite.
"""

import importlib
import pathlib
import re
import shutil
import subprocess

import pytest


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
@pytest.mark.parametrize("module, entry", [("mirel.alphabet", "PyInit_alphabet"), ("mirel._bulk", "PyInit__bulk")])
def test_only_the_entry_point_is_exported(module, entry):
    # The common static library is linked into both, hidden.
    result = subprocess.run(
        ["nm", "-D", "--defined-only", importlib.import_module(module).__file__],
        capture_output=True,
        text=True,
        check=True,
    )
    # Text (T), data (D, B, R) and weak (W, V) definitions; absolute
    # symbols such as version tags are not code of ours.
    exported = {
        line.split()[-1]
        for line in result.stdout.splitlines()
        if len(line.split()) == 3 and line.split()[1] in "TDBRWVi"
    }
    assert exported == {entry}


SRC = pathlib.Path(__file__).resolve().parent.parent / "src"


def includes(path):
    """The folders under src/ of the sources `path` includes."""
    found = set()
    for target in re.findall(r'^#include "([^"]+)"', path.read_text(encoding="utf-8"), flags=re.MULTILINE):
        found.add((path.parent / target).resolve().parent.name)
    return found


@pytest.mark.skipif(not SRC.is_dir(), reason="needs the source tree")
def test_folders_name_the_modules_and_what_they_share():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert folders == {"alphabet", "bulk", "common", "mirel"}
    # Each module uses what both share and nothing of the other; the shared
    # part uses nothing of either.
    allowed = {"alphabet": {"alphabet", "common"}, "bulk": {"bulk", "common"}, "common": {"common"}}
    for folder, may in allowed.items():
        for path in sorted((SRC / folder).iterdir()):
            assert includes(path) <= may, path
    # The instance record is declared once, where both modules read it.
    declaring = [
        p.relative_to(SRC).as_posix()
        for p in SRC.rglob("*.[ch]pp")
        if re.search(r"PyObject_HEAD\s+int32_t", p.read_text(encoding="utf-8"))
    ]
    assert declaring == ["common/record.hpp"]


ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = sorted((ROOT / "docs").glob("*.md"))


def link_targets(text: str) -> list[str]:
    """The targets of a Markdown page's links and images, code left out."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.DOTALL | re.MULTILINE)
    text = re.sub(r"`[^`\n]*`", "", text)
    targets = re.findall(r"\]\(\s*<?([^)\s>]+)", text)
    targets += re.findall(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?\s*$", text, flags=re.MULTILINE)
    targets += re.findall(r"""\b(?:src|href)\s*=\s*["']([^"']+)""", text)
    return targets


def test_readme_links_only_absolute_urls():
    # The README is the package's long description: on an index page a
    # relative link or image (a file of the repository, an anchor of the
    # rendered page) points nowhere.
    targets = link_targets(README.read_text(encoding="utf-8"))
    assert [t for t in targets if not re.match(r"https?://", t)] == []


def heading_anchors(page: pathlib.Path) -> set[str]:
    """The anchors the repository's web view gives a page's headings."""
    text = re.sub(r"^```.*?^```", "", page.read_text(encoding="utf-8"), flags=re.DOTALL | re.MULTILINE)
    return {
        re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        for heading in re.findall(r"^#+ (.*)$", text, flags=re.MULTILINE)
    }


def repository_urls() -> tuple[str, ...]:
    import tomllib

    repository = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["urls"]["Repository"]
    owner_name = repository.removeprefix("https://github.com/")
    return (
        f"{repository}/blob/main/",
        f"{repository}/tree/main/",
        f"https://raw.githubusercontent.com/{owner_name}/main/",
    )


@pytest.mark.skipif(not (ROOT / "pyproject.toml").exists(), reason="needs the source tree")
@pytest.mark.parametrize("page", [README, *DOCS], ids=lambda p: p.relative_to(ROOT).as_posix())
def test_links_reach_files_and_headings(page):
    # Pages move and headings get reworded: a link into the repository, by
    # URL from the README or relative between the pages, must still name a
    # file of the tree, and an anchor a heading of that page.
    prefixes = repository_urls()
    broken = []
    for target in link_targets(page.read_text(encoding="utf-8")):
        if prefix := next((p for p in prefixes if target.startswith(p)), None):
            path, _, anchor = target.removeprefix(prefix).partition("#")
            file = ROOT / path
        elif re.match(r"[a-z]+:", target):
            continue  # outside the repository
        else:
            path, _, anchor = target.partition("#")
            file = (page.parent / path).resolve() if path else page
        if not file.exists():
            broken.append(f"{target}: no such file")
        elif anchor and file.suffix == ".md" and anchor not in heading_anchors(file):
            broken.append(f"{target}: no such heading")
    assert broken == []
