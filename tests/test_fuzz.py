"""Generated arguments for every function and method, each target in a
child process: only Python exceptions may come out, never a crash."""

import os
import subprocess
import sys

import fuzz_worker
import pytest

import conftest

EXAMPLES = int(os.environ.get("LDAP_FUZZ_EXAMPLES", "300"))
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def fuzz_server(ldap_module):
    server = conftest._start()
    yield server
    server.stop()


@pytest.mark.slow
@pytest.mark.parametrize(
    "target",
    fuzz_worker.FUNCTIONS
    + fuzz_worker.METHODS
    + fuzz_worker.V3_METHODS
    + fuzz_worker.CODEC_FUNCTIONS
    + fuzz_worker.DN_FUNCTIONS
    + fuzz_worker.PYTHON_METHODS,
)
def test_generated_arguments_never_crash(ldap_module, fuzz_server, target):
    env = dict(os.environ, **conftest.SANITIZER_ENV)
    if "ASAN_OPTIONS" in env:
        # The children look for crashes; leaks are the main run's to find
        # (a child's interpreter exits with objects LeakSanitizer would list).
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    env["LDAP_HOST"] = fuzz_server.host
    env["LDAP_PORT"] = str(fuzz_server.port)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(ldap_module.__file__), HERE, env.get("PYTHONPATH", "")]
    )
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "fuzz_worker.py"), target, str(EXAMPLES)],
        env=env,
        capture_output=True,
        timeout=600,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr.decode()[-3000:])
