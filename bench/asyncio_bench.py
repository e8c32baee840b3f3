#!/usr/bin/env python3
"""asyncio benchmark: concurrent lookups through ldap_asyncio against threads.

    python3 bench/asyncio_bench.py [--lookups 1000] [--connections 4]
                                   [--entries 10000] [--rounds 5]
                                   [--build-dir build/release]

Starts a throw-away slapd (tests/slapdtest.py, 127.0.0.1 only) holding
generated person entries (loaded with slapadd before it starts), and times
--lookups concurrent lookups (a one-level search for one uid, all
attributes) spread over --connections connections, three ways:

  (a) ldap_asyncio: one task per lookup, all in flight at once on the
      connections, read by the loop's reader callbacks (no threads);
  (b) asyncio.to_thread: one task per lookup, each running search_s in the
      loop's default executor (its threads share the connections, one call
      at a time on each);
  (c) a thread pool: one worker thread per connection, each lookup a
      search_s submitted to the pool, no event loop.

Each figure is the median of R rounds, the ways interleaved; the client's
CPU time is shown beside the wall time, and the most threads the process had
during the way's rounds beside them. Every answer is checked.
"""

import argparse
import asyncio
import concurrent.futures
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODES = ("a", "b", "c")
LABELS = {
    "a": "(a) ldap_asyncio, no threads",
    "b": "(b) asyncio.to_thread(search_s)",
    "c": "(c) thread pool, search_s",
}


def people_ldif(path, n, base):
    with open(path, "w", encoding="ascii") as f:
        f.write("dn: %s\nobjectClass: organizationalUnit\nou: people\n\n" % base)
        for i in range(n):
            f.write(
                "dn: uid=u%d,%s\nobjectClass: inetOrgPerson\nuid: u%d\ncn: Person %d\n"
                "sn: P%d\nmail: u%d@example.com\ntitle: Engineer\n\n" % (i, base, i, i, i, i)
            )


class ThreadPeak:
    """The most threads this process had while it ran (sampled)."""

    def __init__(self):
        self.peak = threading.active_count()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._stop.wait(0.002):
            self.peak = max(self.peak, threading.active_count() - 1)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def lookups(args):
    return ["(uid=u%d)" % ((i * 7919) % args.entries) for i in range(args.lookups)]


def check(answers, filters, base):
    for answer, filt in zip(answers, filters):
        uid = filt[5:-1]
        assert [dn for dn, _ in answer] == ["uid=%s,%s" % (uid, base)], (filt, answer)


def run_asyncio(L, aio, server, args, base, filters):
    async def main():
        conns = [
            aio.AsyncConnection(L.open(server.host, server.port)) for _ in range(args.connections)
        ]
        for c in conns:
            await c.simple_bind(server.root_dn, server.root_pw)
        t0, c0 = time.perf_counter(), time.process_time()
        answers = await asyncio.gather(
            *(
                conns[i % len(conns)].search(base, L.SCOPE_ONELEVEL, f)
                for i, f in enumerate(filters)
            )
        )
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        for c in conns:
            await c.unbind()
        return answers, wall, cpu

    return asyncio.run(main())


def sync_connections(L, server, args):
    conns = [L.open(server.host, server.port) for _ in range(args.connections)]
    for c in conns:
        c.simple_bind_s(server.root_dn, server.root_pw)
    return conns


def run_to_thread(L, aio, server, args, base, filters):
    conns = sync_connections(L, server, args)

    async def main():
        t0, c0 = time.perf_counter(), time.process_time()
        answers = await asyncio.gather(
            *(
                asyncio.to_thread(conns[i % len(conns)].search_s, base, L.SCOPE_ONELEVEL, f)
                for i, f in enumerate(filters)
            )
        )
        return answers, time.perf_counter() - t0, time.process_time() - c0

    try:
        return asyncio.run(main())
    finally:
        for c in conns:
            c.unbind_s()


def run_pool(L, aio, server, args, base, filters):
    conns = sync_connections(L, server, args)
    local = threading.local()
    free = list(conns)
    lock = threading.Lock()

    def lookup(f):
        if not hasattr(local, "conn"):
            with lock:
                local.conn = free.pop()
        return local.conn.search_s(base, L.SCOPE_ONELEVEL, f)

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(conns)) as pool:
            t0, c0 = time.perf_counter(), time.process_time()
            answers = list(pool.map(lookup, filters))
            return answers, time.perf_counter() - t0, time.process_time() - c0
    finally:
        for c in conns:
            c.unbind_s()


RUNNERS = {"a": run_asyncio, "b": run_to_thread, "c": run_pool}


def add_build_dir(parser):
    """The --build-dir option of the asyncio benchmarks."""
    parser.add_argument(
        "--build-dir",
        default=os.path.join("build", "release"),
        help="folder of the built _ldap module and ldap_asyncio",
    )


def use_build(build_dir):
    """Puts the build and the tests' helpers first on the path; no
    ldap.conf or LDAP* variable reaches the run."""
    os.environ["LDAPNOINIT"] = "1"
    sys.path.insert(0, os.path.abspath(build_dir))
    sys.path.insert(1, os.path.join(ROOT, "tests"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lookups", type=int, default=1000, help="concurrent lookups per round")
    parser.add_argument("--connections", type=int, default=4, help="connections they share")
    parser.add_argument(
        "--entries", type=int, default=10000, help="person entries in the directory"
    )
    parser.add_argument("--rounds", type=int, default=5, help="rounds per way (median reported)")
    add_build_dir(parser)
    args = parser.parse_args(argv)
    if min(args.lookups, args.connections, args.entries, args.rounds) < 1:
        parser.error("every count must be at least 1")
    use_build(args.build_dir)
    import _ldap as L
    import ldap_asyncio as aio
    from slapdtest import SlapdServer

    suffix = "dc=example,dc=com"
    base = "ou=people," + suffix
    folder = tempfile.mkdtemp(prefix="asyncio-bench-")
    ldif = os.path.join(folder, "people.ldif")
    people_ldif(ldif, args.entries, base)
    server = SlapdServer(suffix=suffix, preload=[ldif], extra_config="maxsize %d" % (1 << 30))
    try:
        server.start()
        filters = lookups(args)
        walls = {m: [] for m in MODES}
        cpus = {m: [] for m in MODES}
        peaks = {m: 0 for m in MODES}
        for _ in range(args.rounds):
            for mode in MODES:
                with ThreadPeak() as threads:
                    answers, wall, cpu = RUNNERS[mode](L, aio, server, args, base, filters)
                check(answers, filters, base)
                walls[mode].append(wall)
                cpus[mode].append(cpu)
                peaks[mode] = max(peaks[mode], threads.peak)
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)

    print(
        "%d concurrent lookups on %d connections, %d entries, median of %d rounds (%s)"
        % (args.lookups, args.connections, args.entries, args.rounds, sys.version.split()[0])
    )
    print("%-34s %10s %10s %12s %8s" % ("", "wall ms", "cpu ms", "lookups/s", "threads"))
    for mode in MODES:
        wall = statistics.median(walls[mode])
        cpu = statistics.median(cpus[mode])
        print(
            "%-34s %10.1f %10.1f %12.0f %8d"
            % (LABELS[mode], wall * 1000, cpu * 1000, args.lookups / wall, peaks[mode])
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
