"""SASL binds: Kerberos (GSSAPI, GSS-SPNEGO) against slapd with a KDC of
the test bed's and against a Samba AD DC, the password mechanisms against
slapd's userPassword, security layers, and the failures of a negotiation."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from fakeserver import SilentServer

import conftest
import kdctest
from slapdtest import _tool_env

BASE_LDIF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "base.ldif")
SUFFIX = "dc=example,dc=com"
ALICE = "uid=alice,ou=people," + SUFFIX
MANY = "ou=many," + SUFFIX
MANY_ENTRIES = 3000
PASSWORD = "alice-secret"


def many_ldif():
    records = ["dn: %s\nobjectClass: organizationalUnit\nou: many\n" % MANY]
    records += [
        "dn: cn=e%d,%s\nobjectClass: device\ncn: e%d\ndescription: %s\n" % (i, MANY, i, "x" * 200)
        for i in range(MANY_ENTRIES)
    ]
    return "\n".join(records)


def need_mechs(side, *mechs):
    absent = set(mechs) - kdctest.sasl_mechanisms(side)
    if absent:
        conftest.missing_realm(
            "SASL %s: install libsasl2-modules(-gssapi-mit) sasl2-bin" % " ".join(absent)
        )


@pytest.fixture(scope="module")
def krb_slapd(kdc):
    """A slapd that offers GSSAPI as ldap/localhost of kdc's realm, with
    MANY_ENTRIES entries below MANY."""
    need_mechs("-s", "GSSAPI")
    server = kdctest.GssapiSlapd(kdc)
    server.start()
    try:
        server.load_ldif(BASE_LDIF)
        server.load_ldif(many_ldif())
        yield server
    finally:
        server.stop()


@pytest.fixture
def krb(kdc):
    """kdc's settings and alice's credentials cache in the environment,
    where libldap's Kerberos looks for them."""
    with kdc.environ():
        yield kdc


@pytest.fixture
def krb_conn(ldap_module, krb, krb_slapd):
    """A connection to krb_slapd by the name of its service principal."""
    l = ldap_module.initialize(krb_slapd.sasl_uri)
    l.set_option(ldap_module.OPT_X_SASL_NOCANON, True)
    yield l
    if l.valid:
        l.unbind_s()


@pytest.fixture(scope="module")
def pw_slapd():
    """A slapd whose SASL password mechanisms check userPassword."""
    need_mechs("-s", "PLAIN")
    with kdctest.password_sasl_slapd(BASE_LDIF) as server:
        yield server


@pytest.fixture
def pw_conn(ldap_module, pw_slapd):
    l = ldap_module.initialize(pw_slapd.uri)
    yield l
    if l.valid:
        l.unbind_s()


def root_dse_mechanisms(L, l):
    """The recipe for what a server offers: its root DSE."""
    [(_, attrs)] = l.search_s("", L.SCOPE_BASE, "(objectClass=*)", ["supportedSASLMechanisms"])
    return {m.decode() for m in attrs.get("supportedSASLMechanisms", [])}


def wait_expired(kdc, ccache):
    deadline = time.monotonic() + 30
    while kdc._tool(["klist", "-s", "-c", ccache], check=False).returncode == 0:
        assert time.monotonic() < deadline, "a 1 s ticket still valid after 30 s"
        time.sleep(0.2)


# -- Kerberos against slapd ------------------------------------------------------------


@pytest.mark.realms
@pytest.mark.parametrize("mech", ["GSSAPI", "GSS-SPNEGO"])
def test_kerberos_bind_seals_the_connection(ldap_module, krb_conn, kdc, mech):
    L, l = ldap_module, krb_conn
    need_mechs("-c", mech)
    assert l.get_option(L.OPT_X_SASL_SSF) == 0
    assert l.sasl_interactive_bind_s(mech) is None
    assert l.whoami_s() == "dn:" + ALICE
    assert l.get_option(L.OPT_X_SASL_SSF) >= 56  # encrypted, not just signed
    assert l.get_option(L.OPT_X_SASL_USERNAME) == kdc.user_principal


