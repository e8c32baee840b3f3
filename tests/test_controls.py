"""The control codecs: the BER they make, the values they read (and refuse),
and each control at work against a real slapd (sorting and VLV through the
sssvlv overlay, password policy through ppolicy)."""

import random
import time

import pytest

from conftest import BASE_LDIF

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=people," + SUFFIX
ALICE = "uid=alice," + PEOPLE
WHOAMI = "1.3.6.1.4.1.4203.1.11.3"

# Two policies: the default one warns at once that the password expires and
# locks an account after two failed binds; "short" expires passwords after a
# second and allows three grace logins.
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

dn: cn=short,ou=policies,{SUFFIX}
objectClass: organizationalRole
objectClass: pwdPolicy
cn: short
pwdAttribute: userPassword
pwdMaxAge: 1
pwdGraceAuthNLimit: 3
"""


# --- a small DER reader, independent of the module --------------------------


def der(data):
    """The elements of data as (tag, value) pairs: a constructed element's
    value is the list of its elements, an INTEGER's or ENUMERATED's an int,
    any other primitive's the bytes."""
    out, i = [], 0
    while i < len(data):
        tag, n = data[i], data[i + 1]
        i += 2
        if n & 0x80:
            width = n & 0x7F
            n = int.from_bytes(data[i : i + width], "big")
            i += width
        content = data[i : i + n]
        assert len(content) == n, "truncated"
        i += n
        if tag & 0x20:
            value = der(content)
        elif tag in (0x02, 0x0A):
            value = int.from_bytes(content, "big", signed=True)
        else:
            value = content
        out.append((tag, value))
    return out


SEQ, INT, OCTETS, BOOL, ENUM = 0x30, 0x02, 0x04, 0x01, 0x0A


def test_oids_are_the_ones_the_standards_give(ldap_module):
    assert {
        name: getattr(ldap_module, name)
        for name in (
            "CONTROL_PAGEDRESULTS CONTROL_SORTREQUEST CONTROL_SORTRESPONSE CONTROL_VLVREQUEST "
            "CONTROL_VLVRESPONSE CONTROL_MANAGEDSAIT CONTROL_PROXY_AUTHZ CONTROL_ASSERT "
            "CONTROL_PRE_READ CONTROL_POST_READ CONTROL_PASSWORDPOLICYREQUEST "
            "CONTROL_PASSWORDPOLICYRESPONSE CONTROL_RELAX CONTROL_X_TREE_DELETE "
            "CONTROL_X_SHOW_DELETED CONTROL_X_DIRSYNC CONTROL_X_SD_FLAGS"
        ).split()
    } == {
        "CONTROL_PAGEDRESULTS": "1.2.840.113556.1.4.319",
        "CONTROL_SORTREQUEST": "1.2.840.113556.1.4.473",
        "CONTROL_SORTRESPONSE": "1.2.840.113556.1.4.474",
        "CONTROL_VLVREQUEST": "2.16.840.1.113730.3.4.9",
        "CONTROL_VLVRESPONSE": "2.16.840.1.113730.3.4.10",
        "CONTROL_MANAGEDSAIT": "2.16.840.1.113730.3.4.2",
        "CONTROL_PROXY_AUTHZ": "2.16.840.1.113730.3.4.18",
        "CONTROL_ASSERT": "1.3.6.1.1.12",
        "CONTROL_PRE_READ": "1.3.6.1.1.13.1",
        "CONTROL_POST_READ": "1.3.6.1.1.13.2",
        "CONTROL_PASSWORDPOLICYREQUEST": "1.3.6.1.4.1.42.2.27.8.5.1",
        "CONTROL_PASSWORDPOLICYRESPONSE": "1.3.6.1.4.1.42.2.27.8.5.1",
        "CONTROL_RELAX": "1.3.6.1.4.1.4203.666.5.12",
        "CONTROL_X_TREE_DELETE": "1.2.840.113556.1.4.805",
        "CONTROL_X_SHOW_DELETED": "1.2.840.113556.1.4.417",
        "CONTROL_X_DIRSYNC": "1.2.840.113556.1.4.841",
        "CONTROL_X_SD_FLAGS": "1.2.840.113556.1.4.801",
    }


