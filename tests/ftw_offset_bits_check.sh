#!/bin/sh
# On glibc, a file's _FILE_OFFSET_BITS and _TIME_BITS choose its struct stat,
# and a call of nftw in it must reach the library's entry for that layout:
# nftw, nftw64 (_FILE_OFFSET_BITS=64) or, where time_t was 32 bits,
# __nftw64_time64 (_TIME_BITS=64 too). <ftw.h> renames nftw to the same
# names, so the file compiles with both headers in either order.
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

# 64-bit time changes struct stat only where time_t was 32 bits.
# shellcheck disable=SC2086
pointerSize="$("$cc" $targetFlag $flags -dM -E - </dev/null | sed -n 's/^#define __SIZEOF_POINTER__ //p')"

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
    for bits in default 64 time64; do
        case "$bits" in
            default) define=""; expected=nftw ;;
            64) define="-D_FILE_OFFSET_BITS=64"; expected=nftw64 ;;
            time64)
                define="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
                expected=nftw64
                [ "$pointerSize" = 4 ] && expected=__nftw64_time64 ;;
        esac
        object="$scratch/$order-$bits.o"
        # shellcheck disable=SC2086
        if ! "$cc" $targetFlag $flags $define -I"$include" -c "$scratch/$order.c" -o "$object" \
            2>"$scratch/$order-$bits.err"; then
            echo "$order with bits $bits does not compile:" >&2
            cat "$scratch/$order-$bits.err" >&2
            exit 1
        fi
        called="$(readelf -sW "$object" | awk '$7 == "UND" && $8 ~ /ftw/ { print $8 }')"
        if [ "$called" != "$expected" ]; then
            echo "$order, bits $bits calls \"$called\", not the library's $expected" >&2
            exit 1
        fi
        echo "$order, bits $bits: calls $expected"
    done
done
