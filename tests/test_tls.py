"""Secure connections: initialize(), per-connection TLS settings, StartTLS,
SASL EXTERNAL and WhoAmI, against slapd servers with TLS."""

import errno
import os
import re
import shutil

import pytest
from fakeserver import closed_port

import slapdtest

ALICE = "uid=alice,ou=people,dc=example,dc=com"
BOB = "uid=bob,ou=people,dc=example,dc=com"
CAROL = "uid=carol,ou=people,dc=example,dc=com"
CONNECT_ERROR = "Connect error"

HOW = ["ldaps", "starttls"]

# How the module says a server's certificate failed the check, with either
# TLS library.
TLS_REFUSAL = r"^TLS: peer certificate did not verify|^TLS: hostname does not match"


# -- helpers and fixtures ----------------------------------------------------


def ca_file(L, server):
    return [(L.OPT_X_TLS_CACERTFILE, server.tls_ca.cert_path)]


def secure(L, server, how, options=()):
    """A connection to server secured by ldaps:// or by StartTLS."""
    if how == "ldaps":
        return L.initialize(server.ldaps_uri, list(options))
    l = L.initialize(server.uri, list(options))
    l.start_tls_s()
    return l


class ServerLog:
    """What slapd logged from now on (its log level must be "stats")."""

    def __init__(self, server):
        self.server = server
        self.start = len(server.log_text())

    def new(self):
        return self.server.log_text()[self.start :]

    def ops_over_tls(self):
        """The operations of connections after their TLS handshake."""
        secured, ops = set(), []
        for conn, event in re.findall(r"conn=(\d+) (.*)", self.new()):
            if event.startswith("fd=") and "TLS established" in event:
                secured.add(conn)
            elif event.startswith("op=") and conn in secured:
                ops.append(event)
        return ops


def bind_line(dn):
    return 'BIND dn="%s"' % dn


def modified_by(server, dn):
    [(_, attrs)] = server.ldapsearch(dn, scope="base", attrs=["modifiersName", "description"])
    return attrs["modifiersName"][0].decode(), attrs["description"]


@pytest.fixture(scope="module")
def other_ca(tmp_path_factory):
    return slapdtest.CertificateAuthority(str(tmp_path_factory.mktemp("other-ca")), "other CA")


@pytest.fixture(scope="module")
def alice_cert(tls_slapd):
    return tls_slapd.tls_ca.issue("alice", client=True)


@pytest.fixture(scope="module")
def misnamed_slapd():
    """A TLS server whose certificate names another host."""
    server = slapdtest.SlapdServer(tls=True, tls_hosts=("ldap.invalid",))
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def ca_dir(tls_slapd, tmp_path_factory):
    folder = tmp_path_factory.mktemp("ca-dir")
    shutil.copy(tls_slapd.tls_ca.cert_path, str(folder / "ca.pem"))
    return str(folder)


def cert_options(L, server, cert):
    return ca_file(L, server) + [(L.OPT_X_TLS_CERTFILE, cert[0]), (L.OPT_X_TLS_KEYFILE, cert[1])]


# -- verified and refused connections -----------------------------------------


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("ca", ["file", "dir"])
def test_verified_connection(ldap_module, tls_slapd, ca_dir, how, ca):
    L = ldap_module
    option = (
        [(L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)]
        if ca == "file"
        else [(L.OPT_X_TLS_CACERTDIR, ca_dir)]
    )
    log = ServerLog(tls_slapd)
    l = secure(L, tls_slapd, how, option)
    l.simple_bind_s(ALICE, "alice-secret")
    assert l.whoami_s() == "dn:" + ALICE
    # the server saw the password come over TLS
    assert any(bind_line(ALICE) in op for op in log.ops_over_tls())
    l.unbind_s()


# -- CA folders, read the same with either TLS library ----------------------------


def pem_of(ca):
    with open(ca.cert_path) as f:
        return f.read()


def folder_of_bundles(folder, ca, other):
    """PEM files of any name, one a bundle that holds the CA after another,
    beside a file that is no certificate."""
    (folder / "other.pem").write_text(pem_of(other))
    (folder / "bundle.crt").write_text("issuers\n" + pem_of(other) + pem_of(ca))
    (folder / "README").write_text("not a certificate\n")


