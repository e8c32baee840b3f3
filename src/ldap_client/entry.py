"""Entries: a DN and its attributes, with text values.

An :class:`Entry` is a read-only mapping from attribute names to lists of
values, looked up without regard to case (``entry["MAIL"]`` is
``entry["mail"]``), while its keys keep the spelling the server sent. Values
are ``str`` for text attributes and ``bytes`` for binary ones (see
:mod:`ldap_client.values`); ``entry.raw`` holds every value as the bytes
that came. The values of a search come decoded from ``_ldap`` (in C, the
UTF-8 checked without the interpreter lock); ``raw`` encodes them back
when it is first read, which gives exactly the bytes the server sent. The
value lists of a search hold only str and bytes, and the cyclic garbage
collector does not track them (nor the entry's dict of them): a large
result costs it nothing. A list a caller makes hold itself, or an object
that refers back to it, is then never freed.
"""

from __future__ import annotations

from collections.abc import Iterator, KeysView, Mapping, Sequence
from typing import (
    Any,
    TypeVar,
    Union,
    overload,
)

from .controls import ResponseControls
from .values import DEFAULT_SCHEMA, Schema, gc_paused

__all__ = ["Entry", "SearchResult", "Value"]

Value = Union[str, bytes]
_T = TypeVar("_T")
_RawAttrs = dict[str, list[bytes]]


def _decode(values: Sequence[Value]) -> list[Value]:
    """Each value as text, or as the bytes where it is not UTF-8 (a value
    that is text already stays as it is)."""
    out: list[Value] = []
    for v in values:
        if isinstance(v, str):
            out.append(v)
            continue
        try:
            out.append(v.decode("utf-8"))
        except UnicodeDecodeError:
            out.append(v)
    return out


def _decoded(raw: Mapping[str, Sequence[Value]], schema: Schema) -> dict[str, list[Value]]:
    """Every attribute's values by schema's rule (see values.py)."""
    decoded: dict[str, list[Value]] = {}
    for key, values in raw.items():
        if schema.is_binary(key):
            decoded[key] = [v.encode("utf-8") if isinstance(v, str) else v for v in values]
        else:
            decoded[key] = _decode(values)
    return decoded


def _encoded(values: list[Value]) -> list[bytes]:
    # A str value was decoded from valid UTF-8: encoding it gives those bytes back.
    return [v.encode("utf-8") if type(v) is str else v for v in values]  # type: ignore[misc]


class RawAttributes(Mapping[str, list[bytes]]):
    """An entry's values as the bytes the server sent, looked up without
    regard to case."""

    __slots__ = ("_entry",)

    def __init__(self, entry: Entry) -> None:
        self._entry = entry

    def __getitem__(self, name: str) -> list[bytes]:
        return self._entry._raw()[self._entry._key(name)]

    def __iter__(self) -> Iterator[str]:
        return iter(self._entry._attrs)

    def __len__(self) -> int:
        return len(self._entry._attrs)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._entry._find(name) is not None

    def __repr__(self) -> str:
        return repr(self._entry._raw())


