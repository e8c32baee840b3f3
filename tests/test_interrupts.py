"""Ctrl-C during a blocking call: KeyboardInterrupt promptly, the request
abandoned, the connection still usable."""

import os
import re
import signal
import threading
import time

import pytest
from fakeserver import ReferringServer, ScriptedServer, SilentServer, paged, result

import conftest

PEOPLE = "ou=people,dc=example,dc=com"
# An AbandonRequest: [APPLICATION 16] messageID, inside an LDAPMessage
ABANDON = re.compile(rb"\x50\x01(.)", re.S)


def interrupt_after(seconds):
    """Sends SIGINT to this process after the given time; returns the time
    the signal was sent (read it after the interrupted call)."""
    sent = {}

    def fire():
        time.sleep(seconds)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=fire, daemon=True).start()
    return sent


@pytest.fixture(autouse=True)
def default_sigint():
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


CALLS = [
    pytest.param(lambda l: l.search_s("", 0, "(objectClass=*)"), id="search_s"),
    pytest.param(lambda l: l.simple_bind_s("cn=x", "y"), id="simple_bind_s"),
    pytest.param(lambda l: l.compare_s("cn=x", "cn", "x"), id="compare_s"),
    pytest.param(lambda l: l.delete_s("cn=x"), id="delete_s"),
    pytest.param(lambda l: l.modify_s("cn=x", [(2, "sn", "y")]), id="modify_s"),
    pytest.param(lambda l: l.result(l.search("", 0, "(objectClass=*)")), id="result"),
    pytest.param(
        lambda l: l.collect(l.search_ext("", 0, "(objectClass=*)"), -1, frozenset()),
        id="collect",
    ),
]


@pytest.mark.parametrize("call", CALLS)
def test_sigint_ends_a_wait_and_abandons(ldap_module, call):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        sent = interrupt_after(0.3)
        with pytest.raises(KeyboardInterrupt):
            call(l)
        reaction = time.monotonic() - sent["at"]
        assert reaction < 20.0  # the call never ends by itself
        # the request that was waited for has been abandoned on the server
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not ABANDON.search(bytes(server.connections[0])):
            time.sleep(0.01)
        assert ABANDON.search(bytes(server.connections[0]))
        assert l.valid
        assert l.result(-1, 1, 0) == (None, None)  # still usable
        l.unbind_s()


def test_connection_usable_after_interrupt(ldap_module, make_slapd):
    server = make_slapd()
    l = ldap_module.open(server.host, server.port)
    server.pause()
    try:
        interrupt_after(0.3)
        with pytest.raises(KeyboardInterrupt):
            l.search_s(PEOPLE, 2, "(objectClass=*)")
    finally:
        server.resume()
    assert len(l.search_s(PEOPLE, 1, "(objectClass=*)")) == 5


def test_sigint_while_waiting_for_a_busy_connection(ldap_module):
    """A thread waiting for another thread's call is interruptible too."""
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        outcome = []

        def hold():
            try:
                l.search_st("", 0, "(objectClass=*)", None, 0, 60.0)
            except ldap_module.LDAPError as e:
                outcome.append(e)

        worker = threading.Thread(target=hold, daemon=True)
        worker.start()
        # the worker's request has reached the server: it holds the connection
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (server.connections and server.connections[0]):
            time.sleep(0.01)
        assert server.connections and server.connections[0]
        sent = interrupt_after(0.2)
        with pytest.raises(KeyboardInterrupt):
            l.search_s("", 0, "(objectClass=*)")
        assert time.monotonic() - sent["at"] < 20.0
        assert worker.is_alive()  # the interrupt ended the wait, not the worker's call
    # the server has closed the connection: the worker's call ends too
    worker.join(30)
    assert not worker.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], ldap_module.SERVER_DOWN), outcome


# --- loops that keep receiving: the server answers at once, every time, so
# no wait is ever left empty --------------------------------------------------

HANG_GUARD = 60  # seconds; a loop that ignores Ctrl-C holds the child until then

# The child runs one call against the server at argv[2] and says how it
# ended; with the hop limit raised, a referral chase runs for hours.
ENDLESS_CHILD = """
    import json, sys
    import _ldap as L

    how, url = sys.argv[1:]
    l = L.initialize(url)
    l.refhoplimit = 2**31 - 1
    calls = {
        "paged_search": lambda: list(l.paged_search("o=x", 2, "(cn=*)", page_size=5)),
        "search_s": lambda: l.search_s("o=x", 2, "(cn=*)"),
        "search_st": lambda: l.search_st("o=x", 2, "(cn=*)", None, 0, 3600.0),
        "search_iter": lambda: list(l.search_iter("o=x", 2, "(cn=*)", timeout=3600)),
        "result": lambda: l.result(l.search("o=x", 2, "(cn=*)")),
    }
    try:
        calls[how]()
        print(json.dumps("returned"))
    except KeyboardInterrupt:
        print(json.dumps("KeyboardInterrupt"))
"""


class EmptyPages:
    """A server that answers every page at once with no entries and a new
    cookie: a paged search that never ends, nor ever waits. It keeps no
    record of the requests, so that no growing record slows it down."""

    def __init__(self):
        self.pages = 0

        def respond(request):
            server.requests.clear()
            if request.op != 0x63:
                return [result(request, 0)]
            self.pages += 1
            return [result(request, 0, controls=[paged(b"%d" % self.pages)])]

        server = self.server = ScriptedServer(respond)
        self.url = server.url

    def answered(self):
        return self.pages

    def close(self):
        self.server.close()


class Referring:
    """A server that refers every search to itself, at once, under a new DN."""

    def __init__(self):
        self.server = ReferringServer()
        self.url = "ldap://127.0.0.1:%d" % self.server.port

    def answered(self):
        return self.server.searches

    def close(self):
        self.server.close()


@pytest.mark.parametrize(
    "server_type,how",
    [
        (EmptyPages, "paged_search"),
        (Referring, "search_s"),
        (Referring, "search_st"),
        (Referring, "search_iter"),
        (Referring, "paged_search"),
        (Referring, "result"),
    ],
    ids=[
        "empty-pages",
        "chase-search_s",
        "chase-search_st",
        "chase-search_iter",
        "chase-paged_search",
        "chase-result",
    ],
)
def test_ctrl_c_ends_a_loop_that_never_waits(ldap_module, server_type, how):
    server = server_type()
    try:
        child = conftest.python_child(ldap_module, ENDLESS_CHILD, how, server.url)
        # The loop has gone round a good many times: the call is in it.
        deadline = time.monotonic() + HANG_GUARD
        while server.answered() < 200 and child.poll() is None:
            assert time.monotonic() < deadline, "the loop did not start"
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        assert conftest.child_answer(child, HANG_GUARD) == "KeyboardInterrupt"
    finally:
        server.close()
