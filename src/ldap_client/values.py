"""Which attributes hold text, and how values go to the server.

An attribute's values come as ``str`` when its syntax is text and as
``bytes`` when it is binary. The syntax is taken from the server's schema
when the connection could read it (the ``attributeTypes`` of the subschema
subentry the root DSE names, with ``SUP`` inheritance; read once per
connection), else from the built-in rule:

- binary: the attributes named in :data:`BINARY_ATTRIBUTES`, and any
  attribute description with the ``;binary`` option, whatever the schema
  says;
- binary: the attributes whose syntax is one of :data:`BINARY_SYNTAXES`
  (octet string, JPEG, certificates, audio, fax, ...);
- text: everything else.

A value of a text attribute that is not valid UTF-8 stays ``bytes``
(nothing is replaced or lost), so a caller that may meet such values
checks ``isinstance(value, str)``. ``Entry.raw`` always gives the bytes.

The rule goes to ``_ldap`` as :attr:`Schema.binary_names`: the search's
values are decoded in C as they arrive (``collect()``, ``poll_batch()``).
"""

from __future__ import annotations

import contextlib
import gc
import re
import threading
from collections.abc import Iterable, Iterator, Mapping
from typing import Union

__all__ = ["BINARY_ATTRIBUTES", "BINARY_SYNTAXES", "Schema", "to_bytes", "to_values"]

#: Syntax OIDs whose values are binary.
BINARY_SYNTAXES: frozenset[str] = frozenset(
    [
        "1.3.6.1.4.1.1466.115.121.1.4",  # Audio
        "1.3.6.1.4.1.1466.115.121.1.5",  # Binary
        "1.3.6.1.4.1.1466.115.121.1.8",  # Certificate
        "1.3.6.1.4.1.1466.115.121.1.9",  # Certificate List
        "1.3.6.1.4.1.1466.115.121.1.10",  # Certificate Pair
        "1.3.6.1.4.1.1466.115.121.1.23",  # Fax
        "1.3.6.1.4.1.1466.115.121.1.28",  # JPEG
        "1.3.6.1.4.1.1466.115.121.1.40",  # Octet String
        "1.3.6.1.4.1.1466.115.121.1.49",  # Supported Algorithm
        "1.3.6.1.1.15.5",  # X.509 Certificate
        "1.3.6.1.1.15.6",  # X.509 Certificate List
        "1.3.6.1.1.15.7",  # X.509 Certificate Pair
        "1.2.840.113556.1.4.907",  # AD NT security descriptor
    ]
)

#: Attribute names (lower case) whose values are binary when the schema
#: cannot be read, or does not know them.
BINARY_ATTRIBUTES: frozenset[str] = frozenset(
    [
        "audio",
        "authorityrevocationlist",
        "cacertificate",
        "certificaterevocationlist",
        "crosscertificatepair",
        "deltarevocationlist",
        "jpegphoto",
        "photo",
        "supportedalgorithms",
        "usercertificate",
        "userpkcs12",
        "usersmimecertificate",
        "userpassword",
        "thumbnailphoto",
        "thumbnaillogo",
        # Active Directory
        "objectguid",
        "objectsid",
        "sidhistory",
        "tokengroups",
        "tokengroupsglobalanduniversal",
        "tokengroupsnogcacceptable",
        "ntsecuritydescriptor",
        "msexchmailboxguid",
        "msexchmailboxsecuritydescriptor",
        "msds-generationid",
        "msds-allowedtoactonbehalfofotheridentity",
        "logonhours",
        "msds-keycredentiallink",
        "dnsrecord",
        "dnsproperty",
        "repsfrom",
        "repsto",
        "replupdatevector",
        "invocationid",
        "schemaidguid",
        "attributesecurityguid",
        "pkiexpirationperiod",
        "pkioverlapperiod",
        "pkikeyusage",
    ]
)

# One attributeTypes description: the OID, its names, SUP and SYNTAX.
_NAMES = re.compile(r"\bNAME\s+(?:'([^']*)'|\(\s*((?:'[^']*'\s*)*)\))", re.I)
_SUP = re.compile(r"\bSUP\s+([\w.;-]+)", re.I)
_SYNTAX = re.compile(r"\bSYNTAX\s+'?([\d.]+)", re.I)
_OID = re.compile(r"^\(\s*([\w.-]+)")


