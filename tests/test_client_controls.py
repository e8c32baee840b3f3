"""ldap_client.controls: the request controls' wire form and manners, the
response controls decoded (and hostile ones refused), and each control at
work through Connection and AsyncConnection: against slapd with the sssvlv
and ppolicy overlays, scripted peers for what slapd will not send, and a
Samba AD DC for Active Directory's own controls."""

import json
import os
import pickle
import threading
import time
import uuid

import pytest
from fakeserver import ScriptedServer, search_entry
from fakeserver import result as fake_result
from test_client_ops import Driver
from test_controls import INT, OCTETS, SEQ, der

import conftest
from conftest import BASE_LDIF

ldap_client = pytest.importorskip("ldap_client")
from ldap_client import ad  # noqa: E402
from ldap_client import controls as C  # noqa: E402

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=people," + SUFFIX
ALICE = "uid=alice," + PEOPLE

# The default policy warns at once that a password expires, locks an account
# after two failed binds and wants passwords of 8 characters; "short"
# expires them after a second and allows two grace logins.
POLICIES = f"""
dn: ou=policies,{SUFFIX}
objectClass: organizationalUnit
ou: policies

dn: cn=default,ou=policies,{SUFFIX}
objectClass: organizationalRole
objectClass: pwdPolicy
cn: default
pwdAttribute: userPassword
pwdMaxAge: 100000
pwdExpireWarning: 99999
pwdLockout: TRUE
pwdMaxFailure: 2
pwdCheckQuality: 2
pwdMinLength: 8

dn: cn=short,ou=policies,{SUFFIX}
objectClass: organizationalRole
objectClass: pwdPolicy
cn: short
pwdAttribute: userPassword
pwdMaxAge: 1
pwdGraceAuthNLimit: 2
"""


@pytest.fixture(params=["sync", "async"])
def driver(request):
    """connect() for a Connection, or an AsyncConnection driven as one."""
    d = Driver(request.param)
    yield d
    d.close()


# -- request controls: what goes on the wire ----------------------------------

SORT, VLV = "1.2.840.113556.1.4.473", "2.16.840.1.113730.3.4.9"

# (control, OID, criticality, the value's DER elements or None for no value)
REQUESTS = [
    (C.ServerSideSort("cn"), SORT, False, [(SEQ, [(SEQ, [(OCTETS, b"cn")])])]),
    (
        C.ServerSideSort("-sn:caseIgnoreOrderingMatch", C.SortKey("uid", reverse=True)),
        SORT,
        False,
        [
            (
                SEQ,
                [
                    (SEQ, [(OCTETS, b"sn"), (0x80, b"caseIgnoreOrderingMatch"), (0x81, b"\xff")]),
                    (SEQ, [(OCTETS, b"uid"), (0x81, b"\xff")]),
                ],
            )
        ],
    ),
    (
        C.VirtualListView(1, 2, offset=3, count=40, sort="cn"),
        VLV,
        True,
        [(SEQ, [(INT, 1), (INT, 2), (0xA0, [(INT, 3), (INT, 40)])])],
    ),
    (
        C.VirtualListView(after=5, greater_or_equal="m", context=b"ctx", sort="cn"),
        VLV,
        True,
        [(SEQ, [(INT, 0), (INT, 5), (0x81, b"m"), (OCTETS, b"ctx")])],
    ),
    (C.ManageDsaIT(), "2.16.840.1.113730.3.4.2", True, None),
    (C.RelaxRules(), "1.3.6.1.4.1.4203.666.5.12", True, None),
    (C.SubtreeDelete(), "1.2.840.113556.1.4.805", True, None),
    (C.PasswordPolicy(), "1.3.6.1.4.1.42.2.27.8.5.1", False, None),
    (C.Assertion("(cn=x)"), "1.3.6.1.1.12", True, [(0xA3, [(OCTETS, b"cn"), (OCTETS, b"x")])]),
    (
        C.Assertion(ldap_client.and_(ldap_client.eq("sn", "R*e"), ldap_client.present("cn"))),
        "1.3.6.1.1.12",
        True,
        [(0xA0, [(0xA3, [(OCTETS, b"sn"), (OCTETS, b"R*e")]), (0x87, b"cn")])],
    ),
    (C.PreRead(["cn", "sn"]), "1.3.6.1.1.13.1", False, [(SEQ, [(OCTETS, b"cn"), (OCTETS, b"sn")])]),
    (C.PostRead(), "1.3.6.1.1.13.2", False, [(SEQ, [])]),
    (C.PostRead("+"), "1.3.6.1.1.13.2", False, [(SEQ, [(OCTETS, b"+")])]),
    (C.ShowDeleted(), "1.2.840.113556.1.4.417", True, None),
    (C.ShowRecycled(), "1.2.840.113556.1.4.2064", True, None),
    (C.ShowDeactivatedLink(), "1.2.840.113556.1.4.2065", True, None),
    (C.SDFlags(), "1.2.840.113556.1.4.801", True, [(SEQ, [(INT, 7)])]),
    (C.SDFlags(C.SDFlags.SACL), "1.2.840.113556.1.4.801", True, [(SEQ, [(INT, 8)])]),
    (
        C.DirSync(b"ck", flags=C.DirSync.INCREMENTAL_VALUES | C.DirSync.OBJECT_SECURITY),
        "1.2.840.113556.1.4.841",
        True,
        [(SEQ, [(INT, -0x7FFFFFFF), (INT, 0), (OCTETS, b"ck")])],
    ),
    (C.ExtendedDN(), "1.2.840.113556.1.4.529", True, [(SEQ, [(INT, 1)])]),
    (C.ExtendedDN("hex"), "1.2.840.113556.1.4.529", True, [(SEQ, [(INT, 0)])]),
    (C.DomainScope(), "1.2.840.113556.1.4.1339", False, None),
    (C.PermissiveModify(), "1.2.840.113556.1.4.1413", False, None),
    (C.LazyCommit(), "1.2.840.113556.1.4.619", False, None),
    (C.ServerNotification(), "1.2.840.113556.1.4.528", True, None),
    (C.Control("1.3.6.1.4.1.99.1"), "1.3.6.1.4.1.99.1", False, None),
    (C.Control("1.3.6.1.4.1.99.2", b"\x04\x01x", True), "1.3.6.1.4.1.99.2", True, None),
]
REQUEST_IDS = [type(row[0]).__name__ + "-%d" % i for i, row in enumerate(REQUESTS)]


