#!/usr/bin/env bash
# The README's own commands on a fresh Debian bookworm root: its first block
# (the install line, the build and a sensor test) and then its test command,
# exactly as written, as root, in a clean clone of this repository's HEAD
# (what is committed: changes in the working tree are not seen).
#
#   .ci/fresh-root-check.sh            (as root; needs debootstrap, git, util-linux)
#
# The root comes from debootstrap once per machine and is kept under
# $ZARN_FRESH_ROOT_CACHE (default /var/cache/zarn-fresh-root) with the
# packages apt downloaded into it; every run starts from a copy of the
# pristine root, so nothing one run installs is seen by the next. The mirror
# and the apt sources are this machine's own.
#
# The run happens in a mount and PID namespace of its own: the copy becomes
# its root by pivot_root (not chroot, so that the tests can still make user
# and mount namespaces), with /proc, /sys, /dev and a tmpfs /tmp of its own.
# The copy is removed at the end. On 2 cores a run takes 3 to 5 minutes
# once the root and the packages are cached; the first adds debootstrap's
# minute and the downloads.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${ZARN_FRESH_ROOT_CACHE:-/var/cache/zarn-fresh-root}"
suite=bookworm

if [ "$(id -u)" != 0 ]; then
    echo "$0: needs root (debootstrap, mounts, apt inside the root)" >&2
    exit 1
fi
for program in debootstrap git unshare pivot_root; do
    command -v "$program" >/dev/null || { echo "$0: $program is missing" >&2; exit 1; }
done

# This machine's apt source files, and the first URI among them that serves
# the suite itself (not -updates or -security): debootstrap's mirror.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
done
mirror="$(awk -v suite="$suite" '
    FILENAME ~ /\.sources$/ {
        if ($1 == "URIs:") uri = $2
        if ($1 == "Suites:") for (i = 2; i <= NF; i++) if ($i == suite && uri != "") { print uri; exit }
        if (NF == 0) uri = ""
        next
    }
    $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) while ($i !~ /\]$/) i++
        if ($i ~ /^\[/ || $i ~ /\]$/) i++
        if ($(i + 1) == suite) { print $i; exit }
    }' "${sources[@]}")"
if [ -z "$mirror" ]; then
    echo "$0: no apt source on this machine serves $suite" >&2
    exit 1
fi

base="$cache/$suite"
mkdir -p "$cache/archives/partial"
if [ ! -x "$base/bin/sh" ]; then
    echo "== debootstrap $suite from $mirror into $base"
    rm -rf "$base.partial"
    debootstrap "$suite" "$base.partial" "$mirror"
    mv "$base.partial" "$base"
fi

work="$(mktemp -d "$cache/run-XXXXXX")"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
root="$work/root"
echo "== a fresh copy of the root in $root"
cp -a "$base" "$root"
rm -f "$root/etc/apt/sources.list"
mkdir -p "$root/etc/apt/sources.list.d"
for f in "${sources[@]}"; do
    case "$f" in
        /etc/apt/sources.list) cp "$f" "$root/etc/apt/sources.list" ;;
        *) cp "$f" "$root/etc/apt/sources.list.d/" ;;
    esac
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone --quiet --no-hardlinks "$repo" "$root/root/libzarnfpsensortest"

# The README's first two sh blocks: the install line with the first build,
# and the test command.
extract() {
    awk -v want="$1" '/^```sh$/ { n++; inside = (n == want); next } /^```/ { inside = 0 } inside' \
        "$root/root/libzarnfpsensortest/README.md"
}
extract 1 >"$root/root/readme-first-block.sh"
extract 2 >"$root/root/readme-test-command.sh"
for f in readme-first-block.sh readme-test-command.sh; do
    [ -s "$root/root/$f" ] || { echo "$0: the README has no block for $f" >&2; exit 1; }
    echo "== $f:"
    cat "$root/root/$f"
done

cat >"$root/root/run.sh" <<'INSIDE'
set -eu
cd /root/libzarnfpsensortest
start=$(date +%s)
echo "== the README's first block"
sh -e /root/readme-first-block.sh
middle=$(date +%s)
echo "== the README's test command"
sh -e /root/readme-test-command.sh
end=$(date +%s)
echo "== first block $((middle - start)) s, test command $((end - middle)) s"
INSIDE

# Inside the namespaces: mount what a machine has, make the copy the root,
# drop the old one and run as a login shell with a clean environment.
status=0
unshare --mount --pid --fork --propagation private bash -euc '
    root="$1"; archives="$2"
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    cd "$root"
    mkdir -p .old-root
    pivot_root . .old-root
    umount -l /.old-root
    rmdir /.old-root
    exec env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive bash -l /root/run.sh
' bash "$root" "$cache/archives" || status=$?
if [ "$status" != 0 ]; then
    echo "$0: the README's commands failed on a fresh $suite root (status $status)" >&2
else
    echo "== the README's commands passed on a fresh $suite root"
fi
exit "$status"
