r"""Distinguished names (RFC 4514): parsed into plain values, built with
escaping, and compared as a directory compares them.

A :class:`DN` is a sequence of :class:`RDN` objects, the entry's own RDN
first; an RDN is a sequence of ``(attribute, value)`` pairs (more than one
for a multi-valued RDN such as ``cn=Lee+uid=zl``)::

    >>> dn = DN("cn=Zo\\C3\\AB Lee,ou=people,dc=example,dc=org")
    >>> dn[0].value
    'Zoë Lee'
    >>> str(dn.parent.child("cn", "Lee, Zoë"))
    'cn=Lee\\, Zoë,ou=people,dc=example,dc=org'

Values are ``str`` where the DN holds UTF-8 text. A value that is not UTF-8
stays ``bytes``, and one written as ``#hex`` (the BER encoding of the value)
is a :class:`BER`, a ``bytes`` that is written back as ``#hex``.

Two DNs are equal when a directory would take them for the same name:
attribute types compare case-insensitively (names and numeric OIDs as
given: without a schema ``cn`` and ``2.5.4.3`` differ), the RDNs' pairs in
any order, and values as caseIgnoreMatch compares them (RFC 4518: case
folded, Unicode NFKC, runs of spaces as one, leading and trailing spaces
dropped), the matching rule of cn, ou, dc, uid, o, c, l, st, street and
most naming attributes. Attributes whose values compare exactly, octet by
octet, are named with ``exact=``: a collection of attribute names or OIDs
(any case), or a function that answers for an attribute type::

    DN("uid=Zoe,dc=example", exact={"uid"})
    DN(text, exact=lambda attr: attr.lower() in case_exact_attrs)

``bytes`` values (not UTF-8, or BER) always compare exactly. A DN made from
another (its parent, a child, a slice) keeps its rules.

Parsing is libldap's (``ldap_str2dn`` in the LDAPv3 format; spaces around
``,``, ``+`` and ``=`` are allowed, as libldap allows them); writing is this
module's, and escapes exactly what RFC 4514 requires (``"+,;<>\`` and NUL
anywhere, a leading space or ``#``, a trailing space), so ``Zoë`` stays
``Zoë``; bytes that are not UTF-8 are written as ``\XX``. Text that is no DN
raises :class:`InvalidDN`, a ``ValueError``.
"""

from __future__ import annotations

import re
import unicodedata
from collections.abc import Collection, Iterable, Iterator, Sequence
from typing import Any, Callable, Union, overload

import _ldap

__all__ = ["BER", "DN", "RDN", "InvalidDN", "escape_dn_value", "parse_dn"]

#: An attribute value in a DN: text, or bytes that are not UTF-8 (or BER).
Value = Union[str, bytes]
#: One attribute type and value of an RDN.
AVA = tuple[str, Value]
#: Which attributes compare their values exactly: names/OIDs, or a predicate.
Exact = Union[Collection[str], Callable[[str], bool]]


class InvalidDN(ValueError):
    """A DN text that does not parse (RFC 4514), or parts that make no DN
    (an attribute type that is neither a name nor a numeric OID, an RDN
    without a pair). A part of the wrong type raises TypeError."""


class BER(bytes):
    """An attribute value given in a DN as ``#hex``: the BER encoding of the
    value (``cn=#04024869`` is the OCTET STRING ``Hi``), kept as those bytes
    and written back as ``#hex``. It compares with other values octet by
    octet: this module does not decode BER."""

    def __repr__(self) -> str:
        return "BER(%s)" % bytes.__repr__(self)


# RFC 4512's attribute type: a name, or a numeric OID (a number may start
# with 0, as libldap's parser allows).
_ATTRIBUTE_TYPE = re.compile(r"[A-Za-z][A-Za-z0-9-]*|[0-9]+(?:\.[0-9]+)+")
# What RFC 4514 escapes wherever it stands, and what stands for a byte that
# is not UTF-8 (the surrogateescape form).
_SPECIAL = re.compile('["+,;<>\\\\\x00\udc80-\udcff]')


def _escape_char(match: re.Match[str]) -> str:
    c = match.group()
    if c == "\x00":
        return "\\00"
    if c >= "\udc80":
        return "\\%02X" % (ord(c) - 0xDC00)
    return "\\" + c


