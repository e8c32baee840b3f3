"""What the classic searches give when part of a search fails.

A search reference whose server refuses the search or is down (Active
Directory's configuration partition for an anonymous chase) is left out, and
the entries found are returned, as ldapsearch prints them; a final result
that reports a failure (a size or time limit) raises with the entries that
arrived under "entries"; a referral raises with its URLs under "referrals".
The dicts keep every key they had before."""

import pytest
from fakeserver import ScriptedServer, closed_port, result, search_entry, search_reference

from slapdtest import LdapToolError, parse_ldif

FILTER = "(objectClass=*)"
BASE, SUB = 0, 2
DOMAIN = "DC=ad,DC=test"
PARTITION = "CN=Configuration," + DOMAIN
DC_ENTRIES = [DOMAIN] + ["CN=%s,%s" % (name, DOMAIN) for name in ("Users", "Computers", "System")]
DC_ENTRIES += ["CN=Administrator,CN=Users," + DOMAIN, "CN=Guest,CN=Users," + DOMAIN]
AD_REFUSAL = "000004DC: LdapErr: DSID-0C090A5C, comment: In order to perform this operation a successful bind must be completed on the connection."  # noqa: E501


def closed_port_url():
    return "ldap://127.0.0.1:%d" % closed_port()


# The classic forms of a whole search, each returning its list of entries.
def by_search_s(l, url, base, scope):
    return l.search_s(base, scope, FILTER)


def by_search_st(l, url, base, scope):
    return l.search_st(base, scope, FILTER, None, 0, 30.0)


def by_result(l, url, base, scope):
    kind, data = l.result(l.search(base, scope, FILTER), 1, 30.0)
    assert kind == "RES_SEARCH_RESULT"
    return data


def by_url_search(l, url, base, scope):
    return l.url_search_st(
        "%s/%s??%s" % (url.rstrip("/"), base, ("base", "one", "sub")[scope]), 0, 30.0
    )


FORMS = {
    "search_s": by_search_s,
    "search_st": by_search_st,
    "result": by_result,
    "url_search_st": by_url_search,
}


def partition_server():
    """The server of the reference: it refuses an anonymous search."""

    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        return [result(request, 1, text=AD_REFUSAL)]

    return ScriptedServer(respond)


def domain_controller(reference_url):
    """A DC whose subtree search of its domain finds its entries and refers
    to its configuration partition at reference_url."""

    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        if request.scope == BASE:
            return [search_entry(request.dn), result(request, 0)]
        found = [search_entry(dn, {"cn": [dn.split(",")[0][3:].encode()]}) for dn in DC_ENTRIES]
        return found + [search_reference(reference_url), result(request, 0)]

    return ScriptedServer(respond)


@pytest.mark.parametrize(
    "form,partition",
    [
        ("search_s", "refuses"),
        ("search_st", "refuses"),
        ("result", "refuses"),
        ("url_search_st", "refuses"),
        # libldap had failed the next read with the failed connect's code
        ("search_s", "down"),
        ("search_st", "down"),
    ],
)
def test_an_unreadable_reference_is_left_out(ldap_module, form, partition):
    with partition_server() as refusing:
        server = refusing.url if partition == "refuses" else closed_port_url()
        with domain_controller(server + "/" + PARTITION) as dc:
            l = ldap_module.initialize(dc.url)
            try:
                found = FORMS[form](l, dc.url, DOMAIN, SUB)
                # the connection goes on
                assert l.search_s(DOMAIN, BASE, FILTER)[0][0] == DOMAIN
            finally:
                l.unbind()
        assert [dn for dn, _ in found] == DC_ENTRIES
        assert found[1] == ("CN=Users," + DOMAIN, {"cn": [b"Users"]})
        if partition == "refuses":  # the reference was followed, and refused
            assert [r.dn for r in refusing.requests if r.op == 0x63] == [PARTITION]


