"""The exceptions of ldap_client: one class per LDAP result code.

Every class derives from :class:`LDAPError` and also from the ``_ldap``
class of the same code, so ``except _ldap.NO_SUCH_OBJECT`` catches
:class:`NoSuchObject` too. Each carries what the server said:

- ``code``: the result code (an int; the client-side codes are 81 to 91);
- ``matched``: the part of the DN the server found (``""`` when none);
- ``diagnostic``: the server's diagnostic message (``""`` when none);
- ``controls``: the response's controls, decoded (a
  :class:`~ldap_client.controls.ResponseControls` list; ``args[0]["ctrls"]``
  keeps the ``(oid, criticality, value)`` tuples of an ``_ldap`` failure);
- ``referrals``: a referral's URLs;
- ``entries``: the :class:`~ldap_client.Entry` objects that a failed search
  had received before it failed (a size limit, a time limit);
- ``dn``: the DN the operation was about, when known.

``str(error)`` reads e.g. ``No such object: cn=x,dc=example,dc=com (matched
dc=example,dc=com)``, then the server's diagnostic.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Optional

import _ldap

if TYPE_CHECKING:
    from .controls import Control as ControlObject
    from .controls import ResponseControls
    from .entry import Entry

__all__ = ["LDAPError"]

Control = tuple[str, bool, Optional[bytes]]


class LDAPError(_ldap.LDAPError):
    """The base of every error of ldap_client (and an ``_ldap.LDAPError``)."""

    #: The LDAP result code of the class (0 for errors without one).
    code: int = 0
    #: The text of the result code, as libldap names it.
    description: str = "LDAP error"

    def __init__(
        self,
        description: str | None = None,
        *,
        dn: str | None = None,
        matched: str = "",
        diagnostic: str = "",
        controls: Sequence[Control | ControlObject] | None = None,
        referrals: list[str] | None = None,
        entries: list[Entry] | None = None,
        errno: int | None = None,
    ) -> None:
        desc = description or type(self).description
        info: dict[str, Any] = {"desc": desc}
        if matched:
            info["matched"] = matched
        if diagnostic:
            info["info"] = diagnostic
        # args[0] is the dict the _ldap classes carry, so code written for
        # them (e.args[0]["desc"]) keeps working.
        super().__init__(info)
        self.description = desc
        self.dn = dn
        self.matched = matched
        self.diagnostic = diagnostic
        self.controls: ResponseControls = _response_controls(controls)
        self.referrals: list[str] = list(referrals or ())
        self.entries: list[Entry] = list(entries or ())
        self.errno = errno

    def __str__(self) -> str:
        text = self.description
        if self.dn:
            text += ": " + self.dn
        if self.matched:
            text += " (matched %s)" % self.matched
        if self.diagnostic:
            text += ": " + self.diagnostic if not self.dn else "; " + self.diagnostic
        if self.referrals:
            text += " (referred to %s)" % ", ".join(self.referrals)
        return text

    def __repr__(self) -> str:
        return "%s(%r)" % (type(self).__name__, str(self))

    def __reduce__(self) -> Any:
        state = dict(self.__dict__)
        return (_rebuild, (type(self), self.description), state)


_decode_lenient: Any = None


def _response_controls(controls: Sequence[Any] | None) -> ResponseControls:
    global _decode_lenient
    if _decode_lenient is None:
        from .controls import decode_lenient  # late: controls raises these errors

        _decode_lenient = decode_lenient
    return _decode_lenient(controls)  # type: ignore[no-any-return]


def _rebuild(cls: type[LDAPError], description: str) -> LDAPError:
    return cls(description)


# (code, _ldap class name, our name, description). The numbers are RFC 4511's
# (and RFC 3909's, 4370's, 4528's); the client-side codes keep the classic
# numbering _ldap uses (81 to 91).
_TABLE: list[tuple[int, str, str, str]] = [
    (1, "OPERATIONS_ERROR", "OperationsError", "Operations error"),
    (2, "PROTOCOL_ERROR", "ProtocolError", "Protocol error"),
    (3, "TIMELIMIT_EXCEEDED", "TimeLimitExceeded", "Time limit exceeded"),
    (4, "SIZELIMIT_EXCEEDED", "SizeLimitExceeded", "Size limit exceeded"),
    (5, "COMPARE_FALSE", "CompareFalse", "Compare false"),
    (6, "COMPARE_TRUE", "CompareTrue", "Compare true"),
    (7, "STRONG_AUTH_NOT_SUPPORTED", "AuthMethodNotSupported", "Auth method not supported"),
    (8, "STRONG_AUTH_REQUIRED", "StrongerAuthRequired", "Strong(er) authentication required"),
    (9, "PARTIAL_RESULTS", "PartialResults", "Partial results and referral received"),
    (10, "REFERRAL", "Referral", "Referral"),
    (11, "ADMINLIMIT_EXCEEDED", "AdminLimitExceeded", "Administrative limit exceeded"),
    (
        12,
        "UNAVAILABLE_CRITICAL_EXTENSION",
        "UnavailableCriticalExtension",
        "Critical extension is unavailable",
    ),
    (13, "CONFIDENTIALITY_REQUIRED", "ConfidentialityRequired", "Confidentiality required"),
    (14, "SASL_BIND_IN_PROGRESS", "SaslBindInProgress", "SASL bind in progress"),
    (16, "NO_SUCH_ATTRIBUTE", "NoSuchAttribute", "No such attribute"),
    (17, "UNDEFINED_TYPE", "UndefinedAttributeType", "Undefined attribute type"),
    (18, "INAPPROPRIATE_MATCHING", "InappropriateMatching", "Inappropriate matching"),
    (19, "CONSTRAINT_VIOLATION", "ConstraintViolation", "Constraint violation"),
    (20, "TYPE_OR_VALUE_EXISTS", "AttributeOrValueExists", "Type or value exists"),
    (21, "INVALID_SYNTAX", "InvalidAttributeSyntax", "Invalid syntax"),
    (32, "NO_SUCH_OBJECT", "NoSuchObject", "No such object"),
    (33, "ALIAS_PROBLEM", "AliasProblem", "Alias problem"),
    (34, "INVALID_DN_SYNTAX", "InvalidDNSyntax", "Invalid DN syntax"),
    (35, "IS_LEAF", "IsLeaf", "Entry is a leaf"),
    (36, "ALIAS_DEREF_PROBLEM", "AliasDereferencingProblem", "Alias dereferencing problem"),
    (48, "INAPPROPRIATE_AUTH", "InappropriateAuthentication", "Inappropriate authentication"),
    (49, "INVALID_CREDENTIALS", "InvalidCredentials", "Invalid credentials"),
    (50, "INSUFFICIENT_ACCESS", "InsufficientAccess", "Insufficient access"),
    (51, "BUSY", "Busy", "Server is busy"),
    (52, "UNAVAILABLE", "Unavailable", "Server is unavailable"),
    (53, "UNWILLING_TO_PERFORM", "UnwillingToPerform", "Server is unwilling to perform"),
    (54, "LOOP_DETECT", "LoopDetected", "Loop detected"),
    (64, "NAMING_VIOLATION", "NamingViolation", "Naming violation"),
    (65, "OBJECT_CLASS_VIOLATION", "ObjectClassViolation", "Object class violation"),
    (66, "NOT_ALLOWED_ON_NONLEAF", "NotAllowedOnNonLeaf", "Operation not allowed on non-leaf"),
    (67, "NOT_ALLOWED_ON_RDN", "NotAllowedOnRDN", "Operation not allowed on RDN"),
    (68, "ALREADY_EXISTS", "AlreadyExists", "Already exists"),
    (69, "NO_OBJECT_CLASS_MODS", "ObjectClassModsProhibited", "Cannot modify object class"),
    (70, "RESULTS_TOO_LARGE", "ResultsTooLarge", "Results too large"),
    (71, "AFFECTS_MULTIPLE_DSAS", "AffectsMultipleDSAs", "Operation affects multiple DSAs"),
    (80, "OTHER", "OtherError", "Other (e.g., implementation specific) error"),
    (81, "SERVER_DOWN", "ServerDown", "Can't contact LDAP server"),
    (82, "LOCAL_ERROR", "LocalError", "Local error"),
    (83, "ENCODING_ERROR", "EncodingError", "Encoding error"),
    (84, "DECODING_ERROR", "DecodingError", "Decoding error"),
    (85, "TIMEOUT", "Timeout", "Timed out"),
    (86, "AUTH_UNKNOWN", "AuthUnknown", "Unknown authentication method"),
    (87, "FILTER_ERROR", "FilterError", "Bad search filter"),
    (88, "USER_CANCELLED", "UserCancelled", "User cancelled operation"),
    (89, "PARAM_ERROR", "ParamError", "Bad parameter to an ldap routine"),
    (90, "NO_MEMORY", "NoMemory", "Out of memory"),
    (118, "CANCELLED", "Cancelled", "Cancelled"),
    (119, "NO_SUCH_OPERATION", "NoSuchOperation", "No Operation to Cancel"),
    (120, "TOO_LATE", "TooLate", "Too Late to Cancel"),
    (121, "CANNOT_CANCEL", "CannotCancel", "Cannot Cancel"),
    (122, "ASSERTION_FAILED", "AssertionFailed", "Assertion Failed"),
    (
        123,
        "PROXIED_AUTHORIZATION_DENIED",
        "ProxiedAuthorizationDenied",
        "Proxied Authorization Denied",
    ),
]

# _ldap class -> ours, and code -> ours.
_BY_LDAP_CLASS: dict[type, type[LDAPError]] = {}
BY_CODE: dict[int, type[LDAPError]] = {}


def _make_classes() -> None:
    module = globals()
    for code, ldap_name, name, description in _TABLE:
        base = getattr(_ldap, ldap_name)
        doc = "Result code %d, %s (also an ``_ldap.%s``)." % (code, description, ldap_name)
        cls = type(
            name,
            (LDAPError, base),
            {"__doc__": doc, "__module__": __name__, "code": code, "description": description},
        )
        module[name] = cls
        _BY_LDAP_CLASS[base] = cls
        BY_CODE[code] = cls


_make_classes()
__all__ += [row[2] for row in _TABLE]

if TYPE_CHECKING:
    # The classes made from _TABLE, spelled out for type checkers.
    class OperationsError(LDAPError, _ldap.OPERATIONS_ERROR): ...

    class ProtocolError(LDAPError, _ldap.PROTOCOL_ERROR): ...

    class TimeLimitExceeded(LDAPError, _ldap.TIMELIMIT_EXCEEDED): ...

    class SizeLimitExceeded(LDAPError, _ldap.SIZELIMIT_EXCEEDED): ...

    class CompareFalse(LDAPError, _ldap.COMPARE_FALSE): ...

    class CompareTrue(LDAPError, _ldap.COMPARE_TRUE): ...

    class AuthMethodNotSupported(LDAPError, _ldap.STRONG_AUTH_NOT_SUPPORTED): ...

    class StrongerAuthRequired(LDAPError, _ldap.STRONG_AUTH_REQUIRED): ...

    class PartialResults(LDAPError, _ldap.PARTIAL_RESULTS): ...

    class Referral(LDAPError, _ldap.REFERRAL): ...

    class AdminLimitExceeded(LDAPError, _ldap.ADMINLIMIT_EXCEEDED): ...

    class UnavailableCriticalExtension(LDAPError, _ldap.UNAVAILABLE_CRITICAL_EXTENSION): ...

    class ConfidentialityRequired(LDAPError, _ldap.CONFIDENTIALITY_REQUIRED): ...

    class SaslBindInProgress(LDAPError, _ldap.SASL_BIND_IN_PROGRESS): ...

    class NoSuchAttribute(LDAPError, _ldap.NO_SUCH_ATTRIBUTE): ...

    class UndefinedAttributeType(LDAPError, _ldap.UNDEFINED_TYPE): ...

    class InappropriateMatching(LDAPError, _ldap.INAPPROPRIATE_MATCHING): ...

    class ConstraintViolation(LDAPError, _ldap.CONSTRAINT_VIOLATION): ...

    class AttributeOrValueExists(LDAPError, _ldap.TYPE_OR_VALUE_EXISTS): ...

    class InvalidAttributeSyntax(LDAPError, _ldap.INVALID_SYNTAX): ...

    class NoSuchObject(LDAPError, _ldap.NO_SUCH_OBJECT): ...

    class AliasProblem(LDAPError, _ldap.ALIAS_PROBLEM): ...

    class InvalidDNSyntax(LDAPError, _ldap.INVALID_DN_SYNTAX): ...

    class IsLeaf(LDAPError, _ldap.IS_LEAF): ...

    class AliasDereferencingProblem(LDAPError, _ldap.ALIAS_DEREF_PROBLEM): ...

    class InappropriateAuthentication(LDAPError, _ldap.INAPPROPRIATE_AUTH): ...

    class InvalidCredentials(LDAPError, _ldap.INVALID_CREDENTIALS): ...

    class InsufficientAccess(LDAPError, _ldap.INSUFFICIENT_ACCESS): ...

    class Busy(LDAPError, _ldap.BUSY): ...

    class Unavailable(LDAPError, _ldap.UNAVAILABLE): ...

    class UnwillingToPerform(LDAPError, _ldap.UNWILLING_TO_PERFORM): ...

    class LoopDetected(LDAPError, _ldap.LOOP_DETECT): ...

    class NamingViolation(LDAPError, _ldap.NAMING_VIOLATION): ...

    class ObjectClassViolation(LDAPError, _ldap.OBJECT_CLASS_VIOLATION): ...

    class NotAllowedOnNonLeaf(LDAPError, _ldap.NOT_ALLOWED_ON_NONLEAF): ...

    class NotAllowedOnRDN(LDAPError, _ldap.NOT_ALLOWED_ON_RDN): ...

    class AlreadyExists(LDAPError, _ldap.ALREADY_EXISTS): ...

    class ObjectClassModsProhibited(LDAPError, _ldap.NO_OBJECT_CLASS_MODS): ...

    class ResultsTooLarge(LDAPError, _ldap.RESULTS_TOO_LARGE): ...

    class AffectsMultipleDSAs(LDAPError, _ldap.AFFECTS_MULTIPLE_DSAS): ...

    class OtherError(LDAPError, _ldap.OTHER): ...

    class ServerDown(LDAPError, _ldap.SERVER_DOWN): ...

    class LocalError(LDAPError, _ldap.LOCAL_ERROR): ...

    class EncodingError(LDAPError, _ldap.ENCODING_ERROR): ...

    class DecodingError(LDAPError, _ldap.DECODING_ERROR): ...

    class Timeout(LDAPError, _ldap.TIMEOUT): ...

    class AuthUnknown(LDAPError, _ldap.AUTH_UNKNOWN): ...

    class FilterError(LDAPError, _ldap.FILTER_ERROR): ...

    class UserCancelled(LDAPError, _ldap.USER_CANCELLED): ...

    class ParamError(LDAPError, _ldap.PARAM_ERROR): ...

    class NoMemory(LDAPError, _ldap.NO_MEMORY): ...

    class Cancelled(LDAPError, _ldap.CANCELLED): ...

    class NoSuchOperation(LDAPError, _ldap.NO_SUCH_OPERATION): ...

    class TooLate(LDAPError, _ldap.TOO_LATE): ...

    class CannotCancel(LDAPError, _ldap.CANNOT_CANCEL): ...

    class AssertionFailed(LDAPError, _ldap.ASSERTION_FAILED): ...

    class ProxiedAuthorizationDenied(LDAPError, _ldap.PROXIED_AUTHORIZATION_DENIED): ...

    # The same names as __all__ gets above, for type checkers (which do not
    # run the table), so that ``ldap_client.NoSuchObject`` is known to them.
    __all__ += [
        "OperationsError",
        "ProtocolError",
        "TimeLimitExceeded",
        "SizeLimitExceeded",
        "CompareFalse",
        "CompareTrue",
        "AuthMethodNotSupported",
        "StrongerAuthRequired",
        "PartialResults",
        "Referral",
        "AdminLimitExceeded",
        "UnavailableCriticalExtension",
        "ConfidentialityRequired",
        "SaslBindInProgress",
        "NoSuchAttribute",
        "UndefinedAttributeType",
        "InappropriateMatching",
        "ConstraintViolation",
        "AttributeOrValueExists",
        "InvalidAttributeSyntax",
        "NoSuchObject",
        "AliasProblem",
        "InvalidDNSyntax",
        "IsLeaf",
        "AliasDereferencingProblem",
        "InappropriateAuthentication",
        "InvalidCredentials",
        "InsufficientAccess",
        "Busy",
        "Unavailable",
        "UnwillingToPerform",
        "LoopDetected",
        "NamingViolation",
        "ObjectClassViolation",
        "NotAllowedOnNonLeaf",
        "NotAllowedOnRDN",
        "AlreadyExists",
        "ObjectClassModsProhibited",
        "ResultsTooLarge",
        "AffectsMultipleDSAs",
        "OtherError",
        "ServerDown",
        "LocalError",
        "EncodingError",
        "DecodingError",
        "Timeout",
        "AuthUnknown",
        "FilterError",
        "UserCancelled",
        "ParamError",
        "NoMemory",
        "Cancelled",
        "NoSuchOperation",
        "TooLate",
        "CannotCancel",
        "AssertionFailed",
        "ProxiedAuthorizationDenied",
    ]


def translate(
    exc: BaseException,
    *,
    dn: str | None = None,
    entries: list[Entry] | None = None,
) -> LDAPError:
    """Our exception for an ``_ldap`` one (an LDAPError of ours is given
    back as it is, its dn filled in when it had none). ``entries``: what a
    failed search had received, when the caller collected them itself."""
    if isinstance(exc, LDAPError):
        if dn is not None and exc.dn is None:
            exc.dn = dn
        return exc
    cls: type[LDAPError] = _BY_LDAP_CLASS.get(type(exc), LDAPError)
    info: Any = exc.args[0] if exc.args else None
    if isinstance(info, dict):
        if entries is None and info.get("entries"):
            from .entry import entries_from  # late: entry imports nothing of this

            entries = entries_from(info["entries"], None)[0]
        return cls(
            str(info.get("desc") or cls.description),
            dn=dn,
            matched=_text(info.get("matched")),
            diagnostic=_text(info.get("info")),
            controls=info.get("ctrls"),
            referrals=info.get("referrals"),
            entries=entries,
        )
    if len(exc.args) == 2 and isinstance(exc.args[0], int):
        # (errno, text): a connect that failed in the system.
        return cls(cls.description, dn=dn, diagnostic=str(exc.args[1]), errno=exc.args[0])
    text = str(info) if info is not None else ""
    return cls(text or cls.description, dn=dn, entries=entries)


def _text(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)