def escape_dn_value(value: Value) -> str:
    r"""An attribute value as it stands after ``=`` in an RFC 4514 DN.

    Escapes exactly what RFC 4514 requires: ``" + , ; < > \`` and NUL
    anywhere (as ``\"``, ..., ``\00``), a leading space or ``#`` and a
    trailing space. ``bytes`` are taken as UTF-8; bytes that are not UTF-8
    are written as ``\XX``. A :class:`BER` is written as ``#`` and its hex.

    >>> escape_dn_value(" Lee, Zoë #1 ")
    '\\ Lee\\, Zoë #1\\ '
    """
    if isinstance(value, BER):
        return "#" + value.hex().upper()
    if isinstance(value, (bytes, bytearray)):
        text = bytes(value).decode("utf-8", "surrogateescape")
    elif isinstance(value, str):
        text = value
    else:
        raise TypeError("a DN value is str or bytes, not %s" % type(value).__name__)
    lead = trail = ""
    if text[:1] in (" ", "#"):
        lead, text = "\\" + text[0], text[1:]
    if text[-1:] == " ":
        trail, text = "\\ ", text[:-1]
    return lead + _SPECIAL.sub(_escape_char, text) + trail


def _plain_value(value: object) -> Value:
    """value as a DN keeps it: str when it is UTF-8 text, else bytes (a BER
    stays a BER). InvalidDN for a str that no bytes stand for."""
    if isinstance(value, BER):
        return value
    if isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    elif isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            pass
        try:  # text decoded with surrogateescape: the bytes it stands for
            raw = value.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raise InvalidDN("a DN value holds a lone surrogate: %.60r" % value) from None
    else:
        raise TypeError("a DN value is str or bytes, not %s" % type(value).__name__)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw


def _attribute_type(attr: object) -> str:
    if not isinstance(attr, str):
        raise TypeError("an attribute type is a str, not %s" % type(attr).__name__)
    if not _ATTRIBUTE_TYPE.fullmatch(attr):
        raise InvalidDN("not an attribute type (a name or a numeric OID): %.60r" % attr)
    return attr


# RFC 4518's mapping: what is mapped to nothing, beside the control and
# format characters (Cc, Cf), and what is mapped to a space, beside the
# separators (Zs, Zl, Zp).
_TO_NOTHING = frozenset("\u00ad\u1806\u034f\u180b\u180c\u180d\ufffc\u200b") | frozenset(
    map(chr, range(0xFE00, 0xFE10))
)
_TO_SPACE = frozenset("\t\n\x0b\x0c\r\x85")
_ASCII_MAP: dict[int, str | None] = {c: None for c in range(0x20) if chr(c) not in _TO_SPACE}
_ASCII_MAP.update({ord(c): " " for c in _TO_SPACE if c < "\x80"})
_ASCII_MAP[0x7F] = None


def _fold(text: str) -> str:
    """text prepared for caseIgnoreMatch (RFC 4518): mapped, case folded,
    NFKC-normalized, insignificant spaces removed."""
    if text.isascii():
        text = text.translate(_ASCII_MAP).lower()
    else:
        chars = []
        for c in text:
            if c in _TO_SPACE:
                chars.append(" ")
                continue
            category = unicodedata.category(c)
            if c in _TO_NOTHING or category in ("Cc", "Cf"):
                continue
            chars.append(" " if category in ("Zs", "Zl", "Zp") else c)
        text = unicodedata.normalize("NFKC", "".join(chars).casefold())
    return " ".join(part for part in text.split(" ") if part)


def _exact_rule(exact: Exact | None) -> Callable[[str], bool]:
    if exact is None:
        return _never
    if callable(exact):
        return exact
    if isinstance(exact, (str, bytes)):
        raise TypeError("exact takes a collection of attribute names, not one name")
    return _Names(frozenset(name.lower() for name in exact))


class _Names:
    """The rule that exact=names gives: whether attr is one of the names."""

    __slots__ = ("names",)

    def __init__(self, names: frozenset[str]) -> None:
        self.names = names

    def __call__(self, attr: str) -> bool:
        return attr.lower() in self.names


def _never(attr: str) -> bool:
    return False


def _value_key(attr: str, value: Value, exact: Callable[[str], bool]) -> tuple[int, Value]:
    if isinstance(value, BER):
        return (2, bytes(value))
    if isinstance(value, bytes):
        return (1, value)
    if exact(attr):
        return (1, value.encode("utf-8"))
    return (0, _fold(value))


