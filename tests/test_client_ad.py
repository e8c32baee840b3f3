"""ldap_client.ad: Active Directory's value types against tables of known
values and hostile input; range retrieval against scripted answers and a
Samba AD DC with a group larger than one range."""

import asyncio
import datetime
import secrets
import uuid

import fakeserver
import pytest
from fakeserver import result as fake_result

import conftest
import ldap_client
from ldap_client import _ranged, ad

UTC = datetime.timezone.utc
UAC = ad.UserAccountControl

# -- objectGUID --------------------------------------------------------------------

# The user class's schemaIDGUID, in Microsoft's documents both as text and
# as the filter that finds it (the bytes in the order AD stores them).
USER_CLASS_GUID = "bf967aba-0de6-11d0-a285-00aa003049e2"
USER_CLASS_BYTES = bytes.fromhex("ba7a96bfe60dd011a28500aa003049e2")
USER_CLASS_FILTER = r"\ba\7a\96\bf\e6\0d\d0\11\a2\85\00\aa\00\30\49\e2"


@pytest.mark.parametrize(
    "text, data",
    [
        (USER_CLASS_GUID, USER_CLASS_BYTES),
        # Each of the first three fields reversed on its own, the rest kept.
        ("00112233-4455-6677-8899-aabbccddeeff", bytes.fromhex("33221100554477668899aabbccddeeff")),
        ("00000000-0000-0000-0000-000000000000", bytes(16)),
        ("ffffffff-ffff-ffff-ffff-ffffffffffff", b"\xff" * 16),
    ],
)
def test_guid_both_ways(text, data):
    guid = ad.guid_from_bytes(data)
    assert isinstance(guid, uuid.UUID)
    assert str(guid) == text
    assert ad.guid_to_bytes(text) == data
    assert ad.guid_to_bytes(guid) == data
    assert ad.guid_to_bytes(text.upper()) == data
    assert ad.guid_to_bytes("{%s}" % text) == data
    assert ad.guid_from_bytes(bytearray(data)) == guid


@pytest.mark.parametrize("data", [b"", bytes(15), bytes(17), USER_CLASS_BYTES + b"\x00"])
def test_guid_from_bytes_refuses_a_wrong_length(data):
    with pytest.raises(ValueError, match="a GUID is 16 bytes, not %d" % len(data)):
        ad.guid_from_bytes(data)


@pytest.mark.parametrize(
    "text",
    [
        "",
        USER_CLASS_GUID.replace("-", ""),  # uuid.UUID takes it; AD's text has hyphens
        "urn:uuid:" + USER_CLASS_GUID,
        "{" + USER_CLASS_GUID,
        USER_CLASS_GUID + "}",
        USER_CLASS_GUID[:-1],
        USER_CLASS_GUID + "0",
        USER_CLASS_GUID.replace("a", "g"),
        " " + USER_CLASS_GUID,
        USER_CLASS_GUID + "\n",
        "bf967aba-0de6-11d0-a285-00aa003049e\u0662",  # a non-ASCII digit
    ],
)
def test_guid_to_bytes_refuses_other_text(text):
    with pytest.raises(ValueError, match="not a GUID"):
        ad.guid_to_bytes(text)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ad.guid_from_bytes(USER_CLASS_GUID),
        lambda: ad.guid_to_bytes(USER_CLASS_BYTES),
        lambda: ad.guid_to_bytes(None),
    ],
)
def test_guid_wrong_types(call):
    with pytest.raises(TypeError):
        call()


# -- objectSid ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, hex_data",
    [
        ("S-1-5-32-544", "01020000000000052000000020020000"),  # BUILTIN\Administrators
        ("S-1-5-32-545", "01020000000000052000000021020000"),  # BUILTIN\Users
        ("S-1-1-0", "010100000000000100000000"),  # Everyone
        ("S-1-5-18", "010100000000000512000000"),  # Local System
        ("S-1-5-11", "01010000000000050b000000"),  # Authenticated Users
        ("S-1-5", "0100000000000005"),  # no sub-authority
        ("S-1-0", "0100000000000000"),
        (
            "S-1-5-21-2612861691-227496182-695588039-500",
            "010500000000000515000000fb1abd9bf6508f0dc7d47529f4010000",
        ),
        ("S-1-5-4294967295", "0101000000000005ffffffff"),
        ("S-1-4294967295", "01000000ffffffff"),  # the largest authority in decimal
        ("S-1-0x000100000000", "0100000100000000"),  # from 2**32 on in hex
        ("S-1-0xFFFFFFFFFFFF-7", "0101ffffffffffff07000000"),
        ("S-1-5" + "-1" * 15, "010f000000000005" + "01000000" * 15),
    ],
)
def test_sid_both_ways(text, hex_data):
    data = bytes.fromhex(hex_data)
    assert ad.sid_from_bytes(data) == text
    assert ad.sid_to_bytes(text) == data


@pytest.mark.parametrize(
    "text, canonical",
    [
        ("s-1-5-32-544", "S-1-5-32-544"),
        ("S-1-0x5-32-544", "S-1-5-32-544"),
        ("S-1-0X00000000000A", "S-1-10"),
        ("S-1-05-032", "S-1-5-32"),
    ],
)
def test_sid_to_bytes_takes_other_spellings(text, canonical):
    assert ad.sid_from_bytes(ad.sid_to_bytes(text)) == canonical


