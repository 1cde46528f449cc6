#!/bin/sh
# Builds the fuzzers with the fuzz preset and runs each one briefly on a copy
# of its seed corpus, so that the checked-in corpora never change:
#
#   store_load     arbitrary store files, loaded, saved and loaded again
#   sensor_test    whole sensor tests against a host the input plays
#   binary_getter  the byte-data getter against a model of its outcomes
#
# Usage: fuzz/run_briefly.sh [target...]   (default: all three, one after
# the other, about 30 seconds each). FUZZ_SECONDS sets the seconds per
# target. Exits non-zero on the first crash, leak or failed check; the input
# that caused it is kept under build/fuzz/artifacts/.
#
# Needs cmake (3.25 or later), ninja and clang with its libFuzzer and
# sanitizer runtimes (on Debian: cmake ninja-build clang libclang-rt-14-dev).
set -eu

cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"
targets="${*:-store_load sensor_test binary_getter}"

# Inputs long enough for each target's limits: past the loader's 9216-byte
# line buffer, past the longest stored value, and enough for three answers.
max_len() {
    case "$1" in
        store_load) echo 24576 ;;
        binary_getter) echo 12288 ;;
        sensor_test) echo 4096 ;;
        *) echo "unknown fuzz target: $1 (store_load, sensor_test, binary_getter)" >&2; exit 2 ;;
    esac
}
for target in $targets; do max_len "$target" >/dev/null; done

cmake --workflow --preset fuzz

work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
artifacts="build/fuzz/artifacts"
mkdir -p "$artifacts"

for target in $targets; do
    echo "== ${target}_fuzz for ${seconds} s"
    cp -R "fuzz/corpus/$target" "$work/$target"
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "build/fuzz/fuzz/${target}_fuzz" \
        -max_total_time="$seconds" \
        -max_len="$(max_len "$target")" \
        -timeout=10 \
        -rss_limit_mb=2048 \
        -print_final_stats=1 \
        -artifact_prefix="$artifacts/${target}-" \
        "$work/$target"
done
