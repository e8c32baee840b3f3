"""Attribute-name lists and modification lists: their shapes, their errors,
and the strings they borrow."""

import sys

import pytest


class FreshStrings:
    """A sequence whose every item access makes a new string."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return "".join(list(self.items[i]))


def type_error_value(call):
    with pytest.raises(TypeError) as info:
        call()
    return info.value.args


@pytest.mark.parametrize(
    "attrlist,expected",
    [
        ("cn", ("expected *list* of strings, not a string", "cn")),
        (b"cn", ("expected *list* of strings, not a string", b"cn")),
        (5, ("expected list of strings or None", 5)),
        ({"cn": 1}, ("expected list of strings or None", {"cn": 1})),
        (["cn", 5], ("expected string in list", 5)),
        (["cn", None], ("expected string in list", None)),
    ],
)
@pytest.mark.parametrize("method", ["search", "search_s", "search_st"])
def test_attribute_list_errors(conn, slapd, method, attrlist, expected):
    args = type_error_value(
        lambda: getattr(conn, method)(slapd.suffix, 0, "(objectClass=*)", attrlist)
    )
    assert args == expected
    assert args[1] is expected[1] or args[1] == expected[1]


@pytest.mark.parametrize(
    "attrlist,keys",
    [
        (None, {"objectClass", "dc", "o"}),
        (["dc"], {"dc"}),
        (("dc", "o"), {"dc", "o"}),
        ([b"o"], {"o"}),
        (FreshStrings("dc", "o"), {"dc", "o"}),
        ([], {"objectClass", "dc", "o"}),  # no names asks for all of them
    ],
)
def test_attribute_lists_accepted(conn, slapd, attrlist, keys):
    ((dn, attrs),) = conn.search_s(slapd.suffix, 0, "(objectClass=*)", attrlist)
    assert set(attrs) == keys


def nul_error(call):
    with pytest.raises(ValueError) as info:
        call()
    return str(info.value)


def dn_nul_error(conn, slapd):
    return nul_error(lambda: conn.search_s("dc=a\0" + slapd.suffix, 0, "(objectClass=*)"))


# An attribute type with a NUL inside, in the places a caller can give one.
NUL_TYPES = [
    pytest.param(t, id=repr(t)) for t in ("cn\0junk", b"cn\0junk", "userPassword\0", "\0cn")
]
# Each call gets the bad type as a name in an attribute list.
ATTRLIST_CALLS = {
    "search": lambda c, base, t: c.search(base, 0, "(objectClass=*)", ["dc", t]),
    "search_s": lambda c, base, t: c.search_s(base, 0, "(objectClass=*)", [t]),
    "search_st": lambda c, base, t: c.search_st(base, 0, "(objectClass=*)", ("dc", t), 0, 30),
    "ufn_search_s": lambda c, base, t: c.ufn_search_s("x", [t]),
}


@pytest.mark.parametrize("bad", NUL_TYPES)
@pytest.mark.parametrize("method", sorted(ATTRLIST_CALLS))
def test_nul_in_attribute_list_refused(conn, slapd, method, bad):
    expected = dn_nul_error(conn, slapd)
    assert nul_error(lambda: ATTRLIST_CALLS[method](conn, slapd.suffix, bad)) == expected
    # The connection is untouched: nothing was sent, the next search works.
    assert conn.search_s(slapd.suffix, 0, "(objectClass=*)", ["dc"])[0][1] == {"dc": [b"example"]}


@pytest.mark.parametrize("bad", NUL_TYPES)
@pytest.mark.parametrize("method", ["add", "add_s"])
def test_nul_in_added_type_refused(conn, slapd, unique_dn, method, bad):
    dn = unique_dn()
    modlist = [("objectClass", [b"device"]), ("cn", [b"e1"]), (bad, [b"probe"])]
    assert nul_error(lambda: getattr(conn, method)(dn, modlist)) == dn_nul_error(conn, slapd)
    assert list(slapd.ldapsearch(dn.split(",", 1)[1], scope="one")) == []


@pytest.mark.parametrize("bad", NUL_TYPES)
@pytest.mark.parametrize("method", ["modify", "modify_s"])
def test_nul_in_modified_type_refused(ldap_module, conn, slapd, unique_dn, method, bad):
    dn = unique_dn()
    before = {"cn": [b"e1"], "sn": [b"x"], "userPassword": [b"old"]}
    conn.add_s(dn, [("objectClass", "person")] + sorted(before.items()))
    modlist = [(ldap_module.MOD_REPLACE, "sn", [b"y"]), (ldap_module.MOD_REPLACE, bad, [b"new"])]
    assert nul_error(lambda: getattr(conn, method)(dn, modlist)) == dn_nul_error(conn, slapd)
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base", attrs=sorted(before))
    assert attrs == before


@pytest.mark.parametrize(
    "no_op,modlist,expected",
    [
        (False, 5, ("expected list of tuples", 5)),
        (False, None, ("expected list of tuples", None)),
        (False, [(2, "cn", 5)], ("expected a string or a list of strings", 5)),
        (False, [(2, "cn", {"x": 1})], ("expected a string or a list of strings", {"x": 1})),
        (False, [(0, "cn", ["a", 5])], ("expected a string in the list", 5)),
        (True, [("cn", ["a"]), ("sn", ["b", 5])], ("expected a string in the list", 5)),
        (True, [("cn", 3.5)], ("expected a string or a list of strings", 3.5)),
    ],
)
def test_modification_list_errors(conn, unique_dn, no_op, modlist, expected):
    method = conn.add_s if no_op else conn.modify_s
    assert type_error_value(lambda: method(unique_dn(), modlist)) == expected


@pytest.mark.parametrize(
    "no_op,modlist",
    [
        (True, [(0, "cn", "a")]),  # add takes (type, values)
        (False, [("cn", "a")]),  # modify takes (op, type, values)
        (False, ["abc"]),
        (False, "abc"),  # a string's first item is no tuple
        (False, [("x", "cn", "a")]),
        (False, [(0, 5, "a")]),
        (True, [["cn", "a"]]),
    ],
)
def test_modification_tuple_shapes_refused(conn, unique_dn, no_op, modlist):
    method = conn.add_s if no_op else conn.modify_s
    with pytest.raises(TypeError):
        method(unique_dn(), modlist)


def test_empty_string_is_an_empty_modification_list(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, [("objectClass", "person"), ("cn", "e1"), ("sn", "x")])
    try:
        conn.modify_s(dn, "")  # no TypeError: nothing to convert
    except ldap_module.LDAPError:
        pass  # whatever the server makes of no modifications


def test_unknown_operation_goes_to_the_server(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, [("objectClass", "person"), ("cn", "e1"), ("sn", "x")])
    with pytest.raises(ldap_module.LDAPError) as info:
        conn.modify_s(dn, [(7, "sn", "y")])
    assert not isinstance(info.value, TypeError)


@pytest.mark.parametrize(
    "values,stored",
    [
        ("x", [b"x"]),
        (b"x", [b"x"]),
        ("", None),
        (["a", b"b"], [b"a", b"b"]),
        (("a",), [b"a"]),
        (FreshStrings("p", "q"), [b"p", b"q"]),
    ],
)
def test_value_shapes(ldap_module, conn, slapd, unique_dn, values, stored):
    dn = unique_dn()
    conn.add_s(dn, [("objectClass", "inetOrgPerson"), ("cn", "e1"), ("sn", "x")])
    try:
        conn.modify_s(dn, [(ldap_module.MOD_REPLACE, "description", values)])
    except ldap_module.INVALID_SYNTAX:
        assert stored is None  # an empty value is sent, and refused
        return
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base", attrs=["description"])
    assert sorted(attrs["description"]) == stored


def test_delete_with_none_and_empty_list(ldap_module, conn, slapd, unique_dn):
    dn = unique_dn()
    conn.add_s(
        dn,
        [
            ("objectClass", "inetOrgPerson"),
            ("cn", "e1"),
            ("sn", "x"),
            ("description", ["a", "b"]),
            ("title", "t"),
        ],
    )
    conn.modify_s(
        dn, [(ldap_module.MOD_DELETE, "description", None), (ldap_module.MOD_DELETE, "title", [])]
    )
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base")
    assert "description" not in attrs and "title" not in attrs


def test_fresh_strings_in_add(conn, slapd, unique_dn):
    dn = unique_dn()
    conn.add_s(
        dn,
        [
            ("objectClass", FreshStrings("person")),
            ("cn", FreshStrings("e1")),
            ("sn", FreshStrings("Doe", "Roe")),
        ],
    )
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base")
    assert sorted(attrs["sn"]) == [b"Doe", b"Roe"]


def test_reference_counts_unchanged(ldap_module, conn, unique_dn):
    value = "".join(["ref", "count"])
    name = "".join(["descr", "iption"])
    modlist = [(ldap_module.MOD_ADD, name, [value])]
    attrlist = [name]
    dn = unique_dn()
    conn.add_s(dn, [("objectClass", "inetOrgPerson"), ("cn", "e1"), ("sn", "x")])
    before = [sys.getrefcount(o) for o in (value, name, modlist, attrlist)]
    for _ in range(20):
        conn.modify_s(dn, modlist)
        conn.modify_s(dn, [(ldap_module.MOD_DELETE, name, None)])
        conn.search_s(dn, 0, "(objectClass=*)", attrlist)
        with pytest.raises(TypeError):
            conn.modify_s(dn, [(ldap_module.MOD_ADD, name, [value, 5])])
        with pytest.raises(TypeError):
            conn.search_s(dn, 0, "(objectClass=*)", [name, 5])
    after = [sys.getrefcount(o) for o in (value, name, modlist, attrlist)]
    assert after == before
