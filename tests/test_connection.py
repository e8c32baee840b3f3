"""Connections: open, unbind, destruction, validity and threads."""

import errno
import gc
import re
import socket
import threading
import time

import pytest
from fakeserver import SilentServer, closed_port

# An LDAP UnbindRequest: SEQUENCE { messageID, [APPLICATION 2] NULL }
UNBIND = re.compile(rb"\x30\x05\x02\x01.\x42\x00", re.S)

METHODS = [
    ("unbind", ()),
    ("unbind_s", ()),
    ("abandon", (1,)),
    ("add", ("cn=x", [])),
    ("add_s", ("cn=x", [])),
    ("bind", ("", "", 0x80)),
    ("bind_s", ("", "", 0x80)),
    ("set_rebind_proc", (None,)),
    ("simple_bind", (None, None)),
    ("simple_bind_s", (None, None)),
    ("compare", ("cn=x", "cn", "x")),
    ("compare_s", ("cn=x", "cn", "x")),
    ("delete", ("cn=x",)),
    ("delete_s", ("cn=x",)),
    ("modify", ("cn=x", [])),
    ("modify_s", ("cn=x", [])),
    ("modrdn", ("cn=x", "cn=y")),
    ("modrdn_s", ("cn=x", "cn=y")),
    ("result", ()),
    ("search", ("", 0, "(objectClass=*)")),
    ("search_s", ("", 0, "(objectClass=*)")),
    ("search_st", ("", 0, "(objectClass=*)")),
    ("ufn_search_s", ("x", None)),
    ("ufn_setfilter", ("/nonexistent",)),
    ("ufn_setprefix", ("o=x",)),
    ("url_search_s", ("ldap:///",)),
    ("url_search_st", ("ldap:///",)),
]


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


@pytest.mark.parametrize(
    "args",
    [
        lambda s: (s.host, s.port),
        lambda s: ("%s:%d" % (s.host, s.port),),
        lambda s: ("%s:%d" % (s.host, s.port), 0),
        lambda s: ("localhost:%d" % s.port,),
        lambda s: ("127.0.0.1:%d %s:%d" % (closed_port(), s.host, s.port),),
        lambda s: (("%s:%d" % (s.host, s.port)).encode(),),
    ],
)
def test_open_connects(ldap_module, slapd, args):
    l = ldap_module.open(*args(slapd))
    assert type(l).__name__ == "LDAP" and l.valid == 1
    l.simple_bind_s(None, None)
    assert l.search_s(slapd.suffix, 0, "(objectClass=*)")[0][0] == slapd.suffix
    l.unbind_s()


def test_open_default_port_is_389(ldap_module):
    """With no port (or 0) open tries 389: here nothing listens there."""
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", 389)) == 0:
            pytest.skip("something listens on 127.0.0.1:389")
    for args in [("127.0.0.1",), ("127.0.0.1", 0)]:
        with pytest.raises(ldap_module.LDAPError) as info:
            ldap_module.open(*args)
        assert info.value.args[0] == errno.ECONNREFUSED


def test_open_closed_port_raises_errno(ldap_module):
    """Nothing listening: SERVER_DOWN (an LDAPError) with the errno pair."""
    with pytest.raises(ldap_module.LDAPError) as info:
        ldap_module.open("127.0.0.1", closed_port())
    assert type(info.value) is ldap_module.SERVER_DOWN
    assert info.value.args == (errno.ECONNREFUSED, "Connection refused")


@pytest.mark.parametrize(
    "host,port",
    [
        ("127.0.0.1/evil??sub", 389),  # URL parts cannot be smuggled in a host
        ("127.0.0.1:notaport", 389),
        ("127.0.0.1", -5),
        ("127.0.0.1", 70000),
    ],
)
def test_open_bad_host_or_port(ldap_module, host, port):
    with pytest.raises(ldap_module.LDAPError) as info:
        ldap_module.open(host, port)
    assert info.value.args[0] == errno.EINVAL


def test_unknown_host(ldap_module):
    with pytest.raises(ldap_module.LDAPError) as info:
        ldap_module.open("no-such-host.invalid", 389)
    assert info.value.args[0] != 0 and info.value.args[1] != "Success"


