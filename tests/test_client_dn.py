"""DNs: ldap_client.dn's DN and RDN, and the module's str2dn and dn2str that
parse and write them with libldap."""

import copy
import doctest
import gc
import os
import pickle
import sys

import ldap_header
import pytest
from test_leaks import ROUNDS, WARMUP, malloc_in_use

import conftest
from ldap_client.dn import BER, DN, RDN, InvalidDN, escape_dn_value, parse_dn

SRC_DIR = os.path.join(os.path.dirname(conftest.TESTS_DIR), "src")

# text -> its RDNs as plain values, and the RFC 4514 text this module writes
# for it. The first six are RFC 4514's own examples (section 4).
PARSED = [
    ("UID=jsmith,DC=example,DC=net", ((("UID", "jsmith"),), (("DC", "example"),), (("DC", "net"),)),
     "UID=jsmith,DC=example,DC=net"),
    ("OU=Sales+CN=J.  Smith,DC=example,DC=net",
     ((("OU", "Sales"), ("CN", "J.  Smith")), (("DC", "example"),), (("DC", "net"),)),
     "OU=Sales+CN=J.  Smith,DC=example,DC=net"),
    ('CN=James \\"Jim\\" Smith\\, III,DC=example,DC=net',
     ((("CN", 'James "Jim" Smith, III'),), (("DC", "example"),), (("DC", "net"),)),
     'CN=James \\"Jim\\" Smith\\, III,DC=example,DC=net'),
    ("CN=Before\\0dAfter,DC=example,DC=net",
     ((("CN", "Before\rAfter"),), (("DC", "example"),), (("DC", "net"),)),
     "CN=Before\rAfter,DC=example,DC=net"),
    ("1.3.6.1.4.1.1466.0=#04024869,DC=example,DC=com",
     ((("1.3.6.1.4.1.1466.0", BER(b"\x04\x02Hi")),), (("DC", "example"),), (("DC", "com"),)),
     "1.3.6.1.4.1.1466.0=#04024869,DC=example,DC=com"),
    ("CN=Lu\\C4\\8Di\\C4\\87", ((("CN", "Lučić"),),), "CN=Lučić"),
    ("cn=Zo\\C3\\AB Lee,ou=p", ((("cn", "Zoë Lee"),), (("ou", "p"),)), "cn=Zoë Lee,ou=p"),
    ("", (), ""),
    ("cn=", ((("cn", ""),),), "cn="),
    # spaces around the separators are dropped, escaped ones are the value's
    ("cn = a , dc = b", ((("cn", "a"),), (("dc", "b"),)), "cn=a,dc=b"),
    ("cn=\\ a\\ ,dc=b", ((("cn", " a "),), (("dc", "b"),)), "cn=\\ a\\ ,dc=b"),
    ("cn=\\20\\20", ((("cn", "  "),),), "cn=\\ \\ "),
    ("cn=\\#1,dc=b#", ((("cn", "#1"),), (("dc", "b#"),)), "cn=\\#1,dc=b#"),
    # '=' and '#' inside a value need no escape; the specials do, either way
    ("cn=a=b\\3Dc", ((("cn", "a=b=c"),),), "cn=a=b=c"),
    ("cn=\\2b\\,\\;\\<\\>\\\\", ((("cn", "+,;<>\\"),),), "cn=\\+\\,\\;\\<\\>\\\\"),
    ("cn=a\\00b", ((("cn", "a\x00b"),),), "cn=a\\00b"),
    # not UTF-8: bytes, written back byte for byte
    ("cn=\\ff\\fe,dc=x", ((("cn", b"\xff\xfe"),), (("dc", "x"),)), "cn=\\FF\\FE,dc=x"),
    ("cn=a\\c3", ((("cn", b"a\xc3"),),), "cn=a\\C3"),
]  # fmt: skip

INVALID = [
    "cn",
    "=x",
    "cn=a,",
    ",cn=a",
    "cn=a,,dc=b",
    "cn=a+",
    "cn=a++sn=b",
    "cn=\\zz",
    "cn=a\\",
    "cn=#",
    "cn=#0",
    "cn=#zz",
    "1cn=x",
    "c_n=x",
    "oid.2.5.4.3=x",
    "cn;lang-en=x",  # libldap alone reads this as cn=x
    "cn;=x",
    "cn=a;dc=b",  # RFC 1779's separator
    'cn="a,b"',  # and its quotes
    "cn=a<b",
    'cn=a"b',
    "cn=a\x00b",
]


