#!/usr/bin/env bash
# Install what the Samba AD DC and MIT Kerberos test beds need (the tests
# marked "realms"); quiet and quick when all of it is already there.
#   scripts/setup_realms.sh [--samba] [--kdc]
# With no option both are installed. No package here depends on a Python
# LDAP binding (samba's python3-samba, -ldb, -tdb are Samba's own).
# Packages' postinst scripts must not start system daemons (smbd, samba,
# krb5kdc, kadmind) on the standard ports: the tests start their own.
set -euo pipefail

SAMBA=(samba samba-dsdb-modules samba-vfs-modules samba-ad-provision winbind
       iproute2 util-linux)
KDC=(krb5-kdc krb5-admin-server krb5-user libsasl2-modules
     libsasl2-modules-gssapi-mit sasl2-bin)
PACKAGES=()

for arg in "$@"; do
    case "$arg" in
        --samba) PACKAGES+=("${SAMBA[@]}") ;;
        --kdc) PACKAGES+=("${KDC[@]}") ;;
        -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
        *) echo "setup_realms.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
((${#PACKAGES[@]})) || PACKAGES=("${SAMBA[@]}" "${KDC[@]}")

missing=()
for pkg in "${PACKAGES[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
((${#missing[@]})) || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup_realms.sh: installing ${missing[*]}" >&2

# Keep the postinst scripts from starting any service.
POLICY=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
    $SUDO chmod 755 "$POLICY"
    made_policy=1
fi
cleanup() { [ -z "$made_policy" ] || $SUDO rm -f "$POLICY"; }
trap cleanup EXIT

daemons() {
    for name in samba smbd nmbd winbindd krb5kdc kadmind; do pgrep -x "$name" || true; done
}
before=" $(daemons | tr '\n' ' ') "
# Another install may hold the dpkg lock for a while: wait for it.
LOCK=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${LOCK[@]}" update -qq
# Refuse a plan that would pull in a Python LDAP binding as a dependency.
binding="$(apt-get -s install --no-install-recommends "${missing[@]}" 2>/dev/null |
    awk '$1 == "Inst" {print $2}' | grep -E '^python3-(py)?ldap[0-9]*$' || true)"
if [ -n "$binding" ]; then
    echo "setup_realms.sh: not installing: would pull in $binding" >&2
    exit 1
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${LOCK[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null

# Should a daemon have started anyway, stop it (by PID, the install's only).
for pid in $(daemons); do
    case "$before" in *" $pid "*) continue ;; esac
    case "$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)" in
        *sambatest-*|*kdctest-*) continue ;;  # a test server
    esac
    $SUDO kill "$pid" 2>/dev/null || true
done