@pytest.mark.realms
def test_sealed_connection_carries_a_search_of_many_entries(ldap_module, krb_conn):
    L, l = ldap_module, krb_conn
    l.set_option(L.OPT_X_SASL_SSF_MIN, 128)
    l.sasl_interactive_bind_s("GSSAPI")
    assert l.get_option(L.OPT_X_SASL_SSF) >= 128
    entries = l.search_s(MANY, L.SCOPE_ONELEVEL, "(objectClass=device)", ["cn", "description"])
    assert sorted(attrs["cn"][0] for _, attrs in entries) == sorted(
        b"e%d" % i for i in range(MANY_ENTRIES)
    )
    assert all(attrs["description"] == [b"x" * 200] for _, attrs in entries)
    # and the operations after it, under the same layer
    assert l.compare_s(ALICE, "sn", "Archer") == 1
    assert l.whoami_s() == "dn:" + ALICE


@pytest.mark.realms
def test_kerberos_from_a_client_keytab(ldap_module, krb, krb_slapd, tmp_path):
    # No ticket in the cache: MIT Kerberos gets one with the keys of the
    # keytab that KRB5_CLIENT_KTNAME names.
    env = {"KRB5CCNAME": "FILE:%s/empty" % tmp_path, "KRB5_CLIENT_KTNAME": krb.user_keytab}
    with krb.environ(**env):
        l = ldap_module.initialize(krb_slapd.sasl_uri)
        l.set_option(ldap_module.OPT_X_SASL_NOCANON, True)
        l.sasl_interactive_bind_s("GSSAPI")
        assert l.whoami_s() == "dn:" + ALICE
        l.unbind_s()


@pytest.mark.realms
def test_kerberos_offered_by_the_root_dse(ldap_module, krb_conn):
    assert "GSSAPI" in root_dse_mechanisms(ldap_module, krb_conn)


def no_cache(krb, tmp_path):
    return krb.environ(KRB5CCNAME="FILE:%s/none" % tmp_path)


def expired_cache(krb, tmp_path):
    ccache = "FILE:%s/short" % tmp_path
    krb.kinit(lifetime="1s", ccache=ccache)
    wait_expired(krb, ccache)
    return krb.environ(KRB5CCNAME=ccache)


@pytest.mark.realms
@pytest.mark.parametrize(
    "credentials,reason",
    [(no_cache, "No Kerberos credentials available"), (expired_cache, "expired")],
    ids=["no-credentials", "expired-ticket"],
)
def test_kerberos_failure_gives_the_reason_and_the_connection_binds_after(
    ldap_module, krb, krb_conn, tmp_path, credentials, reason
):
    L, l = ldap_module, krb_conn
    with credentials(krb, tmp_path):
        with pytest.raises(L.LOCAL_ERROR) as info:
            l.sasl_interactive_bind_s("GSSAPI")
    assert reason.lower() in info.value.args[0]["info"].lower()
    assert l.whoami_s() == ""
    l.sasl_interactive_bind_s("GSSAPI")  # the good cache again
    assert l.whoami_s() == "dn:" + ALICE


@pytest.mark.realms
@pytest.mark.parametrize(
    "setting",
    [("OPT_X_SASL_SSF_MIN", 1000), ("OPT_X_SASL_SECPROPS", "minssf=1000")],
    ids=["ssf-min", "secprops"],
)
def test_a_minimum_strength_no_mechanism_meets(ldap_module, krb_conn, setting):
    L, l = ldap_module, krb_conn
    l.set_option(getattr(L, setting[0]), setting[1])
    with pytest.raises(L.AUTH_UNKNOWN) as info:
        l.sasl_interactive_bind_s("GSSAPI")
    assert "no worthy mechs" in info.value.args[0]["info"].lower()
    l.set_option(L.OPT_X_SASL_SSF_MIN, 56)
    l.sasl_interactive_bind_s("GSSAPI")
    assert l.whoami_s() == "dn:" + ALICE


