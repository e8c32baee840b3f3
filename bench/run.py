#!/usr/bin/env python3
"""Search benchmark: the module against libldap's own floor.

    python3 bench/run.py [--entries N] [--rounds R] [--build-dir build/release]

Starts a throw-away slapd (tests/slapdtest.py, 127.0.0.1 only) holding N
generated inetOrgPerson entries, loaded with slapadd before it starts, and
times one subtree search of every entry with all attributes, four ways:

  (a) search_s, the whole result as one list;
  (b) search + result(msgid, 0) in a loop, one entry at a time, keeping nothing;
  (c) bench/floor.c: libldap alone, entries taken as they arrive and walked
      once with ldap_get_attribute_ber (the floor);
  (d) paged_search with 1000 entries a page, one entry at a time (against (a));
  (e) the floor with the same paging: what paging costs slapd and the network.

Every measurement runs in a fresh child process, so its peak RSS is its own
(the child's VmHWM: ru_maxrss from wait4 would also count this process's
memory, which a child has until it execs).  Each figure is the median of R
rounds, the four ways interleaved; the client's CPU time is shown beside the
wall time, as it moves less with the load on the machine.  The generated LDIF
and the compiled floor program are kept in build/bench-cache.

Beside the table, the thread-scaling rows: K threads each on its own
connection doing one whole-directory search_s against one thread doing the K
searches one after another (the speed-up; 1.0 is no gain), and K threads
doing single-entry lookups against K processes doing the same (the rate
ratio).  --threads sets the counts, --threads '' leaves the rows out.

Memory that stays flat as N grows shows in (b)'s peak RSS for two sizes:
    python3 bench/run.py --entries 20000; python3 bench/run.py --entries 100000
"""

import argparse
import base64
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CACHE = os.path.join(ROOT, "build", "bench-cache")
LDIF_VERSION = 2  # bump when the generated directory changes

MODES = ("a", "b", "c", "d", "e")
LABELS = {
    "a": "(a) search_s, one list",
    "b": "(b) search + result(id, 0)",
    "c": "(c) libldap floor, C",
    "d": "(d) paged_search, 1000/page",
    "e": "(e) floor, C, 1000/page",
}
# Targets against the floor (c): (wall time, CPU time).
TARGETS = {"a": (1.15, 1.25), "b": (1.25, 1.4)}
# (d) is measured against (a): paging must cost little beside one search.
PAGED_TARGET = 1.15
PYTHON_MODES = ("a", "b", "d")
# (a)'s peak memory over the search against the size of what it returns.
MEMORY_TARGET = 1.1


# -- the directory -------------------------------------------------------

FIRST = (
    "Ada",
    "Alan",
    "Barbara",
    "Claude",
    "Donald",
    "Edsger",
    "Frances",
    "Grace",
    "Hedy",
    "John",
    "Ken",
    "Leslie",
    "Margaret",
    "Niklaus",
    "Radia",
    "Shafi",
    "Tony",
    "Barbara",
    "Dennis",
    "Whitfield",
)
LAST = (
    "Lovelace",
    "Turing",
    "Liskov",
    "Shannon",
    "Knuth",
    "Dijkstra",
    "Allen",
    "Hopper",
    "Lamarr",
    "McCarthy",
    "Thompson",
    "Lamport",
    "Hamilton",
    "Wirth",
    "Perlman",
    "Goldwasser",
    "Hoare",
    "Ritchie",
    "Diffie",
    "Kahan",
    "Backus",
    "Naur",
    "Kay",
    "Hellman",
)
TITLES = (
    "Engineer",
    "Senior Engineer",
    "Manager",
    "Director",
    "Analyst",
    "Administrator",
    "Architect",
    "Technician",
)
UNITS = (
    "Research",
    "Operations",
    "Sales",
    "Support",
    "Finance",
    "Engineering",
    "Legal",
    "Facilities",
)
CITIES = ("Lyon", "Porto", "Oslo", "Graz", "Turku", "Gent", "Brno", "Cork")


