"""search_s takes what has arrived in batches, decoded with the interpreter
lock released: results that span many batches come out whole and in order,
threads searching at once each get their own, the cyclic garbage collector
is left as the user set it, and a failure in a later batch ends the search
cleanly."""

import gc
import threading

import pytest

ENTRIES = 6000  # more than one batch
THREADS = 8


def many_ldif(suffix, n):
    lines = ["dn: ou=many,%s\nobjectClass: organizationalUnit\nou: many\n" % suffix]
    for i in range(n):
        lines.append(
            "dn: uid=m%05d,ou=many,%s\nobjectClass: inetOrgPerson\nuid: m%05d\n"
            "cn: Many %d\nsn: Number %d\nmail: m%d@example.com\nmail: other%d@example.com\n"
            "description: entry %d of many\n" % (i, suffix, i, i, i, i, i, i)
        )
    return "\n".join(lines)


@pytest.fixture(scope="module")
def many(ldap_make_session_server, tmp_path_factory):
    """A server of its own with ENTRIES entries under ou=many (slapadd)."""
    path = tmp_path_factory.mktemp("many") / "many.ldif"
    path.write_text(many_ldif("dc=example,dc=com", ENTRIES))
    return ldap_make_session_server(preload=[str(path)])


def expected(i):
    return (
        "uid=m%05d,ou=many,dc=example,dc=com" % i,
        {
            "objectClass": [b"inetOrgPerson"],
            "uid": [b"m%05d" % i],
            "cn": [b"Many %d" % i],
            "sn": [b"Number %d" % i],
            "mail": [b"m%d@example.com" % i, b"other%d@example.com" % i],
            "description": [b"entry %d of many" % i],
        },
    )


def connect(ldap_module, server):
    l = ldap_module.open(server.host, server.port)
    l.simple_bind_s(server.root_dn, server.root_pw)
    return l


def search_many(l):
    return l.search_s("ou=many,dc=example,dc=com", 1, "(objectClass=*)")


def test_a_result_of_many_batches_is_whole_and_in_order(ldap_module, many):
    l = connect(ldap_module, many)
    got = search_many(l)
    assert sorted(got) == [expected(i) for i in range(ENTRIES)]
    # the same entries, in the same order, as taken one at a time
    msgid = l.search("ou=many,dc=example,dc=com", 1, "(objectClass=*)")
    one_by_one = []
    while True:
        kind, data = l.result(msgid, 0, 30.0)
        if kind != "RES_SEARCH_ENTRY":
            break
        one_by_one.extend(data)
    assert got == one_by_one
    l.unbind_s()


@pytest.mark.parametrize("user_gc", [True, False], ids=["gc-on", "gc-off"])
def test_threads_searching_at_once_leave_the_collector_as_set(ldap_module, many, user_gc):
    """The collector is paused only while a batch is made into objects: a
    thread running beside the searches always sees the user's setting, and
    it is the user's setting once they are done."""
    conns = [connect(ldap_module, many) for _ in range(THREADS)]
    want = sorted(expected(i) for i in range(ENTRIES))
    results, failures, seen = [None] * THREADS, [], set()
    was = gc.isenabled()
    (gc.enable if user_gc else gc.disable)()
    try:

        def search(i):
            try:
                for _ in range(3):
                    results[i] = search_many(conns[i])
            except BaseException as e:  # noqa: B902
                failures.append(repr(e))

        threads = [threading.Thread(target=search, args=(i,), daemon=True) for i in range(THREADS)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            seen.add(gc.isenabled())
            threading.Event().wait(0.001)
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads), "hang"
        assert gc.isenabled() == user_gc
    finally:
        (gc.enable if was else gc.disable)()
    assert failures == []
    assert seen == {user_gc}
    for got in results:
        assert sorted(got) == want
    for l in conns:
        l.unbind_s()


@pytest.mark.parametrize("op,skip", [("entry_dn", ENTRIES - 10), ("entry_attribute", 40000)])
def test_a_failure_in_a_later_batch_ends_the_search(faults, many, op, skip):
    """The entries of the batches before are dropped, the rest of the
    response is abandoned, and the connection goes on working."""
    m = faults
    l = connect(m, many)
    m._inject_fault(op, 84, skip)
    with pytest.raises(m.DECODING_ERROR):
        search_many(l)
    assert m._faults_fired(op) == 1
    assert len(search_many(l)) == ENTRIES
    assert l.search_s("uid=m00007,ou=many,dc=example,dc=com", 0, "(objectClass=*)") == [expected(7)]
    l.unbind_s()
