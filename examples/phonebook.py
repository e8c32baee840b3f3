"""A small application over a directory: the code that test_phonebook.py tests.

Functions take a connection, so that the application chooses how it
connects and the tests hand in a connection to a throw-away server.
"""

from __future__ import annotations

import asyncio

import ldap_client
from ldap_client import DN, sub


def add_person(conn: ldap_client.Connection, people: str, uid: str, name: str, phone: str) -> DN:
    """Adds a person under people; answers the new entry's DN."""
    dn = DN(people).child("uid", uid)
    attrs = {"objectClass": "inetOrgPerson", "uid": uid, "cn": name, "sn": name.split()[-1]}
    conn.add(dn, {**attrs, "telephoneNumber": phone})
    return dn


def phone_numbers(conn: ldap_client.Connection, people: str, name_start: str) -> dict[str, str]:
    """{name: phone number} of the people whose name starts with name_start
    (whatever it holds: the filter escapes it)."""
    found = conn.search(people, sub("cn", initial=name_start), ["cn", "telephoneNumber"])
    return {str(e.first("cn")): str(e.first("telephoneNumber", "")) for e in found}


async def names_of(conn: ldap_client.AsyncConnection, dns: list[str]) -> list[str | None]:
    """The names of the entries dns, None where there is no such entry,
    looked up concurrently."""
    entries = await asyncio.gather(*(conn.get(dn, ["cn"]) for dn in dns))
    return [None if e is None else str(e.first("cn")) for e in entries]
