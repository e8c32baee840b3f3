"""search_iter(): a search's entries one at a time, the connection free
between them, and the search abandoned when the loop stops early."""

import gc
import os
import signal
import threading
import time

import pytest
from fakeserver import ScriptedServer, closed_port, result, search_entry, search_reference

SUB = 2


def eventually(predicate, bound=20.0):
    deadline = time.monotonic() + bound
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def people(conn, subtree):
    """subtree with 12 person entries below it; their DNs."""
    dns = []
    for i in range(12):
        dn = "cn=p%02d,%s" % (i, subtree)
        conn.add_s(dn, [("objectClass", b"person"), ("sn", b"S%d" % i)])
        dns.append(dn)
    return dns


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((), {}),
        ((["sn"],), {}),
        ((["sn"], 1), {}),
        ((), {"attrlist": ["cn"], "attrsonly": 0}),
        ((), {"serverctrls": [], "timeout": 30.0}),
    ],
)
def test_gives_what_search_s_gives(ldap_module, conn, subtree, people, args, kwargs):
    # search_ext_s takes the same arguments, by the same names.
    expected = conn.search_ext_s(subtree, SUB, "(objectClass=person)", *args, **kwargs)[1]
    got = list(conn.search_iter(subtree, SUB, "(objectClass=person)", *args, **kwargs))
    assert len(got) == 12
    assert sorted(got) == sorted(expected)


def test_an_empty_result_ends_at_once(ldap_module, conn, subtree):
    it = conn.search_iter(subtree, SUB, "(cn=nobody)")
    assert isinstance(it, ldap_module.SearchIterator) and iter(it) is it
    assert list(it) == []
    assert list(it) == []


def test_other_calls_run_between_entries(ldap_module, conn, subtree, people):
    it = conn.search_iter(subtree, SUB, "(objectClass=person)", ["cn"])
    first = next(it)
    # The same thread, and another thread, use the connection meanwhile.
    assert conn.compare_s(people[0], "sn", b"S0") == 1
    done = []
    worker = threading.Thread(target=lambda: done.append(conn.search_s(people[1], 0, "(cn=*)")))
    worker.start()
    worker.join(30)
    assert done and done[0][0][0] == people[1]
    rest = list(it)
    assert len(rest) == 11 and first not in rest


def test_two_searches_at_once(ldap_module, conn, subtree, people):
    a = conn.search_iter(subtree, SUB, "(objectClass=person)", ["cn"])
    b = conn.search_iter(subtree, SUB, "(objectClass=person)", ["sn"])
    pairs = list(zip(a, b))
    assert len(pairs) == 12
    assert all("cn" in x[1] and "sn" in y[1] for x, y in pairs)


def test_the_iterator_keeps_its_connection(ldap_module, slapd, subtree, people):
    l = ldap_module.open(slapd.host, slapd.port)
    l.simple_bind_s(slapd.root_dn, slapd.root_pw)
    it = l.search_iter(subtree, SUB, "(objectClass=person)")
    del l
    gc.collect()
    assert len(list(it)) == 12


@pytest.mark.parametrize(
    "search,exception",
    [
        (lambda l, s: l.search_iter("cn=no,ou=where," + s, SUB, "(cn=*)"), "NO_SUCH_OBJECT"),
        (lambda l, s: l.search_iter(s, SUB, "(cn=*"), "FILTER_ERROR"),
        (
            lambda l, s: l.search_iter(s, SUB, "(cn=*)", serverctrls=[("1.2.3.4.5", True, None)]),
            "UNAVAILABLE_CRITICAL_EXTENSION",
        ),
    ],
    ids=["no-such-base", "bad-filter", "critical-control"],
)
def test_a_failed_search_raises_its_class(ldap_module, conn, subtree, search, exception):
    with pytest.raises(getattr(ldap_module, exception)):
        for _ in search(conn, subtree):
            pass
    assert conn.search_s(subtree, 0, "(objectClass=*)")  # still usable


def test_a_size_limit_raises_after_the_entries_it_let_through(ldap_module, conn, subtree, people):
    conn.sizelimit = 5
    got = []
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED):
        for entry in conn.search_iter(subtree, SUB, "(objectClass=person)"):
            got.append(entry)
    assert len(got) == 5


