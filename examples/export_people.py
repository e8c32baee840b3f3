"""Export the people of a directory to CSV, page by page.

    python3 examples/export_people.py [OUTPUT.csv]

Connects to LDAP_URI and binds as LDAP_BIND_DN with LDAP_PASSWORD (else as
LDAP_ROOT_DN with LDAP_ROOT_PW, as python3 -m ldap_testserver sets them;
else anonymously), then writes one row per person under LDAP_BASE to
OUTPUT.csv, or to standard output.
"""

from __future__ import annotations

import csv
import os
import sys
from typing import TextIO

import ldap_client
from ldap_client import eq, present

COLUMNS = ["uid", "cn", "mail", "telephoneNumber", "title"]
PAGE_SIZE = 500


def export(conn: ldap_client.Connection, base: str, out: TextIO) -> int:
    """Writes the people under base to out as CSV; answers how many."""
    writer = csv.writer(out)
    writer.writerow(["dn", *COLUMNS])
    people = eq("objectClass", "inetOrgPerson") & present("uid")
    count = 0
    # page_size asks for the entries PAGE_SIZE at a time (the paged results
    # control), which goes past a server's size limit per request (Active
    # Directory's is 1000); search_iter hands each entry out as it arrives,
    # so memory stays flat however large the directory is.
    for entry in conn.search_iter(base, people, COLUMNS, page_size=PAGE_SIZE):
        row = [entry.dn]
        for name in COLUMNS:
            # Text attributes come as str; a value that is not UTF-8 stays
            # bytes, written here in hex.
            values = entry.get(name, [])
            row.append(" | ".join(v if isinstance(v, str) else v.hex() for v in values))
        writer.writerow(row)
        count += 1
    return count


def main(argv: list[str]) -> int:
    uri = os.environ.get("LDAP_URI", "ldap://127.0.0.1")
    base = os.environ.get("LDAP_BASE", "dc=example,dc=com")
    who = os.environ.get("LDAP_BIND_DN", os.environ.get("LDAP_ROOT_DN"))
    password = os.environ.get("LDAP_PASSWORD", os.environ.get("LDAP_ROOT_PW"))
    try:
        with ldap_client.connect(uri, bind_dn=who, password=password, timeout=30) as conn:
            if argv:
                with open(argv[0], "w", newline="", encoding="utf-8") as out:
                    count = export(conn, base, out)
            else:
                count = export(conn, base, sys.stdout)
    except ldap_client.LDAPError as error:
        print("export failed: %s" % error, file=sys.stderr)
        return 1
    print("%d people exported" % count, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
