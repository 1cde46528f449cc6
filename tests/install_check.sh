#!/bin/sh
# Installs the build into a fresh prefix and builds and runs a small C host
# against what was installed, both ways a consumer finds it: pkg-config and
# CMake's find_package. Then runs the installed zarn-fpsim, which must find
# the installed library on its own, and moves the prefix to show that the
# installed files find each other by relative paths only.
# $1 the build tree, $2 the C compiler, $3 a scratch directory, $4 the C
# flags and $5 the link flags the library was built with (the sanitizer and
# cross builds need theirs), $6 the CMake toolchain file of a cross build
# and $7 its compiler target (both empty for a native build).
set -eu
build="$1"; cc="$2"; scratch="$3"; flags="${4:-}"; linkFlags="${5:-}"; toolchain="${6:-}"; target="${7:-}"
rm -rf "$scratch" && mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/staged" >/dev/null
# Moving the tree after installation: nothing may point at the old place.
mv "$scratch/staged" "$scratch/prefix"
prefix="$scratch/prefix"
rm -rf "$scratch/staged"

mkdir -p "$scratch/host"
cat >"$scratch/host/host.c" <<'HOST'
#include <zarnfpsensortest/SnsrTest.h>
#include <string.h>

static int32_t engine(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
                      uint8_t* response, EngineBuffer* descriptor) {
    (void)context; (void)kind; (void)message; (void)length; (void)descriptor;
    response[4] = BIN_PASS;
    memcpy(response + 5, "4816", 5);
    return 0;
}

int main(void) {
    const TestScriptEntry* row = NULL;
    if (kdqSnsrTestGetScriptListFromId(6666, &row) != STATUS_SUCCESS) return 1;
    return zarnFpSensorTest(6011, 0, 0, 1, engine, 0, 0, 0, NULL) == STATUS_SUCCESS ? 0 : 2;
}
HOST
cat >"$scratch/host/CMakeLists.txt" <<'HOST'
cmake_minimum_required(VERSION 3.22)
project(zarn_install_host LANGUAGES C)
find_package(zarnfpsensortest 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE zarnfpsensortest::zarnfpsensortest)
HOST

# The library's directory: lib, or lib/<multiarch> under a /usr-like prefix.
soname="$(find "$prefix" -name 'libzarnfpsensortest.so.1' | head -n 1)"
test -n "$soname" || { echo "no libzarnfpsensortest.so.1 installed" >&2; exit 1; }
libdir="$(dirname "$soname")"
test -L "$libdir/libzarnfpsensortest.so"

# pkg-config, from the installed .pc file alone.
targetFlag=""
[ -z "$target" ] || targetFlag="--target=$target"
pcflags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" \
           pkg-config --cflags --libs zarnfpsensortest)"
# shellcheck disable=SC2086
"$cc" $targetFlag $flags -std=c11 -Wall -Wextra -Werror "$scratch/host/host.c" $pcflags $linkFlags \
    -o "$scratch/host-pkgconfig"
LD_LIBRARY_PATH="$libdir" "$scratch/host-pkgconfig"
echo "pkg-config consumer: built and ran"

# find_package, with the same compiler and flags.
toolchainArg=""
[ -z "$toolchain" ] || toolchainArg="-DCMAKE_TOOLCHAIN_FILE=$toolchain"
cmake -S "$scratch/host" -B "$scratch/host-build" -G Ninja $toolchainArg \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/host-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$scratch/host-build/host"
echo "find_package consumer: built and ran"

# The installed tool, with no hint where its library is.
mkdir -p "$scratch/run"
(cd "$scratch/run" && "$prefix/bin/zarn-fpsim" --json >"$scratch/fpsim.json")
grep -q "\"library\":\"$libdir/libzarnfpsensortest\.so\.1[.0-9]*\"" "$scratch/fpsim.json" ||
    { echo "the installed zarn-fpsim did not load the installed library:" >&2; cat "$scratch/fpsim.json" >&2; exit 1; }
grep -q '"status":0,' "$scratch/fpsim.json"
echo "installed zarn-fpsim: ran against the installed library"

# The tools' manual pages.
for page in zarn-fpsim zarn-yield zarn-store; do
    test -f "$prefix/share/man/man1/$page.1" || { echo "no manual page $page.1 installed" >&2; exit 1; }
done
echo "manual pages: installed"
