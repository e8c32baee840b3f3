#!/usr/bin/env python3
"""ldap_client against _ldap on the same server.

    python3 bench/client_bench.py [--entries N] [--rounds R] [--lookups L]
                                  [--build-dir build/release]

Starts a throw-away slapd with run.py's generated directory (N people, a
photo in every tenth; kept in build/bench-cache) and measures, over R
interleaved rounds in this process, the best and the median wall time and
the median CPU time of this process (the server's is not in it):

  whole-directory search, every attribute:
    _ldap        search_s, (dn, {name: [bytes]}) tuples
    _ldap+text   the same, every value then decoded by hand (str, or the
                 bytes where not UTF-8), kept beside the result
    client       Connection.search: Entry objects (values decoded in C)
    client+text  the same, every attribute of every entry read (str values)
    async        AsyncConnection.search, the same Entry objects
    ldap3        the pure-Python ldap3 (if installed), its response dicts
                 with the values decoded by the server's schema
  single-entry lookups by DN, one connection, one after another:
    _ldap        search_s(dn, SCOPE_BASE)
    client       Connection.get(dn)
    async        await AsyncConnection.get(dn)
    ldap3        ldap3's Connection.search(dn, BASE), every attribute

Targets: the whole search within 1.5x _ldap's time, also with every value
read (client+text), lookups at 0.8x _ldap's rate or better. The ratios are
of the medians.
"""

import argparse
import asyncio
import gc
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SEARCH_TARGET = 1.5
LOOKUP_TARGET = 0.8
TARGETED = ("client", "client+text", "async")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--lookups", type=int, default=5000)
    parser.add_argument("--build-dir", default=os.path.join("build", "release"))
    args = parser.parse_args(argv)
    os.environ["LDAPNOINIT"] = "1"
    sys.path[:0] = [os.path.abspath(args.build_dir), os.path.join(ROOT, "src"), HERE]
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import run

    import _ldap
    import ldap_client
    from slapdtest import SlapdServer

    suffix = "dc=example,dc=com"
    ldif = run.cached_ldif(args.entries, suffix, "people")
    server = SlapdServer(
        suffix=suffix, preload=[ldif], extra_config="maxsize %d" % max(1 << 30, args.entries * 8192)
    )
    server.start()
    try:
        raw = _ldap.initialize(server.uri)
        raw.simple_bind_s(server.root_dn, server.root_pw)
        conn = ldap_client.connect(server.uri, bind_dn=server.root_dn, password=server.root_pw)
        loop = asyncio.new_event_loop()
        aconn = loop.run_until_complete(
            ldap_client.connect_async(server.uri, bind_dn=server.root_dn, password=server.root_pw)
        )
        conn.schema()
        loop.run_until_complete(aconn.schema())
        try:
            import ldap3
        except ImportError:
            ldap3 = None
            print("ldap3 is not installed: its rows are left out")
        if ldap3 is not None:
            l3 = ldap3.Connection(
                ldap3.Server("127.0.0.1", port=server.port, get_info=ldap3.SCHEMA),
                user=server.root_dn,
                password=server.root_pw,
                auto_bind=True,
                return_empty_attributes=False,
            )
        rng = random.Random(1)
        dns = [
            "uid=u%07d,ou=people,%s" % (rng.randrange(args.entries), suffix)
            for _ in range(args.lookups)
        ]

        def raw_search():
            return raw.search_s(suffix, _ldap.SCOPE_SUBTREE, "(objectClass=*)")

        def raw_text():
            found = raw_search()
            decoded = []
            for _, attrs in found:
                values = {}
                for name, vs in attrs.items():
                    try:
                        values[name] = [v.decode() for v in vs]
                    except UnicodeDecodeError:
                        values[name] = vs
                decoded.append(values)
            return found

        def client_search():
            return conn.search(suffix)

        def client_text():
            found = conn.search(suffix)
            for entry in found:
                for name in entry:
                    entry[name]
            return found

        def async_search():
            return loop.run_until_complete(aconn.search(suffix))

        def ldap3_search():
            l3.search(suffix, "(objectClass=*)", ldap3.SUBTREE, attributes=ldap3.ALL_ATTRIBUTES)
            return [r for r in l3.response if r["type"] == "searchResEntry"]

        def ldap3_lookups():
            for dn in dns:
                l3.search(dn, "(objectClass=*)", ldap3.BASE, attributes=ldap3.ALL_ATTRIBUTES)

        def raw_lookups():
            for dn in dns:
                raw.search_s(dn, _ldap.SCOPE_BASE, "(objectClass=*)")

        def client_lookups():
            for dn in dns:
                conn.get(dn)

        def async_lookups():
            async def go():
                for dn in dns:
                    await aconn.get(dn)

            loop.run_until_complete(go())

        searches = {
            "_ldap": raw_search,
            "_ldap+text": raw_text,
            "client": client_search,
            "client+text": client_text,
            "async": async_search,
        }
        lookups = {"_ldap": raw_lookups, "client": client_lookups, "async": async_lookups}
        if ldap3 is not None:
            searches["ldap3"] = ldap3_search
            lookups["ldap3"] = ldap3_lookups
        times = {("s", k): [] for k in searches}
        times.update({("l", k): [] for k in lookups})
        cpu = {key: [] for key in times}
        raw_search()  # warm the server's caches
        for r in range(args.rounds):
            for name, fn in searches.items():
                gc.collect()
                t0, c0 = time.perf_counter(), time.process_time()
                got = fn()
                times["s", name].append(time.perf_counter() - t0)
                cpu["s", name].append(time.process_time() - c0)
                if len(got) != args.entries + 2:
                    sys.exit("%s: %d entries, not %d" % (name, len(got), args.entries + 2))
                del got
            for name, fn in lookups.items():
                t0, c0 = time.perf_counter(), time.process_time()
                fn()
                times["l", name].append(time.perf_counter() - t0)
                cpu["l", name].append(time.process_time() - c0)
            print("round %d/%d" % (r + 1, args.rounds), flush=True)
    finally:
        server.stop()

    median = statistics.median
    base = median(times["s", "_ldap"])
    print("\nwhole-directory search, %d entries (%d rounds)" % (args.entries, args.rounds))
    print("  %-12s %8s %8s %8s" % ("", "best s", "median s", "CPU s"))
    for name in searches:
        t = median(times["s", name])
        mark = "  (target <= %.1fx)" % SEARCH_TARGET if name in TARGETED else ""
        print(
            "  %-12s %8.3f %8.3f %8.3f  %5.2fx%s"
            % (name, min(times["s", name]), t, median(cpu["s", name]), t / base, mark)
        )
    rate = args.lookups / median(times["l", "_ldap"])
    print("single-entry lookups (%d, %d rounds)" % (args.lookups, args.rounds))
    print("  %-12s %8s %8s %8s" % ("", "best /s", "median/s", "CPU s"))
    for name in lookups:
        r = args.lookups / median(times["l", name])
        best = args.lookups / min(times["l", name])
        mark = "  (target >= %.1fx)" % LOOKUP_TARGET if name in TARGETED else ""
        print(
            "  %-12s %8.0f %8.0f %8.3f  %5.2fx%s"
            % (name, best, r, median(cpu["l", name]), r / rate, mark)
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
