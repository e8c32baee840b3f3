"""ldap_client in a minute, against a throw-away directory:

    python3 -m ldap_testserver -- python3 examples/quickstart.py

ldap_testserver starts slapd on 127.0.0.1 and runs the program with
LDAP_URI, LDAP_BASE, LDAP_ROOT_DN and LDAP_ROOT_PW set.
"""

from __future__ import annotations

import os

import ldap_client
from ldap_client import DN, eq, sub

uri = os.environ["LDAP_URI"]
base = DN(os.environ["LDAP_BASE"])
admin, password = os.environ["LDAP_ROOT_DN"], os.environ["LDAP_ROOT_PW"]

with ldap_client.connect(uri, bind_dn=admin, password=password, timeout=10) as conn:
    people = base.child("ou", "people")
    conn.add(people, {"objectClass": "organizationalUnit", "ou": "people"})
    for uid, name, mail in [("ann", "Ann Lee", "ann@example.com"), ("zoe", "Zoë Ng", None)]:
        attrs = {"objectClass": "inetOrgPerson", "uid": uid, "cn": name, "sn": name.split()[-1]}
        if mail:
            attrs["mail"] = mail
        conn.add(people.child("uid", uid), attrs)  # the DN is escaped for you

    # Filters from builders: every value is escaped, whatever it holds.
    for entry in conn.search(people, eq("objectClass", "inetOrgPerson"), ["cn", "mail"]):
        print(entry.dn, entry["cn"], entry.first("mail", "(no mail)"))

    conn.modify(people.child("uid", "zoe"), replace={"mail": "zoe@example.com"})
    zoe = conn.get(people.child("uid", "zoe"))
    assert zoe is not None and zoe["mail"] == ["zoe@example.com"]  # text is str

    found = conn.search(base, sub("cn", initial="Zo"), ["uid"])
    print("cn=Zo*:", [entry.first("uid") for entry in found])

    try:
        conn.delete(people)  # it still has entries below it
    except ldap_client.NotAllowedOnNonLeaf as error:
        print("refused:", error)
