"""Referral rebinding: set_rebind_proc, and operations that a referral on
slapd sends on to slapd2, which refuses anonymous access.

Referral entries live under this test's own subtree on slapd, and under a
fresh ou on slapd2; both go when the test ends."""

import itertools
import os
import subprocess
import sys

import pytest
from fakeserver import ReferringServer

import conftest

_areas = itertools.count(1)
FILTER = "(objectClass=*)"


@pytest.fixture(autouse=True)
def no_installation(ldap_module, slapd):
    """Every test starts and ends with no rebind function installed."""

    def clear():
        l = ldap_module.open(slapd.host, slapd.port)
        l.set_rebind_proc(None)
        l.unbind_s()

    clear()
    yield
    clear()


@pytest.fixture
def area(slapd2):
    """A fresh ou on slapd2 holding cn=target; removed afterwards."""
    dn = "ou=area-%d,%s" % (next(_areas), slapd2.suffix)
    slapd2.load_ldif(
        "dn: %s\nobjectClass: organizationalUnit\nou: %s\n\n"
        "dn: cn=target,%s\nobjectClass: person\ncn: target\nsn: before\n"
        % (dn, dn.split(",")[0][3:], dn)
    )
    yield dn
    slapd2.ldapdelete(dn, recursive=True)


def add_referral(server, dn, target_server, target_dn):
    server.load_ldif(
        "dn: %s\nobjectClass: referral\nobjectClass: extensibleObject\n"
        "ou: %s\nref: ldap://127.0.0.1:%d/%s\n"
        % (dn, dn.split(",")[0][3:], target_server.port, target_dn),
        manage_dsait=True,
    )


@pytest.fixture
def ref(slapd, slapd2, subtree, area):
    """ou=ref under the subtree on slapd, a referral to the area on slapd2."""
    dn = "ou=ref," + subtree
    add_referral(slapd, dn, slapd2, area)
    return dn


def root_of(server, ldap_module):
    return (server.root_dn, server.root_pw, ldap_module.AUTH_SIMPLE)


def sn_on(slapd2, area):
    ((_, attrs),) = slapd2.ldapsearch("cn=target," + area, scope="base", attrs=["sn"])
    return attrs["sn"]


def referral_error(info):
    """The referral itself ended the request (code 10 has no class)."""
    return info.value.args[0]["desc"] == "Referral"


# --- set_rebind_proc ---------------------------------------------------------


def named_function(l):
    return ("", "", 0x80)


class Callable:
    def __call__(self, l):
        return ("", "", 0x80)

    def method(self, l):
        return ("", "", 0x80)


@pytest.mark.parametrize("func", [None, named_function, lambda l: None])
def test_set_rebind_proc_takes_functions_and_none(anon, func):
    assert anon.set_rebind_proc(func) is None


@pytest.mark.parametrize(
    "func", [len, Callable().method, Callable, Callable(), "named_function", 0]
)
def test_set_rebind_proc_refuses_other_objects(anon, func):
    with pytest.raises(TypeError) as info:
        anon.set_rebind_proc(func)
    assert info.value.args == ("expected function or None",)


def test_set_rebind_proc_arguments_and_unbound(ldap_module, slapd, anon):
    with pytest.raises(TypeError):
        anon.set_rebind_proc()
    with pytest.raises(TypeError):
        anon.set_rebind_proc(named_function, named_function)
    with pytest.raises(TypeError):
        anon.set_rebind_proc(func=named_function)
    l = ldap_module.open(slapd.host, slapd.port)
    l.unbind_s()
    with pytest.raises(ldap_module.LDAPError) as info:
        l.set_rebind_proc(named_function)
    assert info.value.args == ("LDAP connection invalid",)
    with pytest.raises(TypeError):
        l.set_rebind_proc(named_function, 1)  # arguments are checked first


