"""Fails unless every distribution in this interpreter's environment is
pinned, at the version installed, by the constraints file given.

    python mk/check_pinned.py CONSTRAINTS

The project itself is not a dependency and is left out.
"""

import importlib.metadata
import re
import sys


def normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def main() -> int:
    pins: dict[str, str] = {}
    with open(sys.argv[1], encoding="utf-8") as constraints:
        for line in constraints:
            line = line.split("#", 1)[0].strip()
            if line:
                name, sep, version = line.partition("==")
                if not sep:
                    sys.exit(f"{sys.argv[1]}: not an exact pin: {line!r}")
                pins[normalized(name)] = version.strip()
    unpinned = []
    for dist in importlib.metadata.distributions():
        name = normalized(dist.metadata["Name"])
        if name != "mirel" and pins.get(name) != dist.version:
            unpinned.append(f"{name}=={dist.version} (pinned: {pins.get(name, 'no')})")
    if unpinned:
        print(
            f"error: {sys.prefix} holds what {sys.argv[1]} does not pin; "
            "run 'make constraints':\n  " + "\n  ".join(sorted(unpinned)),
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
