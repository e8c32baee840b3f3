"""The library layer made to fail on purpose (test build only): every
operation that the module calls raises the right exception, releases what it
had made, and leaves the connection usable."""

import sys

import pytest

PEOPLE = "ou=people,dc=example,dc=com"
ALICE = "uid=alice," + PEOPLE

# (layer operation, call) — each call reaches the named operation once
CALLS = [
    ("abandon", lambda l, m: l.abandon(1)),
    ("simple_bind", lambda l, m: l.simple_bind_s(None, None)),
    ("simple_bind", lambda l, m: l.simple_bind(None, None)),
    ("simple_bind", lambda l, m: l.bind_s("", "", m.AUTH_SIMPLE)),
    ("add", lambda l, m: l.add_s("cn=x," + PEOPLE, [("cn", "x")])),
    ("add", lambda l, m: l.add("cn=x," + PEOPLE, [("cn", "x")])),
    ("modify", lambda l, m: l.modify_s(ALICE, [(m.MOD_REPLACE, "sn", "x")])),
    ("modify", lambda l, m: l.modify(ALICE, [(m.MOD_REPLACE, "sn", "x")])),
    ("modrdn2", lambda l, m: l.modrdn_s(ALICE, "uid=x")),
    ("modrdn2", lambda l, m: l.modrdn(ALICE, "uid=x")),
    ("delete", lambda l, m: l.delete_s("cn=x," + PEOPLE)),
    ("delete", lambda l, m: l.delete("cn=x," + PEOPLE)),
    ("compare", lambda l, m: l.compare_s(ALICE, "sn", "Archer")),
    ("compare", lambda l, m: l.compare(ALICE, "sn", "Archer")),
    ("search", lambda l, m: l.search_s(PEOPLE, 1, "(objectClass=*)", ["cn"])),
    ("search", lambda l, m: l.search(PEOPLE, 1, "(objectClass=*)", ["cn"])),
    ("wait", lambda l, m: l.search_s(PEOPLE, 1, "(objectClass=*)")),
    ("wait", lambda l, m: l.compare_s(ALICE, "sn", "Archer")),
    ("wait", lambda l, m: l.result(l.search(PEOPLE, 1, "(objectClass=*)"))),
    ("result_code", lambda l, m: l.search_s(PEOPLE, 1, "(objectClass=*)")),
    ("result_code", lambda l, m: l.simple_bind_s(None, None)),
    ("result_code", lambda l, m: l.result(l.search(PEOPLE, 1, "(objectClass=*)"))),
    ("poll", lambda l, m: l.poll()),
    ("entry_dn", lambda l, m: l.search_s(PEOPLE, 1, "(objectClass=*)")),
    ("entry_dn", lambda l, m: l.result(l.search(PEOPLE, 1, "(objectClass=*)"), 0)),
    ("entry_attribute", lambda l, m: l.search_s(PEOPLE, 1, "(objectClass=*)")),
    ("url_search_st", lambda l, m: l.url_search_s("ldap:///" + PEOPLE + "??one")),
    ("ufn_search_s", lambda l, m: l.ufn_search_s("Alice Archer, people", None)),
    ("sasl_external_bind_s", lambda l, m: l.sasl_external_bind_s()),
    ("sasl_interactive_bind_s", lambda l, m: l.sasl_interactive_bind_s("EXTERNAL")),
    ("whoami_s", lambda l, m: l.whoami_s()),
]

# (code, expected class name; None for MemoryError, "" for LDAPError itself)
CODES = [
    (81, "SERVER_DOWN"),
    (32, "NO_SUCH_OBJECT"),
    (90, None),
    (84, "DECODING_ERROR"),
    (-11, ""),
    (15, ""),  # no class in the table's range
    (12, "UNAVAILABLE_CRITICAL_EXTENSION"),
]


def expected_class(m, name):
    if name is None:
        return MemoryError
    return getattr(m, name) if name else m.LDAPError


@pytest.mark.parametrize("code,name", CODES)
@pytest.mark.parametrize("op,call", CALLS)
def test_layer_failures_raise_and_recover(faults, anon, op, call, code, name):
    m = faults
    m._inject_fault(op, code)
    with pytest.raises(Exception) as info:
        call(anon, m)
    assert type(info.value) is expected_class(m, name)
    if name is not None and code != 90:
        assert info.value.args[0]["desc"]
    assert m._faults_fired(op) == 1
    # the connection goes on working
    assert anon.search_s(ALICE, 0, "(objectClass=*)", ["uid"]) == [(ALICE, {"uid": [b"alice"]})]


