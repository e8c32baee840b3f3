"""A tour of _ldap against a running directory server.

Run it with `make demo`, which starts a throwaway slapd holding
examples/sample.ldif and sets LDAP_HOST, LDAP_PORT, LDAP_BASE, LDAP_ROOT_DN
and LDAP_ROOT_PW for this program (and LDAP_LDAPS_URI and LDAP_TLS_CACERT
for the server's TLS port and the CA that signed its certificate). Each
section is a function; main() runs them in order.
"""

# _ldap.LDAP, the connection type, is known to type checkers only (the
# module does not bind it), so annotations must not be evaluated.
from __future__ import annotations

import os
import socket

import _ldap

HOST = os.environ.get("LDAP_HOST", "127.0.0.1")
PORT = int(os.environ.get("LDAP_PORT", "389"))
BASE = os.environ.get("LDAP_BASE", "dc=example,dc=com")
ROOT_DN = os.environ.get("LDAP_ROOT_DN", "cn=admin," + BASE)
ROOT_PW = os.environ.get("LDAP_ROOT_PW", "")
LDAPS_URI = os.environ.get("LDAP_LDAPS_URI")
CA_CERT = os.environ.get("LDAP_TLS_CACERT")


def section(title: str) -> None:
    print("\n== %s ==" % title)


def dn_utilities() -> None:
    section("DN utilities")
    dn = "cn=Babs Jensen,ou=people," + BASE
    print("explode_dn:      ", _ldap.explode_dn(dn))
    print("explode_dn, 1:   ", _ldap.explode_dn(dn, 1))
    print("dn2ufn:          ", _ldap.dn2ufn(dn))
    print(
        "is_ldap_url:     ",
        _ldap.is_ldap_url("ldap://%s/%s" % (HOST, BASE)),
        _ldap.is_ldap_url("http://example.com/"),
    )


def constants() -> None:
    section("Constants")
    print(
        "SCOPE_SUBTREE =",
        _ldap.SCOPE_SUBTREE,
        " MOD_REPLACE =",
        _ldap.MOD_REPLACE,
        " AUTH_SIMPLE =",
        _ldap.AUTH_SIMPLE,
    )
    print(
        "RES_SEARCH_ENTRY =",
        repr(_ldap.RES_SEARCH_ENTRY),
        "->",
        _ldap._forward[_ldap.RES_SEARCH_ENTRY],
    )
    print("NO_SUCH_OBJECT is a", _ldap.NO_SUCH_OBJECT.__mro__[1].__name__)


def closed_port_error() -> None:
    section("A port where nothing listens")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    try:
        _ldap.open("127.0.0.1", port)
    except _ldap.LDAPError as e:
        print("open(127.0.0.1, %d) raised %s%r" % (port, type(e).__name__, e.args))


def connect() -> _ldap.LDAP:
    section("Connect and bind")
    l = _ldap.open(HOST, PORT)
    print("opened", HOST, PORT, "valid =", l.valid)
    l.simple_bind_s(ROOT_DN, ROOT_PW)
    print("bound as", ROOT_DN)
    return l


def add_entries(l: _ldap.LDAP, ou: str) -> None:
    section("Add")
    l.add_s(ou, [("objectClass", ["organizationalUnit"]), ("ou", "demo")])
    for cn, sn, mail in [
        ("Ann Lee", "Lee", "ann@example.com"),
        ("Ben Lee", "Lee", "ben@example.com"),
        ("Cy Young", "Young", "cy@example.com"),
    ]:
        dn = "cn=%s,%s" % (cn, ou)
        l.add_s(dn, [("objectClass", ["inetOrgPerson"]), ("cn", cn), ("sn", sn), ("mail", mail)])
        print("added", dn)


