"""Fails unless every action the workflows use is pinned to a commit.

    python mk/check_action_pins.py WORKFLOW.yml ...

A tag or a branch (`@v4`, `@release/v1`) names whatever its owner points it
at next, and the code behind it runs with the job's token; a full 40-digit
commit does not move.  Each pin carries the release it stands for as a
comment (`@<commit> # v4.2.2`), so a reader and an update tool can tell which
one it is.  Actions of this repository (`./...`) need no pin; a container
image (`docker://`) is pinned by its digest.
"""

import re
import sys

USES = re.compile(r"^\s*(?:-\s+)?uses:\s*(?P<value>[^#\s]+)\s*(?:#\s*(?P<comment>.*))?$")
PINNED = re.compile(r"^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+(?:/[^@\s]+)?@[0-9a-f]{40}$")
DIGEST = re.compile(r"^docker://[^@\s]+@sha256:[0-9a-f]{64}$")


def problems(path: str) -> list[str]:
    found = []
    with open(path, encoding="utf-8") as workflow:
        for number, line in enumerate(workflow, 1):
            match = USES.match(line)
            if not match:
                if re.match(r"^\s*(?:-\s+)?uses:", line):
                    found.append(f"{path}:{number}: cannot read this 'uses:' line")
                continue
            value = match.group("value").strip("'\"")
            if value.startswith("./") or DIGEST.match(value):
                continue
            if not PINNED.match(value):
                found.append(f"{path}:{number}: {value} is not pinned to a 40-digit commit")
            elif not (match.group("comment") or "").strip():
                found.append(f"{path}:{number}: {value}: say which release the commit is (# vX.Y.Z)")
    return found


def main(paths: list[str]) -> int:
    if not paths:
        print("error: no workflow files given", file=sys.stderr)
        return 2
    found = [problem for path in paths for problem in problems(path)]
    if found:
        print("action-pins: FAILED\n  " + "\n  ".join(found), file=sys.stderr)
        return 1
    print(f"action-pins: every action in {len(paths)} workflow files pinned to a commit")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
