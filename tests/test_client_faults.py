"""ldap_client when the server never answers (a bounded wait, then Timeout,
the request abandoned) and when an asyncio task is cancelled (the connection
goes on). Hangs run in a child process with a hard bound."""

import asyncio
import time

import pytest
from fakeserver import ScriptedServer
from fakeserver import result as fake_result

from conftest import child_answer, python_child

ldap_client = pytest.importorskip("ldap_client")

TIMEOUT_CHILD = """
import asyncio, json, sys, time
import slapdtest  # noqa: F401  (puts this tree's src on the path)
import ldap_client
kind, url = sys.argv[1], sys.argv[2]

async def in_loop():
    conn = await ldap_client.connect_async(url, schema=False, timeout=1.0)
    try:
        await conn.search("o=t")
    finally:
        await conn.close()

def run():
    if kind == "async":
        asyncio.run(in_loop())
    else:
        with ldap_client.connect(url, schema=False, timeout=1.0) as conn:
            conn.search("o=t")

start = time.monotonic()
try:
    run()
    got = "nothing"
except ldap_client.LDAPError as exc:
    got = type(exc).__name__
print(json.dumps([got, time.monotonic() - start]))
"""


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_server_that_never_answers_times_out(ldap_module, kind):
    def respond(req):
        return []  # no answer, ever

    with ScriptedServer(respond) as server:
        proc = python_child(ldap_module, TIMEOUT_CHILD, kind, server.url)
        got, seconds = child_answer(proc, 60)
        assert got == "Timeout"
        assert seconds >= 0.9
        searches = [r.msgid for r in server.requests if r.op == 0x63]
        # The search that timed out was abandoned on the server.
        for _ in range(100):
            if searches and searches[0] in server.abandoned:
                break
            time.sleep(0.05)
        assert searches and searches[0] in server.abandoned


def test_timeout_is_also_the_ldap_class(ldap_module):
    assert issubclass(ldap_client.Timeout, ldap_module.TIMEOUT)


def _bounded(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_a_cancelled_search_leaves_the_connection_usable(slapd):
    async def main():
        conn = await ldap_client.connect_async(
            slapd.uri, bind_dn=slapd.root_dn, password=slapd.root_pw, timeout=30
        )
        async with conn:
            expected = len(await conn.search(slapd.suffix))
            for _ in range(5):
                task = asyncio.ensure_future(conn.search(slapd.suffix))
                await asyncio.sleep(0)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task

            # A cancelled stream, in the middle of its entries.
            async def consume():
                async for _ in conn.search_iter(slapd.suffix):
                    await asyncio.sleep(10)

            task = asyncio.ensure_future(consume())
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert len(await conn.search(slapd.suffix)) == expected
            assert await conn.whoami() == "dn:" + slapd.root_dn
            return expected

    assert _bounded(main()) > 5


def test_many_operations_at_once_under_a_time_limit_all_get_their_answers(slapd):
    # Each wait under the connection's time limit begins in the task that
    # waits: an answer that comes in before it is not waited for again.
    async def main():
        conn = await ldap_client.connect_async(
            slapd.uri, bind_dn=slapd.root_dn, password=slapd.root_pw, timeout=10
        )
        async with conn:  # bound: slapd lets an anonymous one have 100 requests at once
            people = "ou=people," + slapd.suffix
            dns = ["uid=%s,%s" % (uid, people) for uid in ("alice", "bob", "nobody")] * 200
            rounds = []
            for _ in range(5):
                got = await asyncio.gather(*(conn.get(dn, ["uid"]) for dn in dns))
                rounds.append([None if e is None else e.first("uid") for e in got])
            return rounds

    assert _bounded(main()) == [["alice", "bob", None] * 200] * 5


def test_a_cancelled_wait_for_an_unanswered_request_is_abandoned():
    def respond(req):
        if req.op == 0x63:
            return []  # searches are never answered
        return [fake_result(req, 0)]

    async def main(server):
        conn = await ldap_client.connect_async(server.url, schema=False)
        async with conn:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(conn.search("o=t"), 0.5)
            await conn.delete("cn=x,o=t")  # the connection still answers

    with ScriptedServer(respond) as server:
        _bounded(main(server))
        searches = [r.msgid for r in server.requests if r.op == 0x63]
        assert searches and searches[0] in server.abandoned


INTERRUPT_CHILD = """
import gc, json, signal, sys
import slapdtest  # noqa: F401  (puts this tree's src on the path)
import ldap_client

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
conn = ldap_client.connect(sys.argv[1], schema=False, timeout=30)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    conn.search("o=t")
    got = "nothing"
except KeyboardInterrupt:
    got = "interrupted"
conn.delete("cn=x,o=t")  # the connection goes on
print(json.dumps([got, gc.isenabled()]))
"""


def test_ctrl_c_ends_a_wait_and_leaves_the_connection_and_collector(ldap_module):
    def respond(req):
        if req.op == 0x63:
            return []  # searches are never answered
        return [fake_result(req, 0)]

    with ScriptedServer(respond) as server:
        proc = python_child(ldap_module, INTERRUPT_CHILD, server.url)
        got, collector_on = child_answer(proc, 60)
        searches = [r.msgid for r in server.requests if r.op == 0x63]
        for _ in range(100):
            if searches and searches[0] in server.abandoned:
                break
            time.sleep(0.05)
    assert got == "interrupted"
    assert collector_on  # the pause of the collector ended with the wait
    assert searches and searches[0] in server.abandoned