class _Frozen:
    __slots__ = ()

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("%s objects are immutable" % type(self).__name__)

    def __delattr__(self, name: str) -> None:
        raise AttributeError("%s objects are immutable" % type(self).__name__)

    def __reduce__(self) -> tuple[Any, ...]:
        # pickle and copy set the state of slots with setattr(), which an
        # immutable object refuses
        state = {
            name: getattr(self, name)
            for cls in type(self).__mro__
            for name in getattr(cls, "__slots__", ())
            if hasattr(self, name)
        }
        return (_rebuild, (type(self), state))


def _rebuild(cls: type[_Frozen], state: dict[str, object]) -> _Frozen:
    obj = cls.__new__(cls)
    for name, value in state.items():
        object.__setattr__(obj, name, value)
    return obj


class RDN(_Frozen, Sequence[AVA]):
    """A relative distinguished name: its ``(attribute, value)`` pairs, in
    the order written (one pair, or several for a multi-valued RDN).

    ``RDN("cn", "Zoë")`` or ``RDN([("cn", "Lee"), ("uid", "zl")])``;
    ``str(rdn)`` is its RFC 4514 text. Equal RDNs hold the same pairs in any
    order, compared by the rules given with ``exact`` (see the module's
    doc). Immutable and hashable.
    """

    __slots__ = ("_avas", "_exact", "_key", "_text")
    _avas: tuple[AVA, ...]
    _exact: Callable[[str], bool]
    _key: frozenset[tuple[str, tuple[int, Value]]] | None
    _text: str | None

    @overload
    def __init__(self, attr: str, value: Value, /, *, exact: Exact | None = None) -> None: ...
    @overload
    def __init__(
        self, avas: RDN | Iterable[tuple[str, Value]], /, *, exact: Exact | None = None
    ) -> None: ...
    def __init__(self, *args: Any, exact: Exact | None = None) -> None:
        if len(args) == 2:
            pairs: Iterable[Any] = [args]
        elif len(args) == 1:
            pairs = args[0]
            if isinstance(pairs, (str, bytes)):
                raise TypeError("RDN(attr, value) or RDN(pairs); parse text with DN(text)")
        else:
            raise TypeError("RDN(attr, value) or RDN(pairs), not %d arguments" % len(args))
        avas = []
        for pair in pairs:
            if not isinstance(pair, tuple) or len(pair) != 2:
                raise InvalidDN("an RDN's pair is an (attribute, value) tuple: %.60r" % (pair,))
            avas.append((_attribute_type(pair[0]), _plain_value(pair[1])))
        if not avas:
            raise InvalidDN("an RDN has at least one (attribute, value) pair")
        rule = getattr(pairs, "_exact", _never) if exact is None else _exact_rule(exact)
        self._set(tuple(avas), rule)

    def _set(self, avas: tuple[AVA, ...], exact: Callable[[str], bool]) -> None:
        object.__setattr__(self, "_avas", avas)
        object.__setattr__(self, "_exact", exact)
        object.__setattr__(self, "_key", None)
        object.__setattr__(self, "_text", None)

    @classmethod
    def _of(cls, avas: tuple[AVA, ...], exact: Callable[[str], bool]) -> RDN:
        """An RDN of pairs already checked and made plain."""
        rdn = cls.__new__(cls)
        rdn._set(avas, exact)
        return rdn

    @property
    def attr(self) -> str:
        """The attribute type of the first pair."""
        return self._avas[0][0]

    @property
    def value(self) -> Value:
        """The value of the first pair."""
        return self._avas[0][1]

    def _match_key(self) -> frozenset[tuple[str, tuple[int, Value]]]:
        key = self._key
        if key is None:
            key = frozenset(
                (attr.lower(), _value_key(attr, value, self._exact)) for attr, value in self._avas
            )
            object.__setattr__(self, "_key", key)
        return key

    def __len__(self) -> int:
        return len(self._avas)

    @overload
    def __getitem__(self, index: int) -> AVA: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[AVA, ...]: ...
    def __getitem__(self, index: int | slice) -> AVA | tuple[AVA, ...]:
        return self._avas[index]

    def __iter__(self) -> Iterator[AVA]:
        return iter(self._avas)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, RDN):
            return NotImplemented
        return self._match_key() == other._match_key()

    def __hash__(self) -> int:
        return hash(self._match_key())

    def __str__(self) -> str:
        text = self._text
        if text is None:
            text = "+".join(attr + "=" + escape_dn_value(value) for attr, value in self._avas)
            object.__setattr__(self, "_text", text)
        return text

    def __repr__(self) -> str:
        return "RDN(%r)" % str(self)