def plain(rdns):
    return tuple(tuple(rdn) for rdn in rdns)


def exactly(rdns):
    """The RDNs with each value's type: equal values of other types differ."""
    return tuple(tuple((a, type(v), v) for a, v in rdn) for rdn in rdns)


@pytest.mark.parametrize("text, rdns, written", PARSED, ids=[r[0] for r in PARSED])
def test_parse_and_write(text, rdns, written):
    dn = DN(text)
    assert exactly(dn) == exactly(rdns)
    assert str(dn) == written
    # what this module writes parses back to the same values, with this
    # module and with libldap, and as bytes or str alike
    again = DN(written)
    assert exactly(again) == exactly(rdns) and again == dn
    assert exactly(DN(written.encode("utf-8", "surrogateescape"))) == exactly(rdns)
    assert exactly(parse_dn(text)) == exactly(rdns)


@pytest.mark.parametrize("text", INVALID)
def test_invalid_dn_raises(ldap_module, text):
    with pytest.raises(InvalidDN) as info:
        DN(text)
    assert isinstance(info.value, ValueError)
    if "\x00" not in text:
        with pytest.raises(ldap_module.INVALID_DN_SYNTAX):
            ldap_module.str2dn(text)


def test_invalid_dn_message_is_bounded():
    with pytest.raises(InvalidDN) as info:
        DN("x" * 1_000_000)
    assert len(str(info.value)) < 200


# Values full of what RFC 4514 escapes, and what it does not.
HOSTILE_VALUES = [
    "a,b",
    "a+b",
    'a"b',
    "a;b",
    "a<b>c",
    "a\\b",
    "a=b",
    " lead",
    "trail ",
    " ",
    "   ",
    "#hash",
    "mid#dle",
    "a\\ ",
    "\\",
    "nul\x00byte",
    "\x00",
    "Zoë Lee",
    "tab\there\nnewline",
    "\u2028\ufeff",
    "*()",
    ',+"\\<>;= #',
    b"\xff\x00\xfe",
    b"bytes",
    BER(b"\x04\x02Hi"),
    BER(b""),
]


def kept(value):
    """value as a DN keeps it: text when it is UTF-8 (a BER stays a BER)."""
    if isinstance(value, bytes) and not isinstance(value, BER):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            return value
    return value


@pytest.mark.parametrize("value", HOSTILE_VALUES)
def test_built_values_round_trip(ldap_module, value):
    dn = DN.build([("cn", value), ("dc", "example")])
    text = str(dn)
    assert exactly(DN(text)) == exactly(((("cn", kept(value)),), (("dc", "example"),)))
    # libldap reads what this module wrote as the same bytes
    [[(attr, raw, flags)], [dc]] = ldap_module.str2dn(text)
    as_bytes = value if isinstance(value, bytes) else value.encode()
    assert (attr, raw) == ("cn", as_bytes) and dc[:2] == ("dc", b"example")
    assert bool(flags & ldap_module.AVA_BINARY) == isinstance(value, BER)


@pytest.mark.parametrize(
    "value, text",
    [
        ("a,b", "a\\,b"),
        ('"+,;<>\\', '\\"\\+\\,\\;\\<\\>\\\\'),
        ("=", "="),
        (" a", "\\ a"),
        ("a ", "a\\ "),
        (" ", "\\ "),
        ("  ", "\\ \\ "),
        ("#a#", "\\#a#"),
        ("a\\ ", "a\\\\\\ "),
        ("Zoë", "Zoë"),
        ("a\x00", "a\\00"),
        ("", ""),
        (b"\xff", "\\FF"),
        (b"Zo\xc3\xab", "Zoë"),
        ("surrogate\udcff", "surrogate\\FF"),
        (BER(b"\x04\x02Hi"), "#04024869"),
    ],
)
def test_escape_dn_value_escapes_exactly_what_rfc4514_requires(value, text):
    assert escape_dn_value(value) == text


