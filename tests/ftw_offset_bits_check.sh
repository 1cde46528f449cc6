#!/bin/sh
# On glibc, <ftw.h> in a file built with _FILE_OFFSET_BITS=64 renames nftw to
# the C library's nftw64. pal.h must never let a file call that in place of
# the library's nftw: with <ftw.h> first the build stops with pal.h's
# message; with pal.h first the file either stops (clang) or calls nftw
# (gcc). Without _FILE_OFFSET_BITS both orders call nftw.
# $1 the C compiler, $2 pal.h's directory, $3 a scratch directory, $4 the C
# flags of the build, $5 its compiler target (empty for a native build).
set -eu
cc="$1"; include="$2"; scratch="$3"; flags="${4:-}"; target="${5:-}"
rm -rf "$scratch" && mkdir -p "$scratch"
targetFlag=""
[ -z "$target" ] || targetFlag="--target=$target"

cat >"$scratch/glibc.c" <<'C'
#include <stdio.h>
#ifndef __GLIBC__
#error not glibc
#endif
C
# shellcheck disable=SC2086
if ! "$cc" $targetFlag $flags -c "$scratch/glibc.c" -o "$scratch/glibc.o" 2>/dev/null; then
    echo "not a glibc target: nothing to check"
    exit 77
fi

for order in ftw-first pal-first; do
    {
        echo '#define _GNU_SOURCE'
        [ "$order" = ftw-first ] && echo '#include <ftw.h>'
        echo '#include "pal.h"'
        [ "$order" = pal-first ] && echo '#include <ftw.h>'
        echo 'static int each(const char* p, const struct stat* s, int t, struct FTW* f) {'
        echo '    (void)p; (void)s; (void)t; (void)f; return 0; }'
        echo 'int walk(void) { return nftw(".", each, 1, PAL_FTW_PHYS); }'
    } >"$scratch/$order.c"
    for bits in default 64; do
        define=""
        [ "$bits" = 64 ] && define="-D_FILE_OFFSET_BITS=64"
        object="$scratch/$order-$bits.o"
        status=0
        # shellcheck disable=SC2086
        "$cc" $targetFlag $flags $define -I"$include" -c "$scratch/$order.c" -o "$object" \
            2>"$scratch/$order-$bits.err" || status=$?
        if [ "$status" != 0 ]; then
            if [ "$bits" = default ]; then
                echo "$order without _FILE_OFFSET_BITS does not compile:" >&2
                cat "$scratch/$order-$bits.err" >&2
                exit 1
            fi
            if [ "$order" = ftw-first ] && ! grep -q "pal.h: <ftw.h> was included before pal.h" "$scratch/$order-$bits.err"; then
                echo "$order with _FILE_OFFSET_BITS=64 stops, but not with pal.h's message:" >&2
                cat "$scratch/$order-$bits.err" >&2
                exit 1
            fi
            echo "$order, _FILE_OFFSET_BITS=$bits: the build stops"
            continue
        fi
        if [ "$order" = ftw-first ] && [ "$bits" = 64 ]; then
            echo "$order with _FILE_OFFSET_BITS=64 compiles; pal.h should have stopped it" >&2
            exit 1
        fi
        called="$(readelf -sW "$object" | awk '$7 == "UND" && $8 ~ /ftw/ { print $8 }')"
        if [ "$called" != nftw ]; then
            echo "$order, _FILE_OFFSET_BITS=$bits calls \"$called\", not the library's nftw" >&2
            exit 1
        fi
        echo "$order, _FILE_OFFSET_BITS=$bits: calls nftw"
    done
done