@pytest.mark.parametrize("control,oid,critical,value", REQUESTS, ids=REQUEST_IDS)
def test_request_controls_encode_their_oid_criticality_and_value(control, oid, critical, value):
    assert (control.oid, control.critical) == (oid, critical)
    if value is None:
        assert control.value is None or type(control) is C.Control
    else:
        assert der(control.value) == value
    assert control.to_tuple() == (oid, critical, control.value)
    if type(control) is not C.Control:
        assert control.OID == oid
        flipped = control.replace(critical=not critical)
        assert flipped.critical is not critical and flipped.value == control.value


@pytest.mark.parametrize("control", [row[0] for row in REQUESTS], ids=REQUEST_IDS)
def test_request_controls_are_immutable_hashable_and_made_again_by_their_repr(control):
    with pytest.raises(AttributeError):
        control.critical = not control.critical
    with pytest.raises(AttributeError):
        del control.oid
    made_again = eval(repr(control), vars(C))
    assert made_again == control and hash(made_again) == hash(control)
    assert pickle.loads(pickle.dumps(control)) == control
    assert len({control, made_again}) == 1
    assert control != C.Control("1.2.3", control.value, control.critical)


def test_a_view_sends_its_sort_first_and_keeps_it():
    view = C.VirtualListView(0, 9, sort=["sn", "-cn"], critical=False)
    assert view.sort == C.ServerSideSort("sn", "-cn", critical=False)
    assert C.request_controls([view]) == [view.sort.to_tuple(), view.to_tuple()]
    # equal windows over different sorts are different views
    assert view != C.VirtualListView(0, 9, sort="sn", critical=False)
    following = view.replace(offset=11, count=40, context=b"c")
    assert (following.offset, following.count, following.context) == (11, 40, b"c")
    assert following.sort == view.sort
    by_value = following.replace(greater_or_equal=b"m")
    assert (by_value.offset, by_value.greater_or_equal) == (None, b"m")


def test_sort_keys_read_and_write_their_short_form():
    key = C.SortKey.parse("-sn:caseIgnoreOrderingMatch")
    assert (key.attribute, key.reverse, key.ordering_rule) == (
        "sn",
        True,
        "caseIgnoreOrderingMatch",
    )
    assert str(key) == "-sn:caseIgnoreOrderingMatch"
    assert key == C.SortKey("sn", reverse=True, ordering_rule="caseIgnoreOrderingMatch")
    assert C.ServerSideSort("cn", key).keys == (C.SortKey("cn"), key)
    assert eval(repr(key), vars(C)) == key


BAD_REQUESTS = [
    (lambda: C.ServerSideSort(), ValueError),
    (lambda: C.ServerSideSort(""), ValueError),
    (lambda: C.ServerSideSort("-"), ValueError),
    (lambda: C.ServerSideSort("cn:"), ValueError),
    (lambda: C.ServerSideSort(5), TypeError),
    (lambda: C.SortKey("cn", reverse="yes"), TypeError),
    (lambda: C.VirtualListView(0, 1), TypeError),  # a view needs its sort
    (lambda: C.VirtualListView(-1, 1, sort="cn"), ValueError),
    (lambda: C.VirtualListView(0, 1, sort="cn", offset=1, greater_or_equal="m"), ValueError),
    (lambda: C.VirtualListView(0, 1, sort="cn", context="text"), TypeError),
    (lambda: C.VirtualListView(0, 1, sort="cn").replace(window=3), TypeError),
    (lambda: C.ManageDsaIT(critical=1), TypeError),
    (lambda: C.ManageDsaIT(True), TypeError),
    (lambda: C.ProxiedAuthorization("cn=x"), ValueError),
    (lambda: C.ProxiedAuthorization(None), TypeError),
    (lambda: C.Assertion("(cn="), ldap_client.FilterError),
    (lambda: C.Assertion(None), TypeError),
    (lambda: C.PreRead([None]), TypeError),
    (lambda: C.PreRead([""]), ValueError),
    (lambda: C.SDFlags(16), ValueError),
    (lambda: C.SDFlags("7"), TypeError),
    (lambda: C.DirSync("cookie"), TypeError),
    (lambda: C.DirSync(flags=2**32), ValueError),
    (lambda: C.DirSync(max_bytes=-1), ValueError),
    (lambda: C.ExtendedDN("text"), ValueError),
    (lambda: C.Control("cn"), ValueError),
    (lambda: C.Control("1.2.3", "text"), TypeError),
    (lambda: C.SortResponse(0, None), TypeError),  # response controls come from servers
]


