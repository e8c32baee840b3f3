#!/usr/bin/env python3
"""How long the test servers of ldap_testserver take here.

    python3 bench/testserver.py [--rounds 10] [--ldif tests/data/base.ldif]

Prints the median and range over the rounds of: a start (configure, start,
load the LDIF) and a stop; reset() after one entry was added (kill, put the
snapshot back, start); reset() when nothing changed; and the other way to
get the loaded data back, delete every entry and load the LDIF again.
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "src"))

from ldap_testserver import LdapServer  # noqa: E402
from ldap_testserver.server import _suffix_ldif  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def add_one(server, n):
    server.load_ldif("dn: cn=bench%d,%s\nobjectClass: person\ncn: x\nsn: y\n" % (n, server.suffix))


def delete_and_reload(server, ldif):
    entries = server.ldapsearch(server.suffix, attrs=["1.1"], manage_dsait=True)
    # children before parents: the longest DNs first
    dns = sorted((dn for dn, _ in entries), key=lambda dn: -dn.count(","))
    deletes = "".join("dn: %s\nchangetype: delete\n\n" % dn for dn in dns)
    server.ldapmodify(deletes, manage_dsait=True)
    server.load_ldif(_suffix_ldif(server.suffix))
    server.load_ldif(ldif)


def report(name, times):
    print(
        "%-34s median %6.1f ms   (min %.1f, max %.1f, n=%d)"
        % (name, 1000 * statistics.median(times), 1000 * min(times), 1000 * max(times), len(times))
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--ldif", default=os.path.join(ROOT, "tests", "data", "base.ldif"))
    args = parser.parse_args()

    starts, stops = [], []
    for _ in range(args.rounds):
        server = LdapServer(ldif=args.ldif)
        starts.append(timed(server.start))
        stops.append(timed(server.stop))
    report("start (with the LDIF loaded)", starts)
    report("stop", stops)

    with LdapServer(ldif=args.ldif) as server:
        report("snapshot (once per server)", [timed(server.snapshot)])
        resets, unchanged, reloads = [], [], []
        for n in range(args.rounds):
            add_one(server, n)
            resets.append(timed(server.reset))
            unchanged.append(timed(server.reset))
        for n in range(args.rounds):
            add_one(server, n)
            reloads.append(timed(lambda: delete_and_reload(server, args.ldif)))
    report("reset after a change", resets)
    report("reset, nothing changed", unchanged)
    report("delete all and reload the LDIF", reloads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
