# Memory-safety tooling: an AddressSanitizer/UBSan build of the extension,
# a reference-leak loop on a debug interpreter, and a fuzzing harness.
#
#   make asan       whole test suite against the sanitizer build
#   make refleak    hot and error paths under sys.gettotalrefcount (needs a
#                   debug CPython 3.13: Debian's python3.13-dbg; skipped with
#                   a marked note where there is none to be had, unless
#                   REFLEAK_REQUIRED=1)
#   make fuzz       atheris over the sanitizer build, FUZZ_SECONDS (60) long
#                   (needs Debian's clang-N and libclang-rt-N-dev, N >= 15)
#
# The sanitizer build lives in its own virtualenv and build directory so that
# it never disturbs the ordinary .venv.  The extension is loaded into the
# ordinary release interpreter, so the sanitizer runtime has to be the first
# library of the process: it is preloaded, and so is libstdc++, whose
# exception machinery the runtime intercepts.

# The fuzzer and the leak loop check the same model and probes as the suite:
# they import them from tests/, which their targets put on the path.
SUITE_PATH := PYTHONPATH=$(CURDIR)/tests

ASAN_VENV := .venv-asan
ASAN_VPY := $(ASAN_VENV)/bin/python
ASAN_PIP := $(ASAN_VPY) -m pip --disable-pip-version-check -q
ASAN_BUILD_DIR := build/asan
ASAN_REPORT_DIR := $(ASAN_BUILD_DIR)/reports
# The preload recipe is gcc's; the build is pinned to the same compiler so the
# runtime the module was linked against is the one that gets preloaded.
ASAN_CC ?= gcc
ASAN_CXX ?= g++
ASAN_SANITIZE := address,undefined
ASAN_CXXFLAGS := -fno-sanitize-recover=all -fno-omit-frame-pointer

# Deferred (=) so that `make -n` and unrelated targets never run the compiler.
ASAN_PRELOAD = $(shell $(ASAN_CXX) -print-file-name=libasan.so) $(shell $(ASAN_CXX) -print-file-name=libstdc++.so)

# detect_leaks=0: the interpreter keeps plenty alive at exit by design.
# allocator_may_return_null=1: huge requests become MemoryError, not aborts.
# handle_segv=0: leave SIGSEGV to the interpreter's faulthandler.
# log_path sends every report, also those of subprocesses whose stderr a test
# captures, to files that the targets below look at afterwards.
# $(call asan_env,REPORT_DIR)
asan_env = LD_PRELOAD="$(ASAN_PRELOAD)" \
  ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:handle_segv=0:log_path=$(CURDIR)/$(1)/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/$(1)/ubsan" \
  PYTHONMALLOC=malloc PYTHONFAULTHANDLER=1

