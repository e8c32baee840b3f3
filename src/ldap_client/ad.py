"""Active Directory's own value types, read from and written to LDAP values.

Every function is strict: a value that is not of the form AD gives or takes
raises ValueError (TypeError for an argument of the wrong type), with a text
that says what was wrong, never a half-converted result.

Reading a value, and writing one:

- objectGUID: ``guid_from_bytes`` (a uuid.UUID), ``guid_to_bytes``;
- objectSid, tokenGroups, ...: ``sid_from_bytes`` (``"S-1-5-21-..."``),
  ``sid_to_bytes``;
- pwdLastSet, lastLogonTimestamp, accountExpires, badPasswordTime, ...:
  ``datetime_from_filetime`` (None for "never"), ``datetime_to_filetime``;
- whenCreated, whenChanged: ``datetime_from_generalized_time``,
  ``datetime_to_generalized_time``;
- userAccountControl: ``UserAccountControl.from_ldap``, ``.to_ldap()``.

A binary value (a GUID or SID) goes into a search filter with every byte
escaped as ``\\XX``: escape_filter_bytes does that, so
``"(objectGUID=%s)" % escape_filter_bytes(guid_to_bytes(guid))`` finds an
entry by its GUID.
"""

from __future__ import annotations

import datetime
import enum
import re
import uuid
from typing import Union

__all__ = [
    "FILETIME_NEVER",
    "UserAccountControl",
    "datetime_from_filetime",
    "datetime_from_generalized_time",
    "datetime_to_filetime",
    "datetime_to_generalized_time",
    "escape_filter_bytes",
    "guid_from_bytes",
    "guid_to_bytes",
    "sid_from_bytes",
    "sid_to_bytes",
]

_Value = Union[bytes, str]

# -- objectGUID -----------------------------------------------------------------

# The canonical text, with or without the braces that some AD tools show.
_GUID_TEXT = re.compile(
    r"\{?([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\}?"
)


def guid_from_bytes(data: bytes) -> uuid.UUID:
    """The GUID of a 16-byte objectGUID value.

    AD stores a GUID in Microsoft's mixed byte order: the first three
    fields little-endian, the last two as they are written. ``str()`` of
    the result is the text AD shows, ``xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx``
    in lower case; bytes of any other length raise ValueError.
    """
    data = _binary(data, "a GUID")
    if len(data) != 16:
        raise ValueError("a GUID is 16 bytes, not %d" % len(data))
    return uuid.UUID(bytes_le=data)


def guid_to_bytes(guid: uuid.UUID | str) -> bytes:
    """The 16-byte objectGUID value of a GUID: a uuid.UUID, or its text
    ``xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx`` (hex digits of either case,
    optionally in braces ``{...}``). Other text raises ValueError."""
    if isinstance(guid, uuid.UUID):
        return guid.bytes_le
    if not isinstance(guid, str):
        raise TypeError("a GUID must be a uuid.UUID or str, not %s" % type(guid).__name__)
    match = _GUID_TEXT.fullmatch(guid)
    if match is None or (guid.startswith("{") != guid.endswith("}")):
        raise ValueError(
            "not a GUID: %r (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in hex)" % guid
        )
    return uuid.UUID(match.group(1)).bytes_le


# -- objectSid --------------------------------------------------------------------

_SID_MAX_SUB_AUTHORITIES = 15
# Digits bounded: 15 hold any 48-bit authority, 10 any 32-bit sub-authority.
_SID_TEXT = re.compile(r"[Ss]-1-(0[xX][0-9a-fA-F]{1,12}|[0-9]{1,15})((?:-[0-9]{1,10})*)")


def sid_from_bytes(data: bytes) -> str:
    """The text form ``S-1-5-21-...`` of a binary SID (objectSid,
    tokenGroups, ...).

    The binary form is a revision byte (1), the count of sub-authorities
    (0 to 15), a 48-bit big-endian identifier authority and that many
    32-bit little-endian sub-authorities. An authority of 2**32 or more is
    written in hex (``S-1-0x...``), as Windows writes it. A revision other
    than 1, a count above 15 or a length that does not match the count
    raises ValueError.
    """
    data = _binary(data, "a SID")
    if len(data) < 8:
        raise ValueError("a SID is at least 8 bytes, not %d" % len(data))
    revision, count = data[0], data[1]
    if revision != 1:
        raise ValueError("SID revision %d is unknown (AD's SIDs are revision 1)" % revision)
    if count > _SID_MAX_SUB_AUTHORITIES:
        raise ValueError(
            "a SID has at most %d sub-authorities, not %d" % (_SID_MAX_SUB_AUTHORITIES, count)
        )
    if len(data) != 8 + 4 * count:
        raise ValueError(
            "a SID with %d sub-authorities is %d bytes, not %d" % (count, 8 + 4 * count, len(data))
        )
    authority = int.from_bytes(data[2:8], "big")
    parts = ["S-1", "%d" % authority if authority < 1 << 32 else "0x%012X" % authority]
    for at in range(8, len(data), 4):
        parts.append("%d" % int.from_bytes(data[at : at + 4], "little"))
    return "-".join(parts)


