#!/bin/sh
# Runs a command where ARM programs start as if native: in a user and mount
# namespace of this run's own, with a private binfmt_misc that hands 64-bit
# and 32-bit ARM executables to qemu-user. The test binaries themselves are
# started through CMAKE_CROSSCOMPILING_EMULATOR, but several tests start the
# tools (and themselves) as child processes, and those need the kernel to
# know the format. Nothing is registered on the machine: the entries vanish
# with the namespace. Needs Linux 6.7 or later (binfmt_misc per user
# namespace), util-linux's unshare and qemu-user.
#
# The command also gets TMPDIR on a fresh tmpfs. A 32-bit guest under qemu
# on a 64-bit kernel reads directories through the 64-bit getdents, and
# ext4 then hands out 64-bit directory cookies that the guest's 32-bit
# readdir cannot return: it fails with EOVERFLOW. That is the emulation, not
# the library (a real 32-bit kernel, or a 32-bit process on a 64-bit kernel,
# gets 32-bit cookies); tmpfs cookies are small.
#
#   tools/run-in-qemu-namespace.sh cmake --workflow --preset aarch64
set -eu

if [ "${ZARN_IN_QEMU_NAMESPACE:-}" != 1 ]; then
    export ZARN_IN_QEMU_NAMESPACE=1
    if [ "$(id -u)" != 0 ]; then
        exec unshare --user --map-root-user --mount --propagation private sh "$0" "$@"
    fi
    # As root, the namespace maps the first 65536 ids onto themselves, so
    # that tests changing a file's owner still can. unshare maps ranges only
    # through newuidmap, so the maps are written from here, once the child
    # is in its namespace, and a fifo tells it to go on.
    gate="$(mktemp -u "${TMPDIR:-/tmp}/zarn-qemu-gate-XXXXXX")"
    mkfifo -m 600 "$gate"
    unshare --user --mount --propagation private \
        sh -c 'read -r _ <"$1" && shift && exec sh "$@"' sh "$gate" "$0" "$@" &
    child=$!
    while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do
        if ! kill -0 "$child" 2>/dev/null; then
            # unshare itself failed (no user namespaces here?)
            rm -f "$gate"
            status=0
            wait "$child" || status=$?
            exit "$status"
        fi
        sleep 0.01
    done
    echo '0 0 65536' >"/proc/$child/uid_map"
    echo '0 0 65536' >"/proc/$child/gid_map"
    echo go >"$gate"
    rm -f "$gate"
    status=0
    wait "$child" || status=$?
    exit "$status"
fi

binfmt=/proc/sys/fs/binfmt_misc
mount -t binfmt_misc binfmt_misc "$binfmt"
register() {
    # name, ELF header bytes, mask, interpreter
    interpreter="$(command -v "$4")" || { echo "$0: $4 not found (qemu-user)" >&2; exit 1; }
    printf ':%s:M::%s:%s:%s:\n' "$1" "$2" "$3" "$interpreter" >"$binfmt/register"
}
# Both match executables and position-independent executables (e_type 2 or 3).
register qemu-aarch64 \
    '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' \
    '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
    qemu-aarch64
register qemu-arm \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' \
    '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
    qemu-arm

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zarn-qemu-XXXXXX")"
mount -t tmpfs -o size=4g,mode=1777 tmpfs "$tmp"
export TMPDIR="$tmp"
unset ZARN_IN_QEMU_NAMESPACE
status=0
"$@" || status=$?
umount "$tmp"
rmdir "$tmp"
exit "$status"
