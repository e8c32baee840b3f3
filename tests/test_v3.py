"""The LDAPv3 forms: controls on every operation, response controls, ModifyDN
with a new superior, extended operations, Password Modify and Cancel, against
the real server. Control values are BER the tests encode themselves."""

import pytest
from fakeserver import ScriptedServer, result, search_entry

PAGED = "1.2.840.113556.1.4.319"
PRE_READ = "1.3.6.1.1.13.1"
POST_READ = "1.3.6.1.1.13.2"
ASSERTION = "1.3.6.1.1.12"
MANAGE_DSA_IT = "2.16.840.1.113730.3.4.2"
WHOAMI = "1.3.6.1.4.1.4203.1.11.3"
UNKNOWN = "1.3.6.1.4.1.99999.1"


def ber(tag, content):
    assert len(content) < 128
    return bytes([tag, len(content)]) + content


def ber_int(n):
    return ber(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big"))


def paged_value(size, cookie=b""):
    return ber(0x30, ber_int(size) + ber(0x04, cookie))


def paged_cookie(value):
    """The cookie of a paged results response value (short forms only)."""
    assert value[0] == 0x30
    inner = value[2:]
    assert inner[0] == 0x02
    inner = inner[2 + inner[1] :]
    assert inner[0] == 0x04
    return inner[2 : 2 + inner[1]]


def attr_list(*names):
    return ber(0x30, b"".join(ber(0x04, n.encode()) for n in names))


def equality_filter(attr, value):
    return ber(0xA3, ber(0x04, attr.encode()) + ber(0x04, value.encode()))


def person(cn, **more):
    mods = [("objectClass", ["person"]), ("cn", cn), ("sn", "Doe")]
    return mods + [(k, v) for k, v in more.items()]


def control(ctrls, oid):
    (found,) = [c for c in ctrls if c[0] == oid]
    return found


def test_every_operation_takes_controls_and_answers_its_own(ldap_module, conn, unique_dn):
    dn = unique_dn()
    # A non-critical control the server does not know is ignored.
    ignored = [(UNKNOWN, False, b"x")]
    kind, data, msgid, ctrls = conn.add_ext_s(dn, person("e"), ignored)
    assert (kind, data, ctrls) == ("RES_ADD", [], []) and msgid > 0
    assert conn.modify_ext_s(dn, [(ldap_module.MOD_REPLACE, "sn", "Roe")], ignored)[0] == (
        "RES_MODIFY"
    )
    assert conn.compare_ext_s(dn, "sn", "Roe", ignored)[:2] == ("RES_COMPARE", True)
    assert conn.compare_ext_s(dn, "sn", b"Doe", serverctrls=ignored)[:2] == ("RES_COMPARE", False)
    kind, data, _, _ = conn.search_ext_s(dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["sn"])
    assert (kind, data) == ("RES_SEARCH_RESULT", [(dn, {"sn": [b"Roe"]})])
    assert conn.delete_ext_s(dn, ignored, None)[:2] == ("RES_DELETE", [])
    with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
        conn.delete_ext_s(dn)
    assert info.value.args[0]["ctrls"] == []


def test_asynchronous_forms_answer_through_result_ext(ldap_module, conn, unique_dn):
    dn = unique_dn()
    msgid = conn.add_ext(dn, person("e"))
    assert conn.result_ext(msgid, 1, 10.0) == ("RES_ADD", [], msgid, [])
    m = conn.compare_ext(dn, "sn", "Doe")
    assert conn.result_ext(m, 1, 10.0) == ("RES_COMPARE", True, m, [])
    m = conn.search_ext(dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["sn"])
    kind, data, got, _ = conn.result_ext(m, 0, 10.0)
    assert (kind, data, got) == ("RES_SEARCH_ENTRY", [(dn, {"sn": [b"Doe"]})], m)
    assert conn.result_ext(m, 1, 10.0)[:3] == ("RES_SEARCH_RESULT", [], m)
    m = conn.delete_ext(dn)
    assert conn.result_ext(m, 1, 10.0)[0] == "RES_DELETE"
    # A refused request raises through result_ext as through result().
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.result_ext(conn.delete_ext(dn), 1, 10.0)


def test_critical_control_the_server_does_not_know_is_refused(ldap_module, conn, unique_dn):
    dn = unique_dn()
    with pytest.raises(ldap_module.LDAPError) as info:
        conn.add_ext_s(dn, person("e"), [(UNKNOWN, True, None)])
    assert isinstance(info.value, ldap_module.UNAVAILABLE_CRITICAL_EXTENSION)
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.search_ext_s(dn, ldap_module.SCOPE_BASE, "(objectClass=*)")


def test_paged_search_gets_every_entry_page_by_page(ldap_module, conn, subtree, unique_dn):
    added = sorted(unique_dn() for _ in range(7))
    for dn in added:
        conn.add_s(dn, person(dn.split(",")[0][3:]))
    got, cookie, pages = [], b"", 0
    while True:
        kind, entries, _, ctrls = conn.search_ext_s(
            subtree,
            ldap_module.SCOPE_ONELEVEL,
            "(objectClass=person)",
            ["cn"],
            serverctrls=[(PAGED, True, paged_value(3, cookie))],
        )
        assert len(entries) <= 3
        got += [dn for dn, _ in entries]
        pages += 1
        oid, critical, value = control(ctrls, PAGED)
        cookie = paged_cookie(value)
        if not cookie:
            break
    assert sorted(got) == added
    assert pages == 3


def test_pre_and_post_read_controls_answer_the_entry(ldap_module, conn, unique_dn):
    dn = unique_dn()
    _, _, _, ctrls = conn.add_ext_s(
        dn, person("e", description="before"), [(POST_READ, True, attr_list("description"))]
    )
    oid, _, value = control(ctrls, POST_READ)
    assert dn.encode() in value and b"before" in value
    _, _, _, ctrls = conn.modify_ext_s(
        dn,
        [(ldap_module.MOD_REPLACE, "description", "after")],
        [(PRE_READ, True, attr_list("description")), (POST_READ, True, attr_list("description"))],
    )
    assert b"before" in control(ctrls, PRE_READ)[2]
    assert b"after" in control(ctrls, POST_READ)[2]


def test_assertion_control_guards_the_change(ldap_module, conn, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, person("e"))
    guard = [(ASSERTION, True, equality_filter("sn", "Roe"))]
    change = [(ldap_module.MOD_REPLACE, "description", "changed")]
    with pytest.raises(ldap_module.ASSERTION_FAILED) as info:
        conn.modify_ext_s(dn, change, guard)
    assert "ctrls" in info.value.args[0]
    conn.modify_s(dn, [(ldap_module.MOD_REPLACE, "sn", "Roe")])
    conn.modify_ext_s(dn, change, guard)
    kind, data, _, _ = conn.search_ext_s(
        dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["description"], serverctrls=guard
    )
    assert data == [(dn, {"description": [b"changed"]})]


def test_manage_dsa_it_is_accepted_on_a_search(ldap_module, conn, subtree):
    kind, data, _, _ = conn.search_ext_s(
        subtree,
        ldap_module.SCOPE_BASE,
        "(objectClass=*)",
        serverctrls=[(MANAGE_DSA_IT, True, None)],
    )
    assert kind == "RES_SEARCH_RESULT" and [dn for dn, _ in data] == [subtree]


def test_search_ext_limits(ldap_module, conn, subtree, unique_dn):
    for _ in range(3):
        conn.add_s(unique_dn(), person("e"))
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED) as info:
        conn.search_ext_s(subtree, ldap_module.SCOPE_ONELEVEL, "(cn=e)", sizelimit=2)
    assert info.value.args[0]["ctrls"] == []
    # The entries that arrived before the limit are kept in the exception.
    got = info.value.args[0]["entries"]
    assert len(got) == 2 and all(dn.endswith(subtree) for dn, _ in got)
    m = conn.search_ext(subtree, ldap_module.SCOPE_ONELEVEL, "(cn=e)", sizelimit=1)
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED) as info:
        conn.result_ext(m, 1, 10.0)
    assert len(info.value.args[0]["entries"]) == 1
    kind, data, _, _ = conn.search_ext_s(subtree, ldap_module.SCOPE_ONELEVEL, "(cn=e)", timeout=30)
    assert len(data) == 3