def test_installation_holds_the_connection(anon):
    before = sys.getrefcount(anon)
    anon.set_rebind_proc(named_function)
    assert sys.getrefcount(anon) == before + 1
    anon.set_rebind_proc(lambda l: None)  # replaced through the same one
    assert sys.getrefcount(anon) == before + 1
    anon.set_rebind_proc(None)
    assert sys.getrefcount(anon) == before


# --- referred operations -----------------------------------------------------


def test_referred_operations_use_the_credentials(ldap_module, conn, slapd2, ref, area):
    m = ldap_module
    calls = []

    def rebind(l):
        calls.append(l)
        return root_of(slapd2, m)

    conn.set_rebind_proc(rebind)
    target = "cn=target," + ref

    found = conn.search_s(ref, m.SCOPE_SUBTREE, FILTER, ["cn"])
    assert sorted(dn for dn, _ in found) == sorted([area, "cn=target," + area])

    conn.modify_s(target, [(m.MOD_REPLACE, "sn", b"sync")])
    assert sn_on(slapd2, area) == [b"sync"]

    msgid = conn.modify(target, [(m.MOD_REPLACE, "sn", b"async")])
    assert conn.result(msgid) == ("RES_MODIFY", [])
    assert sn_on(slapd2, area) == [b"async"]

    msgid = conn.search(target, m.SCOPE_BASE, FILTER, ["sn"])
    assert conn.result(msgid) == ("RES_SEARCH_RESULT", [("cn=target," + area, {"sn": [b"async"]})])

    assert conn.compare_s(target, "sn", b"async") == 1
    conn.add_s("cn=new," + ref, [("objectClass", ["person"]), ("cn", "new"), ("sn", "n")])
    assert slapd2.exists("cn=new," + area)
    conn.modrdn_s("cn=new," + ref, "cn=renamed")
    assert slapd2.exists("cn=renamed," + area)
    conn.delete_s("cn=renamed," + ref)
    assert not slapd2.exists("cn=renamed," + area)

    assert calls and all(l is conn for l in calls)
    assert conn.errno == 0 and conn.valid == 1


@pytest.mark.parametrize("how", ["never installed", "removed with None"])
def test_refused_without_credentials(ldap_module, conn, slapd2, ref, area, how):
    m = ldap_module
    called = []
    if how == "removed with None":
        conn.set_rebind_proc(lambda l: called.append(l) or root_of(slapd2, m))
        conn.set_rebind_proc(None)
    target = "cn=target," + ref
    with pytest.raises(m.INSUFFICIENT_ACCESS):
        conn.search_s(ref, m.SCOPE_SUBTREE, FILTER)
    with pytest.raises(m.STRONG_AUTH_REQUIRED):
        conn.modify_s(target, [(m.MOD_REPLACE, "sn", b"sync")])
    msgid = conn.modify(target, [(m.MOD_REPLACE, "sn", b"async")])
    with pytest.raises(m.STRONG_AUTH_REQUIRED):
        conn.result(msgid)
    assert sn_on(slapd2, area) == [b"before"]
    assert called == []


def test_referrals_left_alone_when_switched_off(ldap_module, conn, slapd2, ref, subtree):
    m = ldap_module
    conn.set_rebind_proc(lambda l: root_of(slapd2, m))
    conn.options = 0
    with pytest.raises(m.LDAPError) as info:
        conn.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)
    # the reference is not followed: only slapd's own entry comes back
    found = conn.search_s(subtree, m.SCOPE_SUBTREE, FILTER, ["1.1"])
    assert [dn for dn, _ in found] == [subtree]


