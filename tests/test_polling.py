"""Reading without waiting: fileno(), poll(), and result() with a zero
timeout, which return at once even when only part of a message (or of a TLS
record) has arrived."""

import json
import os
import select
import socket
import subprocess
import sys
import textwrap
import time

import pytest
from fakeserver import (
    ReferringServer,
    ScriptedServer,
    SilentServer,
    paged,
    result,
    search_entry,
    search_reference,
)

import conftest

HANG_GUARD = 60  # seconds; a poll that blocks holds the child until then
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def run_child(ldap_module, code, *args):
    """Runs code in a fresh interpreter with the module under test and the
    test helpers importable; answers what it printed last, read as JSON."""
    env = dict(os.environ, **conftest.SANITIZER_ENV)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(ldap_module.__file__), TESTS_DIR, env.get("PYTHONPATH", "")]
    )
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        env=env,
        capture_output=True,
        timeout=HANG_GUARD,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    return json.loads(proc.stdout.decode().splitlines()[-1])


# The child reaches the server through a relay that stops in the middle of
# the answer to a search, polls, and after the relay lets the rest through
# polls until the answer is complete. It prints how long each poll took.
PARTIAL_ANSWER_CHILD = """
    import json, sys, time
    import _ldap as L
    from fakeserver import SplittingRelay

    how, host, port, ca, base = sys.argv[1:]
    relay = SplittingRelay(host, int(port))
    scheme = "ldaps" if how == "ldaps" else "ldap"
    l = L.initialize("%s://127.0.0.1:%d" % (scheme, relay.port),
                     [(L.OPT_X_TLS_CACERTFILE, ca)])
    if how == "starttls":
        l.start_tls_s()
    l.simple_bind_s("", "")
    relay.split()
    msgid = l.search(base, L.SCOPE_BASE, "(objectClass=*)")
    assert relay.held.wait(30), "the relay saw no answer"
    time.sleep(0.2)  # the first half is in the client's socket by now
    polls = []
    for call in (lambda: l.result(msgid, 1, 0), lambda: l.result(msgid, 0, 0),
                 lambda: l.result(L.RES_ANY, 1, 0), lambda: l.result(L.RES_ANY, 0, 0),
                 l.poll):
        t0 = time.monotonic()
        answer = call()
        polls.append([time.monotonic() - t0, list(answer)])
    relay.release()
    deadline = time.monotonic() + 30
    while True:
        t0 = time.monotonic()
        kind, data = l.result(msgid, 1, 0)
        polls.append([time.monotonic() - t0, None])
        if kind is not None or time.monotonic() > deadline:
            break
        time.sleep(0.005)
    l.unbind_s()
    relay.close()
    print(json.dumps({"polls": polls, "kind": kind, "dns": [dn for dn, _ in data or []]}))
"""


@pytest.mark.parametrize("how", ["plain", "ldaps", "starttls"])
def test_a_zero_timeout_poll_never_waits_for_the_rest_of_a_message(ldap_module, tls_slapd, how):
    port = tls_slapd.tls_port if how == "ldaps" else tls_slapd.port
    out = run_child(
        ldap_module,
        PARTIAL_ANSWER_CHILD,
        how,
        tls_slapd.host,
        port,
        tls_slapd.tls_ca.cert_path,
        tls_slapd.suffix,
    )
    print("longest poll: %.1f ms" % (1000 * max(p[0] for p in out["polls"])))
    # With half the answer in, every poll answers "nothing yet".
    assert [p[1] for p in out["polls"][:5]] == [[None, None]] * 4 + [[None, None, None]]
    assert out["kind"] == "RES_SEARCH_RESULT"
    assert out["dns"] == [tls_slapd.suffix]
    # A hang guard only: a poll that waited would take the relay's 30 s.
    assert max(p[0] for p in out["polls"]) < 5


# --- fileno() ----------------------------------------------------------------


def test_fileno_is_the_socket_to_the_server(ldap_module, slapd, anon):
    fd = anon.fileno()
    peer = socket.socket(fileno=os.dup(fd))
    try:
        assert peer.getpeername() == (slapd.host, slapd.port)
    finally:
        peer.close()
    assert anon.fileno() == fd  # the same socket for the connection's life


