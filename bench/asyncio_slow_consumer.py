#!/usr/bin/env python3
"""Memory of a slow consumer of a large search through ldap_asyncio.

    python3 bench/asyncio_slow_consumer.py [--entries 100000] [--max-queued 1000]
                                           [--every 20] [--build-dir build/release]

Starts a throw-away slapd (tests/slapdtest.py, 127.0.0.1 only) holding
generated person entries (bench/asyncio_bench.py's, loaded with slapadd),
and takes a search of all of them with search_iter, sleeping 1 ms after
every --every entries, so the consumer is slower than the server. It does so
with the queue bounded (--max-queued) and with max_queued=None, the queue
unbounded as it was before the bound. For each it prints the most entries
that waited in the queue, the growth of the process's peak resident size
(the bounded run goes first, so that its figure is not the unbounded run's)
and, in a second run of each with tracemalloc on, the peak of the memory
Python allocated during the search above what it held before.
"""

import argparse
import asyncio
import os
import resource
import shutil
import sys
import tempfile
import time
import tracemalloc

from asyncio_bench import add_build_dir, people_ldif, use_build  # bench/, the script's folder


def consume(L, aio, server, base, args, max_queued, traced):
    async def main():
        c = aio.AsyncConnection(L.open(server.host, server.port))
        await c.simple_bind(server.root_dn, server.root_pw)
        count = most = 0
        entries = c.search_iter(base, L.SCOPE_ONELEVEL, "(uid=*)", max_queued=max_queued)
        async for _ in entries:
            count += 1
            op = entries._op  # the queue, looked at for the figure only
            if op is not None:
                most = max(most, len(op.entries) + 1)  # + the entry just taken
            if count % args.every == 0:
                await asyncio.sleep(0.001)
        await c.unbind()
        return count, most

    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if traced:
        tracemalloc.start()
        start = tracemalloc.get_traced_memory()[0]
    t0 = time.perf_counter()
    count, most = asyncio.run(main())
    wall = time.perf_counter() - t0
    assert count == args.entries, count
    if traced:
        peak = tracemalloc.get_traced_memory()[1] - start
        tracemalloc.stop()
        return peak
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss0
    return most, rss * 1024, wall


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=100000, help="entries of the search")
    parser.add_argument("--max-queued", type=int, default=None, help="the bound (default: 1000)")
    parser.add_argument("--every", type=int, default=20, help="entries between 1 ms sleeps")
    add_build_dir(parser)
    args = parser.parse_args(argv)
    if min(args.entries, args.every) < 1:
        parser.error("every count must be at least 1")
    use_build(args.build_dir)

    import _ldap as L
    import ldap_asyncio as aio
    from slapdtest import SlapdServer

    bound = args.max_queued or aio.DEFAULT_MAX_QUEUED
    suffix = "dc=example,dc=com"
    base = "ou=people," + suffix
    folder = tempfile.mkdtemp(prefix="asyncio-slow-")
    ldif = os.path.join(folder, "people.ldif")
    people_ldif(ldif, args.entries, base)
    server = SlapdServer(suffix=suffix, preload=[ldif], extra_config="maxsize %d" % (1 << 30))
    rows = []
    try:
        server.start()
        ways = (("max_queued=%d" % bound, bound), ("max_queued=None", None))
        for label, limit in ways:
            rows.append((label,) + consume(L, aio, server, base, args, limit, False))
        for i, (_, limit) in enumerate(ways):
            rows[i] += (consume(L, aio, server, base, args, limit, True),)
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)

    print(
        "search_iter of %d entries, 1 ms sleep every %d entries (%s)"
        % (args.entries, args.every, sys.version.split()[0])
    )
    print(
        "%-20s %12s %16s %16s %8s"
        % ("", "most queued", "traced peak MiB", "RSS growth MiB", "wall s")
    )
    for label, most, rss, wall, peak in rows:
        print("%-20s %12d %16.1f %16.1f %8.1f" % (label, most, peak / 2**20, rss / 2**20, wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
