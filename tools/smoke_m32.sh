#!/bin/sh
# Builds the library and the host for 32-bit x86 and runs one sensor test
# there: the record has its 32-bit layout, and a unit number above 2^31
# reaches the log unchanged. Needs g++-multilib and libgtest-dev:i386 (the
# m32 preset builds the tests too; `cmake --workflow --preset m32` runs them).
set -eu
cd "$(dirname "$0")/.."
cmake --preset m32 >/dev/null
cmake --build --preset m32
work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-m32-XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM
build/m32/tools/zarn-fpsim/zarn-fpsim --unit 4000000000 --flex-id 537 --log-dir "$work/" >"$work/out"
grep -qx 'START PART TESTING, Unit, 4000000000' "$work/ZarSnsrTest.log"
grep -qx 'END PART TESTING, Unit 4000000000, Bin, 1 ,  PASS  ' "$work/ZarSnsrTest.log"
grep -q '^Script Type, 8011 , Pex7D4_537_noStim$' "$work/ZarSnsrTest.log"
echo "32-bit sensor test: passed"