def test_search_references_are_followed(ldap_module, conn, slapd2, ref, area, subtree):
    m = ldap_module
    conn.set_rebind_proc(lambda l: root_of(slapd2, m))
    expected = sorted([subtree, area, "cn=target," + area])
    found = conn.search_s(subtree, m.SCOPE_SUBTREE, FILTER, ["1.1"])
    assert sorted(dn for dn, _ in found) == expected
    # one message at a time through result()
    msgid = conn.search(subtree, m.SCOPE_SUBTREE, FILTER, ["1.1"])
    seen, kind = [], None
    while kind != "RES_SEARCH_RESULT":
        kind, data = conn.result(msgid, 0)
        seen += [dn for dn, _ in data]
    assert sorted(seen) == expected


def test_unreadable_reference_is_left_out(ldap_module, conn, slapd, ref, subtree):
    """The entries found beside a reference whose server refuses the search
    come back, as ldapsearch prints them; the classic result has no place
    for the reference."""
    m = ldap_module
    expected = slapd.ldapsearch(subtree)
    assert len(expected.references) == 1
    assert conn.search_s(subtree, m.SCOPE_SUBTREE, FILTER) == list(expected)
    assert conn.result(conn.search(subtree, m.SCOPE_SUBTREE, FILTER), 1) == (
        "RES_SEARCH_RESULT",
        list(expected),
    )
    msgid = conn.search(subtree, m.SCOPE_SUBTREE, FILTER)
    seen, kind = [], None
    while kind != "RES_SEARCH_RESULT":
        kind, data = conn.result(msgid, 0)
        seen += data
    assert seen == list(expected)


def reference_to(server, dn):
    return "ldap://127.0.0.1:%d/%s" % (server.port, dn)


def test_v3_search_shows_references_and_keeps_going(ldap_module, conn, slapd2, ref, area, subtree):
    """search_ext_s gives a reference it did not follow, or could not read,
    as (None, [urls]) beside the entries found; the classic forms leave
    the unreadable one out (above)."""
    m = ldap_module
    # slapd writes a search reference's scope into its URL
    expected = [(subtree, {}), (None, [reference_to(slapd2, area) + "??sub"])]
    _, data, _, _ = conn.search_ext_s(subtree, m.SCOPE_SUBTREE, FILTER, ["1.1"])
    assert data == expected
    conn.options = 0  # chasing off: the reference is given out, not followed
    _, data, _, _ = conn.search_ext_s(subtree, m.SCOPE_SUBTREE, FILTER, ["1.1"])
    assert data == expected
    with pytest.raises(m.REFERRAL) as info:
        conn.search_ext_s(ref, m.SCOPE_BASE, FILTER)
    assert info.value.args[0]["referrals"] == [reference_to(slapd2, area) + "??base"]
    # Followed with credentials, the entries behind it come instead.
    conn.options = m.OPT_REFERRALS
    conn.set_rebind_proc(lambda l: root_of(slapd2, m))
    _, data, _, _ = conn.search_ext_s(subtree, m.SCOPE_SUBTREE, FILTER, ["1.1"])
    assert sorted(dn for dn, _ in data) == sorted([subtree, area, "cn=target," + area])


# --- rebind functions that fail -----------------------------------------------

SECRET = "s3cret-never-printed"


def raises(l):
    raise RuntimeError("the rebind function failed")


@pytest.mark.parametrize(
    "func, exc_type",
    [
        (raises, RuntimeError),
        (lambda l: ["cn=x", SECRET, 0x80], TypeError),
        (lambda l: ("cn=x", SECRET), TypeError),
        (lambda l: ("cn=x", SECRET, "simple"), TypeError),
        (lambda l: ("cn=x", SECRET, 0x80, 1), TypeError),
        (lambda l: (None, SECRET, 0x80), TypeError),
        (lambda l: ("cn=x", SECRET + "\0", 0x80), TypeError),
        (lambda l: None, TypeError),
    ],
)
def test_failing_rebind_function(
    ldap_module, conn, slapd, slapd2, ref, monkeypatch, func, exc_type
):
    m = ldap_module
    reports = []

    def hook(report):  # keeps no traceback, so no frame outlives the test
        reports.append(
            (
                report.object,
                type(report.exc_value),
                str(report.exc_value),
                repr(report.exc_value.args),
            )
        )

    monkeypatch.setattr(sys, "unraisablehook", hook)
    conn.set_rebind_proc(func)
    with pytest.raises(m.LDAPError) as info:
        conn.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)
    assert len(reports) == 1
    obj, kind, text, args = reports[0]
    assert obj is func and kind is exc_type
    assert SECRET not in text and SECRET not in args
    # the connection goes on as before
    assert conn.search_s(slapd.suffix, m.SCOPE_BASE, FILTER, ["1.1"])
    conn.set_rebind_proc(lambda l: root_of(slapd2, m))
    assert len(conn.search_s(ref, m.SCOPE_SUBTREE, FILTER, ["1.1"])) == 2