@pytest.mark.parametrize(
    "hex_data, message",
    [
        ("", "at least 8 bytes, not 0"),
        ("01010000000005", "at least 8 bytes, not 7"),
        ("020100000000000512000000", "revision 2 is unknown"),
        ("000100000000000512000000", "revision 0 is unknown"),
        # The count says more (or fewer) sub-authorities than there are.
        ("010200000000000520000000", "with 2 sub-authorities is 16 bytes, not 12"),
        ("01010000000000052000000020020000", "with 1 sub-authorities is 12 bytes, not 16"),
        ("0101000000000005200000", "with 1 sub-authorities is 12 bytes, not 11"),
        ("010000000000000500", "with 0 sub-authorities is 8 bytes, not 9"),
        ("0110000000000005" + "01000000" * 16, "at most 15 sub-authorities, not 16"),
        ("01ff000000000005", "at most 15 sub-authorities, not 255"),
    ],
)
def test_sid_from_bytes_refuses_malformed(hex_data, message):
    with pytest.raises(ValueError, match=message):
        ad.sid_from_bytes(bytes.fromhex(hex_data))


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "not a SID"),
        ("S-1", "not a SID"),
        ("S-1-", "not a SID"),
        ("S-1-5-", "not a SID"),
        ("S-1-5--32", "not a SID"),
        ("S-2-5-32", "not a SID"),
        ("S-1-5-32-+544", "not a SID"),
        ("S-1-5-32--544", "not a SID"),
        ("S-1-5-32-0x220", "not a SID"),  # only the authority may be hex
        (" S-1-5-32-544", "not a SID"),
        ("S-1-5-32-544\n", "not a SID"),
        ("S-1-5-\u0663\u0662", "not a SID"),  # non-ASCII digits
        ("SID-1-5", "not a SID"),
        ("S-1-0x1000000000000", "not a SID"),  # 13 hex digits
        ("S-1-5-" + "9" * 5000, "not a SID"),  # more digits than int() takes
        ("S-1-" + "1" * 16, "not a SID"),
        ("S-1-281474976710656", "authority 281474976710656 does not fit in 48 bits"),
        ("S-1-5-4294967296", "sub-authority 4294967296 does not fit in 32 bits"),
        ("S-1-5" + "-1" * 16, "at most 15 sub-authorities, not 16"),
    ],
)
def test_sid_to_bytes_refuses_malformed(text, message):
    with pytest.raises(ValueError, match=message):
        ad.sid_to_bytes(text)


def test_sid_wrong_types():
    with pytest.raises(TypeError):
        ad.sid_from_bytes("S-1-5-18")
    with pytest.raises(TypeError):
        ad.sid_to_bytes(b"S-1-5-18")


# -- FILETIME ----------------------------------------------------------------------

UNIX_EPOCH_TICKS = 116444736000000000


@pytest.mark.parametrize(
    "ticks, when",
    [
        (UNIX_EPOCH_TICKS, datetime.datetime(1970, 1, 1, tzinfo=UTC)),
        (132539328000000000, datetime.datetime(2021, 1, 1, tzinfo=UTC)),
        # 2000-02-29, a leap day in a year divisible by 400.
        (125962560000000000, datetime.datetime(2000, 2, 29, tzinfo=UTC)),
        (UNIX_EPOCH_TICKS + 10, datetime.datetime(1970, 1, 1, 0, 0, 0, 1, tzinfo=UTC)),
        (10, datetime.datetime(1601, 1, 1, 0, 0, 0, 1, tzinfo=UTC)),
        (
            2650467743999999990,
            datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
        ),
    ],
)
def test_filetime_both_ways(ticks, when):
    for value in (ticks, b"%d" % ticks, "%d" % ticks):
        got = ad.datetime_from_filetime(value)
        assert got == when
        assert got.tzinfo is UTC
    assert ad.datetime_to_filetime(when) == ticks


def test_filetime_keeps_whole_microseconds_only():
    # 100-ns ticks below a microsecond are cut, never rounded up.
    base = datetime.datetime(1970, 1, 1, tzinfo=UTC)
    assert ad.datetime_from_filetime(UNIX_EPOCH_TICKS + 9) == base
    assert ad.datetime_from_filetime(UNIX_EPOCH_TICKS + 19) == base + datetime.timedelta(
        microseconds=1
    )


@pytest.mark.parametrize("value", [0, b"0", "0", ad.FILETIME_NEVER, b"9223372036854775807"])
def test_filetime_never(value):
    assert ad.datetime_from_filetime(value) is None


def test_filetime_to_never_and_other_zones():
    assert ad.datetime_to_filetime(None) == ad.FILETIME_NEVER == 0x7FFFFFFFFFFFFFFF
    plus_two = datetime.timezone(datetime.timedelta(hours=2))
    assert (
        ad.datetime_to_filetime(datetime.datetime(1970, 1, 1, 2, tzinfo=plus_two))
        == UNIX_EPOCH_TICKS
    )


@pytest.mark.parametrize(
    "value, message",
    [
        (-1, "negative"),
        (b"-1", "negative"),
        (-36000000000, "negative"),  # maxPwdAge's form: an interval
        (ad.FILETIME_NEVER + 1, "does not fit in AD's signed 64 bits"),
        (2**64, "does not fit"),
        (2650467744000000000, "past the year 9999"),
        (b"", "not a FILETIME integer"),
        (b" 0", "not a FILETIME integer"),
        (b"0\n", "not a FILETIME integer"),
        (b"1_000", "not a FILETIME integer"),
        (b"0x10", "not a FILETIME integer"),
        (b"+10", "not a FILETIME integer"),
        ("\u0661\u0662", "not a FILETIME integer"),
        (b"\xff", "not a FILETIME integer"),
        (b"9" * 5000, "not a FILETIME integer"),
    ],
)
def test_datetime_from_filetime_refuses(value, message):
    with pytest.raises(ValueError, match=message):
        ad.datetime_from_filetime(value)


@pytest.mark.parametrize("value", [True, 1.5, None, [0]])
def test_datetime_from_filetime_wrong_types(value):
    with pytest.raises(TypeError):
        ad.datetime_from_filetime(value)


@pytest.mark.parametrize(
    "when, message",
    [
        (datetime.datetime(2024, 1, 1), "timezone-aware"),
        (datetime.datetime(1601, 1, 1, tzinfo=UTC), "not after 1601-01-01"),
        (datetime.datetime(1600, 12, 31, tzinfo=UTC), "not after 1601-01-01"),
    ],
)
def test_datetime_to_filetime_refuses(when, message):
    with pytest.raises(ValueError, match=message):
        ad.datetime_to_filetime(when)
    with pytest.raises(TypeError):
        ad.datetime_to_filetime(datetime.date(2024, 1, 1))


# -- GeneralizedTime ---------------------------------------------------------------


