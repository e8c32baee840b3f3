#!/usr/bin/env bash
# Prints the Python that builds, tests and runs the demo:
#   scripts/interpreter.sh          (PYTHON=... picks the base, default python3)
# $PYTHON itself when pip may install into it; otherwise (an externally
# managed interpreter with the PEP 668 marker, such as Debian's python3, or
# one without pip) the project's own virtual environment .venv, which
# scripts/setup.sh makes. The answer depends on $PYTHON alone, so it is the
# same before and after setup.sh has run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"

"$PYTHON" - "$ROOT/.venv/bin/python" <<'PYEOF'
import importlib.util
import os
import sys
import sysconfig

in_venv = sys.prefix != sys.base_prefix
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
has_pip = importlib.util.find_spec("pip") is not None
print(sys.executable if has_pip and (in_venv or not managed) else sys.argv[1])
PYEOF