@pytest.mark.realms
def test_no_layer_when_the_maximum_is_zero(ldap_module, krb_conn):
    L, l = ldap_module, krb_conn
    l.set_option(L.OPT_X_SASL_SSF_MAX, 0)
    l.sasl_interactive_bind_s("GSSAPI")
    assert l.get_option(L.OPT_X_SASL_SSF) == 0
    assert l.whoami_s() == "dn:" + ALICE


@pytest.mark.realms
def test_a_mechanism_the_server_does_not_offer(ldap_module, krb_conn):
    # slapd's default security properties keep PLAIN off a plain connection.
    L, l = ldap_module, krb_conn
    assert "PLAIN" not in root_dse_mechanisms(L, l)
    l.set_option(L.OPT_X_SASL_SECPROPS, "none")
    with pytest.raises(L.INAPPROPRIATE_AUTH) as info:
        l.sasl_interactive_bind_s("PLAIN", "alice", PASSWORD)
    assert "SASL" in info.value.args[0]["info"]
    l.sasl_interactive_bind_s("GSSAPI")
    assert l.whoami_s() == "dn:" + ALICE


# -- referrals: the rebind function answers with a SASL bind ------------------------


@pytest.fixture(scope="module")
def referring_pair(kdc):
    """Two GSSAPI slapds of kdc's realm: the first's ou=remote refers to the
    second's ou=people, which only a bound user may read."""
    need_mechs("-s", "GSSAPI")
    target = kdctest.GssapiSlapd(kdc, anonymous_read=False)
    target.start()
    referrer = kdctest.GssapiSlapd(kdc)
    try:
        target.load_ldif(BASE_LDIF)
        referrer.start()
        referrer.load_ldif(BASE_LDIF)
        referrer.load_ldif(
            "dn: ou=remote,%s\nobjectClass: referral\nobjectClass: extensibleObject\n"
            "ou: remote\nref: ldap://localhost:%d/ou=people,%s\n" % (SUFFIX, target.port, SUFFIX),
            manage_dsait=True,
        )
        yield referrer, target
    finally:
        referrer.stop()
        target.stop()


@pytest.fixture
def referrer_conn(ldap_module, krb, referring_pair):
    """A connection to the referring server; the rebind function installed
    through it (the module keeps one) is taken away after the test."""
    l = ldap_module.initialize(referring_pair[0].sasl_uri)
    l.set_option(ldap_module.OPT_X_SASL_NOCANON, True)  # the referred connection too
    yield l
    l = ldap_module.initialize(referring_pair[0].sasl_uri)
    l.set_rebind_proc(None)
    l.unbind_s()


@pytest.mark.realms
def test_a_referral_is_followed_with_a_kerberos_bind(ldap_module, referring_pair, referrer_conn):
    L, l = ldap_module, referrer_conn
    _, target = referring_pair
    asked = []

    def rebind(l, url):
        asked.append(url)
        return {"mech": "GSSAPI"}

    remote = "ou=remote," + SUFFIX
    # anonymous there: ou=people is not to be read
    with pytest.raises(L.INSUFFICIENT_ACCESS):
        l.search_s(remote, L.SCOPE_ONELEVEL, "(uid=alice)", ["uid"])
    l.set_rebind_proc(rebind)
    [(dn, attrs)] = l.search_s(remote, L.SCOPE_ONELEVEL, "(uid=alice)", ["uid"])
    assert (dn, attrs) == (ALICE, {"uid": [b"alice"]})
    assert asked == ["ldap://localhost:%d" % target.port]