@pytest.mark.parametrize(
    "value, when",
    [
        (b"20270103144401.0Z", datetime.datetime(2027, 1, 3, 14, 44, 1, tzinfo=UTC)),
        ("20240131235959Z", datetime.datetime(2024, 1, 31, 23, 59, 59, tzinfo=UTC)),
        ("20240131235959.5Z", datetime.datetime(2024, 1, 31, 23, 59, 59, 500000, tzinfo=UTC)),
        ("20240131235959,25Z", datetime.datetime(2024, 1, 31, 23, 59, 59, 250000, tzinfo=UTC)),
        (
            "20240131235959.1234567Z",
            datetime.datetime(2024, 1, 31, 23, 59, 59, 123456, tzinfo=UTC),
        ),
        ("202401312359Z", datetime.datetime(2024, 1, 31, 23, 59, tzinfo=UTC)),
        ("2024013123Z", datetime.datetime(2024, 1, 31, 23, tzinfo=UTC)),
        ("2024013112.5Z", datetime.datetime(2024, 1, 31, 12, 30, tzinfo=UTC)),  # of the hour
        ("202401311230.5Z", datetime.datetime(2024, 1, 31, 12, 30, 30, tzinfo=UTC)),
        ("20240101000000+0200", datetime.datetime(2023, 12, 31, 22, tzinfo=UTC)),
        ("2024010100-05", datetime.datetime(2024, 1, 1, 5, tzinfo=UTC)),
        ("20240101000000+02", datetime.datetime(2023, 12, 31, 22, tzinfo=UTC)),
        ("20240101000000-0130", datetime.datetime(2024, 1, 1, 1, 30, tzinfo=UTC)),
        ("20240229120000Z", datetime.datetime(2024, 2, 29, 12, tzinfo=UTC)),
        ("00010101000000Z", datetime.datetime(1, 1, 1, tzinfo=UTC)),
    ],
)
def test_generalized_time_read(value, when):
    got = ad.datetime_from_generalized_time(value)
    assert got == when
    assert got.tzinfo is UTC


@pytest.mark.parametrize(
    "value",
    [
        "",
        "20240131235959",  # no zone
        "20240131235959.0",
        "2024013123595Z",  # an odd digit
        "20240131235959.Z",
        "20241331000000Z",
        "20240230000000Z",
        "20230229000000Z",
        "20240131245959Z",
        "20240131236059Z",
        "20240131235960Z",  # a leap second: datetime has none
        "20240101000000+2400",
        "20240101000000+0060",
        "00000101000000Z",
        "99991231235959-0100",  # past the year 9999 in UTC
        "00010101000000+0100",  # before the year 1 in UTC
        " 20240131235959Z",
        "20240131235959Z\n",
        "2024-01-31T23:59:59Z",
        "2024013123595\u0669Z",
        b"\xff",
    ],
)
def test_generalized_time_refuses(value):
    with pytest.raises(ValueError, match="GeneralizedTime"):
        ad.datetime_from_generalized_time(value)


@pytest.mark.parametrize(
    "when, text",
    [
        (datetime.datetime(2024, 1, 31, 23, 59, 59, 999999, tzinfo=UTC), "20240131235959.0Z"),
        (datetime.datetime(1, 1, 1, tzinfo=UTC), "00010101000000.0Z"),
        (
            datetime.datetime(2024, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=3))),
            "20231231220000.0Z",
        ),
    ],
)
def test_generalized_time_write(when, text):
    assert ad.datetime_to_generalized_time(when) == text
    assert ad.datetime_from_generalized_time(text) == when.replace(microsecond=0)


def test_generalized_time_write_refuses_naive():
    with pytest.raises(ValueError, match="timezone-aware"):
        ad.datetime_to_generalized_time(datetime.datetime(2024, 1, 1))
    with pytest.raises(TypeError):
        ad.datetime_from_generalized_time(20240101000000)


# -- userAccountControl ------------------------------------------------------------

# The flags as Microsoft documents them for userAccountControl.
UAC_TABLE = [
    ("SCRIPT", 0x0001),
    ("ACCOUNTDISABLE", 0x0002),
    ("HOMEDIR_REQUIRED", 0x0008),
    ("LOCKOUT", 0x0010),
    ("PASSWD_NOTREQD", 0x0020),
    ("PASSWD_CANT_CHANGE", 0x0040),
    ("ENCRYPTED_TEXT_PWD_ALLOWED", 0x0080),
    ("TEMP_DUPLICATE_ACCOUNT", 0x0100),
    ("NORMAL_ACCOUNT", 0x0200),
    ("INTERDOMAIN_TRUST_ACCOUNT", 0x0800),
    ("WORKSTATION_TRUST_ACCOUNT", 0x1000),
    ("SERVER_TRUST_ACCOUNT", 0x2000),
    ("DONT_EXPIRE_PASSWORD", 0x10000),
    ("MNS_LOGON_ACCOUNT", 0x20000),
    ("SMARTCARD_REQUIRED", 0x40000),
    ("TRUSTED_FOR_DELEGATION", 0x80000),
    ("NOT_DELEGATED", 0x100000),
    ("USE_DES_KEY_ONLY", 0x200000),
    ("DONT_REQ_PREAUTH", 0x400000),
    ("PASSWORD_EXPIRED", 0x800000),
    ("TRUSTED_TO_AUTH_FOR_DELEGATION", 0x1000000),
    ("NO_AUTH_DATA_REQUIRED", 0x2000000),
    ("PARTIAL_SECRETS_ACCOUNT", 0x4000000),
    ("USE_AES_KEYS", 0x8000000),
]


def test_uac_names_and_values():
    assert [(flag.name, flag.value) for flag in UAC] == UAC_TABLE


@pytest.mark.parametrize(
    "value, flags",
    [
        (b"512", UAC.NORMAL_ACCOUNT),
        (b"514", UAC.NORMAL_ACCOUNT | UAC.ACCOUNTDISABLE),  # krbtgt
        (b"66048", UAC.NORMAL_ACCOUNT | UAC.DONT_EXPIRE_PASSWORD),
        # Guest on a new domain.
        (
            "66082",
            UAC.NORMAL_ACCOUNT | UAC.DONT_EXPIRE_PASSWORD | UAC.PASSWD_NOTREQD | UAC.ACCOUNTDISABLE,
        ),
        (4096, UAC.WORKSTATION_TRUST_ACCOUNT),
        (532480, UAC.SERVER_TRUST_ACCOUNT | UAC.TRUSTED_FOR_DELEGATION),  # a DC
        (b"0", UAC(0)),
    ],
)
def test_uac_read_and_write(value, flags):
    got = UAC.from_ldap(value)
    assert got == flags
    assert type(got) is UAC
    assert got.to_ldap() == b"%d" % int(flags)


def test_uac_keeps_bits_without_a_name():
    got = UAC.from_ldap(b"516")  # 0x4 has no name
    assert got.value == 516
    assert UAC.NORMAL_ACCOUNT in got and UAC.ACCOUNTDISABLE not in got
    assert got.to_ldap() == b"516"
    assert UAC.from_ldap(2**32 - 1).to_ldap() == b"4294967295"


