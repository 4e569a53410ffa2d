# mirel build, test and tooling entry points.
#
# Everything runs inside a private virtualenv (.venv) made with CPython 3.13,
# so a fresh machine needs nothing beyond the interpreter, g++ and the package
# registries.  PYTHON=/path/to/python3.13 overrides the interpreter search.

SHELL := /bin/bash

PYTHON ?= $(shell \
  if [ -x /usr/bin/python3.13 ]; then echo /usr/bin/python3.13; exit; fi; \
  for root in "$$(pyenv root 2>/dev/null)" "$${PYENV_ROOT:-}" "$$HOME/.pyenv"; do \
    [ -n "$$root" ] || continue; \
    found=$$(ls -d "$$root"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -V | tail -n 1); \
    if [ -n "$$found" ]; then echo "$$found"; exit; fi; \
  done; \
  if python3.13 -c '' >/dev/null 2>&1; then command -v python3.13; fi)

VENV := .venv
VPY := $(VENV)/bin/python
# The venv's own build tools (ninja, meson) come first.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
PIP := $(VPY) -m pip --disable-pip-version-check -q
BUILD_DIR := build/cp313
PYTEST_ARGS ?=

.PHONY: all venv install test demo format format-check clean

# $(call new_venv,DIR): a new virtualenv in DIR made with $(PYTHON), which
# must be CPython 3.13, and an up-to-date pip in it.  Every target that needs
# an environment of its own starts with this.
define new_venv
@if [ -z "$(PYTHON)" ]; then \
  echo "error: CPython 3.13 not found; pass PYTHON=/path/to/python3.13" >&2; exit 1; fi
@"$(PYTHON)" -c 'import sys; assert sys.version_info[:2] == (3, 13), sys.version' \
  || { echo "error: $(PYTHON) is not CPython 3.13" >&2; exit 1; }
"$(PYTHON)" -m venv $(1)
$(1)/bin/python -m pip --disable-pip-version-check -q install --upgrade pip
endef

all: install

$(VENV)/.stamp: pyproject.toml
	$(call new_venv,$(VENV))
	$(PIP) install "meson-python>=0.18" "meson>=1.4" ninja \
	  "pytest>=8" "hypothesis>=6.100" "mypy>=1.18" \
	  "dask==2026.8.0" "distributed==2026.8.0"
	@touch $@

venv: $(VENV)/.stamp

# A regular (non-editable) install: the tests import the installed package,
# never the source tree.  The build directory is kept for incremental builds.
install: venv
	$(PIP) install --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=$(BUILD_DIR) -Csetup-args=-Dwerror=true .

test: install
	cd tests && ../$(VPY) -m pytest -c ../pyproject.toml --rootdir=.. $(PYTEST_ARGS) .

demo: install
	$(VPY) examples/tokens_demo.py $(DEMO_ARGS)

CXX_SOURCES := $(wildcard src/ext/*.cpp src/ext/*.hpp)

format:
	clang-format -i $(CXX_SOURCES)

format-check:
	clang-format --dry-run --Werror $(CXX_SOURCES)

clean:
	rm -rf build dist .venv .venv-* bench/.build

# Further tool targets (benchmarks, sanitizers, fuzzing, distribution) live
# in their own fragments.
-include mk/*.mk
