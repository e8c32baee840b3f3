"""The protocol of every operation, written once for threads and asyncio.

Each operation is a generator that yields commands to a driver and gets
their outcome back, knowing nothing of how the driver waits:

- ``Start(send)``: send a request; ``send(conn)`` calls the ``_ldap``
  connection's asynchronous form and answers its message id, which the
  driver sends back.
- ``Result(msgid, binary)``: the whole response: ``(kind, data, controls)``
  with data as ``_ldap``'s ``collect`` gives it (the items of a search, True
  or False for a compare, ``(name, value)`` for an extended operation).
  With binary (a schema's ``binary_names``) a search's values come decoded
  by that rule, else as bytes.
- ``Next(msgid, binary)``: what has arrived for a search: ``(items, None,
  [])``, or ``(items, kind, controls)`` once its final result is in.
- ``Emit(entries)``: hand entries out to the caller of a streaming search.

A failure of ``_ldap`` is thrown into the generator, which turns it into
the exception of :mod:`ldap_client.errors` with what it knows (the DN, the
entries received so far). The driver (``_connection.py`` for threads,
``_async.py`` for asyncio) abandons on the server any request it started
whose answer it did not wait for to the end.
"""

from __future__ import annotations

import enum
from collections.abc import Generator, Iterable, Mapping
from typing import (
    Any,
    Callable,
    Optional,
    Union,
)

import _ldap

from . import _ranged, errors
from .controls import ControlsArg, ResponseControls, decode_controls, request_controls
from .controls import Result as Written
from .entry import Entry, SearchResult, entries_from
from .values import DEFAULT_SCHEMA, Schema, to_bytes, to_values

Control = tuple[str, bool, Optional[bytes]]
# Control objects (ldap_client.controls), or (oid, criticality, value) tuples.
Controls = ControlsArg
Send = Callable[[_ldap.LDAP], int]
Answer = tuple[Any, Any, list[Control]]


class Start:
    __slots__ = ("send",)

    def __init__(self, send: Send) -> None:
        self.send = send


class Result:
    __slots__ = ("msgid", "binary")

    def __init__(self, msgid: int, binary: frozenset[str] | None = None) -> None:
        self.msgid = msgid
        self.binary = binary


class Next:
    __slots__ = ("msgid", "binary")

    def __init__(self, msgid: int, binary: frozenset[str] | None = None) -> None:
        self.msgid = msgid
        self.binary = binary


class Emit:
    __slots__ = ("entries", "references")

    def __init__(self, entries: list[Entry], references: list[list[str]]) -> None:
        self.entries = entries
        self.references = references


Command = Union[Start, Result, Next, Emit]
Protocol = Generator[Command, Any, Any]


class Scope(enum.IntEnum):
    """Search scopes; the strings ``"base"``, ``"one"`` and ``"sub"`` name
    them too."""

    BASE = 0
    ONE = 1
    SUB = 2


_SCOPES: dict[str, int] = {
    "base": 0,
    "one": 1,
    "onelevel": 1,
    "sub": 2,
    "subtree": 2,
}

ScopeArg = Union[str, int, Scope]
Text = Union[str, bytes]


def text(value: object, what: str = "DN") -> Text:
    """A DN, filter or name argument: str and bytes as they are, any
    other object (a DN or filter object) by its str()."""
    if isinstance(value, (str, bytes)):
        return value
    if value is None:
        raise TypeError("a %s is needed, not None" % what)
    return str(value)


def dn_text(value: object) -> str:
    t = text(value)
    return t.decode("utf-8", "surrogateescape") if isinstance(t, bytes) else t


def scope(value: ScopeArg) -> int:
    if isinstance(value, str):
        try:
            return _SCOPES[value.lower()]
        except KeyError:
            raise ValueError("scope must be 'base', 'one' or 'sub', not %r" % (value,)) from None
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 2:
        return int(value)
    raise ValueError("scope must be 'base', 'one' or 'sub', not %r" % (value,))


def attr_list(attrs: None | str | Iterable[str]) -> list[str] | None:
    if attrs is None:
        return None
    if isinstance(attrs, (str, bytes)):
        return [attrs if isinstance(attrs, str) else attrs.decode()]
    return [str(a) for a in attrs]