def test_other_methods_ask_the_server(ldap_module, conn, slapd2, ref):
    """A method other than simple is refused by the layer: not followed."""
    m = ldap_module
    conn.set_rebind_proc(lambda l: (slapd2.root_dn, slapd2.root_pw, m.AUTH_SIMPLE + 1))
    with pytest.raises(m.LDAPError) as info:
        conn.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)


def test_wrong_password_leaves_the_referral(ldap_module, conn, slapd2, ref):
    m = ldap_module
    conn.set_rebind_proc(lambda l: (slapd2.root_dn, "wrong", m.AUTH_SIMPLE))
    with pytest.raises(m.LDAPError) as info:
        conn.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)


# --- rebind functions that use the connection --------------------------------


def test_rebind_function_uses_the_same_connection(ldap_module, conn, slapd, slapd2, ref, area):
    m = ldap_module
    seen = {}

    def rebind(l):
        seen["entries"] = l.search_s(slapd.suffix, m.SCOPE_BASE, FILTER, ["1.1"])
        seen["timelimit"] = l.timelimit
        seen["text"] = repr(l)
        # a referral met from inside the function is not followed again
        try:
            l.search_s("cn=target," + ref, m.SCOPE_BASE, FILTER)
        except m.LDAPError as exc:
            seen["nested"] = exc.args[0]["desc"]
        try:
            l.unbind_s()
        except m.LDAPError as exc:
            seen["unbind"] = exc.args
        return root_of(slapd2, m)

    conn.set_rebind_proc(rebind)
    conn.modify_s("cn=target," + ref, [(m.MOD_REPLACE, "sn", b"nested")])
    assert sn_on(slapd2, area) == [b"nested"]
    assert seen["entries"] == [(slapd.suffix, {})]
    assert seen["timelimit"] == 0
    assert seen["text"].startswith("<LDAP {lberoptions:0")
    assert seen["nested"] == "Referral"
    assert seen["unbind"] == ("LDAP connection in use",)
    assert conn.valid == 1
    assert conn.search_s(slapd.suffix, m.SCOPE_BASE, FILTER, ["1.1"])


# --- one installation per process --------------------------------------------


def test_installing_through_another_connection(ldap_module, slapd, slapd2, ref):
    m = ldap_module
    l1 = m.open(slapd.host, slapd.port)
    l2 = m.open(slapd.host, slapd.port)
    calls = []

    def f1(l):
        calls.append(("f1", l))
        return root_of(slapd2, m)

    def f2(l):
        calls.append(("f2", l))
        return root_of(slapd2, m)

    l1.set_rebind_proc(f1)
    l1.set_rebind_proc(f2)  # replaced through the same connection
    assert len(l1.search_s(ref, m.SCOPE_SUBTREE, FILTER, ["1.1"])) == 2
    assert calls == [("f2", l1)]

    calls.clear()
    l2.set_rebind_proc(f1)  # l1 loses its hook: anonymous there now
    with pytest.raises(m.INSUFFICIENT_ACCESS):
        l1.search_s(ref, m.SCOPE_SUBTREE, FILTER)
    assert calls == []
    assert len(l2.search_s(ref, m.SCOPE_SUBTREE, FILTER, ["1.1"])) == 2
    assert calls == [("f1", l2)]

    calls.clear()
    l1.set_rebind_proc(None)  # removed through another connection
    for l in (l1, l2):
        with pytest.raises(m.INSUFFICIENT_ACCESS):
            l.search_s(ref, m.SCOPE_SUBTREE, FILTER)
    assert calls == []
    l1.unbind_s()
    l2.unbind_s()


