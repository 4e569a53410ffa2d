"""The type stubs match the built module, and the module explains itself.

stubtest imports the installed package and compares every name, signature
and attribute with its stubs (``mirel/__init__.pyi``, ``alphabet.pyi``,
``_bulk.pyi``); mypy --strict checks the examples and a table of snippets
against the same stubs.  Both run through the interpreter of the test run, so
they see the installation under test (the development virtualenv, or the
fresh one that the wheel was installed into).
"""

import inspect
import pydoc
import subprocess
import sys
from importlib import resources
from pathlib import Path

import pytest

# mypy's own work, in Python: the sanitizer run leaves it out.
pytestmark = pytest.mark.typing

from mirel.alphabet import Alphabet
from probes import type_checker_env

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Method name -> the parameter list that inspect.signature shows on the class.
SIGNATURES = {
    "get_symbol": "(self, index)",
    "get_index": "(self, symbol)",
    "add_symbol": "(self, symbol)",
    "__getstate__": "(self)",
    "__setstate__": "(self, state)",
    "__is_equal__": "(self, other)",
}


def run_tool(args, cwd):
    # An empty directory as the working directory: no mypy configuration and
    # no source tree next to it can change what is checked.
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        env=type_checker_env(),
    )


@pytest.fixture
def mypy():
    return pytest.importorskip("mypy")


def test_stubs_are_installed():
    # PEP 561: without py.typed next to it, type checkers ignore the stub.
    package = resources.files("mirel")
    assert package.joinpath("py.typed").is_file()
    assert package.joinpath("alphabet.pyi").is_file()


def test_stubtest_clean(mypy, tmp_path):
    # The whole package: stubtest checks its submodules too.
    result = run_tool(["mypy.stubtest", "mirel"], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_mypy_strict(mypy, tmp_path):
    if not any(EXAMPLES.glob("*.py")):
        pytest.skip(f"no examples in {EXAMPLES}")
    result = run_tool(
        ["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(EXAMPLES)],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


# The stubs must reject what fails at run time and accept what works.  Each
# snippet is the body of a function of its own; the expected mypy error code
# (None: no error) is part of the case.
STUB_CASES = [
    ("a.add_symbol([1])", "arg-type"),
    ("a.add_symbol(Alphabet())", "arg-type"),
    ("a.get_symbol('0')", "arg-type"),
    ("a < a", "operator"),
    ("a.symbols.append(1)", "union-attr"),
    ("a.get_symbol(0).upper()", "union-attr"),
    ("a.length = 'x'", "assignment"),
    ("a.indexes = {'x': 'y'}", "dict-item"),
    ("n: int = a.add_symbol('x') + a.get_index('x') + a.length", None),
    ("a.length = 2.0", None),
    ("a.get_symbol(True)", None),
    ("a.__setstate__(a.__getstate__())", None),
    ("a.__setstate__([1, {}, []])", None),
    ("b: bool = a == Alphabet()", None),
    ("a.indexes = None; a.symbols = []", None),
    ("s = a.get_symbol(0); s is None or s.upper()", None),
    # The bulk functions
    ("encode(a, [[1]])", "list-item"),
    ("encode(a, 'ab', 1)", "call-arg"),
    ("lookup(a, ['x'], default='unk')", "arg-type"),
    ("decode(a, ['0'])", "list-item"),
    ("decode(a, [0])[0] + 1", "operator"),  # a symbol or None
    ("s = decode(a, [0], default='')[0]; s is None", None),
    ("n: int = encode(a, 'ab')[0] + lookup(a, ('a', 'b'), -1)[1]", None),
    ("decode(a, array.array('q', [0]), default='?')", None),
    ("decode(a, memoryview(b'0'), None)", None),
    ("decode(a, range(3), default=0)", None),
    ("encode(a, (a.symbols or []))", None),
]


@pytest.fixture(scope="module")
def stub_report(tmp_path_factory):
    """mypy's error codes by snippet: one run of mypy for the whole table."""
    pytest.importorskip("mypy")
    tmp = tmp_path_factory.mktemp("stub_cases")
    lines = ["import array", "from mirel import decode, encode, lookup", "from mirel.alphabet import Alphabet"]
    where = {}
    for number, (snippet, _) in enumerate(STUB_CASES):
        lines.append(f"def case_{number}(a: Alphabet) -> None:")
        lines.append(f"    {snippet}")
        where[len(lines)] = snippet
    source = tmp / "use.py"
    source.write_text("\n".join(lines) + "\n")
    result = run_tool(
        ["mypy", "--strict", "--show-error-codes", "--cache-dir", str(tmp / "cache"), str(source)],
        cwd=tmp,
    )
    report = {snippet: [] for snippet, _ in STUB_CASES}
    elsewhere = []
    for line in result.stdout.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[0].endswith("use.py") and " error: " in line:
            code = line.rsplit("[", 1)[-1].rstrip("]") if line.endswith("]") else "?"
            if int(parts[1]) in where:
                report[where[int(parts[1])]].append(code)
            else:
                elsewhere.append(line)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    # An error outside the cases (the import line: mypy found no stubs)
    # would leave every case without its error, for the wrong reason.
    assert not elsewhere, result.stdout + result.stderr
    return report


@pytest.mark.parametrize("snippet, error", STUB_CASES, ids=[c[0] for c in STUB_CASES])
def test_stub_types(stub_report, snippet, error):
    assert stub_report[snippet] == ([] if error is None else [error])


@pytest.mark.parametrize("name, params", SIGNATURES.items())
def test_signature(name, params):
    method = getattr(Alphabet, name)
    assert str(inspect.signature(method)) == params
    bound = inspect.signature(getattr(Alphabet(), name))
    assert str(bound) == "(" + params[1:-1].removeprefix("self").removeprefix(", ") + ")"


@pytest.mark.parametrize("name", SIGNATURES)
def test_function_object_names(name):
    method = getattr(Alphabet, name)
    assert method.__name__ == name
    assert method.__qualname__ == f"Alphabet.{name}"
    assert method.__module__ == "mirel.alphabet"
    assert name in repr(method) and "Alphabet" in repr(method)
    # A method fetched from an instance is bound to it and says so.
    a = Alphabet()
    bound = getattr(a, name)
    assert bound.__self__ is a
    assert f"Alphabet.{name}" in repr(bound)


def test_help_lists_every_method_with_its_parameters():
    text = pydoc.render_doc(Alphabet, renderer=pydoc.plaintext)
    for name, params in SIGNATURES.items():
        assert f"{name}{params}" in text
    for attribute in ("length", "indexes", "symbols"):
        assert attribute in text


@pytest.mark.parametrize("name, params", SIGNATURES.items())
def test_help_of_one_method(name, params):
    for method in (getattr(Alphabet, name), getattr(Alphabet(), name)):
        text = pydoc.render_doc(method, renderer=pydoc.plaintext)
        assert name in text
        assert params[1:-1].removeprefix("self").removeprefix(", ") in text