@pytest.mark.parametrize(
    "value, message",
    [
        (b"-1", "not a 32-bit set of flags"),
        (-2147483648, "not a 32-bit set of flags"),
        (2**32, "not a 32-bit set of flags"),
        (b"", "not a userAccountControl integer"),
        (b"512 ", "not a userAccountControl integer"),
        (b"0x200", "not a userAccountControl integer"),
        ("5_12", "not a userAccountControl integer"),
        ("1" * 5000, "not a userAccountControl integer"),
    ],
)
def test_uac_refuses(value, message):
    with pytest.raises(ValueError, match=message):
        UAC.from_ldap(value)


def test_uac_wrong_types():
    for value in (True, 512.0, None):
        with pytest.raises(TypeError):
            UAC.from_ldap(value)


# -- filter values -----------------------------------------------------------------


@pytest.mark.parametrize(
    "data, text",
    [
        (USER_CLASS_BYTES, USER_CLASS_FILTER),
        (b"", ""),
        (b"*()\\\x00", r"\2a\28\29\5c\00"),
        (b"ab", r"\61\62"),
        (
            bytes.fromhex("01020000000000052000000020020000"),
            r"\01\02\00\00\00\00\00\05\20" + r"\00" * 3 + r"\20\02\00\00",
        ),
    ],
)
def test_escape_filter_bytes(data, text):
    assert ad.escape_filter_bytes(data) == text


def test_escape_filter_bytes_wants_bytes():
    with pytest.raises(TypeError):
        ad.escape_filter_bytes("abc")


# -- range retrieval, scripted ---------------------------------------------------------

DN = "CN=g,DC=example,DC=test"


def values(prefix, start, stop):
    return [b"%s%d" % (prefix, i) for i in range(start, stop)]


def drive(attrs, answers, step=None, limit=50):
    """Runs complete_ranges on scripted answers (a list, or a function of the
    request's attribute list); returns (requests made, result)."""
    steps = _ranged.complete_ranges(DN, attrs, step=step)
    requests = []
    try:
        request = next(steps)
        for _ in range(limit):
            assert request[0] == DN
            requests.append(request[1])
            answer = answers(request[1]) if callable(answers) else answers[len(requests) - 1]
            request = steps.send(answer)
    except StopIteration as end:
        return requests, end.value
    raise AssertionError("no end after %d requests: %r" % (limit, requests[-3:]))


def test_nothing_ranged_returns_at_once():
    attrs = {"cn": [b"g"], "CN": [b"h"], "member": values(b"m", 0, 3), "member;x-tag": [b"a"]}
    assert drive(attrs, []) == ([], attrs)


def test_one_attribute_in_parts():
    attrs = {"cn": [b"g"], "member;range=0-1": values(b"m", 0, 2), "sn": [b"s"]}
    answers = [
        {"member;range=2-3": values(b"m", 2, 4)},
        {"member;range=4-*": values(b"m", 4, 5)},
    ]
    requests, result = drive(attrs, answers)
    assert requests == [["member;range=2-*"], ["member;range=4-*"]]
    assert result == {"cn": [b"g"], "member": values(b"m", 0, 5), "sn": [b"s"]}
    assert list(result) == ["cn", "member", "sn"]  # in the ranged key's place
    assert attrs["member;range=0-1"] == values(b"m", 0, 2)  # the caller's dict untouched


def test_first_part_already_last():
    attrs = {"member;range=0-*": values(b"m", 0, 3)}
    assert drive(attrs, []) == ([], {"member": values(b"m", 0, 3)})


def test_several_ranged_attributes_in_one_entry():
    attrs = {
        "member;range=0-1": values(b"m", 0, 2),
        "cn": [b"g"],
        "memberOf;range=0-0": values(b"o", 0, 1),
        "description;range=0-*": [b"d"],
    }
    answers = [
        {"member;range=2-3": values(b"m", 2, 4), "memberOf;range=1-*": values(b"o", 1, 2)},
        {"member;range=4-*": values(b"m", 4, 6)},
    ]
    requests, result = drive(attrs, answers)
    assert requests == [["member;range=2-*", "memberOf;range=1-*"], ["member;range=4-*"]]
    assert result == {
        "member": values(b"m", 0, 6),
        "cn": [b"g"],
        "memberOf": values(b"o", 0, 2),
        "description": [b"d"],
    }


def test_server_shrinks_and_grows_its_step():
    attrs = {"member;range=0-1499": values(b"m", 0, 1500)}
    answers = [
        {"member;range=1500-1999": values(b"m", 1500, 2000)},
        {"member;range=2000-2000": values(b"m", 2000, 2001)},
        {"member;range=2001-4000": values(b"m", 2001, 4001)},
        {"member;range=4001-*": []},  # asked past the end: an empty last part
    ]
    requests, result = drive(attrs, answers)
    assert requests == [
        ["member;range=1500-*"],
        ["member;range=2000-*"],
        ["member;range=2001-*"],
        ["member;range=4001-*"],
    ]
    assert result == {"member": values(b"m", 0, 4001)}


def test_step_asks_for_bounded_ranges():
    attrs = {"member;range=0-2": values(b"m", 0, 3)}
    answers = [
        {"member;range=3-6": values(b"m", 3, 7)},
        {"member;range=7-8": values(b"m", 7, 9)},  # fewer than asked
        {"member;range=9-*": values(b"m", 9, 10)},
    ]
    requests, result = drive(attrs, answers, step=4)
    assert requests == [["member;range=3-6"], ["member;range=7-10"], ["member;range=9-12"]]
    assert result == {"member": values(b"m", 0, 10)}


def test_option_case_and_name_case():
    attrs = {"member;Range=0-1": values(b"m", 0, 2)}
    answers = [{"MEMBER;RANGE=2-*": values(b"m", 2, 3)}]
    requests, result = drive(attrs, answers)
    assert requests == [["member;range=2-*"]]
    assert result == {"member": values(b"m", 0, 3)}


def test_other_options_stay_with_the_name():
    attrs = {"userCertificate;binary;range=0-0": [b"c0"]}
    answers = [{"userCertificate;binary;range=1-*": [b"c1"]}]
    requests, result = drive(attrs, answers)
    assert requests == [["userCertificate;binary;range=1-*"]]
    assert result == {"userCertificate;binary": [b"c0", b"c1"]}