def search(l: _ldap.LDAP, ou: str) -> None:
    section("Search, synchronously")
    for dn, attrs in l.search_s(ou, _ldap.SCOPE_ONELEVEL, "(sn=Lee)", ["cn", "mail"]):
        print(dn, {k: [v.decode() for v in vs] for k, vs in attrs.items()})

    section("Search, asynchronously, one entry at a time")
    msgid = l.search(ou, _ldap.SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", ["cn"])
    while True:
        rtype, data = l.result(msgid, 0)
        if rtype != _ldap.RES_SEARCH_ENTRY or not data:
            print(rtype, data)
            break
        print(rtype, data[0][0])


def modify_rename_compare(l: _ldap.LDAP, ou: str) -> None:
    section("Modify, rename, compare")
    dn = "cn=Cy Young," + ou
    l.modify_s(
        dn,
        [
            (_ldap.MOD_REPLACE, "mail", "cy.young@example.com"),
            (_ldap.MOD_ADD, "telephoneNumber", ["+1 555 0199"]),
        ],
    )
    print("modified", dn)
    msgid = l.modrdn(dn, "cn=Cyrus Young", 0)
    print("modrdn ->", l.result(msgid))
    dn = "cn=Cyrus Young," + ou
    print(
        "compare sn=Young:",
        l.compare_s(dn, "sn", b"Young"),
        " sn=Lee:",
        l.compare_s(dn, "sn", "Lee"),
    )


def refused(l: _ldap.LDAP, ou: str) -> None:
    section("A refused operation")
    try:
        l.add_s(
            "cn=Nobody,ou=missing," + ou,
            [("objectClass", ["person"]), ("cn", "Nobody"), ("sn", "N")],
        )
    except _ldap.NO_SUCH_OBJECT as e:
        print("NO_SUCH_OBJECT:", e.args[0])
    try:
        l.add_s("cn=Half," + ou, [("objectClass", ["person"]), ("cn", "Half")])
    except _ldap.LDAPError as e:
        print(type(e).__name__ + ":", e.args[0])


def delete_all(l: _ldap.LDAP, ou: str) -> None:
    section("Delete")
    for dn, _ in l.search_s(ou, _ldap.SCOPE_ONELEVEL, "(objectClass=*)", ["1.1"]):
        l.delete_s(dn)
        print("deleted", dn)
    msgid = l.delete(ou)
    print("delete", ou, "->", l.result(msgid))


def by_name_and_url(l: _ldap.LDAP) -> None:
    section("Search by user-friendly name, and by URL")
    l.ufn_setprefix(BASE)
    for dn, attrs in l.ufn_search_s("Alice Archer, people", ["cn", "mail"]):
        print("ufn:", dn, attrs)
    url = "ldap:///ou=people,%s?cn?one?(sn=Baker)" % BASE
    print("url:", l.url_search_st(url, 0, 5.0))


def secure() -> None:
    section("TLS")
    if not (LDAPS_URI and CA_CERT):
        print("no TLS port given; skipped")
        return
    l = _ldap.initialize(LDAPS_URI, [(_ldap.OPT_X_TLS_CACERTFILE, CA_CERT)])
    l.simple_bind_s(ROOT_DN, ROOT_PW)
    print("over", LDAPS_URI, "as", l.whoami_s())
    l.unbind_s()
    # StartTLS on the plain port; without the CA the certificate check fails
    l = _ldap.open(HOST, PORT)
    try:
        l.start_tls_s()
    except _ldap.LDAPError as e:
        print("StartTLS without the CA:", e.args[0], "valid =", l.valid)
    l = _ldap.open(HOST, PORT)
    l.set_tls_option(_ldap.OPT_X_TLS_CACERTFILE, CA_CERT)
    l.start_tls_s()
    l.simple_bind_s(ROOT_DN, ROOT_PW)
    print("StartTLS with the CA: bound as", l.whoami_s())
    l.unbind_s()


def main() -> None:
    dn_utilities()
    constants()
    closed_port_error()
    l = connect()
    ou = "ou=demo," + BASE
    add_entries(l, ou)
    search(l, ou)
    modify_rename_compare(l, ou)
    refused(l, ou)
    delete_all(l, ou)
    by_name_and_url(l)
    section("Unbind")
    l.unbind_s()
    print("valid =", l.valid)
    secure()


if __name__ == "__main__":
    main()