def test_unbind_then_invalid(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    assert l.unbind_s() is None
    assert l.valid == 0
    for name in ["unbind_s", "unbind"]:
        with pytest.raises(ldap_module.LDAPError) as info:
            getattr(l, name)()
        assert info.value.args == ("LDAP connection invalid",)
    with pytest.raises(TypeError):
        l.unbind(1)  # parsing comes before the validity test


@pytest.mark.parametrize("name,args", METHODS)
def test_every_method_on_unbound_connection(ldap_module, slapd, name, args):
    l = ldap_module.open(slapd.host, slapd.port)
    l.unbind()
    with pytest.raises(ldap_module.LDAPError) as info:
        getattr(l, name)(*args)
    assert type(info.value) is ldap_module.LDAPError
    assert info.value.args == ("LDAP connection invalid",)
    # arguments that do not parse still raise TypeError
    with pytest.raises(TypeError):
        getattr(l, name)(
            *args, object(), object(), object(), object(), object(), object(), object()
        )


@pytest.mark.parametrize("name,args", METHODS)
def test_keyword_arguments_refused(ldap_module, conn, name, args):
    with pytest.raises(TypeError):
        getattr(conn, name)(*args, extra=1)


def test_method_table_order_and_docs(ldap_module, conn):
    names = [n for n, _ in METHODS]
    assert [n for n in dir(type(conn)) if n in names] == sorted(names)
    for name in names:
        assert callable(getattr(conn, name))
    assert (
        conn.unbind.__doc__ is conn.unbind_s.__doc__ or conn.unbind.__doc__ == conn.unbind_s.__doc__
    )
    assert conn.unbind_s.__doc__.startswith("unbind_s() -> None\nunbind() -> int\n\n")
    with pytest.raises(AttributeError):
        conn.ufn_search_st


def test_type_cannot_be_instantiated(ldap_module, conn):
    with pytest.raises(TypeError):
        type(conn)()


def test_destroying_a_bound_object_unbinds_once(ldap_module):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        assert wait_for(lambda: len(server.connections) == 1)
        del l
        gc.collect()
        assert wait_for(lambda: server.closed and server.closed[0])
        assert len(UNBIND.findall(bytes(server.connections[0]))) == 1


def test_destroying_an_unbound_object_sends_nothing_more(ldap_module):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        l.unbind_s()
        assert wait_for(lambda: server.closed and server.closed[0])
        sent = bytes(server.connections[0])
        del l
        gc.collect()
        time.sleep(0.1)
        assert bytes(server.connections[0]) == sent
        assert len(UNBIND.findall(sent)) == 1
        assert len(server.connections) == 1


def test_other_threads_run_while_a_search_waits(ldap_module):
    """A search on a server that never answers releases the interpreter
    lock, and its timeout ends the wait."""
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        t = threading.Thread(target=ticker)
        t.start()
        try:
            start = time.monotonic()
            with pytest.raises(ldap_module.TIMEOUT):
                l.search_st("", 0, "(objectClass=*)", None, 0, 1.0)
            elapsed = time.monotonic() - start
        finally:
            stop.set()
            t.join()
        assert elapsed >= 0.95
        assert len(ticks) >= 10  # the ticker kept running meanwhile (about 100 times)


def test_second_thread_waits_for_a_busy_connection(ldap_module):
    """While one thread's call is in progress, another thread's call on the
    same connection waits for it, then runs: neither fails."""
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        outcome = {}

        def slow():
            try:
                l.search_st("", 0, "(objectClass=*)", None, 0, 0.6)
            except ldap_module.TIMEOUT:
                outcome["first"] = time.monotonic()

        t = threading.Thread(target=slow)
        t.start()
        # its request has reached the server: the first call is in progress
        assert wait_for(lambda: server.connections and server.connections[0])
        with pytest.raises(ldap_module.TIMEOUT):
            l.search_st("", 0, "(objectClass=*)", None, 0, 0.1)
        second = time.monotonic()
        t.join()
        assert outcome["first"] <= second


def test_unbind_while_another_thread_waits(ldap_module):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        errors = []

        def waiter():
            time.sleep(0.1)
            try:
                # it may get the connection before the unbind does
                l.search_st("", 0, "(objectClass=*)", None, 0, 1.0)
            except ldap_module.TIMEOUT:
                errors.append("timeout")
            except ldap_module.LDAPError as e:
                errors.append(e.args)

        t = threading.Thread(target=waiter)
        t.start()
        # this search holds the connection; the unbind follows it
        with pytest.raises(ldap_module.TIMEOUT):
            l.search_st("", 0, "(objectClass=*)", None, 0, 0.4)
        l.unbind_s()
        t.join(30)
        assert not t.is_alive()
        assert errors in ([("LDAP connection invalid",)], ["timeout"])
