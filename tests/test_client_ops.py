"""ldap_client's Connection and AsyncConnection, one table of behaviour for
both: each test runs with a sync and an async driver against slapd (and
fakeserver's scripted peers for what slapd cannot be made to do)."""

import asyncio
import gc
import pickle
import subprocess

import pytest
from fakeserver import ScriptedServer, search_entry
from fakeserver import result as fake_result

ldap_client = pytest.importorskip("ldap_client")


class AsyncAdapter:
    """An AsyncConnection driven from a test's thread: each method call
    runs on the adapter's loop (bounded, so that a hang fails the test)."""

    BOUND = 60

    def __init__(self, loop, conn):
        self._loop, self._conn = loop, conn

    def _wait(self, coro):
        return self._loop.run_until_complete(asyncio.wait_for(coro, self.BOUND))

    def __getattr__(self, name):
        method = getattr(self._conn, name)
        if name == "search_iter":

            def start(*args, **kwargs):
                return AsyncIterAdapter(self, method(*args, **kwargs))

            return start
        if not callable(method):
            return method
        return lambda *args, **kwargs: self._wait(method(*args, **kwargs))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AsyncIterAdapter:
    def __init__(self, owner, it):
        self._owner, self._it = owner, it

    @property
    def references(self):
        return self._it.references

    @property
    def controls(self):
        return self._it.controls

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return self._owner._wait(self._it.__anext__())
        except StopAsyncIteration:
            raise StopIteration from None

    def close(self):
        self._owner._wait(self._it.aclose())


class Driver:
    """connect(...) -> a Connection, or an AsyncConnection behind an
    adapter that makes its methods plain calls."""

    def __init__(self, kind):
        self.kind = kind
        self.loop = asyncio.new_event_loop() if kind == "async" else None
        self.opened = []

    def connect(self, uri, **kwargs):
        if self.kind == "sync":
            conn = ldap_client.connect(uri, **kwargs)
        else:
            conn = AsyncAdapter(
                self.loop,
                self.loop.run_until_complete(ldap_client.connect_async(uri, **kwargs)),
            )
        self.opened.append(conn)
        return conn

    def close(self):
        for conn in self.opened:
            try:
                conn.close()
            except ldap_client.LDAPError:
                pass
        if self.loop is not None:
            self.loop.close()


@pytest.fixture(params=["sync", "async"])
def driver(request):
    d = Driver(request.param)
    yield d
    d.close()


@pytest.fixture
def admin(driver, slapd):
    return driver.connect(slapd.uri, bind_dn=slapd.root_dn, password=slapd.root_pw, timeout=30)


@pytest.fixture
def anonymous(driver, slapd):
    return driver.connect(slapd.uri, timeout=30)


# -- connecting -------------------------------------------------------------


def test_connect_tries_the_uris_in_order_and_binds(driver, slapd):
    dead = "ldap://127.0.0.1:1"
    conn = driver.connect(
        [dead, slapd.uri], bind_dn=slapd.root_dn, password=slapd.root_pw, timeout=30
    )
    assert conn.whoami() == "dn:" + slapd.root_dn


def test_anonymous_whoami_is_none(anonymous):
    assert anonymous.whoami() is None


def test_with_closes_the_connection(driver, slapd):
    conn = driver.connect(slapd.uri, timeout=30)
    with conn:
        assert conn.get(slapd.suffix) is not None
    assert conn.closed
    with pytest.raises(ldap_client.LDAPError):
        conn.get(slapd.suffix)


def test_a_password_bind_by_sasl_mechanism_is_refused_readably(driver, slapd):
    # slapd of the tests offers no password mechanism: the failure is ours.
    with pytest.raises(ldap_client.LDAPError) as info:
        driver.connect(slapd.uri, sasl_mech="SCRAM-SHA-256", authcid="alice", password="x")
    assert type(info.value).__module__ == "ldap_client.errors"


def test_async_connect_spells_out_the_keywords_of_connect(slapd):
    # The same parameters, types and defaults, so editors and mypy see them.
    import inspect

    sync = inspect.signature(ldap_client.connect).parameters
    for made in (ldap_client.AsyncConnection.connect, ldap_client.connect_async):
        assert inspect.signature(made).parameters == sync
    loop = asyncio.new_event_loop()
    try:
        conn = loop.run_until_complete(
            ldap_client.AsyncConnection.connect(
                slapd.uri, bind_dn=slapd.root_dn, password=slapd.root_pw, timeout=30
            )
        )
        assert loop.run_until_complete(conn.whoami()) == "dn:" + slapd.root_dn
        assert conn.timeout == 30
        loop.run_until_complete(conn.close())
    finally:
        loop.close()


