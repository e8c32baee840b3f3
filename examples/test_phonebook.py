"""Tests of phonebook.py against a throw-away slapd, with the pytest plugin
of ldap_testserver:

    python3 -m pytest -p ldap_testserver.plugin examples/test_phonebook.py

Each test gets the session's server with the data as loaded: what a test
wrote is gone for the next one.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable
from typing import Any, Callable

import phonebook
import pytest

import ldap_client

PEOPLE = "ou=people,dc=example,dc=com"
LDIF = """
dn: ou=people,dc=example,dc=com
objectClass: organizationalUnit
ou: people

dn: uid=ann,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
uid: ann
cn: Ann Lee
sn: Lee
telephoneNumber: +1 555 0100
"""

Connect = Callable[..., Awaitable[ldap_client.AsyncConnection]]


@pytest.fixture(scope="session")
def ldap_server_options() -> dict[str, Any]:
    # The plugin's servers: the suffix and the entries to load (LDIF text,
    # or the path of a file).
    return {"suffix": "dc=example,dc=com", "ldif": LDIF}


def test_a_loaded_person_is_found(ldap_client_conn: ldap_client.Connection) -> None:
    assert phonebook.phone_numbers(ldap_client_conn, PEOPLE, "Ann") == {"Ann Lee": "+1 555 0100"}


def test_an_added_person_is_found(ldap_client_conn: ldap_client.Connection) -> None:
    phonebook.add_person(ldap_client_conn, PEOPLE, "zoe", "Zoë Ng", "+1 555 0199")
    assert phonebook.phone_numbers(ldap_client_conn, PEOPLE, "Zo") == {"Zoë Ng": "+1 555 0199"}


def test_the_next_test_finds_the_data_as_loaded(ldap_client_conn: ldap_client.Connection) -> None:
    assert phonebook.phone_numbers(ldap_client_conn, PEOPLE, "Zo") == {}


@pytest.mark.parametrize("start", ["*", "A*", "(", ")(uid=*"])
def test_a_name_cannot_change_the_filter(
    ldap_client_conn: ldap_client.Connection, start: str
) -> None:
    assert phonebook.phone_numbers(ldap_client_conn, PEOPLE, start) == {}


def test_a_duplicate_is_refused(ldap_client_conn: ldap_client.Connection) -> None:
    with pytest.raises(ldap_client.AlreadyExists):
        phonebook.add_person(ldap_client_conn, PEOPLE, "ann", "Ann Other", "+1 555 0101")


def test_names_concurrently(ldap_client_connect_async: Connect) -> None:
    # No asyncio plugin for pytest is needed: the test runs its coroutine.
    async def main() -> list[str | None]:
        async with await ldap_client_connect_async() as conn:
            dns = ["uid=ann," + PEOPLE, "uid=nobody," + PEOPLE]
            return await phonebook.names_of(conn, dns)

    assert asyncio.run(main()) == ["Ann Lee", None]
