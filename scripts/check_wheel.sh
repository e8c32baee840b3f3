#!/usr/bin/env bash
# Tests a wheel from scripts/wheel.sh where nothing of OpenLDAP or Cyrus SASL
# is installed: in a clean Debian root (chroot), against a throwaway slapd
# that runs here on 127.0.0.1 (the root shares the network).
#   scripts/check_wheel.sh [--suite SUITE] [--python PY] [--root DIR] [WHEEL]
#   scripts/check_wheel.sh --all
# The root is DIR, else $LDAP_ROOTS/wheel-SUITE (LDAP_ROOTS defaults to
# /var/tmp/ldap-roots; SUITE: bookworm, the default, trixie or sid), made
# with debootstrap (minbase and python3) when it is not there, kept for the
# next check. PY is the root's interpreter, python3 by default; a
# python3.X that the root lacks is installed with it; an absolute path of
# this machine's (a pyenv interpreter, for a version no Debian suite has)
# is bound into the root at the same path. WHEEL defaults to the wheel in
# dist/ for PY's version. --all checks every wheel of dist/ where its
# version is: 3.11 in Debian 12, 3.13 in 13, 3.14 and 3.15 in unstable,
# others by this machine's pyenv interpreter in the Debian 12 root.
# The root is checked to have no libldap, liblber or libsasl2; the wheel is
# unpacked into it (no pip needed) and the module must come from there with
# its bundled libraries (GnuTLS among them; OpenSSL is the root's), import,
# bind and search over ldap://, StartTLS and ldaps:// (with the server's CA
# file), bind with SASL EXTERNAL over ldapi://, and refuse ldaps:// to a
# server whose CA it was not given. With that CA as the root's system CA
# store, where Debian and then where Fedora keeps it, it says whether the
# module takes the store (a note, not a failure).
# Needs root (chroot, unshare) and, for a new root, debootstrap.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/apt.sh
. scripts/apt.sh
CHROOT=""
SUITE=bookworm
ROOT_PY=python3
WHEEL=""
all=""
while (($#)); do
    case "$1" in
        --root) CHROOT="$2"; shift ;;
        --suite) SUITE="$2"; shift ;;
        --python) ROOT_PY="$2"; shift ;;
        --all) all=1 ;;
        -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
        -*) echo "check_wheel.sh: unknown option $1" >&2; exit 2 ;;
        *) WHEEL="$1" ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || { echo "check_wheel.sh: needs root (chroot)" >&2; exit 1; }
PY="$(PYTHON="${PYTHON:-python3}" bash scripts/interpreter.sh)"
[ -x "$PY" ] || PY=python3

if [ -n "$all" ]; then
    checked=() failed=()
    for whl in dist/*-manylinux*.whl; do
        [ -e "$whl" ] || { echo "check_wheel.sh: no wheels in dist/ (make wheel)" >&2; exit 1; }
        tag="$(basename "$whl" | cut -d- -f3)"
        version="${tag:2:1}.${tag:3}"
        case "$version" in
            3.11) where=(--suite bookworm) ;;
            3.13) where=(--suite trixie) ;;
            3.14) where=(--suite sid) ;;
            3.15) where=(--suite sid --python python3.15) ;;
            *)
                host_py="$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$version".*/bin/python3 2>/dev/null | tail -1)"
                [ -n "$host_py" ] || { echo "== $whl: not checked, no CPython $version root or interpreter here"; continue; }
                where=(--suite bookworm --python "$host_py") ;;
        esac
        echo "== $whl (${where[*]})"
        if bash "$0" "${where[@]}" "$whl"; then checked+=("$whl"); else failed+=("$whl"); fi
    done
    printf '\nchecked: %s\n' "${checked[*]:-none}"
    [ "${#failed[@]}" -eq 0 ] || { printf 'failed: %s\n' "${failed[*]}"; exit 1; }
    exit 0
fi

