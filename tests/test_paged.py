"""paged_search: every entry of a search the server would cut at its size
limit, page by page, one entry at a time."""

import time

import pytest
from fakeserver import ScriptedServer, paged, result, search_entry

import conftest

LIMIT = 10
COUNT = 35


@pytest.fixture(scope="module")
def limited(ldap_make_session_server):
    """A server whose bound users get at most LIMIT entries a request, with
    COUNT people under ou=many; paged searches have no total limit."""
    people = "".join(
        "dn: cn=p%02d,ou=many,dc=example,dc=com\nobjectClass: person\ncn: p%02d\nsn: P\n\n" % (i, i)
        for i in range(COUNT)
    )
    return ldap_make_session_server(
        limits=["users size.soft=%d size.hard=%d size.prtotal=unlimited" % (LIMIT, LIMIT)],
        ldif=[
            "dn: ou=many,dc=example,dc=com\nobjectClass: organizationalUnit\nou: many\n\n"
            "dn: cn=reader,dc=example,dc=com\nobjectClass: person\ncn: reader\nsn: R\n"
            "userPassword: reader-pw\n\n" + people
        ],
    )


@pytest.fixture
def reader(ldap_module, limited):
    l = ldap_module.initialize(limited.uri)
    l.simple_bind_s("cn=reader,dc=example,dc=com", "reader-pw")
    yield l
    if l.valid:
        l.unbind_s()


BASE = "ou=many,dc=example,dc=com"


def test_the_limit_cuts_a_plain_search(ldap_module, reader):
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED):
        reader.search_s(BASE, ldap_module.SCOPE_ONELEVEL, "(objectClass=person)")


@pytest.mark.parametrize("page_size", [1, 3, LIMIT])
def test_every_entry_arrives_page_by_page(ldap_module, reader, page_size):
    it = reader.paged_search(
        BASE, ldap_module.SCOPE_ONELEVEL, "(objectClass=person)", ["cn"], page_size=page_size
    )
    got = [dn for dn, attrs in it]
    assert sorted(got) == ["cn=p%02d,%s" % (i, BASE) for i in range(COUNT)]
    # The connection goes on as usual afterwards.
    assert reader.search_s(BASE, ldap_module.SCOPE_BASE, "(objectClass=*)", ["ou"])


def test_leaving_early_abandons_the_page_in_progress(ldap_module, reader):
    it = reader.paged_search(BASE, ldap_module.SCOPE_ONELEVEL, "(objectClass=person)", page_size=4)
    first = [next(it) for _ in range(6)]  # into the second page
    assert len({dn for dn, _ in first}) == 6
    it.close()
    assert list(it) == []
    assert len(list(reader.paged_search(BASE, ldap_module.SCOPE_ONELEVEL, "(cn=p0*)"))) == 10


def test_the_time_limit_covers_every_page(ldap_module, reader, limited):
    it = reader.paged_search(
        BASE, ldap_module.SCOPE_ONELEVEL, "(objectClass=person)", page_size=5, timeout=3
    )
    next(it)
    limited.pause()
    try:
        start = time.monotonic()
        with pytest.raises(ldap_module.TIMEOUT):
            for _ in it:
                pass
        assert time.monotonic() - start < 60  # a hang guard
    finally:
        limited.resume()


def test_arguments(ldap_module, reader):
    for size in (0, -1):
        with pytest.raises(ValueError):
            reader.paged_search(BASE, 1, "(objectClass=*)", page_size=size)
    with pytest.raises(TypeError):
        reader.paged_search(BASE, 1, "(objectClass=*)", serverctrls="x")
    with pytest.raises(ldap_module.FILTER_ERROR):
        reader.paged_search(BASE, 1, "(cn=")


# The child runs a paged search against the server at argv[1] and says how
# it ended, with the DNs it got.
PAGED_CHILD = """
    import json, sys
    import _ldap as L

    l = L.initialize(sys.argv[1])
    got = []
    try:
        for dn, _ in l.paged_search("o=x", L.SCOPE_SUBTREE, "(cn=*)", page_size=5):
            got.append(dn)
        print(json.dumps(["returned", None, got]))
    except L.LDAPError as e:
        print(json.dumps([type(e).__name__, e.args[0].get("info"), got]))
"""


def test_an_empty_page_that_asks_for_itself_again_ends_the_search(ldap_module):
    """A server that answers each page with the cookie it was asked with:
    pages with entries are progress, and the search goes on; an empty one
    could never lead anywhere, and ends the search with an error at once
    (it was asked for again and again, at once each time)."""

    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        page = sum(r.op == 0x63 for r in server.requests)
        entries = [search_entry("cn=e%d-%d,o=x" % (page, i)) for i in range(2 if page < 3 else 0)]
        return entries + [result(request, 0, controls=[paged(b"same")])]

    server = ScriptedServer(respond)
    try:
        child = conftest.python_child(ldap_module, PAGED_CHILD, server.url)
        kind, info, got = conftest.child_answer(child, 120)
    finally:
        server.close()
    assert got == ["cn=e1-0,o=x", "cn=e1-1,o=x", "cn=e2-0,o=x", "cn=e2-1,o=x"]
    assert kind == "PROTOCOL_ERROR" and "cookie" in info
    assert sum(r.op == 0x63 for r in server.requests) == 3