def test_escape_dn_value_refuses_other_types():
    for value in (None, 1, ["a"]):
        with pytest.raises(TypeError):
            escape_dn_value(value)


# (a, b, equal): equality as a directory compares names by default.
EQUALITY = [
    ("CN=Zoë Lee,DC=Example", "cn=zoë lee,dc=example", True),
    ("cn=a  b", "cn=a b", True),
    ("cn=\\ a\\ ", "cn=a", True),
    ("cn=a\tb", "cn=a b", True),
    ("cn=STRASSE", "cn=straße", True),
    ("cn=\ufb01", "cn=fi", True),
    ("cn=a\u00adb", "cn=ab", True),
    ("cn=a+sn=b,dc=x", "SN=B+CN=A,DC=X", True),
    ("cn=a\\,b", "cn=a\\2cb", True),
    ("", "", True),
    ("cn=a,dc=x", "cn=a,dc=y", False),
    ("cn=a,dc=x", "cn=a,dc=x,dc=y", False),
    ("cn=a", "2.5.4.3=a", False),
    ("cn=#04024869", "cn=Hi", False),
    ("cn=\\ff", "cn=\\fe", False),
    ("cn=\\ff", "cn=\\FF", True),
    ("cn=a+sn=b", "cn=a,sn=b", False),
    ("cn=a b", "cn=ab", False),
]


@pytest.mark.parametrize("a, b, equal", EQUALITY)
def test_equality(a, b, equal):
    x, y = DN(a), DN(b)
    assert (x == y) is equal and (x != y) is not equal
    if equal:
        assert hash(x) == hash(y) and len({x, y}) == 1
    if len(x) == len(y) == 1:
        assert (x[0] == y[0]) is equal


def test_exact_attributes_compare_octet_by_octet():
    by_name = {"UID"}
    assert DN("uid=Zoe,dc=x", exact=by_name) != DN("uid=zoe,dc=x", exact=by_name)
    assert DN("uid=Zoe,dc=x", exact=by_name) == DN("uid=Zoe,dc=X", exact=by_name)
    assert DN("uid=a  b", exact=by_name) != DN("uid=a b", exact=by_name)
    by_rule = lambda attr: attr.lower() == "uid"  # noqa: E731
    assert DN("uid=Zoe", exact=by_rule) != DN("uid=zoe", exact=by_rule)
    assert DN("uid=Zoe") == DN("uid=zoe")  # the default: every attribute ignores case
    # what is made from a DN keeps its rules
    base = DN("dc=x", exact=by_name)
    assert base.child("uid", "A") != base.child("uid", "a")
    assert DN("uid=A,dc=x", exact=by_name).parent == base
    assert DN("uid=A,dc=x", exact=by_name)[0:1] != DN("uid=a", exact=by_name)
    assert DN(DN("uid=A"), exact=by_name) != DN("uid=a", exact=by_name)
    with pytest.raises(TypeError):
        DN("uid=a", exact="uid")


def test_structure():
    dn = DN("cn=Zoë+uid=zl,ou=people,dc=example,dc=org")
    assert len(dn) == 4 and bool(dn) and not DN()
    rdn = dn[0]
    assert isinstance(rdn, RDN) and len(rdn) == 2 and list(rdn) == [("cn", "Zoë"), ("uid", "zl")]
    assert (rdn.attr, rdn.value) == ("cn", "Zoë") and dn.rdn == rdn and DN().rdn is None
    assert str(rdn) == "cn=Zoë+uid=zl" and repr(rdn) == "RDN('cn=Zoë+uid=zl')"
    assert dn[-1] == RDN("dc", "org") == RDN([("DC", "ORG")])
    assert dn[1:] == dn.parent == DN("ou=people,dc=example,dc=org")
    assert isinstance(dn[1:], DN) and dn.rdns == tuple(dn)
    chain = []
    node = dn
    while node is not None:
        chain.append(str(node))
        node = node.parent
    assert chain == [
        "cn=Zoë+uid=zl,ou=people,dc=example,dc=org",
        "ou=people,dc=example,dc=org",
        "dc=example,dc=org",
        "dc=org",
        "",
    ]
    base = DN("dc=example,dc=org")
    assert str(base.child("cn", "Lee, Zoë")) == "cn=Lee\\, Zoë,dc=example,dc=org"
    assert base.child(RDN("cn", "x")) == base.child(("cn", "x")) == DN("cn=x,dc=example,dc=org")
    assert str(base.child([("cn", "a"), ("sn", "b")])) == "cn=a+sn=b,dc=example,dc=org"
    assert repr(base) == "DN('dc=example,dc=org')"
    assert RDN("cn", "x") in dn.child("cn", "X") and RDN("cn", "y") not in dn


