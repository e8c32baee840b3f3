"""The module frame: attributes, constants, result-type maps, exception
classes and the DN utilities."""

import errno

import pytest
from api_names import FUNCTIONS

FIRST = [
    ("PORT", 389),
    ("VERSION1", 1),
    ("VERSION2", 2),
    ("VERSION", 2),
    ("MAX_ATTR_LEN", 100),
    ("TAG_MESSAGE", 0x30),
    ("TAG_MSGID", 0x02),
    ("REQ_BIND", 0x60),
    ("REQ_UNBIND", 0x42),
    ("REQ_SEARCH", 0x63),
    ("REQ_MODIFY", 0x66),
    ("REQ_ADD", 0x68),
    ("REQ_DELETE", 0x4A),
    ("REQ_MODRDN", 0x6C),
    ("REQ_COMPARE", 0x6E),
    ("REQ_ABANDON", 0x50),
    ("REQ_UNBIND_30", 0x62),
    ("REQ_DELETE_30", 0x6A),
    ("REQ_ABANDON_30", 0x70),
]
RESULT_TYPES = [
    ("RES_BIND", 0x61),
    ("RES_SEARCH_ENTRY", 0x64),
    ("RES_SEARCH_RESULT", 0x65),
    ("RES_MODIFY", 0x67),
    ("RES_ADD", 0x69),
    ("RES_DELETE", 0x6B),
    ("RES_MODRDN", 0x6D),
    ("RES_COMPARE", 0x6F),
]
LAST = [
    ("RES_ANY", -1),
    ("AUTH_NONE", 0),
    ("AUTH_SIMPLE", 0x80),
    ("AUTH_KRBV4", 0xFF),
    ("AUTH_KRBV41", 0x81),
    ("AUTH_KRBV42", 0x82),
    ("AUTH_SIMPLE_30", 0xA0),
    ("AUTH_KRBV41_30", 0xA1),
    ("AUTH_KRBV42_30", 0xA2),
    ("FILTER_AND", 0xA0),
    ("FILTER_OR", 0xA1),
    ("FILTER_NOT", 0xA2),
    ("FILTER_EQUALITY", 0xA3),
    ("FILTER_SUBSTRINGS", 0xA4),
    ("FILTER_GE", 0xA5),
    ("FILTER_LE", 0xA6),
    ("FILTER_PRESENT", 0x87),
    ("FILTER_APPROX", 0xA8),
    ("FILTER_PRESENT_30", 0xA7),
    ("SUBSTRING_INITIAL", 0x80),
    ("SUBSTRING_ANY", 0x81),
    ("SUBSTRING_FINAL", 0x82),
    ("SUBSTRING_INITIAL_30", 0xA0),
    ("SUBSTRING_ANY_30", 0xA1),
    ("SUBSTRING_FINAL_30", 0xA2),
    ("SCOPE_BASE", 0),
    ("SCOPE_ONELEVEL", 1),
    ("SCOPE_SUBTREE", 2),
    ("MOD_ADD", 0),
    ("MOD_DELETE", 1),
    ("MOD_REPLACE", 2),
    ("MOD_BVALUES", 0x80),
    ("DEFAULT_REFHOPLIMIT", 5),
    ("CACHE_BUCKETS", 31),
    ("CACHE_OPT_CACHENOERRS", 1),
    ("CACHE_OPT_CACHEALLERRS", 2),
    ("FILT_MAXSIZ", 1024),
    ("DEREF_NEVER", 0),
    ("DEREF_SEARCHING", 1),
    ("DEREF_FINDING", 2),
    ("DEREF_ALWAYS", 3),
    ("NO_LIMIT", 0),
    ("OPT_REFERRALS", 2),
    ("OPT_RESTART", 4),
    ("URL_ERR_NOTLDAP", 1),
    ("URL_ERR_NODN", 2),
    ("URL_ERR_BADSCOPE", 3),
    ("URL_ERR_MEM", 4),
]

