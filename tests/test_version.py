"""The version: written once in meson.build, and what the package reports."""

import re
from pathlib import Path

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
