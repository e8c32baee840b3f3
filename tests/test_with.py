"""A connection as a context manager: `with` hands out the connection and
unbinds it on the way out, and an exception leaving the block goes on as
it was raised."""

import sys
import time

import pytest
from fakeserver import SilentServer

# An UnbindRequest: [APPLICATION 2] NULL, inside an LDAPMessage.
UNBIND = b"\x42\x00"


def eventually(predicate, bound=20.0):
    deadline = time.monotonic() + bound
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_with_gives_the_connection_and_unbinds_it(ldap_module, slapd):
    with ldap_module.open(slapd.host, slapd.port) as l:
        assert isinstance(l, ldap_module.LDAP) and l.valid
        l.simple_bind_s(slapd.root_dn, slapd.root_pw)
        assert l.whoami_s() == "dn:" + slapd.root_dn
    assert l.valid == 0
    with pytest.raises(ldap_module.LDAPError, match="invalid"):
        l.whoami_s()


def test_the_server_is_sent_an_unbind(ldap_module):
    with SilentServer() as server:
        with ldap_module.open(server.host, server.port):
            pass
        assert eventually(lambda: server.connections and UNBIND in bytes(server.connections[0]))


@pytest.mark.parametrize(
    "raise_in_block,expected",
    [
        pytest.param(
            lambda l: l.delete_s("cn=nobody,dc=example,dc=com"),
            lambda m: m.NO_SUCH_OBJECT,
            id="ldap-error",
        ),
        pytest.param(lambda l: [][1], lambda m: IndexError, id="other-error"),
        pytest.param(lambda l: sys.exit(3), lambda m: SystemExit, id="system-exit"),
    ],
)
def test_an_exception_leaves_the_block_as_it_was(ldap_module, slapd, raise_in_block, expected):
    with pytest.raises(BaseException) as caught:
        with ldap_module.open(slapd.host, slapd.port) as l:
            l.simple_bind_s(slapd.root_dn, slapd.root_pw)
            raise_in_block(l)
    assert type(caught.value) is expected(ldap_module)
    assert caught.value.__context__ is None  # nothing raised on top of it
    assert l.valid == 0


def test_exit_answers_none_so_nothing_is_swallowed(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    assert l.__enter__() is l
    error = ValueError("x")
    assert l.__exit__(ValueError, error, None) is None
    assert l.valid == 0


@pytest.mark.parametrize(
    "unbind", [lambda l: l.unbind_s(), lambda l: l.unbind()], ids=["unbind_s", "unbind"]
)
def test_a_connection_unbound_in_the_block_is_left_alone(ldap_module, slapd, unbind):
    with ldap_module.open(slapd.host, slapd.port) as l:
        unbind(l)
    assert l.valid == 0


def test_an_unbound_connection_cannot_be_entered(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    l.unbind_s()
    with pytest.raises(ldap_module.LDAPError, match="invalid"):
        with l:
            pytest.fail("entered")


def test_exit_takes_the_three_arguments(ldap_module, slapd):
    l = ldap_module.open(slapd.host, slapd.port)
    with pytest.raises(TypeError):
        l.__exit__()
    with pytest.raises(TypeError):
        l.__exit__(None, None, None, None)
    assert l.valid
    l.unbind_s()


def test_a_failed_unbind_raises_when_nothing_else_does(faults, slapd):
    l = faults.open(slapd.host, slapd.port)
    faults._inject_fault("unbind", 81)
    with pytest.raises(faults.SERVER_DOWN):
        with l:
            pass
    assert l.valid  # still open: it is unbound when dropped
    l.unbind_s()


def test_a_failed_unbind_does_not_replace_the_blocks_exception(faults, slapd):
    l = faults.open(slapd.host, slapd.port)
    faults._inject_fault("unbind", 81)
    reported = []
    old_hook = sys.unraisablehook
    # Only the class is kept: the report's traceback refers to this frame.
    sys.unraisablehook = lambda report: reported.append(type(report.exc_value))
    try:
        with pytest.raises(KeyError):
            with l:
                raise KeyError("from the block")
    finally:
        sys.unraisablehook = old_hook
    assert reported == [faults.SERVER_DOWN]
    l.unbind_s()
