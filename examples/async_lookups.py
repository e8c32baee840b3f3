"""Look up many people at once with asyncio, each lookup with a time limit.

    python3 examples/async_lookups.py [--timeout SECONDS] UID...

One connection to LDAP_URI (bound as LDAP_BIND_DN/LDAP_PASSWORD, else
LDAP_ROOT_DN/LDAP_ROOT_PW, else anonymous) carries every lookup: they are
all in flight together, at most CONCURRENCY at a time. Prints one line per
uid: its mail, "not found", or "timed out" when the answer did not come
within the time limit (the lookup is then abandoned on the server).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys

import ldap_client
from ldap_client import eq

CONCURRENCY = 50
CONNECTION_TIMEOUT = 30.0


async def mail_of(
    conn: ldap_client.AsyncConnection, base: str, uid: str, limit: asyncio.Semaphore
) -> str:
    async with limit:
        found = await conn.search(base, eq("uid", uid), ["mail"])
    if not found:
        return "not found"
    return str(found[0].first("mail", "no mail"))


async def lookup(
    conn: ldap_client.AsyncConnection,
    base: str,
    uid: str,
    limit: asyncio.Semaphore,
    timeout: float,
) -> tuple[str, str]:
    try:
        # wait_for cancels the lookup when its time is up: ldap_client then
        # abandons the search on the server, and the connection goes on.
        return uid, await asyncio.wait_for(mail_of(conn, base, uid, limit), timeout)
    except asyncio.TimeoutError:
        return uid, "timed out"
    except ldap_client.LDAPError as error:
        return uid, "failed: %s" % error


async def lookup_all(uids: list[str], timeout: float) -> list[tuple[str, str]]:
    uri = os.environ.get("LDAP_URI", "ldap://127.0.0.1")
    base = os.environ.get("LDAP_BASE", "dc=example,dc=com")
    who = os.environ.get("LDAP_BIND_DN", os.environ.get("LDAP_ROOT_DN"))
    password = os.environ.get("LDAP_PASSWORD", os.environ.get("LDAP_ROOT_PW"))
    # timeout= bounds the connect and every wait for the server: past it an
    # operation raises ldap_client.Timeout. The lookups have a shorter bound.
    conn = await ldap_client.connect_async(
        uri, bind_dn=who, password=password, timeout=CONNECTION_TIMEOUT
    )
    async with conn:
        limit = asyncio.Semaphore(CONCURRENCY)
        return await asyncio.gather(*(lookup(conn, base, uid, limit, timeout) for uid in uids))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Look up people's mail, concurrently.")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds for each lookup")
    parser.add_argument("uids", nargs="+")
    args = parser.parse_args(argv)
    try:
        answers = asyncio.run(lookup_all(args.uids, args.timeout))
    except ldap_client.LDAPError as error:
        print("cannot connect: %s" % error, file=sys.stderr)
        return 1
    for uid, answer in answers:
        print("%s: %s" % (uid, answer))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
