#!/usr/bin/env bash
# Tests a wheel from scripts/wheel.sh where nothing of OpenLDAP or Cyrus SASL
# is installed: in a clean Debian root (chroot), against a throwaway slapd
# that runs here on 127.0.0.1 (the root shares the network).
#   scripts/check_wheel.sh [--root DIR] [WHEEL]
# DIR defaults to build/wheel-root, made with debootstrap (minbase and
# python3) when it is not there; WHEEL defaults to the wheel in dist/ for
# the root's python3. The root is checked to have no libldap, liblber or
# libsasl2; the wheel is unpacked into it (no pip needed) and the module
# must come from there with its bundled libraries and the root's own GnuTLS,
# import, bind and search over ldap://, StartTLS and ldaps:// (with the
# server's CA file), bind with SASL EXTERNAL over ldapi://, and refuse
# ldaps:// to a server whose CA it was not given. With that CA in the root's
# system CA store it says whether the module takes the store (a note, not a
# failure).
# Needs root (chroot, unshare) and, for a new root, debootstrap.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
CHROOT="build/wheel-root"
WHEEL=""
while (($#)); do
    case "$1" in
        --root) CHROOT="$2"; shift ;;
        -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
        -*) echo "check_wheel.sh: unknown option $1" >&2; exit 2 ;;
        *) WHEEL="$1" ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || { echo "check_wheel.sh: needs root (chroot)" >&2; exit 1; }
PY="$(PYTHON="${PYTHON:-python3}" bash scripts/interpreter.sh)"
[ -x "$PY" ] || PY=python3

if [ ! -x "$CHROOT/usr/bin/python3" ]; then
    command -v debootstrap >/dev/null ||
        { echo "check_wheel.sh: no root at $CHROOT and no debootstrap to make one" >&2; exit 1; }
    echo "check_wheel.sh: making a clean Debian 12 root in $CHROOT"
    debootstrap --variant=minbase --include=python3 bookworm "$CHROOT" \
        http://deb.debian.org/debian >"$CHROOT.log" 2>&1 ||
        { tail "$CHROOT.log"; exit 1; }
fi
CHROOT="$(cd "$CHROOT" && pwd)"

found="$(find "$CHROOT/usr/lib" "$CHROOT/lib" -maxdepth 3 \
    \( -name 'libldap*' -o -name 'liblber*' -o -name 'libsasl2*' \) 2>/dev/null | head -3)"
if [ -n "$found" ]; then
    echo "check_wheel.sh: $CHROOT is not clean, it has:" >&2
    echo "$found" >&2
    exit 1
fi
tag="$(chroot "$CHROOT" python3 -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
if [ -z "$WHEEL" ]; then
    WHEEL="$(ls dist/*-"$tag"-"$tag"-manylinux*.whl 2>/dev/null | head -1)" ||
        true
    [ -n "$WHEEL" ] ||
        { echo "check_wheel.sh: no $tag manylinux wheel in dist/ (make wheel)" >&2; exit 1; }
fi
echo "wheel: $WHEEL"
echo "root:  $CHROOT (python3 $tag, $(chroot "$CHROOT" sh -c 'dpkg-query -W -f "\${Version}" libgnutls30' 2>/dev/null || echo 'no') GnuTLS)"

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


ldap, gnutls = loaded("libldap"), loaded("libgnutls")
assert ldap and all(p.startswith("/opt/wheel-check/site/ldapmodule.libs/") for p in ldap), ldap
assert gnutls and all("/opt/" not in p for p in gnutls), gnutls
print("import: ok (%s; the root's %s)" % (ldap[0], gnutls[0]))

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
    try:
        l = _ldap.initialize(env["LDAP_LDAPS_URI"])
    except _ldap.LDAPError as e:
        print("note: ldaps:// with the CA only in the system store: refused (%s): this"
              " build takes no CA from the system store" % e.args[0].get("info", e))
    else:
        bound_search(l, "ldaps:// by the system CA store")
EOF

# In a mount namespace of its own, so that nothing stays mounted: /proc and
# /dev for the root, the server's folder (its ldapi socket) at the same
# path, and for the second run a CA store that holds the test server's CA
# (as /etc/ssl/certs/ca-certificates.crt, where Debian's GnuTLS looks).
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
        python3 /opt/wheel-check/check.py "$@"
}
mount --bind /proc "$CHROOT/proc"
mount --bind /dev "$CHROOT/dev"
mount --bind "$server_dir" "$CHROOT$server_dir"
in_root untrusted
mkdir -p "$CHROOT/etc/ssl/certs"
mount -t tmpfs none "$CHROOT/etc/ssl/certs"
cp "$site/ca.pem" "$CHROOT/etc/ssl/certs/ca-certificates.crt"
in_root trusted
EOF
CHROOT="$CHROOT" site="$site" PY="$PY" "$PY" tests/slapdtest.py --tls --ldapi \
    --ldif examples/sample.ldif -- unshare --mount --propagation private bash "$site/run.sh"
echo "check_wheel: ok"