def folder_of_hash_names(folder, ca, other):
    """A folder as `openssl rehash` leaves it: links by subject hash."""
    store = folder.parent / (folder.name + "-store")
    store.mkdir()
    (store / "ca.pem").write_text(pem_of(ca))
    os.symlink(str(store / "ca.pem"), str(folder / "1a2b3c4d.0"))


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("layout", [folder_of_bundles, folder_of_hash_names])
def test_ca_folder_of_pem_files_is_trusted(ldap_module, tls_slapd, other_ca, tmp_path, how, layout):
    """A folder's PEM files are its CAs, whatever their names (OpenSSL
    itself reads a folder only through subject-hash names); the settings
    read back as they were set."""
    L = ldap_module
    folder = tmp_path / "cas"
    folder.mkdir()
    layout(folder, tls_slapd.tls_ca, other_ca)
    l = secure(L, tls_slapd, how, [(L.OPT_X_TLS_CACERTDIR, str(folder))])
    assert l.whoami_s() == ""
    assert l.get_tls_option(L.OPT_X_TLS_CACERTDIR) == str(folder)
    assert l.get_tls_option(L.OPT_X_TLS_CACERTFILE) is None
    l.unbind_s()


def test_ca_folder_and_file_are_trusted_together(ldap_module, tls_slapd, other_ca, tmp_path):
    L = ldap_module
    folder = tmp_path / "cas"
    folder.mkdir()
    (folder / "other.pem").write_text(pem_of(other_ca))
    options = [(L.OPT_X_TLS_CACERTDIR, str(folder))]
    with pytest.raises(L.LDAPError) as info:
        L.initialize(tls_slapd.ldaps_uri, options)
    assert re.match(r"TLS: peer certificate did not verify", info.value.args[0]["info"])
    options.append((L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path))
    l = L.initialize(tls_slapd.ldaps_uri, options)
    assert l.get_tls_option(L.OPT_X_TLS_CACERTFILE) == tls_slapd.tls_ca.cert_path
    l.unbind_s()


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize(
    "content,why",
    [
        (None, "TLS: cannot read the CA folder {} (No such file or directory)"),
        ({}, "TLS: no CA certificate in the folder {}"),
        (
            {"README": "no certificate\n", ".ca.pem": "CA"},
            "TLS: no CA certificate in the folder {}",
        ),
    ],
    ids=["missing", "empty", "no-certificate"],
)
def test_ca_folder_without_certificates_is_refused(
    ldap_module, tls_slapd, tmp_path, how, content, why
):
    """The same refusal with either TLS library, before anything is sent."""
    L = ldap_module
    folder = tmp_path / "cas"
    if content is not None:
        folder.mkdir()
        for name, text in content.items():  # "CA": the server's CA, in a hidden file
            (folder / name).write_text(pem_of(tls_slapd.tls_ca) if text == "CA" else text)
    with pytest.raises(L.LDAPError) as info:
        secure(L, tls_slapd, how, [(L.OPT_X_TLS_CACERTDIR, str(folder))])
    assert info.value.args[0] == {"desc": CONNECT_ERROR, "info": why.format(folder)}


def test_ca_folder_without_a_memory_file_leaves_nothing_behind(
    faults, tls_slapd, ca_dir, tmp_path, monkeypatch
):
    """Where no memory file can be had, the certificates go to a private
    folder of TMPDIR that is gone once the connection is made."""
    L = faults
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    L._inject_fault("ca_memfd", 90, 0, 1)
    l = L.initialize(tls_slapd.ldaps_uri, [(L.OPT_X_TLS_CACERTDIR, ca_dir)])
    assert L._faults_fired("ca_memfd") == 1
    assert l.whoami_s() == ""
    assert list(tmp.iterdir()) == []
    l.unbind_s()


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("case", ["no CA", "wrong CA", "wrong host name"])
def test_refused_connection(ldap_module, tls_slapd, misnamed_slapd, other_ca, how, case):
    L = ldap_module
    server, options = {
        "no CA": (tls_slapd, []),
        "wrong CA": (tls_slapd, [(L.OPT_X_TLS_CACERTFILE, other_ca.cert_path)]),
        "wrong host name": (misnamed_slapd, ca_file(L, misnamed_slapd)),
    }[case]
    log = ServerLog(tls_slapd)
    if how == "ldaps":
        with pytest.raises(L.LDAPError) as info:
            L.initialize(server.ldaps_uri, options)
    else:
        l = L.initialize(server.uri, options)
        with pytest.raises(L.LDAPError) as info:
            l.start_tls_s()
        # never left to go on in the clear
        assert l.valid == 0
        with pytest.raises(L.LDAPError, match="LDAP connection invalid"):
            l.simple_bind_s(ALICE, "alice-secret")
    # libldap's client code -11 has no class of its own
    assert type(info.value) is L.LDAPError
    assert info.value.args[0]["desc"] == CONNECT_ERROR
    assert re.search(TLS_REFUSAL, info.value.args[0]["info"]), info.value.args[0]
    # the server's handshake ended, but no request followed it
    assert log.ops_over_tls() == []


