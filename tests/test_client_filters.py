"""Search filters: ldap_client.filters' builders and the module's
escape_filter_value, checked against libldap's filter parser and slapd."""

import copy
import doctest
import pickle

import pytest

from ldap_client import filters as F
from ldap_client.filters import (
    Filter,
    and_,
    approx,
    eq,
    escape_filter_value,
    extensible,
    ge,
    le,
    not_,
    or_,
    present,
    sub,
)

# RFC 4515's examples (section 4), made by the builders; libldap writes
# its escapes in upper case.
RFC4515 = [
    (eq("cn", "Babs Jensen"), "(cn=Babs Jensen)"),
    (~eq("cn", "Tim Howes"), "(!(cn=Tim Howes))"),
    (
        eq("objectClass", "Person") & (eq("sn", "Jensen") | sub("cn", initial="Babs J")),
        "(&(objectClass=Person)(|(sn=Jensen)(cn=Babs J*)))",
    ),
    (sub("o", initial="univ", any=["of", "mich"]), "(o=univ*of*mich*)"),
    (eq("seeAlso", ""), "(seeAlso=)"),
    (extensible("cn", "Fred Flintstone", rule="caseExactMatch"),
     "(cn:caseExactMatch:=Fred Flintstone)"),
    (extensible("cn", "Betty Rubble"), "(cn:=Betty Rubble)"),
    (extensible("sn", "Barney Rubble", rule="2.4.6.8.10", dn_attrs=True),
     "(sn:dn:2.4.6.8.10:=Barney Rubble)"),
    (extensible("o", "Ace Industry", dn_attrs=True), "(o:dn:=Ace Industry)"),
    (extensible(None, "Wilma Flintstone", rule="1.2.3"), "(:1.2.3:=Wilma Flintstone)"),
    (extensible(None, "Dino", rule="2.4.6.8.10", dn_attrs=True), "(:dn:2.4.6.8.10:=Dino)"),
    (eq("o", "Parens R Us (for all your parenthetical needs)"),
     "(o=Parens R Us \\28for all your parenthetical needs\\29)"),
    (sub("cn", any=["*"]), "(cn=*\\2A*)"),
    (eq("filename", "C:\\MyFile"), "(filename=C:\\5CMyFile)"),
    (eq("bin", b"\x00\x00\x00\x04"), "(bin=\\00\\00\\00\\04)"),
    (eq("sn", "Lučić"), "(sn=Lu\\C4\\8Di\\C4\\87)"),
    (eq("1.3.6.1.4.1.1466.0", b"\x04\x02\x48\x69"), "(1.3.6.1.4.1.1466.0=\\04\\02Hi)"),
    # the other items, and the value types beside str and bytes
    (present("mail"), "(mail=*)"),
    (ge("uidNumber", 1000), "(uidNumber>=1000)"),
    (le("uidNumber", -5), "(uidNumber<=-5)"),
    (approx("sn", "Jonsen"), "(sn~=Jonsen)"),
    (eq("pwdLockout", True) | eq("x-flag", False), "(|(pwdLockout=TRUE)(x-flag=FALSE))"),
    (eq("cn;lang-en;x-1", bytearray(b"a")), "(cn;lang-en;x-1=a)"),
    (sub("cn", final="Lee"), "(cn=*Lee)"),
    (sub("cn", "", ("a",), ""), "(cn=*a*)"),
    (sub("cn", any="a*b"), "(cn=*a\\2Ab*)"),
    (sub("cn", initial=1, any=[2, b"\xff"], final=True), "(cn=1*2*\\FF*TRUE)"),
]  # fmt: skip


@pytest.mark.parametrize("f, text", RFC4515, ids=[t for _, t in RFC4515])
def test_builders_write_rfc4515_text(ldap_module, f, text):
    assert str(f) == text
    # libldap's own parser takes it
    assert ldap_module.encode_assertion(str(f))


def ber(tag, content):
    """A DER element: tag, length, content."""
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def equality_ber(attr, value):
    """What an (attr=value) filter encodes to (RFC 4511 4.5.1)."""
    return ber(0xA3, ber(0x04, attr) + ber(0x04, value))


# Values full of what a filter would read as syntax.
HOSTILE = [
    "*",
    "a*",
    "*)(objectClass=*",
    ")(|(cn=*)",
    "\\2a",
    "\\",
    "a\\b",
    "(",
    ")",
    "\x00",
    "nul\x00byte",
    "\x01\x1f\x7f",
    " lead",
    "trail ",
    '#,+"<>;=~:&|!',
    "Zoë*",
    "\u2028\ufeff\U0001f600",
    "x" * 70000,
    b"\xff\xfe",
    b"\x80(\x00*)\\",
    bytes(range(256)),
]


