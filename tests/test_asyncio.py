"""ldap_asyncio: operations driven by the event loop's reader on the
connection's socket, many in flight on one connection, cancellation that
abandons on the server, and a loop that never waits for the server."""

import asyncio
import re
import sys
import time

import pytest
from fakeserver import SilentServer

import slapdtest

HANG_GUARD = 60  # seconds; only a hang reaches it
BIG = 20000  # entries of the big search
BIG_BASE = "ou=big,dc=example,dc=com"


@pytest.fixture(scope="module")
def aio():
    import ldap_asyncio

    return ldap_asyncio


def run(coro):
    """Runs coro in a fresh event loop, cut off by the hang guard."""

    async def guarded():
        return await asyncio.wait_for(coro, HANG_GUARD)

    return asyncio.run(guarded())


async def bound(aio, L, server):
    """An AsyncConnection to server, bound as its root DN."""
    c = aio.AsyncConnection(L.open(server.host, server.port))
    await c.simple_bind(server.root_dn, server.root_pw)
    return c


def entries_ldif(base, count):
    return "".join(
        "dn: cn=e%d,%s\nobjectClass: person\ncn: e%d\nsn: s%d\n\n" % (i, base, i, i)
        for i in range(count)
    )


def abandoned(log_text):
    """The message ids slapd saw abandoned."""
    return {int(m) for m in re.findall(r"ABANDON msg=(\d+)", log_text)}


class Heartbeat:
    """A task that sleeps 1 ms at a time and records the longest time the
    loop took to come back to it: how long any callback held the loop."""

    def __init__(self):
        self.longest = 0.0
        self._task = None

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._beat())
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()
        try:
            await self._task
        except asyncio.CancelledError:
            pass

    async def _beat(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.001)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now


# --- the operations -----------------------------------------------------------


def test_every_operation_round_trips(ldap_module, aio, slapd, subtree):
    L = ldap_module
    dn = "cn=alpha," + subtree

    async def main():
        async with await bound(aio, L, slapd) as c:
            await c.add(dn, [("objectClass", [b"person"]), ("cn", [b"alpha"]), ("sn", [b"A"])])
            assert await c.compare(dn, "sn", b"A") is True
            assert await c.compare(dn, "sn", b"B") is False
            await c.modify(dn, [(L.MOD_REPLACE, "sn", [b"B"])])
            await c.rename(dn, "cn=beta")
            found = await c.search(subtree, L.SCOPE_ONELEVEL, "(cn=beta)", ["sn"])
            await c.delete("cn=beta," + subtree)
            gone = await c.search(subtree, L.SCOPE_ONELEVEL)
            return found, gone

    found, gone = run(main())
    assert found == [("cn=beta," + subtree, {"sn": [b"B"]})]
    assert gone == []
    assert not slapd.exists("cn=beta," + subtree)


def test_extended_operations_and_password_modify(ldap_module, aio, slapd, subtree):
    L = ldap_module
    dn = "cn=pw," + subtree
    whoami = "1.3.6.1.4.1.4203.1.11.3"

    async def main():
        async with await bound(aio, L, slapd) as c:
            await c.add(dn, [("objectClass", [b"person"]), ("cn", [b"pw"]), ("sn", [b"P"])])
            me = await asyncio.gather(*(c.extended(whoami) for _ in range(10)))
            generated = await c.passwd(dn, None, None)
            assert await c.passwd(dn, None, "chosen") is None
            with pytest.raises(L.PROTOCOL_ERROR) as info:
                await c.extended("1.3.6.1.4.1.99999.1", b"\x04\x00")
            return me, generated, info.value.args[0]

    me, generated, failure = run(main())
    assert me == [(None, ("dn:" + slapd.root_dn).encode())] * 10
    assert isinstance(generated, bytes) and generated
    assert "msgid" in failure
    l = L.initialize(slapd.uri)
    l.simple_bind_s(dn, "chosen")
    l.unbind_s()


