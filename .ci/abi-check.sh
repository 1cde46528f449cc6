#!/bin/sh
# ABI guard: the export map and the public records are the ABI. Builds the
# library as it was before the last commit that changed what defines it
# (pal/pal.h, engine/SnsrTest.h, the export map) or what accepts a change
# (abi/), and compares that library with the one in BUILD_DIR using
# libabigail's abidiff on the two .so files with their debug information
# (comparing abidw XML dumps alone misses a changed record field). Any
# difference fails, unless that same commit changed abi/suppressions.abignore
# and the suppressions there cover the difference: a suppression accepts the
# change it came with, never a later one. An uncommitted edit of the file
# counts as part of the change being prepared.
#
#   .ci/abi-check.sh build/default     (and build/m32 for the 32-bit layout)
#
# The baseline is built with BUILD_DIR's compiler, flags and toolchain, as
# read from its CMake cache. Needs the repository's history, abigail-tools,
# cmake and ninja.
set -eu
cd "$(dirname "$0")/.."
build="${1:?usage: $0 BUILD_DIR}"
abiFiles="pal/pal.h engine/SnsrTest.h cmake/libzarnfpsensortest.map abi"

current="$(find "$build" -maxdepth 1 -name 'libzarnfpsensortest.so.*.*' -type f | head -n 1)"
[ -n "$current" ] || { echo "$0: no built libzarnfpsensortest.so.X.Y in $build" >&2; exit 1; }

# A shallow clone lacks the baseline's commit: fetch the history when the
# clone's origin can give it, and say plainly when it cannot, rather than
# fail a build whose ABI nobody could compare.
if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    git fetch --quiet --unshallow 2>/dev/null || true
    if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
        echo "ABI: NOT CHECKED: this is a shallow clone and its history cannot be fetched;" >&2
        echo "     clone with full history to compare the ABI with its baseline" >&2
        exit 0
    fi
fi

# shellcheck disable=SC2086
last="$(git log -1 --format=%H -- $abiFiles)"
[ -n "$last" ] || { echo "$0: no commit changed $abiFiles (is this a clone with history?)" >&2; exit 1; }
if ! baseline="$(git rev-parse -q --verify "$last^")"; then
    if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
        echo "$0: the parent of $last is missing from this shallow clone" >&2
        exit 1
    fi
    echo "ABI: $last introduced the interface; nothing to compare"
    exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-abi-XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/src"
git archive "$baseline" | tar -x -C "$work/src"

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
set -- -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
       -DCMAKE_C_COMPILER="$(cached CMAKE_C_COMPILER)" \
       -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)" \
       -DCMAKE_C_FLAGS="$(cached CMAKE_C_FLAGS)" \
       -DCMAKE_CXX_FLAGS="$(cached CMAKE_CXX_FLAGS)" \
       -DCMAKE_SHARED_LINKER_FLAGS="$(cached CMAKE_SHARED_LINKER_FLAGS)"
toolchain="$(cached CMAKE_TOOLCHAIN_FILE)"
[ -z "$toolchain" ] || set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
cmake -S "$work/src" -B "$work/build" -G Ninja "$@" \
      -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_TOOLS=OFF -DZARN_BUILD_BENCHMARKS=OFF >"$work/configure.log" ||
    { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --target zarnfpsensortest >"$work/build.log" ||
    { cat "$work/build.log" >&2; exit 1; }
old="$(find "$work/build" -maxdepth 1 -name 'libzarnfpsensortest.so*' -type f | head -n 1)"

suppressions="abi/suppressions.abignore"
if [ -n "$(git diff --name-only "$last^" "$last" -- "$suppressions")" ] ||
   [ -n "$(git status --porcelain -- "$suppressions")" ]; then
    set -- --suppressions "$suppressions"
    accepted=" (with the suppressions that came with $(git rev-parse --short "$last"))"
else
    set --
    accepted=""
fi

# Only what the public headers declare is compared, not the library's
# internal types. The SONAME is left to the export test, which names it, so
# that the baseline from before it was versioned still compares.
status=0
abidiff --fail-no-debug-info --ignore-soname --no-default-suppression "$@" \
        --headers-dir1 "$work/src/pal" --headers-dir1 "$work/src/engine" \
        --headers-dir2 pal --headers-dir2 engine \
        "$old" "$current" >"$work/report" || status=$?
if [ "$status" -ne 0 ]; then
    echo "ABI of $current differs from the baseline built at $(git log -1 --format='%h %s' "$baseline"):" >&2
    cat "$work/report" >&2
    echo "An intended change needs its suppression in abi/suppressions.abignore in the same commit." >&2
    exit 1
fi
echo "ABI of $current: unchanged since $(git rev-parse --short "$baseline")$accepted"
