"""Session attributes of a connection and its text form (repr)."""

import threading

import pytest
from api_names import METHODS, SESSION_ATTRIBUTES

FRESH = (
    "<LDAP {lberoptions:0, deref:DEREF_NEVER, timelimit:0 (NO_LIMIT), "
    "sizelimit:0 (NO_LIMIT), errno:0, error:None, matched:None, "
    "refhoplimit:5, options:< OPT_REFERRALS >}>"
)

READ_ONLY = ["errno", "error", "matched", "valid"]


def test_fresh_connection(ldap_module, anon):
    values = {name: getattr(anon, name) for name in SESSION_ATTRIBUTES}
    assert values == {
        "lberoptions": 0,
        "deref": ldap_module.DEREF_NEVER,
        "timelimit": 0,
        "sizelimit": 0,
        "errno": 0,
        "error": None,
        "matched": None,
        "refhoplimit": 5,
        "options": ldap_module.OPT_REFERRALS,
        "valid": 1,
    }
    assert repr(anon) == FRESH
    assert str(anon) == FRESH


@pytest.mark.parametrize(
    "name, value",
    [
        ("lberoptions", 0),
        ("lberoptions", 127),
        ("deref", 3),
        ("deref", 7),
        ("deref", 2147483647),
        ("timelimit", 0),
        ("timelimit", 30),
        ("timelimit", 2147483647),
        ("sizelimit", 0),
        ("sizelimit", 2),
        ("refhoplimit", 0),
        ("refhoplimit", 2147483647),
        ("options", 0),
        ("options", 1),
        ("options", 2),
        ("options", 3),
        ("options", 4),
    ],
)
def test_writable_values_read_back(anon, name, value):
    setattr(anon, name, value)
    assert getattr(anon, name) == value


def test_bool_and_index_values_count_as_integers(anon):
    class Three:
        def __index__(self):
            return 3

    anon.timelimit = True
    assert anon.timelimit == 1
    anon.sizelimit = Three()
    assert anon.sizelimit == 3


@pytest.mark.parametrize(
    "name, value",
    [
        ("lberoptions", 128),
        ("lberoptions", -1),
        ("deref", -1),
        ("timelimit", -1),
        ("sizelimit", -2147483648),
        ("refhoplimit", -1),
        ("options", 5),
        ("options", 6),
        ("options", -1),
    ],
)
def test_out_of_range_leaves_the_value(anon, name, value):
    before = getattr(anon, name)
    with pytest.raises(ValueError) as info:
        setattr(anon, name, value)
    assert info.value.args == ("value out of range",)
    assert getattr(anon, name) == before


@pytest.mark.parametrize("name", READ_ONLY)
@pytest.mark.parametrize("value", [1, "text", None])
def test_read_only_names(anon, name, value):
    with pytest.raises(AttributeError) as info:
        setattr(anon, name, value)
    assert info.value.args == ("read-only attribute",)


@pytest.mark.parametrize("name", READ_ONLY)
def test_deleting_read_only_names(anon, name):
    with pytest.raises(AttributeError) as info:
        delattr(anon, name)
    assert info.value.args == ("read-only attribute",)


@pytest.mark.parametrize(
    "action",
    [
        lambda l: setattr(l, "timelimit", "5"),
        lambda l: setattr(l, "timelimit", 1.5),
        lambda l: setattr(l, "sizelimit", None),
        lambda l: setattr(l, "deref", 2**40),  # beyond a C int
        lambda l: setattr(l, "no_such_field", "x"),
        lambda l: delattr(l, "timelimit"),
        lambda l: delattr(l, "no_such_field"),
    ],
)
def test_values_that_are_not_integers(anon, action):
    with pytest.raises(TypeError) as info:
        action(anon)
    assert info.value.args == ("expected integer",)
    assert anon.timelimit == 0 and anon.deref == 0


@pytest.mark.parametrize(
    "name", ["no_such_field", "Timelimit", "TIMELIMIT", "timelimit ", "search_s", "__doc__"]
)
def test_other_names_cannot_be_set(anon, name):
    with pytest.raises(NameError) as info:
        setattr(anon, name, 1)
    assert info.value.args == ("cannot set that field",)
    assert anon.timelimit == 0


def test_methods_are_bound_and_other_names_unknown(anon):
    for name in METHODS:
        method = getattr(anon, name)
        assert method.__self__ is anon and method.__name__ == name
    for name in ["no_such_thing", "Valid", "Errno", "search_S"]:
        with pytest.raises(AttributeError):
            getattr(anon, name)


@pytest.mark.parametrize(
    "settings, part",
    [
        ({"deref": 7}, "deref:*illegal*,"),
        ({"deref": 1}, "deref:DEREF_SEARCHING,"),
        ({"deref": 2}, "deref:DEREF_FINDING,"),
        ({"deref": 3}, "deref:DEREF_ALWAYS,"),
        ({"timelimit": 7}, "timelimit:7, sizelimit:0 (NO_LIMIT),"),
        ({"sizelimit": 9}, "timelimit:0 (NO_LIMIT), sizelimit:9, errno"),
        ({"options": 0}, "options:< >}>"),
        ({"options": 1}, "options:< >}>"),
        ({"options": 3}, "options:< OPT_REFERRALS >}>"),
        ({"options": 4}, "options:< OPT_RESTART >}>"),
        ({"lberoptions": 127, "refhoplimit": 0}, "{lberoptions:127, deref"),
        ({"refhoplimit": 12}, "refhoplimit:12, options"),
    ],
)
def test_text_form_parts(anon, settings, part):
    for name, value in settings.items():
        setattr(anon, name, value)
    assert part in repr(anon)
    assert repr(anon).startswith("<LDAP {") and repr(anon).endswith(">}>")