# -- entries ----------------------------------------------------------------


def test_entry_values_are_text_and_binary_by_the_schema(anonymous, slapd):
    people = "ou=people," + slapd.suffix
    [jose] = anonymous.search(people, "(uid=jose)")
    assert jose.dn == "uid=jose," + people
    assert jose["cn"] == ["José Núñez"]
    assert jose["CN"] is jose["cn"]  # names without regard to case, decoded once
    assert "commonname" not in jose and "cn" in jose and "Cn" in jose
    assert isinstance(jose["jpegPhoto"][0], bytes)
    assert jose.first("jpegphoto").startswith(b"\xff\xd8")
    assert jose.raw["cn"] == ["José Núñez".encode()]
    assert list(jose.raw["JPEGPHOTO"]) == jose["jpegPhoto"]
    assert "objectClass" in list(jose)  # the server's spelling
    assert jose.first("nothere") is None and jose.first("nothere", "x") == "x"
    assert jose.get("nothere", []) == []
    with pytest.raises(KeyError):
        jose["nothere"]
    assert anonymous.schema().from_server


def test_binary_option_keeps_bytes(admin, subtree, tmp_path):
    der = tmp_path / "cert.der"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=cert",
         "-keyout", str(tmp_path / "key.pem"), "-outform", "DER", "-out", str(der)],
        check=True, capture_output=True,
    )  # fmt: skip
    cert = der.read_bytes()
    dn = "cn=cert," + subtree
    admin.add(
        dn,
        {
            "objectClass": ["inetOrgPerson"],
            "sn": "Cert",
            "userCertificate;binary": cert,
        },
    )
    entry = admin.get(dn)
    assert entry["userCertificate;binary"] == [cert]
    assert entry.raw["usercertificate;binary"] == [cert]


def test_a_text_value_that_is_not_utf8_stays_bytes(driver):
    # The server refuses its schema: the built-in rule decides.
    def respond(req):
        if req.op == 0x63 and req.dn == "":
            return [fake_result(req, 50, text="no schema for you")]
        if req.op == 0x63:
            attrs = {"cn": [b"plain", b"\xff\xfe broken"], "jpegPhoto": [b"JFIF"]}
            return [search_entry("cn=x,o=t", attrs), fake_result(req, 0)]
        return [fake_result(req, 0)]

    with ScriptedServer(respond) as server:
        conn = driver.connect(server.url, timeout=30)
        [entry] = conn.search("o=t")
        assert not conn.schema().from_server
    assert entry["cn"] == ["plain", b"\xff\xfe broken"]
    assert entry["jpegPhoto"] == [b"JFIF"]  # binary by its name, though it is ASCII


def test_raw_gives_back_exactly_the_bytes_that_came(driver):
    sent = {
        "cn": [b"plain", "Jos\u00e9 \U0001f600".encode(), b"\xed\xa0\x80 surrogate", b""],
        "CN;lang-fr": [b"\xc3\xa9t\xc3\xa9", b"\xc0\x80 overlong"],
        "jpegPhoto": [b"JFIF", b"\xff\xd8"],
        "description;binary": [b"text, but binary by its option"],
    }

    def respond(req):
        if req.op == 0x63 and req.dn == "":
            return [fake_result(req, 50, text="no schema for you")]
        if req.op == 0x63:
            found = [search_entry("cn=e%d,o=t" % i, sent) for i in range(3)]
            return found + [fake_result(req, 0)]
        return [fake_result(req, 0)]

    with ScriptedServer(respond) as server:
        conn = driver.connect(server.url, timeout=30)
        found = conn.search("o=t")
        streamed = list(conn.search_iter("o=t"))
    assert len(found) == 3 and found == streamed
    for entry in found + streamed:
        assert dict(entry.raw) == sent
        # lists of str and bytes only: nothing for the cyclic collector to walk
        assert not any(gc.is_tracked(values) for values in entry.values())
        assert entry["cn"] == ["plain", "Jos\u00e9 \U0001f600", b"\xed\xa0\x80 surrogate", ""]
        assert entry["cn;LANG-FR"] == ["\u00e9t\u00e9", b"\xc0\x80 overlong"]
        assert entry["jpegphoto"] == [b"JFIF", b"\xff\xd8"]
        assert entry["description;binary"] == [b"text, but binary by its option"]


