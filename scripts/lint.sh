#!/usr/bin/env bash
# Format, lint, type and version checks; exits non-zero on the first step
# that fails, after printing what it found.
#   scripts/lint.sh [--no-setup] [--quick]
# 1. clang-format --dry-run --Werror on the C++ of src/
# 2. clang-tidy (.clang-tidy) with the compile commands of build/lint
# 3. ruff check and ruff format --check on the Python files and the stub
# 4. mypy --strict on examples/, tests/typed_usage.py, src/ldap_asyncio
#    and src/ldap_client
#    (pyproject.toml)
# 5. versions: the Python floor of pyproject.toml, CMakeLists.txt and ruff
#    agree, and the module builds, imports and binds what the stub names on
#    every CPython of that floor or newer found on this machine (--quick:
#    python3 only). LINT_PYTHONS="py1 py2" picks the interpreters instead.
#    The build for $PYTHON itself is the normal one, in RELEASE_DIR
#    (build/release), which make build and make test then use as it is.
# 6. mypy's stubtest: the stub against that build of the module (names,
#    signatures, defaults); scripts/stubtest-allowlist.txt holds what
#    cannot match, each line with why.
# --no-setup skips scripts/setup.sh --lint, which installs what is missing.
# What cannot be checked here (a tool that is not installed, an interpreter
# without its headers) is skipped with a line saying so, repeated at the
# end; only findings fail the lint.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PYTHON="${PYTHON:-python3}"
RELEASE_DIR="${RELEASE_DIR:-build/release}"
setup=1
quick=""
for arg in "$@"; do
    case "$arg" in
        --no-setup) setup="" ;;
        --quick) quick=1 ;;
        -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
        *) echo "lint.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
[ -z "$setup" ] || PYTHON="$PYTHON" bash scripts/setup.sh --lint

step() { printf '\n== %s\n' "$*"; }
skipped=()
skip() { echo "skipped: $*"; skipped+=("$*"); }

# A tool by its plain name, else by the versioned name Debian gives it;
# nothing when it is not installed.
tool() {
    local name="$1" found
    for found in "$name" "$name-14" "$name-15" "$name-16"; do
        if command -v "$found" >/dev/null 2>&1; then echo "$found"; return; fi
    done
}
CLANG_FORMAT="${CLANG_FORMAT:-$(tool clang-format)}"
CLANG_TIDY="${CLANG_TIDY:-$(tool clang-tidy)}"
# True when the interpreter has the headers a build needs.
has_headers() {
    "$1" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null
}
mapfile -t CXX_FILES < <(find src -name '*.cpp' -o -name '*.h' | sort)
mapfile -t CPP_FILES < <(printf '%s\n' "${CXX_FILES[@]}" | grep '\.cpp$')
PY_PATHS=(tests examples bench docs scripts src/_ldap.pyi src/ldap_asyncio src/ldap_client)

if [ -z "$CLANG_FORMAT" ]; then
    skip "clang-format (not installed; scripts/setup.sh --lint installs it)"
else
    step "clang-format ($("$CLANG_FORMAT" --version | grep -o 'version [0-9.]*'))"
    "$CLANG_FORMAT" --dry-run --Werror "${CXX_FILES[@]}"
    echo "${#CXX_FILES[@]} files formatted"
fi

if [ -z "$CLANG_TIDY" ]; then
    skip "clang-tidy (not installed; scripts/setup.sh --lint installs it)"
elif ! has_headers "$PYTHON"; then
    skip "clang-tidy ($PYTHON has no Python headers to compile against)"
else
    step "clang-tidy ($("$CLANG_TIDY" --version | grep -o 'version [0-9.]*'))"
    # The fault-injection hooks are built in, so their code is checked too.
    cmake -S . -B build/lint -G Ninja -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
        -DCMAKE_BUILD_TYPE=Debug -DLDAP_FAULTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    tidy_log=build/lint/clang-tidy.log
    if ! printf '%s\n' "${CPP_FILES[@]}" |
            xargs -P "$(nproc)" -n 1 "$CLANG_TIDY" -p build/lint --quiet >"$tidy_log" 2>&1; then
        grep -E 'warning:|error:' "$tidy_log" | sort -u || cat "$tidy_log"
        echo "clang-tidy: findings above (full output in $tidy_log)" >&2
        exit 1
    fi
    echo "${#CPP_FILES[@]} files clean"
fi

if ! ruff_version="$("$PYTHON" -m ruff --version 2>/dev/null)"; then
    skip "ruff (not installed for $PYTHON; requirements-test.txt has it)"
else
    step "ruff ($ruff_version)"
    "$PYTHON" -m ruff check "${PY_PATHS[@]}"
    "$PYTHON" -m ruff format --check "${PY_PATHS[@]}"
fi

if ! mypy_version="$("$PYTHON" -m mypy --version 2>/dev/null)"; then
    skip "mypy --strict (not installed for $PYTHON; requirements-test.txt has it for 3.10+)"
else
    step "mypy --strict ($mypy_version)"
    "$PYTHON" -m mypy --config-file pyproject.toml