@pytest.mark.parametrize("call,error", BAD_REQUESTS)
def test_requests_that_cannot_be_made_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_proxied_authorization_takes_a_dn_object_as_dn_authzid():
    dn = ldap_client.DN(ALICE)
    assert C.ProxiedAuthorization(dn).authzid == "dn:" + str(dn)
    assert C.ProxiedAuthorization("").value == b""
    assert C.ProxiedAuthorization("u:bob").value == b"u:bob"


@pytest.mark.parametrize(
    "controls,error",
    [
        ([C.ServerSideSort("cn"), C.ServerSideSort("sn")], ValueError),
        ([C.ServerSideSort("cn"), C.VirtualListView(sort="cn")], ValueError),
        (C.ManageDsaIT(), TypeError),  # one control, not a list
        (("2.16.840.1.113730.3.4.2", True, None), TypeError),
        (C.decode_controls([(C.SortResponse.OID, False, b"0\x03\n\x01\x00")]), TypeError),
        (["1.2.3"], TypeError),
    ],
)
def test_a_request_with_controls_that_cannot_go_together_is_refused(admin, controls, error):
    with pytest.raises(error):
        admin.search(SUFFIX, controls=controls)
    with pytest.raises(error):
        admin.delete("cn=nothing," + SUFFIX, controls=controls)


def test_paging_is_page_sizes_own(ldap_module, admin):
    paged = C.Control("1.2.840.113556.1.4.319", ldap_module.encode_paged(5))
    with pytest.raises(ValueError, match="page_size"):
        admin.search(SUFFIX, page_size=2, controls=[paged])
    # sent as a plain control, its answer is decoded for the caller
    found = admin.search(PEOPLE, "(uid=*)", scope="one", controls=[paged])
    answer = found.controls.get(C.PagedResultsResponse)
    assert len(found) <= 5 and isinstance(answer.cookie, bytes)
    # paged by page_size, the paging's controls are not the caller's
    assert admin.search(SUFFIX, page_size=2).controls == []


# -- response controls: decoded ------------------------------------------------

ENTRY = b"d\x1f\x04\x04cn=x0\x170\x15\x04\x02cn1\x0f\x04\x01a\x04\x00\x04\x08\xff\x00binary"
RESPONSES = [
    (C.SortResponse, b"0\x03\n\x01\x00", {"result": 0, "attribute": None, "sorted": True}),
    (C.SortResponse, b"0\x07\n\x01\x12\x80\x02cn", {"result": 18, "attribute": "cn"}),
    (
        C.VirtualListViewResponse,
        b"0\x0c\x02\x01\x01\x02\x01\x07\n\x01\x00\x04\x01z",
        {"target_position": 1, "content_count": 7, "result": 0, "context": b"z"},
    ),
    (C.PagedResultsResponse, b"0\x08\x02\x01\x05\x04\x03abc", {"size": 5, "cookie": b"abc"}),
    (
        C.PasswordPolicyResponse,
        b"0\x07\xa0\x05\x80\x03\x01\x86\x9e",
        {"time_before_expiration": 99998, "grace_authns_remaining": None, "error": None},
    ),
    (
        C.PasswordPolicyResponse,
        b"0\x08\xa0\x03\x81\x01\x02\x81\x01\x01",
        {
            "time_before_expiration": None,
            "grace_authns_remaining": 2,
            "error": C.PasswordPolicyError.ACCOUNT_LOCKED,
        },
    ),
    (C.PasswordPolicyResponse, b"0\x03\x81\x01\x0b", {"error": 11}),  # past the draft's names
    (
        C.DirSyncResponse,
        b"0\x09\x02\x01\x01\x02\x01\x00\x04\x01c",
        {"more": True, "cookie": b"c"},
    ),
    (C.DirSyncResponse, b"0\x08\x02\x01\x00\x02\x01\x00\x04\x00", {"more": False, "cookie": b""}),
    (C.PreReadResponse, ENTRY, {}),
    (C.PostReadResponse, ENTRY, {}),
]


@pytest.mark.parametrize(
    "cls,value,fields", RESPONSES, ids=[r[0].__name__ + "-%d" % i for i, r in enumerate(RESPONSES)]
)
def test_response_controls_decode_into_their_fields(cls, value, fields):
    [control] = C.decode_controls([(cls.OID, False, value)])
    assert type(control) is cls
    assert (control.oid, control.critical, control.value) == (cls.OID, False, value)
    for name, expected in fields.items():
        got = getattr(control, name)
        assert got == expected and type(got) is type(expected), name
    if cls is C.PasswordPolicyResponse and control.error is not None and control.error != 11:
        assert isinstance(control.error, C.PasswordPolicyError)
    assert pickle.loads(pickle.dumps(control)) == control
    assert hash(control) == hash(C.decode_controls([(cls.OID, False, value)])[0])
    with pytest.raises(AttributeError):
        control.value = b""
    assert repr(control).startswith(cls.__name__ + "(")


def test_read_entries_decode_by_the_schema_given():
    text_rule = ldap_client.Schema.parse([])
    binary_cn = ldap_client.Schema.parse(
        ["( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )"]
    )
    [plain] = C.decode_controls([(C.PreReadResponse.OID, False, ENTRY)], text_rule)
    [binary] = C.decode_controls([(C.PreReadResponse.OID, False, ENTRY)], binary_cn)
    assert isinstance(plain.entry, ldap_client.Entry) and plain.entry.dn == "cn=x"
    assert plain.entry["cn"] == ["a", "", b"\xff\x00binary"]  # not UTF-8: stays bytes
    assert binary.entry["cn"] == [b"a", b"", b"\xff\x00binary"]
    assert C.Result([plain]).pre_read is plain.entry and C.Result([plain]).post_read is None