def sid_to_bytes(sid: str) -> bytes:
    """The binary form of a SID given as text, ``S-1-5-32-544``: revision
    1, an identifier authority below 2**48 (decimal, or hex as ``0x...``)
    and 0 to 15 sub-authorities below 2**32. Anything else raises
    ValueError."""
    if not isinstance(sid, str):
        raise TypeError("a SID must be str, not %s" % type(sid).__name__)
    match = _SID_TEXT.fullmatch(sid)
    if match is None:
        raise ValueError("not a SID: %r (expected S-1-<authority>-<sub-authority>...)" % sid)
    text = match.group(1)
    authority = int(text, 16) if text[:2] in ("0x", "0X") else int(text)
    if authority >= 1 << 48:
        raise ValueError("SID identifier authority %s does not fit in 48 bits" % text)
    subs = [int(part) for part in match.group(2).split("-")[1:]]
    if len(subs) > _SID_MAX_SUB_AUTHORITIES:
        raise ValueError(
            "a SID has at most %d sub-authorities, not %d" % (_SID_MAX_SUB_AUTHORITIES, len(subs))
        )
    for sub in subs:
        if sub >= 1 << 32:
            raise ValueError("SID sub-authority %d does not fit in 32 bits" % sub)
    return (
        bytes([1, len(subs)])
        + authority.to_bytes(6, "big")
        + b"".join(sub.to_bytes(4, "little") for sub in subs)
    )


# -- FILETIME: pwdLastSet, lastLogonTimestamp, accountExpires, ... ----------------

FILETIME_NEVER = 0x7FFFFFFFFFFFFFFF
"""The largest FILETIME: accountExpires holds it (or 0) for "never"."""

_EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
_INTEGER = re.compile(r"-?[0-9]{1,20}")  # 20 digits hold any 64-bit number


def datetime_from_filetime(value: int | _Value) -> datetime.datetime | None:
    """The UTC time of a FILETIME attribute (pwdLastSet, lastLogon,
    lastLogonTimestamp, badPasswordTime, lockoutTime, accountExpires, ...),
    or None for "never".

    value: the attribute's value as it comes (the decimal text, bytes or
    str) or as an int: a count of 100-nanosecond intervals since
    1601-01-01 00:00 UTC. 0 and FILETIME_NEVER (0x7FFFFFFFFFFFFFFF) give
    None: AD writes them where the time was never set (a user who never
    logged on, an account that never expires, and a pwdLastSet of 0, which
    means the password must be changed at the next logon). The result is
    a timezone-aware datetime in UTC, cut to whole microseconds (datetime's
    resolution). A negative value (the intervals of maxPwdAge or
    lockoutDuration are negative: they are durations, not times), one past
    FILETIME_NEVER, one past the year 9999 and text that is not a decimal
    integer raise ValueError.
    """
    ticks = _ticks(value)
    if ticks in (0, FILETIME_NEVER):
        return None
    if ticks < 0:
        raise ValueError("FILETIME %d is negative: not a point in time" % ticks)
    if ticks > FILETIME_NEVER:
        raise ValueError("FILETIME %d does not fit in AD's signed 64 bits" % ticks)
    try:
        return _EPOCH_1601 + datetime.timedelta(microseconds=ticks // 10)
    except OverflowError:
        raise ValueError("FILETIME %d lies past the year 9999" % ticks) from None


def datetime_to_filetime(when: datetime.datetime | None) -> int:
    """The FILETIME integer of a timezone-aware datetime (100-nanosecond
    intervals since 1601-01-01 00:00 UTC), for accountExpires and the like;
    None gives FILETIME_NEVER. Write it as its decimal text
    (``str(n).encode()``).

    A naive datetime raises ValueError (AD's times are UTC: say which zone
    it is in), as does a time that is not after 1601-01-01 00:00 UTC, since
    0 reads back as "never". pwdLastSet takes only 0 (must change at the
    next logon) and -1 (set to now): write those numbers as they are.
    """
    if when is None:
        return FILETIME_NEVER
    delta = _aware(when, "a FILETIME") - _EPOCH_1601
    if delta <= datetime.timedelta(0):
        raise ValueError(
            "%s is not after 1601-01-01 00:00 UTC, where FILETIME starts" % when.isoformat()
        )
    return (delta // datetime.timedelta(microseconds=1)) * 10


def _ticks(value: int | _Value) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, bytes, str)):
        raise TypeError("a FILETIME must be an int, bytes or str, not %s" % type(value).__name__)
    if isinstance(value, int):
        return value
    text = value.decode("ascii", "replace") if isinstance(value, bytes) else value
    if _INTEGER.fullmatch(text) is None:
        raise ValueError("not a FILETIME integer: %r" % value)
    return int(text)