@pytest.mark.realms
@pytest.mark.parametrize(
    "answer",
    [{"mech": "GSSAPI", "password": 1}, {"mech": None}, {"mech": "GSSAPI", "bogus": "x"}, {}],
    ids=["password-int", "mech-none", "unknown-key", "empty"],
)
def test_a_sasl_answer_of_the_wrong_shape(ldap_module, referrer_conn, monkeypatch, answer):
    L, l = ldap_module, referrer_conn
    reports = []
    monkeypatch.setattr(
        sys,
        "unraisablehook",
        lambda report: reports.append((report.exc_type, str(report.exc_value))),
    )
    l.set_rebind_proc(lambda l, url: answer)
    # the server is not used: the referral itself is the answer
    with pytest.raises(L.REFERRAL):
        l.search_s("ou=remote," + SUFFIX, L.SCOPE_ONELEVEL, "(uid=alice)", ["uid"])
    [(exc_type, text)] = reports
    assert exc_type is TypeError and "dict" in text


# -- the password mechanisms ---------------------------------------------------------

PASSWORD_MECHS = ["PLAIN", "DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"]


@pytest.mark.parametrize("mech", PASSWORD_MECHS)
def test_password_mechanisms(ldap_module, pw_conn, mech):
    need_mechs("-s", mech)
    L, l = ldap_module, pw_conn
    assert mech in root_dse_mechanisms(L, l)
    l.set_option(L.OPT_X_SASL_SECPROPS, "noanonymous")  # PLAIN allowed
    with pytest.raises(L.INVALID_CREDENTIALS) as info:
        l.sasl_interactive_bind_s(mech, "alice", "not-" + PASSWORD)
    assert "SASL" in info.value.args[0]["info"]
    assert PASSWORD not in str(info.value)
    assert l.whoami_s() == ""
    l.sasl_interactive_bind_s(mech, authcid="alice", password=PASSWORD)
    assert l.whoami_s() == "dn:" + ALICE
    assert l.get_option(L.OPT_X_SASL_USERNAME) == "alice"


def test_plain_refused_by_default(ldap_module, pw_conn):
    # libldap's default properties (noplain): the client sends nothing.
    L, l = ldap_module, pw_conn
    with pytest.raises(L.AUTH_UNKNOWN) as info:
        l.sasl_interactive_bind_s("PLAIN", "alice", PASSWORD)
    assert "no worthy mechs" in info.value.args[0]["info"].lower()
    l.set_option(L.OPT_X_SASL_SECPROPS, "noanonymous")
    l.sasl_interactive_bind_s("PLAIN", "alice", PASSWORD)
    assert l.whoami_s() == "dn:" + ALICE


def test_digest_md5_sets_up_a_layer(ldap_module, pw_conn):
    L, l = ldap_module, pw_conn
    need_mechs("-s", "DIGEST-MD5")
    l.sasl_interactive_bind_s("DIGEST-MD5", "alice", PASSWORD)
    assert l.get_option(L.OPT_X_SASL_SSF) > 0
    assert len(l.search_s(SUFFIX, L.SCOPE_SUBTREE, "(objectClass=*)", ["1.1"])) > 5


def test_an_authorization_identity_the_server_does_not_allow(ldap_module, pw_conn):
    L, l = ldap_module, pw_conn
    l.set_option(L.OPT_X_SASL_SECPROPS, "noanonymous")
    with pytest.raises(L.INSUFFICIENT_ACCESS):
        l.sasl_interactive_bind_s("PLAIN", "alice", PASSWORD, authzid="dn:" + SUFFIX)
    l.sasl_interactive_bind_s("PLAIN", "alice", PASSWORD, authzid="dn:" + ALICE)
    assert l.whoami_s() == "dn:" + ALICE


def test_an_unknown_mechanism(ldap_module, pw_conn):
    L, l = ldap_module, pw_conn
    with pytest.raises(L.AUTH_UNKNOWN) as info:
        l.sasl_interactive_bind_s("NO-SUCH-MECH")
    assert "SASL" in info.value.args[0]["info"]
    l.simple_bind_s(ALICE, PASSWORD)
    assert l.whoami_s() == "dn:" + ALICE


