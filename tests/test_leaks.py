"""Round trips of every synchronous operation leave memory and reference
counts where they were; large lists and values work."""

import ctypes
import gc
import os
import select
import sys
import threading

import pytest

import conftest

ROUNDS = int(os.environ.get("LDAP_LEAK_ROUNDS", "100000"))
WARMUP = 10000


def one_malloc_arena():
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(-8, 1)  # M_ARENA_MAX
    except (OSError, AttributeError):
        pass


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]  # fmt: skip


def malloc_in_use():
    """Bytes that malloc has handed out and not had back (glibc 2.33+)."""
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return 0
    fn.restype = _MallInfo2
    info = fn()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def operations(ldap_module, slapd, dn):
    """One (name, call) per synchronous operation, each with its arguments
    held here, so their reference counts can be checked."""
    mods = [(ldap_module.MOD_REPLACE, "description", [b"leak", "check"])]
    text = frozenset(["jpegphoto"])
    attrs = ["cn", "description"]
    add_mods = [("objectClass", ["person"]), ("cn", "tmp"), ("sn", "x")]
    tmp = "cn=tmp," + dn.split(",", 1)[1]
    missing = "cn=missing," + dn.split(",", 1)[1]

    def add_delete(l):
        l.add_s(tmp, add_mods)
        l.delete_s(tmp)

    def rename(l):
        l.modrdn_s(dn, "cn=renamed", 0)
        l.modrdn_s("cn=renamed," + dn.split(",", 1)[1], dn.split(",")[0], 1)

    def refused(l):
        try:
            l.delete_s(missing)
        except ldap_module.NO_SUCH_OBJECT:
            pass

    def collect(l):
        msgid = l.search_ext(dn, 0, "(objectClass=*)", attrs)
        while l.collect(msgid, 10.0, text)[0] is None:
            pass
        try:
            l.collect(l.search_ext(missing, 0, "(objectClass=*)"), 10.0, text)
        except ldap_module.NO_SUCH_OBJECT:
            pass

    def poll_batch(l):
        ids = {l.search_ext(dn, 0, "(objectClass=*)", attrs), l.delete_ext(missing)}
        rules = {min(ids): text}
        while ids:
            got = l.poll_batch(8, rules)
            if not got:
                select.select([l.fileno()], [], [], 1.0)
            for msgid, kind, data, _ in got:
                if kind is None:
                    ids.discard(data.args[0]["msgid"])
                elif kind != "RES_SEARCH_ENTRY":
                    ids.discard(msgid)

    ops = [
        ("simple_bind_s", lambda l: l.simple_bind_s(slapd.root_dn, slapd.root_pw)),
        ("bind_s", lambda l: l.bind_s(slapd.root_dn, slapd.root_pw, ldap_module.AUTH_SIMPLE)),
        ("search_s", lambda l: l.search_s(dn, 0, "(objectClass=*)", attrs)),
        ("search_st", lambda l: l.search_st(dn, 0, "(objectClass=*)", None, 0, 10.0)),
        ("modify_s", lambda l: l.modify_s(dn, mods)),
        ("compare_s", lambda l: l.compare_s(dn, "sn", b"x")),
        ("add_s+delete_s", add_delete),
        ("modrdn_s", rename),
        ("refused", refused),
        ("result", lambda l: l.result(l.search(dn, 0, "(objectClass=*)"), 1, 10.0)),
        ("collect", collect),
        ("poll_batch", poll_batch),
    ]
    return ops, (mods, attrs, add_mods, tmp, missing, text)