def test_fileno_turns_readable_when_an_answer_is_in(ldap_module, slapd, anon):
    fd = anon.fileno()
    assert select.select([fd], [], [], 0)[0] == []
    msgid = anon.search(slapd.suffix, ldap_module.SCOPE_BASE, "(objectClass=*)")
    assert select.select([fd], [], [], HANG_GUARD)[0] == [fd]
    deadline = time.monotonic() + HANG_GUARD
    kind = None
    while kind is None and time.monotonic() < deadline:
        kind, _ = anon.result(msgid, 1, 0)
    assert kind == "RES_SEARCH_RESULT"


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
def test_fileno_of_a_secured_connection(ldap_module, tls_slapd, how):
    L = ldap_module
    options = [(L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)]
    uri = tls_slapd.ldaps_uri if how == "ldaps" else tls_slapd.uri
    l = L.initialize(uri, options)
    if how == "starttls":
        before = l.fileno()
        l.start_tls_s()
        assert l.fileno() == before  # TLS goes over the same socket
    peer = socket.socket(fileno=os.dup(l.fileno()))
    try:
        port = tls_slapd.tls_port if how == "ldaps" else tls_slapd.port
        assert peer.getpeername() == (tls_slapd.host, port)
    finally:
        peer.close()
        l.unbind_s()


@pytest.mark.parametrize("method", ["fileno", "poll", "write_pending"])
def test_on_an_unbound_connection_raises(ldap_module, slapd, method):
    l = ldap_module.open(slapd.host, slapd.port)
    l.unbind_s()
    with pytest.raises(ldap_module.LDAPError, match="LDAP connection invalid"):
        getattr(l, method)()


@pytest.mark.parametrize("method", ["fileno", "poll", "write_pending"])
def test_takes_no_arguments(anon, method):
    with pytest.raises(TypeError):
        getattr(anon, method)(0)


# --- poll() --------------------------------------------------------------------


def poll_all(l, count):
    """What poll() gives, in order, until count operations have finished:
    (msgid, type, dns) or (msgid, exception class name, its dict)."""
    got, done = [], 0
    deadline = time.monotonic() + HANG_GUARD
    while done < count and time.monotonic() < deadline:
        select.select([l.fileno()], [], [], 1)
        while True:
            try:
                msgid, kind, data = l.poll()
            except Exception as exc:  # an operation's failure names it
                got.append((exc.args[0]["msgid"], type(exc).__name__, exc.args[0]))
                done += 1
                continue
            if msgid is None:
                break
            got.append((msgid, kind, [dn for dn, _ in data]))
            done += kind != "RES_SEARCH_ENTRY"
    return got


def test_poll_names_the_operation_of_each_message(ldap_module, slapd, conn):
    L = ldap_module
    people = "ou=people," + slapd.suffix
    searches = [conn.search(people, L.SCOPE_ONELEVEL, "(uid=%s)" % uid) for uid in ("alice", "bob")]
    missing = conn.search("ou=nowhere," + slapd.suffix, L.SCOPE_BASE, "(objectClass=*)")
    compare = conn.compare("uid=alice," + people, "uid", b"alice")
    got = poll_all(conn, 4)
    by_id = {}
    for msgid, kind, data in got:
        by_id.setdefault(msgid, []).append((kind, data))
    for msgid, uid in zip(searches, ("alice", "bob")):
        assert by_id[msgid] == [
            ("RES_SEARCH_ENTRY", ["uid=%s,%s" % (uid, people)]),
            ("RES_SEARCH_RESULT", []),
        ]
    [(kind, info)] = by_id[missing]
    assert kind == "NO_SUCH_OBJECT" and info["matched"] == slapd.suffix
    assert by_id[compare] == [("COMPARE_TRUE", {"desc": "Compare True", "msgid": compare})]
    assert conn.poll() == (None, None, None)


def _poll_ext_until(l, count):
    """poll_ext()'s messages (or (msgid, class name, dict) for a failure)
    until count final results came."""
    got, done = [], 0
    deadline = time.monotonic() + HANG_GUARD
    while done < count and time.monotonic() < deadline:
        select.select([l.fileno()], [], [], 1.0)
        while True:
            try:
                message = l.poll_ext()
            except Exception as exc:  # a refused operation
                info = exc.args[0]
                got.append((info["msgid"], type(exc).__name__, info))
                done += 1
                continue
            if message[0] is None:
                break
            got.append(message)
            done += message[1] not in ("RES_SEARCH_ENTRY", "RES_SEARCH_REFERENCE")
    return got


