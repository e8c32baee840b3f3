"""LDAP controls as small typed objects: no OIDs or BER to handle.

Request controls go into any operation's ``controls=[...]``::

    from ldap_client.controls import Assertion, PreRead, ServerSideSort

    people = conn.search(base, "(objectClass=person)", controls=[ServerSideSort("sn", "-cn")])
    result = conn.modify(dn, replace={"sn": "Kim"},
                         controls=[Assertion(eq("sn", "Lee")), PreRead(["sn"])])
    result.pre_read["sn"]  # ["Lee"]: the entry as it was

The server's response controls come back decoded: in ``SearchResult.controls``
(and ``SearchIterator.controls`` once the search is over), in the
:class:`Result` that a write (add, modify, delete, rename, move) and a bind
return, and in ``LDAPError.controls``. Each is a :class:`ResponseControls`
list, whose ``get(SortResponse)`` gives the first of that class or None; a
control this module does not know comes as a plain :class:`Control`.

Every control is immutable and hashable, and its ``repr`` shows how to make
it again; ``oid``, ``critical`` and ``value`` (the BER bytes, None for none)
are what goes on the wire. ``critical=True`` asks the server to fail the
operation rather than ignore a control it cannot honour; each class has the
default its use calls for. Paged results are not among the request controls:
``page_size=`` of a search asks for them.

A response control whose value does not decode raises
:class:`~ldap_client.errors.DecodingError` from the operation it came with
(what the server did stays done); on a failed operation it is kept as a
plain :class:`Control`, so that the server's error is the one raised.
"""

from __future__ import annotations

import enum
import re
from collections.abc import Iterable, Sequence
from typing import (
    TYPE_CHECKING,
    Any,
    ClassVar,
    Optional,
    TypeVar,
    Union,
    overload,
)

import _ldap

from . import errors
from .values import DEFAULT_SCHEMA, Schema

if TYPE_CHECKING:
    from typing_extensions import Self

    from .entry import Entry
    from .filters import Filter

__all__ = [
    "Assertion",
    "Control",
    "DirSync",
    "DirSyncFlags",
    "DirSyncResponse",
    "DomainScope",
    "ExtendedDN",
    "LazyCommit",
    "ManageDsaIT",
    "PagedResultsResponse",
    "PasswordPolicy",
    "PasswordPolicyError",
    "PasswordPolicyResponse",
    "PermissiveModify",
    "PostRead",
    "PostReadResponse",
    "PreRead",
    "PreReadResponse",
    "ProxiedAuthorization",
    "RelaxRules",
    "RequestControl",
    "ResponseControl",
    "ResponseControls",
    "Result",
    "SDFlags",
    "SecurityInformation",
    "ServerNotification",
    "ServerSideSort",
    "ShowDeactivatedLink",
    "ShowDeleted",
    "ShowRecycled",
    "SortKey",
    "SortResponse",
    "SubtreeDelete",
    "TreeDelete",
    "VirtualListView",
    "VirtualListViewResponse",
    "decode_controls",
]

#: A control as ``_ldap`` takes and gives it: (oid, criticality, value).
RawControl = tuple[str, bool, Optional[bytes]]
#: What an operation's ``controls=`` takes: control objects, or raw tuples.
ControlsArg = Optional[Sequence[Union["Control", RawControl]]]

_C = TypeVar("_C", bound="Control")
_OID = re.compile(r"[0-2](\.(0|[1-9][0-9]*))+")


def _setup(obj: Control, oid: str, value: bytes | None, critical: object, **fields: Any) -> None:
    """Fills a new control's slots (they are read-only afterwards)."""
    if not isinstance(critical, bool):
        raise TypeError("critical must be True or False, not %r" % (critical,))
    put = object.__setattr__
    put(obj, "oid", oid)
    put(obj, "critical", critical)
    put(obj, "value", value)
    for name, field in fields.items():
        put(obj, name, field)


def _slots(cls: type) -> list[str]:
    names: list[str] = []
    for klass in reversed(cls.__mro__):
        for name in getattr(klass, "__dict__", {}).get("__slots__", ()):
            if name not in names:
                names.append(name)
    return names


def _restore(cls: type[_C], state: dict[str, Any]) -> _C:
    obj = cls.__new__(cls)
    for name, value in state.items():
        object.__setattr__(obj, name, value)
    return obj


def _text(value: object, what: str) -> str:
    if isinstance(value, bytes):
        value = value.decode("utf-8", "surrogateescape")
    if not isinstance(value, str):
        raise TypeError("%s must be str, not %s" % (what, type(value).__name__))
    return value


def _name(value: object, what: str) -> str:
    name = _text(value, what)
    if not name or "\0" in name or name != name.strip():
        raise ValueError("%s must be a name, not %r" % (what, name))
    return name


