r"""Search filters (RFC 4515) built from parts, every value escaped.

    >>> f = eq("objectClass", "person") & (sub("cn", initial="Zo") | eq("mail", "*@x"))
    >>> str(f)
    '(&(objectClass=person)(|(cn=Zo*)(mail=\\2A@x)))'

The builders: :func:`eq`, :func:`present`, :func:`sub` (substrings),
:func:`ge`, :func:`le`, :func:`approx` and :func:`extensible`; filters
combine with ``&`` (and), ``|`` (or) and ``~`` (not), or with
:func:`and_` and :func:`or_`, which flatten nested terms of their own kind.
A value is ``str`` (sent as UTF-8), ``bytes`` (sent as they are, any
bytes), ``int`` or ``bool`` (``TRUE``/``FALSE``, LDAP's Boolean syntax), and
is escaped with libldap's ``ldap_bv2escaped_filter_value``: ``* ( ) \``,
NUL, control characters and every byte from 0x80 up become ``\XX``, so the
filter text is ASCII and the server gets exactly the value's bytes. An
attribute must be an attribute description (a name or numeric OID, with
``;options``), a matching rule a name or numeric OID: anything else raises
``ValueError``, so neither a value nor an attribute can change the filter's
shape.

Filters are immutable and hashable; equal filters have the same terms in
the same order (attribute names compared case-insensitively, values as
bytes). ``str(f)`` is the filter's text, ``repr(f)`` the calls that make
it. A filter has no truth value: ``f and g`` raises ``TypeError`` instead of
quietly dropping ``f`` (write ``f & g``). :func:`escape_filter_value`
escapes a value for a filter written by hand.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from typing import Any, Union

import _ldap

__all__ = [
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
]

#: What a filter value may be.
FilterValue = Union[str, bytes, int]

# RFC 4512's attribute description: a name or numeric OID, then options
# (a number may start with 0, as libldap's parser allows).
_OID = r"(?:[A-Za-z][A-Za-z0-9-]*|[0-9]+(?:\.[0-9]+)+)"
_ATTRIBUTE = re.compile(_OID + r"(?:;[A-Za-z0-9-]+)*")
_RULE = re.compile(_OID)


def escape_filter_value(value: str | bytes) -> str:
    r"""value escaped for the assertion value of a filter written by hand:
    ``"(cn=%s)" % escape_filter_value(name)``. ``str`` is taken as UTF-8,
    ``bytes`` as they are; ``* ( ) \``, NUL, control characters and every
    byte from 0x80 up become ``\XX`` (libldap's
    ``ldap_bv2escaped_filter_value``).

    >>> escape_filter_value("a*(b)")
    'a\\2A\\28b\\29'
    """
    if not isinstance(value, (str, bytes)):
        raise TypeError("escape_filter_value takes str or bytes, not %s" % type(value).__name__)
    return _ldap.escape_filter_value(value)


def _value_bytes(value: object) -> bytes:
    if isinstance(value, bool):
        return b"TRUE" if value else b"FALSE"
    if isinstance(value, int):
        return b"%d" % value
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError("a filter value is str, bytes, int or bool, not %s" % type(value).__name__)


def _attribute(attr: object) -> str:
    if not isinstance(attr, str):
        raise TypeError("an attribute description is a str, not %s" % type(attr).__name__)
    if not _ATTRIBUTE.fullmatch(attr):
        raise ValueError("not an attribute description: %.60r" % attr)
    return attr


def _shown(value: bytes) -> str:
    """value as repr() shows it: as str when it is UTF-8."""
    try:
        return repr(value.decode("utf-8"))
    except UnicodeDecodeError:
        return repr(value)


class Filter:
    """A search filter; ``str(f)`` is its RFC 4515 text.

    Made by the builders of this module, never from text. ``f & g``,
    ``f | g`` and ``~f`` combine filters; equal filters hash alike.
    """

    __slots__ = ("_text", "_key")
    _text: str
    _key: tuple[object, ...]

    def __init__(self, text: str, key: tuple[object, ...]) -> None:
        # Filters come from the builders, which escape what they are given.
        if type(self) is Filter:
            raise TypeError("filters are made by the builders (eq, sub, and_, ...), not from text")
        object.__setattr__(self, "_text", text)
        object.__setattr__(self, "_key", key)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Filter objects are immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("Filter objects are immutable")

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

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        return self._call()

    def _call(self) -> str:
        raise NotImplementedError

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Filter):
            return NotImplemented
        return self._key == other._key

    def __hash__(self) -> int:
        return hash(self._key)

    def __bool__(self) -> bool:
        raise TypeError("a filter has no truth value: combine filters with &, | and ~")

    def __and__(self, other: Filter) -> Filter:
        if not isinstance(other, Filter):
            return NotImplemented
        return and_(self, other)

    def __or__(self, other: Filter) -> Filter:
        if not isinstance(other, Filter):
            return NotImplemented
        return or_(self, other)

    def __invert__(self) -> Filter:
        return Not(self)


def _rebuild(cls: type[Filter], state: dict[str, object]) -> Filter:
    f = cls.__new__(cls)
    for name, value in state.items():
        object.__setattr__(f, name, value)
    return f


class _Item(Filter):
    """A comparison of one attribute with a value."""

    __slots__ = ("attr", "value")
    attr: str
    value: bytes
    _op = ""
    _builder = ""

    def __init__(self, attr: str, value: FilterValue) -> None:
        attr = _attribute(attr)
        raw = _value_bytes(value)
        text = "(%s%s%s)" % (attr, self._op, _ldap.escape_filter_value(raw))
        super().__init__(text, (self._builder, attr.lower(), raw))
        object.__setattr__(self, "attr", attr)
        object.__setattr__(self, "value", raw)

    def _call(self) -> str:
        return "%s(%r, %s)" % (self._builder, self.attr, _shown(self.value))


class Equality(_Item):
    """``(attr=value)``, made by :func:`eq`."""

    __slots__ = ()
    _op = "="
    _builder = "eq"


class GreaterOrEqual(_Item):
    """``(attr>=value)``, made by :func:`ge`."""

    __slots__ = ()
    _op = ">="
    _builder = "ge"


class LessOrEqual(_Item):
    """``(attr<=value)``, made by :func:`le`."""

    __slots__ = ()
    _op = "<="
    _builder = "le"


class Approx(_Item):
    """``(attr~=value)``, made by :func:`approx`."""

    __slots__ = ()
    _op = "~="
    _builder = "approx"


class Present(Filter):
    """``(attr=*)``, made by :func:`present`."""

    __slots__ = ("attr",)
    attr: str

    def __init__(self, attr: str) -> None:
        attr = _attribute(attr)
        super().__init__("(%s=*)" % attr, ("present", attr.lower()))
        object.__setattr__(self, "attr", attr)

    def _call(self) -> str:
        return "present(%r)" % self.attr


class Substrings(Filter):
    """``(attr=initial*any*...*final)``, made by :func:`sub`."""

    __slots__ = ("attr", "initial", "any", "final")
    attr: str
    initial: bytes | None
    any: tuple[bytes, ...]
    final: bytes | None

    def __init__(
        self,
        attr: str,
        initial: FilterValue | None,
        any: Iterable[FilterValue],
        final: FilterValue | None,
    ) -> None:
        attr = _attribute(attr)
        first = None if initial is None else _value_bytes(initial) or None
        last = None if final is None else _value_bytes(final) or None
        parts: Iterable[object] = (any,) if isinstance(any, (str, bytes, bytearray, int)) else any
        middle = tuple(_value_bytes(part) for part in parts)
        if not all(middle):
            raise ValueError("an any part of a substrings filter must not be empty")
        if first is None and last is None and not middle:
            raise ValueError("a substrings filter needs a part; present() matches any value")
        escape = _ldap.escape_filter_value
        text = "(%s=%s*%s%s)" % (
            attr,
            escape(first) if first else "",
            "".join(escape(part) + "*" for part in middle),
            escape(last) if last else "",
        )
        super().__init__(text, ("sub", attr.lower(), first, middle, last))
        object.__setattr__(self, "attr", attr)
        object.__setattr__(self, "initial", first)
        object.__setattr__(self, "any", middle)
        object.__setattr__(self, "final", last)

    def _call(self) -> str:
        args = [repr(self.attr)]
        if self.initial is not None:
            args.append("initial=" + _shown(self.initial))
        if self.any:
            args.append("any=(%s)" % "".join(_shown(part) + ", " for part in self.any).rstrip(" "))
        if self.final is not None:
            args.append("final=" + _shown(self.final))
        return "sub(%s)" % ", ".join(args)


class Extensible(Filter):
    """``(attr:dn:rule:=value)``, made by :func:`extensible`."""

    __slots__ = ("attr", "value", "rule", "dn_attrs")
    attr: str | None
    value: bytes
    rule: str | None
    dn_attrs: bool

    def __init__(
        self, attr: str | None, value: FilterValue, rule: str | None, dn_attrs: bool
    ) -> None:
        if attr is not None:
            attr = _attribute(attr)
        if rule is not None:
            if not isinstance(rule, str):
                raise TypeError("a matching rule is a str, not %s" % type(rule).__name__)
            if not _RULE.fullmatch(rule):
                raise ValueError("not a matching rule name or OID: %.60r" % rule)
        elif attr is None:
            raise ValueError("an extensible match needs an attribute, a rule or both")
        raw = _value_bytes(value)
        dn_attrs = bool(dn_attrs)
        text = "(%s%s%s:=%s)" % (
            attr or "",
            ":dn" if dn_attrs else "",
            ":" + rule if rule else "",
            _ldap.escape_filter_value(raw),
        )
        key = ("extensible", attr and attr.lower(), raw, rule and rule.lower(), dn_attrs)
        super().__init__(text, key)
        object.__setattr__(self, "attr", attr)
        object.__setattr__(self, "value", raw)
        object.__setattr__(self, "rule", rule)
        object.__setattr__(self, "dn_attrs", dn_attrs)

    def _call(self) -> str:
        args = [repr(self.attr), _shown(self.value)]
        if self.rule is not None:
            args.append("rule=%r" % self.rule)
        if self.dn_attrs:
            args.append("dn_attrs=True")
        return "extensible(%s)" % ", ".join(args)


class _Set(Filter):
    """An AND or an OR of filters."""

    __slots__ = ("terms",)
    terms: tuple[Filter, ...]
    _op = ""
    _builder = ""

    def __init__(self, terms: tuple[Filter, ...]) -> None:
        text = "(%s%s)" % (self._op, "".join(t._text for t in terms))
        super().__init__(text, (self._builder, tuple(t._key for t in terms)))
        object.__setattr__(self, "terms", terms)

    def _call(self) -> str:
        return "%s(%s)" % (self._builder, ", ".join(map(repr, self.terms)))


class And(_Set):
    """``(&f1f2...)``, made by :func:`and_` and ``&``."""

    __slots__ = ()
    _op = "&"
    _builder = "and_"


class Or(_Set):
    """``(|f1f2...)``, made by :func:`or_` and ``|``."""

    __slots__ = ()
    _op = "|"
    _builder = "or_"


class Not(Filter):
    """``(!f)``, made by :func:`not_` and ``~``."""

    __slots__ = ("term",)
    term: Filter

    def __init__(self, term: Filter) -> None:
        if not isinstance(term, Filter):
            raise TypeError("not_ takes a Filter, not %s" % type(term).__name__)
        super().__init__("(!%s)" % term._text, ("not_", term._key))
        object.__setattr__(self, "term", term)

    def _call(self) -> str:
        return "not_(%r)" % (self.term,)


def eq(attr: str, value: FilterValue) -> Filter:
    """``(attr=value)``: attr has the value (equality match)."""
    return Equality(attr, value)


def ge(attr: str, value: FilterValue) -> Filter:
    """``(attr>=value)``: attr has a value at or above value (ordering match)."""
    return GreaterOrEqual(attr, value)


def le(attr: str, value: FilterValue) -> Filter:
    """``(attr<=value)``: attr has a value at or below value (ordering match)."""
    return LessOrEqual(attr, value)


def approx(attr: str, value: FilterValue) -> Filter:
    """``(attr~=value)``: attr has a value approximately equal to value, as
    the server judges it."""
    return Approx(attr, value)


def present(attr: str) -> Filter:
    """``(attr=*)``: the entry has attr."""
    return Present(attr)


def sub(
    attr: str,
    initial: FilterValue | None = None,
    any: Iterable[FilterValue] = (),
    final: FilterValue | None = None,
) -> Filter:
    """``(attr=initial*any1*any2*final)``: a substrings match. Each part is
    a literal (a ``*`` in it is escaped); ``initial`` starts the value,
    ``final`` ends it, the ``any`` parts come between, in order (one str or
    bytes counts as one part). Empty ``initial``/``final`` mean none; at
    least one part is needed (:func:`present` matches any value).

    >>> str(sub("cn", initial="Zo", any=["e"], final="Lee"))
    '(cn=Zo*e*Lee)'
    """
    return Substrings(attr, initial, any, final)


def extensible(
    attr: str | None, value: FilterValue, *, rule: str | None = None, dn_attrs: bool = False
) -> Filter:
    """``(attr:dn:rule:=value)``: an extensible match (RFC 4511 4.5.1.7.7)
    with the matching rule ``rule`` (a name or numeric OID) or attr's
    equality rule; ``dn_attrs`` makes the DN's attributes count too. attr may
    be None when a rule is given.

    >>> str(extensible("cn", "Zoe", rule="caseExactMatch", dn_attrs=True))
    '(cn:dn:caseExactMatch:=Zoe)'
    """
    return Extensible(attr, value, rule, dn_attrs)


def _combined(kind: type[_Set], filters: tuple[Filter, ...]) -> Filter:
    terms: list[Filter] = []
    for f in filters:
        if not isinstance(f, Filter):
            raise TypeError("%s takes Filters, not %s" % (kind._builder, type(f).__name__))
        if isinstance(f, kind):
            terms.extend(f.terms)
        else:
            terms.append(f)
    if not terms:
        matches = "every" if kind is And else "no"
        raise ValueError("%s() of no filter would match %s entry" % (kind._builder, matches))
    return terms[0] if len(terms) == 1 else kind(tuple(terms))


def and_(*filters: Filter) -> Filter:
    """``(&f1f2...)``: every filter matches. An AND among the filters gives
    its terms instead (the result is the same); one filter is itself. No
    filter at all raises ValueError (an empty AND would match every entry)."""
    return _combined(And, filters)


def or_(*filters: Filter) -> Filter:
    """``(|f1f2...)``: at least one filter matches. An OR among the filters
    gives its terms instead; one filter is itself. No filter at all raises
    ValueError."""
    return _combined(Or, filters)


def not_(f: Filter) -> Filter:
    """``(!f)``: f does not match (``~f`` is the same)."""
    return Not(f)
