"""The version: written once in meson.build, and what the package reports;
and what `import mirel` costs: the package's own modules and nothing else."""

import json
import re
import textwrap
from pathlib import Path

import pytest
from packaging.version import Version

import mirel

ROOT = Path(__file__).resolve().parent.parent


def project_version() -> str:
    # The version keyword of project(), the first call of meson.build.
    text = (ROOT / "meson.build").read_text(encoding="utf-8")
    project = text[text.index("project(") :]
    match = re.search(r"\bversion\s*:\s*'([^']+)'", project[: project.index("\n)")])
    assert match, "meson.build: project() has no version"
    return match.group(1)


def test_package_reports_the_project_version():
    assert mirel.__version__ == project_version()
    assert str(Version(mirel.__version__)) == mirel.__version__, "not a normalized version"


def test_changelog_has_the_version():
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    assert re.search(rf"^## \[{re.escape(mirel.__version__)}\]", changelog, re.MULTILINE)


def test_public_names_are_the_functions_alone():
    # Nothing that the package used for itself (a module it imported to
    # find its version, say) is left among its names; its submodules are
    # there once something has imported them.
    submodules = {"alphabet", "dask"}
    public = [name for name in dir(mirel) if not name.startswith("_") and name not in submodules]
    assert public == ["decode", "encode", "lookup"]


def test_import_loads_only_the_package(run_python):
    # The version is written at build time, so the package reads no
    # installed metadata and pulls in no module of the standard library.
    code = textwrap.dedent(
        """
        import json, sys
        before = set(sys.modules)
        import mirel
        print(json.dumps([sorted(set(sys.modules) - before), mirel.__version__]))
        """
    )
    done = run_python(code, "-I")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [["mirel", "mirel._version"], project_version()]


@pytest.mark.parametrize("name", ["AssertionError", "TypeError"])
def test_package_imports_where_builtins_lack_a_name(run_python, name):
    # The package must not stand between the caller and the module's own
    # answer to a missing builtin: the module fails with NameError and its
    # traceback entry, and once the builtin is back it imports.
    code = textwrap.dedent(
        f"""
        import builtins, json, sys
        saved = builtins.__dict__.pop({name!r})
        try:
            import mirel
            version = mirel.__version__
            try:
                import mirel.alphabet
            except NameError as e:
                names, tb = [], e.__traceback__
                while tb is not None:
                    names.append(tb.tb_frame.f_code.co_name)
                    tb = tb.tb_next
                failed = [str(e), [n for n in names if "mirel" in n], "mirel.alphabet" in sys.modules]
        finally:
            builtins.__dict__[{name!r}] = saved
        import mirel.alphabet
        print(json.dumps([version, failed, mirel.alphabet.Alphabet().length]))
        """
    )
    done = run_python(code, "-I")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [
        project_version(),
        [f"name '{name}' is not defined", ["init mirel.alphabet"], False],
        0,
    ]