[ -n "$CHROOT" ] || CHROOT="${LDAP_ROOTS:-/var/tmp/ldap-roots}/wheel-$SUITE"
mkdir -p "$(dirname "$CHROOT")"
# One check at a time in a root; another's is waited for.
exec 9>"$CHROOT.lock"
flock 9
host_prefix=""
case "$ROOT_PY" in
    /*) [ -x "$CHROOT$ROOT_PY" ] || host_prefix="$("$ROOT_PY" -c 'import sys; print(sys.base_prefix)')" ;;
esac
include=python3
case "$ROOT_PY" in python3.[0-9]*) include="python3,$ROOT_PY" ;; esac
if [ ! -x "$CHROOT/usr/bin/python3" ]; then
    command -v debootstrap >/dev/null ||
        { echo "check_wheel.sh: no root at $CHROOT and no debootstrap to make one" >&2; exit 1; }
    mirror="$(mirror_of main)" || { echo "check_wheel.sh: no Debian mirror in /etc/apt" >&2; exit 1; }
    echo "check_wheel.sh: making a clean Debian $SUITE root in $CHROOT"
    debootstrap --variant=minbase --include="$include" "$SUITE" "$CHROOT" "$mirror" \
        >"$CHROOT.log" 2>&1 || { tail "$CHROOT.log"; exit 1; }
fi
if [ -z "$host_prefix" ] && [ ! -x "$CHROOT/usr/bin/$(basename "$ROOT_PY")" ]; then
    echo "check_wheel.sh: installing $ROOT_PY in $CHROOT"
    cp /etc/apt/apt.conf.d/* "$CHROOT/etc/apt/apt.conf.d/" 2>/dev/null || true
    chroot "$CHROOT" sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $(basename "$ROOT_PY")" \
        >"$CHROOT.log" 2>&1 || { tail "$CHROOT.log"; exit 1; }
fi
CHROOT="$(cd "$CHROOT" && pwd)"

found="$(find "$CHROOT/usr/lib" "$CHROOT/lib" -maxdepth 3 \
    \( -name 'libldap*' -o -name 'liblber*' -o -name 'libsasl2*' \) 2>/dev/null | head -3)"
if [ -n "$found" ]; then
    echo "check_wheel.sh: $CHROOT is not clean, it has:" >&2
    echo "$found" >&2
    exit 1
fi
version_of='import sys; print("cp%d%d" % sys.version_info[:2])'
if [ -n "$host_prefix" ]; then
    tag="$("$ROOT_PY" -c "$version_of")"
else
    tag="$(chroot "$CHROOT" "$ROOT_PY" -c "$version_of")"
fi
if [ -z "$WHEEL" ]; then
    WHEEL="$(ls dist/*-"$tag"-"$tag"-manylinux*.whl 2>/dev/null | head -1)" ||
        true
    [ -n "$WHEEL" ] ||
        { echo "check_wheel.sh: no $tag manylinux wheel in dist/ (make wheel)" >&2; exit 1; }
fi
echo "wheel: $WHEEL"
gnutls="$(chroot "$CHROOT" dpkg-query -W -f '${Package} ${Version}' 'libgnutls30*' 2>/dev/null || echo 'no GnuTLS')"
echo "root:  $CHROOT ($ROOT_PY: $tag${host_prefix:+, from this machine}; $gnutls)"

site="$CHROOT/opt/wheel-check"
rm -rf "$site" && mkdir -p "$site/site"
"$PY" -m zipfile -e "$WHEEL" "$site/site"
cat >"$site/check.py" <<'EOF'
import os
import sys

sys.path.insert(0, "/opt/wheel-check/site")
import _ldap  # noqa: E402

assert _ldap.__file__.startswith("/opt/wheel-check/site/"), _ldap.__file__
with open("/proc/self/maps") as f:
    libraries = {line.split()[-1] for line in f if ".so" in line}


def loaded(name):
    return sorted(path for path in libraries if os.path.basename(path).startswith(name))


# libldap and its TLS library from the wheel, but OpenSSL from the system.
carried = "/opt/wheel-check/site/ldapmodule.libs/"
ldap, gnutls, openssl = loaded("libldap"), loaded("libgnutls"), loaded("libssl")
assert ldap and all(p.startswith(carried) for p in ldap), ldap
assert all(p.startswith(carried) for p in gnutls), gnutls
assert not any(p.startswith(carried) for p in openssl), openssl
print("import: ok (%s with %s)" % (ldap[0], (gnutls or ["the root's " + openssl[0]])[0]))

env = os.environ
CA = "/opt/wheel-check/ca.pem"
BASE, WHO, PW = env["LDAP_BASE"], env["LDAP_ROOT_DN"], env["LDAP_ROOT_PW"]
SCOPE = _ldap.SCOPE_SUBTREE


def bound_search(l, how):
    l.simple_bind_s(WHO, PW)
    entries = l.search_s(BASE, SCOPE, "(objectClass=*)", ["cn"])
    assert len(entries) > 1, entries
    print("%s: bind and search ok (%d entries)" % (how, len(entries)))
    l.unbind_s()


bound_search(_ldap.initialize(env["LDAP_URI"]), "ldap://")
l = _ldap.initialize(env["LDAP_URI"])
l.set_tls_option(_ldap.OPT_X_TLS_CACERTFILE, CA)
l.start_tls_s()
bound_search(l, "StartTLS")
bound_search(_ldap.initialize(env["LDAP_LDAPS_URI"], [(_ldap.OPT_X_TLS_CACERTFILE, CA)]), "ldaps://")
# SASL EXTERNAL is built into libsasl2: the bundled one needs no plugin.
l = _ldap.initialize(env["LDAP_LDAPI_URI"])
l.sasl_external_bind_s()
print("ldapi:// SASL EXTERNAL: ok (%s)" % l.whoami_s())
l.unbind_s()

if sys.argv[1:] == ["untrusted"]:
    try:
        _ldap.initialize(env["LDAP_LDAPS_URI"])
    except _ldap.LDAPError as e:
        print("ldaps:// without the CA: refused (%s)" % e.__class__.__name__)
    else:
        raise SystemExit("ldaps:// without the server's CA was not refused")
else:
    # libldap 2.5 itself trusts no CA it was not given; whether the module
    # falls back to the system's store is the module's, not the wheel's.
    layout = sys.argv[2]
    try:
        l = _ldap.initialize(env["LDAP_LDAPS_URI"])
    except _ldap.LDAPError as e:
        print("note: ldaps:// with the CA only in the system store (%s's place): refused"
              " (%s): this build takes no CA from there" % (layout, e.args[0].get("info", e)))
    else:
        bound_search(l, "ldaps:// by the system CA store (%s's place)" % layout)
EOF

# In a mount namespace of its own, so that nothing stays mounted: /proc and
# /dev for the root, the server's folder (its ldapi socket) at the same
# path, and for the later runs a system CA store that holds only the test
# server's CA: where Debian keeps it (/etc/ssl/certs/ca-certificates.crt),
# then where Fedora does (/etc/pki/tls/certs/ca-bundle.crt).
cat >"$site/run.sh" <<'EOF'
set -eu
cp "$LDAP_TLS_CACERT" "$site/ca.pem"
socket="$("$PY" -c 'import os, urllib.parse
print(urllib.parse.unquote(os.environ["LDAP_LDAPI_URI"][len("ldapi://"):]))')"
server_dir="$(dirname "$socket")"
mkdir -p "$CHROOT$server_dir"
trap 'umount "$CHROOT$server_dir" 2>/dev/null; rmdir "$CHROOT$server_dir"' EXIT
in_root() {
    chroot "$CHROOT" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 LDAP_BASE="$LDAP_BASE" \
        LDAP_ROOT_DN="$LDAP_ROOT_DN" LDAP_ROOT_PW="$LDAP_ROOT_PW" LDAP_URI="$LDAP_URI" \
        LDAP_LDAPS_URI="$LDAP_LDAPS_URI" LDAP_LDAPI_URI="$LDAP_LDAPI_URI" \
        "$ROOT_PY" /opt/wheel-check/check.py "$@"
}
mount --bind /proc "$CHROOT/proc"
mount --bind /dev "$CHROOT/dev"
mount --bind "$server_dir" "$CHROOT$server_dir"
if [ -n "$host_prefix" ]; then
    mkdir -p "$CHROOT$host_prefix"
    mount --bind "$host_prefix" "$CHROOT$host_prefix"
fi
in_root untrusted
mkdir -p "$CHROOT/etc/ssl/certs"
mount -t tmpfs none "$CHROOT/etc/ssl/certs"
cp "$site/ca.pem" "$CHROOT/etc/ssl/certs/ca-certificates.crt"
in_root trusted Debian
# And where Fedora and RHEL keep it, with no Debian bundle.
umount "$CHROOT/etc/ssl/certs"
mount -t tmpfs none "$CHROOT/etc/ssl"
mkdir -p "$CHROOT/etc/pki"
mount -t tmpfs none "$CHROOT/etc/pki"
mkdir -p "$CHROOT/etc/pki/tls/certs"
cp "$site/ca.pem" "$CHROOT/etc/pki/tls/certs/ca-bundle.crt"
in_root trusted Fedora
EOF
CHROOT="$CHROOT" site="$site" PY="$PY" ROOT_PY="$ROOT_PY" host_prefix="$host_prefix" "$PY" tests/slapdtest.py --tls --ldapi \
    --ldif examples/sample.ldif -- unshare --mount --propagation private bash "$site/run.sh"
echo "check_wheel: ok"