@pytest.mark.parametrize("form", ["rename", "rename_s"])
def test_rename_moves_an_entry_under_a_new_superior(ldap_module, conn, slapd, unique_dn, form):
    parent, dn = unique_dn("ou"), unique_dn()
    conn.add_s(parent, [("objectClass", ["organizationalUnit"]), ("ou", parent[3:].split(",")[0])])
    conn.add_s(dn, person("old"))
    if form == "rename":
        m = conn.rename(dn, "cn=new", parent, 1)
        assert conn.result_ext(m, 1, 10.0)[0] == "RES_MODRDN"
    else:
        assert conn.rename_s(dn, "cn=new", newsuperior=parent, delold=1)[0] == "RES_MODRDN"
    ((moved, attrs),) = slapd.ldapsearch("cn=new," + parent, scope="base")
    assert sorted(attrs["cn"]) == [b"new", b"old"]  # the old RDN's value is gone
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.search_ext_s(dn, ldap_module.SCOPE_BASE, "(objectClass=*)")
    # Without a new superior it renames in place, keeping the old RDN on request.
    conn.rename_s("cn=new," + parent, "cn=newer", None, 0)
    ((_, attrs),) = slapd.ldapsearch("cn=newer," + parent, scope="base")
    assert sorted(attrs["cn"]) == [b"new", b"newer", b"old"]


