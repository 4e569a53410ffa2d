"""The symbol versions a wheel's extension modules need, against manylinux2014.

    python mk/check_symbol_versions.py WHEEL...

A module that needs a newer symbol version of the C library or the C++
runtime than a manylinux policy allows only loads on systems of that policy
or newer, and auditwheel then gives the wheel a higher tag.  This reads the
version needs (.gnu.version_r) of every .so in each wheel and fails, naming
the symbols behind each version too new, when any needs more than
manylinux2014 (PEP 599) allows; it also fails when the wheel's tag is above
it.  pyelftools comes with auditwheel.
"""

from __future__ import annotations

import io
import re
import sys
import zipfile
from pathlib import Path

# The newest version of each namespace that manylinux2014 allows (PEP 599).
LIMITS = {
    "GLIBC": (2, 17),
    "GLIBCXX": (3, 4, 19),
    "CXXABI": (1, 3, 7),
    "GCC": (4, 8, 0),
}
MAX_GLIBC = LIMITS["GLIBC"]


def parse(version: str) -> tuple[str, tuple[int, ...]] | None:
    """('GLIBCXX', (3, 4, 20)) for 'GLIBCXX_3.4.20'; None for other names."""
    m = re.fullmatch(r"([A-Z]+)_(\d+(?:\.\d+)*)", version)
    if not m:
        return None
    return m.group(1), tuple(int(p) for p in m.group(2).split("."))


def needs(data: bytes) -> dict[str, list[str]]:
    """Each version the ELF image needs, with the dynamic symbols that need it."""
    from elftools.elf.elffile import ELFFile  # auditwheel's; the tests need only the rest

    elf = ELFFile(io.BytesIO(data))
    verneed = elf.get_section_by_name(".gnu.version_r")
    versym = elf.get_section_by_name(".gnu.version")
    dynsym = elf.get_section_by_name(".dynsym")
    if verneed is None:
        return {}
    by_index = {}
    for _, auxiliaries in verneed.iter_versions():
        for aux in auxiliaries:
            by_index[aux["vna_other"]] = aux.name
    found: dict[str, list[str]] = {name: [] for name in by_index.values()}
    if versym is not None and dynsym is not None:
        for i, symbol in enumerate(dynsym.iter_symbols()):
            name = by_index.get(versym.get_symbol(i)["ndx"])
            if name is not None and symbol["st_shndx"] == "SHN_UNDEF":
                found[name].append(symbol.name)
    return found


def too_new(found: dict[str, list[str]]) -> list[str]:
    problems = []
    for version, symbols in sorted(found.items()):
        parsed = parse(version)
        if parsed is None or parsed[0] not in LIMITS:
            continue
        namespace, number = parsed
        if number > LIMITS[namespace]:
            allowed = ".".join(map(str, LIMITS[namespace]))
            problems.append(f"{version} (manylinux2014 allows {namespace}_{allowed}) for "
                            + (", ".join(sorted(symbols)) or "no symbol named"))
    return problems


def tag_glibc(wheel: str) -> tuple[int, int] | None:
    """The lowest glibc that the wheel's platform tags name, or None."""
    platforms = Path(wheel).name[: -len(".whl")].split("-")[-1].split(".")
    versions = []
    for tag in platforms:
        if m := re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag):
            versions.append((int(m.group(1)), int(m.group(2))))
        elif re.fullmatch(r"manylinux1_\w+", tag):
            versions.append((2, 5))
        elif re.fullmatch(r"manylinux2010_\w+", tag):
            versions.append((2, 12))
        elif re.fullmatch(r"manylinux2014_\w+", tag):
            versions.append((2, 17))
    return min(versions, default=None)


def check(wheel: str) -> list[str]:
    problems = []
    glibc = tag_glibc(wheel)
    if glibc is None or glibc > MAX_GLIBC:
        problems.append(f"{Path(wheel).name}: the tag is not manylinux2014 or lower")
    with zipfile.ZipFile(wheel) as z:
        modules = [n for n in z.namelist() if n.endswith(".so")]
        if not modules:
            problems.append(f"{Path(wheel).name}: no extension module in it")
        for name in modules:
            found = needs(z.read(name))
            for problem in too_new(found):
                problems.append(f"{name} needs {problem}")
            newest: dict[str, tuple[int, ...]] = {}
            for parsed in filter(None, map(parse, found)):
                newest[parsed[0]] = max(newest.get(parsed[0], parsed[1]), parsed[1])
            shown = ", ".join(f"{k}_{'.'.join(map(str, v))}" for k, v in sorted(newest.items()))
            print(f"check_symbol_versions: {name} needs at most {shown or 'no versioned symbol'}")
    return problems


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    problems = [p for wheel in argv for p in check(wheel)]
    for problem in problems:
        print(f"check_symbol_versions: FAILED: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
