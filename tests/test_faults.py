"""Server faults: a killed or stopped server, and a peer that speaks broken
protocol. Calls end promptly with an LDAPError and never crash or hang."""

import socket
import threading
import time

import pytest
from fakeserver import SilentServer

PEOPLE = "ou=people,dc=example,dc=com"


def in_thread(call):
    """Runs call() in a thread; returns a function giving (outcome, seconds
    from that function's call until the outcome)."""
    box = {}

    def run():
        try:
            box["value"] = call()
        except BaseException as e:  # noqa: B902 - the outcome is the point
            box["value"] = e
        box["at"] = time.monotonic()

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def outcome(timeout=60):
        start = time.monotonic()
        t.join(timeout)
        assert not t.is_alive(), "the call did not end"
        return box["value"], box["at"] - start

    return outcome


@pytest.fixture
def big_server(make_slapd):
    """A private server with 2000 entries under ou=people."""
    server = make_slapd()
    entries = "".join(
        "dn: cn=p%d,%s\nobjectClass: person\ncn: p%d\nsn: s%d\n"
        "description: %s\n\n" % (i, PEOPLE, i, i, "x" * 200)
        for i in range(2000)
    )
    server.load_ldif(entries)
    return server


def test_server_killed_during_a_search(ldap_module, big_server):
    l = ldap_module.open(big_server.host, big_server.port)
    msgid = l.search(PEOPLE, 2, "(objectClass=*)")
    assert l.result(msgid, 0, 10.0)[0] == "RES_SEARCH_ENTRY"
    big_server.kill()
    # What was already received may still come first, each message once;
    # the error follows the last of them (the bound only catches a hang).
    received, last = 1, time.monotonic()
    with pytest.raises(ldap_module.LDAPError) as info:
        while True:
            assert l.result(msgid, 0, 30.0) != (None, None), "no error within 30 s"
            received, last = received + 1, time.monotonic()
            assert received <= 2007  # ou=people, the 2005 below it, the result
    assert time.monotonic() - last < 30.0
    assert isinstance(info.value, ldap_module.SERVER_DOWN)
    # later calls on the dead connection raise cleanly
    for call in [
        lambda: l.search_s(PEOPLE, 0, "(objectClass=*)"),
        lambda: l.simple_bind_s(None, None),
        lambda: l.result(-1, 1, 0.5),
    ]:
        with pytest.raises(ldap_module.LDAPError):
            call()
    big_server.restart()
    l2 = ldap_module.open(big_server.host, big_server.port)
    assert len(l2.search_s(PEOPLE, 1, "(objectClass=*)", ["1.1"])) == 2005
    l.unbind_s()


def test_server_killed_during_a_synchronous_search(ldap_module, big_server):
    l = ldap_module.open(big_server.host, big_server.port)
    big_server.pause()  # the request is sent; nothing comes back
    outcome = in_thread(lambda: l.search_s(PEOPLE, 2, "(objectClass=*)"))
    time.sleep(0.2)
    big_server.kill()
    value, seconds = outcome()
    assert isinstance(value, ldap_module.SERVER_DOWN), value
    assert seconds < 30.0


def test_server_killed_during_a_modify(ldap_module, big_server):
    l = ldap_module.open(big_server.host, big_server.port)
    l.simple_bind_s(big_server.root_dn, big_server.root_pw)
    big_server.pause()
    outcome = in_thread(
        lambda: l.modify_s("cn=p1," + PEOPLE, [(ldap_module.MOD_REPLACE, "sn", "new")])
    )
    time.sleep(0.2)
    big_server.kill()
    value, seconds = outcome()
    assert isinstance(value, ldap_module.SERVER_DOWN), value
    assert seconds < 30.0
    with pytest.raises(ldap_module.LDAPError):
        l.modify_s("cn=p1," + PEOPLE, [(ldap_module.MOD_REPLACE, "sn", "x")])


@pytest.mark.parametrize(
    "call",
    [
        lambda l: l.search_st(PEOPLE, 2, "(objectClass=*)", None, 0, 0.5),
        lambda l: l.result(l.search(PEOPLE, 2, "(objectClass=*)"), 1, 0.5),
    ],
)
def test_stopped_server_times_out(ldap_module, make_slapd, call):
    server = make_slapd()
    l = ldap_module.open(server.host, server.port)
    server.pause()
    try:
        start = time.monotonic()
        try:
            got = call(l)
        except ldap_module.TIMEOUT:
            got = "TIMEOUT"
        assert got in ("TIMEOUT", (None, None))
        elapsed = time.monotonic() - start
        assert 0.45 <= elapsed < 30.0
    finally:
        server.resume()
    assert l.search_s(PEOPLE, 0, "(objectClass=*)")  # usable again


class BrokenServer:
    """Answers the first request of each connection with the given bytes,
    then closes (or keeps the connection open, with hold=True)."""

    def __init__(self, reply, hold=False):
        self.reply, self.hold = reply, hold
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            try:
                conn.settimeout(2)
                conn.recv(65536)
                conn.sendall(self.reply)
                if self.hold:
                    self.done.wait(5)
            except OSError:
                pass
            finally:
                conn.close()

    def close(self):
        self.done.set()
        self.sock.close()


def search_result(msgid, body):
    """An LDAPMessage around a raw protocol-op (tag 0x65) body."""
    op = b"\x65" + bytes([len(body)]) + body
    inner = b"\x02\x01" + bytes([msgid]) + op
    return b"\x30" + bytes([len(inner)]) + inner


MALFORMED = [
    pytest.param(b"\xff" * 64, id="garbage"),
    pytest.param(b"\x30\x0c\x02\x01\x01\x65", id="truncated"),
    pytest.param(b"\x30\x84\x7f\xff\xff\xff\x02\x01\x01", id="oversized-length"),
    pytest.param(search_result(1, b"\x0a\x01"), id="bad-result-code"),
    pytest.param(search_result(1, b"\x0a\x01\x00\x04\x00"), id="short-result"),
    pytest.param(b"\x30\x03\x02\x01\x01", id="no-operation"),
    pytest.param(search_result(1, b"\x0a\x01\x00\x04\x00\x04\x00") * 3, id="repeated-result"),
    pytest.param(b"\x30\x80" + b"\x00" * 10, id="indefinite-length"),
]


@pytest.mark.parametrize("hold", [False, True], ids=["close", "hold"])
@pytest.mark.parametrize("reply", MALFORMED)
def test_malformed_protocol_data(ldap_module, reply, hold):
    server = BrokenServer(reply, hold)
    try:
        l = ldap_module.open("127.0.0.1", server.port)
        start = time.monotonic()
        try:
            l.search_st("dc=x", 0, "(objectClass=*)", None, 0, 2.0)
        except ldap_module.LDAPError as e:
            assert "desc" in e.args[0] or isinstance(e.args[0], int)
        assert time.monotonic() - start < 30.0
        # the connection fails cleanly from now on, or still works
        try:
            l.result(-1, 1, 0.2)
        except ldap_module.LDAPError:
            pass
        l.unbind_s()
    finally:
        server.close()


def test_silent_server_bind_with_timeout_never_hangs(ldap_module):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        msgid = l.simple_bind("cn=x", "y")
        assert l.result(msgid, 1, 0.3) == (None, None)
        l.abandon(msgid)
        l.unbind_s()