# Each failure raises what the synchronous call raises.
FAILURES = [
    ("delete", lambda s: ("cn=missing," + s,), lambda l, s: l.delete_s("cn=missing," + s)),
    (
        "add",
        lambda s: (s, [("objectClass", [b"organizationalUnit"])]),
        lambda l, s: l.add_s(s, [("objectClass", [b"organizationalUnit"])]),
    ),
    (
        "simple_bind",
        lambda s: ("cn=admin,dc=example,dc=com", "wrong"),
        lambda l, s: l.simple_bind_s("cn=admin,dc=example,dc=com", "wrong"),
    ),
    ("search", lambda s: (s, 0, "(cn=x"), lambda l, s: l.search_s(s, 0, "(cn=x")),
    (
        "search",
        lambda s: ("ou=missing," + s, 0, "(objectClass=*)"),
        lambda l, s: l.search_s("ou=missing," + s, 0, "(objectClass=*)"),
    ),
    (
        "compare",
        lambda s: (s, "noSuchAttribute", b"x"),
        lambda l, s: l.compare_s(s, "noSuchAttribute", b"x"),
    ),
    (
        "rename",
        lambda s: ("cn=missing," + s, "cn=x"),
        lambda l, s: l.modrdn_s("cn=missing," + s, "cn=x"),
    ),
]


@pytest.mark.parametrize("method, args, sync", FAILURES)
def test_failures_raise_the_classes_of_the_synchronous_calls(
    ldap_module, aio, slapd, conn, subtree, method, args, sync
):
    with pytest.raises(ldap_module.LDAPError) as expected:
        sync(conn, subtree)

    async def main():
        async with await bound(aio, ldap_module, slapd) as c:
            with pytest.raises(ldap_module.LDAPError) as raised:
                await getattr(c, method)(*args(subtree))
            # The connection goes on.
            assert await c.search(subtree, ldap_module.SCOPE_BASE) != []
            return raised.value

    error = run(main())
    assert type(error) is type(expected.value)
    assert error.args[0]["desc"] == expected.value.args[0]["desc"]


def test_search_iter_gives_the_entries_and_then_the_failure(ldap_module, aio, slapd, subtree):
    L = ldap_module
    slapd.load_ldif(entries_ldif(subtree, 30))

    async def main():
        async with await bound(aio, L, slapd) as c:
            got = [dn async for dn, _ in c.search_iter(subtree, L.SCOPE_ONELEVEL, "(cn=*)")]
            with pytest.raises(L.NO_SUCH_OBJECT):
                async for _ in c.search_iter("ou=missing," + subtree, L.SCOPE_BASE):
                    pass
            return got

    assert sorted(run(main())) == sorted("cn=e%d,%s" % (i, subtree) for i in range(30))


def test_100_concurrent_searches_on_one_connection_get_their_own_answers(
    ldap_module, aio, slapd, subtree
):
    L = ldap_module
    slapd.load_ldif(entries_ldif(subtree, 100))

    async def one(c, i):
        if i % 10 == 0:  # compares among the searches
            return await c.compare("cn=e%d,%s" % (i, subtree), "sn", "s%d" % i)
        return await c.search(subtree, L.SCOPE_ONELEVEL, "(cn=e%d)" % i, ["sn"])

    async def main():
        async with await bound(aio, L, slapd) as c:
            return await asyncio.gather(*(one(c, i) for i in range(100)))

    answers = run(main())
    for i, answer in enumerate(answers):
        if i % 10 == 0:
            assert answer is True
        else:
            assert answer == [("cn=e%d,%s" % (i, subtree), {"sn": [b"s%d" % i]})]


