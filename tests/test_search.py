"""Searches and result(): entry conversion, message forms and timeouts."""

import base64
import math

import pytest
from fakeserver import SilentServer

PEOPLE = "ou=people,dc=example,dc=com"


def test_search_s_matches_ldapsearch(anon, slapd):
    mine = anon.search_s(PEOPLE, 2, "(objectClass=inetOrgPerson)")
    theirs = slapd.ldapsearch(PEOPLE, filter="(objectClass=inetOrgPerson)", bind=False)
    assert sorted(mine) == sorted(
        (dn, {k: list(v) for k, v in attrs.items()}) for dn, attrs in theirs
    )
    for dn, attrs in mine:
        assert type(dn) is str
        for name, values in attrs.items():
            assert type(name) is str
            assert all(type(v) is bytes for v in values)


def test_utf8_text_and_binary_values(anon, slapd):
    ((dn, attrs),) = anon.search_s(PEOPLE, 1, "(uid=jose)")
    assert attrs["cn"] == [base64.b64decode("Sm9zw6kgTsO6w7Fleg==")]
    assert attrs["jpegPhoto"] == [base64.b64decode("/9j/4AAQSkZJRgAB/9k=")]
    assert dn == "uid=jose," + PEOPLE


def test_dn_with_non_ascii_comes_back_as_str(conn, unique_dn):
    dn = "cn=J\u00fcrgen," + unique_dn().split(",", 1)[1]
    conn.add_s(dn, [("objectClass", "person"), ("cn", "J\u00fcrgen"), ("sn", "x")])
    ((got, attrs),) = conn.search_s(dn, 0, "(objectClass=*)")
    assert got == dn and attrs["cn"] == ["J\u00fcrgen".encode()]


@pytest.mark.parametrize("scope,count", [(0, 1), (1, 5), (2, 6)])
def test_scopes(anon, scope, count):
    assert len(anon.search_s(PEOPLE, scope, "(objectClass=*)")) == count


def test_attrsonly_and_no_attributes(anon):
    ((dn, attrs),) = anon.search_s(PEOPLE, 1, "(uid=bob)", ["mail", "cn"], 1)
    assert attrs == {"mail": [], "cn": []}
    ((dn, attrs),) = anon.search_s(PEOPLE, 1, "(uid=bob)", ["1.1"])
    assert attrs == {}
    ((dn, attrs),) = anon.search_s(PEOPLE, 1, "(uid=bob)", ["MAIL"])
    assert list(attrs) == ["mail"]  # names as the server spells them


def test_nothing_found_is_an_empty_list(anon):
    assert anon.search_s(PEOPLE, 2, "(uid=nobody)") == []


@pytest.mark.parametrize(
    "base,filt,exc",
    [
        (PEOPLE, "(uid=bob", "FILTER_ERROR"),
        ("not a dn", "(objectClass=*)", "INVALID_DN_SYNTAX"),
        ("ou=nothere," + PEOPLE, "(objectClass=*)", "NO_SUCH_OBJECT"),
    ],
)
def test_search_errors_both_forms(ldap_module, anon, base, filt, exc):
    cls = getattr(ldap_module, exc)
    with pytest.raises(cls):
        anon.search_s(base, 2, filt)
    with pytest.raises(cls):
        anon.result(anon.search(base, 2, filt), 1, 10.0)


def test_result_all_returns_the_whole_response(anon):
    msgid = anon.search(PEOPLE, 1, "(objectClass=*)", ["uid"])
    rtype, data = anon.result()  # no arguments: any message, waiting
    assert rtype == "RES_SEARCH_RESULT"
    assert sorted(dn for dn, _ in data) == sorted(
        dn for dn, _ in anon.search_s(PEOPLE, 1, "(objectClass=*)")
    )
    assert isinstance(msgid, int)


def test_result_one_at_a_time(anon):
    msgid = anon.search(PEOPLE, 1, "(objectClass=*)", ["uid"])
    seen = []
    while True:
        rtype, data = anon.result(msgid, 0, 10.0)
        if rtype == "RES_SEARCH_ENTRY":
            assert len(data) == 1
            seen.append(data[0][0])
            continue
        assert (rtype, data) == ("RES_SEARCH_RESULT", [])
        break
    assert len(seen) == 5


def test_result_poll_and_timeouts(ldap_module, slapd):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        assert l.result(ldap_module.RES_ANY, 1, 0) == (None, None)
        assert l.result(-1, 1, 0.0) == (None, None)
        msgid = l.search("", 0, "(objectClass=*)")
        assert l.result(msgid, 1, 0.2) == (None, None)
        assert l.valid
    l = ldap_module.open(slapd.host, slapd.port)
    for timeout in [-5.0, -1, float("nan"), float("inf"), 1e300, 30]:
        msgid = l.search(slapd.suffix, 0, "(objectClass=*)")
        assert l.result(msgid, 1, timeout)[0] == "RES_SEARCH_RESULT"


def test_search_st_timeout_forms(ldap_module, anon):
    # five arguments wait without limit; a sixth limits the time
    assert anon.search_st(PEOPLE, 0, "(objectClass=*)", None, 0)
    assert anon.search_s(PEOPLE, 0, "(objectClass=*)", None, 0, 10.0)
    assert anon.search_s(PEOPLE, 0, "(objectClass=*)", None, 0, math.nan)


def test_zero_timeout_search_polls(ldap_module):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        with pytest.raises(ldap_module.TIMEOUT):
            l.search_st("", 0, "(objectClass=*)", None, 0, 0.0)


def test_result_for_unknown_message_id_times_out(anon):
    assert anon.result(99999, 1, 0.1) == (None, None)


def test_sizelimit_exceeded(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    l.sizelimit = 2  # sent with each search; the server stops at 2 entries
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED):
        l.search_s(PEOPLE, 1, "(objectClass=*)")
    msgid = l.search(PEOPLE, 1, "(objectClass=*)")
    kinds = []
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED):
        while True:
            kinds.append(l.result(msgid, 0, 10.0)[0])
    assert kinds == ["RES_SEARCH_ENTRY"] * 2
    assert len(l.search_s(PEOPLE, 0, "(objectClass=*)")) == 1


def test_many_searches_on_one_connection(anon):
    ids = [anon.search(PEOPLE, 1, "(uid=%s)" % u, ["uid"]) for u in ("alice", "bob", "carol")]
    got = {}
    for msgid in reversed(ids):
        rtype, data = anon.result(msgid, 1, 10.0)
        got[msgid] = data[0][1]["uid"]
    assert [got[i] for i in ids] == [[b"alice"], [b"bob"], [b"carol"]]


def test_doc_strings(conn):
    assert conn.result.__doc__.startswith(
        "result([msgid=RES_ANY [,all=1 [,timeout=-1]]]) -> (result_type, result_data)\n\n"
    )
    lines = conn.search_s.__doc__.split("\n")
    assert lines[:4] == [
        "search(base, scope, filter [,attrlist=None [,attrsonly=0]]) -> int",
        "search_s(base, scope, filter [,attrlist=None [,attrsonly=0]])",
        "search_st(base, scope, filter [,attrlist=None [,attrsonly=0 [,timeout=-1]]])",
        "",
    ]
    assert conn.search.__doc__ == conn.search_st.__doc__
