#!/usr/bin/env bash
# make with the Makefile's targets on a machine that may not have make yet
# (a fresh Debian has only python3): scripts/setup.sh installs it, with the
# rest of what building and testing need, before make runs.
#   bash scripts/make.sh demo | test | build | lint | bench | wheel
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
command -v make >/dev/null || bash "$ROOT/scripts/setup.sh"
exec make -C "$ROOT" "$@"