def test_a_request_larger_than_the_socket_takes_is_written_in_parts(
    ldap_module, aio, slapd, subtree
):
    # The rest of the add goes out as the socket turns writable; the
    # searches sent behind it wait for it rather than fail as busy.
    L = ldap_module
    dn = "cn=large," + subtree
    value = b"x" * 3_000_000

    async def main():
        async with await bound(aio, L, slapd) as c:
            add = c.add(
                dn, [("objectClass", [b"person"]), ("sn", [b"l"]), ("description", [value])]
            )
            searches = [
                c.search(subtree, L.SCOPE_BASE, "(objectClass=*)", ["ou"]) for _ in range(3)
            ]
            await asyncio.gather(add, *searches)
            assert not c.connection.write_pending()
            [(_, attrs)] = await c.search(dn, L.SCOPE_BASE, "(objectClass=*)", ["description"])
            return attrs["description"]

    assert run(main()) == [value]


def test_start_tls_and_ldaps_run_in_the_executor(ldap_module, aio, tls_slapd):
    L = ldap_module
    options = [(L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)]
    log = len(tls_slapd.log_text())

    async def main():
        plain = await aio.AsyncConnection.connect(tls_slapd.uri, options)
        pending = asyncio.ensure_future(plain.search(tls_slapd.suffix, L.SCOPE_BASE))
        await plain.start_tls()  # the search in flight ends first, or waits
        after = await plain.search(tls_slapd.suffix, L.SCOPE_BASE)
        secured = await aio.AsyncConnection.connect(tls_slapd.ldaps_uri, options)
        over_ldaps = await secured.search(tls_slapd.suffix, L.SCOPE_BASE)
        await plain.unbind()
        await secured.unbind()
        return await pending, after, over_ldaps

    before, after, over_ldaps = run(main())
    assert [dn for dn, _ in before + after + over_ldaps] == [tls_slapd.suffix] * 3
    assert tls_slapd.log_text()[log:].count("TLS established") >= 2


def test_unbind_ends_the_operations_in_flight(ldap_module, aio):
    L = ldap_module

    async def main():
        with SilentServer() as server:
            c = aio.AsyncConnection(L.open(server.host, server.port))
            pending = asyncio.ensure_future(c.search("", L.SCOPE_BASE))
            await asyncio.sleep(0.05)
            await c.unbind()
            with pytest.raises(L.LDAPError, match="LDAP connection invalid"):
                await pending
            assert not c.connection.valid

    run(main())


def test_a_server_that_goes_away_fails_every_operation(ldap_module, aio, make_slapd):
    L = ldap_module
    server = make_slapd()

    async def main():
        c = await bound(aio, L, server)
        server.pause()
        pending = [asyncio.ensure_future(c.search(server.suffix, L.SCOPE_BASE)) for _ in range(3)]
        await asyncio.sleep(0.1)
        server.kill()
        return await asyncio.gather(*pending, return_exceptions=True)

    errors = run(main())
    assert [type(e) for e in errors] == [L.SERVER_DOWN] * 3
    assert len({id(e) for e in errors}) == 3  # each operation its own exception


# --- cancellation and time limits ---------------------------------------------


@pytest.fixture(scope="module")
def big_slapd(tmp_path_factory):
    """A server with BIG entries under ou=big, loaded with slapadd, that
    logs every operation."""
    path = str(tmp_path_factory.mktemp("big") / "big.ldif")
    suffix = "dc=example,dc=com"
    with open(path, "w", encoding="ascii") as f:
        f.write("dn: ou=big,%s\nobjectClass: organizationalUnit\nou: big\n\n" % suffix)
        f.write(entries_ldif("ou=big," + suffix, BIG))
    server = slapdtest.SlapdServer(
        preload=[path], log_level="stats", extra_config="maxsize 1073741824"
    )
    server.start()
    try:
        yield server
    finally:
        server.stop()