def test_unusable_settings_refuse_to_connect(ldap_module, tls_slapd, tmp_path):
    L = ldap_module
    missing = str(tmp_path / "missing.pem")
    with pytest.raises(L.LDAPError) as info:
        L.initialize(tls_slapd.ldaps_uri, [(L.OPT_X_TLS_CACERTFILE, missing)])
    assert info.value.args[0]["desc"] == CONNECT_ERROR
    assert "No such file or directory" in info.value.args[0]["info"]
    l = L.initialize(tls_slapd.uri, [(L.OPT_X_TLS_CACERTFILE, missing)])
    with pytest.raises(L.LDAPError) as info:
        l.start_tls_s()
    assert info.value.args[0]["desc"] == CONNECT_ERROR
    assert l.valid == 0


@pytest.mark.parametrize(
    "level,connects",
    [
        ("OPT_X_TLS_NEVER", True),
        ("OPT_X_TLS_ALLOW", True),
        ("OPT_X_TLS_TRY", False),
        ("OPT_X_TLS_DEMAND", False),
        ("OPT_X_TLS_HARD", False),
    ],
)
def test_certificate_check_levels(ldap_module, tls_slapd, other_ca, level, connects):
    L = ldap_module
    options = [
        (L.OPT_X_TLS_CACERTFILE, other_ca.cert_path),
        (L.OPT_X_TLS_REQUIRE_CERT, getattr(L, level)),
    ]
    if connects:
        l = L.initialize(tls_slapd.ldaps_uri, options)
        assert l.whoami_s() == ""
        l.unbind_s()
    else:
        with pytest.raises(L.LDAPError, match=CONNECT_ERROR):
            L.initialize(tls_slapd.ldaps_uri, options)


# -- StartTLS ---------------------------------------------------------------


def test_start_tls_then_bind(ldap_module, tls_slapd):
    L = ldap_module
    log = ServerLog(tls_slapd)
    l = L.open(tls_slapd.host, tls_slapd.port)
    l.set_tls_option(L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)
    assert l.start_tls_s() is None
    l.simple_bind_s(ALICE, "alice-secret")
    assert any(bind_line(ALICE) in op for op in log.ops_over_tls())
    l.modify_s(ALICE, [(L.MOD_REPLACE, "description", b"via StartTLS")])
    assert modified_by(tls_slapd, ALICE) == (ALICE, [b"via StartTLS"])
    l.unbind_s()


def test_start_tls_refused_by_server_closes(ldap_module, slapd):
    L = ldap_module
    l = L.open(slapd.host, slapd.port)  # this server offers no TLS
    with pytest.raises(L.PROTOCOL_ERROR) as info:
        l.start_tls_s()
    assert info.value.args[0]["info"] == "unsupported extended operation"
    assert l.valid == 0
    with pytest.raises(L.LDAPError, match="LDAP connection invalid"):
        l.search_s(slapd.suffix, L.SCOPE_BASE, "(objectClass=*)")


def test_already_secured_connection(ldap_module, tls_slapd):
    L = ldap_module
    l = L.initialize(tls_slapd.ldaps_uri, ca_file(L, tls_slapd))
    with pytest.raises(L.LOCAL_ERROR):
        l.start_tls_s()
    with pytest.raises(L.LOCAL_ERROR) as info:
        l.set_tls_option(L.OPT_X_TLS_CACERTFILE, None)
    assert "before TLS" in info.value.args[0]["info"]
    # still secured and usable, its settings as they were
    assert l.valid == 1
    l.simple_bind_s(ALICE, "alice-secret")
    assert l.whoami_s() == "dn:" + ALICE
    assert l.get_tls_option(L.OPT_X_TLS_CACERTFILE) == tls_slapd.tls_ca.cert_path
    l.unbind_s()


