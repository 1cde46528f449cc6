#!/usr/bin/env bash
# The library on a second C library: builds it against musl (the musl
# preset), checks that it needs musl's libc.so alone, and runs the same plain
# C host (tests/libc_consumer/consumer.c) against the glibc build and the
# musl build. The host goes through every pal family, nftw, palDirWalk, the
# store and one sensor test; the two must print the same bytes.
#
#   .ci/libc-check.sh [GLIBC_BUILD]     (default build/default, built first)
#
# Each host runs in a private mount namespace whose root mirrors this
# machine's top-level directories, with /data a fresh tmpfs, so the store's
# and the log's fixed paths are the run's own and the machine's /data is
# never touched. Needs musl-dev, musl-tools, libc++-14-dev, clang, lld, and
# root or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

glibc_build="${1:-build/default}"
glibc_library="$glibc_build/libzarnfpsensortest.so"
if [ ! -e "$glibc_library" ]; then
    echo "$0: no $glibc_library; build it first (cmake --workflow --preset default)" >&2
    exit 2
fi

cmake --workflow --preset musl >/dev/null
musl_build=build/musl
musl_library="$musl_build/libzarnfpsensortest.so"

needed="$(readelf -dW "$musl_library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
if [ "$needed" != libc.so ]; then
    echo "$0: the musl build needs more than musl's libc.so:" >&2
    echo "$needed" >&2
    exit 1
fi
echo "musl build: needs libc.so alone"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zarn-libc-check-XXXXXX")"
trap '[ -n "${ZARN_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
source=tests/libc_consumer/consumer.c
warnings=(-std=c11 -Wall -Wextra -Werror)
cc "${warnings[@]}" -I"$glibc_build/include/zarnfpsensortest" "$source" \
    -L"$glibc_build" -lzarnfpsensortest -Wl,-rpath,"$(cd "$glibc_build" && pwd)" -o "$scratch/consumer-glibc"
musl-gcc "${warnings[@]}" -I"$musl_build/include/zarnfpsensortest" "$source" \
    -L"$musl_build" -lzarnfpsensortest -Wl,-rpath,"$(cd "$musl_build" && pwd)" -o "$scratch/consumer-musl"
if ! readelf -lW "$scratch/consumer-musl" | grep -q 'interpreter: /lib/ld-musl'; then
    echo "$0: the musl consumer does not start with musl's loader" >&2
    exit 1
fi

# $1 the new root (an empty directory), $2 the consumer, $3 the library it
# loads by path. Every top-level entry but /data is mirrored; /data is new.
in_namespace='set -e
root=$1; shift
mount -t tmpfs zarn-root "$root"
for entry in /*; do
    name=${entry#/}
    [ "$name" = data ] && continue
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name"
        mount --rbind "$entry" "$root/$name"
    fi
done
mkdir "$root/data"
mount -t tmpfs -o mode=0755 zarn-data "$root/data"
exec chroot "$root" sh -c "cd /data && exec \"\$0\" \"\$@\"" "$@"'
if [ "$(id -u)" = 0 ]; then
    namespace=(unshare --mount --propagation private)
else
    namespace=(unshare --user --map-root-user --mount --propagation private)
fi

status=0
for libc in glibc musl; do
    library="$glibc_library"
    [ "$libc" = musl ] && library="$musl_library"
    mkdir "$scratch/root-$libc"
    if ! "${namespace[@]}" sh -c "$in_namespace" sh "$scratch/root-$libc" \
            "$scratch/consumer-$libc" "$(realpath "$library")" >"$scratch/$libc.out" 2>"$scratch/$libc.err"; then
        echo "$0: the $libc consumer failed:" >&2
        cat "$scratch/$libc.out" "$scratch/$libc.err" >&2
        status=1
    fi
done
[ "$status" = 0 ] || exit "$status"

if ! cmp -s "$scratch/glibc.out" "$scratch/musl.out"; then
    echo "$0: glibc and musl disagree:" >&2
    diff -u --label glibc --label musl "$scratch/glibc.out" "$scratch/musl.out" >&2 || true
    exit 1
fi
if [ -s "$scratch/glibc.err" ] || [ -s "$scratch/musl.err" ]; then
    echo "$0: a consumer wrote to standard error:" >&2
    cat "$scratch/glibc.err" "$scratch/musl.err" >&2
    exit 1
fi
echo "glibc and musl consumers: the same $(wc -c <"$scratch/glibc.out") bytes"