ERROR_CLASSES = [
    (0, "SUCCESS"),
    (1, "OPERATIONS_ERROR"),
    (2, "PROTOCOL_ERROR"),
    (3, "TIMELIMIT_EXCEEDED"),
    (4, "SIZELIMIT_EXCEEDED"),
    (5, "COMPARE_FALSE"),
    (6, "COMPARE_TRUE"),
    (7, "STRONG_AUTH_NOT_SUPPORTED"),
    (8, "STRONG_AUTH_REQUIRED"),
    (9, "PARTIAL_RESULTS"),
    (16, "NO_SUCH_ATTRIBUTE"),
    (17, "UNDEFINED_TYPE"),
    (18, "INAPPROPRIATE_MATCHING"),
    (19, "CONSTRAINT_VIOLATION"),
    (20, "TYPE_OR_VALUE_EXISTS"),
    (21, "INVALID_SYNTAX"),
    (32, "NO_SUCH_OBJECT"),
    (33, "ALIAS_PROBLEM"),
    (34, "INVALID_DN_SYNTAX"),
    (35, "IS_LEAF"),
    (36, "ALIAS_DEREF_PROBLEM"),
    (48, "INAPPROPRIATE_AUTH"),
    (49, "INVALID_CREDENTIALS"),
    (50, "INSUFFICIENT_ACCESS"),
    (51, "BUSY"),
    (52, "UNAVAILABLE"),
    (53, "UNWILLING_TO_PERFORM"),
    (54, "LOOP_DETECT"),
    (64, "NAMING_VIOLATION"),
    (65, "OBJECT_CLASS_VIOLATION"),
    (66, "NOT_ALLOWED_ON_NONLEAF"),
    (67, "NOT_ALLOWED_ON_RDN"),
    (68, "ALREADY_EXISTS"),
    (69, "NO_OBJECT_CLASS_MODS"),
    (70, "RESULTS_TOO_LARGE"),
    (80, "OTHER"),
    (81, "SERVER_DOWN"),
    (82, "LOCAL_ERROR"),
    (83, "ENCODING_ERROR"),
    (84, "DECODING_ERROR"),
    (85, "TIMEOUT"),
    (86, "AUTH_UNKNOWN"),
    (87, "FILTER_ERROR"),
    (88, "USER_CANCELLED"),
    (89, "PARAM_ERROR"),
    (90, "NO_MEMORY"),
]


def test_version_and_author(ldap_module):
    assert ldap_module.__version__ == "LDAPMODULE_VERSION"
    assert isinstance(ldap_module.__author__, str) and ldap_module.__author__
    assert ldap_module.__doc__ is None


@pytest.mark.parametrize("name,value", FIRST + LAST)
def test_integer_constants(ldap_module, name, value):
    got = getattr(ldap_module, name)
    assert type(got) is int and got == value


def test_constants_are_bound_in_table_order(ldap_module):
    names = [n for n in vars(ldap_module) if n in dict(FIRST + RESULT_TYPES + LAST)]
    expected = [n for n, _ in FIRST + RESULT_TYPES + LAST]
    assert names == expected
    keys = list(vars(ldap_module))
    # version first, then the maps, the constants, __author__, the
    # exceptions and the functions last
    assert (
        keys.index("__version__")
        < keys.index("_reverse")
        < keys.index("_forward")
        < keys.index("PORT")
    )
    assert (
        keys.index("URL_ERR_MEM")
        < keys.index("__author__")
        < keys.index("LDAPError")
        < keys.index("error")
        < keys.index("SUCCESS")
        < keys.index("NO_MEMORY")
        < keys.index("open")
    )
    assert keys[-len(FUNCTIONS) :] == FUNCTIONS[: len(keys)] or keys.index("open") < keys.index(
        "dn2ufn"
    ) < keys.index("explode_dn") < keys.index("is_ldap_url")


@pytest.mark.parametrize("name,code", RESULT_TYPES)
def test_result_type_names_and_maps(ldap_module, name, code):
    value = getattr(ldap_module, name)
    assert value == name
    assert ldap_module._forward[name] == code
    # the very object bound as the attribute serves both maps
    assert ldap_module._reverse[code] is value
    assert [k for k in ldap_module._forward if k == name][0] is value


def test_maps_contents(ldap_module):
    assert ldap_module._reverse[0] is None
    assert len(ldap_module._reverse) == 9 and len(ldap_module._forward) == 8
    assert -1 not in ldap_module._reverse
    assert -1 not in ldap_module._forward.values()
    assert ldap_module.RES_ANY == -1


def test_error_base_class(ldap_module):
    assert ldap_module.error is ldap_module.LDAPError
    assert ldap_module.LDAPError.__module__ == "ldap"
    assert ldap_module.LDAPError.__name__ == "LDAPError"
    assert ldap_module.LDAPError.__bases__ == (Exception,)


@pytest.mark.parametrize("code,name", ERROR_CLASSES)
def test_error_classes(ldap_module, code, name):
    cls = getattr(ldap_module, name)
    assert cls.__bases__ == (ldap_module.LDAPError,)
    assert cls.__module__ == "ldap" and cls.__name__ == name


def test_error_classes_are_distinct(ldap_module):
    classes = [getattr(ldap_module, n) for _, n in ERROR_CLASSES]
    assert len(set(classes)) == 46
    assert not issubclass(ldap_module.OPERATIONS_ERROR, ldap_module.SUCCESS)
    assert not issubclass(ldap_module.NO_MEMORY, ldap_module.PARAM_ERROR)
    # no constant or class shares a name with a module function
    for f in FUNCTIONS:
        assert callable(getattr(ldap_module, f))
        assert f not in dict(FIRST + LAST + RESULT_TYPES)