LONG = bytes(range(256)) * 2  # a cookie with a long-form length

ENCODED = [
    ("encode_paged", (10,), {}, [(SEQ, [(INT, 10), (OCTETS, b"")])]),
    ("encode_paged", (0, b"ck"), {}, [(SEQ, [(INT, 0), (OCTETS, b"ck")])]),
    ("encode_paged", (2**31 - 1,), {"cookie": LONG}, [(SEQ, [(INT, 2**31 - 1), (OCTETS, LONG)])]),
    ("encode_sort", (["cn"],), {}, [(SEQ, [(SEQ, [(OCTETS, b"cn")])])]),
    (
        "encode_sort",
        (["-sn:caseIgnoreOrderingMatch", ("uid", None, True), ("o", "r", False)],),
        {},
        [
            (
                SEQ,
                [
                    (SEQ, [(OCTETS, b"sn"), (0x80, b"caseIgnoreOrderingMatch"), (0x81, b"\xff")]),
                    (SEQ, [(OCTETS, b"uid"), (0x81, b"\xff")]),
                    (SEQ, [(OCTETS, b"o"), (0x80, b"r")]),
                ],
            )
        ],
    ),
    (
        "encode_vlv",
        (1, 2, 3, 40),
        {},
        [(SEQ, [(INT, 1), (INT, 2), (0xA0, [(INT, 3), (INT, 40)])])],
    ),
    (
        "encode_vlv",
        (0, 5),
        {"value": b"m", "context": b"ctx"},
        [(SEQ, [(INT, 0), (INT, 5), (0x81, b"m"), (OCTETS, b"ctx")])],
    ),
    ("encode_assertion", ("(cn=x)",), {}, [(0xA3, [(OCTETS, b"cn"), (OCTETS, b"x")])]),
    (
        "encode_assertion",
        ("(&(sn=Roe)(!(cn=a)))",),
        {},
        [
            (
                0xA0,
                [
                    (0xA3, [(OCTETS, b"sn"), (OCTETS, b"Roe")]),
                    (0xA2, [(0xA3, [(OCTETS, b"cn"), (OCTETS, b"a")])]),
                ],
            )
        ],
    ),
    ("encode_read", (["cn", "sn"],), {}, [(SEQ, [(OCTETS, b"cn"), (OCTETS, b"sn")])]),
    ("encode_read", ([],), {}, [(SEQ, [])]),
    ("encode_sd_flags", (7,), {}, [(SEQ, [(INT, 7)])]),
    (
        "encode_dirsync",
        (),
        {"flags": 0x80000801, "max_bytes": 1 << 20, "cookie": b"c"},
        [(SEQ, [(INT, -0x7FFFF7FF), (INT, 1 << 20), (OCTETS, b"c")])],
    ),
    ("encode_dirsync", (), {}, [(SEQ, [(INT, 0), (INT, 0), (OCTETS, b"")])]),
]


@pytest.mark.parametrize(
    "name,args,kwargs,expected", ENCODED, ids=[f"{row[0]}-{i}" for i, row in enumerate(ENCODED)]
)
def test_encoders_make_the_ber_the_control_defines(ldap_module, name, args, kwargs, expected):
    value = getattr(ldap_module, name)(*args, **kwargs)
    assert isinstance(value, bytes)
    assert der(value) == expected


def test_proxied_authorization_value_is_the_authzid_itself(ldap_module):
    assert ldap_module.encode_proxy_authz("dn:cn=Ä,o=x") == "dn:cn=Ä,o=x".encode()
    assert ldap_module.encode_proxy_authz(b"u:bob") == b"u:bob"


@pytest.mark.parametrize("size,cookie", [(0, b""), (1, b"\x00"), (500, b"abc"), (2**31 - 1, LONG)])
def test_paged_values_round_trip(ldap_module, size, cookie):
    assert ldap_module.decode_paged(ldap_module.encode_paged(size, cookie)) == (size, cookie)


