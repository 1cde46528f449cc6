#!/bin/sh
# Installs the build into a fresh prefix and builds and runs a small C host
# against what was installed: the headers and the library alone suffice.
# $1 the build tree, $2 the C compiler, $3 a scratch directory, $4 the C
# flags the library was built with (the sanitizer builds need theirs).
set -eu
build="$1"; cc="$2"; prefix="$3/prefix"; flags="${4:-}"
rm -rf "$3" && mkdir -p "$3"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name libzarnfpsensortest.so | head -n 1)")"
cat >"$3/host.c" <<'HOST'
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
"$cc" $flags -std=c11 -Wall -Wextra -Werror -I"$prefix/include" "$3/host.c" -L"$libdir" -lzarnfpsensortest -o "$3/host"
LD_LIBRARY_PATH="$libdir" "$3/host"
test -x "$prefix/bin/zarn-fpsim"
echo "installed library and headers: usable"
