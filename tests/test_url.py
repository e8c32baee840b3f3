"""Searches by LDAP URL: url_search_s and url_search_st.

The connection under test talks to a server of its own holding
tests/data/ufn.ldif below o=Acme; the shared servers serve as the other
servers a URL can name.
"""

import os
import signal
import threading

import pytest
from fakeserver import closed_port

from conftest import dns, start_acme

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

SALES_OU = "ou=Sales,o=Acme"
SALES = "ou=People,ou=Sales,o=Acme"
BABS = "cn=Babs Jensen," + SALES
KARL = "cn=Karl Jensen," + SALES
PEOPLE = "ou=people,dc=example,dc=com"  # on the shared servers


@pytest.fixture
def l(ldap_module, acme):
    conn = ldap_module.open(acme.host, acme.port)
    yield conn
    if conn.valid:
        conn.unbind_s()


def as_tool_gives(server, base, scope, filt="(objectClass=*)", attrs=(), bind=False):
    return sorted(
        (dn, dict(a))
        for dn, a in server.ldapsearch(base, scope=scope, filter=filt, attrs=attrs, bind=bind)
    )


# --- the search the URL describes ---------------------------------------------


@pytest.mark.parametrize(
    "path,scope,filt",
    [
        ("ou=Sales,o=Acme", "base", "(objectClass=*)"),  # scope base: default
        ("ou=Sales,o=Acme??base", "base", "(objectClass=*)"),
        ("ou=Sales,o=Acme??one", "one", "(objectClass=*)"),
        ("ou=Sales,o=Acme??sub", "sub", "(objectClass=*)"),
        ("o=Acme??sub?(sn=Jensen)", "sub", "(sn=Jensen)"),
        ("o=Acme??sub?(cn=Babs%20Jensen)", "sub", "(cn=Babs Jensen)"),
        ("o=Acme??one?(|(ou=Sales)(l=*))", "one", "(|(ou=Sales)(l=*))"),
        ("o=Acme??sub?", "sub", "(objectClass=*)"),  # empty filter
    ],
)
def test_scopes_and_filters(l, acme, path, scope, filt):
    base = path.split("?")[0]
    want = as_tool_gives(acme, base, scope, filt)
    assert want
    for host in ("", "127.0.0.1:%d" % acme.port):
        got = l.url_search_s("ldap://%s/%s" % (host, path))
        assert sorted(got) == want


def test_missing_parts_default(l, acme):
    # no DN: the root DSE, base scope
    ((dn, attrs),) = l.url_search_s("ldap://")
    assert dn == "" and attrs
    ((dn, attrs),) = l.url_search_s("ldap:///")
    assert dn == ""


@pytest.mark.parametrize(
    "attrs,attrsonly,want",
    [
        ("mail,sn", 0, {"mail": [b"babs@acme.test"], "sn": [b"Jensen"]}),
        ("mail", 1, {"mail": []}),
        ("1.1", 0, {}),
        ("", 0, None),  # all of them
    ],
)
def test_attribute_lists(l, acme, attrs, attrsonly, want):
    url = "ldap:///cn=Babs%%20Jensen,%s?%s" % (SALES, attrs)
    ((dn, got),) = l.url_search_s(url, attrsonly)
    assert dn == BABS
    if want is None:
        want = dict(acme.ldapsearch(BABS, scope="base", bind=False)[0][1])
    assert got == want


@pytest.mark.parametrize("form", ["%s", "<%s>", "URL:%s", "<URL:%s>"])
def test_enclosures(l, form):
    url = form % ("ldap:///%s??one" % SALES)
    assert dns(l.url_search_s(url)) == [BABS, KARL]
    assert dns(l.url_search_st(url, 0, 10.0)) == [BABS, KARL]


def test_server_errors_raise(ldap_module, l):
    with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
        l.url_search_s("ldap:///ou=Nowhere,o=Acme??sub")
    assert info.value.args[0]["matched"] == "o=Acme"
    with pytest.raises(ldap_module.FILTER_ERROR):
        l.url_search_s("ldap:///o=Acme??sub?(cn=x")


@pytest.mark.parametrize(
    "url,why",
    [
        ("http://127.0.0.1/", "ldap://"),
        ("not a URL", "ldap://"),
        ("", "ldap://"),
        ("<ldap:///o=Acme", "angle brackets"),
        ("ldap:///o=Acme??everything", "scope"),
        ("ldap://127.0.0.1:port/", "malformed"),
        ("ldap:///o=Acme??base??!x-unknown", "critical extension"),
    ],
)
def test_bad_urls_raise_param_error(ldap_module, l, url, why):
    with pytest.raises(ldap_module.PARAM_ERROR) as info:
        l.url_search_s(url)
    assert why in info.value.args[0]["info"]
    assert l.errno == 89  # PARAM_ERROR
    # a non-critical extension is ignored
    assert l.url_search_s("ldap:///o=Acme??base??x-unknown")


# --- which server ---------------------------------------------------------------


