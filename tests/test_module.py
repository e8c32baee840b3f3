"""The module frame: attributes, constants, result-type maps, exception
classes and the DN utilities."""

import errno

import ldap_header
import pytest
from api_names import CLIENT_CODES, ERROR_NAMES, FUNCTIONS

# The module's constants in the order it binds them. A bare name carries
# ldap.h's value of LDAP_<name>; a (name, value) pair is a classic number that
# ldap.h lacks or numbers otherwise.
FIRST = [
    "PORT",
    "VERSION1",
    "VERSION2",
    "VERSION",
    ("MAX_ATTR_LEN", 100),
    "TAG_MESSAGE",
    "TAG_MSGID",
    "REQ_BIND",
    "REQ_UNBIND",
    "REQ_SEARCH",
    "REQ_MODIFY",
    "REQ_ADD",
    "REQ_DELETE",
    "REQ_MODRDN",
    "REQ_COMPARE",
    "REQ_ABANDON",
    ("REQ_UNBIND_30", 0x62),
    ("REQ_DELETE_30", 0x6A),
    ("REQ_ABANDON_30", 0x70),
]
RESULT_TYPES = [
    "RES_BIND",
    "RES_SEARCH_ENTRY",
    "RES_SEARCH_RESULT",
    "RES_MODIFY",
    "RES_ADD",
    "RES_DELETE",
    "RES_MODRDN",
    "RES_COMPARE",
]
LAST = [
    "RES_ANY",
    "AUTH_NONE",
    "AUTH_SIMPLE",
    "AUTH_KRBV4",
    "AUTH_KRBV41",
    "AUTH_KRBV42",
    ("AUTH_SIMPLE_30", 0xA0),
    ("AUTH_KRBV41_30", 0xA1),
    ("AUTH_KRBV42_30", 0xA2),
    "FILTER_AND",
    "FILTER_OR",
    "FILTER_NOT",
    "FILTER_EQUALITY",
    "FILTER_SUBSTRINGS",
    "FILTER_GE",
    "FILTER_LE",
    "FILTER_PRESENT",
    "FILTER_APPROX",
    ("FILTER_PRESENT_30", 0xA7),
    "SUBSTRING_INITIAL",
    "SUBSTRING_ANY",
    "SUBSTRING_FINAL",
    ("SUBSTRING_INITIAL_30", 0xA0),
    ("SUBSTRING_ANY_30", 0xA1),
    ("SUBSTRING_FINAL_30", 0xA2),
    "SCOPE_BASE",
    "SCOPE_ONELEVEL",
    "SCOPE_SUBTREE",
    "MOD_ADD",
    "MOD_DELETE",
    "MOD_REPLACE",
    "MOD_BVALUES",
    ("DEFAULT_REFHOPLIMIT", 5),
    ("CACHE_BUCKETS", 31),
    ("CACHE_OPT_CACHENOERRS", 1),
    ("CACHE_OPT_CACHEALLERRS", 2),
    ("FILT_MAXSIZ", 1024),
    "DEREF_NEVER",
    "DEREF_SEARCHING",
    "DEREF_FINDING",
    "DEREF_ALWAYS",
    "NO_LIMIT",
    # bits of the session's options value, not libldap's option numbers
    ("OPT_REFERRALS", 2),
    ("OPT_RESTART", 4),
    ("URL_ERR_NOTLDAP", 1),
    ("URL_ERR_NODN", 2),
    ("URL_ERR_BADSCOPE", 3),
    ("URL_ERR_MEM", 4),
]
# Bound after all the others.
TLS = [
    "OPT_X_TLS_CACERTFILE",
    "OPT_X_TLS_CACERTDIR",
    "OPT_X_TLS_CERTFILE",
    "OPT_X_TLS_KEYFILE",
    "OPT_X_TLS_REQUIRE_CERT",
    "OPT_X_TLS_PACKAGE",
    "OPT_X_TLS_NEVER",
    "OPT_X_TLS_HARD",
    "OPT_X_TLS_DEMAND",
    "OPT_X_TLS_ALLOW",
    "OPT_X_TLS_TRY",
    "OPT_NETWORK_TIMEOUT",
    # the SASL options, bound after the TLS ones
    "OPT_X_SASL_SSF",
    "OPT_X_SASL_SECPROPS",
    "OPT_X_SASL_SSF_MIN",
    "OPT_X_SASL_SSF_MAX",
    "OPT_X_SASL_NOCANON",
    "OPT_X_SASL_USERNAME",
]


def name_of(row):
    return row if isinstance(row, str) else row[0]


INT_NAMES = [name_of(row) for row in FIRST + LAST + TLS]
CONSTANT_NAMES = [name_of(row) for row in FIRST + RESULT_TYPES + LAST]