def test_arguments_are_checked_before_anything_is_sent(ldap_module, conn, subtree):
    with pytest.raises(TypeError):
        conn.search_iter(subtree, SUB, "(cn=*)", [1])
    with pytest.raises(TypeError):
        conn.search_iter(subtree, SUB, "(cn=*)", serverctrls=[("1.2.3", True, "not bytes")])
    with pytest.raises(TypeError):
        conn.search_iter(subtree, SUB, "(cn=*)", sizelimit=3)
    with pytest.raises(TypeError):
        ldap_module.SearchIterator()


def test_an_unbound_connection_ends_the_iteration(ldap_module, slapd, subtree, people):
    l = ldap_module.open(slapd.host, slapd.port)
    l.simple_bind_s(slapd.root_dn, slapd.root_pw)
    # One entry a page: the search still runs when the connection goes.
    it = l.paged_search(subtree, SUB, "(objectClass=person)", page_size=1)
    next(it)
    l.unbind_s()
    with pytest.raises(ldap_module.LDAPError, match="invalid"):
        while True:
            next(it)  # what arrived before the unbind may still come out
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(ldap_module.LDAPError, match="invalid"):
        l.search_iter(subtree, SUB, "(objectClass=person)")


# --- ending early: a scripted server that sends three entries and then
# waits, so the search is still running when the loop stops ------------------


class Hanging:
    """A server that answers a search with `entries` entries and nothing more
    (or, with finish, the final result too)."""

    def __init__(self, entries=3, finish=False, reference=False):
        def respond(request):
            if request.op != 0x63:
                return [result(request, 0)]
            ops = [search_entry("cn=e%d,o=x" % i, {"cn": [b"e%d" % i]}) for i in range(entries)]
            if reference:
                ops.insert(1, search_reference("ldap://127.0.0.1:1/o=y??sub"))
            if finish:
                ops.append(result(request, 0))
            return ops

        self.server = ScriptedServer(respond)

    def __enter__(self):
        return self.server

    def __exit__(self, *exc):
        self.server.close()


class Stop(Exception):
    pass


def leave_by_break(it):
    for _ in it:
        break


def leave_by_exception(it):
    with pytest.raises(Stop):
        for _ in it:
            raise Stop()


def leave_by_close(it):
    next(it)
    it.close()
    with pytest.raises(StopIteration):
        next(it)
    it.close()  # again: nothing to do


def leave_by_drop(it):
    next(it)
    next(it)


LEAVE = [leave_by_break, leave_by_exception, leave_by_close, leave_by_drop]


@pytest.mark.parametrize("leave", LEAVE, ids=[f.__name__ for f in LEAVE])
def test_a_search_left_early_is_abandoned(ldap_module, leave):
    with Hanging() as server:
        l = ldap_module.open(server.host, server.port)
        leave(l.search_iter("o=x", SUB, "(cn=*)"))
        msgid = server.requests[-1].msgid
        assert eventually(lambda: msgid in server.abandoned), server.abandoned
        assert l.valid
        l.unbind_s()


def test_a_finished_search_is_not_abandoned(ldap_module):
    with Hanging(finish=True) as server:
        l = ldap_module.open(server.host, server.port)
        assert [dn for dn, _ in l.search_iter("o=x", SUB, "(cn=*)")] == [
            "cn=e0,o=x",
            "cn=e1,o=x",
            "cn=e2,o=x",
        ]
        l.simple_bind_s("", "")  # a round trip after the search's end
        assert server.abandoned == []
        l.unbind_s()


def test_entries_are_taken_as_the_loop_asks(ldap_module):
    # The server never ends the search: only what was asked for is waited for.
    with Hanging(entries=2) as server:
        l = ldap_module.open(server.host, server.port)
        it = l.search_iter("o=x", SUB, "(cn=*)")
        assert next(it)[0] == "cn=e0,o=x"
        assert next(it)[0] == "cn=e1,o=x"
        it.close()
        l.unbind_s()