def test_own_server_is_searched_over_the_session(ldap_module, slapd2):
    # slapd2 shows nothing to anonymous connections: only a search over the
    # bound session finds entries.
    l = ldap_module.open(slapd2.host, slapd2.port)
    l.simple_bind_s("uid=alice," + PEOPLE, "alice-secret")
    for host in ("", "127.0.0.1:%d" % slapd2.port, "localhost:%d" % slapd2.port):
        url = "ldap://%s/%s??one?(uid=bob)" % (host, PEOPLE)
        assert dns(l.url_search_s(url)) == ["uid=bob," + PEOPLE]


def test_another_server_is_searched_on_a_connection_of_its_own(l, slapd):
    url = "ldap://127.0.0.1:%d/%s?uid,mail?one?(uid=bob)" % (slapd.port, PEOPLE)
    got = l.url_search_s(url)
    assert sorted(got) == as_tool_gives(slapd, PEOPLE, "one", "(uid=bob)", ["uid", "mail"])
    # the session's own server is still the one the session searches
    assert dns(l.url_search_s("ldap:///%s??one" % SALES)) == [BABS, KARL]


def test_another_server_gets_the_session_options(ldap_module, l, slapd):
    l.sizelimit = 2
    url = "ldap://127.0.0.1:%d/%s??one" % (slapd.port, PEOPLE)
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED):
        l.url_search_s(url)
    l.sizelimit = 0
    assert len(l.url_search_s(url)) == 5


def test_another_server_errors_come_back(ldap_module, l, slapd, slapd2):
    url = "ldap://127.0.0.1:%d/ou=nowhere,%s??sub" % (slapd.port, PEOPLE)
    with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
        l.url_search_s(url)
    assert info.value.args[0]["matched"] == PEOPLE
    # without a rebind function the connection is anonymous, which slapd2
    # does not let read
    with pytest.raises(ldap_module.INSUFFICIENT_ACCESS):
        l.url_search_s("ldap://127.0.0.1:%d/%s??sub" % (slapd2.port, PEOPLE))


def test_another_server_that_does_not_answer(ldap_module, l):
    port = closed_port()
    with pytest.raises(ldap_module.SERVER_DOWN) as info:
        l.url_search_s("ldap://127.0.0.1:%d/o=Acme" % port)
    assert "127.0.0.1:%d" % port in info.value.args[0]["info"]


def test_a_failed_url_search_leaves_the_connection_working(ldap_module, l):
    # The other server's failure is reported on this connection; requests
    # still outstanding on it, and new ones, go on as if nothing happened.
    L = ldap_module
    pending = l.search(SALES, L.SCOPE_ONELEVEL, "(objectClass=*)")
    with pytest.raises(L.SERVER_DOWN):
        l.url_search_s("ldap://127.0.0.1:%d/o=Acme" % closed_port())
    rtype, entries = l.result(pending, 1)
    assert rtype == "RES_SEARCH_RESULT"
    assert BABS in dns(entries)
    assert l.compare_s(BABS, "sn", b"Jensen") == 1


def test_another_server_over_ldapi(ldap_module, l):
    other = start_acme(ldapi=True)
    try:
        other.ldapmodify("dn: %s\nchangetype: modify\nreplace: title\ntitle: Elsewhere\n" % BABS)
        url = "%s/%s?title" % (other.ldapi_uri.rstrip("/"), BABS.replace(" ", "%20"))
        assert l.url_search_s(url) == [(BABS, {"title": [b"Elsewhere"]})]
        assert l.url_search_s("ldap:///%s?title" % BABS.replace(" ", "%20")) == [
            (BABS, {"title": [b"Chief Widget Officer"]})
        ]
    finally:
        other.stop()


def test_another_server_binds_with_the_rebind_function(ldap_module, l, slapd2):
    asked = []

    def rebind(conn):
        asked.append(conn)
        return ("uid=alice," + PEOPLE, "alice-secret", 128)

    l.set_rebind_proc(rebind)
    try:
        url = "ldap://127.0.0.1:%d/%s??one?(uid=bob)" % (slapd2.port, PEOPLE)
        assert dns(l.url_search_s(url)) == ["uid=bob," + PEOPLE]
        assert asked == [l]
    finally:
        l.set_rebind_proc(None)


# --- time limits, interruption, arguments, doc strings ----------------------


@pytest.fixture
def paused():
    server = start_acme()
    server.pause()
    try:
        yield server
    finally:
        server.resume()
        server.stop()


@pytest.mark.slow
@pytest.mark.parametrize("own", [True, False], ids=["own", "another"])
def test_time_limit_raises_timeout(ldap_module, acme, paused, own):
    if own:
        paused.resume()
        l = ldap_module.open(paused.host, paused.port)
        paused.pause()
        url = "ldap:///o=Acme??sub"
    else:
        l = ldap_module.open(acme.host, acme.port)
        url = "ldap://127.0.0.1:%d/o=Acme??sub" % paused.port
    with pytest.raises(ldap_module.TIMEOUT):
        l.url_search_st(url, 0, 0.5)
    with pytest.raises(ldap_module.TIMEOUT):
        l.url_search_s(url, 0, 0.5)
    assert l.valid