def controls_arg(controls: Controls) -> list[Control] | None:
    return request_controls(controls)


def _decoded(controls: list[Control], schema: Schema | None, dn: str | None,
             skip: str | None = None) -> ResponseControls:  # fmt: skip
    """The answer's controls as objects; one that does not decode raises
    DecodingError about dn."""
    try:
        return decode_controls(controls, schema, skip=skip)
    except errors.DecodingError as exc:
        exc.dn = dn
        raise


def first_rdn(dn: str) -> str:
    """The first RDN of dn, its escapes kept."""
    i, quoted = 0, False
    while i < len(dn):
        c = dn[i]
        if c == "\\":
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif c in ",;" and not quoted:
            return dn[:i].strip()
        i += 1
    return dn.strip()


def _fail(exc: BaseException, dn: str | None = None, entries: Any = None) -> errors.LDAPError:
    return errors.translate(exc, dn=dn, entries=entries)


# -- searches --------------------------------------------------------------

_PAGED = _ldap.CONTROL_PAGEDRESULTS


def _cookie(controls: list[Control]) -> bytes:
    for oid, _, value in controls or ():
        if oid == _PAGED and value is not None:
            return _ldap.decode_paged(value)[1]
    return b""


class SearchRequest:
    """A search's arguments, converted once."""

    __slots__ = ("base", "scope", "filter", "attrs", "page_size", "size_limit", "time_limit",
                 "controls")  # fmt: skip

    def __init__(
        self,
        base: object,
        filter: object,
        attrs: None | str | Iterable[str],
        scope_: ScopeArg,
        page_size: int | None,
        size_limit: int,
        time_limit: float | None,
        controls: Controls,
    ) -> None:
        self.base = text(base)
        self.filter = text(filter, "filter")
        self.attrs = attr_list(attrs)
        self.scope = scope(scope_)
        if page_size is not None and (isinstance(page_size, bool) or page_size < 1):
            raise ValueError("page_size must be at least 1, not %r" % (page_size,))
        self.page_size = page_size
        self.size_limit = int(size_limit or 0)
        self.time_limit = float(time_limit) if time_limit else -1.0
        self.controls = request_controls(controls, paging=page_size is not None) or []

    def sender(self, cookie: bytes) -> Send:
        ctrls = self.controls
        if self.page_size:
            ctrls = ctrls + [(_PAGED, False, _ldap.encode_paged(self.page_size, cookie))]
        base, scope_, filt, attrs = self.base, self.scope, self.filter, self.attrs
        timeout, size = self.time_limit, self.size_limit
        serverctrls = ctrls or None

        def send(conn: _ldap.LDAP) -> int:
            return conn.search_ext(base, scope_, filt, attrs, 0, serverctrls, None, timeout, size)

        return send


def search(req: SearchRequest, schema: Schema) -> Protocol:
    """The whole search (every page): a SearchResult."""
    entries: list[Entry] = []
    refs: list[list[str]] = []
    cookie = b""
    binary = schema.binary_names
    while True:
        msgid = yield Start(req.sender(cookie))
        try:
            _, items, controls = yield Result(msgid, binary)
        except _ldap.LDAPError as exc:
            got = _received(exc, schema)
            raise _fail(exc, dn_text(req.base), entries + got) from None
        page, page_refs = entries_from(items, schema, True)
        entries += page
        refs += page_refs
        cookie = _cookie(controls) if req.page_size else b""
        if not cookie:
            found = SearchResult(entries, refs)
            found.controls = _decoded(controls, schema, dn_text(req.base), _paging(req))
            return found


def search_stream(req: SearchRequest, schema: Schema) -> Protocol:
    """The search's entries as they arrive (Emit), page after page."""
    cookie = b""
    binary = schema.binary_names
    while True:
        msgid = yield Start(req.sender(cookie))
        while True:
            try:
                items, kind, controls = yield Next(msgid, binary)
            except _ldap.LDAPError as exc:
                got = _received(exc, schema)
                if got:
                    yield Emit(got, [])
                raise _fail(exc, dn_text(req.base)) from None
            if items:
                page, page_refs = entries_from(items, schema, True)
                yield Emit(page, page_refs)
            if kind is not None:
                break
        cookie = _cookie(controls) if req.page_size else b""
        if not cookie:
            return _decoded(controls, schema, dn_text(req.base), _paging(req))


