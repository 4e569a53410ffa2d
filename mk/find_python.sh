#!/usr/bin/env bash
# Finds the CPython 3.13 that the Makefile makes its virtualenvs with.
#
#   mk/find_python.sh            prints the first usable interpreter, or nothing
#   mk/find_python.sh -v         the same, and says on stderr why each
#                                candidate before it was passed over
#   mk/find_python.sh --check PY exits 0 when PY is usable, else says why
#
# Usable means: CPython 3.13 with the GIL, the venv and ensurepip modules
# (a venv with pip in it) and the C headers (Python.h, to build the module).
# A system can carry an interpreter that runs but has neither: Debian's
# /usr/bin/python3.13 without python3.13-venv and python3.13-dev, which the
# python:3.13 container images hold beside their own /usr/local/bin one.
# Such an interpreter is passed over, not taken and failed with later.
#
# Candidates, in order: /usr/bin/python3.13, /usr/local/bin/python3.13, the
# newest 3.13 under pyenv, python3.13 on PATH.  PYTHON_CANDIDATES (a list
# separated by spaces) replaces them.
set -uo pipefail

probe='
import importlib, os, sys, sysconfig
problems = []
if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 13):
    problems.append(f"is {sys.implementation.name} {sys.version.split()[0]}, not CPython 3.13")
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    problems.append("is the free-threaded build")
for name in ("venv", "ensurepip"):
    try:
        importlib.import_module(name)
    except ImportError:
        problems.append(f"has no {name} module")
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    problems.append("has no C headers (Python.h)")
print("; ".join(problems) if problems else sys.version.split()[0])
sys.exit(1 if problems else 0)
'

# check PY: prints the version (usable) or what is missing, and says which.
check() {
    local out
    if ! out=$("$1" -c "$probe" 2>&1); then
        echo "${out:-does not run}"
        return 1
    fi
    echo "$out"
}

candidates() {
    if [ -n "${PYTHON_CANDIDATES:-}" ]; then
        printf '%s\n' $PYTHON_CANDIDATES
        return
    fi
    echo /usr/bin/python3.13
    echo /usr/local/bin/python3.13
    local root
    for root in "$(pyenv root 2>/dev/null)" "${PYENV_ROOT:-}" "$HOME/.pyenv"; do
        [ -n "$root" ] || continue
        ls -d "$root"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -V -r
    done
    command -v python3.13 2>/dev/null
}

case "${1:-}" in
--check)
    if out=$(check "$2"); then
        echo "python: $2 (CPython $out)"
        exit 0
    fi
    echo "error: $2 $out; pass PYTHON=/path/to/python3.13 with venv and headers" >&2
    exit 1
    ;;
-v) verbose=1 ;;
*) verbose= ;;
esac

seen=" "
while read -r cand; do
    [ -n "$cand" ] && [ -x "$cand" ] || continue
    case "$seen" in *" $cand "*) continue ;; esac
    seen="$seen$cand "
    if out=$(check "$cand"); then
        echo "$cand"
        exit 0
    fi
    [ -z "$verbose" ] || echo "python: passed over $cand: it $out" >&2
done < <(candidates)
exit 0
