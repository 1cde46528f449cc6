#!/bin/sh
# Builds the benchmarks with the bench preset (Release), runs every table
# with repetitions in random order, keeps the results as JSON under
# build/bench-results/, and draws one plot per table into
# build/bench-results/plots/ with a summary of every goal beside its measured
# ratio (build/bench-results/summary.md). The plots in bench/plots/, which
# BENCHMARKS.md shows, change only when asked.
#
#   bench/run.sh                      the whole run, a few minutes
#   BENCH_PLOTS=bench/plots bench/run.sh   draws into the committed plots instead
#   BENCH_REPETITIONS=10 bench/run.sh more repetitions
#   BENCH_FILTER=get bench/run.sh     only the rows whose name matches
#   ZARN_BENCH_DISK_DIR=/some/disk    where the real-disk rows write (/var/tmp)
#
# Needs cmake, ninja, a C++ compiler, Google Benchmark, GLib and inih
# development files, pkg-config and python3-matplotlib (on Debian:
# libbenchmark-dev libglib2.0-dev libinih-dev pkg-config python3-matplotlib).
set -eu

cd "$(dirname "$0")/.."
repetitions="${BENCH_REPETITIONS:-5}"
filter="${BENCH_FILTER:-.}"
samples="${BENCH_LEAK_SAMPLES:-4000000}"
results=build/bench-results
plots="${BENCH_PLOTS:-$results/plots}"

cmake --preset bench
cmake --build --preset bench -j"${BENCH_JOBS:-6}"
mkdir -p "$results" "$plots"

for program in store_bench dirwalk_bench memcmp_nta_bench engine_run_bench yield_bench store_tool_bench; do
    echo "== $program"
    build/bench/bench/$program \
        --benchmark_filter="$filter" \
        --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$results/$program.json" \
        --benchmark_out_format=json \
        >"$results/$program.txt"
done

echo "== memcmp_timing_leak"
# The sizes of the throughput goals; a 1 MiB comparison takes 250 times as
# long as a 4 KiB one, so it gets a tenth of the samples.
for bytes in 64 4096 1048576; do
    n="$samples"
    [ "$bytes" -gt 65536 ] && n=$((samples / 10))
    build/bench/bench/memcmp_timing_leak --samples "$n" --bytes "$bytes" \
        --json "$results/leak_$bytes.json"
done

# The distribution's interpreter, which has the distribution's matplotlib,
# even where another python3 comes first on the PATH.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" bench/plot.py "$results" "$plots"
echo "results in $results, plots in $plots, goals in $results/summary.md"