@pytest.fixture(scope="module")
def ldap_h(tmp_path_factory):
    """ldap.h's value of LDAP_<name> for every name above (None: not defined)."""
    names = [name_of(row) for row in FIRST + RESULT_TYPES + LAST + TLS] + ERROR_NAMES
    return ldap_header.read(names, tmp_path_factory.mktemp("ldap_h"))


def expected_value(row, ldap_h):
    """ldap.h's number for a bare name, the classic number of a pair."""
    if isinstance(row, str):
        assert ldap_h[row] is not None, "ldap.h defines no LDAP_" + row
        return ldap_h[row]
    return row[1]


def test_version_and_author(ldap_module):
    assert ldap_module.__version__ == "LDAPMODULE_VERSION"
    assert isinstance(ldap_module.__author__, str) and ldap_module.__author__
    # help(_ldap) has a description to show.
    assert ldap_module.__doc__.startswith("LDAP directory access over OpenLDAP's libldap.\n\n")


@pytest.mark.parametrize("row", FIRST + LAST + TLS, ids=name_of)
def test_integer_constants(ldap_module, ldap_h, row):
    got = getattr(ldap_module, name_of(row))
    assert type(got) is int and got == expected_value(row, ldap_h)


@pytest.mark.parametrize("row", [r for r in FIRST + LAST if not isinstance(r, str)], ids=name_of)
def test_classic_numbers_are_not_in_ldap_h(ldap_h, row):
    """A number typed by hand is one ldap.h cannot give."""
    name, value = row
    assert ldap_h[name] is None or ldap_h[name] != value


def test_constants_are_bound_in_table_order(ldap_module):
    names = [n for n in vars(ldap_module) if n in set(CONSTANT_NAMES + TLS)]
    assert names == CONSTANT_NAMES + TLS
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


@pytest.mark.parametrize("name", RESULT_TYPES)
def test_result_type_names_and_maps(ldap_module, ldap_h, name):
    code = expected_value(name, ldap_h)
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


@pytest.mark.parametrize("name", ERROR_NAMES)
def test_error_classes(ldap_module, name):
    cls = getattr(ldap_module, name)
    assert cls.__bases__ == (ldap_module.LDAPError,)
    assert cls.__module__ == "ldap" and cls.__name__ == name


def test_error_classes_are_made_in_table_order(ldap_module):
    names = [n for n in vars(ldap_module) if n in set(ERROR_NAMES)]
    assert names == ERROR_NAMES


@pytest.mark.parametrize("name,code", CLIENT_CODES)
def test_client_codes_keep_the_classic_numbers(ldap_h, name, code):
    assert ldap_h[name] == 80 - code


def test_error_classes_are_distinct(ldap_module):
    classes = [getattr(ldap_module, n) for n in ERROR_NAMES]
    assert len(set(classes)) == len(ERROR_NAMES) == 58
    assert not issubclass(ldap_module.OPERATIONS_ERROR, ldap_module.SUCCESS)
    assert not issubclass(ldap_module.NO_MEMORY, ldap_module.PARAM_ERROR)
    # no constant or class shares a name with a module function
    for f in FUNCTIONS:
        assert callable(getattr(ldap_module, f))
        assert f not in CONSTANT_NAMES + TLS


def error_code(name, ldap_h):
    return dict(CLIENT_CODES).get(name, ldap_h[name])


def test_error_classes_are_made_in_the_order_of_their_codes(ldap_h):
    codes = [error_code(name, ldap_h) for name in ERROR_NAMES]
    assert None not in codes
    assert codes == sorted(set(codes))
    # every LDAPv3 result code has a class (RFC 4511 4.1.9, with Cancel's,
    # assertion's and proxied authorization's)
    v3 = set(range(0, 9)) | set(range(10, 15)) | set(range(16, 22)) | {32, 33, 34, 36}
    v3 |= set(range(48, 55)) | set(range(64, 70)) | {71, 80} | set(range(118, 124))
    assert v3 <= set(codes)


# SUCCESS cannot be made a failure, and NO_MEMORY raises MemoryError.
@pytest.mark.parametrize("name", [n for n in ERROR_NAMES if n not in ("SUCCESS", "NO_MEMORY")])
def test_each_result_code_raises_its_class(ldap_module, ldap_h, anon, name):
    m = ldap_module
    if not hasattr(m, "_inject_fault"):
        pytest.skip("not a fault-injection build")
    m._clear_faults()
    try:
        m._inject_fault("delete", error_code(name, ldap_h))
        with pytest.raises(m.LDAPError) as info:
            anon.delete_s("cn=nobody,dc=example,dc=com")
    finally:
        m._clear_faults()
    assert type(info.value) is getattr(m, name)
    assert info.value.args[0]["desc"]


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