@pytest.mark.parametrize(
    "flags,max_bytes,cookie", [(0, 0, b""), (1, 100, b"x"), (0x80000000, 2**31 - 1, LONG)]
)
def test_dirsync_values_round_trip(ldap_module, flags, max_bytes, cookie):
    value = ldap_module.encode_dirsync(flags, max_bytes, cookie)
    assert ldap_module.decode_dirsync(value) == (flags, max_bytes, cookie)


# Response values as servers send them (slapd's, from the tests below).
DECODED = [
    ("decode_sort", b"0\x03\n\x01\x00", (0, None)),
    ("decode_sort", b"0\x07\n\x01\x12\x80\x02cn", (18, "cn")),
    ("decode_vlv", b"0\x09\x02\x01\x02\x02\x01\x07\n\x01\x00", (2, 7, 0, None)),
    ("decode_vlv", b"0\x0c\x02\x01\x01\x02\x01\x00\n\x01\x4c\x04\x01z", (1, 0, 76, b"z")),
    ("decode_password_policy", b"0\x00", (None, None, None, None)),
    ("decode_password_policy", b"0\x07\xa0\x05\x80\x03\x01\x86\x9e", (99998, None, None, None)),
    ("decode_password_policy", b"0\x05\xa0\x03\x81\x01\x02", (None, 2, None, None)),
    ("decode_password_policy", b"0\x03\x81\x01\x01", (None, None, 1, "Account locked")),
    ("decode_password_policy", b"0\x03\x81\x01\x00", (None, None, 0, "Password expired")),
    ("decode_password_policy", b"0\x03\x81\x01\x0b", (None, None, 11, "Unknown error code")),
    (
        "decode_read",
        b"d\x1f\x04\x04cn=x0\x170\x15\x04\x02cn1\x0f\x04\x01a\x04\x00\x04\x08\xff\x00binary",
        ("cn=x", {"cn": [b"a", b"", b"\xff\x00binary"]}),
    ),
    ("decode_read", b"d\x08\x04\x04cn=x0\x00", ("cn=x", {})),
    (
        "decode_read",
        b"d\x0e\x04\x00\x30\x0a\x30\x08\x04\x02cn\x31\x02\x04\x00",
        ("", {"cn": [b""]}),
    ),
    ("decode_paged", b"0\x08\x02\x01\x05\x04\x03abc", (5, b"abc")),
]


@pytest.mark.parametrize("name,value,expected", DECODED, ids=[r[0] for r in DECODED])
def test_decoders_read_what_servers_send(ldap_module, name, value, expected):
    assert getattr(ldap_module, name)(value) == expected


DECODERS = [
    "decode_paged",
    "decode_sort",
    "decode_vlv",
    "decode_read",
    "decode_password_policy",
    "decode_dirsync",
]
VALID = {name: value for name, value, _ in DECODED}
VALID["decode_dirsync"] = b"0\x09\x02\x01\x01\x02\x01\x02\x04\x01c"


@pytest.mark.parametrize("name", DECODERS)
@pytest.mark.parametrize(
    "value",
    [b"", b"\x30", b"\x30\x80", b"\x30\x05\x02\x01", b"\xff" * 16, b"\x04\x03abc", b"\x30\x00"],
    ids=["empty", "tag-only", "indefinite", "short", "garbage", "octets", "empty-seq"],
)
def test_malformed_values_raise_decoding_error(ldap_module, name, value):
    if name == "decode_password_policy" and value == b"\x30\x00":
        pytest.skip("an empty policy response is well-formed")
    with pytest.raises(ldap_module.DECODING_ERROR) as info:
        getattr(ldap_module, name)(value)
    assert "malformed" in info.value.args[0]["info"]


@pytest.mark.parametrize("error", [b"\xff", b"\x01\x00\x00", b"\x80\x00\x00\x00"])
def test_a_policy_error_beyond_the_enumeration_is_refused(ldap_module, error):
    value = bytes([0x30, len(error) + 2, 0x81, len(error)]) + error
    with pytest.raises(ldap_module.DECODING_ERROR):
        ldap_module.decode_password_policy(value)


