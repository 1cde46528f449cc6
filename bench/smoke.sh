#!/bin/sh
# Runs every benchmark program of a build tree once, with a tiny iteration
# count and a small directory tree, so that none of them rots; times are not
# looked at. Exits non-zero when a program fails or reports an error row.
#
#   bench/smoke.sh [build tree]       (default build/default)
set -eu

cd "$(dirname "$0")/.."
tree="${1:-build/default}"
status=0
for program in "$tree"/bench/*_bench; do
    [ -x "$program" ] || continue
    echo "== $program"
    if ! ZARN_BENCH_TREE_ENTRIES=2000 "$program" --benchmark_min_time=0.001 \
            --benchmark_format=console >"$tree/bench-smoke.txt" 2>&1 ||
        grep -q "ERROR OCCURRED" "$tree/bench-smoke.txt"; then
        cat "$tree/bench-smoke.txt"
        status=1
    fi
done
echo "== $tree/bench/memcmp_timing_leak"
"$tree"/bench/memcmp_timing_leak --samples 1000 --bytes 64 || status=1
exit $status
