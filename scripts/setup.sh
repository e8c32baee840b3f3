#!/usr/bin/env bash
# Install what building and testing _ldap needs; quiet and quick when all
# of it is already there.
#   scripts/setup.sh [--asan] [--lint]
# --asan needs nothing extra: gcc's own libasan is used.
# --lint adds clang-format and clang-tidy, for scripts/lint.sh.
# Debian packages come first (each checked with dpkg -s), then the Python
# packages of requirements-test.txt go into the interpreter that
# scripts/interpreter.sh names: $PYTHON (python3) itself, or, when that one
# is externally managed or has no pip, the project's own .venv, made here.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/apt.sh
. "$ROOT/scripts/apt.sh"
PYTHON="${PYTHON:-python3}"
LINT=""

for arg in "$@"; do
    case "$arg" in
        --asan) ;;
        --lint) LINT=1 ;;
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

# One list. Besides libldap and a compiler: Debian's own python3 headers and
# venv module (for when that interpreter is the one used), make, cmake and
# ninja for the Makefile (pip puts cmake and ninja only into the
# interpreter's bin/), the CA store for pip, pgrep (procps), and the
# client's SASL plugins (PLAIN and the other password mechanisms), which
# libsasl2 alone does not have.
PACKAGES=(
    libldap-dev g++ make cmake ninja-build pkg-config python3-dev python3-venv
    slapd ldap-utils openssl procps ca-certificates libsasl2-modules
)
[ -z "$LINT" ] || PACKAGES+=(clang-format clang-tidy)
# A Debian-packaged interpreter is stripped: its debug symbols let
# LeakSanitizer name its frames, which tests/lsan.supp matches.
py_version="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
py_binary="$("$PYTHON" -c 'import os, sys; print(os.path.realpath(sys.executable))')"
if dpkg -S "$py_binary" >/dev/null 2>&1; then
    PACKAGES+=("python$py_version-dbg")
fi
# The package's service runs as the openldap user; test servers do not.
installed_slapd() { pgrep -x -u openldap slapd 2>/dev/null || true; }
apt_install setup.sh installed_slapd "${PACKAGES[@]}"

PY="$(PYTHON="$PYTHON" bash "$ROOT/scripts/interpreter.sh")"
VENV="$ROOT/.venv"
if [ "$PY" = "$VENV/bin/python" ]; then
    # A .venv made from another interpreter is made again.
    base="$("$PYTHON" -c 'import os, sys; print(os.path.realpath(sys.executable))')"
    if [ ! -x "$PY" ] || [ "$(readlink -f "$PY")" != "$base" ]; then
        echo "setup.sh: $PYTHON is externally managed or has no pip: making $VENV" >&2
        "$PYTHON" -m venv --clear "$VENV"
    fi
fi

if [ -f "$ROOT/requirements-test.txt" ]; then
    "$PY" -m pip install -q --disable-pip-version-check \
        --root-user-action=ignore -r "$ROOT/requirements-test.txt"
fi