def test_attribute_deleted_meanwhile():
    attrs = {
        "cn": [b"g"],
        "member;range=0-1": values(b"m", 0, 2),
        "memberOf;range=0-0": values(b"o", 0, 1),
    }
    answers = [
        {"memberOf;range=1-1": values(b"o", 1, 2)},  # member is gone
        {},  # and memberOf too
    ]
    requests, result = drive(attrs, answers)
    assert requests == [["member;range=2-*", "memberOf;range=1-*"], ["memberOf;range=2-*"]]
    assert result == {"cn": [b"g"]}


def test_server_that_ignores_the_range_sends_every_value():
    attrs = {"member;range=0-1": values(b"m", 0, 2)}
    answers = [{"member": values(b"m", 0, 5), "cn": [b"unasked"]}]
    assert drive(attrs, answers)[1] == {"member": values(b"m", 0, 5)}


@pytest.mark.parametrize(
    "answer, message",
    [
        # The same part again: asked from 2, it begins at 0.
        ({"member;range=0-1": values(b"m", 0, 2)}, "asked .* for member;range=2-"),
        ({"member;range=3-*": [b"x"]}, "asked .* for member;range=2-"),
        # Ranges that bring nothing and do not end.
        ({"member;range=2-1": []}, "does not advance"),
        ({"member;range=2-5": []}, "does not advance"),
        ({"member;range=2-x": [b"x"]}, "malformed range option"),
        ({"member;range=2-": [b"x"]}, "malformed range option"),
        ({"member;range=-2-*": [b"x"]}, "malformed range option"),
        ({"member;range=2-*;range=2-*": [b"x"]}, "malformed range option"),
        ({"member;range=2-*": [b"x"], "Member;range=2-*": [b"y"]}, "comes twice"),
        ({"member": [b"x"], "member;range=2-*": [b"y"]}, "comes twice"),
    ],
)
def test_answers_that_cannot_go_on(ldap_module, answer, message):
    attrs = {"member;range=0-1": values(b"m", 0, 2)}
    with pytest.raises(ldap_module.PROTOCOL_ERROR, match=message) as info:
        drive(attrs, [answer])
    assert info.value.args[0]["info"].startswith("range retrieval: ")


def test_a_server_that_repeats_itself_ends_in_an_error(ldap_module):
    # Whatever is asked, the first part again: an error, not an endless loop.
    attrs = {"member;range=0-1": values(b"m", 0, 2)}
    with pytest.raises(ldap_module.PROTOCOL_ERROR):
        drive(attrs, lambda request: dict(attrs))


def test_a_server_that_advances_by_nothing_ends_in_an_error(ldap_module):
    attrs = {"member;range=0-1": values(b"m", 0, 2)}

    def answer(request):
        low = int(request[0].split("=")[1].split("-")[0])
        return {"member;range=%d-%d" % (low, low + 10): []}

    with pytest.raises(ldap_module.PROTOCOL_ERROR, match="does not advance"):
        drive(attrs, answer)


@pytest.mark.parametrize(
    "attrs, error, message",
    [
        ({"member;range=1500-*": [b"x"]}, ValueError, "does not begin at the first value"),
        ({"member;range=0-1": []}, "PROTOCOL_ERROR", "does not advance"),
        ({"member;range=0-a": [b"x"]}, "PROTOCOL_ERROR", "malformed range option"),
        ({"member": [b"x"], "Member;range=0-1": [b"y"]}, "PROTOCOL_ERROR", "comes twice"),
        ({"member;range=0-1": [b"y"], "member": [b"x"]}, "PROTOCOL_ERROR", "comes twice"),
        ({"member;range=0-0": [b"y"], "member;range=1-1": [b"x"]}, "PROTOCOL_ERROR", "twice"),
    ],
)
def test_first_answers_that_cannot_go_on(ldap_module, attrs, error, message):
    if error == "PROTOCOL_ERROR":
        error = ldap_module.PROTOCOL_ERROR
    with pytest.raises(error, match=message):
        drive(attrs, [])


@pytest.mark.parametrize("step", [0, -1, True, 1.5])
def test_step_must_be_positive(step):
    with pytest.raises(ValueError, match="step must be a positive int"):
        drive({"member;range=0-1": [b"a", b"b"]}, [], step=step)


def test_has_ranges():
    assert _ranged.has_ranges({"cn": [b"x"], "member;range=0-1": [b"a", b"b"]})
    assert not _ranged.has_ranges({"cn": [b"x"], "member;range=0-*": [b"a"]})
    assert not _ranged.has_ranges({"member": [b"a"]})


# -- range retrieval in ldap_client's searches, against a scripted DC ------------------

GROUP = "cn=g,o=t"
GROUP_SIZE = 7
MAX_RANGE = 3  # the scripted DC's MaxValRange


def requested_attrs(req):
    """The attribute list of a SearchRequest (after base, scope, deref,
    limits, typesOnly and the filter)."""
    rest = req.body
    for _ in range(7):
        _, _, rest = fakeserver._read_element(rest)
    _, attrs, _ = fakeserver._read_element(rest)
    names = []
    while attrs:
        _, name, attrs = fakeserver._read_element(attrs)
        names.append(name.decode())
    return names


def ranged_part(low, high):
    """member;range=low-high as the scripted DC answers it: at most
    MAX_RANGE values, the last part ending in *."""
    high = min(high, low + MAX_RANGE - 1, GROUP_SIZE - 1)
    last = high == GROUP_SIZE - 1
    name = "member;range=%d-%s" % (low, "*" if last else high)
    return {name: values(b"m", low, high + 1)}


