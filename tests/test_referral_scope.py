"""The scope of a search followed behind a referral or a search reference
whose URL has no scope part (slapd never sends one; other servers do)."""

import pytest
from fakeserver import ScriptedServer, result, search_entry, search_reference

BASE, ONE, SUB = 0, 1, 2


def referring_server(kind, tail):
    """A server that answers a search of o=start with a search reference
    (kind "reference", beside an entry) or a referral (kind "referral") to
    ldap://itself/o=next followed by tail, and a search of o=next with the
    entry cn=found,o=next."""

    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        if request.dn == "o=next":
            return [search_entry("cn=found,o=next", {"cn": [b"found"]}), result(request, 0)]
        url = "%s/o=next%s" % (server.url, tail)
        if kind == "referral":
            return [result(request, 10, referrals=[url])]
        return [search_entry("o=start"), search_reference(url), result(request, 0)]

    server = ScriptedServer(respond)
    return server


@pytest.mark.parametrize(
    "kind,scope,tail,followed",
    [
        # no scope part: a continuation of a subtree search is a subtree, of
        # a one-level or base search a base; a referral keeps the search's
        ("reference", SUB, "", SUB),
        ("reference", ONE, "", BASE),
        ("reference", BASE, "", BASE),
        ("reference", SUB, "??", SUB),
        ("reference", SUB, "???(cn=*)", SUB),
        ("referral", SUB, "", SUB),
        ("referral", ONE, "", ONE),
        ("referral", BASE, "", BASE),
        ("referral", ONE, "?cn?", ONE),
        # a scope part is kept
        ("reference", SUB, "??base", BASE),
        ("reference", SUB, "??one", ONE),
        ("reference", ONE, "??sub", SUB),
        ("referral", ONE, "??base", BASE),
        ("referral", BASE, "??sub", SUB),
    ],
)
def test_scope_of_the_followed_search(ldap_module, kind, scope, tail, followed):
    with referring_server(kind, tail) as server:
        l = ldap_module.open(server.host, server.port)
        try:
            found = l.search_s("o=start", scope, "(objectClass=*)")
        finally:
            l.unbind()
        assert "cn=found,o=next" in [dn for dn, _ in found]
        assert [r.scope for r in server.requests if r.op == 0x63 and r.dn == "o=next"] == [followed]