# -- GeneralizedTime: whenCreated, whenChanged, ... -------------------------------

# RFC 4517's GeneralizedTime: minutes and seconds may be left out, a
# fraction belongs to the last unit given, and a zone (Z or an offset) is
# required here, since a time without one has no fixed meaning.
_GENERALIZED_TIME = re.compile(
    r"(?P<date>[0-9]{10})(?:(?P<minute>[0-9]{2})(?P<second>[0-9]{2})?)?"
    r"(?:[.,](?P<fraction>[0-9]+))?"
    r"(?P<zone>Z|[+-][0-9]{2}(?:[0-9]{2})?)"
)


def datetime_from_generalized_time(value: _Value) -> datetime.datetime:
    """The UTC time of a GeneralizedTime value, as AD gives whenCreated and
    whenChanged (``20240131235959.0Z``).

    Accepted: ``YYYYMMDDHH[MM[SS]][.fraction](Z|+hh[mm]|-hh[mm])``, as RFC
    4517 allows, the fraction being of the last unit given. The result is
    timezone-aware, in UTC, cut to whole microseconds. A value with no
    zone, a field out of range (a month 13, a leap second 60) or any other
    text raises ValueError.
    """
    if isinstance(value, bytes):
        text = value.decode("ascii", "replace")
    elif isinstance(value, str):
        text = value
    else:
        raise TypeError("a GeneralizedTime must be bytes or str, not %s" % type(value).__name__)
    match = _GENERALIZED_TIME.fullmatch(text)
    if match is None:
        raise ValueError(
            "not a GeneralizedTime: %r (expected YYYYMMDDHHMMSS[.f]Z or with an offset)" % value
        )
    date, minute, second = match.group("date", "minute", "second")
    zone = match.group("zone")
    try:
        offset = datetime.timedelta(0)
        if zone != "Z":
            hours, minutes = int(zone[1:3]), int(zone[3:5] or 0)
            if hours > 23 or minutes > 59:
                raise ValueError("offset out of range")
            offset = datetime.timedelta(hours=hours, minutes=minutes)
            if zone[0] == "-":
                offset = -offset
        when = datetime.datetime(
            int(date[0:4]),
            int(date[4:6]),
            int(date[6:8]),
            int(date[8:10]),
            int(minute or 0),
            int(second or 0),
            tzinfo=datetime.timezone(offset),
        )
    except ValueError as exc:
        raise ValueError("not a GeneralizedTime: %r (%s)" % (value, exc)) from None
    fraction = match.group("fraction")
    if fraction is not None:
        unit = 1 if second else 60 if minute else 3600  # seconds of the last unit
        # Whole microseconds, cut (not rounded) as the FILETIME conversion does.
        micro = int(fraction) * unit * 10**6 // 10 ** len(fraction)
        when += datetime.timedelta(microseconds=micro)
    try:
        return when.astimezone(datetime.timezone.utc)
    except OverflowError:
        raise ValueError("GeneralizedTime %r lies outside years 1 to 9999" % value) from None


def datetime_to_generalized_time(when: datetime.datetime) -> str:
    """The GeneralizedTime text of a timezone-aware datetime in AD's form,
    ``YYYYMMDDHHMMSS.0Z`` in UTC, for a filter such as
    ``(whenChanged>=20240101000000.0Z)``. AD keeps these times to the
    second: microseconds are dropped. A naive datetime raises ValueError."""
    utc = _aware(when, "a GeneralizedTime").astimezone(datetime.timezone.utc)
    return "%04d%02d%02d%02d%02d%02d.0Z" % (
        utc.year,
        utc.month,
        utc.day,
        utc.hour,
        utc.minute,
        utc.second,
    )


