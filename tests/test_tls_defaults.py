"""What a connection starts from: libldap's configuration (ldap.conf named by
LDAPCONF, the user's ldaprc, the LDAPTLS_* and LDAPNETWORK_TIMEOUT
variables) gives its CA, client certificate and network timeout, as it
does for ldapsearch; what the caller sets wins; a server whose CA is named
nowhere still fails the check.

libldap reads its configuration once per process, at first use, so each
case runs in a fresh Python of its own, with HOME and the working folder in
a temporary folder (no real ~/.ldaprc or ./ldaprc) and no LDAP* variable
but those the case sets.
"""

import errno
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import conftest
import slapdtest

ALICE = "uid=alice,ou=people,dc=example,dc=com"
CONNECT_ERROR = "Connect error"
# How the module says the server's certificate failed the check, with either
# TLS library.
TLS_REFUSAL = r"^TLS: peer certificate did not verify"
# Only a hang reaches it.
HANG = 120.0

CHILD = r"""
import json, sys, time
import _ldap as L

case = json.loads(sys.argv[1])
out = {}
try:
    if case.get("full_backlog"):
        from fakeserver import FullBacklog
        silent = FullBacklog()
        case["uri"] = "ldap://127.0.0.1:%d" % silent.port
    options = [(getattr(L, name), value) for name, value in case.get("options", [])]
    start = time.monotonic()
    try:
        l = L.initialize(case["uri"], options)
        out["timeout"] = l.get_option(L.OPT_NETWORK_TIMEOUT)
        out["cacertfile"] = l.get_option(L.OPT_X_TLS_CACERTFILE)
        if case.get("starttls"):
            l.start_tls_s()
        if case.get("external"):
            l.sasl_external_bind_s()
        out["whoami"] = l.whoami_s()
        l.unbind_s()
    finally:
        out["seconds"] = time.monotonic() - start
except L.LDAPError as e:
    out["error"] = type(e).__name__
    out["args"] = [a if isinstance(a, (int, str, dict)) else repr(a) for a in e.args]
print(json.dumps(out))
"""