@pytest.mark.parametrize("name", DECODERS)
def test_every_truncation_of_a_valid_value_is_refused(ldap_module, name):
    valid = VALID[name]
    decode = getattr(ldap_module, name)
    decode(valid)
    for cut in range(len(valid)):
        with pytest.raises(ldap_module.DECODING_ERROR):
            decode(valid[:cut])


@pytest.mark.parametrize("name", DECODERS)
def test_mutated_values_decode_or_raise_decoding_error(ldap_module, name):
    decode = getattr(ldap_module, name)
    rng = random.Random(name)
    for _ in range(3000):
        value = bytearray(VALID[name])
        for _ in range(rng.randint(1, 4)):
            where = rng.randrange(len(value) + 1)
            action = rng.random()
            if action < 0.5 and where < len(value):
                value[where] = rng.randrange(256)
            elif action < 0.75:
                value.insert(where, rng.randrange(256))
            else:
                del value[where:]
        try:
            decode(bytes(value))
        except ldap_module.DECODING_ERROR:
            pass


@pytest.mark.parametrize("name", DECODERS)
@pytest.mark.parametrize("value", ["0\x00", None, 5, bytearray(b"0\x00")])
def test_decoders_take_bytes_only(ldap_module, name, value):
    with pytest.raises(TypeError):
        getattr(ldap_module, name)(value)


BAD_REQUESTS = [
    ("encode_paged", (-1,), {}, ValueError),
    ("encode_paged", (2**31,), {}, OverflowError),
    ("encode_paged", (5, "cookie"), {}, TypeError),
    ("encode_sort", ([],), {}, ValueError),
    ("encode_sort", ("cn",), {}, TypeError),
    ("encode_sort", ([""],), {}, ValueError),
    ("encode_sort", (["-"],), {}, ValueError),
    ("encode_sort", (["cn:"],), {}, ValueError),
    ("encode_sort", ([("cn", None)],), {}, TypeError),
    ("encode_sort", ([5],), {}, TypeError),
    ("encode_sort", (["c\0n"],), {}, ValueError),
    ("encode_vlv", (-1, 0), {}, ValueError),
    ("encode_vlv", (0, 0, -1), {}, ValueError),
    ("encode_vlv", (0, 0), {"value": "m"}, TypeError),
    ("encode_read", ("cn",), {}, TypeError),
    ("encode_read", ([None],), {}, TypeError),
    ("encode_sd_flags", (2**32,), {}, OverflowError),
    ("encode_sd_flags", ("7",), {}, TypeError),
    ("encode_dirsync", (), {"max_bytes": -1}, ValueError),
    ("encode_dirsync", (), {"flags": -(2**31) - 1}, OverflowError),
]


@pytest.mark.parametrize("name,args,kwargs,error", BAD_REQUESTS, ids=[r[0] for r in BAD_REQUESTS])
def test_requests_that_cannot_be_encoded_are_refused(ldap_module, name, args, kwargs, error):
    with pytest.raises(error):
        getattr(ldap_module, name)(*args, **kwargs)


@pytest.mark.parametrize("bad", ["(cn=", "cn=x)", "(&(cn=x)", ""])
def test_an_assertion_filter_that_does_not_parse_raises_filter_error(ldap_module, bad):
    with pytest.raises(ldap_module.FILTER_ERROR):
        ldap_module.encode_assertion(bad)


CODEC_CALLS = [
    ("encode_paged", (5,)),
    ("decode_paged", (VALID["decode_paged"],)),
    ("encode_sort", (["cn"],)),
    ("decode_sort", (VALID["decode_sort"],)),
    ("encode_vlv", (0, 1)),
    ("decode_vlv", (VALID["decode_vlv"],)),
    ("encode_assertion", ("(cn=x)",)),
    ("encode_read", (["cn"],)),
    ("decode_read", (VALID["decode_read"],)),
    ("decode_password_policy", (VALID["decode_password_policy"],)),
    ("encode_sd_flags", (1,)),
    ("encode_dirsync", ()),
    ("decode_dirsync", (VALID["decode_dirsync"],)),
]


