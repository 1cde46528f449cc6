#!/bin/sh
# Builds the fuzzers with the fuzz preset and runs the store loader's for
# about 30 seconds on a copy of its seed corpus, so that the checked-in corpus
# never changes. Inputs go up to 24 KiB, past the loader's 9216-byte line
# buffer. Exits non-zero on any crash, leak or failed check; the input that
# caused it is kept under build/fuzz/artifacts/.
#
# Needs cmake (3.25 or later), ninja and clang with its libFuzzer and
# sanitizer runtimes (on Debian: cmake ninja-build clang libclang-rt-14-dev).
set -eu

cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"

cmake --workflow --preset fuzz

work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
cp -R fuzz/corpus/store_load "$work/corpus"
artifacts="build/fuzz/artifacts"
mkdir -p "$artifacts"

ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
build/fuzz/fuzz/store_load_fuzz \
    -max_total_time="$seconds" \
    -max_len=24576 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/" \
    "$work/corpus"
