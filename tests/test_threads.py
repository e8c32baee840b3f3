"""Many threads on one connection and on many: correct results, no error,
no deadlock."""

import threading

import pytest

PEOPLE = "ou=people,dc=example,dc=com"
THREADS = 32
ROUNDS = 1000


def mixed_operations(ldap_module, l, dn, index, rounds, failures):
    """Each round checks what it gets back."""
    try:
        for i in range(rounds):
            kind = i % 5
            if kind == 0:
                ((got, attrs),) = l.search_s(dn, 0, "(objectClass=*)", ["sn"])
                assert got == dn and attrs["sn"][0].startswith(b"t%d-" % index)
            elif kind == 1:
                l.modify_s(dn, [(ldap_module.MOD_REPLACE, "sn", "t%d-%d" % (index, i))])
            elif kind == 2:
                assert l.compare_s(dn, "cn", "t%d" % index) == 1
            elif kind == 3:
                msgid = l.search(PEOPLE, 1, "(uid=alice)", ["uid"])
                rtype, data = l.result(msgid, 1, 30.0)
                assert rtype == "RES_SEARCH_RESULT"
                assert data[0][1] == {"uid": [b"alice"]}
            else:
                with pytest.raises(ldap_module.NO_SUCH_OBJECT):
                    l.delete_s("cn=missing-%d,%s" % (index, dn))
    except BaseException as e:  # noqa: B902
        failures.append((index, repr(e)))


def run_threads(targets, timeout=240):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "deadlock or hang"


def entries(ldap_module, conn, subtree):
    dns = []
    for i in range(THREADS):
        dn = "cn=t%d,%s" % (i, subtree)
        conn.add_s(dn, [("objectClass", "person"), ("cn", "t%d" % i), ("sn", "t%d-start" % i)])
        dns.append(dn)
    return dns


@pytest.mark.slow
def test_threads_share_one_connection(ldap_module, conn, subtree):
    dns = entries(ldap_module, conn, subtree)
    failures = []
    run_threads(
        [
            lambda i=i: mixed_operations(ldap_module, conn, dns[i], i, ROUNDS, failures)
            for i in range(THREADS)
        ]
    )
    assert failures == []
    assert conn.valid


@pytest.mark.slow
def test_threads_with_a_connection_each(ldap_module, slapd, conn, subtree):
    dns = entries(ldap_module, conn, subtree)
    conns = []
    for _ in range(THREADS):
        l = ldap_module.open(slapd.host, slapd.port)
        l.simple_bind_s(slapd.root_dn, slapd.root_pw)
        conns.append(l)
    failures = []
    run_threads(
        [
            lambda i=i: mixed_operations(ldap_module, conns[i], dns[i], i, ROUNDS, failures)
            for i in range(THREADS)
        ]
    )
    assert failures == []
    for l in conns:
        l.unbind_s()


def test_unbind_while_others_wait(ldap_module, slapd, conn, subtree):
    """Threads queued on a connection that another thread unbinds get
    "LDAP connection invalid", never a released session."""
    dns = entries(ldap_module, conn, subtree)
    l = ldap_module.open(slapd.host, slapd.port)
    l.simple_bind_s(slapd.root_dn, slapd.root_pw)
    outcomes = []
    start = threading.Barrier(THREADS + 1)

    def worker(i):
        start.wait()
        try:
            for _ in range(200):
                l.compare_s(dns[i], "cn", "t%d" % i)
        except ldap_module.LDAPError as e:
            outcomes.append(e.args)
            return
        outcomes.append("done")

    def unbinder():
        start.wait()
        l.unbind_s()

    run_threads([lambda i=i: worker(i) for i in range(THREADS)] + [unbinder])
    assert l.valid == 0
    assert set(map(str, outcomes)) <= {"done", str(("LDAP connection invalid",))}
    assert len(outcomes) == THREADS