@pytest.mark.parametrize("form", ["search_s", "result"])
def test_the_entries_beside_a_refused_reference_match_ldapsearch(
    ldap_module, slapd, anon, subtree, form
):
    """slapd holds a referral entry in the subtree whose server refuses the
    search: the entries are the ones ldapsearch prints beside the reference."""
    with partition_server() as refusing:
        slapd.add_referral("ou=config," + subtree, refusing.url, PARTITION)
        expected = slapd.ldapsearch(subtree, bind=False)
        assert expected.references and refusing.url in expected.references[0]
        found = FORMS[form](anon, slapd.uri, subtree, SUB)
    assert found == list(expected) and [dn for dn, _ in found] == [subtree]


# --- a failed final result after entries ---------------------------------------


def limited_server(count, code, matched="", text=""):
    """A server that sends count entries below o=big, then a final result of
    code, as 389 DS does past an ordinary user's size limit of 2000."""

    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        entries = [search_entry("cn=u%d,o=big" % i, {"cn": [b"u%d" % i]}) for i in range(count)]
        return entries + [result(request, code, matched=matched, text=text)]

    return ScriptedServer(respond)


@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize(
    "count,code,name,desc,matched,text",
    [
        # more entries than a batch of the reader, with the server's texts
        (2000, 4, "SIZELIMIT_EXCEEDED", "Size limit exceeded", "o=big", "administrative limit"),
        (3, 3, "TIMELIMIT_EXCEEDED", "Time limit exceeded", "", "time is up"),
        (2, 11, "ADMINLIMIT_EXCEEDED", "Administrative limit exceeded", "", ""),
        (0, 4, "SIZELIMIT_EXCEEDED", "Size limit exceeded", "", ""),
    ],
)
def test_a_failed_final_result_keeps_the_entries(
    ldap_module, form, count, code, name, desc, matched, text
):
    with limited_server(count, code, matched, text) as server:
        l = ldap_module.initialize(server.url)
        try:
            with pytest.raises(getattr(ldap_module, name)) as info:
                FORMS[form](l, server.url, "o=big", SUB)
        finally:
            l.unbind()
    details = dict(info.value.args[0])
    entries = details.pop("entries")
    assert entries == [("cn=u%d,o=big" % i, {"cn": [b"u%d" % i]}) for i in range(count)]
    # the keys it had before, as they were
    expected = {"desc": desc, "matched": matched, "info": text}
    assert details == {key: value for key, value in expected.items() if value}


@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("limit", ["server", "client"])
def test_the_entries_past_a_size_limit_match_ldapsearch(ldap_module, make_slapd, form, limit):
    """slapd's own limit for anonymous searches, or the connection's
    sizelimit: the entries that came are those ldapsearch prints."""
    server = make_slapd(limits="anonymous size=3" if limit == "server" else ())
    people = "ou=people," + server.suffix
    l = ldap_module.initialize(server.uri)
    try:
        if limit == "client":
            l.sizelimit = 3
        with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED) as info:
            FORMS[form](l, server.uri, people, SUB)
    finally:
        l.unbind()
    try:
        server.ldapsearch(people, bind=False, extra_args=["-z", "3"])
    except LdapToolError as err:
        assert err.returncode == 4  # Size limit exceeded
        expected = list(parse_ldif(err.stdout))
    assert len(expected) == 3 and info.value.args[0]["entries"] == expected
    assert info.value.args[0]["desc"] == "Size limit exceeded"


# --- referrals ------------------------------------------------------------------

# Nothing listens on port 1: a referral followed there finds no server.
URLS = ["ldap://127.0.0.1:1/o=there", "ldap://127.0.0.1:1/o=elsewhere"]
REFERRAL = {"desc": "Referral", "matched": "o=here", "info": "it moved", "referrals": URLS}


def referring_server():
    """Every request under o=here is referred to URLS; o=plain is missing."""

    def respond(request):
        if request.dn == "o=plain":
            return [result(request, 32, matched="", text="no such")]
        if request.op == 0x60 or not request.dn.endswith("o=here"):
            return [result(request, 0)]
        return [result(request, 10, matched="o=here", text="it moved", referrals=URLS)]

    return ScriptedServer(respond)


