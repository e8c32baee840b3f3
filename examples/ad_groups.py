"""Group membership in Active Directory: nested groups, and groups too large
for one answer.

    python3 examples/ad_groups.py ACCOUNT          # the groups of a user
    python3 examples/ad_groups.py --members GROUP  # the members of a group

ACCOUNT is a sAMAccountName, GROUP a group's sAMAccountName. Connects to
LDAP_URI (ldaps://dc.example.com, say; AD refuses a simple bind without
TLS) with LDAP_TLS_CACERT as the CA, binds as LDAP_BIND_DN with
LDAP_PASSWORD and searches under LDAP_BASE.

A user's groups are those whose member holds the user, or holds a group
that does, at any depth: LDAP_MATCHING_RULE_IN_CHAIN in a filter has the
DC follow the chain. A group's member attribute comes in parts of 1500
values from AD (member;range=0-1499, ...): ldap_client asks for the rest
and hands the whole list out. --step N asks for N values at a time, for a
server that never splits an answer unless asked (Samba).
"""

from __future__ import annotations

import argparse
import os
import sys

import ldap_client
from ldap_client import Entry, eq, extensible

# LDAP_MATCHING_RULE_IN_CHAIN: matches along a chain of DN-valued links.
IN_CHAIN = "1.2.840.113556.1.4.1941"


def find(conn: ldap_client.Connection, base: str, account: str) -> Entry:
    # eq() escapes the value: a name holding "*" or ")" finds nothing more.
    found = conn.search(base, eq("sAMAccountName", account), ["cn"])
    if not found:
        raise SystemExit("no account %r under %s" % (account, base))
    return found[0]


def groups_of(conn: ldap_client.Connection, base: str, user: Entry) -> tuple[list[str], list[str]]:
    """(the groups user is a member of itself, every group it is in)."""
    direct = conn.search(base, eq("objectClass", "group") & eq("member", user.dn), ["cn"])
    nested = eq("objectClass", "group") & extensible("member", user.dn, rule=IN_CHAIN)
    every = conn.search(base, nested, ["cn"], page_size=500)
    return sorted(str(g.first("cn")) for g in direct), sorted(str(g.first("cn")) for g in every)


def members_of(
    conn: ldap_client.Connection, base: str, group: Entry, step: int | None
) -> tuple[list[str], list[str]]:
    """(the DNs in the group's member attribute, every user in it at any depth)."""
    names = ["member"] if step is None else ["member;range=0-%d" % (step - 1)]
    entry = conn.get(group.dn, names, range_step=step)
    direct = [str(dn) for dn in entry.get("member", [])] if entry is not None else []
    users = eq("objectClass", "user") & extensible("memberOf", group.dn, rule=IN_CHAIN)
    nested = conn.search(base, users, ["sAMAccountName"], page_size=500)
    return direct, sorted(str(u.first("sAMAccountName")) for u in nested)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Group membership in Active Directory.")
    parser.add_argument("name", help="a user's (or with --members a group's) sAMAccountName")
    parser.add_argument("--members", action="store_true", help="list a group's members")
    parser.add_argument("--step", type=int, help="ask for this many members at a time")
    args = parser.parse_args(argv)
    base = os.environ["LDAP_BASE"]
    try:
        with ldap_client.connect(
            os.environ["LDAP_URI"],
            bind_dn=os.environ["LDAP_BIND_DN"],
            password=os.environ["LDAP_PASSWORD"],
            ca_file=os.environ.get("LDAP_TLS_CACERT"),
            timeout=30,
        ) as conn:
            found = find(conn, base, args.name)
            if args.members:
                direct, users = members_of(conn, base, found, args.step)
                print("%d members" % len(direct))
                print("users at any depth:", ", ".join(users))
            else:
                own, every = groups_of(conn, base, found)
                print("member of:", ", ".join(own))
                print("member at any depth of:", ", ".join(every))
    except ldap_client.LDAPError as error:
        print("failed: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