@pytest.mark.parametrize("name,args", CODEC_CALLS, ids=[c[0] for c in CODEC_CALLS])
def test_codec_failures_in_the_library_layer_raise_and_recover(faults, name, args):
    codec = getattr(faults, name)
    good = codec(*args)
    faults._inject_fault("codec", 90)
    with pytest.raises(MemoryError):
        codec(*args)
    faults._inject_fault("codec", 83)
    with pytest.raises(faults.ENCODING_ERROR):
        codec(*args)
    assert codec(*args) == good


# --- against slapd ----------------------------------------------------------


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
def root(ldap_module, server):
    l = ldap_module.open(server.host, server.port)
    l.simple_bind_s(server.root_dn, server.root_pw)
    yield l
    l.unbind_s()


@pytest.fixture
def branch(root, server, request):
    """A fresh ou under the suffix for one test, removed afterwards."""
    dn = "ou=%s,%s" % (request.node.name.replace("[", "-").replace("]", "")[:50], SUFFIX)
    root.add_s(dn, [("objectClass", ["organizationalUnit"]), ("ou", dn[3:].split(",")[0])])
    yield dn
    server.ldapdelete(dn, recursive=True)


def people(l, branch, names):
    for name in names:
        l.add_s(
            "cn=%s,%s" % (name, branch), [("objectClass", ["person"]), ("cn", name), ("sn", "x")]
        )


def control(ctrls, oid):
    (found,) = [value for o, _, value in ctrls if o == oid]
    return found


def test_a_paged_search_looped_until_the_cookie_is_empty_gets_every_entry(
    ldap_module, root, branch
):
    names = ["p%02d" % i for i in range(23)]
    people(root, branch, names)
    cookie, got, pages = b"", [], 0
    while True:
        page = [(ldap_module.CONTROL_PAGEDRESULTS, True, ldap_module.encode_paged(5, cookie))]
        _, entries, _, ctrls = root.search_ext_s(
            branch, ldap_module.SCOPE_ONELEVEL, "(cn=p*)", ["cn"], serverctrls=page
        )
        assert len(entries) <= 5
        got += entries
        pages += 1
        _, cookie = ldap_module.decode_paged(control(ctrls, ldap_module.CONTROL_PAGEDRESULTS))
        if not cookie:
            break
        assert pages < 10
    assert pages == 5
    assert sorted(attrs["cn"][0].decode() for _, attrs in got) == names


def test_a_paged_search_ends_early_with_size_zero(ldap_module, root, branch):
    people(root, branch, ["a", "b", "c"])
    first = [(ldap_module.CONTROL_PAGEDRESULTS, True, ldap_module.encode_paged(1))]
    _, entries, _, ctrls = root.search_ext_s(
        branch, ldap_module.SCOPE_ONELEVEL, "(cn=*)", serverctrls=first
    )
    _, cookie = ldap_module.decode_paged(control(ctrls, ldap_module.CONTROL_PAGEDRESULTS))
    assert len(entries) == 1 and cookie
    stop = [(ldap_module.CONTROL_PAGEDRESULTS, True, ldap_module.encode_paged(0, cookie))]
    _, entries, _, ctrls = root.search_ext_s(
        branch, ldap_module.SCOPE_ONELEVEL, "(cn=*)", serverctrls=stop
    )
    assert entries == []
    for oid, _, value in ctrls:  # slapd answers size 0 without the control
        if oid == ldap_module.CONTROL_PAGEDRESULTS:
            assert ldap_module.decode_paged(value)[1] == b""