# -- SASL EXTERNAL and WhoAmI ----------------------------------------------------


@pytest.mark.parametrize("how", HOW)
def test_client_certificate_external_bind(ldap_module, tls_slapd, alice_cert, how):
    L = ldap_module
    l = secure(L, tls_slapd, how, cert_options(L, tls_slapd, alice_cert))
    assert l.sasl_external_bind_s() is None
    assert l.whoami_s() == "dn:" + ALICE
    text = ("EXTERNAL over " + how).encode()
    l.modify_s(ALICE, [(L.MOD_REPLACE, "description", text)])
    assert modified_by(tls_slapd, ALICE) == (ALICE, [text])
    l.unbind_s()


@pytest.mark.parametrize("how", ["ldaps", "plain"])
def test_external_bind_without_identity(ldap_module, tls_slapd, how):
    L = ldap_module
    l = (
        secure(L, tls_slapd, how, ca_file(L, tls_slapd))
        if how == "ldaps"
        else L.initialize(tls_slapd.uri)
    )
    # no client certificate, no ldapi peer: nothing for EXTERNAL to use
    with pytest.raises(L.STRONG_AUTH_NOT_SUPPORTED):
        l.sasl_external_bind_s()
    assert l.whoami_s() == ""
    l.unbind_s()


def test_external_bind_with_authzid(ldap_module, tls_slapd, alice_cert):
    L = ldap_module
    tls_slapd.ldapmodify(
        "dn: %s\nchangetype: modify\nreplace: authzTo\nauthzTo: dn:%s\n" % (ALICE, BOB)
    )
    try:
        l = secure(L, tls_slapd, "ldaps", cert_options(L, tls_slapd, alice_cert))
        l.sasl_external_bind_s("dn:" + BOB)
        assert l.whoami_s() == "dn:" + BOB
        with pytest.raises(L.INSUFFICIENT_ACCESS):
            l.sasl_external_bind_s("dn:" + CAROL)
        l.unbind_s()
    finally:
        tls_slapd.ldapmodify("dn: %s\nchangetype: modify\ndelete: authzTo\n" % ALICE)


def test_external_bind_over_ldapi(ldap_module, tls_slapd):
    L = ldap_module
    l = L.initialize(tls_slapd.ldapi_uri)
    assert l.whoami_s() == ""
    l.sasl_external_bind_s()
    # the test bed maps our own uid and gid to the root DN
    assert l.whoami_s() == "dn:" + tls_slapd.root_dn
    dn = "ou=people," + tls_slapd.suffix
    l.modify_s(dn, [(L.MOD_REPLACE, "description", b"via ldapi")])
    assert modified_by(tls_slapd, dn) == (tls_slapd.root_dn, [b"via ldapi"])
    l.unbind_s()


@pytest.mark.parametrize(
    "who,expected",
    [(None, ""), ("root", "dn:cn=admin,dc=example,dc=com"), ("alice", "dn:" + ALICE)],
)
def test_whoami(ldap_module, slapd, who, expected):
    L = ldap_module
    l = L.initialize(slapd.uri)
    if who == "root":
        l.simple_bind_s(slapd.root_dn, slapd.root_pw)
    elif who == "alice":
        l.simple_bind_s(ALICE, "alice-secret")
    got = l.whoami_s()
    assert type(got) is str and got == expected
    l.unbind_s()


# -- settings belong to one connection ---------------------------------------