# Shell fragment: prints every report file in $$reports and every sanitizer
# line of the log named by $$log, and leaves the verdict in $$found (0: none).
define asan_scan
found=0; \
for f in $$reports/*; do \
  [ -e "$$f" ] || continue; \
  echo "==== sanitizer report $$f" >&2; cat "$$f" >&2; found=1; \
done; \
if grep -nE 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$$log" >&2; then \
  echo "error: sanitizer messages in $$log" >&2; found=1; \
fi
endef

.PHONY: asan asan-install asan-venv refleak fuzz fuzz-venv

$(ASAN_VENV)/.stamp: pyproject.toml constraints.txt mk/asan.mk
	$(call new_venv,$(ASAN_VENV))
	$(call pip_install,$(ASAN_VENV),$(ASAN_REQS))
	@touch $@

asan-venv: $(ASAN_VENV)/.stamp

asan-install: asan-venv
	CC=$(ASAN_CC) CXX=$(ASAN_CXX) $(ASAN_PIP) install --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=$(ASAN_BUILD_DIR) \
	  -Csetup-args=-Db_sanitize=$(ASAN_SANITIZE) \
	  -Csetup-args=-Db_lundef=false \
	  -Csetup-args=-Dbuildtype=debug \
	  "-Csetup-args=-Dcpp_args=$(ASAN_CXXFLAGS)" \
	  .

# The cluster cases (worker processes) and the typing cases (mypy) run
# Python code that the sanitizer build adds nothing to, at several times
# their cost: `make test` runs both, the wheel test the typing cases.  The
# threaded stress test runs longer here than in `make test`, where a race
# that corrupts memory is seen as it happens.
ASAN_STRESS_STEPS ?= 5000
asan: asan-install
	@reports=$(ASAN_REPORT_DIR); rm -rf $$reports && mkdir -p $$reports; \
	log=$(ASAN_BUILD_DIR)/pytest.log; \
	(cd tests && $(call asan_env,$(ASAN_REPORT_DIR)) MIREL_STRESS_STEPS=$(ASAN_STRESS_STEPS) ../$(ASAN_VPY) -m pytest \
	  -c ../pyproject.toml --rootdir=.. -s -p no:cacheprovider -m "not cluster and not typing" $(pytest_jobs) $(PYTEST_ARGS) .) \
	  2>&1 | tee $$log; rc=$${PIPESTATUS[0]}; \
	$(asan_scan); \
	if [ $$found != 0 ]; then echo "asan: FAILED: sanitizer reports" >&2; exit 1; fi; \
	if [ $$rc != 0 ]; then echo "asan: FAILED: pytest exited $$rc" >&2; exit $$rc; fi; \
	echo "asan: no sanitizer reports"

# ---------------------------------------------------------------------------
# Reference leaks.  Only a debug interpreter keeps the total reference count,
# and only an extension compiled against its headers updates it, so this
# builds a third copy of the extension in its own venv.  Debian ships the
# interpreter as python3.13-dbg where that release has 3.13 at all (Debian
# 13 does, Debian 12 does not).
#
# Without a debug interpreter: where apt offers python3.13-dbg, the target
# installs it as root when REFLEAK_INSTALL=1 (the default in CI) and
# otherwise stops with the command that installs it; where none is to be
# had it prints a marked skip and succeeds, since nothing here could run.

DBG_PYTHON ?= $(firstword $(wildcard /usr/bin/python3.13-dbg /usr/bin/python3.13d))
DBG_VENV := .venv-dbg
DBG_BUILD_DIR := build/dbg
DBG_PACKAGES := python3.13-dbg python3.13-dev python3.13-venv
REFLEAK_INSTALL ?= $(SYSTEM_INSTALL)
# Set where a debug interpreter is known to be installed (the hosted CI
# job): there a missing one fails instead of skipping.
REFLEAK_REQUIRED ?=
REFLEAK_ARGS ?=

# Prints apt's candidate version of python3.13-dbg, or nothing.
dbg_candidate = apt-cache policy python3.13-dbg 2>/dev/null | awk '/Candidate:/ && $$2 != "(none)" {print $$2}'

refleak:
	@dbg="$(DBG_PYTHON)"; \
	if [ -z "$$dbg" ]; then \
	  may_install=; \
	  if [ "$(REFLEAK_INSTALL)" = 1 ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    may_install=1; fi; \
	  cand=$$($(dbg_candidate)); \
	  if [ -z "$$cand" ] && [ -n "$$may_install" ]; then \
	    apt-get update -qq >/dev/null 2>&1 || true; cand=$$($(dbg_candidate)); fi; \
	  if [ -z "$$cand" ] && [ "$(REFLEAK_REQUIRED)" = 1 ]; then \
	    echo "refleak: FAILED: REFLEAK_REQUIRED=1 and no python3.13-dbg to be had" >&2; exit 1; fi; \
	  if [ -z "$$cand" ]; then \
	    . /etc/os-release 2>/dev/null; \
	    echo "refleak: SKIPPED: no debug build of CPython 3.13 on $${PRETTY_NAME:-this system}" \
	         "(apt offers no python3.13-dbg); pass DBG_PYTHON=/path/to/python3.13-dbg to use one"; \
	    exit 0; \
	  fi; \
	  if [ -z "$$may_install" ]; then \
	    echo "refleak: needs a debug CPython 3.13: apt-get install $(DBG_PACKAGES)" \
	         "(or, as root, REFLEAK_INSTALL=1 make refleak)" >&2; \
	    exit 1; \
	  fi; \
	  echo "refleak: installing $(DBG_PACKAGES) $$cand with apt-get"; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(DBG_PACKAGES) >/dev/null || exit 1; \
	  dbg=$$(ls /usr/bin/python3.13-dbg /usr/bin/python3.13d 2>/dev/null | head -n 1); \
	fi; \
	"$$dbg" -c 'import sys; assert hasattr(sys, "gettotalrefcount") and sys.version_info[:2] == (3, 13)' \
	  || { echo "error: $$dbg is not a debug CPython 3.13" >&2; exit 1; }; \
	set -e; \
	if [ ! -x $(DBG_VENV)/bin/python ]; then \
	  "$$dbg" -m venv $(DBG_VENV); \
	  $(DBG_VENV)/bin/python -m pip --disable-pip-version-check -q install -c $(CONSTRAINTS) pip; \
	  $(DBG_VENV)/bin/python -m pip --disable-pip-version-check -q install -c $(CONSTRAINTS) $(DBG_REQS); \
	  $(DBG_VENV)/bin/python mk/check_pinned.py $(CONSTRAINTS); \
	fi; \
	$(DBG_VENV)/bin/python -m pip --disable-pip-version-check -q install \
	  --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=$(DBG_BUILD_DIR) -Csetup-args=-Dbuildtype=debug .; \
	cd tools && $(SUITE_PATH) ../$(DBG_VENV)/bin/python refleak.py $(REFLEAK_ARGS)

# ---------------------------------------------------------------------------
# Fuzzing: atheris drives a sanitizer build of its own.  With clang (>= 15)
# the extension is also compiled with libFuzzer's coverage instrumentation
# and runs on a preloaded ASan runtime that contains libFuzzer
# (tools/fuzz_runtime.sh), so the fuzzer is guided by the C++ branches as
# well as by the harness's model.  That clang is a system package (Debian's
# clang-N and libclang-rt-N-dev, N >= 15): the target installs the newest
# one apt offers as root when FUZZ_INSTALL=1 (the default in CI), and
# otherwise stops with the command that installs it.  FUZZ_CLANG=0 fuzzes
# the g++ sanitizer build instead, which needs nothing more and finds
# crashes, but gives the fuzzer no coverage feedback.
# Crashing inputs land in build/fuzz/; the corpus grows in build/fuzz/corpus
# and starts from the checked-in seeds.

FUZZ_SECONDS ?= 60
FUZZ_DIR := build/fuzz
FUZZ_VENV := .venv-fuzz
FUZZ_VPY := $(FUZZ_VENV)/bin/python
FUZZ_PIP := $(FUZZ_VPY) -m pip --disable-pip-version-check -q
FUZZ_ARGS ?=
FUZZ_INSTALL ?= $(SYSTEM_INSTALL)
FUZZ_CLANG ?= 1

$(FUZZ_VENV)/.stamp: pyproject.toml constraints.txt mk/asan.mk
	$(call new_venv,$(FUZZ_VENV))
	$(call pip_install,$(FUZZ_VENV),$(FUZZ_REQS))
	@touch $@

fuzz-venv: $(FUZZ_VENV)/.stamp

fuzz: fuzz-venv
	@set -e; mkdir -p $(FUZZ_DIR)/corpus; blind=; \
	if [ "$(FUZZ_CLANG)" != 0 ]; then \
	  rc=0; cxx=$$(FUZZ_INSTALL=$(FUZZ_INSTALL) bash tools/fuzz_runtime.sh $(FUZZ_DIR)) || rc=$$?; \
	  if [ $$rc = 3 ]; then \
	    echo "fuzz: needs clang-N and libclang-rt-N-dev: apt-get install clang-19 libclang-rt-19-dev (or another N >= 15)" \
	         "(or, as root, FUZZ_INSTALL=1 make fuzz; FUZZ_CLANG=0 fuzzes a g++ build without coverage feedback)" >&2; \
	    exit 1; \
	  fi; \
	  [ $$rc = 0 ] || exit 1; \
	  cc=$$(dirname $$cxx)/$$(basename $$cxx | sed 's/clang++/clang/'); \
	  cov=-fsanitize=fuzzer-no-link; \
	  preload="$(CURDIR)/$(FUZZ_DIR)/asan_with_fuzzer.so"; \
	else \
	  echo "fuzz: FUZZ_CLANG=0: $(ASAN_CXX) build, no coverage feedback" >&2; \
	  cxx=$(ASAN_CXX); cc=$(ASAN_CC); cov=; \
	  preload=$$($(ASAN_CXX) -print-file-name=libasan.so); \
	  blind="--random $(FUZZ_SECONDS)"; \
	fi; \
	preload="$$preload $$($(ASAN_CXX) -print-file-name=libstdc++.so)"; \
	if [ "$$(cat $(FUZZ_DIR)/ext.cxx 2>/dev/null)" != "$$cxx" ]; then \
	  rm -rf $(FUZZ_DIR)/ext; echo "$$cxx" >$(FUZZ_DIR)/ext.cxx; fi; \
	CC=$$cc CXX=$$cxx $(FUZZ_PIP) install --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=$(FUZZ_DIR)/ext \
	  -Csetup-args=-Db_sanitize=$(ASAN_SANITIZE) \
	  -Csetup-args=-Db_lundef=false \
	  -Csetup-args=-Dbuildtype=debug \
	  "-Csetup-args=-Dcpp_args=$$cov $(ASAN_CXXFLAGS)" \
	  .; \
	reports=$(FUZZ_DIR)/reports; rm -rf $$reports && mkdir -p $$reports; \
	log=$(FUZZ_DIR)/fuzz.log; \
	echo "fuzz: $$cxx build, $(FUZZ_SECONDS) s"; \
	set +e; \
	$(call asan_env,$(FUZZ_DIR)/reports) LD_PRELOAD="$$preload" $(SUITE_PATH) $(FUZZ_VPY) fuzz/fuzz_alphabet.py $$blind \
	  -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=8192 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_ARGS) \
	  $(FUZZ_DIR)/corpus fuzz/seeds >$$log 2>&1; rc=$$?; \
	grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' $$log | sed '/Recommended dictionary/,/End of recommended dictionary/d' | tail -n 60; \
	$(asan_scan); \
	runs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $$log | tail -n 1); \
	if [ $$found != 0 ] || [ $$rc != 0 ]; then \
	  echo "fuzz: FAILED (exit $$rc) after $${runs:-?} executions; inputs in $(FUZZ_DIR)/" >&2; \
	  exit 1; \
	fi; \
	echo "fuzz: $${runs:-?} executions in $(FUZZ_SECONDS) s, no failure"
