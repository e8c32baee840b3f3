"""Signals with a Python handler arriving during a call's wait: a handler
that returns never fails the call; one that raises ends the call with its
exception and leaves the connection usable."""

import contextlib
import os
import signal
import threading
import time

import pytest
from fakeserver import ScriptedServer, result, search_entry

import conftest
import slapdtest

PEOPLE = "ou=people,dc=example,dc=com"
BASE_LDIF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "base.ldif")
CALLS_EACH = 200


@contextlib.contextmanager
def signal_storm(handler, period=0.002):
    """SIGUSR1 at the calling thread every period seconds, handled by handler."""
    old = signal.signal(signal.SIGUSR1, handler)
    target = threading.get_ident()
    stop = threading.Event()

    def fire():
        while not stop.wait(period):
            signal.pthread_kill(target, signal.SIGUSR1)

    firing = threading.Thread(target=fire, daemon=True)
    firing.start()
    try:
        yield
    finally:
        stop.set()
        firing.join(30)
        for _ in range(1000):  # the handler runs for a signal still pending
            pass
        signal.signal(signal.SIGUSR1, old)


def stopped(pid):
    """Whether every thread of process pid is stopped."""
    tasks = "/proc/%d/task" % pid
    for tid in os.listdir(tasks):
        with open(os.path.join(tasks, tid, "stat")) as f:
            if f.read().rpartition(")")[2].split()[0] not in "tT":
                return False
    return True


@contextlib.contextmanager
def paused(server):
    """The server stopped for the block: SIGSTOP takes a moment to reach
    every thread, and one still running could answer a request."""
    server.pause()
    try:
        deadline = time.monotonic() + 30
        while not stopped(server.pid):
            assert time.monotonic() < deadline, "slapd did not stop"
            time.sleep(0.001)
        yield
    finally:
        server.resume()


def stream(l):
    """A search read one message at a time with result(msgid, 0)."""
    msgid = l.search(PEOPLE, 1, "(objectClass=*)")
    entries = []
    while True:
        kind, data = l.result(msgid, 0)
        if kind != "RES_SEARCH_ENTRY":
            return kind, entries
        entries.extend(data)


def search_st(l, dn):
    return l.search_st(PEOPLE, 1, "(objectClass=*)", None, 0, 60.0)


OPERATIONS = [
    pytest.param(lambda l, dn: l.search_s(PEOPLE, 1, "(objectClass=*)"), id="search_s"),
    pytest.param(search_st, id="search_st"),
    pytest.param(lambda l, dn: l.result(l.search(PEOPLE, 1, "(objectClass=*)")), id="result"),
    pytest.param(lambda l, dn: stream(l), id="result-streamed"),
    pytest.param(lambda l, dn: l.compare_s(dn, "sn", "x"), id="compare_s"),
    pytest.param(lambda l, dn: l.modify_s(dn, [(2, "sn", b"x")]), id="modify_s"),
    pytest.param(lambda l, dn: l.whoami_s(), id="whoami_s"),
    pytest.param(lambda l, dn: l.ufn_search_s("alice, people, example, com", None), id="ufn"),
]


@pytest.mark.parametrize("restart", [False, True], ids=["no-restart", "OPT_RESTART"])
@pytest.mark.parametrize("call", OPERATIONS)
def test_a_handler_that_returns_never_fails_a_call(
    ldap_module, conn, slapd, unique_dn, call, restart
):
    dn = unique_dn()
    conn.add_s(dn, [("objectClass", [b"person"]), ("cn", [b"x"]), ("sn", [b"x"])])
    if restart:
        conn.options = ldap_module.OPT_RESTART  # 6, with OPT_REFERRALS, is out of range
    options = conn.options
    expected = call(conn, dn)
    seen = set()

    def handler(*args):
        seen.add(conn.options)  # read from inside the call's wait

    failures = []
    with signal_storm(handler):
        for _ in range(CALLS_EACH):
            try:
                got = call(conn, dn)
            except ldap_module.LDAPError as exc:
                failures.append(exc)
                continue
            if got != expected:
                failures.append(got)
        # a bind resets nothing that the other calls need
        try:
            conn.simple_bind_s(slapd.root_dn, slapd.root_pw)
        except ldap_module.LDAPError as exc:
            failures.append(exc)
    assert failures == []
    assert seen <= {options}  # the caller's setting, also while waiting
    assert conn.options == options
    assert conn.valid