def wide_entry(rng, i, uid, suffix):
    """The lines of an entry with 9 attributes of 12 values each (each
    attribute's values together: slapd keeps apart what comes apart)."""
    first, last = rng.choice(FIRST), rng.choice(LAST)
    values = {
        "cn": lambda k: "%s %s %d-%d" % (first, last, i, k),
        "sn": lambda k: "%s-%d" % (last, k),
        "mail": lambda k: "%s.%s.%d.%d@example.com" % (first.lower(), last.lower(), i, k),
        "telephoneNumber": lambda k: "+1 555 %03d %04d" % (k, i % 10000),
        "mobile": lambda k: "+1 556 %03d %04d" % (k, i % 10000),
        "title": lambda k: "%s %d" % (rng.choice(TITLES), k),
        "ou": lambda k: "%s %d" % (rng.choice(UNITS), k),
        "l": lambda k: "%s %d" % (rng.choice(CITIES), k),
        "description": lambda k: (
            "note %d of %s %s, badge %08x." % (k, first, last, rng.getrandbits(32))
        ),
    }
    lines = [
        "dn: uid=%s,ou=people,%s" % (uid, suffix),
        "objectClass: inetOrgPerson",
        "uid: " + uid,
    ]
    for name, value in values.items():
        lines += ["%s: %s" % (name, value(k)) for k in range(12)]
    return lines


def generate_ldif(path, n, suffix, shape="people"):
    """Writes n inetOrgPerson entries under ou=people,suffix to path: of
    the people shape (about a dozen attributes, most with one value, a
    photo in every tenth) or the wide one (9 attributes of 12 values)."""
    rng = random.Random(n)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("dn: ou=people,%s\nobjectClass: organizationalUnit\nou: people\n\n" % suffix)
        for i in range(n):
            uid = "u%07d" % i
            if shape == "wide":
                f.write("\n".join(wide_entry(rng, i, uid, suffix)))
                f.write("\n\n")
                continue
            first, last = rng.choice(FIRST), rng.choice(LAST)
            lines = [
                "dn: uid=%s,ou=people,%s" % (uid, suffix),
                "objectClass: inetOrgPerson",
                "objectClass: organizationalPerson",
                "objectClass: person",
                "objectClass: top",
                "uid: " + uid,
                "cn: %s %s %d" % (first, last, i),
                "sn: " + last,
                "givenName: " + first,
                "mail: %s.%s.%d@example.com" % (first.lower(), last.lower(), i),
                "telephoneNumber: +1 555 %03d %04d" % (i // 10000 % 1000, i % 10000),
                "title: " + rng.choice(TITLES),
                "ou: " + rng.choice(UNITS),
                "l: " + rng.choice(CITIES),
                "employeeNumber: %d" % (100000 + i),
                "description: %s %s works in %s; badge %08x, desk %d."
                % (first, last, rng.choice(UNITS), rng.getrandbits(32), rng.randrange(1000)),
            ]
            if i % 3 == 0:
                # A second number, beside the first: slapadd keeps values of
                # one attribute apart when they come apart.
                phone = [line.startswith("telephoneNumber:") for line in lines].index(True)
                lines.insert(
                    phone + 1,
                    "telephoneNumber: +1 555 %03d %04d"
                    % (rng.randrange(1000), rng.randrange(10000)),
                )
            if i % 10 == 0:
                # a JPEG-looking value of about 1 KB
                photo = b"\xff\xd8\xff\xe0" + rng.randbytes(1020)
                lines.append("jpegPhoto:: " + base64.b64encode(photo).decode("ascii"))
            f.write("\n".join(lines))
            f.write("\n\n")
    os.replace(tmp, path)


def cached_ldif(n, suffix, shape):
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, "%s-v%d-%d.ldif" % (shape, LDIF_VERSION, n))
    if not os.path.exists(path):
        t0 = time.monotonic()
        generate_ldif(path, n, suffix, shape)
        print(
            "generated %s in %.1fs" % (os.path.relpath(path, ROOT), time.monotonic() - t0),
            flush=True,
        )
    return path


# -- builds --------------------------------------------------------------


def module_built(build_dir):
    return (
        any(name.startswith("_ldap.") and name.endswith(".so") for name in os.listdir(build_dir))
        if os.path.isdir(build_dir)
        else False
    )


def build_module(build_dir):
    if module_built(build_dir):
        return
    print("building the module in %s" % build_dir, flush=True)
    configure = [
        "cmake",
        "-S",
        ROOT,
        "-B",
        build_dir,
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        "-DPython_EXECUTABLE=" + sys.executable,
    ]
    if shutil.which("ninja"):
        configure[1:1] = ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir], check=True)
    if not module_built(build_dir):
        sys.exit("run.py: no _ldap module in %s after the build" % build_dir)


def build_floor():
    source = os.path.join(HERE, "floor.c")
    binary = os.path.join(CACHE, "floor")
    os.makedirs(CACHE, exist_ok=True)
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        cc = os.environ.get("CC", "cc")
        subprocess.run([cc, "-O2", "-Wall", "-o", binary, source, "-lldap", "-llber"], check=True)
    return binary