def test_poll_ext_gives_controls_references_and_answers(ldap_module):
    cookie = b"next page"

    def respond(req):
        if req.op == 0x63:
            return [
                search_entry("cn=a,o=t", {"cn": [b"a"]}),
                search_reference("ldap://elsewhere/o=t"),
                result(req, 0, controls=[paged(cookie)]),
            ]
        if req.op == 0x6E:
            return [result(req, 6)]  # compareTrue
        return [result(req, 32, "o=t", "no such entry", controls=[paged(b"x")])]

    L = ldap_module
    with ScriptedServer(respond) as server:
        l = L.initialize(server.url)
        l.options = l.options & ~L.OPT_REFERRALS
        search = l.search_ext("o=t", L.SCOPE_SUBTREE, "(cn=*)")
        compare = l.compare_ext("cn=a,o=t", "cn", "a")
        delete = l.delete_ext("cn=b,o=t")
        got = _poll_ext_until(l, 3)
        l.unbind_s()
    by_id = {}
    for item in got:
        by_id.setdefault(item[0], []).append(item[1:])
    assert by_id[search] == [
        ("RES_SEARCH_ENTRY", [("cn=a,o=t", {"cn": [b"a"]})], []),
        ("RES_SEARCH_REFERENCE", [(None, ["ldap://elsewhere/o=t"])], []),
        ("RES_SEARCH_RESULT", [], [(L.CONTROL_PAGEDRESULTS, False, L.encode_paged(0, cookie))]),
    ]
    assert by_id[compare] == [("RES_COMPARE", True, [])]
    [(name, info)] = by_id[delete]
    assert name == "NO_SUCH_OBJECT"
    assert info["msgid"] == delete and info["matched"] == "o=t"
    assert info["ctrls"] == [(L.CONTROL_PAGEDRESULTS, False, L.encode_paged(0, b"x"))]


def test_poll_raises_the_connections_own_failure_without_msgid(ldap_module):
    with SilentServer() as server:
        l = ldap_module.open(server.host, server.port)
        l.search("", ldap_module.SCOPE_BASE, "(objectClass=*)")
        assert l.poll() == (None, None, None)
        server.close()  # drops the connection
        assert select.select([l.fileno()], [], [], HANG_GUARD)[0]
        with pytest.raises(ldap_module.SERVER_DOWN) as raised:
            l.poll()
        assert "msgid" not in raised.value.args[0]


def test_poll_gives_a_followed_referral_the_id_of_the_request(ldap_module, slapd, make_slapd):
    # The other server refers what it does not hold to slapd; the answer
    # comes from slapd's connection, under the request's own id.
    L = ldap_module
    other = make_slapd(
        load_base=False,
        suffix="dc=other,dc=com",
        root_dn="cn=admin,dc=other,dc=com",
        default_referral=slapd.uri,
    )
    l = L.open(other.host, other.port)
    l.search("dc=other,dc=com", L.SCOPE_BASE, "(objectClass=*)")  # a message id to skip
    msgid = l.search("ou=people," + slapd.suffix, L.SCOPE_BASE, "(objectClass=*)", ["ou"])
    got = poll_all(l, 2)
    assert (msgid, "RES_SEARCH_RESULT", ["ou=people," + slapd.suffix]) in got
    l.unbind_s()


def test_poll_names_the_request_whose_referral_could_not_be_followed(ldap_module):
    with ReferringServer() as server:
        l = ldap_module.open(server.host, server.port)
        msgid = l.search("o=refer", ldap_module.SCOPE_BASE, "(objectClass=*)")
        [(failed, kind, info)] = poll_all(l, 1)
        l.unbind_s()
    assert (failed, kind) == (msgid, "LDAPError")
    assert info["desc"] == "Referral Limit Exceeded"


# --- write_pending() -------------------------------------------------------------