def test_binds_under_a_signal_storm(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    failures = []
    with signal_storm(lambda *args: None):
        for _ in range(CALLS_EACH):
            try:
                l.simple_bind_s(slapd.root_dn, slapd.root_pw)
                l.bind_s("", "", 0x80)
            except ldap_module.LDAPError as exc:
                failures.append(exc)
    assert failures == []
    l.unbind_s()


class Stop(Exception):
    pass


def sasl_bind(l):
    # PLAIN: the client's first message goes out at once, then it waits.
    l.set_option(0x6106, "none")  # OPT_X_SASL_SECPROPS: PLAIN allowed
    l.sasl_interactive_bind_s("PLAIN", "alice", "alice-secret")


@pytest.fixture(scope="module")
def own_slapd():
    """A private server of this file's, paused by the tests that need it."""
    server = slapdtest.SlapdServer()
    server.start()
    try:
        server.load_ldif(BASE_LDIF)
        yield server
    finally:
        server.stop()


RAISING = [
    pytest.param(lambda l: l.search_s(PEOPLE, 1, "(objectClass=*)"), id="search_s"),
    pytest.param(lambda l: l.result(l.search(PEOPLE, 1, "(objectClass=*)")), id="result"),
    pytest.param(stream, id="result-streamed"),
    pytest.param(lambda l: l.compare_s(PEOPLE, "ou", "people"), id="compare_s"),
    pytest.param(lambda l: l.modify_s(PEOPLE, [(2, "description", b"x")]), id="modify_s"),
    pytest.param(lambda l: l.simple_bind_s("", ""), id="simple_bind_s"),
    pytest.param(sasl_bind, id="sasl_interactive_bind_s"),
    pytest.param(lambda l: l.whoami_s(), id="whoami_s"),
]


@pytest.mark.parametrize("call", RAISING)
def test_a_handler_that_raises_ends_the_call(ldap_module, own_slapd, call):
    l = ldap_module.open(own_slapd.host, own_slapd.port)
    l.simple_bind_s(own_slapd.root_dn, own_slapd.root_pw)
    armed = {"at": None}

    def handler(*args):
        # returns for a while (those signals must not end the wait), then raises
        if armed["at"] is not None and time.monotonic() >= armed["at"]:
            armed["at"] = None
            raise Stop

    with paused(own_slapd), signal_storm(handler):
        armed["at"] = time.monotonic() + 0.3
        with pytest.raises(Stop):
            call(l)
        armed["at"] = None
    assert l.valid
    with signal_storm(lambda *args: None):
        assert len(l.search_s(PEOPLE, 1, "(objectClass=*)")) == 5
        assert l.whoami_s() in ("", "dn:" + own_slapd.root_dn)
    l.unbind_s()


WAITS_THAT_TIME_OUT = [
    pytest.param(
        lambda m, l: pytest.raises(
            m.TIMEOUT, l.search_st, PEOPLE, 1, "(objectClass=*)", None, 0, 0.5
        ),
        id="search_st",
    ),
    pytest.param(
        lambda m, l: l.result(l.search(PEOPLE, 1, "(objectClass=*)"), 1, 0.5) == (None, None),
        id="result",
    ),
]


@pytest.mark.parametrize("wait", WAITS_THAT_TIME_OUT)
def test_a_time_limit_holds_under_signals(ldap_module, own_slapd, wait):
    l = ldap_module.open(own_slapd.host, own_slapd.port)
    with paused(own_slapd), signal_storm(lambda *args: None):
        started = time.monotonic()
        assert wait(ldap_module, l)
        assert time.monotonic() - started < 30  # a hang guard only
    assert len(l.search_s(PEOPLE, 1, "(objectClass=*)")) == 5
    l.unbind_s()


# --- a handler that calls into the iterator whose wait it interrupted ---------

# The child takes the first entry of an iterator (argv[1]) on the server at
# argv[3], which sends nothing more, and waits for the next; a SIGALRM
# handler calls argv[2] on the iterator meanwhile. It prints what the
# handler's call and the interrupted step came to, what the iterator gives
# afterwards, and whether the connection still works.
NESTED_CHILD = """
    import json, signal, sys
    import _ldap as L

    kind, action, url = sys.argv[1:]
    l = L.initialize(url)
    if kind == "paged_search":
        it = l.paged_search("o=x", L.SCOPE_SUBTREE, "(cn=*)", page_size=5)
    else:
        it = l.search_iter("o=x", L.SCOPE_SUBTREE, "(cn=*)")
    next(it)
    calls = {"close": lambda: it.close(), "next": lambda: next(it), "list": lambda: list(it)}
    handled = []

    def outcome(call):
        try:
            return ["returned", repr(call())]
        except Exception as e:
            return [type(e).__name__, str(e)]

    def handler(*args):
        handled.append(outcome(calls[action]))
        if handled[-1][0] != "returned":
            raise RuntimeError("from the handler: " + handled[-1][0])

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    step = outcome(lambda: next(it))
    l.simple_bind_s("", "")
    print(json.dumps({"handled": handled, "step": step, "after": outcome(lambda: list(it))}))
"""


@pytest.mark.parametrize("action", ["close", "next", "list"])
@pytest.mark.parametrize("kind", ["search_iter", "paged_search"])
def test_a_handler_calling_into_the_iterator_it_interrupted(ldap_module, kind, action):
    """close() from the handler ends the search: the step it interrupted
    ends the iteration. A step from the handler (next, list) is refused, as
    for a generator that is running; its error leaves the handler and ends
    the step. The search is abandoned either way."""

    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        return [search_entry("cn=e0,o=x", {"cn": [b"e0"]})]  # and nothing more

    server = ScriptedServer(respond)
    try:
        child = conftest.python_child(ldap_module, NESTED_CHILD, kind, action, server.url)
        out = conftest.child_answer(child, 120)
        search = next(r.msgid for r in server.requests if r.op == 0x63)
        deadline = time.monotonic() + 30  # the server reads what the child sent last
        while search not in server.abandoned and time.monotonic() < deadline:
            time.sleep(0.01)
        abandoned = list(server.abandoned)
    finally:
        server.close()
    if action == "close":
        assert out["handled"] == [["returned", "None"]]
        assert out["step"] == ["StopIteration", ""]
    else:
        assert out["handled"] == [["ValueError", "SearchIterator already executing"]]
        assert out["step"] == ["RuntimeError", "from the handler: ValueError"]
    assert out["after"] == ["returned", "[]"]
    assert search in abandoned