def test_unknown_response_controls_are_plain_controls_found_by_oid():
    got = C.decode_controls(
        [("1.3.6.1.4.1.99.7", True, b"\x01\x02"), ("1.3.6.1.4.1.99.8", False, None)]
    )
    assert got == [
        C.Control("1.3.6.1.4.1.99.7", b"\x01\x02", critical=True),
        C.Control("1.3.6.1.4.1.99.8"),
    ]
    assert got.get("1.3.6.1.4.1.99.8") is got[1]
    assert got.get(C.SortResponse) is None and got.get("1.2.3") is None


VALID = {cls: value for cls, value, _ in RESPONSES}


@pytest.mark.parametrize("cls", list(VALID), ids=[c.__name__ for c in VALID])
def test_every_truncation_of_a_response_raises_decoding_error(ldap_module, cls):
    valid = VALID[cls]
    for cut in range(len(valid)):
        with pytest.raises(ldap_client.DecodingError) as info:
            C.decode_controls([(cls.OID, False, valid[:cut])])
        error = info.value
        assert isinstance(error, ldap_client.LDAPError)
        assert isinstance(error, ldap_module.DECODING_ERROR)
        assert cls.__name__ in str(error) and cls.OID in str(error)
    with pytest.raises(ldap_client.DecodingError, match="has no value"):
        C.decode_controls([(cls.OID, False, None)])


def test_mutated_responses_decode_or_raise_decoding_error_never_crash(ldap_module):
    valid = json.dumps({cls.__name__: value.hex() for cls, value in VALID.items()})
    proc = conftest.python_child(
        ldap_module,
        r"""
        import json, random, sys
        sys.path.insert(0, sys.argv[1])
        import ldap_client
        from ldap_client import controls as C
        outcomes = {"decoded": 0, "refused": 0}
        rng = random.Random(7)
        for name, hex_value in json.loads(sys.argv[3]).items():
            cls, valid = getattr(C, name), bytes.fromhex(hex_value)
            for _ in range(int(sys.argv[2])):
                value = bytearray(valid)
                for _ in range(rng.randint(1, 4)):
                    where = rng.randrange(len(value) + 1)
                    if rng.random() < 0.5 and where < len(value):
                        value[where] = rng.randrange(256)
                    elif rng.random() < 0.5:
                        value.insert(where, rng.randrange(256))
                    else:
                        del value[where:]
                try:
                    C.decode_controls([(cls.OID, False, bytes(value))])
                    outcomes["decoded"] += 1
                except ldap_client.DecodingError:
                    outcomes["refused"] += 1
        print(json.dumps(outcomes))
        """,
        os.path.dirname(os.path.dirname(ldap_client.__file__)),
        300,
        valid,
    )
    outcomes = conftest.child_answer(proc, 300)
    assert outcomes["decoded"] and outcomes["refused"]


# -- hostile responses through the connections ---------------------------------------

SORTED_OK = (C.SortResponse.OID, None, b"0\x03\n\x01\x00")
CUT_SORT = (C.SortResponse.OID, None, b"0\x07\n\x01\x12\x80\x02c")
CUT_READ = (C.PostReadResponse.OID, None, ENTRY[:-3])
CUT_POLICY = (C.PasswordPolicyResponse.OID, None, b"0\x05\xa0\x03\x81\x02")


def scripted(controls_for):
    """A server without a schema whose every answer is a success (an entry
    first for a search), carrying controls_for(request)."""

    def respond(req):
        if req.op == 0x63 and req.dn == "":
            return [fake_result(req, 50)]
        ops = [search_entry("cn=x,o=t", {"cn": [b"x"]})] if req.op == 0x63 else []
        code, ctrls = controls_for(req)
        return ops + [fake_result(req, code, controls=ctrls)]

    return ScriptedServer(respond)