def wait_for_log(server, predicate):
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        if predicate(server.log_text()):
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("how", ["cancel", "break"])
def test_leaving_a_big_search_abandons_it(ldap_module, aio, big_slapd, how):
    L = ldap_module
    base = "ou=big," + big_slapd.suffix

    async def consume(c, seen, state):
        entries = c.search_iter(base, L.SCOPE_ONELEVEL, "(cn=*)", ["cn"])
        async for dn, _ in entries:
            state["msgid"] = entries.msgid
            seen.append(dn)
            if len(seen) == 1000:
                if how == "break":
                    return
                await asyncio.sleep(HANG_GUARD)  # cancelled here

    async def main():
        async with await bound(aio, L, big_slapd) as c:
            seen, state = [], {}
            task = asyncio.ensure_future(consume(c, seen, state))
            while len(seen) < 1000 and not task.done():
                await asyncio.sleep(0.01)
            if how == "cancel":
                task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
            await asyncio.sleep(0.2)  # what was on its way for it is dropped
            left_over = dict(c._ops)
            again = await c.search(base, L.SCOPE_ONELEVEL, "(cn=e7)", ["cn"])
            return seen, state["msgid"], left_over, again

    seen, msgid, left_over, again = run(main())
    assert len(seen) == 1000
    assert left_over == {}
    assert again == [("cn=e7," + base, {"cn": [b"e7"]})]
    assert wait_for_log(big_slapd, lambda text: msgid in abandoned(text))


def test_asyncio_timeout_on_a_whole_search_abandons_it(ldap_module, aio, big_slapd):
    L = ldap_module
    base = "ou=big," + big_slapd.suffix

    async def main():
        async with await bound(aio, L, big_slapd) as c:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(c.search(base, L.SCOPE_ONELEVEL, "(cn=*)"), 0.05)
            assert c._ops == {}
            return await c.search(base, L.SCOPE_BASE, "(objectClass=*)", ["ou"])

    log = len(big_slapd.log_text())
    assert run(main()) == [(base, {"ou": [b"big"]})]
    assert wait_for_log(big_slapd, lambda text: abandoned(text[log:]))


def test_a_silent_server_times_out_and_gets_the_abandon(ldap_module, aio):
    L = ldap_module

    async def main():
        with SilentServer() as server:
            c = aio.AsyncConnection(L.open(server.host, server.port))
            started = time.monotonic()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(c.search("", L.SCOPE_BASE), 0.2)
            took = time.monotonic() - started
            deadline = time.monotonic() + HANG_GUARD
            while time.monotonic() < deadline:
                sent = bytes(server.connections[0])
                if re.search(rb"\x50\x01\x01", sent):  # AbandonRequest for message 1
                    break
                await asyncio.sleep(0.01)
            await c.unbind()
            return took, sent

    took, sent = run(main())
    assert took < HANG_GUARD / 2
    assert re.search(rb"\x50\x01\x01", sent)


def test_a_paused_server_times_out_and_the_connection_goes_on(ldap_module, aio, make_slapd):
    L = ldap_module
    server = make_slapd()

    async def main():
        c = await bound(aio, L, server)
        server.pause()
        try:
            with pytest.raises(asyncio.TimeoutError):
                async with asyncio.timeout(0.2):
                    await c.search(server.suffix, L.SCOPE_BASE)
        finally:
            server.resume()
        assert c._ops == {}
        again = await c.search(server.suffix, L.SCOPE_BASE, "(objectClass=*)", ["dc"])
        await c.unbind()
        return again

    if not hasattr(asyncio, "timeout"):
        pytest.skip("asyncio.timeout is new in Python 3.11")
    assert run(main()) == [(server.suffix, {"dc": [b"example"]})]


# --- the loop is never held --------------------------------------------------


