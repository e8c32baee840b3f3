"""Range retrieval: the values of an attribute that AD sends in parts.

Active Directory sends at most MaxValRange values (1500 by default) of one
attribute in one search result entry. A group with more members comes back
as ``member;range=0-1499`` with the first 1500; the client asks the entry
again for ``member;range=1500-*`` and gets ``member;range=1500-2999``, and so
on, until an answer's range ends in ``*``: that part holds the last values.

complete_ranges is that exchange without any I/O: a generator that yields
the base-scope searches to make and is sent each one's attributes, so one
code path serves a blocking connection (fetch_ranges) and an asyncio one
(fetch_ranges_async) alike. The values are read in several searches, so
they are no snapshot: a change made to the attribute meanwhile may be
missed or seen twice, as with any client of AD's range retrieval.
"""

from __future__ import annotations

import re
from collections.abc import Generator
from typing import TYPE_CHECKING, Any, cast

import _ldap

if TYPE_CHECKING:
    import ldap_asyncio

__all__ = ["complete_ranges", "fetch_ranges", "fetch_ranges_async", "has_ranges"]

Attrs = dict[str, list[bytes]]
# One base-scope search to make: (dn, attribute names with their range options).
Request = tuple[str, list[str]]

_RANGE = re.compile(r"range=([0-9]+)-([0-9]+|\*)", re.IGNORECASE)


class _Part:
    """An attribute whose values come in ranges: the name without the range
    option, the values so far, and the index of the next one to ask for."""

    __slots__ = ("name", "values", "next")

    def __init__(self, name: str, values: list[bytes], next: int) -> None:
        self.name = name
        self.values = values
        self.next = next


def _split(key: str) -> tuple[str, int, int | None] | None:
    """(name without the range option, low, high or None for ``*``) of an
    attribute description with a range option; None when it has none."""
    head, *options = key.split(";")
    kept, found = [head], None
    for option in options:
        if option[:6].lower() == "range=":
            match = _RANGE.fullmatch(option)
            if match is None or found is not None:
                raise _protocol_error("malformed range option in %r" % key)
            low, high = match.groups()
            found = (int(low), None if high == "*" else int(high))
        else:
            kept.append(option)
    if found is None:
        return None
    return ";".join(kept), found[0], found[1]


def _protocol_error(text: str) -> _ldap.LDAPError:
    return _ldap.PROTOCOL_ERROR({"desc": "Protocol error", "info": "range retrieval: " + text})


def has_ranges(attrs: Attrs) -> bool:
    """Whether an entry's attributes hold a part of a ranged attribute that
    is not its last (a range option not ending in ``*``)."""
    for key in attrs:
        split = _split(key)
        if split is not None and split[2] is not None:
            return True
    return False