def _count(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %r" % (what, value))
    if value < 0:
        raise ValueError("%s must not be negative, not %d" % (what, value))
    return value


def _opt_bytes(value: object, what: str) -> bytes | None:
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError("%s must be bytes or None, not %s" % (what, type(value).__name__))


def _attr_names(attrs: None | str | Iterable[str]) -> tuple[str, ...]:
    if attrs is None:
        return ()
    if isinstance(attrs, (str, bytes)):
        return (_name(attrs, "an attribute"),)
    return tuple(_name(a, "an attribute") for a in attrs)


def _encoded(encode: Any, *args: Any) -> bytes:
    """encode(*args) of _ldap, its failures as ldap_client's errors."""
    try:
        return encode(*args)  # type: ignore[no-any-return]
    except _ldap.LDAPError as exc:
        raise errors.translate(exc) from None


# -- the base classes ------------------------------------------------------


class Control:
    """A control: ``oid``, ``critical`` and ``value`` (its BER bytes, or
    None when it has none), as they go on the wire.

    ``Control(oid, value, critical=False)`` makes any control this module
    has no class for; a response control it does not know comes as one.
    Controls compare equal when they are of the same class with the same
    OID, criticality and value.
    """

    #: The OID of the class's controls ("" for the generic Control).
    OID: ClassVar[str] = ""

    __slots__ = ("oid", "critical", "value")
    oid: str
    critical: bool
    value: bytes | None

    def __init__(self, oid: str, value: bytes | None = None, critical: bool = False) -> None:
        oid = _text(oid, "an OID")
        if not _OID.fullmatch(oid):
            raise ValueError(
                "an OID is dotted numbers such as 1.2.840.113556.1.4.319, not %r" % oid
            )
        _setup(self, oid, _opt_bytes(value, "a control's value"), critical)

    def to_tuple(self) -> RawControl:
        """(oid, critical, value), as ``_ldap`` takes controls."""
        return (self.oid, self.critical, self.value)

    def _tuples(self) -> list[RawControl]:
        """The controls this one sends (a view sends its sort too)."""
        return [(self.oid, self.critical, self.value)]

    def _key(self) -> tuple[Any, ...]:
        return (self.oid, self.critical, self.value)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Control):
            return NotImplemented
        return type(self) is type(other) and self._key() == other._key()

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self) -> int:
        return hash((type(self), self._key()))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("%s objects are immutable" % type(self).__name__)

    def __delattr__(self, name: str) -> None:
        raise AttributeError("%s objects are immutable" % type(self).__name__)

    def __reduce__(self) -> Any:
        return (_restore, (type(self), {name: getattr(self, name) for name in _slots(type(self))}))

    def __repr__(self) -> str:
        return "Control(%r, %r, critical=%r)" % (self.oid, self.value, self.critical)


class RequestControl(Control):
    """The base of the request controls of this module: each class has its
    OID, its value made from its arguments, and ``replace(**changes)``, a
    copy with some of its arguments changed."""

    __slots__ = ()

    def _args(self) -> dict[str, Any]:
        """The keyword arguments that make this control again."""
        return {"critical": self.critical}

    def replace(self, **changes: Any) -> Self:
        """A copy with the given arguments changed, e.g.
        ``view.replace(offset=11, context=response.context)``."""
        args = self._args()
        unknown = set(changes) - set(args)
        if unknown:
            raise TypeError(
                "%s has no argument %s" % (type(self).__name__, ", ".join(sorted(unknown)))
            )
        args.update(changes)
        return type(self)(**args)

    def __repr__(self) -> str:
        return "%s(%s)" % (
            type(self).__name__,
            ", ".join("%s=%r" % item for item in self._args().items()),
        )


class ResponseControl(Control):
    """The base of the decoded response controls: ``oid``, ``critical`` and
    ``value`` as the server sent them, and the fields of each class."""

    __slots__ = ()

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError(
            "%s objects come from the server's responses (decode_controls)" % type(self).__name__
        )

    @classmethod
    def _decode(cls, oid: str, critical: bool, value: bytes, schema: Schema) -> ResponseControl:
        raise NotImplementedError

    def _fields(self) -> dict[str, Any]:
        return {}

    def __repr__(self) -> str:
        return "%s(%s)" % (
            type(self).__name__,
            ", ".join("%s=%r" % item for item in self._fields().items()),
        )


def _response(cls: type[_C], oid: str, critical: bool, value: bytes, **fields: Any) -> _C:
    obj = cls.__new__(cls)
    _setup(obj, oid, value, critical, **fields)
    return obj


# -- request controls --------------------------------------------------------