@pytest.mark.parametrize(
    "key,order",
    [
        ("cn:caseIgnoreOrderingMatch", ["Ann", "bea", "Cid", "dan"]),
        ("-cn:caseIgnoreOrderingMatch", ["dan", "Cid", "bea", "Ann"]),
        (("cn", "caseIgnoreOrderingMatch", True), ["dan", "Cid", "bea", "Ann"]),
    ],
)
def test_sorted_results_come_back_sorted(ldap_module, root, branch, key, order):
    people(root, branch, ["Cid", "bea", "dan", "Ann"])
    sort = [(ldap_module.CONTROL_SORTREQUEST, True, ldap_module.encode_sort([key]))]
    _, entries, _, ctrls = root.search_ext_s(
        branch, ldap_module.SCOPE_ONELEVEL, "(cn=*)", ["cn"], serverctrls=sort
    )
    assert [attrs["cn"][0].decode() for _, attrs in entries] == order
    assert ldap_module.decode_sort(control(ctrls, ldap_module.CONTROL_SORTRESPONSE)) == (0, None)


def test_a_critical_sort_the_server_cannot_do_fails(ldap_module, root, branch):
    people(root, branch, ["a"])
    sort = [(ldap_module.CONTROL_SORTREQUEST, True, ldap_module.encode_sort(["description"]))]
    with pytest.raises(ldap_module.INAPPROPRIATE_MATCHING):
        root.search_ext_s(branch, ldap_module.SCOPE_ONELEVEL, "(cn=*)", serverctrls=sort)


def vlv_search(ldap_module, l, branch, **window):
    ctrls = [
        (
            ldap_module.CONTROL_SORTREQUEST,
            True,
            ldap_module.encode_sort(["cn:caseIgnoreOrderingMatch"]),
        ),
        (ldap_module.CONTROL_VLVREQUEST, True, ldap_module.encode_vlv(**window)),
    ]
    _, entries, _, got = l.search_ext_s(
        branch, ldap_module.SCOPE_ONELEVEL, "(cn=*)", ["cn"], serverctrls=ctrls
    )
    names = [attrs["cn"][0].decode() for _, attrs in entries]
    return names, ldap_module.decode_vlv(control(got, ldap_module.CONTROL_VLVRESPONSE))


def test_vlv_returns_its_window(ldap_module, root, branch, server):
    people(root, branch, ["v%d" % i for i in range(10)])
    names, (target, count, result, context) = vlv_search(
        ldap_module, root, branch, before=1, after=2, offset=4, count=0
    )
    assert names == ["v2", "v3", "v4", "v5"]
    assert (target, count, result) == (4, 10, 0)
    assert context
    # by value: the first entry whose key is at least "v65". (A connection of
    # its own: sssvlv may still hold the first view for a moment, and then
    # answers BUSY to another on the same connection.)
    other = ldap_module.open(server.host, server.port)
    other.simple_bind_s(server.root_dn, server.root_pw)
    names, (target, count, result, _) = vlv_search(
        ldap_module, other, branch, before=0, after=1, value=b"v65"
    )
    other.unbind_s()
    assert names == ["v7", "v8"] and (target, count, result) == (8, 10, 0)


def test_pre_and_post_read_entries_decode(ldap_module, root, branch):
    dn = "cn=reader,%s" % branch
    post = [(ldap_module.CONTROL_POST_READ, True, ldap_module.encode_read(["sn", "cn"]))]
    _, _, _, ctrls = root.add_ext_s(
        dn, [("objectClass", ["person"]), ("cn", "reader"), ("sn", ["Old", "Two"])], post
    )
    assert ldap_module.decode_read(control(ctrls, ldap_module.CONTROL_POST_READ)) == (
        dn,
        {"cn": [b"reader"], "sn": [b"Old", b"Two"]},
    )
    both = [
        (ldap_module.CONTROL_PRE_READ, True, ldap_module.encode_read(["sn"])),
        (ldap_module.CONTROL_POST_READ, True, ldap_module.encode_read([])),
    ]
    _, _, _, ctrls = root.modify_ext_s(dn, [(ldap_module.MOD_REPLACE, "sn", "New")], both)
    assert ldap_module.decode_read(control(ctrls, ldap_module.CONTROL_PRE_READ)) == (
        dn,
        {"sn": [b"Old", b"Two"]},
    )
    _, after = ldap_module.decode_read(control(ctrls, ldap_module.CONTROL_POST_READ))
    assert after["sn"] == [b"New"] and after["objectClass"] == [b"person"]
    pre = [(ldap_module.CONTROL_PRE_READ, True, ldap_module.encode_read(["sn"]))]
    _, _, _, ctrls = root.delete_ext_s(dn, pre)
    assert ldap_module.decode_read(control(ctrls, ldap_module.CONTROL_PRE_READ)) == (
        dn,
        {"sn": [b"New"]},
    )