def _aware(when: datetime.datetime, what: str) -> datetime.datetime:
    if not isinstance(when, datetime.datetime):
        raise TypeError("%s needs a datetime, not %s" % (what, type(when).__name__))
    if when.utcoffset() is None:
        raise ValueError(
            "%s needs a timezone-aware datetime (AD's times are UTC), not the naive %s"
            % (what, when.isoformat())
        )
    return when


# -- userAccountControl -----------------------------------------------------------


class UserAccountControl(enum.IntFlag):
    """The bits of userAccountControl, by the names AD documents for them.

    ``UserAccountControl.from_ldap(attrs["userAccountControl"][0])`` reads
    the attribute; ``flags.to_ldap()`` gives the value to write. A bit
    with no name here is kept (as the int value), not dropped.
    ``UserAccountControl.ACCOUNTDISABLE in flags`` tests a bit. LOCKOUT
    and PASSWORD_EXPIRED are not kept in the attribute: AD computes them in
    msDS-User-Account-Control-Computed.
    """

    SCRIPT = 0x0001
    ACCOUNTDISABLE = 0x0002
    HOMEDIR_REQUIRED = 0x0008
    LOCKOUT = 0x0010
    PASSWD_NOTREQD = 0x0020
    PASSWD_CANT_CHANGE = 0x0040
    ENCRYPTED_TEXT_PWD_ALLOWED = 0x0080
    TEMP_DUPLICATE_ACCOUNT = 0x0100
    NORMAL_ACCOUNT = 0x0200
    INTERDOMAIN_TRUST_ACCOUNT = 0x0800
    WORKSTATION_TRUST_ACCOUNT = 0x1000
    SERVER_TRUST_ACCOUNT = 0x2000
    DONT_EXPIRE_PASSWORD = 0x10000
    MNS_LOGON_ACCOUNT = 0x20000
    SMARTCARD_REQUIRED = 0x40000
    TRUSTED_FOR_DELEGATION = 0x80000
    NOT_DELEGATED = 0x100000
    USE_DES_KEY_ONLY = 0x200000
    DONT_REQ_PREAUTH = 0x400000
    PASSWORD_EXPIRED = 0x800000
    TRUSTED_TO_AUTH_FOR_DELEGATION = 0x1000000
    NO_AUTH_DATA_REQUIRED = 0x2000000
    PARTIAL_SECRETS_ACCOUNT = 0x4000000
    USE_AES_KEYS = 0x8000000

    @classmethod
    def from_ldap(cls, value: int | _Value) -> UserAccountControl:
        """The flags of a userAccountControl value: its decimal text (bytes
        or str) or an int, 0 to 2**32 - 1. A negative number, one of more
        than 32 bits or text that is not a decimal integer raises
        ValueError."""
        if isinstance(value, bool) or not isinstance(value, (int, bytes, str)):
            raise TypeError(
                "userAccountControl must be an int, bytes or str, not %s" % type(value).__name__
            )
        if isinstance(value, int):
            number = value
        else:
            text = value.decode("ascii", "replace") if isinstance(value, bytes) else value
            if _INTEGER.fullmatch(text) is None:
                raise ValueError("not a userAccountControl integer: %r" % value)
            number = int(text)
        if not 0 <= number < 1 << 32:
            raise ValueError("userAccountControl %d is not a 32-bit set of flags" % number)
        return cls(number)

    def to_ldap(self) -> bytes:
        """The value to write: the decimal text, as bytes."""
        return b"%d" % self.value


# -- filters --------------------------------------------------------------------


def escape_filter_bytes(data: bytes) -> str:
    """A binary value as a search filter's assertion value: every byte as
    ``\\XX`` (two lower-case hex digits), the form AD matches a GUID or SID
    against, e.g. ``"(objectSid=%s)" % escape_filter_bytes(sid_to_bytes(sid))``.
    """
    data = _binary(data, "a filter value")
    return "".join("\\%02x" % byte for byte in data)


def _binary(data: bytes, what: str) -> bytes:
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    if not isinstance(data, bytes):
        raise TypeError("%s must be bytes, not %s" % (what, type(data).__name__))
    return data