def test_extended_operation_answers_name_and_value(ldap_module, conn, anon, slapd):
    kind, (name, value), _, ctrls = conn.extop_s(WHOAMI)
    assert kind == "RES_EXTENDED"
    assert value == ("dn:" + slapd.root_dn).encode()
    m = anon.extop(WHOAMI, None)
    assert anon.result_ext(m, 1, 10.0)[1] in ((None, None), (None, b""), (WHOAMI, None))
    with pytest.raises(ldap_module.PROTOCOL_ERROR) as info:
        conn.extop_s(UNKNOWN, b"\x04\x00")
    assert info.value.args[0]["ctrls"] == []
    # An empty name is refused here (libldap would abort the process).
    for form in (conn.extop, conn.extop_s):
        with pytest.raises(ldap_module.PARAM_ERROR):
            form("")


def test_password_modify(ldap_module, conn, slapd, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, person("e", userPassword="first"))
    assert conn.passwd_s(dn, None, "second")[:2] == ("RES_EXTENDED", (None, None))
    user = ldap_module.open(slapd.host, slapd.port)
    try:
        with pytest.raises(ldap_module.INVALID_CREDENTIALS):
            user.simple_bind_s(dn, "first")
        user.simple_bind_s(dn, "second")
        # The bound user changes its own password, proving the old one.
        with pytest.raises(ldap_module.LDAPError):
            user.passwd_s(None, "wrong", "third")
        user.passwd_s(oldpw="second", newpw="third")
        # The server generates one when none is given.
        kind, (name, generated), _, _ = user.passwd_s(None, "third", None)
        assert isinstance(generated, bytes) and generated
        user.simple_bind_s(dn, generated.decode())
    finally:
        user.unbind_s()


def test_cancel_of_an_unknown_request(ldap_module, conn):
    with pytest.raises(ldap_module.NO_SUCH_OPERATION):
        conn.cancel_s(9999)
    m = conn.cancel(9998)
    with pytest.raises(ldap_module.NO_SUCH_OPERATION):
        conn.result_ext(m, 1, 10.0)


@pytest.mark.parametrize(
    "ctrls",
    [
        "not a list",
        b"bytes",
        [("1.2.3", True)],
        [("1.2.3", True, "str value")],
        [(None, True, None)],
        [["1.2.3", True, None]],
        5,
    ],
)
def test_bad_controls_raise_type_error_before_anything_is_sent(ldap_module, conn, unique_dn, ctrls):
    dn = unique_dn()
    with pytest.raises(TypeError):
        conn.add_ext_s(dn, person("e"), ctrls)
    with pytest.raises(TypeError):
        conn.search_ext(dn, 0, "(objectClass=*)", None, 0, None, ctrls)
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        conn.search_ext_s(dn, ldap_module.SCOPE_BASE, "(objectClass=*)")