def test_a_failed_assertion_raises_assertion_failed(ldap_module, root, branch):
    dn = "cn=guarded,%s" % branch
    people(root, branch, ["guarded"])
    change = [(ldap_module.MOD_REPLACE, "description", "changed")]
    guard = [(ldap_module.CONTROL_ASSERT, True, ldap_module.encode_assertion("(sn=other)"))]
    with pytest.raises(ldap_module.ASSERTION_FAILED):
        root.modify_ext_s(dn, change, guard)
    guard = [(ldap_module.CONTROL_ASSERT, True, ldap_module.encode_assertion("(&(sn=x)(cn=g*))"))]
    root.modify_ext_s(dn, change, guard)
    _, entries, _, _ = root.search_ext_s(
        dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["description"]
    )
    assert entries == [(dn, {"description": [b"changed"]})]


def test_manage_dsa_it_reads_a_referral_as_an_entry(ldap_module, root, branch):
    dn = "ou=elsewhere,%s" % branch
    ref = "ldap://127.0.0.1:1/ou=elsewhere,o=other"
    manage = [(ldap_module.CONTROL_MANAGEDSAIT, True, None)]
    root.add_ext_s(
        dn,
        [("objectClass", ["referral", "extensibleObject"]), ("ou", "elsewhere"), ("ref", ref)],
        manage,
    )
    root.options = 0  # referrals come back to the caller
    with pytest.raises(ldap_module.REFERRAL):
        root.search_ext_s(dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["ref"])
    _, entries, _, _ = root.search_ext_s(
        dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["ref"], serverctrls=manage
    )
    assert entries == [(dn, {"ref": [ref.encode()]})]


def test_proxied_authorization_acts_as_another_identity(ldap_module, root, server):
    as_alice = [
        (ldap_module.CONTROL_PROXY_AUTHZ, True, ldap_module.encode_proxy_authz("dn:" + ALICE))
    ]
    _, (_, identity), _, _ = root.extop_s(WHOAMI, None, as_alice)
    assert identity == ("dn:" + ALICE).encode()
    # alice may not act as anyone else
    alice = ldap_module.open(server.host, server.port)
    alice.simple_bind_s(ALICE, "alice-secret")
    as_bob = [
        (
            ldap_module.CONTROL_PROXY_AUTHZ,
            True,
            ldap_module.encode_proxy_authz("dn:uid=bob," + PEOPLE),
        )
    ]
    with pytest.raises(ldap_module.PROXIED_AUTHORIZATION_DENIED):
        alice.extop_s(WHOAMI, None, as_bob)
    alice.unbind_s()


def test_relax_rules_allow_a_structural_class_change(ldap_module, root, branch):
    dn = "cn=shape,%s" % branch
    people(root, branch, ["shape"])
    change = [
        (ldap_module.MOD_REPLACE, "objectClass", ["device"]),
        (ldap_module.MOD_DELETE, "sn", None),
    ]
    with pytest.raises(ldap_module.NO_OBJECT_CLASS_MODS):
        root.modify_ext_s(dn, change)
    root.modify_ext_s(dn, change, [(ldap_module.CONTROL_RELAX, True, None)])
    _, entries, _, _ = root.search_ext_s(
        dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["objectClass"]
    )
    assert entries == [(dn, {"objectClass": [b"device"]})]


