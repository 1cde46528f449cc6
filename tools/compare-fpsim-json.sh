#!/bin/sh
# Runs zarn-fpsim --json of several builds (one per ABI) with the same
# options and fails unless every build prints byte for byte the same report.
# Each build's library is copied to one fixed path and its log goes to one
# fixed directory, so that the paths in the report agree; the test time is
# left out of the log (no SNSR_TEST_FLAG_LOG_TEST_TIME), as it is the one
# value that differs from run to run.
#
#   tools/compare-fpsim-json.sh build/default build/m32 build/aarch64 build/armhf
#
# ARM builds need their executables to start as if native: run this script
# through tools/run-in-qemu-namespace.sh.
set -eu
[ "$#" -ge 2 ] || { echo "usage: $0 BUILD_DIR BUILD_DIR..." >&2; exit 64; }
work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-json-XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/lib"
library="$work/lib/libzarnfpsensortest.so"

# One option set per line: a passing unit, a unit number past 2^31, the other
# module failing a step, a failed probe and a failed step, an appended log
# named after the script.
cat >"$work/cases" <<'CASES'
--flags 0x10000000
--flags 0x10000000 --unit 4000000000 --options 0x10
--flags 0x10000000 --flex-id 537 --step 5:dead\tpixels\n --step 1
--flags 0x10000000 --fail-request 1
--flags 0x10000000 --fail-request 3 --script 6666
--flags 0x70000000 --cal-bin 3 --unit 12
CASES

first=""
for build in "$@"; do
    abi="$(basename "$build")"
    cp "$build/libzarnfpsensortest.so" "$library"
    rm -rf "$work/logs"
    n=0
    while IFS= read -r options; do
        n=$((n + 1))
        status=0
        # shellcheck disable=SC2086
        "$build/tools/zarn-fpsim/zarn-fpsim" --lib "$library" --log-dir "$work/logs/" --json $options \
            >"$work/$abi.$n.json" || status=$?
        echo "exit $status" >>"$work/$abi.$n.json"
    done <"$work/cases"
    if [ -z "$first" ]; then
        first="$abi"
        continue
    fi
    i=0
    while [ "$i" -lt "$n" ]; do
        i=$((i + 1))
        if ! cmp -s "$work/$first.$i.json" "$work/$abi.$i.json"; then
            echo "zarn-fpsim --json differs between $first and $abi for: $(sed -n "${i}p" "$work/cases")" >&2
            diff "$work/$first.$i.json" "$work/$abi.$i.json" >&2 || true
            exit 1
        fi
    done
done
echo "zarn-fpsim --json: identical on $* ($n option sets)"