def test_passwords_never_reach_an_error_text(ldap_module, conn, unique_dn):
    with pytest.raises(ldap_module.LDAPError) as info:
        conn.passwd_s(unique_dn(), "secret-old-pw", "secret-new-pw")
    assert "secret" not in repr(info.value)


# --- response controls and refused request controls, against a scripted peer --

# Response controls as a server may send them: criticality TRUE, left out (its
# DEFAULT, FALSE) and FALSE written out; with a value, an empty one and none.
SENT = [
    ("1.2.3.4", True, b"v"),
    ("1.2.3.5", None, None),
    ("1.2.3.6", False, b""),
    ("1.2.3.7", True, None),
]
AS_SENT = [
    ("1.2.3.4", True, b"v"),
    ("1.2.3.5", False, None),
    ("1.2.3.6", False, b""),
    ("1.2.3.7", True, None),
]


@pytest.fixture
def scripted(ldap_module):
    """scripted(respond): a connection to a ScriptedServer answering with
    respond(request); the server is closed at the end."""
    servers = []

    def make(respond):
        server = ScriptedServer(respond)
        servers.append(server)
        return server, ldap_module.open(server.host, server.port)

    yield make
    for server in servers:
        server.close()


def answer_with(controls, code=0):
    def respond(request):
        ops = [search_entry("cn=e,o=x", {"cn": [b"e"]})] if request.op == 0x63 else []
        return ops + [result(request, code) + (controls,)]

    return respond


# Each way a response's controls come back: (call, controls of its answer).
ANSWERS = [
    ("search_ext_s", lambda L, l: l.search_ext_s("o=x", L.SCOPE_SUBTREE, "(cn=*)")[3]),
    (
        "result_ext",
        lambda L, l: l.result_ext(l.search_ext("o=x", L.SCOPE_SUBTREE, "(cn=*)"), 1, 30.0)[3],
    ),
    ("result_ext, one at a time", lambda L, l: one_at_a_time(L, l)),
    ("simple_bind_ext_s", lambda L, l: l.simple_bind_ext_s("cn=a,o=x", "pw")[3]),
    ("extop_s", lambda L, l: l.extop_s(UNKNOWN)[3]),
]


def one_at_a_time(L, l):
    m = l.search_ext("o=x", L.SCOPE_SUBTREE, "(cn=*)")
    assert l.result_ext(m, 0, 30.0)[0] == "RES_SEARCH_ENTRY"
    return l.result_ext(m, 0, 30.0)[3]


