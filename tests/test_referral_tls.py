"""Referrals and URL searches that cross between secured and plain
connections: a secured session keeps its requests and the rebind function's
credentials off plain connections unless set_plain_referrals allows it, and
a hop to an ldaps:// server is secured with the session's own TLS settings.

Referral entries live in a fresh ou on the server that holds them; it goes
when the test ends."""

import itertools

import pytest
from fakeserver import SilentServer

FILTER = "(objectClass=*)"
PEOPLE = "ou=people,dc=example,dc=com"
ALICE = ("uid=alice," + PEOPLE, "alice-secret", 0x80)  # on every test server
_areas = itertools.count(1)


def make_area(server):
    dn = "ou=tls-referrals-%d,%s" % (next(_areas), server.suffix)
    server.load_ldif(
        "dn: %s\nobjectClass: organizationalUnit\nou: %s\n" % (dn, dn[3:].split(",")[0])
    )
    return dn


def add_referral(server, dn, url):
    server.load_ldif(
        "dn: %s\nobjectClass: referral\nobjectClass: extensibleObject\nou: %s\nref: %s\n"
        % (dn, dn.split(",")[0][3:], url),
        manage_dsait=True,
    )


@pytest.fixture
def area(tls_slapd):
    """A fresh ou on tls_slapd, for the referral entries of one test."""
    dn = make_area(tls_slapd)
    yield dn
    tls_slapd.ldapdelete(dn, recursive=True)


@pytest.fixture
def silent():
    """A plain server that must never be contacted."""
    with SilentServer() as server:
        yield server


@pytest.fixture
def no_installation(ldap_module, tls_slapd):
    yield
    l = ldap_module.open(tls_slapd.host, tls_slapd.port)
    l.set_rebind_proc(None)
    l.unbind_s()


def connect(L, server, how):
    """A connection to tls_slapd: plain, or secured by ldaps:// or StartTLS."""
    options = [(L.OPT_X_TLS_CACERTFILE, server.tls_ca.cert_path)]
    if how == "ldaps":
        return L.initialize(server.ldaps_uri, options)
    l = L.initialize(server.uri, options)
    if how == "starttls":
        l.start_tls_s()
    return l


def referral_error(info):
    return info.value.args[0]["desc"] == "Referral"


class Rebind:
    """A rebind function that records the URLs it was asked for."""

    def __init__(self, answer=ALICE):
        self.answer = answer
        self.urls = []

    def install(self, l):
        def rebind(conn, url):
            self.urls.append(url)
            return self.answer

        l.set_rebind_proc(rebind)


# --- secured sessions and plain servers ----------------------------------------


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
@pytest.mark.parametrize("with_function", [True, False], ids=["rebind", "anonymous"])
def test_secured_session_does_not_follow_to_a_plain_server(
    ldap_module, tls_slapd, area, silent, no_installation, how, with_function
):
    m = ldap_module
    ref = "ou=plain," + area
    add_referral(tls_slapd, ref, "ldap://127.0.0.1:%d/o=elsewhere" % silent.port)
    l = connect(m, tls_slapd, how)
    rebind = Rebind()
    if with_function:
        rebind.install(l)
    # wide bounds: they only turn a followed hop to the silent server into a failure
    with pytest.raises(m.LDAPError) as info:
        l.search_st(ref, m.SCOPE_BASE, FILTER, None, 0, 30)
    assert referral_error(info)
    # a search reference to it is left unfollowed
    found = l.search_st(area, m.SCOPE_SUBTREE, FILTER, ["1.1"], 0, 30)
    assert [dn for dn, _ in found] == [area]
    assert rebind.urls == []
    assert silent.connections == []


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
def test_ldapi_counts_as_plain(ldap_module, tls_slapd, area, no_installation, how):
    m = ldap_module
    ref = "ou=local," + area
    add_referral(tls_slapd, ref, "%s/%s" % (tls_slapd.ldapi_uri, PEOPLE))
    l = connect(m, tls_slapd, how)
    rebind = Rebind()
    rebind.install(l)
    with pytest.raises(m.LDAPError) as info:
        l.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)
    assert rebind.urls == []
    l.set_plain_referrals(True)
    assert l.search_s(ref, m.SCOPE_BASE, FILTER, ["1.1"]) == [(PEOPLE, {})]
    assert rebind.urls == [tls_slapd.ldapi_uri]


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
def test_plain_referrals_followed_when_allowed(
    ldap_module, tls_slapd, slapd2, area, no_installation, how
):
    m = ldap_module
    ref = "ou=plain," + area
    add_referral(tls_slapd, ref, "ldap://127.0.0.1:%d/%s" % (slapd2.port, PEOPLE))
    l = connect(m, tls_slapd, how)
    rebind = Rebind()
    rebind.install(l)
    l.set_plain_referrals(True)
    assert l.search_s(ref, m.SCOPE_BASE, FILTER, ["1.1"]) == [(PEOPLE, {})]
    assert rebind.urls == ["ldap://127.0.0.1:%d" % slapd2.port]
    # and refused again once switched back
    l.set_plain_referrals(False)
    with pytest.raises(m.LDAPError) as info:
        l.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)
    assert len(rebind.urls) == 1


