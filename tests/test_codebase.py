"""Checks on the source tree and the built extension itself."""

import pathlib
import shutil
import subprocess

import pytest

import mirel.alphabet

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted((ROOT / "src" / "ext").glob("*.[ch]pp"))


@pytest.mark.skipif(shutil.which("clang-format") is None, reason="clang-format not installed")
def test_cxx_sources_are_formatted():
    assert SOURCES
    result = subprocess.run(
        ["clang-format", "--dry-run", "--Werror", *map(str, SOURCES)],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr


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
