"""Checks on the built extension itself.

The source tree's own checks (clang-format, clang-tidy, the workflow files)
are `make lint`, which `make test` runs before this suite.
"""

import pathlib
import re
import shutil
import subprocess

import pytest

import mirel.alphabet

@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
def test_only_the_entry_point_is_exported():
    result = subprocess.run(
        ["nm", "-D", "--defined-only", mirel.alphabet.__file__],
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
    assert exported == {"PyInit_alphabet"}


README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_links_only_absolute_urls():
    # The README is the package's long description: on an index page a
    # relative link or image (a file of the repository, an anchor of the
    # rendered page) points nowhere.
    text = README.read_text(encoding="utf-8")
    text = re.sub(r"^```.*?^```", "", text, flags=re.DOTALL | re.MULTILINE)
    text = re.sub(r"`[^`\n]*`", "", text)
    targets = re.findall(r"\]\(\s*<?([^)\s>]+)", text)
    targets += re.findall(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?\s*$", text, flags=re.MULTILINE)
    targets += re.findall(r"""\b(?:src|href)\s*=\s*["']([^"']+)""", text)
    assert [t for t in targets if not re.match(r"https?://", t)] == []