class SortKey:
    """One key of a server-side sort: an attribute, optionally in reverse
    (descending) order or by a named ordering rule.

    ``SortKey.parse("-sn:caseIgnoreOrderingMatch")`` reads the short form
    that ``ServerSideSort`` also takes: ``-`` first for reverse, ``:rule``
    after the attribute; ``str()`` gives it back.
    """

    __slots__ = ("attribute", "reverse", "ordering_rule")
    attribute: str
    reverse: bool
    ordering_rule: str | None

    def __init__(
        self, attribute: str, *, reverse: bool = False, ordering_rule: str | None = None
    ) -> None:
        name = _name(attribute, "a sort key's attribute")
        if name.startswith("-") or ":" in name:
            raise ValueError("a sort key's attribute must be a name, not %r" % name)
        rule = None if ordering_rule is None else _name(ordering_rule, "an ordering rule")
        if not isinstance(reverse, bool):
            raise TypeError("reverse must be True or False, not %r" % (reverse,))
        put = object.__setattr__
        put(self, "attribute", name)
        put(self, "reverse", reverse)
        put(self, "ordering_rule", rule)

    @classmethod
    def parse(cls, text: str) -> SortKey:
        """The key of ``"attr"``, ``"-attr"`` or ``"attr:orderingRule"``."""
        text = _text(text, "a sort key")
        reverse = text.startswith("-")
        name, colon, rule = text[1 if reverse else 0 :].partition(":")
        if colon and not rule:
            raise ValueError("a sort key's ordering rule is missing in %r" % text)
        return cls(name, reverse=reverse, ordering_rule=rule if colon else None)

    def _tuple(self) -> tuple[str, str | None, bool]:
        return (self.attribute, self.ordering_rule, self.reverse)

    def __str__(self) -> str:
        rule = ":" + self.ordering_rule if self.ordering_rule else ""
        return ("-" if self.reverse else "") + self.attribute + rule

    def __repr__(self) -> str:
        extra = ""
        if self.reverse:
            extra += ", reverse=True"
        if self.ordering_rule is not None:
            extra += ", ordering_rule=%r" % self.ordering_rule
        return "SortKey(%r%s)" % (self.attribute, extra)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SortKey):
            return NotImplemented
        return self._tuple() == other._tuple()

    def __hash__(self) -> int:
        return hash(self._tuple())

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("SortKey objects are immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("SortKey objects are immutable")

    def __reduce__(self) -> Any:
        return (_sort_key, (self.attribute, self.reverse, self.ordering_rule))


def _sort_key(attribute: str, reverse: bool, ordering_rule: str | None) -> SortKey:
    return SortKey(attribute, reverse=reverse, ordering_rule=ordering_rule)


SortKeyArg = Union[str, SortKey]


def _sort_keys(keys: Iterable[SortKeyArg]) -> tuple[SortKey, ...]:
    made = tuple(k if isinstance(k, SortKey) else SortKey.parse(k) for k in keys)
    if not made:
        raise ValueError("a sort needs at least one key")
    return made


class ServerSideSort(RequestControl):
    """Server-side sorting of a search's entries (RFC 2891), by one key or
    more, the most significant first: ``ServerSideSort("sn", "-cn")`` sorts
    by sn, then by cn in reverse. A key is a :class:`SortKey` or its short
    form (``"attr"``, ``"-attr"``, ``"attr:orderingRule"``).

    Not critical by default: a server that cannot sort sends the entries
    unsorted, and says why in the :class:`SortResponse`.
    """

    OID = _ldap.CONTROL_SORTREQUEST
    __slots__ = ("keys",)
    keys: tuple[SortKey, ...]

    def __init__(self, *keys: SortKeyArg, critical: bool = False) -> None:
        made = _sort_keys(keys)
        value = _encoded(_ldap.encode_sort, [k._tuple() for k in made])
        _setup(self, self.OID, value, critical, keys=made)

    def _args(self) -> dict[str, Any]:
        return {"keys": self.keys, "critical": self.critical}

    def replace(self, **changes: Any) -> ServerSideSort:
        """A copy with ``keys`` (a sequence) or ``critical`` changed."""
        keys = changes.pop("keys", self.keys)
        unknown = set(changes) - {"critical"}
        if unknown:
            raise TypeError("ServerSideSort has no argument %s" % ", ".join(sorted(unknown)))
        return ServerSideSort(*keys, critical=changes.get("critical", self.critical))

    def __repr__(self) -> str:
        keys = "".join("%r, " % str(k) for k in self.keys)
        return "ServerSideSort(%scritical=%r)" % (keys, self.critical)


SortArg = Union[ServerSideSort, SortKeyArg, Sequence[SortKeyArg]]


class VirtualListView(RequestControl):
    """A window of a sorted search's entries (the virtual list view of
    draft-ietf-ldapext-ldapv3-vlv): ``before`` entries, the target entry
    and ``after`` entries.

    The view needs a sort, which it sends with itself: ``sort`` is a
    :class:`ServerSideSort` or its key(s). The target is the entry at
    ``offset`` (1 for the first) in a list the client believes has
    ``count`` entries (0: it does not know), or, with ``greater_or_equal``,
    the first entry whose first sort key is at least that value. The
    :class:`VirtualListViewResponse` gives the target's position, the
    server's count and the ``context`` to send with the next window::

        view = VirtualListView(0, 9, offset=1, sort="cn")
        page = conn.search(base, "(objectClass=person)", controls=[view])
        answer = page.controls.get(VirtualListViewResponse)
        view = view.replace(offset=11, count=answer.content_count, context=answer.context)
    """

    OID = _ldap.CONTROL_VLVREQUEST
    __slots__ = ("before", "after", "sort", "offset", "count", "greater_or_equal", "context")
    before: int
    after: int
    sort: ServerSideSort
    offset: int | None
    count: int
    greater_or_equal: bytes | None
    context: bytes | None

    def __init__(
        self,
        before: int = 0,
        after: int = 0,
        *,
        sort: SortArg,
        offset: int | None = None,
        count: int = 0,
        greater_or_equal: str | bytes | None = None,
        context: bytes | None = None,
        critical: bool = True,
    ) -> None:
        if isinstance(sort, ServerSideSort):
            order = sort
        elif isinstance(sort, (str, SortKey)):
            order = ServerSideSort(sort, critical=critical)
        else:
            order = ServerSideSort(*sort, critical=critical)
        before = _count(before, "before")
        after = _count(after, "after")
        count = _count(count, "count")
        target = greater_or_equal
        if isinstance(target, str):
            target = target.encode("utf-8", "surrogateescape")
        target = _opt_bytes(target, "greater_or_equal")
        if target is not None and offset is not None:
            raise ValueError("a view's target is an offset or a value, not both")
        if target is None:
            offset = 1 if offset is None else _count(offset, "offset")
        ctx = _opt_bytes(context, "context")
        if target is None:
            value = _encoded(_ldap.encode_vlv, before, after, offset, count, None, ctx)
        else:
            value = _encoded(_ldap.encode_vlv, before, after, 0, 0, target, ctx)
        _setup(
            self, self.OID, value, critical, before=before, after=after, sort=order,
            offset=offset, count=count, greater_or_equal=target, context=ctx,
        )  # fmt: skip

    def _tuples(self) -> list[RawControl]:
        return [self.sort.to_tuple(), (self.oid, self.critical, self.value)]

    def _key(self) -> tuple[Any, ...]:
        return (self.oid, self.critical, self.value, self.sort._key())

    def _args(self) -> dict[str, Any]:
        args: dict[str, Any] = {"before": self.before, "after": self.after, "sort": self.sort}
        if self.greater_or_equal is None:
            args["offset"] = self.offset
            args["count"] = self.count
        else:
            args["greater_or_equal"] = self.greater_or_equal
        args["context"] = self.context
        args["critical"] = self.critical
        return args

    def replace(self, **changes: Any) -> VirtualListView:
        """A copy with the given arguments changed; a new ``offset`` drops
        ``greater_or_equal`` and the other way round."""
        args = self._args()
        if "offset" in changes:
            args.pop("greater_or_equal", None)
        if "greater_or_equal" in changes:
            args.pop("offset", None)
            args.pop("count", None)
        unknown = set(changes) - {
            "before", "after", "sort", "offset", "count", "greater_or_equal", "context",
            "critical",
        }  # fmt: skip
        if unknown:
            raise TypeError("VirtualListView has no argument %s" % ", ".join(sorted(unknown)))
        args.update(changes)
        return VirtualListView(**args)


class ManageDsaIT(RequestControl):
    """Treat referral objects as plain entries (RFC 3296): read, change or
    delete the referral itself rather than be referred."""

    OID = _ldap.CONTROL_MANAGEDSAIT
    __slots__ = ()

    def __init__(self, *, critical: bool = True) -> None:
        _setup(self, self.OID, None, critical)


class ProxiedAuthorization(RequestControl):
    """Do the operation as another identity (RFC 4370), which the bound
    user must be allowed to take: ``"dn:<DN>"``, ``"u:<user>"``, or ``""``
    for anonymous; any other object (a DN) is taken as ``"dn:" + str()``.
    The RFC has it always critical (servers refuse it otherwise)."""

    OID = _ldap.CONTROL_PROXY_AUTHZ
    __slots__ = ("authzid",)
    authzid: str

    def __init__(self, authzid: object, *, critical: bool = True) -> None:
        if isinstance(authzid, (str, bytes)):
            who = _text(authzid, "an authzid")
            if who and not who.startswith(("dn:", "u:")):
                raise ValueError("an authzid is 'dn:<DN>', 'u:<user>' or '', not %r" % who)
        elif authzid is None:
            raise TypeError("an authzid is needed, not None")
        else:
            who = "dn:" + str(authzid)
        value = _encoded(_ldap.encode_proxy_authz, who)
        _setup(self, self.OID, value, critical, authzid=who)

    def _args(self) -> dict[str, Any]:
        return {"authzid": self.authzid, "critical": self.critical}


class Assertion(RequestControl):
    """Do the operation only if its entry matches filter (RFC 4528), else
    fail with AssertionFailed: a :class:`~ldap_client.Filter` or a filter
    string; one that does not parse raises FilterError here."""

    OID = _ldap.CONTROL_ASSERT
    __slots__ = ("filter",)
    filter: str

    def __init__(self, filter: Filter | str, *, critical: bool = True) -> None:
        if filter is None:
            raise TypeError("an assertion needs a filter, not None")
        text = _text(filter, "a filter") if isinstance(filter, (str, bytes)) else str(filter)
        value = _encoded(_ldap.encode_assertion, text)
        _setup(self, self.OID, value, critical, filter=text)

    def _args(self) -> dict[str, Any]:
        return {"filter": self.filter, "critical": self.critical}


class _Read(RequestControl):
    __slots__ = ("attributes",)
    attributes: tuple[str, ...]

    def __init__(self, attrs: None | str | Iterable[str] = None, *, critical: bool = False) -> None:
        names = _attr_names(attrs)
        value = _encoded(_ldap.encode_read, list(names))
        _setup(self, self.OID, value, critical, attributes=names)

    def _args(self) -> dict[str, Any]:
        return {"attrs": list(self.attributes), "critical": self.critical}


class PreRead(_Read):
    """The entry as it was before a modify, delete or rename (RFC 4527):
    attrs are the attributes to return (None or []: all user attributes;
    ``"+"``: the operational ones). The write's :class:`Result` gives it as
    ``pre_read``, an :class:`~ldap_client.Entry`."""

    OID = _ldap.CONTROL_PRE_READ
    __slots__ = ()


class PostRead(_Read):
    """The entry as it is after an add, modify or rename (RFC 4527), as
    PreRead; the :class:`Result` gives it as ``post_read``."""

    OID = _ldap.CONTROL_POST_READ
    __slots__ = ()


class PasswordPolicy(RequestControl):
    """Ask for the password policy response (draft-behera-ldap-password-
    policy) to a bind, a password change or a modify: the time before the
    password expires, the grace logins left, or why the policy refused (see
    :class:`PasswordPolicyResponse`; ``Result.password_policy``, or a
    failure's ``controls``)."""

    OID = _ldap.CONTROL_PASSWORDPOLICYREQUEST
    __slots__ = ()

    def __init__(self, *, critical: bool = False) -> None:
        _setup(self, self.OID, None, critical)


class RelaxRules(RequestControl):
    """Relax the server's rules for this operation (draft-zeilenga-ldap-
    relax): e.g. change an entry's structural object class, or write an
    attribute users may not (given the rights)."""

    OID = _ldap.CONTROL_RELAX
    __slots__ = ()

    def __init__(self, *, critical: bool = True) -> None:
        _setup(self, self.OID, None, critical)


class SubtreeDelete(RequestControl):
    """Delete the entry and everything under it in one request
    (draft-armijo-ldap-treedelete; Active Directory's tree delete,
    ``TreeDelete``, is the same control)."""

    OID = _ldap.CONTROL_X_TREE_DELETE
    __slots__ = ()

    def __init__(self, *, critical: bool = True) -> None:
        _setup(self, self.OID, None, critical)


#: Active Directory's name for :class:`SubtreeDelete`.
TreeDelete = SubtreeDelete


# -- Active Directory's request controls ------------------------------------------


class ShowDeleted(RequestControl):
    """Active Directory: searches see deleted objects (tombstones, and in a
    domain with the recycle bin, deleted objects that can be restored)
    too; they are under ``CN=Deleted Objects`` with ``isDeleted: TRUE``."""

    OID = _ldap.CONTROL_X_SHOW_DELETED
    __slots__ = ()

    def __init__(self, *, critical: bool = True) -> None:
        _setup(self, self.OID, None, critical)


class ShowRecycled(RequestControl):
    """Active Directory (with the recycle bin): searches see recycled
    objects too, beside what ShowDeleted shows."""

    OID = "1.2.840.113556.1.4.2064"
    __slots__ = ()

    def __init__(self, *, critical: bool = True) -> None:
        _setup(self, self.OID, None, critical)


class ShowDeactivatedLink(RequestControl):
    """Active Directory: linked attributes (member, ...) show their links
    to deleted objects too."""

    OID = "1.2.840.113556.1.4.2065"
    __slots__ = ()

    def __init__(self, *, critical: bool = True) -> None:
        _setup(self, self.OID, None, critical)


class SecurityInformation(enum.IntFlag):
    """The parts of an nTSecurityDescriptor that SDFlags names."""

    OWNER = 1
    GROUP = 2
    DACL = 4
    SACL = 8


def _flag_names(flags: int, kind: type[enum.IntFlag], prefix: str) -> str:
    """flags as prefix.NAME|prefix.NAME, the way to write them again."""
    names = [prefix + m.name for m in kind if m.name and flags & m.value == m.value]
    rest = int(flags) & ~sum(m.value for m in kind if m.name and flags & m.value == m.value)
    if rest or not names:
        names.append("0x%x" % rest if rest else "0")
    return "|".join(names)


class SDFlags(RequestControl):
    """Active Directory: which parts of nTSecurityDescriptor a search reads
    or a modify writes, an OR of :class:`SecurityInformation` (OWNER,
    GROUP, DACL, SACL; also ``SDFlags.OWNER``, ...). The default, 7, is
    OWNER|GROUP|DACL: all but the SACL, which only a user with the security
    privilege may read."""

    OID = _ldap.CONTROL_X_SD_FLAGS
    __slots__ = ("flags",)
    flags: SecurityInformation

    OWNER: ClassVar[SecurityInformation] = SecurityInformation.OWNER
    GROUP: ClassVar[SecurityInformation] = SecurityInformation.GROUP
    DACL: ClassVar[SecurityInformation] = SecurityInformation.DACL
    SACL: ClassVar[SecurityInformation] = SecurityInformation.SACL

    def __init__(
        self,
        flags: int = 7,
        *,
        critical: bool = True,
    ) -> None:
        if isinstance(flags, bool) or not isinstance(flags, int):
            raise TypeError("SD flags are an int, not %r" % (flags,))
        if not 0 <= flags <= 0xF:
            raise ValueError("SD flags are an OR of OWNER, GROUP, DACL and SACL, not %r" % flags)
        made = SecurityInformation(flags)
        value = _encoded(_ldap.encode_sd_flags, int(made))
        _setup(self, self.OID, value, critical, flags=made)

    def _args(self) -> dict[str, Any]:
        return {"flags": self.flags, "critical": self.critical}

    def __repr__(self) -> str:
        return "SDFlags(%s, critical=%r)" % (
            _flag_names(self.flags, SecurityInformation, "SDFlags."),
            self.critical,
        )


class DirSyncFlags(enum.IntFlag):
    """The flags of a DirSync request."""

    OBJECT_SECURITY = 0x1
    ANCESTORS_FIRST_ORDER = 0x800
    PUBLIC_DATA_ONLY = 0x2000
    INCREMENTAL_VALUES = 0x80000000


class DirSync(RequestControl):
    """Active Directory's DirSync: a search that gives what changed since
    the cookie of its last answer (b"": everything, the first time). The
    answer's :class:`DirSyncResponse` gives the next cookie, and ``more``
    when the server has more changes waiting::

        sync = DirSync()
        changed = conn.search(base, "(objectClass=*)", controls=[sync])
        sync = sync.replace(cookie=changed.controls.get(DirSyncResponse).cookie)

    flags: an OR of :class:`DirSyncFlags` (also ``DirSync.OBJECT_SECURITY``,
    ...); max_bytes: the most bytes of an answer (0: the server's limit).
    The search must be of a naming context's root, in subtree scope.
    """

    OID = _ldap.CONTROL_X_DIRSYNC
    __slots__ = ("cookie", "flags", "max_bytes")
    cookie: bytes
    flags: DirSyncFlags
    max_bytes: int

    OBJECT_SECURITY: ClassVar[DirSyncFlags] = DirSyncFlags.OBJECT_SECURITY
    ANCESTORS_FIRST_ORDER: ClassVar[DirSyncFlags] = DirSyncFlags.ANCESTORS_FIRST_ORDER
    PUBLIC_DATA_ONLY: ClassVar[DirSyncFlags] = DirSyncFlags.PUBLIC_DATA_ONLY
    INCREMENTAL_VALUES: ClassVar[DirSyncFlags] = DirSyncFlags.INCREMENTAL_VALUES

    def __init__(
        self,
        cookie: bytes = b"",
        *,
        flags: int = 0,
        max_bytes: int = 0,
        critical: bool = True,
    ) -> None:
        data = _opt_bytes(cookie, "a DirSync cookie")
        if data is None:
            data = b""
        if isinstance(flags, bool) or not isinstance(flags, int):
            raise TypeError("DirSync flags are an int, not %r" % (flags,))
        if not 0 <= flags <= 0xFFFFFFFF:
            raise ValueError("DirSync flags are 32 bits, not %r" % flags)
        made = DirSyncFlags(flags)
        size = _count(max_bytes, "max_bytes")
        value = _encoded(_ldap.encode_dirsync, flags, size, data)
        _setup(self, self.OID, value, critical, cookie=data, flags=made, max_bytes=size)

    def _args(self) -> dict[str, Any]:
        return {
            "cookie": self.cookie,
            "flags": self.flags,
            "max_bytes": self.max_bytes,
            "critical": self.critical,
        }

    def __repr__(self) -> str:
        return "DirSync(%r, flags=%s, max_bytes=%d, critical=%r)" % (
            self.cookie,
            _flag_names(self.flags, DirSyncFlags, "DirSync."),
            self.max_bytes,
            self.critical,
        )


class ExtendedDN(RequestControl):
    """Active Directory: each entry's DN comes with its GUID and SID in
    front, ``<GUID=...>;<SID=...>;CN=...`` (the SID where the object has
    one). format ``"string"``: the GUID as ``xxxxxxxx-xxxx-...`` and the SID
    as ``S-1-5-...``; ``"hex"``: both as the hex of their bytes."""

    OID = "1.2.840.113556.1.4.529"
    __slots__ = ("format",)
    format: str

    def __init__(self, format: str = "string", *, critical: bool = True) -> None:
        if format not in ("string", "hex"):
            raise ValueError("an extended DN's format is 'string' or 'hex', not %r" % (format,))
        value = bytes([0x30, 0x03, 0x02, 0x01, 1 if format == "string" else 0])
        _setup(self, self.OID, value, critical, format=format)

    def _args(self) -> dict[str, Any]:
        return {"format": self.format, "critical": self.critical}


class DomainScope(RequestControl):
    """Active Directory: the search stays in the domain it starts in (no
    references to other domains)."""

    OID = "1.2.840.113556.1.4.1339"
    __slots__ = ()

    def __init__(self, *, critical: bool = False) -> None:
        _setup(self, self.OID, None, critical)


class PermissiveModify(RequestControl):
    """Active Directory: a modify that adds a value already there, or
    deletes one that is not, succeeds rather than fails."""

    OID = "1.2.840.113556.1.4.1413"
    __slots__ = ()

    def __init__(self, *, critical: bool = False) -> None:
        _setup(self, self.OID, None, critical)


class LazyCommit(RequestControl):
    """Active Directory: the server may answer before the change is
    written to disk (faster bulk writes)."""

    OID = "1.2.840.113556.1.4.619"
    __slots__ = ()

    def __init__(self, *, critical: bool = False) -> None:
        _setup(self, self.OID, None, critical)


class ServerNotification(RequestControl):
    """Active Directory: a search that never ends by itself, giving an
    entry each time one in its scope changes; run it with ``search_iter``
    and leave the loop (or close the iterator) to end it."""

    OID = "1.2.840.113556.1.4.528"
    __slots__ = ()

    def __init__(self, *, critical: bool = True) -> None:
        _setup(self, self.OID, None, critical)


# -- response controls -----------------------------------------------------------


class SortResponse(ResponseControl):
    """The answer to a ServerSideSort: ``result`` is the sort's result code
    (0 when the entries came sorted; e.g. 18, inappropriate matching, when
    an attribute has no ordering rule) and ``attribute`` the attribute the
    server names as the cause, or None."""

    OID = _ldap.CONTROL_SORTRESPONSE
    __slots__ = ("result", "attribute")
    result: int
    attribute: str | None

    @classmethod
    def _decode(cls, oid: str, critical: bool, value: bytes, schema: Schema) -> SortResponse:
        result, attribute = _ldap.decode_sort(value)
        return _response(cls, oid, critical, value, result=result, attribute=attribute)

    @property
    def sorted(self) -> bool:
        """Whether the server sorted the entries."""
        return self.result == 0

    def _fields(self) -> dict[str, Any]:
        return {"result": self.result, "attribute": self.attribute}


class VirtualListViewResponse(ResponseControl):
    """The answer to a VirtualListView: the target's position in the list
    (``target_position``, 1 for the first), the server's count of the
    list's entries (``content_count``), the view's result code
    (``result``, 0 for success) and the ``context`` to send with the next
    window (bytes or None)."""

    OID = _ldap.CONTROL_VLVRESPONSE
    __slots__ = ("target_position", "content_count", "result", "context")
    target_position: int
    content_count: int
    result: int
    context: bytes | None

    @classmethod
    def _decode(
        cls, oid: str, critical: bool, value: bytes, schema: Schema
    ) -> VirtualListViewResponse:
        target, count, result, context = _ldap.decode_vlv(value)
        return _response(
            cls, oid, critical, value, target_position=target, content_count=count,
            result=result, context=context,
        )  # fmt: skip

    def _fields(self) -> dict[str, Any]:
        return {
            "target_position": self.target_position,
            "content_count": self.content_count,
            "result": self.result,
            "context": self.context,
        }


class PagedResultsResponse(ResponseControl):
    """A page's paged results control (RFC 2696): ``cookie`` (b"" after
    the last page) and ``size``, the server's estimate of the entries (0:
    none). A search with ``page_size=`` handles these itself; they appear
    only for a paged control sent as a plain Control."""

    OID = _ldap.CONTROL_PAGEDRESULTS
    __slots__ = ("size", "cookie")
    size: int
    cookie: bytes

    @classmethod
    def _decode(
        cls, oid: str, critical: bool, value: bytes, schema: Schema
    ) -> PagedResultsResponse:
        size, cookie = _ldap.decode_paged(value)
        return _response(cls, oid, critical, value, size=size, cookie=cookie)

    def _fields(self) -> dict[str, Any]:
        return {"size": self.size, "cookie": self.cookie}


class _ReadResponse(ResponseControl):
    __slots__ = ("entry",)
    entry: Entry

    @classmethod
    def _decode(cls, oid: str, critical: bool, value: bytes, schema: Schema) -> _ReadResponse:
        from .entry import Entry  # late: entry imports this module

        dn, attrs = _ldap.decode_read(value)
        return _response(cls, oid, critical, value, entry=Entry(dn, attrs, schema))

    def _fields(self) -> dict[str, Any]:
        return {"entry": self.entry}


class PreReadResponse(_ReadResponse):
    """The entry as it was before the write (``entry``, an Entry whose
    values are decoded by the connection's text/binary rule)."""

    OID = _ldap.CONTROL_PRE_READ
    __slots__ = ()


class PostReadResponse(_ReadResponse):
    """The entry as it is after the write (``entry``)."""

    OID = _ldap.CONTROL_POST_READ
    __slots__ = ()


class PasswordPolicyError(enum.IntEnum):
    """Why a password policy refused (draft-behera-ldap-password-policy)."""

    PASSWORD_EXPIRED = 0
    ACCOUNT_LOCKED = 1
    CHANGE_AFTER_RESET = 2
    PASSWORD_MOD_NOT_ALLOWED = 3
    MUST_SUPPLY_OLD_PASSWORD = 4
    INSUFFICIENT_PASSWORD_QUALITY = 5
    PASSWORD_TOO_SHORT = 6
    PASSWORD_TOO_YOUNG = 7
    PASSWORD_IN_HISTORY = 8
    PASSWORD_TOO_LONG = 9


class PasswordPolicyResponse(ResponseControl):
    """The answer to a PasswordPolicy request: ``time_before_expiration``,
    the seconds until the password expires (a warning), or
    ``grace_authns_remaining``, the grace logins left after it expired
    (each None when not sent), and ``error``, a
    :class:`PasswordPolicyError` (a plain int for a code the draft does not
    name), or None. ``error_text`` is libldap's text for the error."""

    OID = _ldap.CONTROL_PASSWORDPOLICYRESPONSE
    __slots__ = ("time_before_expiration", "grace_authns_remaining", "error", "error_text")
    time_before_expiration: int | None
    grace_authns_remaining: int | None
    error: PasswordPolicyError | int | None
    error_text: str | None

    @classmethod
    def _decode(
        cls, oid: str, critical: bool, value: bytes, schema: Schema
    ) -> PasswordPolicyResponse:
        expire, grace, code, text = _ldap.decode_password_policy(value)
        error: PasswordPolicyError | int | None = code
        if code is not None:
            try:
                error = PasswordPolicyError(code)
            except ValueError:
                pass  # a code the draft does not name: kept as the int
        return _response(
            cls, oid, critical, value, time_before_expiration=expire,
            grace_authns_remaining=grace, error=error, error_text=text,
        )  # fmt: skip

    def _fields(self) -> dict[str, Any]:
        return {
            "time_before_expiration": self.time_before_expiration,
            "grace_authns_remaining": self.grace_authns_remaining,
            "error": self.error,
        }


class DirSyncResponse(ResponseControl):
    """The answer to a DirSync search: ``cookie`` for the next one, and
    ``more``, whether the server has more changes waiting (search again
    with the cookie at once)."""

    OID = _ldap.CONTROL_X_DIRSYNC
    __slots__ = ("more", "cookie")
    more: bool
    cookie: bytes

    @classmethod
    def _decode(cls, oid: str, critical: bool, value: bytes, schema: Schema) -> DirSyncResponse:
        flags, _, cookie = _ldap.decode_dirsync(value)
        return _response(cls, oid, critical, value, more=flags != 0, cookie=cookie)

    def _fields(self) -> dict[str, Any]:
        return {"more": self.more, "cookie": self.cookie}


# Response OID -> the class that decodes it.
_RESPONSES: dict[str, type[ResponseControl]] = {
    cls.OID: cls
    for cls in (
        SortResponse,
        VirtualListViewResponse,
        PagedResultsResponse,
        PreReadResponse,
        PostReadResponse,
        PasswordPolicyResponse,
        DirSyncResponse,
    )
}


class ResponseControls(list[Control]):
    """The response controls of an answer, decoded: a list, with ``get``."""

    __slots__ = ()

    @overload
    def get(self, kind: type[_C]) -> _C | None: ...
    @overload
    def get(self, kind: str) -> Control | None: ...

    def get(self, kind: Any) -> Any:
        """The first control of class kind (e.g. SortResponse), or of OID
        kind (a str), or None when there is none."""
        for control in self:
            if isinstance(kind, str):
                if control.oid == kind:
                    return control
            elif isinstance(control, kind):
                return control
        return None


def _decode_one(raw: Any, schema: Schema) -> Control:
    oid, critical, value = raw
    oid = _text(oid, "an OID")
    critical = bool(critical)
    cls = _RESPONSES.get(oid)
    if cls is None:
        obj = Control.__new__(Control)
        _setup(obj, oid, value, critical)
        return obj
    if value is None:
        raise errors.DecodingError(
            diagnostic="the server's %s control (%s) has no value" % (cls.__name__, oid)
        )
    try:
        return cls._decode(oid, critical, value, schema)
    except _ldap.DECODING_ERROR:
        raise errors.DecodingError(
            diagnostic="the server's %s control (%s) is malformed" % (cls.__name__, oid)
        ) from None


def decode_controls(
    raw: Iterable[RawControl] | None,
    schema: Schema | None = None,
    *,
    skip: str | None = None,
) -> ResponseControls:
    """The control objects of (oid, criticality, value) tuples as ``_ldap``
    gives them; entries (pre/post read) are decoded by schema (None: the
    built-in rule). A value that does not decode raises DecodingError.
    skip: an OID left out (the paging a search handles itself)."""
    if schema is None:
        schema = DEFAULT_SCHEMA
    out = ResponseControls()
    for item in raw or ():
        if isinstance(item, Control):
            out.append(item)
        elif skip is None or item[0] != skip:
            out.append(_decode_one(item, schema))
    return out


def decode_lenient(raw: Iterable[Any] | None) -> ResponseControls:
    """decode_controls for a failure's controls: one that does not decode
    is kept as a plain Control, so the failure itself is what raises."""
    out = ResponseControls()
    for item in raw or ():
        if isinstance(item, Control):
            out.append(item)
            continue
        try:
            out.append(_decode_one(item, DEFAULT_SCHEMA))
        except errors.DecodingError:
            obj = Control.__new__(Control)
            _setup(obj, str(item[0]), item[2], bool(item[1]))
            out.append(obj)
    return out


def request_controls(controls: ControlsArg, paging: bool = False) -> list[RawControl] | None:
    """The (oid, criticality, value) tuples of an operation's controls=
    (control objects, or such tuples as they are). Two controls of one OID
    are refused (a server would refuse the request), and so is a response
    control; with paging, a paged results control of the caller's too."""
    if not controls:
        return None
    if isinstance(controls, Control) or (
        isinstance(controls, tuple) and controls and isinstance(controls[0], str)
    ):
        raise TypeError("controls= takes a list of controls, not one")
    out: list[RawControl] = []
    for control in controls:
        if isinstance(control, ResponseControl):
            raise TypeError("%s is a response control; it cannot be sent" % type(control).__name__)
        if isinstance(control, Control):
            out += control._tuples()
        elif isinstance(control, tuple) and len(control) == 3:
            out.append(control)
        else:
            raise TypeError("a control is a Control object, not %r" % (control,))
    seen: set[str] = set()
    for oid, _, _ in out:
        if oid in seen:
            raise ValueError("two controls of OID %s in one request" % oid)
        seen.add(oid)
    if paging and _ldap.CONTROL_PAGEDRESULTS in seen:
        raise ValueError("page_size= pages the search itself: no paged results control with it")
    return out


def wants_entries(controls: ControlsArg) -> bool:
    """Whether controls ask for entries in the answer (pre/post read)."""
    return any(isinstance(c, _Read) for c in controls or ())


class Result:
    """What a write (add, modify, delete, rename, move) or a bind answered:
    its response controls (``controls``, a :class:`ResponseControls`), and
    shortcuts to those most asked for."""

    __slots__ = ("controls",)
    controls: ResponseControls

    def __init__(self, controls: Iterable[Control] = ()) -> None:
        self.controls = ResponseControls(controls)

    @property
    def pre_read(self) -> Entry | None:
        """The entry before the write (a PreRead control's), or None."""
        found = self.controls.get(PreReadResponse)
        return None if found is None else found.entry

    @property
    def post_read(self) -> Entry | None:
        """The entry after the write (a PostRead control's), or None."""
        found = self.controls.get(PostReadResponse)
        return None if found is None else found.entry

    @property
    def password_policy(self) -> PasswordPolicyResponse | None:
        """The password policy response (to a PasswordPolicy control), or
        None."""
        return self.controls.get(PasswordPolicyResponse)

    def __repr__(self) -> str:
        return "Result(controls=%r)" % (list(self.controls),)