class Schema:
    """What the connection knows of the attribute types: the lower-case
    names (and OIDs) whose values are binary, or text.

    ``Schema()`` is the built-in rule alone; ``Schema.parse(lines)`` reads
    the ``attributeTypes`` values of a subschema subentry (RFC 4512). An
    attribute the schema does not know is decided by the built-in rule.
    """

    __slots__ = ("_binary", "_from_server", "_exact", "_binary_names")

    def __init__(self, binary: Mapping[str, bool] | None = None) -> None:
        self._binary: dict[str, bool] = dict(binary or {})
        self._from_server = binary is not None
        # is_binary's answers by the spelling asked for: entries look up
        # the same few names again and again.
        self._exact: dict[str, bool] = {}
        self._binary_names: frozenset[str] | None = None

    @property
    def from_server(self) -> bool:
        """Whether the server's schema was read."""
        return self._from_server

    @property
    def binary_names(self) -> frozenset[str]:
        """The lower-case attribute names (and OIDs) whose values are binary:
        with the ``;binary`` option and UTF-8 checking, the whole rule, in
        the form ``_ldap``'s collect() and poll_batch() take it."""
        names = self._binary_names
        if names is None:
            known = self._binary
            names = self._binary_names = frozenset(
                [n for n, b in known.items() if b]
                + [n for n in BINARY_ATTRIBUTES if n not in known]
            )
        return names

    @classmethod
    def parse(cls, lines: Iterable[str | bytes]) -> Schema:
        """A schema from attributeTypes descriptions; lines that cannot be
        read are left out (their attributes follow the built-in rule)."""
        syntax: dict[str, str | None] = {}  # name or OID -> SYNTAX
        sup: dict[str, str] = {}
        names_of: list[list[str]] = []
        for line in lines:
            text = line.decode("utf-8", "replace") if isinstance(line, bytes) else line
            head = _OID.match(text)
            if head is None:
                continue
            names = [head.group(1).lower()]
            found = _NAMES.search(text)
            if found:
                if found.group(1) is not None:
                    names.append(found.group(1).lower())
                else:
                    names += [n.lower() for n in re.findall(r"'([^']*)'", found.group(2))]
            s = _SYNTAX.search(text)
            p = _SUP.search(text)
            for name in names:
                syntax[name] = s.group(1) if s else None
                if p:
                    sup[name] = p.group(1).lower()
            names_of.append(names)
        binary: dict[str, bool] = {}
        for names in names_of:
            name = names[0]
            seen = set()
            oid: str | None = syntax.get(name)
            while oid is None and name in sup and name not in seen:
                seen.add(name)
                name = sup[name]
                oid = syntax.get(name)
            if oid is None:
                continue
            is_binary = oid in BINARY_SYNTAXES
            for n in names:
                binary[n] = is_binary or n in BINARY_ATTRIBUTES
        return cls(binary)

    def is_binary(self, name: str) -> bool:
        """Whether the values of attribute description ``name`` are binary."""
        known = self._exact.get(name)
        if known is None:
            known = self._exact[name] = self._decide(name)
        return known

    def _decide(self, name: str) -> bool:
        key = name.lower()
        known = self._binary.get(key)
        if known is not None:
            return known
        if ";" in key:
            base, _, options = key.partition(";")
            if "binary" in options.split(";"):
                return True
            known = self._binary.get(base)
            if known is not None:
                return known
            key = base
        return key in BINARY_ATTRIBUTES


#: The built-in rule, for connections whose schema was not read.
DEFAULT_SCHEMA = Schema()

Value = Union[str, bytes, int]


def to_bytes(value: object) -> bytes:
    """A value as it goes to the server: bytes as they are, str as UTF-8,
    bool as ``TRUE``/``FALSE`` (LDAP's Boolean), int in decimal, and any
    other object by its ``str()``."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, bool):
        return b"TRUE" if value else b"FALSE"
    if isinstance(value, int):
        return str(value).encode("ascii")
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    return str(value).encode("utf-8")


def to_values(value: object) -> list[bytes]:
    """An attribute's values for add or modify: one value, or a list,
    tuple, set or other iterable of them (``str`` and ``bytes`` count as
    one value)."""
    if value is None:
        return []
    if isinstance(value, (str, bytes, bytearray, memoryview, int)):
        return [to_bytes(value)]
    try:
        items = list(value)  # type: ignore[call-overload]
    except TypeError:
        return [to_bytes(value)]
    return [to_bytes(v) for v in items]


# The cyclic garbage collector is paused while the client makes a large
# result's objects (no caller code runs then): the sync driver pauses it for
# a whole operation, entries_from while it makes Entry objects, as _ldap
# pauses it while it makes a batch of entries. Otherwise the many new objects
# would have it walk the young ones again and again. One count for the
# process: threads that pause at the same time share the pause, and the last
# one out turns the collector back on, unless it was off before the first
# came.
_gc_lock = threading.Lock()
_gc_users = 0
_gc_was_on = False


def gc_pause() -> None:
    global _gc_users, _gc_was_on
    with _gc_lock:
        if _gc_users == 0:
            _gc_was_on = gc.isenabled()
            gc.disable()
        _gc_users += 1


def gc_resume() -> None:
    global _gc_users
    with _gc_lock:
        _gc_users -= 1
        if _gc_users == 0 and _gc_was_on:
            gc.enable()


@contextlib.contextmanager
def gc_paused() -> Iterator[None]:
    gc_pause()
    try:
        yield
    finally:
        gc_resume()