# -- children ------------------------------------------------------------


def child(mode, build_dir, host, port, base, who, cred, gc_off):
    """Runs one Python measurement; prints 'entries N seconds T cpu C hwm K'."""
    sys.path.insert(0, os.path.abspath(build_dir))
    import _ldap

    if gc_off:
        import gc

        gc.disable()

    l = _ldap.open(host, port)
    l.simple_bind_s(who, cred)
    scope, filt = _ldap.SCOPE_SUBTREE, "(objectClass=*)"
    n = 0
    objects = before = copied = 0
    hwm = -1
    if mode == "a":
        before = current_rss()
        t0, c0 = time.perf_counter(), time.process_time()
        res = l.search_s(base, scope, filt)
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
        hwm = peak_rss()
        n = len(res)
        objects = objects_size(res)
        # The same objects made by Python itself: what its allocator needs
        # for them, beside what the search needed.
        at = current_rss()
        copy = [
            (dn.encode().decode(), {k: [bytes(bytearray(v)) for v in vs] for k, vs in a.items()})
            for dn, a in res
        ]
        copied = (current_rss() - at) * 1024
        del copy
        t0 = time.perf_counter()
        del res
        freed = time.perf_counter() - t0
    elif mode == "d":
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in l.paged_search(base, scope, filt, page_size=1000):
            n += 1
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    else:
        entry = _ldap.RES_SEARCH_ENTRY
        result = l.result
        t0, c0 = time.perf_counter(), time.process_time()
        msgid = l.search(base, scope, filt)
        while True:
            kind, data = result(msgid, 0)
            if kind != entry:
                break
            n += len(data)
        seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    l.unbind_s()
    if mode != "a":
        freed = 0.0
    print(
        "entries %d seconds %.6f cpu %.6f hwm %d freed %.6f before %d objects %d copied %d"
        % (n, seconds, cpu, hwm if hwm > 0 else peak_rss(), freed, before, objects, copied)
    )


def thread_child(kind, count, build_dir, host, port, base, who, cred, start_at):
    """Runs count threads (kind 'search', 'serial' or 'lookup'); prints
    'entries N seconds T cpu C'.  'serial' runs count searches in this thread."""
    import threading

    sys.path.insert(0, os.path.abspath(build_dir))
    import _ldap

    conns = []
    for _ in range(1 if kind == "serial" else count):
        l = _ldap.open(host, port)
        l.simple_bind_s(who, cred)
        conns.append(l)
    scope = _ldap.SCOPE_SUBTREE
    people = "ou=people," + base
    totals = [0] * len(conns)

    def searches(i, rounds):
        for _ in range(rounds):
            totals[i] += len(conns[i].search_s(base, scope, "(objectClass=*)"))

    def lookups(i):
        l, n = conns[i], 0
        for j in range(LOOKUPS):
            uid = "u%07d" % ((i * 7919 + j * 104729) % LOOKUP_RANGE)
            n += len(l.search_s(people, _ldap.SCOPE_ONELEVEL, "(uid=%s)" % uid))
        totals[i] = n

    if kind == "serial":
        targets = [lambda: searches(0, count)]
    elif kind == "search":
        targets = [lambda i=i: searches(i, 1) for i in range(count)]
    else:
        targets = [lambda i=i: lookups(i) for i in range(count)]
    threads = [threading.Thread(target=t) for t in targets]
    if start_at:
        time.sleep(max(0.0, start_at - time.time()))
    t0, c0 = time.perf_counter(), time.process_time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    for l in conns:
        l.unbind_s()
    print("entries %d seconds %.6f cpu %.6f" % (sum(totals), seconds, cpu))


LOOKUPS = 2000  # single-entry lookups per thread or process
LOOKUP_RANGE = 1  # set from --entries


def status_kib(field):
    """A size in KiB from this process's /proc/self/status, or -1."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def peak_rss():
    """This process's peak resident size in KiB (VmHWM), or -1."""
    return status_kib("VmHWM")


def current_rss():
    """This process's resident size in KiB (VmRSS), or -1."""
    return status_kib("VmRSS")


