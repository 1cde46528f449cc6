#!/bin/sh
# Runs every test program of a built suite under valgrind's memcheck, one
# valgrind per program, several at once, and passes only when every program
# passed and valgrind counted 0 errors and 0 bytes lost (definitely,
# indirectly or possibly) over every process it watched, forked children
# included.
#
# Usage: tests/valgrind.sh [build-dir]     (default build/default)
#   VALGRIND_JOBS   programs run at once (default: the processors available)
#   VALGRIND_KEEP   a directory to keep the logs in (default: a temporary one,
#                   kept only when the run fails)
#
# Build the suite first, e.g. cmake --workflow --preset default. The asan
# build cannot run under valgrind. The programs are the build's tests/*_test;
# headers_c_test_m32 is left out, since a 32-bit valgrind needs the i386
# C library's debug symbols, and it only shows that the headers compile.
set -eu

build="${1:-build/default}"
tests="$build/tests"
jobs="${VALGRIND_JOBS:-$(nproc)}"
if [ ! -d "$tests" ]; then
    echo "valgrind.sh: no test programs under $tests; build the suite first" >&2
    exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed" >&2; exit 2; }

# Tests that cannot run under valgrind, each with its reason. A pattern is a
# gtest filter; the programs run everything else.
excluded() {
    cat <<'EOF'
store_kill_test StoreKill.Save_RemovesTemporariesOfKilledWriters
  needs a SIGKILL to land inside a save's window; slowed down by valgrind none does and the test skips
store_lock_test StoreLockTest.Setters_ServedWhileGettersLoop
  holds 100 setters beside 18 looping getters to the shipped 3 s wait; valgrind runs one thread at a time
EOF
}

filter_for() {
    excluded | awk -v program="$1" '
        /^[^ ]/ && $1 == program { patterns = patterns (patterns == "" ? "" : ":") $2 }
        END { if (patterns != "") print "--gtest_filter=-" patterns }'
}

if [ -n "${VALGRIND_KEEP:-}" ]; then
    logs="$VALGRIND_KEEP"
    mkdir -p "$logs"
    # Reports of an earlier run would be counted with this one's.
    rm -f "$logs"/*.vg.* "$logs"/*.out
else
    logs="$(mktemp -d "${TMPDIR:-/tmp}/zarn-valgrind-XXXXXX")"
fi

# Programs of the system that tests start (sh, unshare, chroot, the
# compiler) run natively; the suite's own (zarn-fpsim, children that only
# fork) are watched like the tests.
system_programs='/bin/*,/sbin/*,/usr/*,/lib*'
export system_programs

# The store's soak of 8 processes x 8 threads holds every call to the shipped
# 3 s wait for the lock; valgrind, running one thread of a process at a time,
# makes waiting that long no fault of the lock.
ZARN_STORE_STRESS_WAIT_MS="${ZARN_STORE_STRESS_WAIT_MS:-600000}"
export ZARN_STORE_STRESS_WAIT_MS

programs="$(find "$tests" -maxdepth 1 -type f -perm -u+x -name '*_test' | sort)"
[ -n "$programs" ] || { echo "valgrind.sh: no *_test programs in $tests" >&2; exit 2; }

echo "== excluded from the valgrind run:"
excluded | awk '/^[^ ]/ { printf "   %s %s:", $1, $2 } /^ / { sub(/^ +/, ""); print " " $0 }'

start="$(date +%s)"
# One line per program: its path and its gtest filter. Each writes
# <name>.out (its output and exit status) and <name>.vg.<pid> (valgrind's
# report, one per process).
# (No blank may end a line: xargs -L would join it to the next.)
for program in $programs; do
    filter="$(filter_for "$(basename "$program")")"
    echo "$program${filter:+ $filter}"
done | VALGRIND_LOGS="$logs" xargs -P "$jobs" -L 1 sh -c '
    program="$1"
    shift
    name="$(basename "$program")"
    valgrind --tool=memcheck --leak-check=full \
        --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible \
        --error-exitcode=99 --num-callers=30 \
        --trace-children=yes --trace-children-skip="$system_programs" \
        --log-file="$VALGRIND_LOGS/$name.vg.%p" \
        "$program" "$@" >"$VALGRIND_LOGS/$name.out" 2>&1
    echo "exit status $?" >>"$VALGRIND_LOGS/$name.out"
' sh
elapsed=$(( $(date +%s) - start ))

# The figures: every valgrind report is summed, children's included.
failed=0
tests_run=0
tests_skipped=0
for program in $programs; do
    name="$(basename "$program")"
    out="$logs/$name.out"
    [ -f "$out" ] || { echo "FAILED: $name did not run"; failed=1; continue; }
    status="$(sed -n 's/^exit status //p' "$out" | tail -n 1)"
    passed="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$out" | tail -n 1)"
    skipped="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$out" | tail -n 1)"
    tests_run=$((tests_run + ${passed:-0}))
    tests_skipped=$((tests_skipped + ${skipped:-0}))
    if [ "$status" != 0 ]; then
        echo "FAILED: $name (exit status $status); see $out"
        failed=1
    fi
done
totals="$(cat "$logs"/*.vg.* 2>/dev/null | awk '
    /ERROR SUMMARY:/ { for (i = 1; i <= NF; i++) if ($i == "SUMMARY:") errors += $(i + 1) }
    /definitely lost:|indirectly lost:|possibly lost:/ {
        for (i = 1; i <= NF; i++) if ($i == "lost:") { gsub(",", "", $(i + 1)); lost += $(i + 1) } }
    /HEAP SUMMARY:/ { processes++ }
    END { printf "%d %d %d", errors, lost, processes }')"
set -- $totals
errors="$1"
lost="$2"
processes="$3"

count="$(echo "$programs" | wc -l)"
echo "== valgrind: $count programs, $tests_run tests passed ($tests_skipped skipped), $processes processes checked"
echo "== valgrind: $errors errors, $lost bytes lost, ${elapsed} s with $jobs at once"
if [ "$failed" != 0 ] || [ "$errors" != 0 ] || [ "$lost" != 0 ]; then
    echo "== valgrind: FAILED; logs in $logs"
    grep -l 'ERROR SUMMARY: [1-9]\|lost: [1-9]' "$logs"/*.vg.* 2>/dev/null | sed 's/^/   report: /'
    exit 1
fi
[ -n "${VALGRIND_KEEP:-}" ] || rm -rf "$logs"
echo "== valgrind: passed"