# (dn, base, below base, in base's subtree): RDN by RDN, never by text.
SUBTREE = [
    ("cn=x,dc=org", "dc=org", True, True),
    ("cn=x,ou=y,DC=ORG", "dc=org", True, True),
    ("dc=org", "dc=org", False, True),
    ("cn=x,dc=org", "", True, True),
    ("", "", False, True),
    ("dc=org", "cn=x,dc=org", False, False),
    ("cn=x,dc=borg", "dc=org", False, False),
    ("cn=x,ou=a\\,dc=org", "dc=org", False, False),
    ("cn=x+sn=y,dc=org", "sn=y,dc=org", False, False),
]


@pytest.mark.parametrize("dn, base, below, inside", SUBTREE)
def test_subtree(dn, base, below, inside):
    assert DN(dn).is_descendant_of(DN(base)) is below
    assert DN(dn).is_descendant_of(base) is below
    assert (DN(dn) in DN(base)) is inside and (dn in DN(base)) is inside


def test_dn_values_and_objects_are_immutable():
    dn = DN("cn=a,dc=b")
    for obj in (dn, dn[0]):
        with pytest.raises(AttributeError):
            obj._text = "cn=x"
        with pytest.raises(AttributeError):
            del obj._text
    assert {dn: 1}[DN("CN=A,DC=B")] == 1
    assert dn != "cn=a,dc=b"  # text is not a DN: parse it first
    # pickle and copy make them again, rules included
    exact = DN("uid=A,dc=x", exact={"uid"})
    for again in (pickle.loads(pickle.dumps(exact)), copy.deepcopy(exact), copy.copy(exact)):
        assert again == exact and again != DN("uid=a,dc=x", exact={"uid"})
        assert exactly(again) == exactly(exact) and str(again) == "uid=A,dc=x"
    assert pickle.loads(pickle.dumps(exact[0])) == exact[0]
    assert pickle.loads(pickle.dumps(BER(b"\x04\x00"))) == BER(b"\x04\x00")


@pytest.mark.parametrize(
    "parts, error",
    [
        ([("c,n", "x")], InvalidDN),
        ([("cn=x", "x")], InvalidDN),
        ([("cn;lang-en", "x")], InvalidDN),
        ([("", "x")], InvalidDN),
        ([("1a", "x")], InvalidDN),
        ([("c n", "x")], InvalidDN),
        ([("cn\n", "x")], InvalidDN),
        ([[]], InvalidDN),
        ([("cn", "a", "b")], InvalidDN),
        ([("cn", "\ud800")], InvalidDN),
        (["cn=x"], InvalidDN),
        ([("cn", None)], TypeError),
        ([("cn", 5)], TypeError),
        ([(5, "x"), ("dc", "y")], TypeError),
        ("cn=x,dc=y", TypeError),
        (None, TypeError),
    ],
)
def test_build_refuses_what_makes_no_dn(parts, error):
    with pytest.raises(error):
        DN.build(parts)


def test_other_types_are_refused():
    for bad in (None, 1, ["cn=x"]):
        with pytest.raises(TypeError):
            DN(bad)
    with pytest.raises(TypeError):
        DN("cn=x").is_descendant_of(1)
    with pytest.raises(TypeError):
        RDN("cn=x")


def test_a_large_dn():
    text = ",".join("dc=d%d" % i for i in range(20000))
    dn = DN(text)
    assert len(dn) == 20000 and str(dn) == text and dn[19999] == RDN("dc", "d19999")
    assert DN("cn=" + "x" * 1_000_000)[0].value == "x" * 1_000_000


# --- the module's str2dn and dn2str ------------------------------------------