def fresh_env(home, settings):
    """The environment of a fresh Python: the module and the tests on its
    path, the sanitizer runtime of this run, HOME in home, and of the LDAP*
    variables only settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LDAP")}
    env.update(conftest.SANITIZER_ENV)
    paths = [conftest.TESTS_DIR]
    if conftest.BUILD_DIR:
        paths.insert(0, os.path.abspath(conftest.BUILD_DIR))
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["HOME"] = str(home)
    env.update(settings)
    return env


def run_fresh(tmp_path, case, wrapper=(), **settings):
    """Runs one case in a fresh Python (see CHILD), under the wrapper
    command when given, and returns what it saw."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    done = subprocess.run(
        [*wrapper, sys.executable, "-c", CHILD, json.dumps(case)],
        env=fresh_env(home, settings),
        cwd=str(home),
        capture_output=True,
        text=True,
        timeout=HANG,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def write_conf(tmp_path, text, name="ldap.conf"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def case_for(server, how, **more):
    case = {"uri": server.ldaps_uri if how == "ldaps" else server.uri}
    if how == "starttls":
        case["starttls"] = True
    case.update(more)
    return case


HOW = ["ldaps", "starttls"]


@pytest.fixture(scope="module")
def other_ca(tmp_path_factory):
    """A CA that signed none of the servers' certificates."""
    return slapdtest.CertificateAuthority(str(tmp_path_factory.mktemp("other-ca")), "other CA")


# -- the configuration names the CA ---------------------------------------------


def named_by_variable(tmp_path, ca):
    return {"LDAPTLS_CACERT": ca}


def named_by_ldapconf(tmp_path, ca):
    return {"LDAPCONF": write_conf(tmp_path, "TLS_CACERT %s\n" % ca)}


def named_by_ldaprc(tmp_path, ca):
    (tmp_path / "home").mkdir(exist_ok=True)
    write_conf(tmp_path / "home", "TLS_CACERT %s\n" % ca, name=".ldaprc")
    return {}


def folder_by_variable(tmp_path, ca):
    folder = tmp_path / "cas"
    folder.mkdir()
    (folder / "ca.pem").write_bytes(Path(ca).read_bytes())
    return {"LDAPTLS_CACERTDIR": str(folder)}


CONFIGURED = [
    pytest.param(named_by_variable, id="LDAPTLS_CACERT"),
    pytest.param(named_by_ldapconf, id="LDAPCONF"),
    pytest.param(named_by_ldaprc, id="HOME-ldaprc"),
    pytest.param(folder_by_variable, id="LDAPTLS_CACERTDIR"),
]


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("configure", CONFIGURED)
def test_configured_ca_is_trusted(tmp_path, tls_slapd, configure, how):
    settings = configure(tmp_path, tls_slapd.tls_ca.cert_path)
    seen = run_fresh(tmp_path, case_for(tls_slapd, how), **settings)
    assert seen.get("error") is None, seen
    assert seen["whoami"] == ""


def test_configured_ca_reads_back(tmp_path, tls_slapd):
    ca = tls_slapd.tls_ca.cert_path
    seen = run_fresh(tmp_path, case_for(tls_slapd, "ldaps"), LDAPTLS_CACERT=ca)
    assert seen["cacertfile"] == ca


def test_configured_client_certificate_binds_by_external(tmp_path, tls_slapd):
    """TLS_CERT and TLS_KEY of the user's ldaprc give the client certificate."""
    cert, key = tls_slapd.tls_ca.issue("alice", client=True)
    (tmp_path / "home").mkdir()
    write_conf(tmp_path / "home", "TLS_CERT %s\nTLS_KEY %s\n" % (cert, key), name=".ldaprc")
    case = case_for(tls_slapd, "ldaps", external=True)
    seen = run_fresh(tmp_path, case, LDAPTLS_CACERT=tls_slapd.tls_ca.cert_path)
    assert seen.get("error") is None, seen
    assert seen["whoami"] == "dn:" + ALICE


# -- the caller wins; nothing weakens the check ---------------------------------


def test_caller_ca_wins_over_configured_one(tmp_path, tls_slapd, other_ca):
    options = [("OPT_X_TLS_CACERTFILE", tls_slapd.tls_ca.cert_path)]
    case = case_for(tls_slapd, "ldaps", options=options)
    seen = run_fresh(tmp_path, case, LDAPTLS_CACERT=other_ca.cert_path)
    assert seen.get("error") is None, seen


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize(
    "configure", [named_by_variable, folder_by_variable], ids=["file", "folder"]
)
def test_caller_ca_replaces_configured_trust(tmp_path, tls_slapd, other_ca, configure, how):
    """A CA file the caller names is the whole trust: the configured file or
    folder (which would verify this server) is not added to it."""
    settings = configure(tmp_path, tls_slapd.tls_ca.cert_path)
    case = case_for(tls_slapd, how, options=[("OPT_X_TLS_CACERTFILE", other_ca.cert_path)])
    seen = run_fresh(tmp_path, case, **settings)
    assert seen["error"] == "LDAPError", seen
    assert seen["args"][0]["desc"] == CONNECT_ERROR


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize(
    "settings",
    [
        pytest.param({}, id="system-conf-only"),
        pytest.param({"LDAPTLS_REQCERT": "never"}, id="configured-never"),
        pytest.param({"LDAPTLS_REQCERT": "allow"}, id="configured-allow"),
    ],
)
def test_ca_named_nowhere_fails_the_check(tmp_path, tls_slapd, how, settings):
    """With no CA named for it, the test CA (not in the system's store) is
    not trusted, and a configured check level does not lower the check."""
    empty = write_conf(tmp_path, "")
    seen = run_fresh(tmp_path, case_for(tls_slapd, how), LDAPCONF=empty, **settings)
    assert seen["error"] == "LDAPError", seen
    assert seen["args"][0]["desc"] == CONNECT_ERROR
    assert re.search(TLS_REFUSAL, seen["args"][0]["info"])


SYSTEM_CONF = "/etc/ldap/ldap.conf"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def private_mounts(binds):
    """A command prefix that runs a command in a mount namespace of its own
    with each (source, target) bound over its target there, or None where
    that cannot be done (not root, no unshare)."""
    script = "".join('mount --bind "%s" "%s" && ' % pair for pair in binds) + 'exec "$@"'
    prefix = ["unshare", "--mount", "sh", "-c", script, "sh"]
    try:
        probe = subprocess.run(prefix + ["true"], capture_output=True, timeout=HANG)
    except OSError:
        return None
    return prefix if probe.returncode == 0 else None


@pytest.mark.parametrize("how", HOW)
def test_ca_named_nowhere_is_looked_for_in_the_system_store(tmp_path, tls_slapd, how):
    """With no CA named anywhere (an empty system ldap.conf), the trust is
    the system's store, as the TLS library finds it: here the system bundle
    with the test CA added, seen in a mount namespace of the test's own."""
    if not os.path.exists(SYSTEM_BUNDLE):
        pytest.skip("no %s here" % SYSTEM_BUNDLE)
    bundle = tmp_path / "bundle.crt"
    with open(SYSTEM_BUNDLE) as system, open(tls_slapd.tls_ca.cert_path) as test_ca:
        bundle.write_text(system.read() + test_ca.read())
    # Debian 13 installs no ldap.conf; where there is one, it is emptied.
    empty = write_conf(tmp_path, "")
    no_conf = [(empty, SYSTEM_CONF)] if os.path.exists(SYSTEM_CONF) else []
    wrapper = private_mounts(no_conf + [(str(bundle), SYSTEM_BUNDLE)])
    if wrapper is None:
        pytest.skip("cannot make a mount namespace here")
    seen = run_fresh(tmp_path, case_for(tls_slapd, how), wrapper=wrapper)
    assert seen.get("error") is None, seen
    assert seen["cacertfile"] is None
    # ... and without the test CA in that store, the same server fails.
    wrapper = private_mounts(no_conf) if no_conf else []
    seen = run_fresh(tmp_path, case_for(tls_slapd, how), wrapper=wrapper)
    assert seen["error"] == "LDAPError", seen


def tls_package(server):
    import _ldap

    return _ldap.initialize(server.uri).get_tls_option(_ldap.OPT_X_TLS_PACKAGE)


@pytest.mark.parametrize("bundle", ["/etc/ssl/cert.pem", "/etc/ssl/ca-bundle.pem"])
def test_system_store_in_another_distributions_place(tmp_path, tls_slapd, bundle):
    """A GnuTLS that finds no store where it was built to look (a wheel's,
    made on Debian, on Alpine or openSUSE) leaves the trust to the usual
    bundle files: here with /etc/ssl emptied in a mount namespace of the
    test's own and the test CA as the only bundle."""
    if tls_package(tls_slapd) != "GnuTLS":
        pytest.skip("OpenSSL's libldap takes the system store from OpenSSL itself")
    if private_mounts([]) is None:
        pytest.skip("cannot make a mount namespace here")
    no_store = "mount -t tmpfs none /etc/ssl && "
    if os.path.exists(SYSTEM_CONF):
        no_store += 'mount --bind "%s" %s && ' % (write_conf(tmp_path, ""), SYSTEM_CONF)
    store = no_store + 'cp "%s" %s && ' % (tls_slapd.tls_ca.cert_path, bundle)
    # Trusted with the CA in that bundle, refused with none.
    for setup, trusted in ((store, True), (no_store, False)):
        wrapper = ["unshare", "--mount", "sh", "-c", setup + 'exec "$@"', "sh"]
        seen = run_fresh(tmp_path, case_for(tls_slapd, "ldaps"), wrapper=wrapper)
        assert (seen.get("error") is None) == trusted, seen


# -- the configured network timeout -----------------------------------------------


@pytest.mark.parametrize("where", ["variable", "ldapconf"])
def test_configured_network_timeout_reads_back(tmp_path, slapd, where):
    if where == "variable":
        settings = {"LDAPNETWORK_TIMEOUT": "3"}
    else:
        settings = {"LDAPCONF": write_conf(tmp_path, "NETWORK_TIMEOUT 3\n")}
    seen = run_fresh(tmp_path, {"uri": slapd.uri}, **settings)
    assert seen["timeout"] == 3.0


def test_network_timeout_default_without_configuration(tmp_path, slapd):
    seen = run_fresh(tmp_path, {"uri": slapd.uri}, LDAPNOINIT="1", LDAPNETWORK_TIMEOUT="3")
    assert seen["timeout"] == 10.0


def test_caller_network_timeout_wins_over_configured_one(tmp_path, slapd):
    case = {"uri": slapd.uri, "options": [("OPT_NETWORK_TIMEOUT", 0.5)]}
    seen = run_fresh(tmp_path, case, LDAPNETWORK_TIMEOUT="3")
    assert seen["timeout"] == 0.5


def test_configured_network_timeout_bounds_the_connect(tmp_path):
    """LDAPNETWORK_TIMEOUT=1 ends a connect that nothing answers well before
    the built-in 10 s."""
    seen = run_fresh(tmp_path, {"full_backlog": True, "uri": None}, LDAPNETWORK_TIMEOUT="1")
    assert seen["error"] == "SERVER_DOWN"
    assert seen["args"][0] == errno.ETIMEDOUT
    assert seen["seconds"] < 8.0