def _paging(req: SearchRequest) -> str | None:
    """The control a search's paging adds, which its caller never sees."""
    return _PAGED if req.page_size else None


def _received(exc: BaseException, schema: Schema) -> list[Entry]:
    """The entries an _ldap search failure carries (under "entries"), their
    values decoded by the drivers as for the search's other entries."""
    info: Any = exc.args[0] if exc.args else None
    if isinstance(info, dict) and info.get("entries"):
        got = entries_from(info["entries"], schema, True)[0]
        info["entries"] = []  # taken: translate() must not take them again
        return got
    return []


def get(base: object, attrs: None | str | Iterable[str], schema: Schema,
        controls: Controls) -> Protocol:  # fmt: skip
    """One entry by its DN, or None when there is none."""
    req = SearchRequest(base, "(objectClass=*)", attrs, "base", None, 0, None, controls)
    try:
        found = yield from search(req, schema)
    except errors.NoSuchObject:
        return None
    return found[0] if found else None


# -- AD's range retrieval ---------------------------------------------------


class Ranges:
    """How a search completes AD's ranged attributes: the step of each
    range search (None: the rest of each attribute at a time) and the
    request controls it repeats."""

    __slots__ = ("step", "controls")

    def __init__(self, step: int | None, controls: list[Control]) -> None:
        self.step = step
        self.controls = controls


# A search's controls that its range searches leave out: they shape the
# set of entries (sorted, a window of it, paged, the changes since a
# cookie, notifications), which a base search of one entry has no use for.
# The others are repeated, as they decide which values come and how they
# are written (ExtendedDN, ShowDeleted, ProxiedAuthorization, ...).
_NOT_REPEATED = frozenset(
    [
        _ldap.CONTROL_SORTREQUEST,
        _ldap.CONTROL_VLVREQUEST,
        _ldap.CONTROL_PAGEDRESULTS,
        _ldap.CONTROL_X_DIRSYNC,
        "1.2.840.113556.1.4.528",  # AD's server notification
    ]
)


def ranges_arg(ranges: bool, step: int | None, controls: Controls) -> Ranges | None:
    """The searches' range option: None (ranged attributes are left as they
    came) or a Ranges. A step that is no positive int raises ValueError at
    once, not at the first ranged entry."""
    if not ranges:
        return None
    if step is not None and (isinstance(step, bool) or not isinstance(step, int) or step < 1):
        raise ValueError("range_step must be a positive int or None, not %r" % (step,))
    repeated = [c for c in request_controls(controls) or () if c[0] not in _NOT_REPEATED]
    return Ranges(step, repeated)


def has_ranged(entry: Entry) -> bool:
    """Whether one of entry's attributes came with a range option."""
    names = entry.keys()
    return ";" in "".join(names) and any(";range=" in name.lower() for name in names)


def complete_entry(entry: Entry, ranges: Ranges) -> Protocol:
    """entry with its attributes that came in ranges (``member;range=0-1499``)
    fetched whole with base searches of the entry, and named without the
    range option (``member``): a new Entry, or entry itself when there was
    nothing to fetch. A part asked for by its range (``member;range=1500-*``)
    is left as it came: the values before it were not asked for. A failure
    raises the class of its code; an answer the exchange cannot go on
    from, ProtocolError."""
    dn = entry.dn
    raw = dict(entry.raw)
    later = {key: values for key, values in raw.items() if _starts_past_zero(key)}
    if later:
        raw = {key: values for key, values in raw.items() if key not in later}
        if not any(";range=" in key.lower() for key in raw):
            return entry  # only parts the caller asked for by their range
    steps = _ranged.complete_ranges(dn, raw, step=ranges.step)
    try:
        try:
            request = next(steps)
            while True:
                req = SearchRequest(_search_base(request[0]), "(objectClass=*)", request[1],
                                    "base", None, 0, None, ranges.controls)  # fmt: skip
                msgid = yield Start(req.sender(b""))
                try:
                    _, items, _ = yield Result(msgid)
                except _ldap.NO_SUCH_OBJECT:
                    items = []  # deleted meanwhile: so are its values
                request = steps.send(_ranged._entry_attrs(items))
        except StopIteration as end:
            completed: dict[str, list[bytes]] = end.value
    except _ldap.LDAPError as exc:
        raise _fail(exc, dn) from None
    completed.update(later)
    return Entry(dn, completed, entry.schema)