@pytest.mark.parametrize(
    "name,first_line",
    [
        ("open", "open(host [,port=PORT]) -> LDAPObject"),
        ("dn2ufn", "dn2ufn(dn) -> string"),
        ("explode_dn", "explode_dn(dn [, notypes=0]) -> list"),
        ("is_ldap_url", "is_ldap_url(url) -> int"),
    ],
)
def test_function_doc_strings(ldap_module, name, first_line):
    doc = getattr(ldap_module, name).__doc__
    lines = doc.split("\n")
    assert lines[0] == first_line and lines[1] == ""
    assert lines[2].startswith("\t")


@pytest.mark.parametrize(
    "dn,notypes,expected",
    [
        ("cn=Bob, c=US", 0, ["cn=Bob", "c=US"]),
        ("cn=Bob,c=US", 1, ["Bob", "US"]),
        (
            "uid=alice,ou=people,dc=example,dc=com",
            0,
            ["uid=alice", "ou=people", "dc=example", "dc=com"],
        ),
        # values come back as libldap escapes them
        ("cn=a\\,b,o=x", 1, ["a\\2Cb", "x"]),
        ("cn=J\u00fcrgen,o=x", 1, ["J\\C3\\BCrgen", "x"]),
        ("", 0, []),
        (b"cn=Bob,c=US", 0, ["cn=Bob", "c=US"]),
        ("cn=Bob,c=US", 7, ["Bob", "US"]),  # any non-zero int means no types
    ],
)
def test_explode_dn(ldap_module, dn, notypes, expected):
    assert ldap_module.explode_dn(dn, notypes) == expected


def test_explode_dn_default_notypes(ldap_module):
    assert ldap_module.explode_dn("cn=a,o=b") == ldap_module.explode_dn("cn=a,o=b", 0)


@pytest.mark.parametrize("function", ["explode_dn", "dn2ufn"])
@pytest.mark.parametrize("bad", ["not a dn", "cn=a,,o=b", "=x"])
def test_bad_dn_raises_errno_pair(ldap_module, function, bad):
    with pytest.raises(ldap_module.LDAPError) as info:
        getattr(ldap_module, function)(bad)
    assert type(info.value) is ldap_module.LDAPError
    assert info.value.args == (errno.EINVAL, "Invalid argument")


@pytest.mark.parametrize(
    "dn,ufn",
    [
        ("cn=Babs Jensen,ou=people,o=Example,c=US", "Babs Jensen, people, Example, US"),
        ("", ""),
    ],
)
def test_dn2ufn(ldap_module, dn, ufn):
    assert ldap_module.dn2ufn(dn) == ufn


@pytest.mark.parametrize(
    "url,expected",
    [
        ("ldap://host/dc=x", True),
        ("ldaps://host:636/", True),
        ("ldapi://%2Ftmp%2Fs/", True),
        ("http://host/", False),
        ("ldap", False),
        ("", False),
    ],
)
def test_is_ldap_url(ldap_module, url, expected):
    got = ldap_module.is_ldap_url(url)
    assert type(got) is int and bool(got) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.explode_dn(dn="cn=a"),
        lambda m: m.dn2ufn(dn="cn=a"),
        lambda m: m.is_ldap_url(url="ldap://x"),
        lambda m: m.open(host="127.0.0.1"),
        lambda m: m.explode_dn(),
        lambda m: m.explode_dn(5),
        lambda m: m.explode_dn("cn=a", "x"),
        lambda m: m.dn2ufn(None),
        lambda m: m.is_ldap_url("a", "b"),
        lambda m: m.open(),
        lambda m: m.open(5),
        lambda m: m.open("127.0.0.1", "389"),
    ],
)
def test_bad_arguments_raise_type_error(ldap_module, call):
    with pytest.raises(TypeError):
        call(ldap_module)


def test_text_with_nul_is_refused(ldap_module):
    with pytest.raises(ValueError):
        ldap_module.explode_dn("cn=a\0b,o=x")


def test_rebinding_attributes_changes_nothing_inside(ldap_module, conn):
    """The module keeps its own references to its maps and classes."""
    saved = ldap_module.NO_SUCH_OBJECT, ldap_module._reverse
    try:
        ldap_module.NO_SUCH_OBJECT = KeyError
        ldap_module._reverse = {}
        with pytest.raises(saved[0]):
            conn.delete_s("cn=nobody,dc=example,dc=com")
        msgid = conn.search("dc=example,dc=com", 0, "(objectClass=*)")
        assert conn.result(msgid, 1)[0] == "RES_SEARCH_RESULT"
    finally:
        ldap_module.NO_SUCH_OBJECT, ldap_module._reverse = saved


def test_reverse_map_entries_are_consulted(ldap_module, conn):
    saved = ldap_module._reverse[0x65]
    try:
        ldap_module._reverse[0x65] = "renamed"
        msgid = conn.search("dc=example,dc=com", 0, "(objectClass=*)")
        assert conn.result(msgid, 1)[0] == "renamed"
        del ldap_module._reverse[0x65]
        msgid = conn.search("dc=example,dc=com", 0, "(objectClass=*)")
        assert conn.result(msgid, 1)[0] == 0x65  # no name: the plain int
    finally:
        ldap_module._reverse[0x65] = saved