def test_without_the_schema_the_builtin_rule_decides(driver, slapd):
    conn = driver.connect(slapd.uri, schema=False, timeout=30)
    [jose] = conn.search("ou=people," + slapd.suffix, "(uid=jose)")
    assert isinstance(jose["jpegPhoto"][0], bytes)
    assert jose["cn"] == ["José Núñez"]
    assert not conn.schema().from_server


def test_schema_syntaxes_follow_sup():
    schema = ldap_client.Schema.parse(
        [
            "( 2.5.4.41 NAME 'name' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )",
            "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
            "( 0.9.2342.19200300.100.1.60 NAME 'jpegPhoto' SYNTAX 1.3.6.1.4.1.1466.115.121.1.28 )",
            "( 1.1.1 NAME 'myPhoto' DESC 'a (photo)' SUP jpegPhoto )",
            "( 1.1.2 NAME 'loop' SUP loop )",
        ]
    )
    assert not schema.is_binary("commonName") and not schema.is_binary("CN")
    assert schema.is_binary("myphoto") and schema.is_binary("1.1.1")
    assert schema.is_binary("cn;binary")
    assert not schema.is_binary("cn;lang-de")
    assert not schema.is_binary("loop")


@pytest.mark.parametrize("attrs", [None, ["uid", "mail"], "mail"])
def test_get_one_entry_or_none(anonymous, slapd, attrs):
    dn = "uid=bob,ou=people," + slapd.suffix
    bob = anonymous.get(dn, attrs)
    assert bob.dn == dn
    assert bob["mail"] == ["bob@example.com", "bob.baker@example.com"]
    if attrs is not None:
        assert "cn" not in bob
    assert anonymous.get("uid=nobody,ou=people," + slapd.suffix) is None


@pytest.mark.parametrize("scope,count", [("base", 1), ("one", 2), ("sub", None), (2, None)])
def test_scopes(anonymous, slapd, scope, count):
    found = anonymous.search(slapd.suffix, scope=scope)
    if count is None:
        assert len(found) > 5
    else:
        assert len(found) == count


def test_filter_and_dn_objects_are_taken_by_their_str(anonymous, slapd):
    class Text:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            return self.text

    found = anonymous.search(Text("ou=people," + slapd.suffix), Text("(uid=alice)"), ["uid"])
    assert [e["uid"] for e in found] == [["alice"]]


# -- paging, limits and streaming -------------------------------------------


@pytest.fixture(scope="module")
def limited(ldap_make_session_server):
    """A server that gives anonymous users 3 entries a request, and any
    number over a paged search."""
    from conftest import BASE_LDIF

    return ldap_make_session_server(
        ldif=BASE_LDIF, limits=["anonymous size.soft=3 size.hard=3 size.prtotal=unlimited"]
    )


def test_size_limit_raises_with_the_entries_that_came(driver, limited):
    conn = driver.connect(limited.uri, timeout=30)
    with pytest.raises(ldap_client.SizeLimitExceeded) as info:
        conn.search(limited.suffix)
    assert len(info.value.entries) == 3
    assert all(isinstance(e, ldap_client.Entry) for e in info.value.entries)


def test_paging_goes_past_the_servers_size_limit(driver, limited):
    conn = driver.connect(limited.uri, timeout=30)
    everything = limited.ldapsearch(limited.suffix)
    paged = conn.search(limited.suffix, page_size=2)
    assert sorted(e.dn for e in paged) == sorted(dn for dn, _ in everything)
    streamed = [e.dn for e in conn.search_iter(limited.suffix, page_size=2)]
    assert sorted(streamed) == sorted(e.dn for e in paged)


def test_a_client_size_limit(anonymous, slapd):
    with pytest.raises(ldap_client.SizeLimitExceeded) as info:
        anonymous.search(slapd.suffix, size_limit=2)
    assert len(info.value.entries) == 2


def test_streaming_gives_entries_one_at_a_time_and_leaving_abandons(admin, slapd):
    it = admin.search_iter(slapd.suffix)
    first = next(it)
    assert isinstance(first, ldap_client.Entry)
    it.close()
    with pytest.raises(StopIteration):
        next(it)
    # The connection goes on after the abandoned search.
    assert len(admin.search(slapd.suffix)) == len(slapd.ldapsearch(slapd.suffix))