def complete_ranges(
    dn: str, attrs: Attrs, *, step: int | None = None
) -> Generator[Request, Attrs, Attrs]:
    """The attributes of the entry dn with every ranged attribute complete.

    attrs: the entry's attributes from a search, as _ldap gives them
    ({description: [value, ...]}). Each attribute that came with a range
    option (``member;range=0-1499``; the option's case does not matter) is
    fetched to its end: the generator yields ``(dn, attrlist)`` for a
    base-scope search of the entry with those attributes (``(objectClass=*)``
    is the filter to use), is sent that search's attributes (``{}`` when it
    found no entry), and returns, when every range has ended, a new dict
    where ``member;range=0-1499`` has become ``member`` with all its values
    in the server's order, in the key's place. Other attributes are kept as
    they are; with nothing to fetch it returns at once.

    step: None asks for the rest of each attribute (``member;range=1500-*``)
    and the server decides how many values come; a number asks for that many
    at a time (``member;range=1500-2499``), for servers that never limit an
    answer unless asked for a range (Samba). A server may answer with fewer.

    An attribute that a later answer no longer carries has lost all its
    values meanwhile (deleted): it is left out of the result, as a new
    search would leave it out. An answer that the exchange cannot go on
    from raises _ldap.PROTOCOL_ERROR: a range that does not begin where it
    was asked to, that brings no value without ending in ``*`` (it would
    never end), or an attribute that comes twice. A first range that does
    not begin at 0 raises ValueError: the values before it were not asked
    for.
    """
    if step is not None and (isinstance(step, bool) or not isinstance(step, int) or step < 1):
        raise ValueError("step must be a positive int or None, not %r" % (step,))
    merged: dict[str, list[bytes] | _Part] = {}
    parts: dict[str, _Part] = {}  # by the name in lower case, the unfinished ones
    seen: dict[str, bool] = {}  # name in lower case: whether it came ranged
    for key, values in attrs.items():
        split = _split(key)
        name = key if split is None else split[0]
        if name.lower() in seen and (split is not None or seen[name.lower()]):
            raise _protocol_error("%r comes twice in the entry %r" % (name, dn))
        seen[name.lower()] = split is not None
        if split is None:
            merged[key] = values
            continue
        low, high = split[1], split[2]
        if low != 0:
            raise ValueError(
                "%r does not begin at the first value: ask for %r (or %s;range=0-*)"
                % (key, name, name)
            )
        part = _Part(name, list(values), 0)
        merged[name] = part
        if high is None:
            continue
        _advance(dn, part, key, high, len(values))
        parts[name.lower()] = part

    while parts:
        requested = list(parts.values())
        attrlist = [
            "%s;range=%d-%s" % (p.name, p.next, "*" if step is None else p.next + step - 1)
            for p in requested
        ]
        answer = yield dn, attrlist
        answered: set[str] = set()
        for key, values in answer.items():
            split = _split(key)
            name = key if split is None else split[0]
            if name.lower() in answered:
                raise _protocol_error("%r comes twice in the answer for %r" % (name, dn))
            got = parts.get(name.lower())
            if got is None:
                continue  # not asked for
            answered.add(name.lower())
            if split is None:
                # The server sent every value at once, ignoring the range.
                got.values = list(values)
                del parts[name.lower()]
                continue
            low, high = split[1], split[2]
            if low != got.next:
                raise _protocol_error(
                    "asked %r for %s;range=%d-..., it answered %r" % (dn, got.name, got.next, key)
                )
            got.values.extend(values)
            if high is None:
                del parts[name.lower()]
            else:
                _advance(dn, got, key, high, len(values))
        for part in requested:
            if part.name.lower() not in answered:
                del parts[part.name.lower()]
                del merged[part.name]
    return {
        key: value.values if isinstance(value, _Part) else value for key, value in merged.items()
    }


def _advance(dn: str, part: _Part, key: str, high: int, count: int) -> None:
    """Move part on past a range that does not end in ``*`` (its high end,
    with count values); one that brings no value would be asked for again
    and again, and raises."""
    if high < part.next or count == 0:
        raise _protocol_error(
            "%r answered %r with %d values: the range does not advance" % (dn, key, count)
        )
    part.next = high + 1


def _entry_attrs(entries: list[Any]) -> Attrs:
    """The attributes of the entry in a base-scope search's result ({}: none)."""
    for dn, attrs in entries:
        if dn is not None:
            return cast(Attrs, attrs)
    return {}


def fetch_ranges(l: _ldap.LDAP, dn: str, attrs: Attrs, *, step: int | None = None) -> Attrs:
    """complete_ranges on a blocking _ldap connection: attrs (an entry's
    attributes from a search of dn) with every ranged attribute complete."""
    steps = complete_ranges(dn, attrs, step=step)
    try:
        base, attrlist = next(steps)
        while True:
            found = l.search_s(base, _ldap.SCOPE_BASE, "(objectClass=*)", attrlist)
            base, attrlist = steps.send(_entry_attrs(found))
    except StopIteration as end:
        return cast(Attrs, end.value)


async def fetch_ranges_async(
    conn: ldap_asyncio.AsyncConnection, dn: str, attrs: Attrs, *, step: int | None = None
) -> Attrs:
    """complete_ranges on an asyncio connection: attrs (an entry's
    attributes from a search of dn) with every ranged attribute complete."""
    steps = complete_ranges(dn, attrs, step=step)
    try:
        base, attrlist = next(steps)
        while True:
            found = await conn.search(base, _ldap.SCOPE_BASE, "(objectClass=*)", attrlist)
            base, attrlist = steps.send(_entry_attrs(found))
    except StopIteration as end:
        return cast(Attrs, end.value)