def test_write_pending_while_a_request_waits_for_the_socket(ldap_module, make_slapd):
    # A paused server reads nothing: the kernel's buffers fill, and libldap
    # keeps the rest of the add until a poll finds the socket writable.
    L = ldap_module
    server = make_slapd(global_config="sockbuf_max_incoming_auth 67108864")
    l = L.open(server.host, server.port)
    l.simple_bind_s(server.root_dn, server.root_pw)
    fd = l.fileno()
    assert not l.write_pending()
    dn = "cn=large," + server.suffix
    value = b"x" * 30_000_000
    server.pause()
    try:
        msgid = l.add(dn, [("objectClass", [b"person"]), ("sn", [b"l"]), ("description", [value])])
        assert l.write_pending()
        with pytest.raises(L.BUSY):  # one request at a time may wait
            l.search(server.suffix, L.SCOPE_BASE, "(objectClass=*)")
    finally:
        server.resume()
    deadline = time.monotonic() + HANG_GUARD
    got = None
    while got is None and time.monotonic() < deadline:
        select.select([fd], [fd] if l.write_pending() else [], [], 1)
        msgid_got, kind, _ = l.poll()
        if msgid_got is not None:
            got = (msgid_got, kind)
    assert got == (msgid, "RES_ADD")
    assert not l.write_pending()
    [(_, attrs)] = l.search_s(dn, L.SCOPE_BASE, "(objectClass=*)", ["description"])
    assert attrs["description"] == [value]
    l.unbind_s()


# --- poll() beside a search iterator: the iterator's messages are its own ------

COUNT = 3000  # entries of the iterator's search, all sent at once

# The child starts an iterator (argv[1]: search_iter, or paged_search over
# two pages) on the server at argv[3] and takes its first entry; then, as
# argv[2] says, polls alone (beside an operation of its own, which poll()
# must still get), takes any message with result(RES_ANY, 0) alike, or polls
# from three threads while the loop goes on. It prints what the iterator
# and the polls got.
POLL_BESIDE_CHILD = """
    import json, select, sys, threading, time
    import _ldap as L

    kind, how, url = sys.argv[1:]
    l = L.initialize(url)
    if kind == "paged_search":
        it = l.paged_search("o=x", L.SCOPE_SUBTREE, "(cn=*)", page_size=%d)
    else:
        it = l.search_iter("o=x", L.SCOPE_SUBTREE, "(cn=*)")
    got = [next(it)[0]]
    polled = []

    def take_any():
        rtype, data = l.result(L.RES_ANY, 0, 0)
        msgid = None if rtype is None else other
        return msgid, rtype, data or []

    take = take_any if how == "result-any" else l.poll

    def poll_until_quiet(done):
        while True:
            msgid, rtype, data = take()
            if msgid is not None:
                polled.append([msgid, rtype, len(data)])
            elif done():
                return
            else:
                select.select([l.fileno()], [], [], 0.05)

    other = None
    if how != "threads":
        other = l.search("o=other", L.SCOPE_SUBTREE, "(cn=*)")
        time.sleep(0.5)  # the whole answer of both searches is in
        poll_until_quiet(lambda: any(p[1] == "RES_SEARCH_RESULT" for p in polled))
        got += [dn for dn, _ in it]
    else:
        stop = threading.Event()
        pollers = [threading.Thread(target=poll_until_quiet, args=(stop.is_set,))
                   for _ in range(3)]
        for t in pollers:
            t.start()
        got += [dn for dn, _ in it]
        stop.set()
        for t in pollers:
            t.join()
    print(json.dumps({"got": len(set(got)), "polled": polled, "other": other}))
""" % (COUNT // 2)


@pytest.mark.parametrize("how", ["alone", "result-any", "threads"])
@pytest.mark.parametrize("kind", ["search_iter", "paged_search"])
def test_poll_leaves_a_running_iterators_messages_alone(ldap_module, kind, how):
    def respond(request):
        if request.op != 0x63:
            return [result(request, 0)]
        if request.dn == "o=other":
            return [search_entry("cn=other,o=x"), result(request, 0)]
        pages = sum(r.op == 0x63 and r.dn == "o=x" for r in server.requests)
        size = COUNT // 2 if kind == "paged_search" else COUNT
        first = (pages - 1) * size
        entries = [search_entry("cn=e%d,o=x" % i) for i in range(first, first + size)]
        cookie = b"more" if kind == "paged_search" and pages == 1 else b""
        return entries + [result(request, 0, controls=[paged(cookie)])]

    server = ScriptedServer(respond)
    try:
        out = run_child(ldap_module, POLL_BESIDE_CHILD, kind, how, server.url)
    finally:
        server.close()
    assert out["got"] == COUNT
    if how != "threads":
        assert out["polled"] == [
            [out["other"], "RES_SEARCH_ENTRY", 1],
            [out["other"], "RES_SEARCH_RESULT", 0],
        ]
    else:
        assert out["polled"] == []