# --- chains of referrals -----------------------------------------------------


@pytest.fixture
def chain(slapd, slapd2, subtree, area):
    """r1 (slapd) -> r2 (slapd2) -> r3 (slapd) -> the area on slapd2."""
    r1, r3 = "ou=r1," + subtree, "ou=r3," + subtree
    r2 = "ou=r2," + area
    add_referral(slapd, r3, slapd2, area)
    add_referral(slapd2, r2, slapd, r3)
    add_referral(slapd, r1, slapd2, r2)
    return r1


# alice has the same password on both servers: one answer serves the chain
ALICE = ("uid=alice,ou=people,dc=example,dc=com", "alice-secret", 0x80)


def test_chain_of_three_referrals_completes(ldap_module, conn, chain, area):
    m = ldap_module
    conn.set_rebind_proc(lambda l: ALICE)
    found = conn.search_s(chain, m.SCOPE_BASE, FILTER, ["ou"])
    assert found == [(area, {"ou": [area.split(",")[0][3:].encode()]})]
    msgid = conn.search(chain, m.SCOPE_ONELEVEL, FILTER, ["1.1"])
    assert conn.result(msgid) == ("RES_SEARCH_RESULT", [("cn=target," + area, {})])


def test_chain_beyond_the_hop_limit_fails(ldap_module, conn, chain):
    m = ldap_module
    conn.set_rebind_proc(lambda l: ALICE)
    conn.refhoplimit = 2
    with pytest.raises(m.LDAPError) as info:
        conn.search_s(chain, m.SCOPE_BASE, FILTER)
    assert info.value.args[0]["desc"] == "Referral Limit Exceeded"
    conn.refhoplimit = 0
    msgid = conn.search(chain, m.SCOPE_BASE, FILTER)
    with pytest.raises(m.LDAPError) as info:
        conn.result(msgid)
    assert info.value.args[0]["desc"] == "Referral Limit Exceeded"
    conn.refhoplimit = 3
    assert len(conn.search_s(chain, m.SCOPE_BASE, FILTER)) == 1


def test_referral_loop_fails(ldap_module, anon, slapd, slapd2, subtree, area):
    m = ldap_module
    a, b = "ou=a," + subtree, "ou=b," + area
    add_referral(slapd, a, slapd2, b)
    add_referral(slapd2, b, slapd, a)
    anon.set_rebind_proc(lambda l: ALICE)
    anon.refhoplimit = 50
    with pytest.raises(m.LDAPError) as info:
        anon.search_s(a, m.SCOPE_BASE, FILTER)
    assert info.value.args[0]["desc"] == "Client Loop"
    # without credentials the chain fails as soon as slapd2 refuses
    anon.set_rebind_proc(None)
    with pytest.raises(m.INSUFFICIENT_ACCESS):
        anon.search_s(a, m.SCOPE_BASE, FILTER)


# --- time limits --------------------------------------------------------------


def test_polling_result_gets_the_referred_outcome(ldap_module, conn, slapd2, ref, area):
    """A zero time limit polls; a referral it receives is still followed
    to its end rather than lost."""
    m = ldap_module
    conn.set_rebind_proc(lambda l: root_of(slapd2, m))
    msgid = conn.search(ref, m.SCOPE_SUBTREE, FILTER, ["1.1"])
    outcome = (None, None)
    while outcome == (None, None):
        outcome = conn.result(msgid, 1, 0.0)
    kind, data = outcome
    assert kind == "RES_SEARCH_RESULT"
    assert sorted(dn for dn, _ in data) == sorted([area, "cn=target," + area])


