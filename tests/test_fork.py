"""fork(): a child never uses, closes or writes to the connections it
inherits, and the parent never notices the child."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
from fakeserver import SilentServer

import conftest

# Wide: a bound only to catch a hang, on a slow machine under the sanitizers.
HANG_GUARD = 60

pytestmark = pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")

INVALID = "raised LDAPError: LDAP connection invalid"


def in_child(body):
    """Forks; body() runs in the child, and what it returned (its repr) or
    raised comes back as text. The child ends with os._exit."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(r)
            try:
                out = "returned %r" % (body(),)
            except BaseException as exc:
                out = "raised %s: %s" % (type(exc).__name__, exc)
            os.write(w, out.encode("utf-8", "replace"))
            os.close(w)
        finally:
            os._exit(0)
    os.close(w)
    chunks = []
    deadline = time.monotonic() + HANG_GUARD
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                os.kill(pid, signal.SIGKILL)
                pytest.fail("the child hung; it said %r" % b"".join(chunks))
            chunk = os.read(r, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(r)
        os.waitpid(pid, 0)
    return b"".join(chunks).decode()


def first_entry(L, l, server):
    ((dn, attrs),) = l.search_st(server.suffix, L.SCOPE_BASE, "(objectClass=*)", None, 0, 30)
    return dn, attrs


@pytest.fixture(params=["ldap", "ldaps"])
def connect(request, ldap_module, tls_slapd):
    """connect() -> a new connection to tls_slapd, plain or by ldaps://,
    bound as its root DN; each is unbound after the test."""
    L, made = ldap_module, []

    def make():
        if request.param == "ldaps":
            options = [(L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)]
            l = L.initialize(tls_slapd.ldaps_uri, options)
        else:
            l = L.open(tls_slapd.host, tls_slapd.port)
        l.simple_bind_s(tls_slapd.root_dn, tls_slapd.root_pw)
        made.append(l)
        return l

    yield make
    for l in made:
        if l.valid:
            l.unbind_s()


# Every way into an inherited connection, each refused at once in the child.
CALLS = {
    "search_s": lambda L, l, s: l.search_s(s.suffix, L.SCOPE_BASE, "(objectClass=*)"),
    "search": lambda L, l, s: l.search(s.suffix, L.SCOPE_BASE, "(objectClass=*)"),
    "result": lambda L, l, s: l.result(L.RES_ANY, 1, 5),
    "simple_bind_s": lambda L, l, s: l.simple_bind_s(s.root_dn, s.root_pw),
    "whoami_s": lambda L, l, s: l.whoami_s(),
    "modify_s": lambda L, l, s: l.modify_s(s.suffix, [(L.MOD_REPLACE, "description", b"x")]),
    "unbind_s": lambda L, l, s: l.unbind_s(),
    "timelimit": lambda L, l, s: l.timelimit,
    "set timelimit": lambda L, l, s: setattr(l, "timelimit", 5),
    "errno": lambda L, l, s: l.errno,
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_inherited_connection_is_invalid_in_the_child(ldap_module, tls_slapd, connect, call):
    L, l = ldap_module, connect()
    expected = first_entry(L, l, tls_slapd)
    said = in_child(lambda: CALLS[call](L, l, tls_slapd))
    assert said == INVALID
    assert in_child(lambda: (l.valid, repr(l))) == "returned (0, '<LDAP (unbound)>')"
    # The parent's connection is as it was.
    assert l.valid == 1
    assert first_entry(L, l, tls_slapd) == expected


def test_child_makes_connections_of_its_own(ldap_module, tls_slapd, connect):
    L, l = ldap_module, connect()
    expected = first_entry(L, l, tls_slapd)

    def child():
        mine = connect()
        return first_entry(L, mine, tls_slapd) == expected and mine.valid

    assert in_child(child) == "returned 1"
    assert first_entry(L, l, tls_slapd) == expected


def test_parent_and_child_search_at_once(ldap_module, tls_slapd, connect):
    L, l = ldap_module, connect()
    people = "ou=people," + tls_slapd.suffix
    expected = sorted(l.search_st(people, L.SCOPE_SUBTREE, "(uid=*)", ["uid"], 0, 30))
    go = threading.Event()
    results = []

    def parent_searches():
        go.wait(HANG_GUARD)
        for _ in range(40):
            results.append(sorted(l.search_st(people, L.SCOPE_SUBTREE, "(uid=*)", ["uid"], 0, 30)))

    def child():
        outcomes = set()
        for _ in range(40):
            try:
                l.search_st(people, L.SCOPE_SUBTREE, "(uid=*)", ["uid"], 0, 30)
                outcomes.add("searched")
            except L.LDAPError as exc:
                outcomes.add(str(exc))
        return sorted(outcomes)

    searcher = threading.Thread(target=parent_searches)
    searcher.start()
    go.set()
    try:
        said = in_child(child)
    finally:
        searcher.join(HANG_GUARD)
    assert said == "returned ['LDAP connection invalid']"
    assert results == [expected] * 40


def test_dropped_in_the_child_sends_nothing(ldap_module):
    """The child's copy, freed, neither writes to the socket nor closes it."""
    L = ldap_module
    with SilentServer() as server:
        l = L.open(server.host, server.port)

        def child():
            nonlocal l
            del l  # the last reference: the object is freed here
            return "dropped"

        assert in_child(child) == "returned 'dropped'"
        # Whatever the child wrote would come before the parent's request.
        l.search("dc=example,dc=com", L.SCOPE_BASE, "(objectClass=*)")
        deadline = time.monotonic() + HANG_GUARD
        while not any(server.connections) and time.monotonic() < deadline:
            time.sleep(0.01)
        first = bytes(server.connections[0])
        # LDAPMessage: SEQUENCE, length, messageID 1, then the operation's tag.
        assert first[:6] == b"\x30" + first[1:2] + b"\x02\x01\x01\x63"  # a SearchRequest
        assert server.closed == [False]
        l.unbind_s()


SILENT_BASE = types.SimpleNamespace(suffix="dc=example,dc=com")
CALLS_WHILE_HELD = ["search_s", "timelimit", "set timelimit", "errno"]


def sockets():
    """This process's open socket fds."""
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + name).startswith("socket:"):
                found.add(int(name))
        except OSError:
            pass  # the fd of the listing itself
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_inherited_sockets_become_dev_null_in_the_child(ldap_module, tls_slapd, connect):
    before = sockets()
    l = connect()
    theirs = sorted(sockets() - before)
    assert theirs  # the connection's socket

    def child():
        return [os.readlink("/proc/self/fd/%d" % fd) for fd in theirs]

    assert in_child(child) == "returned %r" % (["/dev/null"] * len(theirs),)
    assert first_entry(ldap_module, l, tls_slapd)


def test_fork_while_another_thread_holds_the_connection(ldap_module):
    L = ldap_module
    with SilentServer() as server:
        l = L.open(server.host, server.port)
        outcome = []

        def waiting_search():
            try:
                l.search_s("dc=example,dc=com", L.SCOPE_BASE, "(objectClass=*)")
            except L.LDAPError as exc:
                outcome.append(exc)

        holder = threading.Thread(target=waiting_search, daemon=True)
        holder.start()
        deadline = time.monotonic() + HANG_GUARD
        while not any(server.connections) and time.monotonic() < deadline:
            time.sleep(0.01)  # until the search is sent: the thread holds it
        assert any(server.connections)

        def child():
            said = []
            for name in CALLS_WHILE_HELD:
                try:
                    CALLS[name](L, l, SILENT_BASE)
                    said.append(name + ": no error")
                except L.LDAPError as exc:
                    said.append("%s: %s" % (name, exc))
            return said + [repr(l)]

        expected = ["%s: LDAP connection invalid" % name for name in CALLS_WHILE_HELD]
        assert in_child(child) == "returned %r" % (expected + ["<LDAP (unbound)>"],)
        sent = bytes(server.connections[0])
    # The server went away: the parent's search ends, and the child wrote
    # nothing after the search request.
    holder.join(HANG_GUARD)
    assert not holder.is_alive()
    assert outcome and isinstance(outcome[0], L.SERVER_DOWN)
    assert bytes(server.connections[0]) == sent


CHILD_EXITS = textwrap.dedent(
    """
    import os, sys
    import _ldap as L

    how, uri, ca, who, password, base = sys.argv[1:]
    options = [(L.OPT_X_TLS_CACERTFILE, ca)] if uri.startswith("ldaps:") else []
    l = L.initialize(uri, options)
    l.simple_bind_s(who, password)
    before = l.search_s(base, L.SCOPE_BASE, "(objectClass=*)")
    pid = os.fork()
    if pid == 0:
        if how == "drop":
            del l
        sys.exit(0)  # the interpreter ends as usual, and frees what is left
    _, status = os.waitpid(pid, 0)
    after = l.search_s(base, L.SCOPE_BASE, "(objectClass=*)")
    print(status, after == before, l.whoami_s())
    l.unbind_s()
    """
)


@pytest.mark.parametrize("how", ["exit", "drop"])
@pytest.mark.parametrize("scheme", ["ldap", "ldaps"])
def test_child_exits_normally_parent_goes_on(ldap_module, tls_slapd, scheme, how):
    env = dict(os.environ, **conftest.SANITIZER_ENV)
    if "LSAN_OPTIONS" in env:
        # The interpreter leaks locks of its own across fork(); only leaks
        # through the module or libldap count (the stacks name them).
        env["LSAN_OPTIONS"] += ":exitcode=0"
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(ldap_module.__file__), env.get("PYTHONPATH", "")]
    )
    uri = tls_slapd.ldaps_uri if scheme == "ldaps" else tls_slapd.uri
    proc = subprocess.run(
        [sys.executable, "-c", CHILD_EXITS, how, uri, tls_slapd.tls_ca.cert_path]
        + [tls_slapd.root_dn, tls_slapd.root_pw, tls_slapd.suffix],
        env=env,
        capture_output=True,
        timeout=HANG_GUARD * 2,
    )
    stderr = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, stderr[-3000:]
    leaks = stderr[stderr.find("LeakSanitizer") :] if "LeakSanitizer" in stderr else ""
    assert not any(name in leaks for name in ("_ldap", "ldaplib", "libldap", "liblber")), leaks
    assert proc.stdout.decode().split() == ["0", "True", "dn:" + tls_slapd.root_dn]