def test_streaming_failure_comes_after_the_entries(anonymous, slapd):
    got = []
    with pytest.raises(ldap_client.SizeLimitExceeded):
        for entry in anonymous.search_iter(slapd.suffix, size_limit=2):
            got.append(entry.dn)
    assert len(got) == 2


# -- references -------------------------------------------------------------


def test_search_references_are_listed_not_entries(driver, slapd, subtree):
    url = "ldap://elsewhere.example:389/ou=far,dc=example,dc=com"
    slapd.load_ldif(
        "dn: ou=far,%s\nobjectClass: referral\nobjectClass: extensibleObject\n"
        "ou: far\nref: %s\n" % (subtree, url),
        manage_dsait=True,
    )
    conn = driver.connect(slapd.uri, timeout=30)
    found = conn.search(subtree)
    assert [e.dn for e in found] == [subtree]
    [[got]] = found.references  # slapd adds the scope: "...??sub"
    assert got.startswith(url)
    it = conn.search_iter(subtree)
    assert [e.dn for e in it] == [subtree]
    assert it.references == found.references
    with pytest.raises(ldap_client.Referral) as info:
        conn.search("ou=x,ou=far," + subtree, scope="base")
    assert info.value.referrals and info.value.referrals[0].startswith("ldap://elsewhere")


# -- writes -----------------------------------------------------------------


def test_add_modify_rename_move_delete(admin, slapd, subtree):
    dn = "cn=lee," + subtree
    admin.add(
        dn,
        {
            "objectClass": ["inetOrgPerson", "posixAccount"],
            "sn": "Lee",
            "uid": "lee",
            "uidNumber": 5,
            "gidNumber": 5,
            "homeDirectory": b"/home/lee",
            "mail": ["a@x", "b@x", "c@x"],
        },
    )
    lee = admin.get(dn)
    assert lee["uidNumber"] == ["5"] and lee["homeDirectory"] == ["/home/lee"]
    admin.modify(
        dn,
        replace={"sn": "Kim"},
        add={"description": ["one", "two"]},
        delete={"mail": ["a@x"]},
    )
    lee = admin.get(dn)
    assert lee["sn"] == ["Kim"]
    assert sorted(lee["description"]) == ["one", "two"]
    assert sorted(lee["mail"]) == ["b@x", "c@x"]
    admin.modify(dn, delete={"mail": None, "description": []})
    assert "mail" not in admin.get(dn) and "description" not in admin.get(dn)
    admin.modify(dn, delete=["uidNumber", "gidNumber", "homeDirectory"],
                 replace={"objectClass": "inetOrgPerson"})  # fmt: skip
    assert admin.compare(dn, "sn", "Kim") is True
    assert admin.compare(dn, "sn", "Lee") is False
    admin.rename(dn, "cn=kim", delete_old=False)
    renamed = "cn=kim," + subtree
    assert sorted(admin.get(renamed)["cn"]) == ["kim", "lee"]
    admin.add("ou=sub," + subtree, {"objectClass": "organizationalUnit", "ou": "sub"})
    admin.move(renamed, "ou=sub," + subtree)
    moved = "cn=kim,ou=sub," + subtree
    assert admin.get(moved) is not None and admin.get(renamed) is None
    admin.move(moved, subtree, "cn=back")
    assert admin.get("cn=back," + subtree)["cn"] == ["back", "lee"] or admin.get(
        "cn=back," + subtree
    )["cn"] == ["lee", "back"]
    admin.delete("cn=back," + subtree)
    assert admin.get("cn=back," + subtree) is None


def test_change_password(driver, slapd, subtree):
    admin = driver.connect(slapd.uri, bind_dn=slapd.root_dn, password=slapd.root_pw, timeout=30)
    dn = "cn=pw," + subtree
    admin.add(dn, {"objectClass": "person", "sn": "pw", "userPassword": "first"})
    generated = admin.change_password(dn)
    assert isinstance(generated, str) and generated
    user = driver.connect(slapd.uri, bind_dn=dn, password=generated, timeout=30)
    assert user.whoami() == "dn:" + dn
    assert user.change_password(old=generated, new="second") is None
    assert driver.connect(slapd.uri, bind_dn=dn, password="second").whoami() == "dn:" + dn


# -- errors -----------------------------------------------------------------

