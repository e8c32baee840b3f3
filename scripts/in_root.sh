#!/usr/bin/env bash
# Runs a command of this checkout in a Debian root of its own, as on a new
# user's machine: a clone of the checkout (what is committed; a tree without
# git history is copied) in /root/src
# of a root made with debootstrap (minbase, with git and python3 only), set
# up to reach the package sources this machine reaches.
#   bash scripts/in_root.sh SUITE [COMMAND...]
# SUITE: trixie (Debian 13), bookworm (12), sid. COMMAND (run in /root/src)
# defaults to the README's test command, `bash scripts/make.sh test`. The
# root is kept in $LDAP_ROOTS/SUITE (default /var/tmp/ldap-roots) and used
# again by the next run, with what the project's set-up installed in it;
# it is made when it is missing. Needs root (debootstrap, chroot, mounts);
# the mounts live in a mount namespace of the run's own, so none stays.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/apt.sh
. "$ROOT/scripts/apt.sh"

suite="${1:-}"
[ -n "$suite" ] || { sed -n '2,12p' "$0"; exit 2; }
shift
(($#)) || set -- bash scripts/make.sh test
[ "$(id -u)" -eq 0 ] || { echo "in_root.sh: needs root (debootstrap, chroot)" >&2; exit 1; }
roots="${LDAP_ROOTS:-/var/tmp/ldap-roots}"
dir="$roots/$suite"
mkdir -p "$roots"
# One run at a time in a root; another run's is waited for.
exec 9>"$roots/$suite.lock"
flock 9

mirror="$(mirror_of main)" || { echo "in_root.sh: no Debian mirror in /etc/apt" >&2; exit 1; }

nothing() { :; }
if [ ! -e "$dir/.in_root-made" ]; then
    apt_install in_root.sh nothing debootstrap
    rm -rf "$dir"
    echo "in_root.sh: making a Debian $suite root in $dir" >&2
    debootstrap --variant=minbase --include=git,python3,ca-certificates "$suite" "$dir" \
        "$mirror" >"$roots/$suite.log" 2>&1 || { tail "$roots/$suite.log" >&2; exit 1; }
    touch "$dir/.in_root-made"
fi

# This machine's ways to the package sources, again on every run: apt's and
# pip's settings, its local CA certificates, its resolver.
suites="$suite"
[ "$suite" = sid ] || suites="$suite $suite-updates"
rm -f "$dir/etc/apt/sources.list"
{
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n' "$mirror" "$suites"
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    if [ "$suite" != sid ] && security="$(mirror_of security)"; then
        printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n' "$security" "$suite"
        printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    fi
} >"$dir/etc/apt/sources.list.d/debian.sources"
cp /etc/apt/apt.conf.d/* "$dir/etc/apt/apt.conf.d/" 2>/dev/null || true
[ ! -e /etc/pip.conf ] || cp /etc/pip.conf "$dir/etc/pip.conf"
[ ! -d /etc/xdg/pip ] || { mkdir -p "$dir/etc/xdg" && cp -r /etc/xdg/pip "$dir/etc/xdg/"; }
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    cp /usr/local/share/ca-certificates/* "$dir/usr/local/share/ca-certificates/"
    chroot "$dir" update-ca-certificates >/dev/null
fi
cp /etc/resolv.conf "$dir/etc/resolv.conf"
# A machine has an /etc/hosts (Debian's installer writes it); debootstrap
# makes none, and then localhost is looked up in the DNS.
[ -e "$dir/etc/hosts" ] ||
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"

rm -rf "$dir/root/src"
if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    git clone -q "$ROOT" "$dir/root/src"
else  # a tree without its history: its files, without what builds made
    mkdir -p "$dir/root/src"
    tar -C "$ROOT" --exclude=./build --exclude=./.venv -cf - . | tar -C "$dir/root/src" -xf -
fi
echo "in_root.sh: $suite: $*" >&2
# The root bound onto itself first, so that a test's own mount namespace
# (unshare --mount) inside it works; then what a system needs mounted.
unshare --mount --propagation private bash -c '
    dir="$1"; shift
    mount --bind "$dir" "$dir"
    for d in proc sys dev dev/pts; do mount --bind "/$d" "$dir/$d"; done
    exec chroot "$dir" env HOME=/root bash -c "cd /root/src && exec \"\$@\"" bash "$@"
' bash "$dir" "$@"