def test_settings_do_not_leak(ldap_module, tls_slapd, other_ca):
    L = ldap_module
    trusting = L.initialize(tls_slapd.ldaps_uri, ca_file(L, tls_slapd))
    relaxed = L.initialize(tls_slapd.uri)
    relaxed.set_tls_option(L.OPT_X_TLS_REQUIRE_CERT, L.OPT_X_TLS_ALLOW)
    relaxed.set_tls_option(L.OPT_X_TLS_CACERTFILE, other_ca.cert_path)
    relaxed.start_tls_s()
    # neither the CA nor the relaxed check reaches a new connection
    for l in (L.initialize(tls_slapd.uri), L.open(tls_slapd.host, tls_slapd.port)):
        assert l.get_tls_option(L.OPT_X_TLS_CACERTFILE) is None
        assert l.get_tls_option(L.OPT_X_TLS_REQUIRE_CERT) == L.OPT_X_TLS_DEMAND
        with pytest.raises(L.LDAPError, match=CONNECT_ERROR):
            l.start_tls_s()
    with pytest.raises(L.LDAPError, match=CONNECT_ERROR):
        L.initialize(tls_slapd.ldaps_uri)
    # and the first two keep their own
    for l, ca in ((trusting, tls_slapd.tls_ca), (relaxed, other_ca)):
        assert l.get_tls_option(L.OPT_X_TLS_CACERTFILE) == ca.cert_path
        assert l.whoami_s() == ""
        l.unbind_s()


def test_setting_values(ldap_module, tls_slapd):
    L = ldap_module
    l = L.initialize(tls_slapd.uri)
    for option in (
        L.OPT_X_TLS_CACERTFILE,
        L.OPT_X_TLS_CACERTDIR,
        L.OPT_X_TLS_CERTFILE,
        L.OPT_X_TLS_KEYFILE,
    ):
        assert l.get_tls_option(option) is None
        l.set_tls_option(option, b"/some/path")
        assert l.get_tls_option(option) == "/some/path"
        l.set_tls_option(option, None)
        assert l.get_tls_option(option) is None
    for level in (
        L.OPT_X_TLS_NEVER,
        L.OPT_X_TLS_HARD,
        L.OPT_X_TLS_DEMAND,
        L.OPT_X_TLS_ALLOW,
        L.OPT_X_TLS_TRY,
    ):
        l.set_tls_option(L.OPT_X_TLS_REQUIRE_CERT, level)
        assert l.get_tls_option(L.OPT_X_TLS_REQUIRE_CERT) == level
    package = l.get_tls_option(L.OPT_X_TLS_PACKAGE)
    assert type(package) is str and package
    l.unbind_s()


# -- initialize() --------------------------------------------------------------


def test_initialize_tries_uris_in_order(ldap_module, tls_slapd):
    L = ldap_module
    closed = "ldap://127.0.0.1:%d" % closed_port()
    l = L.initialize(closed + " " + tls_slapd.ldaps_uri, tuple(ca_file(L, tls_slapd)))
    l.simple_bind_s(ALICE, "alice-secret")
    assert l.whoami_s() == "dn:" + ALICE
    l.unbind_s()


@pytest.mark.parametrize(
    "uri,err,down",
    [
        ("ldap://127.0.0.1:{closed}", errno.ECONNREFUSED, True),
        ("ldaps://127.0.0.1:{closed}", errno.ECONNREFUSED, True),
        ("ldapi://{missing}", errno.ENOENT, True),
        ("ldapi://{missing}%00x", errno.EINVAL, False),  # a NUL would cut the path short
        ("ldapi://%2F" + "a" * 120, errno.ENAMETOOLONG, False),
        ("http://127.0.0.1/", errno.EINVAL, False),
        ("", errno.EINVAL, False),
        ("ldap://127.0.0.1 nonsense", errno.EINVAL, False),
    ],
)
def test_initialize_failures_set_errno(ldap_module, tmp_path, uri, err, down):
    """No server there: SERVER_DOWN; a URI that cannot be used: LDAPError
    itself. Both carry the errno pair."""
    L = ldap_module
    uri = uri.format(closed=closed_port(), missing=str(tmp_path / "sock").replace("/", "%2F"))
    with pytest.raises(L.LDAPError) as info:
        L.initialize(uri)
    assert type(info.value) is (L.SERVER_DOWN if down else L.LDAPError)
    assert info.value.args[0] == err
    assert info.value.args[1] == os.strerror(err)


# -- arguments and state ------------------------------------------------------