class ScriptedDC:
    """A server whose group cn=g,o=t has more members than it sends at
    once, as AD answers: a one-level search of o=t finds cn=a, the group and
    cn=z; a base search of the group for member;range=L-H (or L-*) gets the
    part from L. broken(request) may answer the group's searches instead."""

    def __init__(self, broken=None):
        self.broken = broken
        self.server = fakeserver.ScriptedServer(self.respond)
        self.asked = []  # the attribute lists of the searches of the group

    def respond(self, req):
        if req.op != 0x63:
            return [fake_result(req, 0)]
        if req.dn == "o=t":
            return [
                fakeserver.search_entry("cn=a,o=t", {"cn": [b"a"]}),
                fakeserver.search_entry(GROUP, {"cn": [b"g"], **ranged_part(0, GROUP_SIZE)}),
                fakeserver.search_entry("cn=z,o=t", {"cn": [b"z"]}),
                fake_result(req, 0),
            ]
        asked = requested_attrs(req)
        if not asked:  # all of them: AD sends the first part of member
            return [
                fakeserver.search_entry(GROUP, {"cn": [b"g"], **ranged_part(0, GROUP_SIZE)}),
                fake_result(req, 0),
            ]
        self.asked.append(asked)
        if self.broken is not None:
            return self.broken(req)
        attrs = {"cn": [b"g"]} if "cn" in asked else {}
        for name in asked:
            low, _, high = name.partition(";range=")[2].partition("-")
            if not low:
                attrs.update(ranged_part(0, GROUP_SIZE))
            else:
                attrs.update(ranged_part(int(low), GROUP_SIZE if high == "*" else int(high)))
        return [fakeserver.search_entry(GROUP, attrs), fake_result(req, 0)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.close()


@pytest.fixture(params=["sync", "async"])
def client_driver(request):
    """test_client_ops's driver: connect(uri, **keywords) -> an ldap_client
    Connection, or an AsyncConnection whose methods are plain calls."""
    from test_client_ops import Driver

    driver = Driver(request.param)
    yield driver
    driver.close()


@pytest.fixture
def client(client_driver):
    """connect(uri) -> a connection to a scripted server (no schema)."""
    return lambda uri: client_driver.connect(uri, schema=False, timeout=30)


MEMBERS_WHOLE = [m.decode() for m in values(b"m", 0, GROUP_SIZE)]

SEARCHES = {
    "search": lambda conn, **kw: conn.search("o=t", scope="one", **kw),
    "search_iter": lambda conn, **kw: list(conn.search_iter("o=t", scope="one", **kw)),
    "get": lambda conn, **kw: [conn.get(GROUP, **kw)],
}


@pytest.mark.parametrize("how", SEARCHES)
def test_searches_complete_ranged_attributes(client, how):
    with ScriptedDC() as dc:
        found = SEARCHES[how](client(dc.server.url))
    group = [entry for entry in found if entry.dn == GROUP][0]
    assert group["member"] == MEMBERS_WHOLE  # in the server's order
    assert list(group) == ["cn", "member"]
    assert group.raw["MEMBER"] == values(b"m", 0, GROUP_SIZE)
    assert dc.asked == [["member;range=3-*"], ["member;range=6-*"]]
    if how != "get":
        assert [entry.dn for entry in found] == ["cn=a,o=t", GROUP, "cn=z,o=t"]


@pytest.mark.parametrize("how", SEARCHES)
def test_range_step_and_ranges_off(client, how):
    with ScriptedDC() as dc:
        conn = client(dc.server.url)
        found = SEARCHES[how](conn, range_step=2)
        stepped = dc.asked[:]
        plain = SEARCHES[how](conn, ranges=False)
    assert [e for e in found if e.dn == GROUP][0]["member"] == MEMBERS_WHOLE
    assert stepped == [["member;range=3-4"], ["member;range=5-6"]]
    group = [e for e in plain if e.dn == GROUP][0]
    assert list(group) == ["cn", "member;range=0-2"]
    assert group["member;range=0-2"] == MEMBERS_WHOLE[:3]
    assert dc.asked == stepped  # nothing asked with ranges off


@pytest.mark.parametrize("how", SEARCHES)
@pytest.mark.parametrize("step", [0, -1, True, 1.5])
def test_range_step_must_be_positive(client, how, step):
    with ScriptedDC() as dc:
        conn = client(dc.server.url)
        with pytest.raises(ValueError, match="range_step must be a positive int"):
            SEARCHES[how](conn, range_step=step)
    assert dc.asked == []


def test_range_searches_repeat_the_controls_that_decide_the_values(client):
    from ldap_client.controls import ExtendedDN, ServerSideSort, ShowDeleted

    with ScriptedDC() as dc:
        conn = client(dc.server.url)
        controls = [ServerSideSort("cn", critical=False), ExtendedDN(), ShowDeleted()]
        [_, group, _] = conn.search("o=t", scope="one", controls=controls)
        assert group["member"] == MEMBERS_WHOLE
        follow_ups = [r for r in dc.server.requests if r.dn == GROUP]
    assert len(follow_ups) == 2
    for request in follow_ups:  # the sort is for the whole search only
        assert sorted(oid for oid, _, _ in request.controls) == sorted(
            [ExtendedDN.OID, ShowDeleted.OID]
        )


def test_a_part_asked_for_by_its_range_is_left_as_it_came(client):
    with ScriptedDC() as dc:
        entry = client(dc.server.url).get(GROUP, ["member;range=3-*"])
    assert dict(entry.raw) == {"member;range=3-5": values(b"m", 3, 6)}
    assert dc.asked == [["member;range=3-*"]]


BROKEN = [
    # The first part again, whatever was asked: it would never end.
    (
        "same part",
        lambda req: [
            fakeserver.search_entry(GROUP, ranged_part(0, GROUP_SIZE)),
            fake_result(req, 0),
        ],
        "ProtocolError",
        "range retrieval: asked",
    ),
    (
        "refused",
        lambda req: [fake_result(req, 50, text="not you")],
        "InsufficientAccess",
        "not you",
    ),
]


@pytest.mark.parametrize("how", SEARCHES)
@pytest.mark.parametrize("broken", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_failure_to_complete_raises_an_ldap_client_error(ldap_module, client, how, broken):
    _, answer, name, text = broken
    with ScriptedDC(answer) as dc:
        conn = client(dc.server.url)
        with pytest.raises(ldap_client.LDAPError) as info:
            SEARCHES[how](conn)
        assert conn.whoami() is None  # the connection goes on
    error = info.value
    assert type(error) is getattr(ldap_client, name)
    assert isinstance(error, ldap_module.LDAPError)
    assert error.dn == GROUP
    assert text in str(error)


def test_a_failure_to_complete_ends_a_streaming_search(client):
    with ScriptedDC(BROKEN[1][1]) as dc:
        it = client(dc.server.url).search_iter("o=t", scope="one")
        assert next(it).dn == "cn=a,o=t"
        with pytest.raises(ldap_client.InsufficientAccess):
            next(it)
        with pytest.raises(StopIteration):
            next(it)


# -- against a Samba AD DC -------------------------------------------------------------

# More than twice Samba's range step (MaxValRange, 1500 by default) ...
MEMBERS = 3200
# ... though Samba 4.17 limits no answer unless asked for a range: the tests
# ask for the first part themselves, as AD answers a plain request.
FIRST = "member;range=0-1499"


def _tls_options(ldap_module, dc):
    return [(ldap_module.OPT_X_TLS_CACERTFILE, dc.tls_ca.cert_path)]


def _admin(ldap_module, dc):
    l = ldap_module.initialize(dc.ldaps_uri, _tls_options(ldap_module, dc))
    l.simple_bind_s(dc.admin_dn, dc.admin_password)
    return l


class BigGroup:
    """An OU of the DC with MEMBERS contacts and a group of all of them."""

    def __init__(self, dc, ou, group, members, user):
        self.dc = dc
        self.ou = ou
        self.dn = group
        self.members = members
        self.user = user  # (dn, attributes written)


@pytest.fixture(scope="module")
def big_group(ldap_module):
    """A DC of this module's own, thrown away with all it holds at the end
    (deleting thousands of linked entries takes the DC far longer than
    starting one from the run's provisioned domain)."""
    conftest._need_samba()
    import sambatest

    with sambatest.SambaServer() as dc:
        l = _admin(ldap_module, dc)
        ou = "OU=ranged,%s" % dc.base_dn
        l.add_s(ou, [("objectClass", [b"organizationalUnit"])])
        # Contacts, not users: no account to make, so thousands are added
        # in seconds; asynchronous adds, a window of them in flight at once.
        members = ["CN=c%04d,%s" % (i, ou) for i in range(MEMBERS)]
        window = []
        for dn in members:
            window.append(l.add(dn, [("objectClass", [b"contact"])]))
            if len(window) == 200:
                for msgid in window:
                    l.result(msgid)
                window = []
        for msgid in window:
            l.result(msgid)
        group = "CN=big,%s" % ou
        l.add_s(group, [("objectClass", [b"group"]), ("member", [m.encode() for m in members])])
        user = ("CN=u1,%s" % ou, _user_attrs())
        l.add_s(user[0], [(name, [value]) for name, value in user[1].items()])
        l.unbind_s()
        yield BigGroup(dc, ou, group, members, user)


def _user_attrs():
    return {
        "objectClass": b"user",
        "sAMAccountName": b"ranged-" + secrets.token_hex(4).encode(),
        # No password yet: AD takes the account only disabled.
        "userAccountControl": (UAC.NORMAL_ACCOUNT | UAC.ACCOUNTDISABLE).to_ldap(),
        "accountExpires": b"%d"
        % ad.datetime_to_filetime(datetime.datetime(2031, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)),
    }


@pytest.fixture
def dc_admin(ldap_module, big_group):
    l = _admin(ldap_module, big_group.dc)
    yield l
    l.unbind_s()


def _first_part(l, ldap_module, group):
    [(dn, attrs)] = l.search_s(group.dn, ldap_module.SCOPE_BASE, "(objectClass=*)", [FIRST, "cn"])
    assert len(attrs[FIRST]) == 1500
    return dn, attrs


def _same_members(got, group):
    assert len(got) == len(group.members)  # no value twice
    assert {m.decode().lower() for m in got} == {m.lower() for m in group.members}


class Searches:
    """A connection that notes the attribute lists of its searches."""

    def __init__(self, l):
        self.l = l
        self.asked = []

    def search_s(self, base, scope, filterstr, attrlist):
        self.asked.append(attrlist)
        return self.l.search_s(base, scope, filterstr, attrlist)


@pytest.mark.realms
@pytest.mark.parametrize(
    "step, asked",
    [
        (None, [["member;range=1500-*"]]),
        (1000, [["member;range=1500-2499"], ["member;range=2500-3499"]]),
        # Up to the last value: the DC answers member;range=1500-*.
        (1700, [["member;range=1500-3199"]]),
    ],
)
def test_fetch_ranges_sync(ldap_module, dc_admin, big_group, step, asked):
    dn, attrs = _first_part(dc_admin, ldap_module, big_group)
    searches = Searches(dc_admin)
    got = _ranged.fetch_ranges(searches, dn, attrs, step=step)
    assert searches.asked == asked
    assert sorted(got) == ["cn", "member"]
    assert got["cn"] == [b"big"]
    _same_members(got["member"], big_group)


@pytest.mark.realms
def test_fetch_ranges_one_value_at_a_time(ldap_module, dc_admin, big_group):
    first = "member;range=0-%d" % (MEMBERS - 6)
    [(dn, attrs)] = dc_admin.search_s(
        big_group.dn, ldap_module.SCOPE_BASE, "(objectClass=*)", [first]
    )
    searches = Searches(dc_admin)
    got = _ranged.fetch_ranges(searches, dn, attrs, step=1)
    assert searches.asked == [["member;range=%d-%d" % (i, i)] for i in range(MEMBERS - 5, MEMBERS)]
    _same_members(got["member"], big_group)


@pytest.mark.realms
@pytest.mark.parametrize("step", [None, 1000])
def test_fetch_ranges_async(ldap_module, big_group, step):
    import ldap_asyncio

    dc = big_group.dc

    async def main():
        conn = await ldap_asyncio.AsyncConnection.connect(
            dc.ldaps_uri, _tls_options(ldap_module, dc)
        )
        async with conn:
            await conn.simple_bind(dc.admin_dn, dc.admin_password)
            [(dn, attrs)] = await conn.search(
                big_group.dn, ldap_module.SCOPE_BASE, "(objectClass=*)", [FIRST]
            )
            assert len(attrs[FIRST]) == 1500
            return await _ranged.fetch_ranges_async(conn, dn, attrs, step=step)

    got = asyncio.run(asyncio.wait_for(main(), 120))
    assert list(got) == ["member"]
    _same_members(got["member"], big_group)


@pytest.mark.realms
def test_fetch_ranges_of_an_attribute_deleted_meanwhile(ldap_module, dc_admin, big_group):
    # The DC's answer for an attribute with no values left: it is left out.
    user, _ = big_group.user
    attrs = {"description;range=0-0": [b"gone"]}
    assert _ranged.fetch_ranges(dc_admin, user, attrs) == {}


@pytest.mark.realms
def test_dc_guid_and_sid_as_the_dc_writes_them(ldap_module, dc_admin, big_group):
    # The extended-DN control (string form) has the DC write the entry's
    # GUID and SID as text in its DN: <GUID=...>;<SID=...>;CN=...
    control = ("1.2.840.113556.1.4.529", False, bytes.fromhex("3003020101"))
    _, [(dn, attrs)], _, _ = dc_admin.search_ext_s(
        big_group.dn,
        ldap_module.SCOPE_BASE,
        "(objectClass=*)",
        ["objectGUID", "objectSid"],
        serverctrls=[control],
    )
    guid_part, sid_part, _ = dn.split(";", 2)
    guid = ad.guid_from_bytes(attrs["objectGUID"][0])
    assert guid_part == "<GUID=%s>" % guid
    assert sid_part == "<SID=%s>" % ad.sid_from_bytes(attrs["objectSid"][0])
    assert ad.guid_to_bytes(guid_part[6:-1]) == attrs["objectGUID"][0]
    assert ad.sid_to_bytes(sid_part[5:-1]) == attrs["objectSid"][0]
    # The escaped binary values find the entry again.
    for name in ("objectGUID", "objectSid"):
        found = dc_admin.search_s(
            big_group.dc.base_dn,
            ldap_module.SCOPE_SUBTREE,
            "(%s=%s)" % (name, ad.escape_filter_bytes(attrs[name][0])),
            ["cn"],
        )
        assert [entry[0].lower() for entry in found if entry[0]] == [big_group.dn.lower()]


@pytest.mark.realms
def test_dc_well_known_values(ldap_module, dc_admin, big_group):
    dc = big_group.dc

    def read(dn, names):
        return dc_admin.search_s(dn, ldap_module.SCOPE_BASE, "(objectClass=*)", names)[0][1]

    builtin = read("CN=Administrators,CN=Builtin," + dc.base_dn, ["objectSid"])
    assert ad.sid_from_bytes(builtin["objectSid"][0]) == "S-1-5-32-544"
    admin = read(dc.admin_dn, ["objectSid", "userAccountControl", "pwdLastSet", "whenCreated"])
    assert ad.sid_from_bytes(admin["objectSid"][0]).startswith("S-1-5-21-")
    assert ad.sid_from_bytes(admin["objectSid"][0]).endswith("-500")
    assert UAC.NORMAL_ACCOUNT in UAC.from_ldap(admin["userAccountControl"][0])
    # Both times were set when the domain was made: the same day, at least.
    set_at = ad.datetime_from_filetime(admin["pwdLastSet"][0])
    created = ad.datetime_from_generalized_time(admin["whenCreated"][0])
    assert abs(set_at - created) < datetime.timedelta(days=1)
    guest = read("CN=Guest,CN=Users," + dc.base_dn, ["userAccountControl", "lastLogon"])
    assert UAC.ACCOUNTDISABLE in UAC.from_ldap(guest["userAccountControl"][0])
    assert ad.datetime_from_filetime(guest["lastLogon"][0]) is None


@pytest.mark.realms
def test_dc_reads_back_what_was_written(ldap_module, dc_admin, big_group):
    dn, written = big_group.user
    attrs = dc_admin.search_s(
        dn,
        ldap_module.SCOPE_BASE,
        "(objectClass=*)",
        ["userAccountControl", "accountExpires", "whenCreated", "whenChanged"],
    )[0][1]
    assert UAC.from_ldap(attrs["userAccountControl"][0]) == UAC.from_ldap(
        written["userAccountControl"]
    )
    assert ad.datetime_from_filetime(attrs["accountExpires"][0]) == datetime.datetime(
        2031, 5, 6, 7, 8, 9, 123456, tzinfo=UTC
    )
    created = ad.datetime_from_generalized_time(attrs["whenCreated"][0])
    assert abs(created - datetime.datetime.now(UTC)) < datetime.timedelta(days=1)
    # whenChanged in a filter, written back in AD's form.
    since = ad.datetime_to_generalized_time(created)
    found = dc_admin.search_s(
        big_group.ou, ldap_module.SCOPE_ONELEVEL, "(&(cn=u1)(whenChanged>=%s))" % since, ["cn"]
    )
    assert [entry[0] for entry in found if entry[0]] == [dn]


@pytest.fixture
def dc_client(client_driver, big_group):
    """connect() -> an ldap_client connection to the DC, bound as its
    Administrator over ldaps."""
    dc = big_group.dc
    return lambda: client_driver.connect(
        dc.ldaps_uri,
        bind_dn=dc.admin_dn,
        password=dc.admin_password,
        ca_file=dc.tls_ca.cert_path,
        timeout=60,
    )


@pytest.mark.realms
@pytest.mark.parametrize("step", [None, 1000])
def test_client_searches_complete_the_dcs_ranges(dc_client, big_group, step):
    conn = dc_client()
    [group] = conn.search(big_group.dn, attrs=[FIRST, "cn"], scope="base", range_step=step)
    assert sorted(group) == ["cn", "member"]
    _same_members(group.raw["member"], big_group)
    assert all(isinstance(m, str) for m in group["member"])
    entry = conn.get(big_group.dn, [FIRST], range_step=step)
    _same_members(entry.raw["member"], big_group)
    [part] = conn.search(big_group.dn, attrs=[FIRST], scope="base", ranges=False)
    assert len(part[FIRST]) == 1500


@pytest.mark.realms
def test_client_stream_completes_the_group_among_its_members(dc_client, big_group):
    # The group's other searches run while the one-level search is in
    # flight: the entries after it still come, each once.
    conn = dc_client()
    seen = []
    for entry in conn.search_iter(big_group.ou, "(objectClass=*)", [FIRST, "cn"], scope="one"):
        seen.append(entry.dn.lower())
        if entry.dn.lower() == big_group.dn.lower():
            assert sorted(entry) == ["cn", "member"]
            _same_members(entry.raw["member"], big_group)
        else:
            assert list(entry) == ["cn"]
    expected = [m.lower() for m in big_group.members] + [
        big_group.dn.lower(),
        big_group.user[0].lower(),
    ]
    assert sorted(seen) == sorted(expected)


@pytest.mark.realms
@pytest.mark.parametrize("form", ["string", "hex"])
def test_client_completes_the_ranges_of_an_extended_dn(dc_client, big_group, form):
    # With the extended-DN control the entry's DN has its GUID and SID in
    # front (<GUID=...>;<SID=...>;CN=...), which the DC takes as no base;
    # its values too, in every part.
    from ldap_client.controls import ExtendedDN

    conn = dc_client()
    [group] = conn.search(
        big_group.dn, attrs=[FIRST], scope="base", controls=[ExtendedDN(form)], range_step=1000
    )
    assert group.dn.startswith("<GUID=") and group.dn.lower().endswith(big_group.dn.lower())
    # Every part asked with the control: each value in the extended form.
    members = group.raw["member"]
    assert all(m.startswith(b"<GUID=") for m in members)
    _same_members([m.rsplit(b">;", 1)[1] for m in members], big_group)