def _search_base(dn: str) -> str:
    """The DN to search the entry dn by: an extended DN of AD's
    (``<GUID=...>;<SID=...>;CN=...``, the ExtendedDN control's) without the
    parts in angle brackets, which the DC does not take as a base."""
    while dn.startswith("<"):
        end = dn.find(">;")
        if end < 0:
            break
        dn = dn[end + 2 :]
    return dn


def _starts_past_zero(key: str) -> bool:
    if ";" not in key:
        return False
    try:
        split = _ranged._split(key)
    except _ldap.LDAPError:
        return False  # malformed: complete_ranges says so
    return split is not None and split[1] != 0


def with_ranges(proto: Protocol, ranges: Ranges | None) -> Protocol:
    """proto (a search or get), then, with ranges, the ranged attributes of
    the entries it returns completed (complete_entry)."""
    found = yield from proto
    if ranges is None:
        return found
    if isinstance(found, Entry):
        if has_ranged(found):
            found = yield from complete_entry(found, ranges)
        return found
    for i, entry in enumerate(found or ()):
        if has_ranged(entry):
            found[i] = yield from complete_entry(entry, ranges)
    return found


def read_schema() -> Protocol:
    """The server's schema, or the built-in rule when the server has none
    or refuses it (a time-out or a lost connection raises)."""
    try:
        root = yield from search(
            SearchRequest(
                "", "(objectClass=*)", ["subschemaSubentry"], "base", None, 0, None, None
            ),  # fmt: skip
            DEFAULT_SCHEMA,
        )
        where = root[0].first("subschemaSubentry") if root else None
        if not isinstance(where, str):
            return DEFAULT_SCHEMA
        sub = yield from search(
            SearchRequest(
                where, "(objectClass=subschema)", ["attributeTypes"], "base", None, 0, None, None
            ),  # fmt: skip
            DEFAULT_SCHEMA,
        )
    except (errors.Timeout, errors.ServerDown):
        raise  # the connection's trouble, not the schema's: tried again next time
    except errors.LDAPError:
        return DEFAULT_SCHEMA  # refused or absent: the built-in rule
    lines = sub[0].raw.get("attributeTypes") if sub else None
    return Schema.parse(lines) if lines else DEFAULT_SCHEMA


# -- the other operations -------------------------------------------------


def _simple(send: Send, dn: str | None) -> Protocol:
    msgid = yield Start(send)
    try:
        answer = yield Result(msgid)
    except _ldap.LDAPError as exc:
        raise _fail(exc, dn) from None
    return answer


def _written(send: Send, dn: str | None, schema: Schema | None) -> Protocol:
    """A write's (or a bind's) Result: its answer's controls."""
    _, _, controls = yield from _simple(send, dn)
    return Written(_decoded(controls, schema, dn))


def bind(dn: object, password: object, controls: Controls) -> Protocol:
    who = None if dn is None else text(dn)
    cred = None if password is None else text(password, "password")
    ctrls = controls_arg(controls)
    return (yield from _written(lambda c: c.simple_bind_ext(who, cred, ctrls), None, None))


def add(dn: object, attrs: Mapping[str, object], controls: Controls,
        schema: Schema | None = None) -> Protocol:  # fmt: skip
    target = text(dn)
    modlist = [(str(name), to_values(values)) for name, values in attrs.items()]
    ctrls = controls_arg(controls)
    send: Send = lambda c: c.add_ext(target, modlist, ctrls)  # noqa: E731
    return (yield from _written(send, dn_text(target), schema))