def test_time_limit_covers_the_referred_server(ldap_module, conn, slapd, subtree, make_slapd):
    m = ldap_module
    stalled = make_slapd()
    dn = "ou=stalled," + subtree
    add_referral(slapd, dn, stalled, stalled.suffix)
    stalled.pause()
    try:
        with pytest.raises(m.TIMEOUT):
            conn.search_st(dn, m.SCOPE_BASE, FILTER, None, 0, 0.3)
        msgid = conn.search(dn, m.SCOPE_BASE, FILTER)
        with pytest.raises(m.TIMEOUT):
            conn.result(msgid, 1, 0.3)
    finally:
        stalled.resume()
    assert conn.search_s(dn, m.SCOPE_BASE, FILTER, ["1.1"]) == [(stalled.suffix, {})]


# --- the server's URL, and declining ------------------------------------------


def url_of(server):
    return "ldap://127.0.0.1:%d" % server.port


def with_default(l, url=None):
    return with_default.answer(url)


@pytest.mark.parametrize(
    "make",
    [
        lambda answer: lambda l, url: answer(url),
        lambda answer: lambda *args: answer(args[1]),
        lambda answer: (setattr(with_default, "answer", answer), with_default)[1],
    ],
    ids=["two arguments", "*args", "a default"],
)
def test_function_taking_the_url_is_told_it(ldap_module, conn, slapd2, ref, area, make):
    m = ldap_module
    told = []

    def answer(url):
        told.append(url)
        return root_of(slapd2, m)

    conn.set_rebind_proc(make(answer))
    assert len(conn.search_s(ref, m.SCOPE_SUBTREE, FILTER, ["1.1"])) == 2
    conn.modify_s("cn=target," + ref, [(m.MOD_REPLACE, "sn", b"told")])
    assert sn_on(slapd2, area) == [b"told"]
    assert told == [url_of(slapd2)] * 2


def test_function_returning_none_declines(ldap_module, conn, slapd2, ref, area, monkeypatch):
    m = ldap_module
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report.exc_type))
    told = []
    conn.set_rebind_proc(lambda l, url: told.append(url))
    with pytest.raises(m.LDAPError) as info:
        conn.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)
    with pytest.raises(m.LDAPError) as info:
        conn.modify_s("cn=target," + ref, [(m.MOD_REPLACE, "sn", b"declined")])
    assert referral_error(info)
    assert sn_on(slapd2, area) == [b"before"]
    assert told == [url_of(slapd2)] * 2
    assert reports == []  # a quiet refusal, not an error


def test_url_search_tells_the_url(ldap_module, conn, slapd2):
    m = ldap_module
    told = []

    def rebind(l, url):
        told.append(url)
        return ("uid=alice,ou=people,dc=example,dc=com", "alice-secret", m.AUTH_SIMPLE)

    conn.set_rebind_proc(rebind)
    url = "ldap://127.0.0.1:%d/ou=people,dc=example,dc=com??one?(uid=bob)" % slapd2.port
    assert [dn for dn, _ in conn.url_search_s(url)] == ["uid=bob,ou=people,dc=example,dc=com"]
    assert told == [url_of(slapd2)]
    conn.set_rebind_proc(lambda l, url: None)
    with pytest.raises(m.LDAPError) as info:
        conn.url_search_s(url)
    assert url_of(slapd2) in info.value.args[0]["info"]