def test_fork_inside_a_call_of_the_forking_thread(ldap_module):
    """A signal handler forks while its thread waits in a search: in the
    child that search ends with an error, and writes nothing to the server."""
    L = ldap_module
    r, w = os.pipe()
    forked, request = [], []
    with SilentServer() as server:
        l = L.open(server.host, server.port)

        def handler(*_):
            forked.append(os.fork())

        def poke_then_stop():
            deadline = time.monotonic() + HANG_GUARD
            while not any(server.connections) and time.monotonic() < deadline:
                time.sleep(0.01)
            request.append(bytes(server.connections[0]))
            os.kill(os.getpid(), signal.SIGUSR1)
            select.select([r], [], [], HANG_GUARD)  # the child's report
            time.sleep(0.5)  # whatever the child sent has arrived by now
            server.close()  # ends the parent's search

        old = signal.signal(signal.SIGUSR1, handler)
        try:
            threading.Thread(target=poke_then_stop, daemon=True).start()
            try:
                l.search_s("dc=example,dc=com", L.SCOPE_BASE, "(objectClass=*)")
                outcome = "searched"
            except L.LDAPError as exc:
                outcome = type(exc).__name__
            if forked == [0]:  # pragma: no cover - the child
                try:
                    os.write(w, ("%s %d" % (outcome, l.valid)).encode())
                finally:
                    os._exit(0)
        finally:
            signal.signal(signal.SIGUSR1, old)
        sent = bytes(server.connections[0])
    os.close(w)
    try:
        said = os.read(r, 1000).decode() if select.select([r], [], [], HANG_GUARD)[0] else ""
    finally:
        os.close(r)
        if forked and forked[0] > 0:
            if not said:
                os.kill(forked[0], signal.SIGKILL)
            os.waitpid(forked[0], 0)
    assert said == "SERVER_DOWN 0"
    assert outcome == "SERVER_DOWN"  # the parent's ends too: the signal, or the server gone
    assert request[0] and sent == request[0]
