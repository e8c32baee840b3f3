"""ldap.h's own numbers, read by compiling a tiny C program against it with
the system compiler: an independent source to compare the module with."""

import os
import shlex
import shutil
import subprocess

import pytest


def _compiler():
    for candidate in (os.environ.get("CC", ""), "cc", "gcc", "clang"):
        words = shlex.split(candidate)
        if words and shutil.which(words[0]):
            return words
    return None


def _cflags():
    if not shutil.which("pkg-config"):
        return []
    done = subprocess.run(
        ["pkg-config", "--cflags", "ldap"], capture_output=True, text=True, timeout=60
    )
    return shlex.split(done.stdout) if done.returncode == 0 else []


def read(names, workdir):
    """{name: value of LDAP_<name>, or None when ldap.h has no such macro}.

    Skips the calling test when there is no C compiler or no ldap.h to
    compile against."""
    cc = _compiler()
    if cc is None:
        pytest.skip("no C compiler (cc, gcc, clang or $CC) to read ldap.h's numbers with")
    lines = ["#include <stdio.h>", "#include <ldap.h>", "int main(void) {"]
    for name in names:
        macro = "LDAP_" + name
        lines += [
            "#ifdef " + macro,
            f'    printf("%s %lld\\n", "{name}", (long long)({macro}));',
            "#else",
            f'    printf("%s -\\n", "{name}");',
            "#endif",
        ]
    lines += ["    return 0;", "}", ""]
    source = os.path.join(str(workdir), "ldap_numbers.c")
    program = os.path.join(str(workdir), "ldap_numbers")
    with open(source, "w") as f:
        f.write("\n".join(lines))
    built = subprocess.run(
        cc + _cflags() + [source, "-o", program], capture_output=True, text=True, timeout=120
    )
    if built.returncode != 0:
        if "ldap.h" in built.stderr and "No such file" in built.stderr:
            pytest.skip("ldap.h is not installed: %s" % built.stderr.strip())
        pytest.fail("cannot compile the ldap.h reader:\n" + built.stderr, pytrace=False)
    ran = subprocess.run([program], capture_output=True, text=True, timeout=60, check=True)
    values = {}
    for line in ran.stdout.splitlines():
        name, value = line.split()
        values[name] = None if value == "-" else int(value)
    assert sorted(values) == sorted(set(names))
    return values
