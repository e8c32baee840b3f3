"""A Python client for LDAP directories, over the _ldap extension module.

Entries with text values, filters and DNs that escape what they are given,
readable exceptions, and the same calls for threads (``Connection``) and
asyncio (``AsyncConnection``)::

    import ldap_client

    with ldap_client.connect("ldap://ldap.example.com", bind_dn=dn, password=pw) as conn:
        for entry in conn.search("ou=people,dc=example,dc=com", "(sn=Lee)", ["cn", "mail"]):
            print(entry.dn, entry.first("mail"))

    async with await ldap_client.connect_async("ldap://ldap.example.com") as conn:
        entry = await conn.get("uid=lee,ou=people,dc=example,dc=com")

Every failure is an :class:`LDAPError` subclass named for its result code
(``NoSuchObject``, ``InvalidCredentials``, ``Timeout``, ...), which is also
an instance of the ``_ldap`` class of that code.

Controls are objects of :mod:`ldap_client.controls` (``ServerSideSort``,
``PreRead``, ``PasswordPolicy``, ...), given as ``controls=[...]`` to any
operation; the response controls come back decoded, in
``SearchResult.controls`` and in the :class:`Result` of a write or a bind.
"""

from __future__ import annotations

from . import controls, errors
from ._async import AsyncConnection, AsyncSearchIterator, connect_async
from ._connection import Connection, SearchIterator, connect
from ._core import Scope
from .controls import *  # noqa: F403 (the control classes)
from .controls import Control, ResponseControls, Result  # noqa: F401 (named for readers)
from .dn import BER, DN, RDN, InvalidDN, escape_dn_value, parse_dn
from .entry import Entry, RawAttributes, SearchResult
from .errors import *  # noqa: F403 (one class per result code)
from .errors import LDAPError
from .filters import (
    Filter,
    and_,
    approx,
    eq,
    escape_filter_value,
    extensible,
    ge,
    le,
    not_,
    or_,
    present,
    sub,
)
from .values import Schema

__all__ = [
    "AsyncConnection",
    "AsyncSearchIterator",
    "Connection",
    "Entry",
    "LDAPError",
    "RawAttributes",
    "Schema",
    "Scope",
    "SearchIterator",
    "SearchResult",
    "connect",
    "connect_async",
    "errors",
    # DNs and filters that escape what they are given
    "BER",
    "DN",
    "RDN",
    "InvalidDN",
    "escape_dn_value",
    "parse_dn",
    "Filter",
    "and_",
    "approx",
    "eq",
    "escape_filter_value",
    "extensible",
    "ge",
    "le",
    "not_",
    "or_",
    "present",
    "sub",
    # controls (ldap_client.controls: the classes are exported here too)
    "controls",
]
__all__ += controls.__all__
__all__ += errors.__all__