def test_the_loop_is_never_blocked(ldap_module, aio, big_slapd, tls_slapd):
    L = ldap_module
    options = [(L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)]
    base = "ou=big," + big_slapd.suffix

    async def main():
        async with Heartbeat() as beat:
            c = await aio.AsyncConnection.connect(big_slapd.uri)
            await c.simple_bind(big_slapd.root_dn, big_slapd.root_pw)
            # A big search while lookups run beside it.
            count = 0
            lookups = asyncio.gather(
                *(c.search(base, L.SCOPE_ONELEVEL, "(cn=e%d)" % i) for i in range(0, BIG, 200))
            )
            async for _ in c.search_iter(base, L.SCOPE_ONELEVEL, "(cn=*)", ["cn"]):
                count += 1
            found = await lookups
            t = await aio.AsyncConnection.connect(tls_slapd.uri, options)
            await t.start_tls()
            await t.search(tls_slapd.suffix, L.SCOPE_BASE)
            await t.unbind()
            await c.unbind()
        return beat.longest, count, found

    longest, count, found = run(main())
    print("longest time the loop was held: %.1f ms" % (1000 * longest))
    assert count == BIG
    assert [len(f) for f in found] == [1] * (BIG // 200)
    assert longest < 0.5  # a hang guard; the figure above is the measure


# --- a slow consumer: search_iter's bounded queue ------------------------------


def entry_index(dn):
    return int(dn.split(",", 1)[0][len("cn=e") :])


async def slow_consumer(aio, L, c, base, **options):
    """Takes the search of base one entry at a time, giving the loop a turn
    after each (the reader takes up to 2 ms of messages in one); after the
    first entry it lets the search run until its queue is full (or it has
    everything). Answers (how often each entry came, most entries queued,
    most memory blocks the interpreter had allocated above those before)."""
    limit = options.get("max_queued", aio.DEFAULT_MAX_QUEUED)
    got = bytearray(BIG)
    most = count = blocks = 0
    start = sys.getallocatedblocks()
    entries = c.search_iter(base, L.SCOPE_ONELEVEL, "(cn=*)", ["cn"], **options)
    async for dn, _ in entries:
        got[entry_index(dn)] += 1
        count += 1
        queue = entries._op.entries if entries._op is not None else ()
        if count == 1:
            while len(queue) < (BIG if limit is None else limit) - 1:
                await asyncio.sleep(0.01)
            for _ in range(10):  # more would come now, were the socket read
                await asyncio.sleep(0.01)
        else:
            await asyncio.sleep(0)
        most = max(most, len(queue))
        blocks = max(blocks, sys.getallocatedblocks() - start)
    return got, most, blocks


def test_a_slow_consumer_keeps_at_most_the_bound_queued(ldap_module, aio, big_slapd):
    # The reader stops reading while the queue is full, so the server waits;
    # without a bound the whole result piles up in memory. (Memory is counted
    # in the interpreter's allocated blocks: bench/asyncio_slow_consumer.py
    # gives bytes, for 100000 entries.)
    L = ldap_module
    base = "ou=big," + big_slapd.suffix

    async def measured(**options):
        async with await bound(aio, L, big_slapd) as c:
            return await slow_consumer(aio, L, c, base, **options)

    got, most, blocks = run(measured())
    got_all, most_all, blocks_all = run(measured(max_queued=None))
    print("most blocks allocated: %d bounded, %d unbounded" % (blocks, blocks_all))
    assert set(got) == {1} and set(got_all) == {1}
    assert most <= aio.DEFAULT_MAX_QUEUED < BIG
    assert most_all == BIG - 1
    if sys.getallocatedblocks():  # 0 without pymalloc: no count to compare
        assert blocks * 4 < blocks_all


def test_operations_awaited_beside_a_held_search_get_their_answers(ldap_module, aio, big_slapd):
    # A lookup awaited inside the loop over a search whose queue is full: its
    # answer is behind the search's entries, so the reader must read on (the
    # search's queue then takes what comes before it), and stop again after.
    L = ldap_module
    base = "ou=big," + big_slapd.suffix
    limit = 50

    async def lookups(c, i):
        found = await c.search(base, L.SCOPE_ONELEVEL, "(cn=e%d)" % i, ["cn"])
        same = await c.compare("cn=e%d,%s" % (i, base), "sn", "s%d" % i)
        return found == [("cn=e%d,%s" % (i, base), {"cn": [b"e%d" % i]})] and same

    async def main():
        async with await bound(aio, L, big_slapd) as c:
            entries = c.search_iter(base, L.SCOPE_ONELEVEL, "(cn=*)", ["cn"], max_queued=limit)
            got, answers, queued = bytearray(BIG), [], []
            async for dn, _ in entries:
                got[entry_index(dn)] += 1
                if entry_index(dn) % 4000 == 0:
                    # Until the reader stops (the hang guard bounds it).
                    while not (c._paused or entries._op.done):
                        await asyncio.sleep(0.01)
                    queued.append(len(entries._op.entries))
                    answers.append(await lookups(c, entry_index(dn) + 1))
                    answers += await asyncio.gather(*(lookups(c, i) for i in range(3)))
            return got, answers, queued

    got, answers, queued = run(main())
    assert set(got) == {1}
    assert answers == [True] * 4 * (BIG // 4000)
    assert queued[0] <= limit  # held when full


def test_searches_held_on_one_connection_each_get_every_entry(ldap_module, aio, big_slapd):
    # Two slow consumers on one connection, each queue held in turn, and a
    # third search that breaks off while held.
    L = ldap_module
    base = "ou=big," + big_slapd.suffix

    async def consume(c, limit, pause_every, stop=None):
        got = bytearray(BIG)
        async for dn, _ in c.search_iter(
            base, L.SCOPE_ONELEVEL, "(cn=*)", ["cn"], max_queued=limit
        ):
            got[entry_index(dn)] += 1
            if entry_index(dn) % pause_every == 0:
                await asyncio.sleep(0.002)
            if stop is not None and sum(got) >= stop:
                break
        return got

    async def main():
        async with await bound(aio, L, big_slapd) as c:
            results = await asyncio.gather(
                consume(c, 10, 500), consume(c, 200, 97), consume(c, 1, 1000, stop=3)
            )
            await asyncio.sleep(0.05)
            left = dict(c._ops)
            again = await c.search(base, L.SCOPE_ONELEVEL, "(cn=e7)", ["cn"])
            return results, left, again

    (first, second, third), left, again = run(main())
    assert set(first) == set(second) == {1}
    assert sum(third) == 3
    assert left == {}
    assert again == [("cn=e7," + base, {"cn": [b"e7"]})]


@pytest.mark.parametrize(
    "max_queued, error", [(0, ValueError), (-5, ValueError), (2.5, TypeError), ("9", TypeError)]
)
def test_a_bound_that_is_no_count_is_refused(ldap_module, aio, max_queued, error):
    async def main():
        with SilentServer() as server:
            c = aio.AsyncConnection(ldap_module.open(server.host, server.port))
            with pytest.raises(error, match="max_queued must be"):
                c.search_iter("o=x", ldap_module.SCOPE_BASE, max_queued=max_queued)
            await c.unbind()
            return bytes(server.connections[0]) if server.connections else b""

    assert b"\x63" not in run(main())  # no SearchRequest was sent


def test_the_public_operation_api_queues_takes_and_abandons(ldap_module, aio, big_slapd):
    """start() a search with a bounded queue: wait() and take() hand its
    entries out with values as the text rule says, the queue never holds
    more than its bound (the reader stops, then goes on once it is taken),
    and abandon() ends it on the server."""
    limit = 300

    async def go():
        c = await bound(aio, ldap_module, big_slapd)
        conn = c.connection
        op = await c.start(
            lambda: conn.search_ext(BIG_BASE, 1, "(objectClass=*)", ["cn", "sn"]),
            max_queued=limit,
            binary=frozenset(["sn"]),
        )
        got, most = [], 0
        while len(got) < 2000:
            await op.wait()
            await asyncio.sleep(0.01)  # the reader runs meanwhile, up to the bound
            most = max(most, len(op.entries))
            got += op.take()
        assert most <= limit
        assert all(isinstance(a["cn"][0], str) and isinstance(a["sn"][0], bytes) for _, a in got)
        c.abandon(op)
        assert op.done and isinstance(op.error, asyncio.CancelledError)
        # the connection goes on, with the same calls as before
        assert len(await c.search(BIG_BASE, 0)) == 1
        await c.unbind()
        return op.msgid

    msgid = run(go())
    wait_for_log(big_slapd, lambda text: msgid in abandoned(text))