@pytest.mark.parametrize("skip", [0, 1, 2, 4])
@pytest.mark.parametrize("op", ["entry_dn", "entry_attribute"])
def test_failure_in_the_middle_of_a_conversion(faults, anon, op, skip):
    """Entries converted before the fault are dropped with the chain."""
    m = faults
    attrs = ["uid", "cn", "mail"]
    before = sys.getrefcount(attrs)
    m._inject_fault(op, 84, skip)
    with pytest.raises(m.DECODING_ERROR):
        anon.search_s(PEOPLE, 1, "(objectClass=*)", attrs)
    assert sys.getrefcount(attrs) == before
    assert len(anon.search_s(PEOPLE, 1, "(objectClass=*)", attrs)) == 5


@pytest.mark.parametrize("code,errno_value", [(81, 111), (90, 12)])
def test_open_failure(faults, slapd, code, errno_value):
    faults._inject_fault("open", code)
    with pytest.raises(faults.LDAPError) as info:
        faults.open(slapd.host, slapd.port)
    assert info.value.args[0] == errno_value
    faults.open(slapd.host, slapd.port).unbind_s()


@pytest.mark.parametrize(
    "function,on_nomem",
    [
        ("explode_dn", (12, "Cannot allocate memory")),  # always the errno pair
        ("dn2ufn", MemoryError),
    ],
)
def test_dn_utility_failures(faults, function, on_nomem):
    faults._inject_fault(function, 89)
    with pytest.raises(faults.LDAPError) as info:
        getattr(faults, function)("cn=a,o=b")
    assert info.value.args[0] == 22
    faults._inject_fault(function, 90)
    if on_nomem is MemoryError:
        with pytest.raises(MemoryError):
            getattr(faults, function)("cn=a,o=b")
    else:
        with pytest.raises(faults.LDAPError) as info:
            getattr(faults, function)("cn=a,o=b")
        assert info.value.args == on_nomem
    assert getattr(faults, function)("cn=a,o=b")


def test_connect_and_filter_file_failures(faults, slapd, tmp_path):
    faults._inject_fault("connect", 81)
    with pytest.raises(faults.LDAPError) as info:
        faults.initialize(slapd.uri)
    assert info.value.args[0] == 111
    l = faults.initialize(slapd.uri)
    faults._inject_fault("ufn_setfilter", 90)
    with pytest.raises(faults.LDAPError) as info:
        l.ufn_setfilter(str(tmp_path))
    assert info.value.args[0] == 12
    l.unbind_s()


def test_failed_start_tls_closes_the_connection(faults, anon):
    faults._inject_fault("start_tls_s", 81)
    with pytest.raises(faults.SERVER_DOWN):
        anon.start_tls_s()
    assert anon.valid == 0  # nothing goes on in the clear after a failed StartTLS


def test_failed_unbind_keeps_the_connection(faults, slapd):
    l = faults.open(slapd.host, slapd.port)
    faults._inject_fault("unbind", 81)
    with pytest.raises(faults.SERVER_DOWN):
        l.unbind_s()
    assert l.valid == 1
    assert l.search_s(PEOPLE, 0, "(objectClass=*)")
    l.unbind_s()
    assert l.valid == 0


def test_arguments_released_after_failures(faults, conn):
    m = faults
    mods = [(m.MOD_REPLACE, "description", ["a", b"b"])]
    attrs = ["cn"]
    counts = [sys.getrefcount(o) for o in (mods, mods[0], attrs)]
    for op, call in [
        ("modify", lambda: conn.modify_s(ALICE, mods)),
        ("wait", lambda: conn.modify_s(ALICE, mods)),
        ("search", lambda: conn.search_s(PEOPLE, 1, "(uid=*)", attrs)),
        ("entry_dn", lambda: conn.search_s(PEOPLE, 1, "(uid=*)", attrs)),
    ]:
        for _ in range(20):
            m._inject_fault(op, 81)
            with pytest.raises(m.SERVER_DOWN):
                call()
    assert [sys.getrefcount(o) for o in (mods, mods[0], attrs)] == counts