def test_the_password_is_copied_and_never_shown(ldap_module, pw_conn):
    L, l = ldap_module, pw_conn
    l.set_option(L.OPT_X_SASL_SECPROPS, "noanonymous")
    secret = "".join(["wrong-", "pw-", "\u00e9"])  # a str of its own, not ASCII
    with pytest.raises(L.INVALID_CREDENTIALS) as info:
        l.sasl_interactive_bind_s("PLAIN", "alice", secret)
    assert secret == "wrong-pw-\u00e9"
    assert "wrong-pw" not in str(info.value) and "wrong-pw" not in repr(l)


@pytest.mark.parametrize(
    "args,kwargs,error",
    [
        ((), {}, TypeError),
        (("",), {}, "PARAM_ERROR"),
        ((None,), {}, TypeError),
        (("PLAIN", 1), {}, TypeError),
        (("PLAIN",), {"password": b"a\0b"}, ValueError),
        (("PLAIN",), {"secret": "x"}, TypeError),
        (("PLAIN",), {"serverctrls": 1}, TypeError),
    ],
)
def test_bad_arguments(ldap_module, pw_conn, args, kwargs, error):
    expected = getattr(ldap_module, error) if isinstance(error, str) else error
    with pytest.raises(expected):
        pw_conn.sasl_interactive_bind_s(*args, **kwargs)
    assert pw_conn.whoami_s() == ""


# -- the SASL options ----------------------------------------------------------------


def test_sasl_options_read_back(ldap_module, pw_conn):
    L, l = ldap_module, pw_conn
    for option in ("OPT_X_SASL_SSF_MIN", "OPT_X_SASL_SSF_MAX"):
        l.set_option(getattr(L, option), 64)
        assert l.get_option(getattr(L, option)) == 64
    assert l.get_option(L.OPT_X_SASL_NOCANON) is False
    l.set_option(L.OPT_X_SASL_NOCANON, True)
    assert l.get_option(L.OPT_X_SASL_NOCANON) is True
    l.set_option(L.OPT_X_SASL_SECPROPS, "minssf=1,maxssf=256")
    assert (l.get_option(L.OPT_X_SASL_SSF_MIN), l.get_option(L.OPT_X_SASL_SSF_MAX)) == (1, 256)
    assert l.get_option(L.OPT_X_SASL_SSF) == 0
    assert l.get_option(L.OPT_X_SASL_USERNAME) is None


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda L, l: l.set_option(L.OPT_X_SASL_SSF, 1), ValueError),
        (lambda L, l: l.set_option(L.OPT_X_SASL_USERNAME, "x"), ValueError),
        (lambda L, l: l.get_option(L.OPT_X_SASL_SECPROPS), ValueError),
        (lambda L, l: l.set_option(L.OPT_X_SASL_SSF_MIN, -1), ValueError),
        (lambda L, l: l.set_option(L.OPT_X_SASL_SSF_MAX, 2**40), ValueError),
        (lambda L, l: l.set_option(L.OPT_X_SASL_SSF_MIN, "56"), TypeError),
        (lambda L, l: l.set_option(L.OPT_X_SASL_SECPROPS, 1), TypeError),
        (lambda L, l: l.set_option(L.OPT_X_SASL_SECPROPS, "no-such-property"), "PARAM_ERROR"),
        (lambda L, l: l.set_option(L.OPT_X_SASL_SECPROPS), TypeError),
        (lambda L, l: l.get_option(L.OPT_X_SASL_SSF, 1), TypeError),
    ],
)
def test_sasl_option_errors(ldap_module, pw_conn, call, error):
    expected = getattr(ldap_module, error) if isinstance(error, str) else error
    with pytest.raises(expected):
        call(ldap_module, pw_conn)


def test_sasl_options_are_per_connection(ldap_module, pw_slapd):
    L = ldap_module
    a, b = L.initialize(pw_slapd.uri), L.initialize(pw_slapd.uri)
    a.set_option(L.OPT_X_SASL_SSF_MIN, 99)
    assert b.get_option(L.OPT_X_SASL_SSF_MIN) == 0
    a.unbind_s()
    b.unbind_s()