@pytest.mark.slow
def test_round_trips_do_not_grow_memory(ldap_module, slapd, subtree):
    """Each operation runs on a connection and an entry of its own, all in
    parallel."""
    count = len(operations(ldap_module, slapd, "cn=x,o=y")[0])
    conns, work, held = [], [], []
    for i in range(count):
        l = ldap_module.open(slapd.host, slapd.port)
        l.simple_bind_s(slapd.root_dn, slapd.root_pw)
        sub = "ou=o%d,%s" % (i, subtree)
        l.add_s(sub, [("objectClass", "organizationalUnit"), ("ou", "o%d" % i)])
        dn = "cn=leak,%s" % sub
        l.add_s(dn, [("objectClass", "person"), ("cn", "leak"), ("sn", "x")])
        op_list, args = operations(ldap_module, slapd, dn)
        conns.append(l)
        work.append(op_list[i])
        held.append(args)

    # The same threads warm up and then run the measured rounds, so that
    # their stacks exist at both readings; and glibc gets one arena, since
    # the arenas it adds for contending threads would grow the reading.
    one_malloc_arena()
    # A thread whose call fails breaks the barriers, so that no one waits
    # for it; the timeout is only a guard against a hang.
    warm = threading.Barrier(len(conns) + 1, timeout=600)
    go = threading.Barrier(len(conns) + 1, timeout=600)

    def run(l, call):
        try:
            for _ in range(WARMUP):
                call(l)
            warm.wait()
            go.wait()
            for _ in range(ROUNDS):
                call(l)
        except BaseException:
            warm.abort()
            go.abort()
            raise

    threads = [threading.Thread(target=run, args=(l, call)) for l, (_, call) in zip(conns, work)]
    for t in threads:
        t.start()
    warm.wait()
    gc.collect()
    refs = [[sys.getrefcount(o) for o in args] for args in held]
    before = rss_bytes()
    blocks, heap = sys.getallocatedblocks(), malloc_in_use()
    go.wait()
    for t in threads:
        t.join()
    gc.collect()
    growth = rss_bytes() - before
    blocks, heap = sys.getallocatedblocks() - blocks, malloc_in_use() - heap
    print("python blocks %+d, malloc'd bytes %+d" % (blocks, heap))
    print(
        "resident memory grew by %d bytes over %d rounds of %d operations" % (growth, ROUNDS, count)
    )
    assert [[sys.getrefcount(o) for o in args] for args in held] == refs
    if not conftest.SANITIZER_ENV:  # the sanitizers hold freed memory back on purpose
        assert growth < 1024 * 1024, "grew by %d bytes over %d rounds" % (growth, ROUNDS)
        # finer than pages: objects the interpreter has out, bytes malloc has out
        assert blocks < 1000 and heap < 256 * 1024
    for l in conns:
        l.unbind_s()


def test_ten_megabyte_value(ldap_module, conn, slapd, unique_dn):
    big = bytes(range(256)) * (10 * 1024 * 1024 // 256)
    dn = unique_dn()
    conn.add_s(
        dn, [("objectClass", "inetOrgPerson"), ("cn", "big"), ("sn", "x"), ("jpegPhoto", big)]
    )
    ((_, attrs),) = conn.search_s(dn, 0, "(objectClass=*)", ["jpegPhoto"])
    assert attrs["jpegPhoto"] == [big]
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base", attrs=["jpegPhoto"])
    assert attrs["jpegPhoto"] == [big]


def test_hundred_thousand_modifications(ldap_module, conn, slapd, unique_dn):
    dn = unique_dn()
    conn.add_s(dn, [("objectClass", "inetOrgPerson"), ("cn", "many"), ("sn", "x")])
    conn.modify_s(dn, [(ldap_module.MOD_REPLACE, "description", "v%d" % i) for i in range(100000)])
    ((_, attrs),) = slapd.ldapsearch(dn, scope="base", attrs=["description"])
    assert attrs["description"] == [b"v99999"]
    values = ["v%d" % i for i in range(100000)]
    conn.modify_s(dn, [(ldap_module.MOD_REPLACE, "description", values)])
    ((_, attrs),) = conn.search_s(dn, 0, "(objectClass=*)", ["description"])
    assert sorted(attrs["description"]) == sorted(v.encode() for v in values)