def test_password_read_leaves_no_copy_in_the_str(ldap_module, conn, slapd2, ref):
    """The password is copied privately: no UTF-8 form is cached in the
    caller's str (which would make it larger)."""
    m = ldap_module
    password = "".join(["p\u00e4ss", "w\u00f6rd"])  # not ASCII: its UTF-8 form would differ
    size = sys.getsizeof(password)
    conn.set_rebind_proc(lambda l: (slapd2.root_dn, password, m.AUTH_SIMPLE))
    with pytest.raises(m.LDAPError) as info:  # wrong: the referral stands
        conn.search_s(ref, m.SCOPE_BASE, FILTER)
    assert referral_error(info)
    assert sys.getsizeof(password) == size


# --- exceptions that are not errors end the operation ---------------------------


def stop_with(exc_type):
    def rebind(l):
        raise exc_type()

    return rebind


CALLS = {
    "search_s": lambda m, l, ref, subtree: l.search_s(ref, m.SCOPE_BASE, FILTER),
    "reference": lambda m, l, ref, subtree: l.search_s(subtree, m.SCOPE_SUBTREE, FILTER),
    "modify_s": lambda m, l, ref, subtree: l.modify_s(
        "cn=target," + ref, [(m.MOD_REPLACE, "sn", b"x")]
    ),
    "result": lambda m, l, ref, subtree: l.result(l.search(ref, m.SCOPE_SUBTREE, FILTER)),
}


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_interrupt_in_the_rebind_function_ends_the_operation(
    ldap_module, conn, slapd, slapd2, ref, area, subtree, monkeypatch, exc_type, call
):
    m = ldap_module
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report.exc_type))
    conn.set_rebind_proc(stop_with(exc_type))
    with pytest.raises(exc_type):
        CALLS[call](m, conn, ref, subtree)
    assert reports == []
    assert sn_on(slapd2, area) == [b"before"]
    # the connection goes on, the abandoned request leaves nothing behind
    assert conn.valid == 1
    assert conn.search_s(slapd.suffix, m.SCOPE_BASE, FILTER, ["1.1"]) == [(slapd.suffix, {})]
    conn.set_rebind_proc(lambda l: root_of(slapd2, m))
    assert len(conn.search_s(ref, m.SCOPE_SUBTREE, FILTER, ["1.1"])) == 2


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_the_rebind_function_ends_a_url_search(
    ldap_module, conn, slapd, slapd2, exc_type
):
    m = ldap_module
    conn.set_rebind_proc(stop_with(exc_type))
    with pytest.raises(exc_type):
        conn.url_search_s("ldap://127.0.0.1:%d/%s" % (slapd2.port, slapd2.suffix))
    assert conn.search_s(slapd.suffix, m.SCOPE_BASE, FILTER, ["1.1"]) == [(slapd.suffix, {})]


# --- long chains ------------------------------------------------------------------

DEEP_CHAIN = """
import sys, threading
sys.path[:0] = %r
import _ldap
l = _ldap.open("127.0.0.1", %d)
l.refhoplimit = %d
threading.stack_size(1 << 20)  # a thread's stack: recursion per hop would overflow it
outcome = []
def run():
    try:
        l.search_s("cn=start,o=refer", _ldap.SCOPE_BASE, "(objectClass=*)")
    except _ldap.LDAPError as exc:
        outcome.append(exc.args[0]["desc"])
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome[0])
"""


def test_very_long_referral_chain_ends_at_the_hop_limit(ldap_module):
    """A server that refers to itself with a new DN each hop, followed
    10000 times in a thread with a 1 MiB stack (a chaser that recursed per
    hop died there within 5000 hops, and within 20000 on a main thread)."""
    hops = 10000
    path = [os.path.dirname(ldap_module.__file__), conftest.TESTS_DIR]
    with ReferringServer() as server:
        proc = subprocess.run(
            [sys.executable, "-c", DEEP_CHAIN % (path, server.port, hops)],
            env=dict(os.environ, **conftest.SANITIZER_ENV),
            capture_output=True,
            text=True,
            timeout=600,  # a hang guard only
        )
        searches = server.searches
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "Referral Limit Exceeded"
    assert searches == hops + 1
