"""Typed use of _ldap, as an application would write it.

mypy --strict checks this file against src/_ldap.pyi (scripts/lint.sh and
tests/test_stub.py), and tests/test_stub.py runs it against a test server,
so the types it relies on are the ones the module really returns.
"""

# The annotations stay unevaluated, as they were when _ldap.LDAP was known to
# type checkers only; the module binds it now.
from __future__ import annotations

from collections.abc import Iterator, Sequence

import _ldap

Attrs = dict[str, list[bytes]]
Entry = tuple[str, Attrs]


def connect(host: str, port: int, who: str, password: str) -> _ldap.LDAP:
    conn = _ldap.open(host, port)
    conn.simple_bind_s(who, password)
    return conn


def rdn_values(dn: str) -> list[str]:
    return _ldap.explode_dn(dn, 1)


def add_person(conn: _ldap.LDAP, dn: str, sn: str, mails: Sequence[str] = ()) -> None:
    attrs: list[tuple[str, bytes | list[bytes]]] = [
        ("objectClass", [b"inetOrgPerson"]),
        ("cn", rdn_values(dn)[0].encode()),
        ("sn", sn.encode()),
    ]
    if mails:
        attrs.append(("mail", [m.encode() for m in mails]))
    conn.add_s(dn, attrs)


def mails_below(conn: _ldap.LDAP, base: str) -> dict[str, list[str]]:
    found = conn.search_s(base, _ldap.SCOPE_SUBTREE, "(mail=*)", ["mail"])
    return {dn: [v.decode() for v in attrs["mail"]] for dn, attrs in found}


def set_mails(conn: _ldap.LDAP, dn: str, mails: Sequence[str]) -> None:
    conn.modify_s(dn, [(_ldap.MOD_REPLACE, "mail", [m.encode() for m in mails])])


def drop_mails(conn: _ldap.LDAP, dn: str) -> None:
    conn.modify_s(dn, [(_ldap.MOD_DELETE, "mail", None)])


def has_value(conn: _ldap.LDAP, dn: str, attr: str, value: bytes) -> bool:
    return conn.compare_s(dn, attr, value) == 1


def exists(conn: _ldap.LDAP, dn: str) -> bool:
    try:
        conn.search_s(dn, _ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"])
    except _ldap.NO_SUCH_OBJECT:
        return False
    return True


def entries_one_by_one(conn: _ldap.LDAP, base: str, timeout: float = 10.0) -> Iterator[Entry]:
    """The entries of a subtree search, taken from result() as they come."""
    msgid = conn.search(base, _ldap.SCOPE_SUBTREE, "(objectClass=*)")
    while True:
        rtype, data = conn.result(msgid, 0, timeout)
        if rtype is None:
            conn.abandon(msgid)
            raise TimeoutError("no answer in %s seconds" % timeout)
        if data is not None:
            yield from data
        if rtype == _ldap.RES_SEARCH_RESULT:
            return


def refusal(conn: _ldap.LDAP, dn: str) -> str:
    """What the server says when asked to delete dn, which has children."""
    try:
        conn.delete_s(dn)
    except _ldap.NOT_ALLOWED_ON_NONLEAF as e:
        details: dict[str, str] = e.args[0]
        return details["desc"]
    return ""


def describe(conn: _ldap.LDAP) -> str:
    limits = "timelimit=%d sizelimit=%d" % (conn.timelimit, conn.sizelimit)
    last = conn.error if conn.error is not None else "no error text"
    return "%s errno=%d (%s) valid=%d" % (limits, conn.errno, last, conn.valid)


def people_in(host: str, port: int, who: str, password: str, base: str) -> list[str]:
    """The DNs below base, over a connection of its own that with unbinds."""
    with _ldap.open(host, port) as conn:
        conn.simple_bind_s(who, password)
        found: _ldap.SearchIterator = conn.search_iter(base, _ldap.SCOPE_SUBTREE, "(cn=*)", ["1.1"])
        return [dn for dn, _ in found if dn is not None]  # None: a search reference


def is_connection(obj: object) -> bool:
    return isinstance(obj, _ldap.LDAP)