HOSTILE = [
    ("search", lambda c: c.search("o=t"), CUT_SORT, "SortResponse"),
    ("stream", lambda c: list(c.search_iter("o=t")), CUT_SORT, "SortResponse"),
    ("add", lambda c: c.add("cn=y,o=t", {"cn": "y"}), CUT_READ, "PostReadResponse"),
    ("bind", lambda c: c.bind("cn=y,o=t", "pw"), CUT_POLICY, "PasswordPolicyResponse"),
    ("modify", lambda c: c.modify("cn=y,o=t", replace={"sn": "z"}), CUT_READ, "PostRead"),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_a_malformed_response_control_raises_decoding_error(driver, case):
    _, call, control, name = case
    sent = []  # the first answer (after the schema's) carries the control

    def controls_for(req):
        if sent:
            return 0, []
        sent.append(req)
        return 0, [control]

    with scripted(controls_for) as server:
        conn = driver.connect(server.url, timeout=30)
        with pytest.raises(ldap_client.DecodingError) as info:
            call(conn)
        assert name in str(info.value)
        # the connection goes on
        assert [e.dn for e in conn.search("o=t")] == ["cn=x,o=t"]


def test_a_failure_keeps_its_own_error_beside_a_malformed_control(driver):
    good = (C.PasswordPolicyResponse.OID, None, b"0\x03\x81\x01\x01")
    with scripted(lambda req: (49, [CUT_POLICY, SORTED_OK, good])) as server:
        conn = driver.connect(server.url, timeout=30)
        with pytest.raises(ldap_client.InvalidCredentials) as info:
            conn.bind("cn=y,o=t", "pw")
    cut, sort, policy = info.value.controls
    assert type(cut) is C.Control and cut.value == CUT_POLICY[2]
    assert type(sort) is C.SortResponse and sort.sorted
    assert policy.error is C.PasswordPolicyError.ACCOUNT_LOCKED
    assert info.value.controls.get(C.PasswordPolicyResponse) is policy
    again = pickle.loads(pickle.dumps(info.value))
    assert again.controls == info.value.controls


# -- against slapd: sssvlv and ppolicy ----------------------------------------


@pytest.fixture(scope="module")
def server(ldap_make_session_server):
    return ldap_make_session_server(
        ldif=[BASE_LDIF, POLICIES],
        overlays=[
            "sssvlv",
            ("ppolicy", "ppolicy_default cn=default,ou=policies,%s\nppolicy_use_lockout" % SUFFIX),
        ],
    )


@pytest.fixture
def admin(driver, server):
    return driver.connect(server.uri, bind_dn=server.root_dn, password=server.root_pw, timeout=30)


@pytest.fixture
def branch(server, request):
    """A fresh ou under the suffix for one test, removed afterwards."""
    name = request.node.name.replace("[", "-").replace("]", "")[:50]
    dn = "ou=%s,%s" % (name, SUFFIX)
    server.load_ldif("dn: %s\nobjectClass: organizationalUnit\nou: %s\n" % (dn, name))
    yield dn
    server.ldapdelete(dn, recursive=True)


def people(conn, branch, names):
    for name in names:
        conn.add("cn=%s,%s" % (name, branch), {"objectClass": "person", "sn": "x"})


def cns(entries):
    return [e.first("cn") for e in entries]


@pytest.mark.parametrize(
    "keys,order",
    [
        (["cn:caseIgnoreOrderingMatch"], ["Ann", "bea", "Cid", "dan"]),
        (["-cn:caseIgnoreOrderingMatch"], ["dan", "Cid", "bea", "Ann"]),
        ([C.SortKey("cn", reverse=True, ordering_rule="caseIgnoreOrderingMatch")], None),
        # every sn is the same: the second key orders
        (["sn:caseIgnoreOrderingMatch", "-cn:caseIgnoreOrderingMatch"], None),
    ],
)
def test_a_sorted_search_comes_back_sorted(admin, branch, keys, order):
    people(admin, branch, ["Cid", "bea", "dan", "Ann"])
    found = admin.search(branch, "(cn=*)", ["cn"], scope="one", controls=[C.ServerSideSort(*keys)])
    assert cns(found) == (order or ["dan", "Cid", "bea", "Ann"])
    assert found.controls == C.decode_controls([(C.SortResponse.OID, False, b"0\x03\n\x01\x00")])
    assert found.controls.get(C.SortResponse).sorted
    it = admin.search_iter(
        branch, "(cn=*)", ["cn"], scope="one", controls=[C.ServerSideSort(*keys)]
    )
    assert it.controls == []  # not over yet
    assert cns(it) == cns(found)
    assert it.controls == found.controls


def test_a_sort_the_server_cannot_do_fails(admin, branch):
    people(admin, branch, ["a"])
    # description has no ordering rule (slapd refuses it critical or not)
    with pytest.raises(ldap_client.InappropriateMatching):
        admin.search(branch, "(cn=*)", controls=[C.ServerSideSort("description", critical=True)])


def test_a_virtual_list_view_pages_through_a_sorted_list(admin, branch, driver, server):
    people(admin, branch, ["v%d" % i for i in range(10)])
    view = C.VirtualListView(1, 2, offset=4, sort="cn:caseIgnoreOrderingMatch")
    found = admin.search(branch, "(cn=*)", ["cn"], scope="one", controls=[view])
    answer = found.controls.get(C.VirtualListViewResponse)
    assert cns(found) == ["v2", "v3", "v4", "v5"]
    assert (answer.target_position, answer.content_count, answer.result) == (4, 10, 0)
    assert found.controls.get(C.SortResponse) is None or found.controls.get(C.SortResponse).sorted
    # the next window, with the context of the first
    view = view.replace(offset=8, count=answer.content_count, context=answer.context)
    found = admin.search(branch, "(cn=*)", ["cn"], scope="one", controls=[view])
    assert cns(found) == ["v6", "v7", "v8", "v9"]
    # by value, on a connection of its own (sssvlv may still hold the view
    # of the first, and answers BUSY to another one on it)
    other = driver.connect(server.uri, bind_dn=server.root_dn, password=server.root_pw, timeout=30)
    view = C.VirtualListView(0, 1, greater_or_equal="v65", sort="cn:caseIgnoreOrderingMatch")
    found = other.search(branch, "(cn=*)", ["cn"], scope="one", controls=[view])
    assert cns(found) == ["v7", "v8"]
    assert found.controls.get(C.VirtualListViewResponse).target_position == 8


def test_pre_and_post_read_give_entries_decoded_by_the_connections_schema(driver, server, branch):
    # description made binary by the connection's own schema
    schema = ldap_client.Schema.parse(
        ["( 2.5.4.13 NAME 'description' SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )"]
    )
    conn = driver.connect(
        server.uri, bind_dn=server.root_dn, password=server.root_pw, schema=schema, timeout=30
    )
    dn = "cn=reader," + branch
    added = conn.add(
        dn,
        {"objectClass": "person", "sn": ["Old", "Two"], "description": "d1"},
        controls=[C.PostRead(["sn", "description"])],
    )
    assert added.post_read == ldap_client.Entry(
        dn, {"sn": [b"Old", b"Two"], "description": [b"d1"]}
    )
    assert added.post_read["sn"] == ["Old", "Two"] and added.post_read["description"] == [b"d1"]
    assert added.pre_read is None
    changed = conn.modify(
        dn, replace={"sn": "New"}, controls=[C.PreRead("sn"), C.PostRead(), C.PasswordPolicy()]
    )
    assert changed.pre_read["sn"] == ["Old", "Two"]
    assert changed.post_read["sn"] == ["New"] and changed.post_read["objectClass"] == ["person"]
    assert changed.post_read.schema is schema
    renamed = conn.rename(dn, "cn=renamed", controls=[C.PostRead(["cn"])])
    assert renamed.post_read.dn == "cn=renamed," + branch
    assert renamed.post_read["cn"] == ["renamed"]
    deleted = conn.delete("cn=renamed," + branch, controls=[C.PreRead(["sn"])])
    assert deleted.pre_read == ldap_client.Entry("cn=renamed," + branch, {"sn": [b"New"]})
    plain = conn.add(dn, {"objectClass": "person", "sn": "x"})
    assert isinstance(plain, ldap_client.Result) and plain.controls == []


def test_a_read_entry_on_a_connection_that_reads_the_servers_schema(driver, server, branch):
    # The connection has not read the server's schema before the pre-read
    # asks for an entry: it reads it then, and the entry is decoded by it.
    conn = driver.connect(server.uri, bind_dn=server.root_dn, password=server.root_pw, timeout=30)
    dn = "cn=photo," + branch
    conn.add(dn, {"objectClass": "inetOrgPerson", "sn": "x", "jpegPhoto": b"\xff\xd8x"})
    deleted = conn.delete(dn, controls=[C.PreRead(["jpegPhoto", "sn"])])
    assert deleted.pre_read["jpegPhoto"] == [b"\xff\xd8x"] and deleted.pre_read["sn"] == ["x"]
    assert deleted.pre_read.schema is conn.schema() and conn.schema().from_server


def test_an_assertion_guards_a_write_and_a_compare(admin, branch):
    dn = "cn=guarded," + branch
    people(admin, branch, ["guarded"])
    other = C.Assertion(ldap_client.eq("sn", "other"))
    with pytest.raises(ldap_client.AssertionFailed) as info:
        admin.modify(dn, replace={"description": "changed"}, controls=[other])
    assert info.value.dn == dn
    with pytest.raises(ldap_client.AssertionFailed):
        admin.compare(dn, "cn", "guarded", controls=[other])
    with pytest.raises(ldap_client.AssertionFailed):
        admin.delete(dn, controls=[C.Assertion("(sn=other)")])
    admin.modify(dn, replace={"description": "changed"}, controls=[C.Assertion("(&(sn=x)(cn=g*))")])
    assert admin.get(dn)["description"] == ["changed"]
    assert admin.compare(dn, "cn", "guarded", controls=[C.Assertion("(sn=x)")]) is True


def test_manage_dsa_it_reads_and_deletes_a_referral_as_an_entry(admin, branch):
    dn = "ou=elsewhere," + branch
    ref = "ldap://127.0.0.1:1/ou=elsewhere,o=other"
    attrs = {"objectClass": ["referral", "extensibleObject"], "ou": "elsewhere", "ref": ref}
    admin.add(dn, attrs, controls=[C.ManageDsaIT()])
    with pytest.raises(ldap_client.Referral):
        admin.get(dn, ["ref"])
    assert admin.get(dn, ["ref"], controls=[C.ManageDsaIT()])["ref"] == [ref]
    # (oid, criticality, value) tuples, as the controls of _ldap, still go
    raw = ("2.16.840.1.113730.3.4.2", True, None)
    assert admin.get(dn, ["ref"], controls=(raw,))["ref"] == [ref]
    found = admin.search(dn, attrs=["ref"], scope="base", controls=[C.ManageDsaIT()])
    assert [e.dn for e in found] == [dn]
    admin.delete(dn, controls=[C.ManageDsaIT()])
    assert admin.search(branch, "(ou=elsewhere)", controls=[C.ManageDsaIT()]) == []


def test_proxied_authorization_acts_as_another_identity(admin, driver, server):
    assert admin.whoami(controls=[C.ProxiedAuthorization("dn:" + ALICE)]) == "dn:" + ALICE
    assert admin.whoami(controls=[C.ProxiedAuthorization(ldap_client.DN(ALICE))]) == "dn:" + ALICE
    alice = driver.connect(server.uri, bind_dn=ALICE, password="alice-secret", timeout=30)
    with pytest.raises(ldap_client.ProxiedAuthorizationDenied):
        alice.whoami(controls=[C.ProxiedAuthorization("dn:uid=bob," + PEOPLE)])


def test_relax_rules_allow_a_structural_class_change(admin, branch):
    dn = "cn=shape," + branch
    people(admin, branch, ["shape"])
    change = {"replace": {"objectClass": "device"}, "delete": ["sn"]}
    with pytest.raises(ldap_client.ObjectClassModsProhibited):
        admin.modify(dn, **change)
    admin.modify(dn, **change, controls=[C.RelaxRules()])
    assert admin.get(dn)["objectClass"] == ["device"]


def test_slapd_knows_subtree_delete_but_its_database_cannot(admin, branch):
    people(admin, branch, ["leaf"])
    with pytest.raises(ldap_client.UnavailableCriticalExtension):
        admin.delete(branch, controls=[C.SubtreeDelete()])
    with pytest.raises(ldap_client.NotAllowedOnNonLeaf):
        admin.delete(branch, controls=[C.TreeDelete(critical=False)])


@pytest.fixture
def account(server, branch):
    """make(policy=None) -> the DN of a new account with password "password1"."""
    count = iter(range(1, 100))

    def make(policy=None):
        uid = "u%d" % next(count)
        dn = "uid=%s,%s" % (uid, branch)
        extra = "pwdPolicySubentry: cn=%s,ou=policies,%s\n" % (policy, SUFFIX) if policy else ""
        server.load_ldif(
            "dn: %s\nobjectClass: account\nobjectClass: simpleSecurityObject\n"
            "uid: %s\nuserPassword: password1\n%s" % (dn, uid, extra)
        )
        return dn

    return make


def policy_of(outcome):
    return outcome.password_policy if isinstance(outcome, C.Result) else None


def test_password_policy_warns_counts_grace_logins_and_says_why_it_refused(
    driver,
    server,
    account,
):
    warned, expired, locked = account(), account("short"), account()
    conn = driver.connect(server.uri, timeout=30)
    ask = [C.PasswordPolicy()]
    # "short" passwords expire, default ones come within their warning (the
    # server counts whole seconds)
    time.sleep(2.5)
    answer = conn.bind(warned, "password1", controls=ask).password_policy
    assert 99000 < answer.time_before_expiration < 99999
    assert (answer.grace_authns_remaining, answer.error) == (None, None)
    assert conn.bind(warned, "password1").controls == []  # not asked for
    grace = [conn.bind(expired, "password1", controls=ask).password_policy for _ in range(2)]
    assert [g.grace_authns_remaining for g in grace] == [1, 0]
    assert all(g.error is C.PasswordPolicyError.PASSWORD_EXPIRED or g.error is None for g in grace)
    with pytest.raises(ldap_client.InvalidCredentials) as info:
        conn.bind(expired, "password1", controls=ask)
    assert info.value.controls.get(C.PasswordPolicyResponse).error is (
        C.PasswordPolicyError.PASSWORD_EXPIRED
    )
    for _ in range(2):
        with pytest.raises(ldap_client.InvalidCredentials):
            conn.bind(locked, "wrong", controls=ask)
    # slapd records the lockout after it answers the bind
    deadline = time.monotonic() + 30
    while not server.ldapsearch(locked, scope="base", attrs=["pwdAccountLockedTime"])[0][1]:
        assert time.monotonic() < deadline, "slapd never locked the account"
        time.sleep(0.05)
    with pytest.raises(ldap_client.InvalidCredentials) as info:
        conn.bind(locked, "password1", controls=ask)
    answer = info.value.controls.get(C.PasswordPolicyResponse)
    assert answer.error is C.PasswordPolicyError.ACCOUNT_LOCKED
    assert answer.error_text == "Account locked"


def test_password_policy_says_why_a_password_change_was_refused(driver, server, account):
    dn = account()
    conn = driver.connect(server.uri, bind_dn=dn, password="password1", timeout=30)
    with pytest.raises(ldap_client.ConstraintViolation) as info:
        conn.modify(dn, replace={"userPassword": "short"}, controls=[C.PasswordPolicy()])
    answer = info.value.controls.get(C.PasswordPolicyResponse)
    assert answer.error is C.PasswordPolicyError.PASSWORD_TOO_SHORT
    with pytest.raises(ldap_client.ConstraintViolation) as info:
        conn.change_password(old="password1", new="short", controls=[C.PasswordPolicy()])
    assert info.value.controls.get(C.PasswordPolicyResponse).error is (
        C.PasswordPolicyError.PASSWORD_TOO_SHORT
    )
    changed = conn.modify(
        dn, replace={"userPassword": "long enough"}, controls=[C.PasswordPolicy()]
    )
    assert isinstance(changed, C.Result)


# -- against a Samba AD DC ---------------------------------------------------------


@pytest.fixture
def dc(samba_dc, driver):
    return driver.connect(
        samba_dc.ldaps_uri,
        bind_dn=samba_dc.admin_dn,
        password=samba_dc.admin_password,
        ca_file=samba_dc.tls_ca.cert_path,
        timeout=60,
    )


@pytest.fixture
def ad_ou(samba_dc, dc, request):
    """An OU of the DC for one test, deleted (with all under it) afterwards."""
    name = "ctl-%s-%s" % (
        request.node.name[:30].replace("[", "-").replace("]", ""),
        uuid.uuid4().hex[:6],
    )
    dn = "OU=%s,%s" % (name, samba_dc.base_dn)
    dc.add(dn, {"objectClass": "organizationalUnit"})
    yield dn
    try:
        dc.delete(dn, controls=[C.TreeDelete()])
    except ldap_client.NoSuchObject:
        pass


def _guid(entry):
    return ad.guid_from_bytes(entry["objectGUID"][0])


@pytest.mark.realms
def test_ad_show_deleted_finds_a_deleted_object(samba_dc, dc, ad_ou):
    dn = "CN=gone," + ad_ou
    dc.add(dn, {"objectClass": "contact"})
    guid = _guid(dc.get(dn, ["objectGUID"]))
    dc.delete(dn)
    by_guid = "(objectGUID=%s)" % ad.escape_filter_bytes(ad.guid_to_bytes(guid))
    assert dc.search(samba_dc.base_dn, by_guid) == []
    [tomb] = dc.search(
        samba_dc.base_dn, by_guid, ["isDeleted", "objectGUID"], controls=[C.ShowDeleted()]
    )
    assert tomb["isDeleted"] == ["TRUE"] and _guid(tomb) == guid
    assert "CN=Deleted Objects," in tomb.dn


def _sd_offsets(sd):
    """(owner, group, sacl, dacl) offsets of a self-relative security descriptor."""
    assert sd[0] == 1  # revision
    return tuple(int.from_bytes(sd[4 + 4 * i : 8 + 4 * i], "little") for i in range(4))


@pytest.mark.realms
@pytest.mark.parametrize(
    "flags,present",
    [
        (C.SDFlags.OWNER, (True, False, False, False)),
        (C.SDFlags.OWNER | C.SDFlags.GROUP, (True, True, False, False)),
        (C.SDFlags.DACL, (False, False, False, True)),
    ],
)
def test_ad_sd_flags_choose_the_parts_of_the_security_descriptor(dc, ad_ou, flags, present):
    [entry] = dc.search(ad_ou, attrs=["nTSecurityDescriptor"], scope="base",
                        controls=[C.SDFlags(flags)])  # fmt: skip
    [sd] = entry["nTSecurityDescriptor"]
    assert isinstance(sd, bytes)
    assert tuple(offset != 0 for offset in _sd_offsets(sd)) == present
    owner = _sd_offsets(sd)[0]
    if owner:
        assert ad.sid_from_bytes(sd[owner : owner + 8 + 4 * sd[owner + 1]]).startswith("S-1-5-")


@pytest.mark.realms
def test_ad_dirsync_gives_what_changed_since_its_cookie(samba_dc, dc, ad_ou):
    changed, kept = "CN=changed," + ad_ou, "CN=kept," + ad_ou
    for dn in (changed, kept):
        dc.add(dn, {"objectClass": "contact", "description": "first"})
    sync, seen = C.DirSync(), set()
    while True:  # the first round: everything, maybe in several answers
        found = dc.search(samba_dc.base_dn, "(objectClass=contact)", ["description"],
                          controls=[sync])  # fmt: skip
        seen.update(e.dn.lower() for e in found)
        answer = found.controls.get(C.DirSyncResponse)
        assert answer.cookie
        sync = sync.replace(cookie=answer.cookie)
        if not answer.more:
            break
    assert {changed.lower(), kept.lower()} <= seen
    dc.modify(changed, replace={"description": "second"})
    found = dc.search(samba_dc.base_dn, "(objectClass=contact)", ["description"], controls=[sync])
    assert [(e.dn.lower(), e["description"]) for e in found] == [(changed.lower(), ["second"])]
    answer = found.controls.get(C.DirSyncResponse)
    assert answer.cookie and answer.cookie != sync.cookie


@pytest.mark.realms
@pytest.mark.parametrize("form", ["string", "hex"])
def test_ad_extended_dn_gives_guid_and_sid(samba_dc, dc, form):
    [entry] = dc.search(samba_dc.admin_dn, attrs=["objectGUID", "objectSid"], scope="base",
                        controls=[C.ExtendedDN(form)])  # fmt: skip
    guid_part, sid_part, plain = entry.dn.split(";", 2)
    assert plain.lower() == samba_dc.admin_dn.lower()
    guid, sid = entry["objectGUID"][0], entry["objectSid"][0]
    if form == "string":
        assert guid_part == "<GUID=%s>" % ad.guid_from_bytes(guid)
        assert sid_part == "<SID=%s>" % ad.sid_from_bytes(sid)
    else:
        assert guid_part == "<GUID=%s>" % guid.hex()
        assert sid_part == "<SID=%s>" % sid.hex()


@pytest.mark.realms
def test_ad_tree_delete_removes_a_subtree(dc, ad_ou):
    top = "OU=top," + ad_ou
    dc.add(top, {"objectClass": "organizationalUnit"})
    dc.add("OU=mid," + top, {"objectClass": "organizationalUnit"})
    dc.add("CN=leaf,OU=mid," + top, {"objectClass": "contact"})
    with pytest.raises(ldap_client.NotAllowedOnNonLeaf):
        dc.delete(top)
    assert isinstance(dc.delete(top, controls=[C.TreeDelete()]), C.Result)
    assert dc.get(top) is None and dc.search(ad_ou, "(cn=leaf)") == []


@pytest.mark.realms
def test_ad_permissive_modify_and_hints(dc, ad_ou):
    dn = "CN=permissive," + ad_ou
    dc.add(dn, {"objectClass": "contact", "otherTelephone": "1"}, controls=[C.LazyCommit()])
    with pytest.raises(ldap_client.AttributeOrValueExists):
        dc.modify(dn, add={"otherTelephone": "1"})
    dc.modify(dn, add={"otherTelephone": "1"}, delete={"description": None},
              controls=[C.PermissiveModify()])  # fmt: skip
    found = dc.search(ad_ou, "(cn=permissive)", ["otherTelephone"], controls=[C.DomainScope()])
    assert [e["otherTelephone"] for e in found] == [["1"]]


@pytest.mark.realms
def test_ad_server_notification_streams_each_change(samba_dc, dc, ad_ou):
    dn = "CN=watched," + ad_ou
    dc.add(dn, {"objectClass": "contact"})
    watch = dc.search_iter(ad_ou, attrs=["description"], scope="one",
                           controls=[C.ServerNotification()])  # fmt: skip
    # The search starts with the first next(): a thread of its own changes
    # the entry until the test has seen two changes.
    done = threading.Event()

    def change():
        with ldap_client.connect(
            samba_dc.ldaps_uri,
            bind_dn=samba_dc.admin_dn,
            password=samba_dc.admin_password,
            ca_file=samba_dc.tls_ca.cert_path,
            timeout=60,
        ) as writer:
            count = 0
            while not done.wait(0.2):
                writer.modify(dn, replace={"description": "%03d" % count})
                count += 1

    changer = threading.Thread(target=change, daemon=True)
    changer.start()
    try:
        seen = [next(watch), next(watch)]
    finally:
        done.set()
        watch.close()
        changer.join(60)
    assert [e.dn.lower() for e in seen] == [dn.lower()] * 2
    first, second = (e["description"][0] for e in seen)
    assert first < second
