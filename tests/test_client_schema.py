"""ldap_client tells text from binary values by the server's own schema:
attribute types of a test slapd's schema file, and the Samba AD DC's
published schema; sync and async from one table."""

import pytest
from test_client_ops import Driver

from ldap_testserver.server import SCHEMAS

ldap_client = pytest.importorskip("ldap_client")

# Attribute types in OpenLDAP's experimental arc, unknown to the built-in
# rule: what they decode to can only come from the server's schema.
OCTET = "1.3.6.1.4.1.1466.115.121.1.40"
DIRECTORY_STRING = "1.3.6.1.4.1.1466.115.121.1.15"
IA5 = "1.3.6.1.4.1.1466.115.121.1.26"
JPEG = "1.3.6.1.4.1.1466.115.121.1.28"
ARC = "1.3.6.1.4.1.4203.666.11.77"

TYPES = {
    # name: (definition after the OID, binary?)
    "testBlob": ("NAME 'testBlob' SYNTAX %s" % OCTET, True),
    "testPicture": ("NAME ( 'testPicture' 'testPic' ) SYNTAX %s" % JPEG, True),
    # No SYNTAX of its own: it is the supertype's.
    "testSubBlob": ("NAME 'testSubBlob' SUP testBlob", True),
    "testText": ("NAME 'testText' EQUALITY caseIgnoreMatch SYNTAX %s" % DIRECTORY_STRING, False),
    "testMail": ("NAME 'testMail' EQUALITY caseIgnoreIA5Match SYNTAX %s" % IA5, False),
    # A built-in binary name would go the other way, were it not this
    # server's text type: none is free, so a text subtype of a text type.
    "testSubText": ("NAME 'testSubText' SUP testText", False),
}


def schema_file(path):
    lines = [
        "attributetype ( %s.%d %s )" % (ARC, i + 1, definition)
        for i, (definition, _) in enumerate(TYPES.values())
    ]
    lines.append(
        "objectclass ( %s.100 NAME 'testHolder' AUXILIARY MAY ( %s ) )" % (ARC, " $ ".join(TYPES))
    )
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture(params=["sync", "async"])
def driver(request):
    d = Driver(request.param)
    yield d
    d.close()


@pytest.fixture
def custom_slapd(make_slapd, tmp_path):
    return make_slapd(schemas=SCHEMAS + (schema_file(tmp_path / "test.schema"),))


# Values that are valid UTF-8 on purpose: a binary one must stay bytes
# because the schema says so, not because it fails to decode.
VALUES = {name: ("v-%s-é" % name).encode() for name in TYPES}
VALUES["testMail"] = b"holder@example.com"  # IA5: ASCII only
HOLDER = "cn=holder,dc=example,dc=com"


def test_custom_types_decode_by_the_servers_schema(driver, custom_slapd):
    conn = driver.connect(
        custom_slapd.uri, bind_dn=custom_slapd.root_dn, password=custom_slapd.root_pw, timeout=30
    )
    attrs = {"objectClass": ["device", "testHolder"], "cn": "holder"}
    attrs.update(VALUES)
    conn.add(HOLDER, attrs)
    schema = conn.schema()
    assert schema.from_server
    entry = conn.get(HOLDER, list(TYPES) + ["testPic"])
    for name, (_, binary) in TYPES.items():
        assert schema.is_binary(name) is binary, name
        value = entry.first(name)
        if binary:
            assert value == VALUES[name], name
        else:
            assert value == VALUES[name].decode(), name
    # The short name of a type is the same type.
    assert schema.is_binary("testPic") and schema.is_binary("TESTPICTURE")
    [found] = conn.search(HOLDER, "(objectClass=*)", ["testPic", "testText"], scope="base")
    # The server answers by the type's first name; asked for a type, it
    # also sends its subtypes, each decoded by its own (inherited) syntax.
    assert isinstance(found.first("testPicture"), bytes)
    assert found.first("testText") == "v-testText-é"
    assert found.first("testSubText") == "v-testSubText-é"
    # Without the server's schema the built-in rule knows none of them.
    plain = driver.connect(
        custom_slapd.uri,
        bind_dn=custom_slapd.root_dn,
        password=custom_slapd.root_pw,
        schema=False,
        timeout=30,
    )
    entry = plain.get(HOLDER, list(TYPES))
    assert all(isinstance(entry.first(name), str) for name in TYPES)


# -- the Samba AD DC ---------------------------------------------------------------


@pytest.mark.realms
def test_ad_dc_attributes_decode_by_the_dcs_schema(driver, samba_dc):
    dc = samba_dc
    conn = driver.connect(
        dc.ldaps_uri,
        bind_dn=dc.admin_dn,
        password=dc.admin_password,
        ca_file=dc.tls_ca.cert_path,
        timeout=60,
    )
    schema = conn.schema()
    assert schema.from_server
    for name, binary in [
        ("objectGUID", True),
        ("objectSid", True),
        ("cn", False),
        ("sAMAccountName", False),
        # Binary by the DC's schema only (Octet String there, not named in
        # the built-in rule).
        ("dSASignature", True),
        ("msDS-AdditionalDnsHostName", False),
    ]:
        assert schema.is_binary(name) is binary, name
    entry = conn.get(dc.admin_dn, ["objectGUID", "objectSid", "cn", "sAMAccountName"])
    assert isinstance(entry.first("objectGUID"), bytes) and len(entry.first("objectGUID")) == 16
    sid = entry.first("objectSid")
    assert isinstance(sid, bytes) and sid[0] == 1  # a SID's revision
    assert entry.first("cn") == "Administrator"
    assert entry.first("sAMAccountName") == "Administrator"