DN_CONSTANTS = [
    "DN_FORMAT_LDAP",
    "DN_FORMAT_LDAPV3",
    "DN_FORMAT_LDAPV2",
    "DN_FORMAT_DCE",
    "DN_FORMAT_UFN",
    "DN_FORMAT_AD_CANONICAL",
    "DN_PRETTY",
    "DN_P_NOLEADTRAILSPACES",
    "DN_P_NOSPACEAFTERRDN",
    "DN_PEDANTIC",
    "AVA_STRING",
    "AVA_BINARY",
    "AVA_NONPRINTABLE",
]


def test_constants_are_ldap_h_values(ldap_module, tmp_path):
    values = ldap_header.read(DN_CONSTANTS, tmp_path)
    assert {name: getattr(ldap_module, name) for name in DN_CONSTANTS} == values


def test_str2dn(ldap_module):
    L = ldap_module
    assert L.str2dn("cn=Zo\\C3\\AB+sn=x,dc=#04024869") == [
        [("cn", b"Zo\xc3\xab", L.AVA_NONPRINTABLE), ("sn", b"x", L.AVA_STRING)],
        [("dc", b"\x04\x02Hi", L.AVA_BINARY)],
    ]
    assert L.str2dn("") == [] and L.str2dn(b"cn=a") == [[("cn", b"a", L.AVA_STRING)]]
    # the other formats are libldap's own
    assert L.str2dn('cn="a,b";dc=c', L.DN_FORMAT_LDAP) == [
        [("cn", b"a,b", L.AVA_STRING)],
        [("dc", b"c", L.AVA_STRING)],
    ]
    assert L.str2dn(dn="cn=a", flags=L.DN_FORMAT_LDAPV3) == [[("cn", b"a", 1)]]
    with pytest.raises(L.INVALID_DN_SYNTAX):
        L.str2dn("cn = a", L.DN_FORMAT_LDAPV3 | L.DN_PEDANTIC)
    with pytest.raises(L.PARAM_ERROR):
        L.str2dn("cn=a", L.DN_FORMAT_UFN)


def test_dn2str(ldap_module):
    L = ldap_module
    rdns = [[("cn", "Zoë, x"), ("sn", b"=")], [("dc", b"\x04\x02Hi", L.AVA_BINARY)]]
    assert L.dn2str(rdns) == "cn=Zo\\C3\\AB\\2C x+sn=\\3D,dc=#04024869"
    assert L.dn2str(rdns, L.DN_FORMAT_LDAPV3 | L.DN_PRETTY) == "cn=Zoë\\2C x+sn=\\3D,dc=#04024869"
    assert L.dn2str([[("cn", "a")], [("dc", "b")]], L.DN_FORMAT_UFN) == "a, b"
    assert L.dn2str([[("cn", "a")], [("dc", "b")]], flags=L.DN_FORMAT_AD_CANONICAL) == "b/a"
    assert L.dn2str([]) == "" and L.dn2str(rdns=()) == ""
    # libldap writes what it parsed, and this module reads what libldap wrote
    for text in ["cn=a\\,b+sn=\\ c,dc=\\#d", "cn=Zo\\C3\\AB", "cn=\\00\\ff\\fe"]:
        parsed = L.str2dn(text)
        if b"\xff" not in parsed[0][0][1]:
            assert L.str2dn(L.dn2str(parsed)) == parsed
            assert DN(L.dn2str(parsed, L.DN_FORMAT_LDAPV3 | L.DN_PRETTY)) == DN(text)


@pytest.mark.parametrize(
    "rdns, error",
    [
        ([[("c,n=x", "v")]], "INVALID_DN_SYNTAX"),  # libldap would write it as it is
        ([[("", "v")]], "INVALID_DN_SYNTAX"),
        ([[("cn;x", "v")]], "INVALID_DN_SYNTAX"),
        ([[("1.", "v")]], "INVALID_DN_SYNTAX"),
        ([[("2", "v")]], "INVALID_DN_SYNTAX"),
        ([[]], "INVALID_DN_SYNTAX"),
        ([[("cn", b"\xff")]], "ENCODING_ERROR"),
        ([[("cn", "v", 0x10)]], "PARAM_ERROR"),
        ("cn=a", TypeError),
        ([["cn", "a"]], TypeError),
        ([("cn", "a")], TypeError),
        ([[("cn",)]], TypeError),
        ([[("cn", "a", 1, 2)]], TypeError),
        ([[("cn", None)]], TypeError),
        ([[(None, "a")]], TypeError),
        ([[("c\x00n", "a")]], ValueError),
        ([[("cn", "a", -1)]], OverflowError),
        ([[("cn", "a", 2**32)]], OverflowError),
        ([[("cn", "a", "1")]], TypeError),
        (None, TypeError),
        (5, TypeError),
    ],
)
def test_dn2str_refuses(ldap_module, rdns, error):
    cls = getattr(ldap_module, error) if isinstance(error, str) else error
    with pytest.raises(cls):
        ldap_module.dn2str(rdns)