ERRORS = [
    ("delete", lambda c, s: c.delete("cn=missing," + s.suffix), "NoSuchObject", "NO_SUCH_OBJECT"),
    (
        "add",
        lambda c, s: c.add("ou=people," + s.suffix, {"objectClass": "organizationalUnit"}),
        "AlreadyExists",
        "ALREADY_EXISTS",
    ),
    (
        "non-leaf",
        lambda c, s: c.delete("ou=people," + s.suffix),
        "NotAllowedOnNonLeaf",
        "NOT_ALLOWED_ON_NONLEAF",
    ),
    (
        "attribute",
        lambda c, s: c.modify("ou=people," + s.suffix, add={"noSuchType": "x"}),
        "UndefinedAttributeType",
        "UNDEFINED_TYPE",
    ),
    (
        "filter",
        lambda c, s: c.search(s.suffix, "(cn=unbalanced"),
        "FilterError",
        "FILTER_ERROR",
    ),
    (
        "compare",
        lambda c, s: c.compare("cn=missing," + s.suffix, "cn", "x"),
        "NoSuchObject",
        "NO_SUCH_OBJECT",
    ),
]


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_failures_raise_the_class_of_their_code(ldap_module, admin, slapd, case):
    _, call, name, ldap_name = case
    with pytest.raises(ldap_client.LDAPError) as info:
        call(admin, slapd)
    error = info.value
    assert type(error) is getattr(ldap_client, name)
    assert isinstance(error, getattr(ldap_module, ldap_name))
    assert isinstance(error, ldap_module.LDAPError)
    assert error.code == type(error).code > 0
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error) and str(again) == str(error)


def test_no_such_object_reads_well(admin, slapd):
    dn = "cn=x," + slapd.suffix
    with pytest.raises(ldap_client.NoSuchObject) as info:
        admin.delete(dn)
    error = info.value
    assert str(error).startswith("No such object: %s (matched %s)" % (dn, slapd.suffix))
    assert error.matched == slapd.suffix and error.dn == dn and error.code == 32
    assert error.args[0]["desc"] == "No such object"


def test_wrong_password_is_invalid_credentials(driver, slapd):
    with pytest.raises(ldap_client.InvalidCredentials) as info:
        driver.connect(slapd.uri, bind_dn=slapd.root_dn, password="wrong", timeout=30)
    assert info.value.code == 49


def test_a_server_that_is_not_there_is_server_down(driver):
    with pytest.raises(ldap_client.ServerDown) as info:
        driver.connect("ldap://127.0.0.1:1", timeout=30)
    assert info.value.code == 81


def test_the_diagnostic_of_the_server_is_kept(driver):
    def respond(req):
        return [fake_result(req, 53, "o=t", "not on a Sunday")]

    with ScriptedServer(respond) as server:
        conn = driver.connect(server.url, schema=False, timeout=30)
        with pytest.raises(ldap_client.UnwillingToPerform) as info:
            conn.delete("cn=x,o=t")
    error = info.value
    assert error.diagnostic == "not on a Sunday" and error.matched == "o=t"
    assert "not on a Sunday" in str(error)


# -- TLS --------------------------------------------------------------------


@pytest.mark.parametrize("how", ["ldaps", "start_tls"])
def test_tls_with_the_servers_ca_and_a_client_certificate(driver, tls_slapd, how):
    cert, key = tls_slapd.tls_ca.issue("alice", client=True)
    uri = tls_slapd.ldaps_uri if how == "ldaps" else tls_slapd.uri
    conn = driver.connect(
        uri,
        start_tls=how == "start_tls",
        ca_file=tls_slapd.tls_ca.cert_path,
        client_cert=cert,
        client_key=key,
        sasl_mech="EXTERNAL",
        timeout=30,
    )
    assert conn.whoami() == "dn:uid=alice,ou=people," + tls_slapd.suffix
    assert conn.get("uid=alice,ou=people," + tls_slapd.suffix) is not None


@pytest.mark.parametrize("how", ["ldaps", "start_tls"])
def test_a_server_certificate_that_does_not_verify(driver, tls_slapd, how):
    # The CA of the test server is not in the system store: refused by
    # default, accepted with verify=False.
    uri = tls_slapd.ldaps_uri if how == "ldaps" else tls_slapd.uri
    with pytest.raises(ldap_client.LDAPError) as info:
        driver.connect(uri, start_tls=how == "start_tls", timeout=30)
    assert "did not verify" in str(info.value)
    conn = driver.connect(uri, start_tls=how == "start_tls", verify=False, timeout=30)
    assert conn.get(tls_slapd.suffix) is not None
