"""pytest fixtures: throw-away slapd servers and per-test subtrees."""

import ctypes
import importlib
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Keep libldap away from the user's ldap.conf, ldaprc and LDAP* variables.
os.environ["LDAPNOINIT"] = "1"

# A sanitizer run preloads its runtime into this Python only: slapd and the
# command-line tools start without it. Tests that start Python children under
# the same runtime take these back from SANITIZER_ENV. (Filled in by
# pytest_configure: a parallel run's controller keeps them for its workers.)
SANITIZER_NAMES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
SANITIZER_ENV = {}

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.path.join(TESTS_DIR, "data")
BASE_LDIF = os.path.join(DATA_DIR, "base.ldif")

# The build may leave _ldap in a folder of its own; it wins over installs.
BUILD_DIR = os.environ.get("LDAP_TEST_BUILD_DIR")
if BUILD_DIR:
    sys.path.insert(0, os.path.abspath(BUILD_DIR))
# slapdtest lives beside this file, whatever pytest's import mode; it puts
# this tree's ldap_testserver (in src) on the path.
if TESTS_DIR not in sys.path:
    sys.path.insert(1 if BUILD_DIR else 0, TESTS_DIR)

import slapdtest  # noqa: E402
from slapdtest import SlapdServer  # noqa: E402,F401

# The shipped plugin's fixtures; a missing slapd fails this suite, not skips.
pytest_plugins = ["ldap_testserver.plugin"]
os.environ.setdefault("LDAP_TESTSERVER_REQUIRE", "1")

_counter = itertools.count(1)


def process_ended(pid, timeout):
    """True once pid has ended (a zombie has ended too) within timeout
    seconds, False if it still runs then."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                if f.read().rpartition(b")")[2].split()[0] in (b"Z", b"X"):
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def python_child(ldap_module, code, *args):
    """Starts code (dedented) in a fresh interpreter with the module under
    test, this folder's helpers importable and the run's sanitizer runtime;
    its output is piped. A subprocess.Popen."""
    env = dict(os.environ, **SANITIZER_ENV)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(ldap_module.__file__), TESTS_DIR, env.get("PYTHONPATH", "")]
    )
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def child_answer(proc, bound):
    """What a python_child printed last, read as JSON, once it has ended
    successfully; one still running after bound seconds (a hang) is killed,
    and the test fails."""
    try:
        out, err = proc.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("the child still ran after %s s: %s" % (bound, err.decode()[-2000:]))
    assert proc.returncode == 0, err.decode()
    return json.loads(out.decode().splitlines()[-1])


def _is_xdist_controller(config):
    """True in the process that hands tests to pytest-xdist workers."""
    return (
        not hasattr(config, "workerinput")
        and getattr(config.option, "dist", "no") != "no"
        and not config.getoption("collectonly")
    )


def pytest_configure(config):
    # Tests of Ctrl-C send SIGINT to their own process and wait for
    # KeyboardInterrupt. A run started in the background inherits SIGINT
    # ignored, and then Python installs no handler: those tests would hang.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        try:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        except ValueError:  # not the main thread
            pass
    if not _is_xdist_controller(config):
        SANITIZER_ENV.update(
            (name, os.environ.pop(name)) for name in SANITIZER_NAMES if name in os.environ
        )
        return
    # The workers start with the controller's environment, so the sanitizer
    # runtime stays in it. A worker that checks for leaks at its exit may
    # take a while under load: give it that time before it is killed.
    try:
        from xdist.workermanage import NodeManager
    except ImportError:
        return
    NodeManager.EXIT_TIMEOUT = max(NodeManager.EXIT_TIMEOUT, 120)


def pytest_collection_modifyitems(session, config, items):
    """Files with slow tests first, each file's tests in their own order, so
    that a parallel run starts its longest work early."""
    slow_files = {item.path for item in items if item.get_closest_marker("slow")}
    items.sort(key=lambda item: item.path not in slow_files)


def pytest_sessionfinish(session, exitstatus):
    if hasattr(session.config, "workerinput"):
        # LeakSanitizer checks a worker at its exit, whose status nobody
        # reads: its report goes to a file that the Makefile looks for.
        reports = os.environ.get("LDAP_LEAK_REPORTS")
        if reports and SANITIZER_ENV:
            try:
                set_path = ctypes.CDLL(None).__sanitizer_set_report_path
            except AttributeError:
                return
            set_path(os.fsencode(os.path.join(reports, "leaks")))
        return
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line(
                "error: no tests ran (check PYTEST_FLAGS and the test paths)", red=True
            )


@pytest.fixture(scope="session")
def ldap_module():
    """The compiled _ldap module; fails (not skips) if it can't import."""
    try:
        return importlib.import_module("_ldap")
    except ImportError as exc:
        error = exc
    pytest.fail(
        "cannot import _ldap (%s); build it and set "
        "LDAP_TEST_BUILD_DIR to its folder. sys.path[:3]=%r" % (error, sys.path[:3]),
        pytrace=False,
    )


def _start(**kwargs):
    """A started server with base.ldif loaded."""
    return SlapdServer(ldif=BASE_LDIF, **kwargs).start()


@pytest.fixture(scope="session")
def slapd(ldap_make_session_server):
    """Session server: anonymous read allowed, base.ldif loaded.

    Don't pause or kill it; use make_slapd for fault tests.
    """
    return ldap_make_session_server(ldif=BASE_LDIF)


@pytest.fixture(scope="session")
def slapd2(ldap_make_session_server):
    """Second session server, started on first use; anonymous can't read."""
    return ldap_make_session_server(ldif=BASE_LDIF, anonymous_read=False)