@pytest.mark.parametrize("name, call", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_response_controls_keep_the_criticality_the_server_sent(ldap_module, scripted, name, call):
    _, l = scripted(answer_with(SENT))
    assert call(ldap_module, l) == AS_SENT


def test_a_refused_request_reports_its_controls_as_sent(ldap_module, scripted):
    _, l = scripted(answer_with(SENT, code=50))  # insufficientAccessRights
    with pytest.raises(ldap_module.INSUFFICIENT_ACCESS) as info:
        l.delete_ext_s("cn=e,o=x")
    assert info.value.args[0]["ctrls"] == AS_SENT


def test_a_control_without_its_oid_is_a_decoding_error(ldap_module, scripted):
    # A Control that holds only a criticality: its controlType is missing.
    server, l = scripted(answer_with(b"\x30\x03\x01\x01\xff"))
    with pytest.raises(ldap_module.DECODING_ERROR):
        l.delete_ext_s("cn=e,o=x")
    assert l.search_s("o=x", ldap_module.SCOPE_BASE, "(cn=*)") == [("cn=e,o=x", {"cn": [b"e"]})]
    assert len(server.requests) == 2


# Every call that takes controls: (name, call(L, l, serverctrls, clientctrls)).
TAKES_CONTROLS = [
    ("add_ext", lambda L, l, s, c: l.add_ext("cn=e,o=x", person("e"), s, c)),
    ("add_ext_s", lambda L, l, s, c: l.add_ext_s("cn=e,o=x", person("e"), s, c)),
    ("modify_ext", lambda L, l, s, c: l.modify_ext("cn=e,o=x", [(L.MOD_ADD, "sn", "x")], s, c)),
    ("modify_ext_s", lambda L, l, s, c: l.modify_ext_s("cn=e,o=x", [(L.MOD_ADD, "sn", "x")], s, c)),
    ("delete_ext", lambda L, l, s, c: l.delete_ext("cn=e,o=x", s, c)),
    ("delete_ext_s", lambda L, l, s, c: l.delete_ext_s("cn=e,o=x", s, c)),
    ("rename", lambda L, l, s, c: l.rename("cn=e,o=x", "cn=f", None, 1, s, c)),
    ("rename_s", lambda L, l, s, c: l.rename_s("cn=e,o=x", "cn=f", None, 1, s, c)),
    ("compare_ext", lambda L, l, s, c: l.compare_ext("cn=e,o=x", "sn", "x", s, c)),
    ("compare_ext_s", lambda L, l, s, c: l.compare_ext_s("cn=e,o=x", "sn", "x", s, c)),
    ("search_ext", lambda L, l, s, c: l.search_ext("o=x", 2, "(cn=*)", None, 0, s, c)),
    ("search_ext_s", lambda L, l, s, c: l.search_ext_s("o=x", 2, "(cn=*)", None, 0, s, c)),
    ("extop", lambda L, l, s, c: l.extop(UNKNOWN, None, s, c)),
    ("extop_s", lambda L, l, s, c: l.extop_s(UNKNOWN, None, s, c)),
    ("passwd", lambda L, l, s, c: l.passwd(None, None, "new", s, c)),
    ("passwd_s", lambda L, l, s, c: l.passwd_s(None, None, "new", s, c)),
    ("cancel", lambda L, l, s, c: l.cancel(1, s, c)),
    ("cancel_s", lambda L, l, s, c: l.cancel_s(1, s, c)),
    ("simple_bind_ext", lambda L, l, s, c: l.simple_bind_ext("cn=a,o=x", "pw", s, c)),
    ("simple_bind_ext_s", lambda L, l, s, c: l.simple_bind_ext_s("cn=a,o=x", "pw", s, c)),
    (
        "sasl_interactive_bind_s",
        lambda L, l, s, c: l.sasl_interactive_bind_s("PLAIN", "a", "pw", None, None, s, c),
    ),
    ("search_iter", lambda L, l, s, c: list(l.search_iter("o=x", 2, "(cn=*)", None, 0, s))),
    ("paged_search", lambda L, l, s, c: list(l.paged_search("o=x", 2, "(cn=*)", None, 0, 10, s))),
]
# search_iter and paged_search take server controls only.
REFUSALS = [
    pytest.param(call, side, id="%s-%s" % (name, side))
    for name, call in TAKES_CONTROLS
    for side in ("server", "client")
    if side == "server" or name not in ("search_iter", "paged_search")
]
EMPTY_OIDS = [("", False, None), (b"", True, b"v")]


@pytest.mark.parametrize("call, side", REFUSALS)
@pytest.mark.parametrize("empty", EMPTY_OIDS, ids=["str", "bytes"])
def test_a_control_with_an_empty_oid_is_refused_before_anything_is_sent(
    ldap_module, scripted, call, side, empty
):
    server, l = scripted(answer_with([]))
    ctrls = [("1.2.3.4", False, None), empty]
    s, c = (ctrls, None) if side == "server" else (None, ctrls)
    with pytest.raises(ValueError, match="OID must not be empty"):
        call(ldap_module, l, s, c)
    # Nothing reached the server, and the connection goes on.
    assert l.search_s("o=x", ldap_module.SCOPE_BASE, "(cn=*)") == [("cn=e,o=x", {"cn": [b"e"]})]
    assert [r.op for r in server.requests] == [0x63]