@pytest.mark.parametrize("value", HOSTILE, ids=range(len(HOSTILE)))
def test_values_reach_libldap_as_the_same_bytes(ldap_module, value):
    raw = value if isinstance(value, bytes) else value.encode()
    f = eq("cn", value)
    # the text is ASCII, with no bare syntax in the value
    text = str(f)
    assert text.isascii() and text.count("(") == 1 and text.count(")") == 1
    assert "*" not in text and "\x00" not in text
    # and libldap's filter parser reads exactly those bytes back
    assert ldap_module.encode_assertion(text) == equality_ber(b"cn", raw)
    assert ldap_module.encode_assertion("(cn=%s)" % escape_filter_value(value)) == equality_ber(
        b"cn", raw
    )


def test_escape_filter_value_escapes_libldaps_set(ldap_module):
    every = bytes(range(256))
    expected = "".join(
        "\\%02X" % b if b < 0x20 or b >= 0x7F or chr(b) in "()*\\" else chr(b) for b in every
    )
    assert ldap_module.escape_filter_value(every) == expected
    assert escape_filter_value(every) == expected
    assert escape_filter_value("Zoë (x)") == "Zo\\C3\\AB \\28x\\29"
    assert escape_filter_value("") == "" and escape_filter_value(b"") == ""
    assert escape_filter_value("\udcff") == "\\FF"  # a byte kept by surrogateescape
    assert ldap_module.escape_filter_value("*" * 1_000_000) == "\\2A" * 1_000_000


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda L: L.escape_filter_value(None), TypeError),
        (lambda L: L.escape_filter_value(1), TypeError),
        (lambda L: L.escape_filter_value(["a"]), TypeError),
        (lambda L: L.escape_filter_value("a", "b"), TypeError),
        (lambda L: L.escape_filter_value(value="a"), TypeError),
        (lambda L: L.escape_filter_value("\ud800"), UnicodeEncodeError),
        (lambda L: escape_filter_value(1), TypeError),
    ],
)
def test_escape_filter_value_refuses(ldap_module, call, error):
    with pytest.raises(error):
        call(ldap_module)


def test_escape_filter_value_without_memory(faults):
    faults._inject_fault("escape_filter_value", 90)  # NO_MEMORY
    with pytest.raises(MemoryError):
        faults.escape_filter_value(b"a")
    assert faults._faults_fired("escape_filter_value") == 1
    assert faults.escape_filter_value(b"a") == "a"


BAD_ATTRIBUTES = [
    "",
    "cn)(objectClass=*",
    "cn=x",
    "c n",
    "*",
    "(cn",
    "cn;",
    ";x",
    "cn;a;",
    "cn;a b",
    "1a",
    "2.5..4",
    "2.",
    "cn\x00",
    "cn\n",
    "é",
    "cn:dn",
    "cn~",
    "-cn",
]
BUILDERS = [
    ("eq", lambda a: eq(a, "v")),
    ("ge", lambda a: ge(a, "v")),
    ("le", lambda a: le(a, "v")),
    ("approx", lambda a: approx(a, "v")),
    ("present", lambda a: present(a)),
    ("sub", lambda a: sub(a, initial="v")),
    ("extensible", lambda a: extensible(a, "v")),
    ("extensible-rule", lambda a: extensible("cn", "v", rule=a)),
]


@pytest.mark.parametrize("build", [b for _, b in BUILDERS], ids=[n for n, _ in BUILDERS])
@pytest.mark.parametrize("attr", BAD_ATTRIBUTES)
def test_attributes_and_rules_are_checked(build, attr):
    with pytest.raises(ValueError):
        build(attr)


def test_attribute_forms_that_pass():
    for attr in ["cn", "CN", "x-my-Attr2", "cn;lang-en", "userCertificate;binary", "2.5.4.3",
                 "0.9.2342.19200300.100.1.1;x"]:  # fmt: skip
        assert str(present(attr)) == "(%s=*)" % attr
    with pytest.raises(ValueError):
        extensible("cn", "v", rule="caseExactMatch;x")  # a rule has no options


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: eq("cn", None), TypeError),
        (lambda: eq("cn", 1.5), TypeError),
        (lambda: eq("cn", ["a"]), TypeError),
        (lambda: eq(None, "a"), TypeError),
        (lambda: eq(b"cn", "a"), TypeError),
        (lambda: eq("cn", "\ud800"), UnicodeEncodeError),
        (lambda: sub("cn"), ValueError),
        (lambda: sub("cn", initial="", final=""), ValueError),
        (lambda: sub("cn", any=["a", ""]), ValueError),
        (lambda: sub("cn", any=[None]), TypeError),
        (lambda: extensible(None, "v"), ValueError),
        (lambda: extensible("cn", "v", rule=5), TypeError),
        (lambda: and_(), ValueError),
        (lambda: or_(), ValueError),
        (lambda: and_(eq("a", "b"), "(c=d)"), TypeError),
        (lambda: or_("(c=d)"), TypeError),
        (lambda: not_("(c=d)"), TypeError),
        (lambda: eq("a", "b") & "(c=d)", TypeError),
        (lambda: "(c=d)" | eq("a", "b"), TypeError),
        (lambda: Filter("(c=d)", ()), TypeError),
    ],
)
def test_builders_refuse(call, error):
    with pytest.raises(error):
        call()


