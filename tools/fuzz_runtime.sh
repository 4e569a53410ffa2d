#!/usr/bin/env bash
# Prepares the toolchain of the coverage-guided fuzz build and prints the
# clang++ to build the extension with.
#
#   tools/fuzz_runtime.sh OUTDIR
#
# The extension is loaded into a stock interpreter, so the sanitizer runtime
# has to be preloaded; and for libFuzzer to see the coverage counters of both
# the extension and atheris's Python instrumentation, that preloaded library
# must also be the one that defines libFuzzer (otherwise the runtime's weak
# coverage stubs win and the fuzzer runs blind).  The atheris wheel does not
# ship such a library, so it is linked here from clang's own static runtimes:
# OUTDIR/asan_with_fuzzer.so.  atheris notices the preloaded libFuzzer and
# uses it.
#
# clang 15 or newer is needed.  When none is installed, FUZZ_INSTALL=1 is set
# and we are root, the newest one Debian offers is installed with its
# runtimes.  Exit status 3 means no usable clang could be had.
set -euo pipefail

out=${1:?usage: $0 OUTDIR}
versions=${FUZZ_CLANG_VERSIONS:-"20 19 18 17 16 15"}
mkdir -p "$out"

has_runtime() {
    local dir
    dir=$("$1" -print-resource-dir 2>/dev/null)/lib/linux || return 1
    [ -f "$dir/libclang_rt.asan-x86_64.a" ] && [ -f "$dir/libclang_rt.fuzzer_no_main-x86_64.a" ]
}

find_clang() {
    local v
    for v in $versions; do
        if command -v "clang++-$v" >/dev/null && has_runtime "clang++-$v"; then
            command -v "clang++-$v"
            return 0
        fi
    done
    return 1
}

cxx=$(find_clang || true)
if [ -z "$cxx" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null \
        && [ "${FUZZ_INSTALL:-0}" = 1 ]; then
    candidate() {
        apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}'
    }
    pick=""
    for pass in 1 2; do
        for v in $versions; do
            c=$(candidate "clang-$v")
            if [ -n "$c" ] && [ "$c" != "(none)" ]; then pick=$v; break 2; fi
        done
        [ $pass = 1 ] && { apt-get update -qq >/dev/null 2>&1 || true; }
    done
    if [ -n "$pick" ]; then
        echo "fuzz: installing clang-$pick libclang-rt-$pick-dev with apt-get" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            "clang-$pick" "libclang-rt-$pick-dev" >/dev/null 2>&1 \
            || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "clang-$pick" >/dev/null
        cxx=$(find_clang || true)
    fi
fi
if [ -z "$cxx" ]; then
    echo "fuzz: no clang >= 15 with its sanitizer and libFuzzer runtimes" >&2
    exit 3
fi

rt=$("$cxx" -print-resource-dir)/lib/linux
lib="$out/asan_with_fuzzer.so"
if [ ! -f "$lib" ] || [ "$rt/libclang_rt.asan-x86_64.a" -nt "$lib" ] \
        || [ "$(cat "$out/asan_with_fuzzer.cxx" 2>/dev/null)" != "$cxx" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    cp "$rt/libclang_rt.asan-x86_64.a" "$tmp/asan.a"
    # The pre-init hook only works in an executable; a preloaded library
    # gets initialised by the loader before the interpreter runs anyway.
    ar d "$tmp/asan.a" asan_preinit.cpp.o 2>/dev/null || true
    "$cxx" -shared -o "$lib.tmp" \
        -Wl,--whole-archive "$tmp/asan.a" "$rt/libclang_rt.asan_cxx-x86_64.a" \
        "$rt/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive \
        -lpthread -ldl -lrt -lm -lstdc++
    mv "$lib.tmp" "$lib"
    echo "$cxx" >"$out/asan_with_fuzzer.cxx"
fi
echo "$cxx"