fi

step "versions"
floor="$("$PYTHON" - <<'EOF'
import re
text = open("pyproject.toml", encoding="utf-8").read()
floor = re.search(r'requires-python = ">=(\d+)\.(\d+)"', text).groups()
cmake = re.search(r"find_package\(Python (\d+)\.(\d+)", open("CMakeLists.txt").read()).groups()
ruff = re.search(r'target-version = "py(\d)(\d+)"', text).groups()
if not floor == cmake == ruff:
    raise SystemExit("Python floor differs: pyproject %s, CMakeLists.txt %s, ruff %s"
                     % (".".join(floor), ".".join(cmake), ".".join(ruff)))
print(".".join(floor))
EOF
)"
echo "Python $floor or newer (pyproject.toml, CMakeLists.txt and ruff agree)"

if [ -n "${LINT_PYTHONS:-}" ]; then
    read -r -a candidates <<<"$LINT_PYTHONS"
elif [ -n "$quick" ]; then
    candidates=("$PYTHON")
else
    candidates=("$PYTHON" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3
                /usr/bin/python3.[0-9]* /usr/local/bin/python3.[0-9]*)
fi
seen=" "
tested=()
for py in "${candidates[@]}"; do
    case "$py" in *-config) continue ;; esac
    command -v "$py" >/dev/null 2>&1 || continue
    # The interpreter itself (not a launcher such as pyenv's shim), once.
    # The version carries the ABI flags: a debug build (3.11.2d) is one more.
    id="$("$py" -c 'import sys; print(sys.implementation.name, "%d.%d.%d" % sys.version_info[:3] + getattr(sys, "abiflags", ""), sys.executable)' 2>/dev/null)" || continue
    read -r impl version py <<<"$id"
    [ "$impl" = cpython ] || continue
    executable="$py"
    py="$(readlink -f "$py")"
    case "$seen" in *" $py "*) continue ;; esac
    seen="$seen $py "
    if ! "$py" -c "import sys; sys.exit(sys.version_info[:2] < tuple(map(int, '$floor'.split('.'))))"; then
        echo "skip $py ($version: older than $floor)"
        continue
    fi
    if ! has_headers "$py"; then
        skip "the build on $py ($version: no Python headers, Python.h)"
        continue
    fi
    dir="build/lint-py$version"
    case " ${tested[*]} " in *" $version "*) dir="$dir-$(printf %s "$py" | cksum | cut -c1-8)" ;; esac
    # $PYTHON's build is the Makefile's release build, configured the same way.
    if [ "$executable" = "$PYTHON" ]; then dir="$RELEASE_DIR" py="$PYTHON"; fi
    if ! { cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$py" \
               -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.log" 2>&1 &&
           cmake --build "$dir" >>"$dir.log" 2>&1; }; then
        tail -20 "$dir.log"
        echo "lint.sh: the build for $py ($version) failed; log in $dir.log" >&2
        exit 1
    fi
    # Import, one call, and the names the stub declares.
    "$py" - "$dir" <<'EOF'
import ast, sys
sys.path.insert(0, sys.argv[1])
import _ldap
assert _ldap.explode_dn("cn=a,dc=b") == ["cn=a", "dc=b"]
with open("src/_ldap.pyi", encoding="utf-8") as stub:
    tree = ast.parse(stub.read())
names = set()
for node in tree.body:
    if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
        names.add(node.name)
    elif isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) != "TypeAlias":
        names.add(node.target.id)
    elif isinstance(node, ast.Assign):
        names.add(node.targets[0].id)
bound = set(dir(_ldap)) - {"__doc__", "__file__", "__loader__", "__name__", "__package__",
                           "__spec__", "_inject_fault", "_clear_faults", "_faults_fired"}
if names != bound:
    raise SystemExit("stub and module differ: only in the module %s, only in the stub %s"
                     % (sorted(bound - names), sorted(names - bound)))
EOF
    echo "ok $py ($version)"
    tested+=("$version")
done
[ "${#tested[@]}" -gt 0 ] || { echo "lint.sh: no CPython $floor+ found" >&2; exit 1; }
echo "libldap: $(pkg-config --modversion ldap 2>/dev/null || echo '(no pkg-config entry)')"

if [ -z "${mypy_version:-}" ]; then
    skip "stubtest (mypy is not installed for $PYTHON)"
elif ! compgen -G "$RELEASE_DIR/_ldap*.so" >/dev/null; then
    skip "stubtest (no build of the module for $PYTHON in $RELEASE_DIR)"
else
    step "stubtest ($mypy_version, the module of $RELEASE_DIR)"
    PYTHONPATH="$RELEASE_DIR${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" -m mypy.stubtest _ldap \
        --mypy-config-file pyproject.toml --allowlist scripts/stubtest-allowlist.txt
fi
if ((${#skipped[@]})); then
    printf '\nnot checked here:\n'
    printf '  %s\n' "${skipped[@]}"
fi
printf '\nlint: ok (CPython %s)\n' "${tested[*]}"
