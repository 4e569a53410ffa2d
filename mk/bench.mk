# Benchmarks: `make bench` (wall time in interleaved rounds, writes
# bench/results.md, docs/bench.png and docs/performance.md's figures) and
# `make bench-instructions` (instruction counts under callgrind, writes
# bench/instructions.md).  Both run in a virtualenv of their
# own so that the tools they need never leak into the test environment, and
# they install this package from source with a build directory of their own.
#
# BENCH_FAST=1 gives a quick run for a smoke test: fewer sizes and rounds,
# no 10^7 run.  BENCH_ONLY=arrow runs the Arrow columns' part alone and
# rewrites only its section of bench/results.md.
# BENCH_ARGS and BENCH_INSTRUCTIONS_ARGS pass options on (see --help of
# bench/run.py and bench/instructions.py).

# The libraries a user would pick instead of mirel's bulk functions: the
# report's peers, needed by `make bench` alone.
BENCH_PEER_REQS := numpy pandas pyarrow polars
ALL_REQS += $(BENCH_PEER_REQS)

BENCH_VENV := .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_PIP := $(BENCH_PY) -m pip --disable-pip-version-check -q
BENCH_BUILD_DIR := build/bench
BENCH_PEER_DIR := bench/.build
BENCH_FAST ?=
BENCH_ONLY ?=
BENCH_ARGS ?=

.PHONY: bench bench-instructions bench-env bench-module bench-peer bench-valgrind bench-clean

$(BENCH_VENV)/.stamp: mk/bench.mk constraints.txt
	$(call new_venv,$(BENCH_VENV))
	$(call pip_install,$(BENCH_VENV),$(BENCH_REQS) $(BENCH_PEER_REQS))
	@touch $@

bench-env: $(BENCH_VENV)/.stamp

# Always reinstalled: the incremental build directory makes an unchanged
# module cheap, and a stale module would make every figure a lie.
bench-module: bench-env
	$(BENCH_PIP) install --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=$(BENCH_BUILD_DIR) .

# The binding-framework peer is built here only; it is never shipped.
bench-peer: bench-env
	$(BENCH_VENV)/bin/cmake -S bench/peer -B $(BENCH_PEER_DIR) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM="$(abspath $(BENCH_VENV))/bin/ninja" \
	  -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE="$(abspath $(BENCH_PY))" \
	  -Dnanobind_DIR="$$($(BENCH_PY) -m nanobind --cmake_dir)" >/dev/null
	$(BENCH_VENV)/bin/cmake --build $(BENCH_PEER_DIR)

bench: bench-module bench-peer
	$(BENCH_PY) bench/run.py $(if $(BENCH_FAST),--fast) $(if $(BENCH_ONLY),--only $(BENCH_ONLY)) \
	  $(BENCH_ARGS)

# valgrind is a system package: installed here only when it is missing and
# asked for (VALGRIND_INSTALL=1, the default in CI) as root with apt-get.
VALGRIND_INSTALL ?= $(SYSTEM_INSTALL)
bench-valgrind:
	@command -v valgrind >/dev/null || { \
	  if [ "$(VALGRIND_INSTALL)" = 1 ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "bench-instructions: installing valgrind with apt-get"; \
	    apt-get update -qq && apt-get install -y -qq valgrind >/dev/null; \
	  else echo "bench-instructions: needs valgrind: apt-get install valgrind" \
	    "(or, as root, VALGRIND_INSTALL=1 make bench-instructions)" >&2; exit 1; fi; }

bench-instructions: bench-module bench-peer bench-valgrind
	$(BENCH_PY) bench/instructions.py $(if $(BENCH_FAST),--fast) --profile $(BENCH_INSTRUCTIONS_ARGS)

bench-clean:
	rm -rf $(BENCH_VENV) $(BENCH_BUILD_DIR) $(BENCH_PEER_DIR)