@pytest.fixture
def sigint_raises():
    """Python's own SIGINT handler, also in a run that was started with
    SIGINT ignored (where the signal would otherwise never arrive)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.slow
def test_ctrl_c_stops_the_search(ldap_module, l, paused, sigint_raises):
    url = "ldap://127.0.0.1:%d/o=Acme??sub" % paused.port
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            l.url_search_s(url, 0, 60.0)  # should the signal be lost: TIMEOUT, not a hang
    finally:
        timer.cancel()
    assert dns(l.url_search_s("ldap:///%s??one" % SALES)) == [BABS, KARL]


@pytest.mark.parametrize(
    "call,exc",
    [
        (lambda l: l.url_search_s(), TypeError),
        (lambda l: l.url_search_s("ldap:///", 0, 1.0, 1), TypeError),
        (lambda l: l.url_search_s("ldap:///", "0"), TypeError),
        (lambda l: l.url_search_st(url="ldap:///"), TypeError),
        (lambda l: l.url_search_s(None), TypeError),
        (lambda l: l.url_search_s("ldap:///\0"), ValueError),
    ],
)
def test_arguments(l, call, exc):
    with pytest.raises(exc):
        call(l)


def test_bytes_url_and_negative_timeout(l):
    url = ("ldap:///%s??one" % SALES).encode()
    assert dns(l.url_search_s(url, 0, -1.0)) == [BABS, KARL]
    assert dns(l.url_search_st(url, 0, float("nan"))) == [BABS, KARL]


@pytest.mark.parametrize(
    "call",
    [
        lambda l: l.url_search_s("ldap:///"),
        lambda l: l.url_search_st("ldap:///", 0, 1.0),
        lambda l: l.ufn_search_s("Jensen", None),
        lambda l: l.ufn_setfilter("/nonexistent"),
        lambda l: l.ufn_setprefix("o=Acme"),
    ],
    ids=["url_search_s", "url_search_st", "ufn_search_s", "ufn_setfilter", "ufn_setprefix"],
)
def test_unbound_connection(ldap_module, l, call):
    l.unbind_s()
    with pytest.raises(ldap_module.LDAPError) as info:
        call(l)
    assert info.value.args == ("LDAP connection invalid",)


def test_doc_string(l):
    lines = l.url_search_s.__doc__.split("\n")
    assert lines[:3] == [
        "url_search_s(url [,attrsonly=0])",
        "url_search_s(url [,attrsonly=0 [,timeout=-1]])",
        "",
    ]
    assert l.url_search_st.__doc__ == l.url_search_s.__doc__
    for word in ("base", "one", "sub", "URL:", "<", "comma"):
        assert word in l.url_search_s.__doc__


def test_another_server_over_ldaps_with_the_session_tls_settings(ldap_module, acme, tls_slapd):
    url = "%s/%s??one?(uid=bob)" % (tls_slapd.ldaps_uri.rstrip("/"), PEOPLE)
    # The session's CA setting serves the connection to the other server.
    l = ldap_module.initialize(
        acme.uri, [(ldap_module.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)]
    )
    assert dns(l.url_search_s(url)) == ["uid=bob," + PEOPLE]
    # Without it the server's certificate is not trusted.
    l = ldap_module.open(acme.host, acme.port)
    with pytest.raises(ldap_module.LDAPError) as info:
        l.url_search_s(url)
    assert info.value.args[0]["desc"] == "Connect error"
    assert info.value.args[0]["info"].startswith("TLS")


SECRET = "s3cret-in-the-url"


@pytest.mark.parametrize(
    "url,why",
    [
        ("ldap://admin:%s@127.0.0.1:1/o=Acme" % SECRET, "user name or password"),
        ("ldap://admin:%s@127.0.0.1:1/o=Acme??one" % SECRET, "ldap://127.0.0.1:1/o=Acme??one "),
        ("ldap:///o=Acme??everything??bindname=cn%%3Dx,X-BINDPW=%s" % SECRET, "scope"),
        ("<ldap:///o=Acme??base??X-BINDPW=%s" % SECRET, "angle brackets"),
        ("ldap:///o=Acme??base??!x-bindpw=%s" % SECRET, "!x-bindpw"),
    ],
)
def test_error_text_never_shows_a_password_in_the_url(ldap_module, l, url, why):
    with pytest.raises(ldap_module.PARAM_ERROR) as info:
        l.url_search_s(url)
    text = info.value.args[0]["info"]
    assert why in text
    assert SECRET not in text and SECRET not in str(info.value)


def test_error_text_of_another_server_never_shows_a_password(ldap_module, l):
    port = closed_port()
    with pytest.raises(ldap_module.SERVER_DOWN) as info:
        l.url_search_s("ldap://127.0.0.1:%d/o=Acme????X-BINDPW=%s" % (port, SECRET))
    assert "127.0.0.1:%d" % port in info.value.args[0]["info"]
    assert SECRET not in str(info.value)