def test_error_state_after_a_failure(ldap_module, anon, slapd):
    missing = "ou=nowhere," + slapd.suffix
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        anon.search_s(missing, ldap_module.SCOPE_BASE, "(objectClass=*)")
    assert anon.errno == 32  # noSuchObject
    assert anon.matched == slapd.suffix
    assert anon.error is None
    text = repr(anon)
    assert "errno:32, error:None, matched:'%s'," % slapd.suffix in text
    # success clears it again
    anon.search_s(slapd.suffix, ldap_module.SCOPE_BASE, "(objectClass=*)")
    assert (anon.errno, anon.error, anon.matched) == (0, None, None)
    assert "errno:0, error:None, matched:None," in repr(anon)


def test_error_text_from_the_server(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, [("objectClass", ["person"]), ("cn", "e1"), ("sn", "x")])
    with pytest.raises(ldap_module.UNDEFINED_TYPE) as info:
        conn.modify_s(dn, [(ldap_module.MOD_ADD, "noSuchAttributeType", b"v")])
    text = info.value.args[0]["info"]
    assert text and conn.error == text
    assert conn.errno == 17  # undefinedAttributeType
    assert "error:'%s'," % text in repr(conn)


def test_long_matched_dn_is_not_cut(ldap_module, conn, subtree):
    # a matched DN far longer than any fixed buffer would hold: 20 levels
    long_dn = subtree
    for level in range(20):
        long_dn = "cn=%02d%s,%s" % (level, "x" * 240, long_dn)
        conn.add_s(
            long_dn,
            [("objectClass", ["person"]), ("cn", long_dn[3 : long_dn.index(",")]), ("sn", "x")],
        )
    assert len(long_dn) > 4096
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.search_s("cn=missing," + long_dn, ldap_module.SCOPE_BASE, "(objectClass=*)")
    assert conn.matched == long_dn
    text = repr(conn)
    assert "matched:'%s', refhoplimit:5" % long_dn in text
    assert text.endswith("options:< OPT_REFERRALS >}>")


def test_values_are_per_connection(ldap_module, slapd):
    a = ldap_module.open(slapd.host, slapd.port)
    b = ldap_module.open(slapd.host, slapd.port)
    a.timelimit, a.refhoplimit, a.lberoptions, a.options = 9, 2, 5, 4
    assert (b.timelimit, b.refhoplimit, b.lberoptions, b.options) == (0, 5, 0, 2)
    assert repr(b) == FRESH
    a.unbind_s()
    b.unbind_s()


def test_limits_reach_the_server(ldap_module, anon, slapd):
    people = "ou=people," + slapd.suffix
    anon.sizelimit = 2
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED):
        anon.search_s(people, ldap_module.SCOPE_ONELEVEL, "(objectClass=*)")
    anon.sizelimit = 0
    assert len(anon.search_s(people, ldap_module.SCOPE_ONELEVEL, "(objectClass=*)")) >= 3


def test_after_unbind(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    l.timelimit = 5
    l.unbind_s()
    assert l.valid == 0
    for name in SESSION_ATTRIBUTES[:-1]:
        with pytest.raises(ldap_module.LDAPError) as info:
            getattr(l, name)
        assert info.value.args == ("LDAP connection invalid",)
    with pytest.raises(ldap_module.LDAPError) as info:
        l.timelimit = 1
    assert info.value.args == ("LDAP connection invalid",)
    # the checks that need no session come first, as before
    with pytest.raises(AttributeError):
        l.errno = 1
    with pytest.raises(ValueError):
        l.timelimit = -1
    with pytest.raises(NameError):
        l.other = 1
    assert repr(l) == "<LDAP (unbound)>"
    assert l.search_s.__self__ is l


def test_attributes_beside_a_busy_connection(ldap_module, slapd):
    """Reads and writes from another thread wait for the call in progress."""
    l = ldap_module.open(slapd.host, slapd.port)
    stop = threading.Event()
    failures = []

    def searcher():
        try:
            while not stop.is_set():
                l.search_s(slapd.suffix, ldap_module.SCOPE_SUBTREE, "(objectClass=*)", ["1.1"])
        except Exception as exc:  # pragma: no cover - reported below
            failures.append(exc)

    t = threading.Thread(target=searcher)
    t.start()
    try:
        for _ in range(300):
            l.sizelimit = 0
            assert l.sizelimit == 0
            assert l.errno == 0
            assert repr(l).startswith("<LDAP {lberoptions:0")
    finally:
        stop.set()
        t.join(60)
    assert not t.is_alive() and failures == []
    l.unbind_s()