DN = "cn=x,o=here"
CLASSIC_CALLS = {
    "search_s": lambda l: l.search_s(DN, BASE, FILTER),
    "search_st": lambda l: l.search_st(DN, BASE, FILTER, None, 0, 30.0),
    "result(search)": lambda l: l.result(l.search(DN, BASE, FILTER), 1, 30.0),
    "url_search_s": lambda l: l.url_search_s("ldap:///%s??base" % DN),
    "add_s": lambda l: l.add_s(DN, [("cn", [b"x"])]),
    "modify_s": lambda l: l.modify_s(DN, [(0, "cn", [b"y"])]),
    "delete_s": lambda l: l.delete_s(DN),
    "modrdn_s": lambda l: l.modrdn_s(DN, "cn=y"),
    "compare_s": lambda l: l.compare_s(DN, "cn", b"x"),
    "result(delete)": lambda l: l.result(l.delete(DN), 1, 30.0),
}
SEARCHES = {"search_s", "search_st", "result(search)", "url_search_s"}


@pytest.mark.parametrize("following", [False, True])
@pytest.mark.parametrize("call", sorted(CLASSIC_CALLS))
def test_a_referral_names_its_urls(ldap_module, call, following):
    """Referrals off, or on with servers that cannot be reached: the
    referral stands, and its URLs come with it."""
    with referring_server() as server:
        l = ldap_module.initialize(server.url)
        try:
            l.options = ldap_module.OPT_REFERRALS if following else 0
            l.set_option(ldap_module.OPT_NETWORK_TIMEOUT, 5.0)
            with pytest.raises(ldap_module.REFERRAL) as info:
                CLASSIC_CALLS[call](l)
            # later failures carry no URLs of this one
            with pytest.raises(ldap_module.NO_SUCH_OBJECT) as missing:
                l.search_s("o=plain", BASE, FILTER)
            with pytest.raises(ldap_module.FILTER_ERROR) as refused:
                l.search_s("o=plain", BASE, "(cn=x")
        finally:
            l.unbind()
    expected = dict(REFERRAL, entries=[]) if call in SEARCHES else REFERRAL
    assert info.value.args[0] == expected
    assert missing.value.args[0] == {"desc": "No such object", "info": "no such", "entries": []}
    assert "referrals" not in refused.value.args[0]


def test_a_referral_on_slapd_matches_ldapsearch(ldap_module, ldap_referral_pair):
    first, second = ldap_referral_pair
    base = "ou=referred," + first.suffix
    l = ldap_module.initialize(first.uri)
    try:
        l.simple_bind_s(first.root_dn, first.root_pw)
        l.options = 0
        with pytest.raises(ldap_module.REFERRAL) as info:
            l.search_s(base, BASE, FILTER)
        m = l.add(
            "cn=new," + base, [("objectClass", [b"person"]), ("cn", [b"new"]), ("sn", [b"n"])]
        )
        with pytest.raises(ldap_module.REFERRAL) as added:
            l.result(m, 1, 30.0)
    finally:
        l.unbind()
    try:
        first.ldapsearch(base, scope="base")
    except LdapToolError as err:
        assert err.returncode == 10
        printed = [
            line.split(b":", 1)[1].strip().decode()
            for line in err.stdout.splitlines() + err.stderr.splitlines()
            if line.lower().startswith(b"referral:")
        ]
    assert info.value.args[0]["referrals"] == printed and printed
    assert added.value.args[0]["referrals"][0].startswith(second.uri)


def test_a_url_search_on_another_server_keeps_entries_and_urls(ldap_module):
    """A URL naming another server is searched over a connection of its own;
    what it failed with reaches the exception all the same."""
    with referring_server() as referring, limited_server(3, 4) as limited:
        with ScriptedServer(lambda request: [result(request, 0)]) as home:
            l = ldap_module.initialize(home.url)
            try:
                with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED) as info:
                    l.url_search_s(limited.url + "/o=big??sub")
                l.options = 0
                with pytest.raises(ldap_module.REFERRAL) as referred:
                    l.url_search_s(referring.url + "/" + DN + "??base")
            finally:
                l.unbind()
    assert [dn for dn, _ in info.value.args[0]["entries"]] == [
        "cn=u0,o=big",
        "cn=u1,o=big",
        "cn=u2,o=big",
    ]
    assert referred.value.args[0] == dict(REFERRAL, entries=[])