def objects_size(entries):
    """The bytes of the Python objects of a search_s result, as sys.getsizeof
    counts them: the list, each (dn, attrs) tuple, DN, dict, value list and
    value, and each attribute name object once (entries share them)."""
    names = {}
    total = sys.getsizeof(entries)
    for pair in entries:
        dn, attrs = pair
        total += sys.getsizeof(pair) + sys.getsizeof(dn) + sys.getsizeof(attrs)
        for name, values in attrs.items():
            names[id(name)] = sys.getsizeof(name)
            total += sys.getsizeof(values) + sum(sys.getsizeof(v) for v in values)
    return total + sum(names.values())


def run_child(cmd, env):
    """Runs cmd; answers (its stdout, its ru_maxrss in KiB)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("run.py: %s exited with %d" % (cmd[0], proc.returncode))
    return out.decode(), usage.ru_maxrss


def parse(out, maxrss):
    """(entries, seconds, cpu seconds, peak RSS KiB, seconds to free the
    result, the growth of the peak RSS over the search in bytes, the bytes
    of the result's objects, the bytes a copy of them made by Python took)
    from a child's report."""
    words = out.split()
    fields = dict(zip(words[::2], words[1::2]))
    hwm = int(fields.get("hwm", -1))
    return (
        int(fields["entries"]),
        float(fields["seconds"]),
        float(fields["cpu"]),
        hwm if hwm > 0 else maxrss,
        float(fields.get("freed", 0)),
        (hwm - int(fields.get("before", 0))) * 1024,
        int(fields.get("objects", 0)),
        int(fields.get("copied", 0)),
    )


# -- the run -------------------------------------------------------------


def machine(floor):
    libldap = (
        subprocess.run([floor, "--info"], stdout=subprocess.PIPE, check=True)
        .stdout.decode()
        .strip()
    )
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    return [
        ("cores (nproc)", str(cores)),
        ("cpu", cpu),
        ("python", "%s %s" % (platform.python_implementation(), platform.python_version())),
        ("libldap", libldap),
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--entries", type=int, default=100000, help="inetOrgPerson entries in the directory"
    )
    parser.add_argument(
        "--rounds", type=int, default=5, help="rounds per measurement (median reported)"
    )
    parser.add_argument(
        "--build-dir",
        default=os.path.join("build", "release"),
        help="folder of the built _ldap module (built there first if missing)",
    )
    parser.add_argument(
        "--shape",
        choices=("people", "wide"),
        default="people",
        help="the entries: about a dozen attributes, most with one value (people), "
        "or 9 attributes of 12 values each (wide)",
    )
    parser.add_argument(
        "--no-gc",
        action="store_true",
        help="turn the cyclic garbage collector off in the Python measurements (shows its share)",
    )
    parser.add_argument(
        "--threads",
        default="1,2,8",
        help="thread counts of the thread-scaling rows, comma-separated ('' for none)",
    )
    parser.add_argument("--child", choices=PYTHON_MODES, help=argparse.SUPPRESS)
    parser.add_argument("--thread-child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--server", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    build_dir = (
        args.build_dir
        if os.path.isabs(args.build_dir)
        else os.path.join(os.getcwd(), args.build_dir)
    )

    global LOOKUP_RANGE
    LOOKUP_RANGE = args.entries
    if args.thread_child:
        host, port, base, who = args.server
        kind, count, start_at = args.thread_child
        return thread_child(
            kind,
            int(count),
            build_dir,
            host,
            int(port),
            base,
            who,
            os.environ["BENCH_BIND_PW"],
            float(start_at),
        )
    if args.child:
        host, port, base, who = args.server
        return child(
            args.child,
            build_dir,
            host,
            int(port),
            base,
            who,
            os.environ["BENCH_BIND_PW"],
            args.no_gc,
        )

    if args.entries < 1 or args.rounds < 1:
        parser.error("--entries and --rounds must be at least 1")
    os.environ["LDAPNOINIT"] = "1"  # no ldap.conf or LDAP* variables
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from slapdtest import SlapdServer

    build_module(build_dir)
    floor = build_floor()
    suffix = "dc=example,dc=com"
    ldif = cached_ldif(args.entries, suffix, args.shape)

    # about 2.7 KiB of database per entry with the test server's indexes;
    # the map size is only a cap (the file is sparse)
    maxsize = max(1 << 30, args.entries * 8192)
    server = SlapdServer(suffix=suffix, preload=[ldif], extra_config="maxsize %d" % maxsize)
    t0 = time.monotonic()
    server.start()
    print(
        "slapadd of %d entries and start in %.1fs" % (args.entries, time.monotonic() - t0),
        flush=True,
    )
    try:
        results = measure(server, args, build_dir, floor)
        counts = [int(c) for c in args.threads.split(",") if c.strip()]
        scaling = measure_threads(server, args, build_dir, counts) if counts else None
    finally:
        server.stop()
    report(results, args, machine(floor), build_dir)
    if scaling:
        report_threads(scaling, args)
    return 0


def measure(server, args, build_dir, floor):
    env = dict(os.environ, BENCH_BIND_PW=server.root_pw)
    cmds = {
        mode: [
            sys.executable,
            os.path.abspath(__file__),
            "--child",
            mode,
            "--build-dir",
            build_dir,
            "--server",
            server.host,
            str(server.port),
            server.suffix,
            server.root_dn,
        ]
        + (["--no-gc"] if args.no_gc else [])
        for mode in PYTHON_MODES
    }
    cmds["c"] = [floor, server.uri, server.suffix, server.root_dn, server.root_pw]
    cmds["e"] = [floor, "--paged", "1000"] + cmds["c"][1:]
    expected = args.entries + 2  # with the suffix and ou=people
    results = {mode: [] for mode in MODES}
    run_child(cmds["c"], env)  # warm-up: the server's caches, page cache
    for r in range(args.rounds):
        for mode in MODES:
            n, *figures = parse(*run_child(cmds[mode], env))
            if n != expected:
                sys.exit("run.py: %s saw %d entries, not %d" % (LABELS[mode], n, expected))
            # seconds, cpu, rss, freed, growth, objects, copied
            results[mode].append(tuple(figures))
        print(
            "round %d/%d: %s"
            % (r + 1, args.rounds, "  ".join("%s %.3fs" % (m, results[m][-1][0]) for m in MODES)),
            flush=True,
        )
    return results


def measure_threads(server, args, build_dir, counts):
    """Median wall seconds per (kind, count): 'serial', 'search', 'lookup'
    (threads) and 'procs' (lookups, count processes at once, the slowest)."""
    env = dict(os.environ, BENCH_BIND_PW=server.root_pw)
    server_args = ["--server", server.host, str(server.port), server.suffix, server.root_dn]

    def cmd(kind, count, start_at=0.0):
        return [
            sys.executable,
            os.path.abspath(__file__),
            "--entries",
            str(args.entries),
            "--build-dir",
            build_dir,
            "--thread-child",
            kind,
            str(count),
            repr(start_at),
        ] + server_args

    def processes(count):
        start_at = time.time() + 1.0 + 0.1 * count  # after every child has imported
        procs = [
            subprocess.Popen(cmd("lookup", 1, start_at), stdout=subprocess.PIPE, env=env)
            for _ in range(count)
        ]
        seconds = []
        for p in procs:
            out = p.communicate()[0].decode()
            if p.returncode != 0:
                sys.exit("run.py: a lookup process exited with %d" % p.returncode)
            seconds.append(parse(out, -1)[1])
        return max(seconds)

    lookups = sorted(set(counts) | {8})
    times = {}
    for r in range(args.rounds):
        for count in counts:
            for kind in ("serial", "search"):
                n, seconds = parse(*run_child(cmd(kind, count), env))[:2]
                if n != count * (args.entries + 2):
                    sys.exit("run.py: %s x%d saw %d entries" % (kind, count, n))
                times.setdefault((kind, count), []).append(seconds)
        for count in lookups:
            n, seconds = parse(*run_child(cmd("lookup", count), env))[:2]
            if n != count * LOOKUPS:
                sys.exit("run.py: lookups x%d found %d entries" % (count, n))
            times.setdefault(("lookup", count), []).append(seconds)
            times.setdefault(("procs", count), []).append(processes(count))
        print("threads round %d/%d done" % (r + 1, args.rounds), flush=True)
    return {key: statistics.median(v) for key, v in times.items()}, counts, lookups


def report_threads(scaling, args):
    times, counts, lookups = scaling
    print()
    print(
        "threads: whole-directory search_s, K threads on K connections against one thread doing"
        " K searches"
    )
    print("%-28s %10s %10s %9s" % ("", "1 thread", "K threads", "speed-up"))
    for count in counts:
        serial, threaded = times[("serial", count)], times[("search", count)]
        target = ""
        if count == 8:
            target = "  target >= 2.50x: %s" % ("met" if serial / threaded >= 2.5 else "MISSED")
        elif count > 1:
            target = "  target >= 1.00x: %s" % ("met" if serial / threaded >= 1.0 else "MISSED")
        print(
            "%-28s %9.3fs %9.3fs %8.2fx%s"
            % ("search_s x%d" % count, serial, threaded, serial / threaded, target)
        )
    print()
    print(
        "threads: %d single-entry lookups each, K threads against K processes (lookups/s)" % LOOKUPS
    )
    print("%-28s %10s %10s %9s" % ("", "threads", "processes", "ratio"))
    for count in lookups:
        rate_t = count * LOOKUPS / times[("lookup", count)]
        rate_p = count * LOOKUPS / times[("procs", count)]
        target = ""
        if count == 8:
            target = "  target >= 0.80x: %s" % ("met" if rate_t / rate_p >= 0.8 else "MISSED")
        print(
            "%-28s %10.0f %10.0f %8.2fx%s"
            % ("lookups x%d" % count, rate_t, rate_p, rate_t / rate_p, target)
        )


def report(results, args, info, build_dir):
    n = args.entries + 2
    print()
    for key, value in info + [("module", os.path.relpath(build_dir, ROOT))]:
        print("%-14s %s" % (key, value))
    print(
        "entries        %d of the %s shape (+2: suffix, ou=people), median of %d rounds"
        % (args.entries, args.shape, args.rounds)
    )
    print("cyclic GC      %s" % ("off in (a) and (b)" if args.no_gc else "on"))
    print("seconds        wall time of the search alone; cpu: the client's CPU time over it")
    print()
    print(
        "%-28s %8s %10s %8s %9s %8s %8s"
        % ("", "seconds", "entries/s", "cpu s", "peak MiB", "vs (c)", "cpu vs")
    )
    wall = {m: statistics.median(r[0] for r in results[m]) for m in MODES}
    cpu = {m: statistics.median(r[1] for r in results[m]) for m in MODES}
    for mode in MODES:
        rss = max(r[2] for r in results[mode]) / 1024.0
        ratio = wall[mode] / wall["c"]
        mark = ""
        if mode in TARGETS:
            most, most_cpu = TARGETS[mode]
            mark = "  targets <= %.2fx, cpu <= %.2fx: %s" % (
                most,
                most_cpu,
                "met" if ratio <= most and cpu[mode] / cpu["c"] <= most_cpu else "MISSED",
            )
        elif mode == "d":
            # (d) lets each entry go as it goes; (a)'s list is let go after
            # its time is taken: the second figure counts that too.
            paged = wall["d"] / wall["a"]
            freed = wall["d"] / statistics.median(r[0] + r[3] for r in results["a"])
            mark = "  %.2fx (a): %s, %.2fx (a) with its list freed: %s (<= %.2fx)" % (
                paged,
                "met" if paged <= PAGED_TARGET else "MISSED",
                freed,
                "met" if freed <= PAGED_TARGET else "MISSED",
                PAGED_TARGET,
            )
        elif mode == "e":
            mark = "  %.2fx (c): what paging costs without a binding" % ratio
        print(
            "%-28s %8.3f %10.0f %8.3f %9.1f %7.2fx %7.2fx%s"
            % (
                LABELS[mode],
                wall[mode],
                n / wall[mode],
                cpu[mode],
                rss,
                ratio,
                cpu[mode] / cpu["c"],
                mark,
            )
        )
    growth = max(r[4] for r in results["a"])
    objects = statistics.median(r[5] for r in results["a"])
    copied = statistics.median(r[6] for r in results["a"])
    print(
        "(a)'s memory: its peak grew by %.1f MiB over the search, for %.1f MiB of objects "
        "returned: %.2fx, target <= %.2fx: %s"
        % (
            growth / 2**20,
            objects / 2**20,
            growth / objects,
            MEMORY_TARGET,
            "met" if growth <= MEMORY_TARGET * objects else "MISSED",
        )
    )
    print(
        "               the same objects made by Python itself took %.1f MiB: %.2fx"
        % (copied / 2**20, copied / objects)
    )
    print()
    print(
        "wall range (s): "
        + "  ".join(
            "%s %.3f-%.3f" % (m, min(r[0] for r in results[m]), max(r[0] for r in results[m]))
            for m in MODES
        )
    )
    # On a busy machine the best round of each is the least disturbed one.
    best = {m: min(r[0] for r in results[m]) for m in MODES}
    best_cpu = {m: min(r[1] for r in results[m]) for m in MODES}
    print(
        "best rounds vs (c): "
        + "  ".join(
            "%s %.2fx (cpu %.2fx)" % (m, best[m] / best["c"], best_cpu[m] / best_cpu["c"])
            for m in MODES
            if m != "c"
        )
    )


if __name__ == "__main__":
    sys.exit(main())
