#!/usr/bin/env bash
# Install what the Samba AD DC and MIT Kerberos test beds need (the tests
# marked "realms"); quiet and quick when all of it is already there.
#   scripts/setup_realms.sh [--samba] [--kdc]
# With no option both are installed. No package here depends on a Python
# LDAP binding (samba's python3-samba, -ldb, -tdb are Samba's own).
# Packages' postinst scripts must not start system daemons (smbd, samba,
# krb5kdc, kadmind) on the standard ports: the tests start their own.
set -euo pipefail

# shellcheck source=scripts/apt.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

# samba-ad-dc: the DC itself and samba-tool since Debian 13 (samba alone
# is the file server there); on Debian 12 a package of its control files.
SAMBA=(samba samba-ad-dc samba-dsdb-modules samba-vfs-modules samba-ad-provision
       winbind iproute2 util-linux krb5-user libsasl2-modules-gssapi-mit)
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

# A daemon whose command line names a test server's directory is a test's.
daemons() {
    local name pid
    for name in samba smbd nmbd winbindd krb5kdc kadmind; do
        for pid in $(pgrep -x "$name" || true); do
            case "$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)" in
                *sambatest-*|*kdctest-*) ;;
                *) echo "$pid" ;;
            esac
        done
    done
}
apt_install setup_realms.sh daemons "${PACKAGES[@]}"
