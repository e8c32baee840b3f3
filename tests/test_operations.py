"""Directory operations against the real server, both forms, checked with
ldapsearch where the module wrote something."""

import pytest


def person(cn, sn="Doe", **more):
    mods = [("objectClass", ["person"]), ("cn", cn), ("sn", sn)]
    mods += [(k, v) for k, v in more.items()]
    return mods


def wait(conn, msgid):
    """The result of one asynchronous request."""
    return conn.result(msgid, 1, 10.0)


def test_add_both_forms(conn, slapd, unique_dn):
    a, b = unique_dn(), unique_dn()
    assert conn.add_s(a, person("e1", description="first")) is None
    msgid = conn.add(b, person("e2", sn=[b"Roe", "Poe"]))
    assert type(msgid) is int and msgid > 0
    assert wait(conn, msgid) == ("RES_ADD", [])
    ((dn, attrs),) = slapd.ldapsearch(a, scope="base")
    assert attrs["description"] == [b"first"]
    ((dn, attrs),) = slapd.ldapsearch(b, scope="base")
    assert sorted(attrs["sn"]) == [b"Poe", b"Roe"]


def test_add_refused_raises_both_forms(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, person("e1"))
    with pytest.raises(ldap_module.ALREADY_EXISTS):
        conn.add_s(dn, person("e1"))
    # a refused asynchronous add is no longer reported as success
    with pytest.raises(ldap_module.ALREADY_EXISTS):
        wait(conn, conn.add(dn, person("e1")))


def test_modify_both_forms(ldap_module, conn, slapd, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, person("e1", description="d", telephoneNumber=["1", "2"]))
    conn.modify_s(
        dn,
        [
            (ldap_module.MOD_REPLACE, "description", "new"),
            (ldap_module.MOD_ADD, "seeAlso", [b"cn=x", "cn=y"]),
            (ldap_module.MOD_DELETE, "telephoneNumber", "1"),
        ],
    )
    assert wait(conn, conn.modify(dn, [(ldap_module.MOD_DELETE, "seeAlso", None)])) == (
        "RES_MODIFY",
        [],
    )
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base")
    assert attrs["description"] == [b"new"]
    assert attrs["telephoneNumber"] == [b"2"]
    assert "seeAlso" not in attrs


def test_modify_refused(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, person("e1"))
    with pytest.raises(ldap_module.NO_SUCH_ATTRIBUTE):
        conn.modify_s(dn, [(ldap_module.MOD_DELETE, "description", "x")])
    with pytest.raises(ldap_module.UNDEFINED_TYPE):
        wait(conn, conn.modify(dn, [(ldap_module.MOD_ADD, "noSuchType", "x")]))


def test_empty_modification_list_reaches_the_server(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, person("e1"))
    # the server, not the module, decides what an empty modify means
    try:
        conn.modify_s(dn, [])
    except ldap_module.LDAPError as e:
        assert "desc" in e.args[0]


def test_values_with_nul_bytes_kept_whole(ldap_module, conn, slapd, unique_dn):
    dn = unique_dn()
    photo = b"\x00\xffJFIF\x00\x00tail\x00"
    conn.add_s(
        dn, [("objectClass", ["inetOrgPerson"]), ("cn", "e1"), ("sn", "x"), ("jpegPhoto", photo)]
    )
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base", attrs=["jpegPhoto"])
    assert attrs["jpegPhoto"] == [photo]
    ((_, attrs),) = conn.search_s(dn, 0, "(objectClass=*)", ["jpegPhoto"])
    assert attrs["jpegPhoto"] == [photo]
    conn.modify_s(dn, [(ldap_module.MOD_REPLACE, "jpegPhoto", [b"\x00", b"a\x00b"])])
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base", attrs=["jpegPhoto"])
    assert sorted(attrs["jpegPhoto"]) == [b"\x00", b"a\x00b"]


def test_delete_both_forms(ldap_module, conn, slapd, unique_dn):
    a, b = unique_dn(), unique_dn()
    conn.add_s(a, person("e1"))
    conn.add_s(b, person("e2"))
    assert conn.delete_s(a) is None
    assert wait(conn, conn.delete(b)) == ("RES_DELETE", [])
    assert not slapd.exists(a) and not slapd.exists(b)
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.delete_s(a)
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        wait(conn, conn.delete(a))


def test_delete_nonleaf_refused(ldap_module, conn, subtree, unique_dn):
    conn.add_s(unique_dn(), person("e1"))
    with pytest.raises(ldap_module.NOT_ALLOWED_ON_NONLEAF):
        conn.delete_s(subtree)


@pytest.mark.parametrize("form", ["sync", "async"])
@pytest.mark.parametrize("delold,kept", [((), False), ((1,), False), ((0,), True)])
def test_modrdn(conn, slapd, subtree, unique_dn, form, delold, kept):
    dn = unique_dn()
    conn.add_s(dn, person(dn.split(",")[0][3:]))
    if form == "sync":
        assert conn.modrdn_s(dn, "cn=renamed", *delold) is None
    else:
        assert wait(conn, conn.modrdn(dn, "cn=renamed", *delold)) == ("RES_MODRDN", [])
    assert not slapd.exists(dn)
    ((_, attrs),) = slapd.ldapsearch("cn=renamed," + subtree, scope="base")
    old = dn.split(",")[0][3:].encode()
    assert (old in attrs["cn"]) == kept
    assert b"renamed" in attrs["cn"]