@pytest.fixture
def make_slapd(ldap_make_server):
    """Factory for private servers, stopped when the test ends.

    make_slapd(load_base=True, **SlapdServer kwargs) -> started server; an
    ldif of kwargs is loaded after base.ldif.
    """

    def factory(load_base=True, ldif=(), **kwargs):
        ldif = [ldif] if isinstance(ldif, (str, bytes, os.PathLike)) else list(ldif)
        return ldap_make_server(ldif=([BASE_LDIF] if load_base else []) + ldif, **kwargs)

    return factory


def _test_name(request):
    name = re.sub(r"[^A-Za-z0-9-]+", "-", request.node.name).strip("-")
    return name[:40] or "test"


@pytest.fixture
def subtree(slapd, request):
    """DN of a fresh ``ou=<test>-<n>,<suffix>`` on slapd, for this test only.

    Deleted (with its children, referrals included) after the test.
    """
    dn = "ou=%s-%d,%s" % (_test_name(request), next(_counter), slapd.suffix)
    slapd.load_ldif(
        "dn: %s\nobjectClass: organizationalUnit\nou: %s\n" % (dn, dn.split(",", 1)[0][3:])
    )
    yield dn
    if slapd.running:
        try:
            slapd.ldapdelete(dn, recursive=True)
        except slapdtest.LdapToolError:
            pass


@pytest.fixture
def unique_dn(subtree):
    """unique_dn(attr="cn") -> a new ``attr=e<n>,<subtree>`` each call."""
    counter = itertools.count(1)

    def make(attr="cn"):
        return "%s=e%d,%s" % (attr, next(counter), subtree)

    return make


@pytest.fixture
def faults(ldap_module):
    """The module of a fault-injection build, its faults cleared before and
    after the test; other builds skip."""
    if not hasattr(ldap_module, "_inject_fault"):
        pytest.skip("not a fault-injection build")
    ldap_module._clear_faults()
    yield ldap_module
    ldap_module._clear_faults()


@pytest.fixture
def conn(ldap_module, slapd):
    """A connection to slapd bound as its root DN; unbound afterwards."""
    l = ldap_module.open(slapd.host, slapd.port)
    l.simple_bind_s(slapd.root_dn, slapd.root_pw)
    yield l
    if l.valid:
        l.unbind_s()


@pytest.fixture
def anon(ldap_module, slapd):
    """An anonymous connection to slapd."""
    l = ldap_module.open(slapd.host, slapd.port)
    yield l
    if l.valid:
        l.unbind_s()


@pytest.fixture(scope="session")
def tls_slapd(ldap_make_session_server):
    """Session server with TLS and an ldapi socket, base.ldif loaded.

    StartTLS on ``uri``, TLS from the start on ``ldaps_uri``; its CA is
    ``tls_ca`` (``tls_ca.cert_path``), its certificate names 127.0.0.1.
    A client certificate from ``tls_ca.issue(uid, client=True)`` binds by
    SASL EXTERNAL as ``uid=<uid>,ou=people,<suffix>``, and with
    "authz-policy to" an entry's authzTo says whom it may act as. slapd
    logs connections ("stats"), so tests can read what it saw.
    """
    return ldap_make_session_server(
        ldif=BASE_LDIF, tls=True, ldapi=True, global_config="authz-policy to", log_level="stats"
    )


UFN_LDIF = os.path.join(DATA_DIR, "ufn.ldif")


def start_acme(**kwargs):
    """A private server holding the small o=Acme organisation of ufn.ldif."""
    return SlapdServer(suffix="o=Acme", root_dn="cn=admin,o=Acme", ldif=UFN_LDIF, **kwargs).start()


@pytest.fixture(scope="session")
def acme():
    """The o=Acme server, shared by the name and URL search tests."""
    server = start_acme()
    try:
        yield server
    finally:
        server.stop()


def dns(entries):
    return sorted(dn for dn, _ in entries)


# -- the Kerberos realms: an MIT KDC and a Samba AD DC (tests/kdctest.py,
# tests/sambatest.py); each skips, naming what to install, when missing.


def missing_realm(reason):
    """A realms test bed (or a SASL plugin it needs) that is not there:
    the test skips, naming what to install; under CI=true, where
    .ci/run has installed every bed, it fails instead, so that a bed
    lost from the set-up never hides behind a green run."""
    if os.environ.get("CI") == "true":
        pytest.fail("CI=true: every test bed must run: " + reason, pytrace=False)
    pytest.skip(reason)


def _need_samba():
    import sambatest

    absent = sambatest.missing()
    if absent:
        missing_realm(
            "Samba AD DC test bed: install %s (scripts/setup_realms.sh --samba)" % " ".join(absent)
        )
    if not sambatest.can_unshare():
        missing_realm("Samba AD DC test bed: needs root, for a network namespace (unshare --net)")


def _need_kdc():
    import kdctest

    absent = kdctest.missing()
    if absent:
        missing_realm(
            "MIT Kerberos test bed: install %s (scripts/setup_realms.sh --kdc)" % " ".join(absent)
        )


@pytest.fixture(scope="session")
def samba_dc():
    """The run's Samba AD DC; provisioned once per run, shared by workers."""
    _need_samba()
    import sambatest

    with sambatest.SambaServer() as dc:
        yield dc


@pytest.fixture(scope="session")
def kdc():
    """An MIT KDC with a realm of its own and alice's credentials cache."""
    _need_kdc()
    import kdctest

    with kdctest.KdcServer() as server:
        yield server
