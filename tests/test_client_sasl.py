"""ldap_client's SASL binds against the real beds, sync and async from one
table: GSSAPI against slapd with the MIT KDC of the test bed, the password
mechanisms against slapd's userPassword."""

import pytest
from test_client_ops import Driver
from test_sasl import ALICE, BASE_LDIF, PASSWORD, need_mechs

import kdctest

ldap_client = pytest.importorskip("ldap_client")

pytestmark = pytest.mark.realms


@pytest.fixture(params=["sync", "async"])
def driver(request):
    d = Driver(request.param)
    yield d
    d.close()


@pytest.fixture(scope="module")
def krb_slapd(kdc):
    need_mechs("-s", "GSSAPI")
    server = kdctest.GssapiSlapd(kdc)
    server.start()
    try:
        server.load_ldif(BASE_LDIF)
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def pw_slapd():
    need_mechs("-s", "PLAIN")
    with kdctest.password_sasl_slapd(BASE_LDIF) as server:
        yield server


def test_gssapi_bind(driver, kdc, krb_slapd):
    need_mechs("-c", "GSSAPI")
    with kdc.environ():
        conn = driver.connect(krb_slapd.sasl_uri, sasl_mech="GSSAPI", sasl_nocanon=True, timeout=30)
        assert conn.whoami() == "dn:" + ALICE
        assert conn.get(ALICE, ["uid"]).first("uid") == "alice"


def test_gssapi_bind_after_connect(driver, kdc, krb_slapd):
    # The same bind as a call on an anonymous connection.
    need_mechs("-c", "GSSAPI")
    with kdc.environ():
        conn = driver.connect(krb_slapd.sasl_uri, sasl_nocanon=True, timeout=30)
        assert conn.whoami() in (None, "")
        conn.sasl_bind("GSSAPI")
        assert conn.whoami() == "dn:" + ALICE


def test_gssapi_without_credentials(driver, kdc, krb_slapd, tmp_path):
    # No ticket in the cache: the bind fails with a readable error and
    # the half-made connection is closed.
    need_mechs("-c", "GSSAPI")
    with kdc.environ(KRB5CCNAME="FILE:" + str(tmp_path / "empty")):
        with pytest.raises(ldap_client.LDAPError) as info:
            driver.connect(krb_slapd.sasl_uri, sasl_mech="GSSAPI", sasl_nocanon=True, timeout=30)
    assert "GSSAPI" in str(info.value)


PASSWORD_MECHS = ["PLAIN", "DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"]


@pytest.mark.parametrize("mech", PASSWORD_MECHS)
def test_password_mechanism(driver, pw_slapd, mech):
    need_mechs("-s", mech)
    need_mechs("-c", mech)
    conn = driver.connect(
        pw_slapd.uri, sasl_mech=mech, authcid="alice", password=PASSWORD, timeout=30
    )
    assert conn.whoami() == "dn:" + ALICE
    # authcid may also come as bind_dn.
    conn = driver.connect(pw_slapd.uri, sasl_mech=mech, bind_dn="alice", password=PASSWORD)
    assert conn.whoami() == "dn:" + ALICE


@pytest.mark.parametrize("mech", PASSWORD_MECHS)
def test_password_mechanism_wrong_password(driver, pw_slapd, mech):
    need_mechs("-s", mech)
    need_mechs("-c", mech)
    with pytest.raises(ldap_client.InvalidCredentials) as info:
        driver.connect(
            pw_slapd.uri, sasl_mech=mech, authcid="alice", password="not-" + PASSWORD, timeout=30
        )
    text = str(info.value)
    assert "SASL" in text or "credentials" in text.lower()
    assert PASSWORD not in text
    # The same on a connection that stays open: it is still anonymous.
    conn = driver.connect(pw_slapd.uri, timeout=30)
    with pytest.raises(ldap_client.InvalidCredentials):
        conn.sasl_bind(mech, authcid="alice", password="not-" + PASSWORD)
    assert conn.whoami() in (None, "")
    conn.sasl_bind(mech, authcid="alice", password=PASSWORD)
    assert conn.whoami() == "dn:" + ALICE


def test_authzid(driver, pw_slapd):
    conn = driver.connect(
        pw_slapd.uri,
        sasl_mech="PLAIN",
        authcid="alice",
        password=PASSWORD,
        authzid="dn:" + ALICE,
        timeout=30,
    )
    assert conn.whoami() == "dn:" + ALICE
    with pytest.raises(ldap_client.LDAPError) as info:
        driver.connect(
            pw_slapd.uri,
            sasl_mech="PLAIN",
            authcid="alice",
            password=PASSWORD,
            authzid="dn:dc=example,dc=com",
            timeout=30,
        )
    assert str(info.value)


def test_unknown_mechanism(driver, pw_slapd):
    with pytest.raises(ldap_client.LDAPError) as info:
        driver.connect(pw_slapd.uri, sasl_mech="NO-SUCH-MECH", authcid="alice", password="x")
    assert str(info.value)