def test_plain_session_follows_plain_referrals(
    ldap_module, tls_slapd, slapd2, area, no_installation
):
    m = ldap_module
    ref = "ou=plain," + area
    add_referral(tls_slapd, ref, "ldap://127.0.0.1:%d/%s" % (slapd2.port, PEOPLE))
    l = connect(m, tls_slapd, "plain")
    rebind = Rebind()
    rebind.install(l)
    assert l.search_s(ref, m.SCOPE_BASE, FILTER, ["1.1"]) == [(PEOPLE, {})]
    assert rebind.urls == ["ldap://127.0.0.1:%d" % slapd2.port]


def test_set_plain_referrals_arguments(ldap_module, tls_slapd):
    l = ldap_module.open(tls_slapd.host, tls_slapd.port)
    assert l.set_plain_referrals(1) is None
    with pytest.raises(TypeError):
        l.set_plain_referrals()
    with pytest.raises(TypeError):
        l.set_plain_referrals(True, True)
    l.unbind_s()
    with pytest.raises(ldap_module.LDAPError) as info:
        l.set_plain_referrals(False)
    assert info.value.args == ("LDAP connection invalid",)


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
def test_url_search_keeps_credentials_off_plain_servers(
    ldap_module, tls_slapd, slapd, slapd2, no_installation, how
):
    m = ldap_module
    l = connect(m, tls_slapd, how)
    url = "ldap://127.0.0.1:%d/%s??one?(uid=bob)" % (slapd2.port, PEOPLE)
    rebind = Rebind()
    rebind.install(l)
    with pytest.raises(m.LDAPError) as info:
        l.url_search_s(url)
    assert info.value.args[0]["desc"] == "Confidentiality required"
    assert "ldap://127.0.0.1:%d" % slapd2.port in info.value.args[0]["info"]
    assert rebind.urls == []
    l.set_plain_referrals(True)
    assert [dn for dn, _ in l.url_search_s(url)] == ["uid=bob," + PEOPLE]
    assert rebind.urls == ["ldap://127.0.0.1:%d" % slapd2.port]
    # without a rebind function no credentials are at stake: the caller's URL is used
    l.set_plain_referrals(False)
    l.set_rebind_proc(None)
    url = "ldap://127.0.0.1:%d/%s??one?(uid=bob)" % (slapd.port, PEOPLE)
    assert [dn for dn, _ in l.url_search_s(url)] == ["uid=bob," + PEOPLE]


# --- ldaps:// hops get the session's TLS settings --------------------------------


@pytest.fixture
def ldaps_ref(slapd, subtree, tls_slapd):
    """ou=secure under the subtree on slapd, a referral to tls_slapd's ldaps://."""
    dn = "ou=secure," + subtree
    add_referral(slapd, dn, "%s%s" % (tls_slapd.ldaps_uri, PEOPLE))
    return dn


def session_with(L, server, options):
    return L.initialize(server.uri, list(options))


def test_ldaps_hop_uses_the_session_ca(ldap_module, slapd, tls_slapd, ldaps_ref, subtree):
    m = ldap_module
    ca = (m.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)
    l = session_with(m, slapd, [ca])
    assert l.search_s(ldaps_ref, m.SCOPE_BASE, FILTER, ["1.1"]) == [(PEOPLE, {})]
    found = l.search_s(subtree, m.SCOPE_SUBTREE, "(uid=bob)", ["1.1"])
    assert found == [("uid=bob," + PEOPLE, {})]
    # without it the server's certificate is not trusted: the hop is not made
    l = session_with(m, slapd, [])
    with pytest.raises(m.LDAPError) as info:
        l.search_s(ldaps_ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)
    assert l.search_s(subtree, m.SCOPE_SUBTREE, "(uid=bob)", ["1.1"]) == []


def test_ldaps_hop_uses_the_session_check_level(ldap_module, slapd, tls_slapd, ldaps_ref):
    m = ldap_module
    l = session_with(m, slapd, [(m.OPT_X_TLS_REQUIRE_CERT, m.OPT_X_TLS_NEVER)])
    assert l.search_s(ldaps_ref, m.SCOPE_BASE, FILTER, ["1.1"]) == [(PEOPLE, {})]


def test_ldaps_hop_binds_with_the_rebind_function(
    ldap_module, slapd, tls_slapd, slapd2, subtree, no_installation
):
    """A referral to slapd2 (no anonymous reads) behind an ldaps:// hop to
    tls_slapd: the credentials are asked for with each server's URL."""
    m = ldap_module
    other = make_area(tls_slapd)
    try:
        inner = "ou=inner," + other
        add_referral(tls_slapd, inner, "ldap://127.0.0.1:%d/%s" % (slapd2.port, PEOPLE))
        outer = "ou=outer," + subtree
        add_referral(slapd, outer, "%s%s" % (tls_slapd.ldaps_uri, inner))
        l = session_with(m, slapd, [(m.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)])
        rebind = Rebind()
        rebind.install(l)
        # the hop to slapd2 starts from a secured connection: not followed
        with pytest.raises(m.LDAPError) as info:
            l.search_s(outer, m.SCOPE_BASE, FILTER)
        assert referral_error(info)
        assert rebind.urls == ["ldaps://127.0.0.1:%d" % tls_slapd.tls_port]
        l.set_plain_referrals(True)
        assert l.search_s(outer, m.SCOPE_ONELEVEL, "(uid=bob)", ["1.1"]) == [
            ("uid=bob," + PEOPLE, {})
        ]
        assert rebind.urls[1:] == [
            "ldaps://127.0.0.1:%d" % tls_slapd.tls_port,
            "ldap://127.0.0.1:%d" % slapd2.port,
        ]
    finally:
        tls_slapd.ldapdelete(other, recursive=True)