def test_options_of_a_closed_connection(ldap_module, pw_slapd):
    L = ldap_module
    l = L.initialize(pw_slapd.uri)
    l.unbind_s()
    for call in (
        lambda: l.get_option(L.OPT_X_SASL_SSF),
        lambda: l.set_option(L.OPT_X_SASL_SSF_MIN, 1),
        lambda: l.sasl_interactive_bind_s("PLAIN"),
    ):
        with pytest.raises(L.LDAPError):
            call()


# -- a server that never answers -------------------------------------------------------


class Stop(Exception):
    pass


def test_a_bind_without_answer_lets_other_threads_run_and_is_interrupted(ldap_module):
    L = ldap_module
    with SilentServer() as server:
        l = L.initialize("ldap://127.0.0.1:%d" % server.port)
        l.set_option(L.OPT_X_SASL_SECPROPS, "none")
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        def on_alarm(*args):
            raise Stop

        thread = threading.Thread(target=ticker)
        old = signal.signal(signal.SIGALRM, on_alarm)
        thread.start()
        try:
            signal.setitimer(signal.ITIMER_REAL, 1.0)
            began = time.monotonic()
            with pytest.raises(Stop):
                l.sasl_interactive_bind_s("PLAIN", "alice", PASSWORD)
            assert time.monotonic() - began < 30
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
            stop.set()
            thread.join()
        assert len(ticks) > 10  # the lock was free while the bind waited
        assert l.valid


# -- Kerberos against Samba as an AD domain controller ---------------------------------


@pytest.fixture(scope="module")
def dc_kerberos(samba_dc, tmp_path_factory):
    """The Administrator's ticket from the DC's KDC, in a cache of its own."""
    folder = tmp_path_factory.mktemp("dc-krb")
    env = {"KRB5_CONFIG": samba_dc.krb5_conf, "KRB5CCNAME": "FILE:%s/cc" % folder}
    proc = subprocess.run(
        ["kinit", "Administrator@" + samba_dc.realm],
        input=(samba_dc.admin_password + "\n").encode(),
        capture_output=True,
        env=dict(_tool_env(), **env),
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return env


@pytest.mark.realms
@pytest.mark.slow
@pytest.mark.parametrize("mech", ["GSSAPI", "GSS-SPNEGO"])
def test_dc_kerberos_bind_and_sealed_search(ldap_module, samba_dc, dc_kerberos, mech):
    L = ldap_module
    need_mechs("-c", mech)
    saved = {name: os.environ.get(name) for name in dc_kerberos}
    os.environ.update(dc_kerberos)
    try:
        l = L.initialize("ldap://%s:%d" % (samba_dc.fqdn, samba_dc.ldap_port))
        l.set_option(L.OPT_X_SASL_NOCANON, True)
        l.set_option(L.OPT_X_SASL_SSF_MIN, 56)
        assert mech in root_dse_mechanisms(L, l)
        l.sasl_interactive_bind_s(mech)
        assert l.get_option(L.OPT_X_SASL_SSF) >= 56
        # Only an authenticated user may read the Administrator's entry.
        [(_, attrs)] = l.search_s(
            samba_dc.admin_dn, L.SCOPE_BASE, "(objectClass=*)", ["sAMAccountName"]
        )
        assert attrs["sAMAccountName"] == [b"Administrator"]
        # The schema: a few thousand entries, every one through the layer.
        schema = "CN=Schema,CN=Configuration," + samba_dc.base_dn
        l.options &= ~L.OPT_REFERRALS
        entries = l.search_s(schema, L.SCOPE_ONELEVEL, "(objectClass=*)", ["cn"])
        assert len(entries) > 1000
        assert all(attrs.get("cn") for _, attrs in entries)
        l.unbind_s()
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