def test_dn2str_refuses_format_flags(ldap_module):
    with pytest.raises(ldap_module.PARAM_ERROR):
        ldap_module.dn2str([[("cn", "v")]], 0xF0)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda L: L.str2dn(None), TypeError),
        (lambda L: L.str2dn(5), TypeError),
        (lambda L: L.str2dn("cn=a\x00"), ValueError),
        (lambda L: L.str2dn("cn=a", -1), OverflowError),
        (lambda L: L.str2dn("cn=a", 1 << 40), OverflowError),
        (lambda L: L.str2dn("cn=a", 1.0), TypeError),
        (lambda L: L.str2dn("cn=a", nope=1), TypeError),
        (lambda L: L.str2dn(), TypeError),
    ],
)
def test_str2dn_refuses(ldap_module, call, error):
    with pytest.raises(error):
        call(ldap_module)


def test_walks_survive_changing_sequences(ldap_module):
    class Shrinking(list):
        def __getitem__(self, i):
            item = list.__getitem__(self, i)
            self.clear()
            return item

    rdns = [Shrinking([("cn", "a"), ("sn", "b")]), [("dc", "c")]]
    assert ldap_module.dn2str(rdns) == "cn=a+sn=b,dc=c"


def test_hostile_input_never_crashes(ldap_module):
    """Every call ends in a result or a Python exception, in a child whose
    crash would be a signal: every format and flag with hostile texts, and
    the values that libldap's LDAPv2, DCE and AD canonical writers would
    overrun or abort on (a NUL, a cut UTF-8 sequence), which are refused."""
    proc = conftest.python_child(
        ldap_module,
        r"""
        import json, sys
        sys.path.insert(0, sys.argv[1])
        import _ldap as L
        from ldap_client.dn import DN, InvalidDN
        texts = ["", "\0", "cn=\\00", "\\", "#", "+", ",", ";", "=", "<>", '"', "cn=#",
                 "cn=\\", "cn=\\0", b"cn=\xff\xfe", "cn=\udcff", "x" * 100000,
                 "cn=a," * 20000 + "dc=b", "cn=a+" * 20000 + "sn=b", "=" * 100000,
                 "cn=" + "\\00" * 100000, "cn=#" + "00" * 100000, "\xff" * 1000]
        formats = (0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xF0, 0xFFFFFFFF)
        every_flags = [f | e for f in formats for e in (0, 0x100, 0x200, 0xF000)]
        parsed = []
        for text in texts:
            for flags in every_flags:
                try:
                    L.dn2str(L.str2dn(text, flags), flags)
                except (L.LDAPError, ValueError, TypeError):
                    pass
            try:
                parsed.append(str(DN(text))[:10])
            except InvalidDN:
                parsed.append(None)
        values = [b"a\0b", b"\0" * 100000, b"\xc3", b"a\xe0b", b"\xf8\x88\x80", b"\xed\xa0\x80"]
        refused, written = [], []
        for fmt in (L.DN_FORMAT_LDAPV2, L.DN_FORMAT_DCE, L.DN_FORMAT_AD_CANONICAL):
            for flags in (fmt, fmt | L.DN_PRETTY):
                for value in values:
                    for ava_flags in (0, L.AVA_STRING, L.AVA_NONPRINTABLE):
                        rdns = [[("cn", value, ava_flags)], [("dc", "x")]]
                        try:
                            L.dn2str(rdns, flags)
                            refused.append(None)
                        except L.LDAPError as e:
                            refused.append(type(e).__name__)
                    written.append(L.dn2str([[("cn", value, L.AVA_BINARY)]], flags))
        written.append(L.dn2str([[("cn", b"a\0b")]], L.DN_FORMAT_UFN))
        print(json.dumps([parsed, refused, written]))
        """,
        SRC_DIR,
    )
    parsed, refused, written = conftest.child_answer(proc, 600)
    assert parsed[:3] == ["", None, "cn=\\00"]
    assert set(refused) == {"ENCODING_ERROR"}
    assert "#6100" in written[0] and written[-1]