def test_modrdn_refused(ldap_module, conn, unique_dn):
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.modrdn_s(unique_dn(), "cn=x")


def test_compare(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(
        dn,
        [
            ("objectClass", ["inetOrgPerson"]),
            ("cn", "e1"),
            ("sn", "Doe"),
            ("userPassword", b"a\x00b"),
        ],
    )
    assert conn.compare_s(dn, "sn", "Doe") == 1
    assert conn.compare_s(dn, "sn", b"Roe") == 0
    # an octet-string value with a NUL inside is compared whole
    assert conn.compare_s(dn, "userPassword", b"a\x00b") == 1
    assert conn.compare_s(dn, "userPassword", b"a") == 0
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.compare_s(dn + "x", "sn", "Doe")
    with pytest.raises(ldap_module.UNDEFINED_TYPE):
        conn.compare_s(dn, "noSuchType", "x")
    # the asynchronous outcome comes from result() as its class
    with pytest.raises(ldap_module.COMPARE_TRUE):
        wait(conn, conn.compare(dn, "sn", "Doe"))
    with pytest.raises(ldap_module.COMPARE_FALSE):
        wait(conn, conn.compare(dn, "sn", "Roe"))


def test_binds(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    assert l.simple_bind_s(None, None) is None
    assert l.simple_bind_s("uid=alice,ou=people," + slapd.suffix, "alice-secret") is None
    assert l.bind_s(slapd.root_dn, slapd.root_pw, ldap_module.AUTH_SIMPLE) is None
    assert wait(l, l.simple_bind("uid=bob,ou=people," + slapd.suffix, "bob-secret")) == (
        "RES_BIND",
        [],
    )
    assert wait(l, l.bind(slapd.root_dn, slapd.root_pw, ldap_module.AUTH_SIMPLE)) == (
        "RES_BIND",
        [],
    )
    l.unbind_s()


def test_bind_refused(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    with pytest.raises(ldap_module.INVALID_CREDENTIALS) as info:
        l.simple_bind_s("uid=alice,ou=people," + slapd.suffix, "wrong")
    assert info.value.args[0]["desc"] == "Invalid credentials"
    assert "wrong" not in str(info.value)
    with pytest.raises(ldap_module.INVALID_CREDENTIALS):
        wait(l, l.bind(slapd.root_dn, "wrong", ldap_module.AUTH_SIMPLE))
    with pytest.raises(TypeError):
        l.bind_s(None, "x", ldap_module.AUTH_SIMPLE)


@pytest.mark.parametrize("method", ["AUTH_KRBV41", "AUTH_KRBV42", "AUTH_NONE"])
def test_other_bind_methods_unknown(ldap_module, slapd, method):
    l = ldap_module.open(slapd.host, slapd.port)
    with pytest.raises(ldap_module.AUTH_UNKNOWN):
        l.bind_s("", "", getattr(ldap_module, method))
    with pytest.raises(ldap_module.AUTH_UNKNOWN):
        l.bind("", "", getattr(ldap_module, method))
    l.simple_bind_s(None, None)  # still usable


def test_error_dict_from_real_refusal(ldap_module, conn, slapd, subtree):
    with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
        conn.delete_s("cn=a,ou=missing," + subtree)
    value = info.value.args[0]
    assert value["desc"] == "No such object"
    assert value["matched"] == subtree
    assert "info" not in value  # the server sent no text
    with pytest.raises(ldap_module.OBJECT_CLASS_VIOLATION) as info:
        conn.add_s("cn=a," + subtree, [("objectClass", ["person"]), ("cn", "a")])
    value = info.value.args[0]
    assert set(value) == {"desc", "info"}
    assert "sn" in value["info"]  # the server says what is missing


def test_insufficient_access_for_anonymous(ldap_module, anon, unique_dn):
    with pytest.raises(ldap_module.STRONG_AUTH_REQUIRED) as info:
        anon.add_s(unique_dn(), person("e1"))
    assert "info" in info.value.args[0]


def test_abandon(ldap_module, conn, slapd):
    msgid = conn.search(slapd.suffix, 2, "(objectClass=*)")
    assert conn.abandon(msgid) is None
    assert conn.result(msgid, 1, 0.3) == (None, None)
    assert conn.abandon(12345) is None  # unknown ids are harmless
    with pytest.raises(ldap_module.PARAM_ERROR):
        conn.abandon(-1)
    assert conn.search_s(slapd.suffix, 0, "(objectClass=*)")


def test_text_arguments_accept_str_and_bytes(ldap_module, conn, slapd, unique_dn):
    dn = unique_dn()
    conn.add_s(dn.encode(), [(b"objectClass", [b"person"]), (b"cn", b"e1"), ("sn", "J\u00fcrgen")])
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base")
    assert attrs["sn"] == ["J\u00fcrgen".encode()]
    assert conn.compare_s(dn, "sn", "J\u00fcrgen") == 1
    with pytest.raises(TypeError):
        conn.delete_s(5)
    with pytest.raises(ValueError):
        conn.delete_s("cn=a\0b")