def test_a_lost_connection_raises_after_the_entries_before_it(ldap_module):
    def respond(request):
        entries = [search_entry("cn=e%d,o=x" % i, {"cn": [b"e%d" % i]}) for i in range(3)]
        return entries + [None]  # then the connection is closed

    server = ScriptedServer(respond)
    try:
        l = ldap_module.open(server.host, server.port)
        got = []
        with pytest.raises(ldap_module.SERVER_DOWN):
            for dn, _ in l.search_iter("o=x", SUB, "(cn=*)"):
                got.append(dn)
        assert got == ["cn=e0,o=x", "cn=e1,o=x", "cn=e2,o=x"]
    finally:
        server.close()


# --- search references: given out as (None, [urls]) where they arrived, as
# search_ext_s gives them ---------------------------------------------------


def refusing(request):
    """A domain controller's answer (in Samba's words) to an anonymous
    search of its configuration partition; binds succeed."""
    if request.op != 0x63:
        return [result(request, 0)]
    return [result(request, 1, text="00002020: Operation unavailable without authentication")]


def iterate(l, kind):
    if kind == "paged_search":
        return list(l.paged_search("o=x", SUB, "(cn=*)", page_size=5))
    return list(l.search_iter("o=x", SUB, "(cn=*)"))


@pytest.mark.parametrize("case", ["server-down", "chase-refused", "referrals-off"])
@pytest.mark.parametrize("kind", ["search_iter", "paged_search"])
def test_a_reference_not_followed_is_given_out_where_it_came(ldap_module, kind, case):
    """A reference to a server that is down, or whose server refuses the
    chased search (Active Directory's domain root refers to its
    configuration partition, which refuses an anonymous search with
    OPERATIONS_ERROR), or met with chasing off, comes as (None, [url])
    between the entries it came between, and the search goes on."""
    other = ScriptedServer(refusing)
    port = closed_port() if case == "server-down" else other.port
    url = "ldap://127.0.0.1:%d/CN=Configuration,DC=example,DC=com" % port

    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        e0, e1 = (search_entry("cn=e%d,o=x" % i, {"cn": [b"e%d" % i]}) for i in range(2))
        return [e0, search_reference(url), e1, result(request, 0)]

    server = ScriptedServer(respond)
    try:
        l = ldap_module.initialize(server.url)
        if case == "referrals-off":
            l.options = 0
        got = iterate(l, kind)
        assert got == [
            ("cn=e0,o=x", {"cn": [b"e0"]}),
            (None, [url]),
            ("cn=e1,o=x", {"cn": [b"e1"]}),
        ]
        _, data, _, _ = l.search_ext_s("o=x", SUB, "(cn=*)")
        assert sorted(data, key=repr) == sorted(got, key=repr)
        chased = [r for r in other.requests if r.op == 0x63]
        assert len(chased) == (2 if case == "chase-refused" else 0)  # iterator, search_ext_s
        l.unbind_s()
    finally:
        server.close()
        other.close()


def test_the_time_limit_covers_the_whole_search(ldap_module):
    with Hanging(entries=1) as server:
        l = ldap_module.open(server.host, server.port)
        it = l.search_iter("o=x", SUB, "(cn=*)", timeout=0.5)
        assert next(it)[0] == "cn=e0,o=x"
        started = time.monotonic()
        with pytest.raises(ldap_module.TIMEOUT):
            next(it)
        assert time.monotonic() - started < 20
        msgid = server.requests[-1].msgid
        assert eventually(lambda: msgid in server.abandoned)
        with pytest.raises(StopIteration):
            next(it)
        assert l.valid
        l.unbind_s()


@pytest.fixture
def default_sigint():
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


def test_ctrl_c_ends_a_wait_and_abandons_the_search(ldap_module, default_sigint):
    with Hanging(entries=1) as server:
        l = ldap_module.open(server.host, server.port)
        # The limit only keeps a failing test from hanging.
        it = l.search_iter("o=x", SUB, "(cn=*)", timeout=60)
        next(it)
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                next(it)  # the server sends nothing more
        finally:
            timer.cancel()
        msgid = server.requests[-1].msgid
        assert eventually(lambda: msgid in server.abandoned)
        with pytest.raises(StopIteration):
            next(it)
        assert l.valid
        l.unbind_s()