#: What DN.build takes for one RDN.
RDNLike = Union[RDN, AVA, Iterable[AVA]]


def _rdn_of(part: object, exact: Callable[[str], bool]) -> RDN:
    if isinstance(part, RDN):
        return RDN._of(part._avas, exact)
    if isinstance(part, tuple) and len(part) == 2 and not isinstance(part[0], (tuple, list)):
        return RDN._of(RDN(part[0], part[1])._avas, exact)
    if isinstance(part, (str, bytes)) or not isinstance(part, Iterable):
        raise InvalidDN("an RDN is an (attribute, value) pair or pairs: %.60r" % (part,))
    return RDN._of(RDN(part)._avas, exact)


def _parse(text: str | bytes) -> tuple[tuple[AVA, ...], ...]:
    if not isinstance(text, (str, bytes)):
        raise TypeError("a DN is parsed from str or bytes, not %s" % type(text).__name__)
    try:
        rdns = _ldap.str2dn(text, _ldap.DN_FORMAT_LDAPV3)
    except (_ldap.INVALID_DN_SYNTAX, ValueError):  # ValueError: a NUL in the text
        raise InvalidDN("not a DN (RFC 4514): %.100r" % (text,)) from None
    out = []
    for rdn in rdns:
        avas = []
        for attr, raw, flags in rdn:
            value: Value
            if flags & _ldap.AVA_BINARY:
                value = BER(raw)
            else:
                try:
                    value = raw.decode("utf-8")
                except UnicodeDecodeError:
                    value = raw
            avas.append((attr, value))
        out.append(tuple(avas))
    return tuple(out)


