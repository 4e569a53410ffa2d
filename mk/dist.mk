# Distribution: `make dist` builds the sdist and the cp313 wheel into dist/
# with `python -m build`; `make wheel-test` then installs that wheel into a
# fresh virtualenv and runs the test suite against the installed copy, so a
# file missing from the sdist or the wheel fails here and not at a user's.
#
# The sdist is made by `meson dist`, which packs the last commit: files that
# are not committed yet are not in it, nor in the wheel built from it.

DIST_VENV := .venv-dist
DIST_PY := $(DIST_VENV)/bin/python
DIST_PIP := $(DIST_PY) -m pip --disable-pip-version-check -q
WHEEL_VENV := .venv-wheel
WHEEL_PY := $(WHEEL_VENV)/bin/python
WHEEL_PIP := $(WHEEL_PY) -m pip --disable-pip-version-check -q
DIST_DIR := dist

.PHONY: dist wheel-test dist-env

$(DIST_VENV)/.stamp: mk/dist.mk
	$(call new_venv,$(DIST_VENV))
	$(DIST_PIP) install "build>=1.2" "twine>=5"
	@touch $@

dist-env: $(DIST_VENV)/.stamp

# The wheel is built from the sdist (the default of `build`), which proves
# that the sdist holds everything a build needs.  The build backend comes
# from PyPI into an isolated environment, as on a user's machine.
dist: dist-env
	rm -rf $(DIST_DIR)
	$(DIST_PY) -m build --outdir $(DIST_DIR) .
	$(DIST_PY) -m twine check --strict $(DIST_DIR)/*
	@ls $(DIST_DIR)/mirel-*.tar.gz >/dev/null
	@ls $(DIST_DIR)/mirel-*-cp313-cp313-*.whl >/dev/null

# A new virtualenv each time: nothing from an earlier install, the source
# tree or the development virtualenv can stand in for the wheel's files.
# The tests run from tests/, so `import mirel` finds only the installed
# package; the check before them makes sure of it.
wheel-test: dist
	rm -rf $(WHEEL_VENV)
	"$(PYTHON)" -m venv $(WHEEL_VENV)
	$(WHEEL_PIP) install --upgrade pip
	$(WHEEL_PIP) install $(DIST_DIR)/mirel-*-cp313-cp313-*.whl \
	  "pytest>=8" "hypothesis>=6.100" "mypy>=1.18" \
	  "dask==2026.8.0" "distributed==2026.8.0"
	cd tests && ../$(WHEEL_PY) -c 'import sys, sysconfig, mirel.alphabet as m; \
	  site = sysconfig.get_paths()["platlib"]; \
	  sys.exit(0 if m.__file__.startswith(site) else f"mirel.alphabet comes from {m.__file__}, not {site}")'
	cd tests && ../$(WHEEL_PY) -m pytest -c ../pyproject.toml --rootdir=.. $(PYTEST_ARGS) .
