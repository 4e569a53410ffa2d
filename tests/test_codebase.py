"""Checks on the built extension itself.

The source tree's own checks (clang-format, clang-tidy, the workflow files)
are `make lint`, which `make test` runs before this suite.
"""

import importlib
import importlib.util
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


def test_private_runtime_reads_live_in_one_header():
    # Every private call and every read of a runtime field that no function
    # gives goes through common/private_layout.hpp, behind its check at
    # import; a use anywhere else would bypass both.
    private = re.compile(
        r"\b_Py[A-Z]\w*\s*\(|->\s*(?:ma_used|ma_keys|allocated|tp_dict|lv_tag|ob_digit)\b"
        r"|\bPyASCIIObject\b|\b_PyLong_\w+"
    )
    found = []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        if path.stem == "private_layout":
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//", 1)[0]
            if private.search(code):
                found.append(f"{path.relative_to(SRC)}:{number}: {line.strip()}")
    assert found == []


MK = pathlib.Path(__file__).resolve().parent.parent / "mk"


@pytest.fixture(scope="module")
def symbol_checker():
    if not (MK / "check_symbol_versions.py").is_file():
        pytest.skip("needs the source tree")
    spec = importlib.util.spec_from_file_location("check_symbol_versions", MK / "check_symbol_versions.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    "platform, allowed",
    [
        ("manylinux2014_x86_64.manylinux_2_17_x86_64", True),
        ("manylinux_2_5_x86_64.manylinux1_x86_64", True),
        ("manylinux_2_24_x86_64", False),
        ("manylinux_2_17_x86_64.manylinux_2_28_x86_64", True),  # the lowest tag counts
        ("linux_x86_64", False),
    ],
)
def test_wheel_tag_is_manylinux2014_or_lower(symbol_checker, platform, allowed):
    glibc = symbol_checker.tag_glibc(f"mirel-0.1.0-cp313-cp313-{platform}.whl")
    assert (glibc is not None and glibc <= (2, 17)) == allowed


def test_symbol_versions_above_manylinux2014_are_named(symbol_checker):
    found = {
        "GLIBC_2.2.5": ["memcpy"],
        "GLIBCXX_3.4.19": ["std::chrono::_V2::steady_clock::now()"],
        "GLIBCXX_3.4.20": ["std::__throw_out_of_range_fmt(char const*, ...)"],
        "GLIBC_2.34": ["pthread_create"],
        "CXXABI_1.3.7": [],
    }
    problems = symbol_checker.too_new(found)
    assert len(problems) == 2
    assert problems[0].startswith("GLIBCXX_3.4.20") and "__throw_out_of_range_fmt" in problems[0]
    assert problems[1].startswith("GLIBC_2.34") and "pthread_create" in problems[1]


@pytest.mark.skipif(shutil.which("objdump") is None, reason="binutils not installed")
@pytest.mark.parametrize("module", ["mirel.alphabet", "mirel._bulk"])
def test_modules_need_no_symbol_version_above_manylinux2014(symbol_checker, module):
    # What make dist checks on the wheel, checked on every build: a library
    # call that needs a newer glibc or C++ runtime raises the wheel's tag.
    dump = subprocess.run(
        ["objdump", "-T", "-C", importlib.import_module(module).__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    if "__asan_init" in dump:
        pytest.skip("a sanitizer build (with the C++ library's assertions), which no wheel ships")
    found = {}
    for line in dump.splitlines():
        m = re.search(r"\*UND\*\s+\S+\s+(?:\(([A-Z]+_[\d.]+)\)|([A-Z]+_[\d.]+))\s+(.*)$", line)
        if m:
            found.setdefault(m.group(1) or m.group(2), []).append(m.group(3))
    assert found, dump
    assert symbol_checker.too_new(found) == []