class DN(_Frozen, Sequence[RDN]):
    """A distinguished name: its RDNs, the entry's own first.

    ``DN(text)`` parses an RFC 4514 text (``str``, or ``bytes`` as UTF-8),
    ``DN.build(parts)`` makes one from parts, escaping every value, and
    ``DN()`` is the empty DN (the root). ``str(dn)`` is the RFC 4514 text,
    ``len(dn)`` the number of RDNs, ``dn[0]`` the entry's own RDN, ``dn[1:]``
    its parent, and ``other in dn`` is true for a DN at or below ``dn``.
    Equality and hashing follow the directory's rules (see the module's
    doc; ``exact=`` names the attributes whose values compare exactly).
    Immutable. Raises :class:`InvalidDN` for text that is no DN.
    """

    __slots__ = ("_rdns", "_exact", "_key", "_text")
    _rdns: tuple[RDN, ...]
    _exact: Callable[[str], bool]
    _key: tuple[frozenset[tuple[str, tuple[int, Value]]], ...] | None
    _text: str | None

    def __init__(self, dn: str | bytes | DN = "", /, *, exact: Exact | None = None) -> None:
        if isinstance(dn, DN):
            rule = dn._exact if exact is None else _exact_rule(exact)
            self._set(tuple(RDN._of(r._avas, rule) for r in dn._rdns), rule)
            return
        rule = _exact_rule(exact)
        self._set(tuple(RDN._of(avas, rule) for avas in _parse(dn)), rule)

    def _set(self, rdns: tuple[RDN, ...], exact: Callable[[str], bool]) -> None:
        object.__setattr__(self, "_rdns", rdns)
        object.__setattr__(self, "_exact", exact)
        object.__setattr__(self, "_key", None)
        object.__setattr__(self, "_text", None)

    @classmethod
    def _of(cls, rdns: tuple[RDN, ...], exact: Callable[[str], bool]) -> DN:
        dn = cls.__new__(cls)
        dn._set(rdns, exact)
        return dn

    @classmethod
    def build(cls, rdns: Iterable[RDNLike], *, exact: Exact | None = None) -> DN:
        r"""A DN made of parts, the entry's own RDN first; each part is an
        ``(attribute, value)`` pair, a sequence of pairs (a multi-valued RDN)
        or an :class:`RDN`. Values are ``str`` or ``bytes`` (a :class:`BER`
        is written as ``#hex``) and are escaped as RFC 4514 requires.

        >>> str(DN.build([("cn", "a,b"), [("ou", "x"), ("l", "y")], ("dc", "org")]))
        'cn=a\\,b,ou=x+l=y,dc=org'
        """
        if isinstance(rdns, (str, bytes)):
            raise TypeError("DN.build takes parts; parse text with DN(text)")
        rule = _exact_rule(exact)
        return cls._of(tuple(_rdn_of(part, rule) for part in rdns), rule)

    @property
    def rdns(self) -> tuple[RDN, ...]:
        """The RDNs, the entry's own first."""
        return self._rdns

    @property
    def rdn(self) -> RDN | None:
        """The entry's own RDN (the first), None for the empty DN."""
        return self._rdns[0] if self._rdns else None

    @property
    def parent(self) -> DN | None:
        """The DN without its first RDN; None for the empty DN (the root has
        no parent), the empty DN for a DN of one RDN."""
        if not self._rdns:
            return None
        return DN._of(self._rdns[1:], self._exact)

    @overload
    def child(self, attr: str, value: Value, /) -> DN: ...
    @overload
    def child(self, rdn: RDNLike, /) -> DN: ...
    def child(self, *args: Any) -> DN:
        """The DN of an entry below this one: ``dn.child("cn", "Zoë Lee")``,
        or ``dn.child(rdn)`` with an RDN, a pair or a sequence of pairs."""
        if len(args) == 2:
            part: object = (args[0], args[1])
        elif len(args) == 1:
            part = args[0]
        else:
            raise TypeError("child(attr, value) or child(rdn), not %d arguments" % len(args))
        return DN._of((_rdn_of(part, self._exact),) + self._rdns, self._exact)

    def _match_key(self) -> tuple[frozenset[tuple[str, tuple[int, Value]]], ...]:
        key = self._key
        if key is None:
            key = tuple(rdn._match_key() for rdn in self._rdns)
            object.__setattr__(self, "_key", key)
        return key

    def _other(self, other: object) -> DN:
        if isinstance(other, DN):
            return other
        if isinstance(other, (str, bytes)):
            return DN._of(tuple(RDN._of(a, self._exact) for a in _parse(other)), self._exact)
        raise TypeError("expected a DN or its text, not %s" % type(other).__name__)

    def is_descendant_of(self, other: DN | str) -> bool:
        """True when this DN lies below other (a DN or its text), at any
        depth; a DN is not its own descendant. Every DN but the empty one
        descends from the empty DN."""
        base = self._other(other)._match_key()
        key = self._match_key()
        return len(key) > len(base) and key[len(key) - len(base) :] == base

    def __contains__(self, item: object) -> bool:
        """``x in dn``: for a DN (or its text), true when x is dn or lies
        below it, as a subtree search of dn would find it; for an RDN, true
        when it is one of dn's RDNs."""
        if isinstance(item, RDN):
            return item in self._rdns
        other = self._other(item)._match_key()
        base = self._match_key()
        return len(other) >= len(base) and other[len(other) - len(base) :] == base

    def __len__(self) -> int:
        return len(self._rdns)

    @overload
    def __getitem__(self, index: int) -> RDN: ...
    @overload
    def __getitem__(self, index: slice) -> DN: ...
    def __getitem__(self, index: int | slice) -> RDN | DN:
        """dn[i] is an RDN (dn[0] the entry's own); a slice is a DN."""
        if isinstance(index, slice):
            return DN._of(self._rdns[index], self._exact)
        return self._rdns[index]

    def __iter__(self) -> Iterator[RDN]:
        return iter(self._rdns)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DN):
            return NotImplemented
        return self._match_key() == other._match_key()

    def __hash__(self) -> int:
        return hash(self._match_key())

    def __str__(self) -> str:
        text = self._text
        if text is None:
            text = ",".join(str(rdn) for rdn in self._rdns)
            object.__setattr__(self, "_text", text)
        return text

    def __repr__(self) -> str:
        return "DN(%r)" % str(self)


def parse_dn(text: str | bytes, *, exact: Exact | None = None) -> DN:
    """The DN that text (RFC 4514) writes; the same as ``DN(text)``.
    Raises :class:`InvalidDN` when text is no DN."""
    return DN(text, exact=exact)