class Entry(Mapping[str, list[Value]]):
    """One entry of a search: ``dn`` and its attributes.

    ``entry["mail"]`` is the list of the attribute's values (KeyError when
    the entry has none), ``entry.get("mail", [])``, ``entry.first("mail")``
    its first value or a default, ``"mail" in entry``; iteration gives the
    attribute names as the server spelled them. ``entry.raw["jpegPhoto"]``
    gives the bytes of any attribute. Entries compare equal when their DNs
    and raw values are equal.
    """

    __slots__ = ("dn", "_attrs", "_bytes", "_schema", "_names")

    def __init__(
        self,
        dn: str,
        attrs: Mapping[str, Sequence[bytes]] | None = None,
        schema: Schema | None = None,
    ) -> None:
        self.dn: str = dn
        self._schema = schema if schema is not None else DEFAULT_SCHEMA
        raw = {k: list(v) for k, v in (attrs or {}).items()}
        self._attrs: dict[str, list[Value]] = _decoded(raw, self._schema)
        # The values as bytes, made from _attrs when first asked for.
        self._bytes: dict[str, list[bytes]] | None = None
        self._names: dict[str, str] | None = None

    # -- lookups ------------------------------------------------------------

    def _find(self, name: str) -> str | None:
        """The key of attribute name as the server spelled it, or None."""
        if name in self._attrs:
            return name
        names = self._names
        if names is None:
            names = self._names = {n.lower(): n for n in self._attrs}
        return names.get(name.lower())

    def _key(self, name: str) -> str:
        key = self._find(name)
        if key is None:
            raise KeyError(name)
        return key

    def _raw(self) -> dict[str, list[bytes]]:
        raw = self._bytes
        if raw is None:
            raw = self._bytes = {k: _encoded(v) for k, v in self._attrs.items()}
        return raw

    def __getitem__(self, name: str) -> list[Value]:
        got = self._attrs.get(name)
        if got is not None:
            return got
        key = self._find(name)
        if key is None:
            raise KeyError(name)
        return self._attrs[key]

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._find(name) is not None

    def __iter__(self) -> Iterator[str]:
        return iter(self._attrs)

    def __len__(self) -> int:
        return len(self._attrs)

    def keys(self) -> KeysView[str]:
        """The attribute names, as the server spelled them."""
        return self._attrs.keys()

    @overload
    def first(self, name: str) -> Value | None: ...
    @overload
    def first(self, name: str, default: _T) -> Value | _T: ...

    def first(self, name: str, default: Any = None) -> Any:
        """The attribute's first value, or default when it has none."""
        key = self._find(name)
        values = None if key is None else self._attrs[key]
        return values[0] if values else default

    @property
    def raw(self) -> RawAttributes:
        """Every attribute's values as the bytes the server sent."""
        return RawAttributes(self)

    @property
    def schema(self) -> Schema:
        """The text-or-binary rule the entry's values are decoded by."""
        return self._schema

    def to_dict(self) -> dict[str, list[Value]]:
        """A plain dict of the decoded values."""
        return {name: list(values) for name, values in self._attrs.items()}

    # -- comparison and display --------------------------------------------

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Entry):
            return self.dn == other.dn and (
                self._attrs == other._attrs or self._raw() == other._raw()
            )
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return "Entry(%r, %r)" % (self.dn, self.to_dict())


class SearchResult(list[Entry]):
    """The entries of a search (a list), and ``references``: the search
    references that came among them, each a list of URLs (alternatives
    for the same part of the tree). With referral chasing on, a reference
    appears only when its server could not be searched. ``controls``: the
    response controls of the search's result (see ldap_client.controls)."""

    references: list[list[str]]
    controls: ResponseControls

    def __init__(self, entries: Sequence[Entry] = (), references: Sequence[list[str]] = ()):
        super().__init__(entries)
        self.references = list(references)
        self.controls = ResponseControls()


def entries_from(
    items: Sequence[tuple[str | None, Any]], schema: Schema | None, text: bool = False
) -> tuple[list[Entry], list[list[str]]]:
    """The Entry objects and the references of a search's items ((dn,
    attrs) and (None, [url, ...])): with text, their values decoded already
    by schema's rule (``_ldap``'s collect() with ``schema.binary_names``),
    else as bytes."""
    if schema is None:
        schema = DEFAULT_SCHEMA
    entries: list[Entry] = []
    refs: list[list[str]] = []
    new = Entry.__new__
    append = entries.append
    if len(items) < 256:  # too few objects for the collector to matter
        _fill(items, schema, text, new, append, refs)
        return entries, refs
    with gc_paused():
        _fill(items, schema, text, new, append, refs)
    return entries, refs


def _fill(items: Sequence[tuple[str | None, Any]], schema: Schema, text: bool, new: Any,
          append: Any, refs: list[list[str]]) -> None:  # fmt: skip
    for dn, attrs in items:
        if dn is None:
            refs.append(list(attrs))
            continue
        e = new(Entry)
        e.dn = dn
        e._attrs = attrs if text else _decoded(attrs, schema)
        e._bytes = None
        e._schema = schema
        e._names = None
        append(e)