def test_combining_flattens_terms_of_the_same_kind():
    a, b, c, d = (eq(x, "1") for x in "abcd")
    assert str(a & b & c) == "(&(a=1)(b=1)(c=1))"
    assert (a & b) & (c & d) == and_(a, b, c, d) == and_(and_(a, b), and_(c, and_(d)))
    assert str(a | (b | c)) == "(|(a=1)(b=1)(c=1))"
    assert str((a & b) | (c & d)) == "(|(&(a=1)(b=1))(&(c=1)(d=1)))"
    assert str(a & (b | c) & d) == "(&(a=1)(|(b=1)(c=1))(d=1))"
    assert str(~(a & b) & ~~c) == "(&(!(&(a=1)(b=1)))(!(!(c=1))))"
    assert and_(a) is a and or_(a) is a
    assert str(and_(a, a)) == "(&(a=1)(a=1))"  # terms are kept as given
    assert not_(a) == ~a


def test_filters_are_values():
    f = eq("CN", "x") & present("mail")
    g = eq("cn", "x") & present("MAIL")
    assert f == g and hash(f) == hash(g) and len({f, g}) == 1
    assert eq("cn", "x") != eq("cn", "X") and eq("cn", "x") != ge("cn", "x")
    assert eq("a", 1) == eq("a", "1") == eq("a", b"1")
    assert f & g != g & present("x") and eq("cn", "x") != "(cn=x)"
    assert sub("cn", initial="a") != sub("cn", final="a")
    assert extensible("cn", "v", rule="caseExactMatch") == extensible(
        "CN", "v", rule="CASEEXACTMATCH"
    )
    for obj in (f, f.terms[0]):
        with pytest.raises(AttributeError):
            obj._text = "(objectClass=*)"
        with pytest.raises(AttributeError):
            del obj._text
        with pytest.raises(AttributeError):
            obj.attr = "x"
    assert f.terms == (eq("cn", "x"), present("mail"))
    for again in (pickle.loads(pickle.dumps(f)), copy.deepcopy(f)):
        assert again == f and str(again) == str(f) and repr(again) == repr(f)
    leaf = eq("cn", b"\xff")
    assert (leaf.attr, leaf.value) == ("cn", b"\xff")


def test_a_filter_has_no_truth_value():
    a, b = eq("a", "1"), eq("b", "1")
    with pytest.raises(TypeError):
        a and b  # would quietly be just b
    with pytest.raises(TypeError):
        bool(a)
    with pytest.raises(TypeError):
        a or b


REPRS = [
    eq("cn", "Zoë"),
    eq("cn", b"\xff\x00"),
    present("mail"),
    sub("cn", initial="a", any=["b", b"\xfe"], final="c"),
    sub("cn", any=["x"]),
    extensible(None, "v", rule="1.2.3", dn_attrs=True),
    extensible("cn", "v"),
    ~(ge("a", 1) | le("b", 2)) & approx("c", "d"),
]


@pytest.mark.parametrize("f", REPRS, ids=str)
def test_repr_is_the_calls_that_make_the_filter(f):
    names = {name: getattr(F, name) for name in F.__all__}
    assert eval(repr(f), names) == f
    assert repr(f).startswith(("eq(", "present(", "sub(", "extensible(", "and_("))


def test_values_reach_slapd_as_the_same_bytes(ldap_module, conn, subtree):
    """Each hostile value finds exactly its own entry, among decoys that an
    unescaped value would match too."""
    L = ldap_module
    values = [v for v in HOSTILE if isinstance(v, str) and "\x00" not in v and v.strip()]
    decoys = ["a", "ab", "aXb", "2a", "x", "Zoë", "Zoëx", "lead x", "(x)", "a\\\\b"]
    secrets = [b"\xff\xfe", b"\x80(\x00*)\\", b"\x80", b"\x80(", b"*"]
    entries = {}
    for i, cn in enumerate(values + decoys):
        dn = "sn=e%d,%s" % (i, subtree)
        attrs = [("objectClass", [b"person"]), ("sn", [b"e%d" % i]), ("cn", [cn])]
        if i < len(secrets):
            attrs.append(("userPassword", [secrets[i]]))
        conn.add_s(dn, attrs)
        entries[dn.lower()] = cn

    def found(f):
        answer = conn.search_s(subtree, L.SCOPE_ONELEVEL, str(f), ["cn"])
        return sorted(dn.lower() for dn, _ in answer)

    for dn, cn in entries.items():
        assert found(eq("cn", cn)) == [dn], cn
        assert found(eq("cn", cn) & present("sn") & ~eq("sn", "*")) == [dn], cn
    with_star = sorted(dn for dn, cn in entries.items() if "*" in cn)
    assert len(with_star) > 1 and found(sub("cn", any=["*"])) == with_star
    for i, secret in enumerate(secrets):
        assert found(eq("userPassword", secret)) == ["sn=e%d,%s" % (i, subtree.lower())]


def test_doc_examples():
    result = doctest.testmod(F)
    assert result.attempted and not result.failed