@pytest.mark.parametrize(
    "op, call",
    [
        ("str2dn", lambda L: L.str2dn("cn=a,dc=b")),
        ("dn2str", lambda L: L.dn2str([[("cn", "a")]])),
    ],
)
def test_library_failures(faults, op, call):
    faults._inject_fault(op, 90)  # NO_MEMORY
    with pytest.raises(MemoryError):
        call(faults)
    faults._inject_fault(op, 82)  # LOCAL_ERROR
    with pytest.raises(faults.LOCAL_ERROR):
        call(faults)
    assert faults._faults_fired(op) == 2
    call(faults)


def test_dns_the_server_parses(ldap_module, conn, subtree):
    """An entry added under a DN built from hostile values is found by that
    DN, and the DN the server gives back equals it."""
    L = ldap_module
    base = DN(subtree)
    values = [v for v in HOSTILE_VALUES if isinstance(v, str) and v.strip() and "\x00" not in v]
    values = [v for v in values if not v.isspace() and "\u2028" not in v and "\t" not in v]
    dns = []
    for i, value in enumerate(values):
        dn = base.child([("cn", value), ("sn", "s%d" % i)])
        conn.add_s(str(dn), [("objectClass", [b"person"]), ("cn", [value]), ("sn", [b"s%d" % i])])
        dns.append(dn)
    for dn, value in zip(dns, values):
        [(got, attrs)] = conn.search_s(str(dn), L.SCOPE_BASE, "(objectClass=*)")
        assert DN(got) == dn and value.encode() in attrs["cn"]
    found = {DN(d) for d, _ in conn.search_s(subtree, L.SCOPE_ONELEVEL, "(objectClass=*)")}
    assert found == set(dns)


@pytest.mark.slow
def test_repeated_calls_do_not_grow_memory(ldap_module):
    """str2dn, dn2str and escape_filter_value, and their failures, leave
    memory and the reference counts of their arguments as they were."""
    L = ldap_module
    text = "cn=a\\,b+sn=#0402,dc=Zo\\C3\\AB"
    rdns = [[("cn", "a,b"), ("sn", b"\x04\x02", L.AVA_BINARY)], [("dc", "x")]]
    value = b"(*)\\\x00\xff"
    failing = [
        lambda: L.str2dn("cn;x=a"),
        lambda: L.str2dn("cn=a", L.DN_FORMAT_UFN),
        lambda: L.dn2str([[("c,n", "x")]]),
        lambda: L.dn2str([[("cn", b"a\x00")]], L.DN_FORMAT_DCE),
        lambda: L.dn2str([[("cn", b"\xff")]]),
        lambda: L.dn2str([[("cn", None)]]),
    ]

    def once():
        L.dn2str(L.str2dn(text), L.DN_FORMAT_UFN)
        L.dn2str(rdns)
        L.escape_filter_value(value)
        for call in failing:
            try:
                call()
            except (L.LDAPError, TypeError):
                pass

    for _ in range(WARMUP):
        once()
    gc.collect()
    refs = [sys.getrefcount(o) for o in (text, rdns, value)]
    blocks, heap = sys.getallocatedblocks(), malloc_in_use()
    for _ in range(ROUNDS):
        once()
    gc.collect()
    blocks, heap = sys.getallocatedblocks() - blocks, malloc_in_use() - heap
    assert [sys.getrefcount(o) for o in (text, rdns, value)] == refs
    if not conftest.SANITIZER_ENV:  # the sanitizers hold freed memory back on purpose
        assert blocks < 1000 and heap < 256 * 1024, (blocks, heap)


def test_doc_examples():
    import ldap_client.dn

    result = doctest.testmod(ldap_client.dn)
    assert result.attempted and not result.failed