def modify(
    dn: object,
    replace: Mapping[str, object] | None,
    add: Mapping[str, object] | None,
    delete: None | Mapping[str, object] | Iterable[str],
    controls: Controls,
    schema: Schema | None = None,
) -> Protocol:
    target = text(dn)
    mods: list[tuple[int, str, Any]] = []
    if delete:
        items = delete.items() if isinstance(delete, Mapping) else ((n, None) for n in delete)
        for name, values in items:
            vals = to_values(values)
            mods.append((_ldap.MOD_DELETE, str(name), vals or None))
    for name, values in (add or {}).items():
        mods.append((_ldap.MOD_ADD, str(name), to_values(values)))
    for name, values in (replace or {}).items():
        mods.append((_ldap.MOD_REPLACE, str(name), to_values(values)))
    ctrls = controls_arg(controls)
    if not mods:
        return Written()
    send: Send = lambda c: c.modify_ext(target, mods, ctrls)  # noqa: E731
    return (yield from _written(send, dn_text(target), schema))


def delete(dn: object, controls: Controls, schema: Schema | None = None) -> Protocol:
    target = text(dn)
    ctrls = controls_arg(controls)
    return (yield from _written(lambda c: c.delete_ext(target, ctrls), dn_text(target), schema))


def rename(
    dn: object,
    new_rdn: object,
    new_parent: object,
    delete_old: bool,
    controls: Controls,
    schema: Schema | None = None,
) -> Protocol:
    target = text(dn)
    rdn = text(new_rdn) if new_rdn is not None else first_rdn(dn_text(target))
    parent = None if new_parent is None else text(new_parent)
    delold = 1 if delete_old else 0
    ctrls = controls_arg(controls)
    send: Send = lambda c: c.rename(target, rdn, parent, delold, ctrls)  # noqa: E731
    return (yield from _written(send, dn_text(target), schema))


def compare(dn: object, attr: str, value: object, controls: Controls) -> Protocol:
    target = text(dn)
    data = to_bytes(value)
    ctrls = controls_arg(controls)
    _, answer, _ = yield from _simple(
        lambda c: c.compare_ext(target, attr, data, ctrls), dn_text(target)
    )
    if not isinstance(answer, bool):
        raise errors.ProtocolError("compare answered neither true nor false", dn=dn_text(target))
    return answer


_WHOAMI = "1.3.6.1.4.1.4203.1.11.3"


def whoami(controls: Controls) -> Protocol:
    ctrls = controls_arg(controls)
    _, answer, _ = yield from _simple(lambda c: c.extop(_WHOAMI, None, ctrls), None)
    value = answer[1] if isinstance(answer, tuple) else None
    if not value:
        return None
    return value.decode("utf-8", "surrogateescape")


def change_password(user: object, old: object, new: object, controls: Controls) -> Protocol:
    who = None if user is None else text(user)
    oldpw = None if old is None else text(old, "password")
    newpw = None if new is None else text(new, "password")
    ctrls = controls_arg(controls)
    _, answer, _ = yield from _simple(
        lambda c: c.passwd(who, oldpw, newpw, ctrls), None if who is None else dn_text(who)
    )
    value = answer[1] if isinstance(answer, tuple) else None
    if newpw is not None or not value:
        return None
    generated = _generated_password(value)
    return None if generated is None else generated.decode("utf-8", "surrogateescape")


def _ber_length(data: bytes, i: int) -> tuple[int, int]:
    n = data[i]
    if n < 0x80:
        return n, i + 1
    count = n & 0x7F
    return int.from_bytes(data[i + 1 : i + 1 + count], "big"), i + 1 + count


def _generated_password(value: bytes) -> bytes | None:
    """genPasswd of a PasswdModifyResponseValue (RFC 3062):
    SEQUENCE { genPasswd [0] OCTET STRING OPTIONAL }."""
    try:
        if value[0] != 0x30:
            return None
        end, i = _ber_length(value, 1)
        end += i
        while i < end:
            tag = value[i]
            length, i = _ber_length(value, i + 1)
            if tag == 0x80:
                return value[i : i + length]
            i += length
    except IndexError:
        pass
    return None