def test_slapd_knows_the_subtree_delete_control_but_not_for_its_database(ldap_module, root, branch):
    # slapd's mdb has no subtree delete; the control reaches the server,
    # which answers it as a control it knows ("unavailable in context")
    # rather than one it does not recognise.
    people(root, branch, ["leaf"])
    tree = [(ldap_module.CONTROL_X_TREE_DELETE, True, None)]
    with pytest.raises(ldap_module.UNAVAILABLE_CRITICAL_EXTENSION) as info:
        root.delete_ext_s(branch, tree)
    assert "unavailable in context" in info.value.args[0]["info"]
    with pytest.raises(ldap_module.NOT_ALLOWED_ON_NONLEAF):
        root.delete_ext_s(branch, [(ldap_module.CONTROL_X_TREE_DELETE, False, None)])


@pytest.fixture
def user(root, branch):
    """make(policy=None) -> the DN of a new account with password "pw"."""
    count = iter(range(1, 100))

    def make(policy=None):
        uid = "u%d" % next(count)
        dn = "uid=%s,%s" % (uid, branch)
        extra = [("pwdPolicySubentry", "cn=%s,ou=policies,%s" % (policy, SUFFIX))] if policy else []
        root.add_s(
            dn,
            [
                ("objectClass", ["account", "simpleSecurityObject"]),
                ("uid", uid),
                ("userPassword", "pw"),
            ]
            + extra,
        )
        return dn

    return make


def policy_bind(ldap_module, server, dn, password):
    """(exception or None, decoded policy response) of a bind with the
    password policy request control."""
    l = ldap_module.open(server.host, server.port)
    request = [(ldap_module.CONTROL_PASSWORDPOLICYREQUEST, False, None)]
    try:
        _, _, _, ctrls = l.simple_bind_ext_s(dn, password, request)
        error = None
    except ldap_module.LDAPError as e:
        error, ctrls = e, e.args[0]["ctrls"]
    finally:
        l.unbind_s()
    return error, ldap_module.decode_password_policy(
        control(ctrls, ldap_module.CONTROL_PASSWORDPOLICYRESPONSE)
    )


def test_password_policy_reports_expiry_grace_logins_and_lockout(ldap_module, server, user):
    warned, expired, locked = user(), user("short"), user()
    time.sleep(2.5)  # "short" passwords have expired; default ones are 2 s old
    error, (expire, grace, code, text) = policy_bind(ldap_module, server, warned, "pw")
    assert error is None and 99990 < expire < 99999 and (grace, code) == (None, None)
    assert policy_bind(ldap_module, server, expired, "pw") == (None, (None, 2, None, None))
    assert policy_bind(ldap_module, server, expired, "pw") == (None, (None, 1, None, None))
    for _ in range(2):
        error, _ = policy_bind(ldap_module, server, locked, "wrong")
        assert isinstance(error, ldap_module.INVALID_CREDENTIALS)
    # slapd records the lockout on the entry after it answers the bind: a
    # busy server may not have done so by the next bind
    deadline = time.monotonic() + 30
    while not server.ldapsearch(locked, scope="base", attrs=["pwdAccountLockedTime"])[0][1]:
        assert time.monotonic() < deadline, "slapd never locked the account"
        time.sleep(0.05)
    # locked now: the right password fails too, and the response says why
    error, response = policy_bind(ldap_module, server, locked, "pw")
    assert isinstance(error, ldap_module.INVALID_CREDENTIALS)
    assert response == (None, None, 1, "Account locked")


def test_simple_bind_ext_binds_in_both_forms(ldap_module, server):
    l = ldap_module.open(server.host, server.port)
    assert l.simple_bind_ext_s(ALICE, "alice-secret") == ("RES_BIND", [], 1, [])
    m = l.simple_bind_ext(server.root_dn, server.root_pw, serverctrls=None, clientctrls=None)
    assert l.result_ext(m, 1, 30.0) == ("RES_BIND", [], m, [])
    assert l.extop_s(WHOAMI)[1][1] == ("dn:" + server.root_dn).encode()
    with pytest.raises(ldap_module.INVALID_CREDENTIALS) as info:
        l.simple_bind_ext_s(ALICE, "wrong")
    assert info.value.args[0]["ctrls"] == []
    l.unbind_s()