ARGUMENT_ERRORS = [
    (lambda L, l: l.set_tls_option(0x7FFF, "x"), ValueError, "unknown TLS option"),
    (lambda L, l: l.get_tls_option(0x7FFF), ValueError, "unknown TLS option"),
    (lambda L, l: l.set_tls_option(L.OPT_X_TLS_PACKAGE, "x"), ValueError, "read-only TLS option"),
    (lambda L, l: l.set_tls_option(L.OPT_X_TLS_REQUIRE_CERT, 5), ValueError, "value out of range"),
    (
        lambda L, l: l.set_tls_option(L.OPT_X_TLS_REQUIRE_CERT, 2**70),
        ValueError,
        "value out of range",
    ),
    (
        lambda L, l: l.set_tls_option(L.OPT_X_TLS_REQUIRE_CERT, "demand"),
        TypeError,
        "expected integer",
    ),
    (
        lambda L, l: l.set_tls_option(L.OPT_X_TLS_CACERTFILE, 5),
        TypeError,
        "expected str, bytes or None",
    ),
    (lambda L, l: l.set_tls_option(L.OPT_X_TLS_CACERTFILE, "a\0b"), ValueError, "embedded null"),
    (lambda L, l: l.set_tls_option("x", "y"), TypeError, None),
    (lambda L, l: l.set_tls_option(L.OPT_X_TLS_CACERTFILE), TypeError, None),
    (lambda L, l: l.get_tls_option(), TypeError, None),
    (lambda L, l: l.start_tls_s(1), TypeError, None),
    (lambda L, l: l.whoami_s(1), TypeError, None),
    (lambda L, l: l.sasl_external_bind_s(5), TypeError, None),
    (lambda L, l: l.sasl_external_bind_s("a", "b"), TypeError, None),
    (lambda L, l: l.whoami_s(timeout=1), TypeError, None),
    (lambda L, l: L.initialize(), TypeError, None),
    (lambda L, l: L.initialize(5), TypeError, None),
    (lambda L, l: L.initialize("ldap://x", "list"), TypeError, "expected list of"),
    (lambda L, l: L.initialize("ldap://x", [1]), TypeError, "expected list of"),
    (lambda L, l: L.initialize("ldap://x", [(1, 2, 3)]), TypeError, "expected list of"),
    (lambda L, l: L.initialize("ldap://x", [("opt", 2)]), TypeError, None),
    (lambda L, l: L.initialize("ldap://x", [(0x7FFF, "x")]), ValueError, "unknown TLS option"),
    (
        lambda L, l: L.initialize("ldap://x", [(L.OPT_X_TLS_REQUIRE_CERT, 9)]),
        ValueError,
        "value out of range",
    ),
    (lambda L, l: L.initialize(uri="ldap://x"), TypeError, None),
]


@pytest.mark.parametrize("call,exc,message", ARGUMENT_ERRORS)
def test_argument_errors(ldap_module, slapd, call, exc, message):
    l = ldap_module.open(slapd.host, slapd.port)
    with pytest.raises(exc) as info:
        call(ldap_module, l)
    if message:
        assert message in str(info.value)
    # nothing was sent: the connection is as it was
    assert l.valid == 1
    assert l.whoami_s() == ""
    l.unbind_s()


UNBOUND_CALLS = [
    lambda L, l: l.set_tls_option(L.OPT_X_TLS_CACERTFILE, None),
    lambda L, l: l.get_tls_option(L.OPT_X_TLS_CACERTFILE),
    lambda L, l: l.start_tls_s(),
    lambda L, l: l.sasl_external_bind_s(),
    lambda L, l: l.whoami_s(),
]


@pytest.mark.parametrize("call", UNBOUND_CALLS)
def test_methods_on_unbound_connection(ldap_module, slapd, call):
    l = ldap_module.initialize(slapd.uri)
    l.unbind_s()
    with pytest.raises(ldap_module.LDAPError, match="LDAP connection invalid"):
        call(ldap_module, l)


@pytest.mark.parametrize(
    "name",
    [
        "initialize",
        "set_tls_option",
        "get_tls_option",
        "start_tls_s",
        "sasl_external_bind_s",
        "whoami_s",
    ],
)
def test_doc_strings(ldap_module, slapd, name):
    where = ldap_module if name == "initialize" else ldap_module.open(slapd.host, slapd.port)
    doc = getattr(where, name).__doc__
    assert re.search(r"^%s\(" % name, doc, re.M)
    assert "\n\n\t" in doc
