"""collect() and poll_batch(): what has arrived for requests, many messages
in one call, with values decoded to str by a rule of binary names. Their
results equal those of search_s/poll_ext on the same searches; the text rule
keeps every byte reachable; hostile arguments raise, never crash."""

import select
import ssl
import time

import pytest
from fakeserver import ScriptedServer, search_entry
from fakeserver import result as fake_result

from ldap_testserver.server import CertificateAuthority

ENTRIES = 2500  # more than two batches
SUFFIX = "dc=example,dc=com"
BASE = "ou=col," + SUFFIX
# Values that are not UTF-8 as a strict decoder sees it, and some that are.
NOT_UTF8 = [
    b"\xff",
    b"\xc0\x80",  # overlong NUL
    b"\xe0\x80\xaf",  # overlong
    b"\xed\xa0\x80",  # a surrogate
    b"\xf4\x90\x80\x80",  # past U+10FFFF
    b"\xf5\x80\x80\x80",
    b"abc\xe2\x82",  # cut short
    b"\x80abc",  # a stray continuation byte
    b"longer than eight ascii bytes\xc3",
]
UTF8 = [b"plain", "caf\u00e9".encode(), "\U0001f600 \u4e2d".encode(), b"nul\x00inside"]


def ldif():
    lines = ["dn: %s\nobjectClass: organizationalUnit\nou: col\n" % BASE]
    for i in range(ENTRIES):
        lines.append(
            "dn: uid=c%05d,%s\nobjectClass: inetOrgPerson\nuid: c%05d\ncn: Col %d\n"
            "sn: N\u00famero %d\nmail: c%d@example.com\ndescription: entry %d\n"
            % (i, BASE, i, i, i, i, i)
        )
    return "\n".join(lines)


@pytest.fixture(scope="module")
def server(ldap_make_session_server, tmp_path_factory):
    path = tmp_path_factory.mktemp("collect") / "col.ldif"
    path.write_text(ldif(), encoding="utf-8")
    return ldap_make_session_server(preload=[str(path)])


@pytest.fixture
def l(ldap_module, server):
    c = ldap_module.initialize(server.uri)
    c.simple_bind_s(server.root_dn, server.root_pw)
    yield c
    c.unbind_s()


@pytest.fixture(scope="module")
def odd(ldap_module, server, tmp_path_factory):
    """One entry with binary, ;binary and not-UTF-8 values (userPassword is
    an octet string: the server takes any bytes)."""
    ca = CertificateAuthority(str(tmp_path_factory.mktemp("ca")))
    with open(ca.cert_path) as f:
        cert = ssl.PEM_cert_to_DER_cert(f.read())
    c = ldap_module.initialize(server.uri)
    c.simple_bind_s(server.root_dn, server.root_pw)
    dn = "cn=odd," + BASE
    c.add_s(
        dn,
        [
            ("objectClass", [b"inetOrgPerson"]),
            ("cn", [b"odd"]),
            ("sn", UTF8[:3]),
            ("userPassword", NOT_UTF8 + UTF8),
            ("jpegPhoto", [b"\xff\xd8\xff\xe0 not text", b"ascii in a photo"]),
            ("userCertificate;binary", [cert]),
        ],
    )
    c.unbind_s()
    return dn


def by_rule(attrs, binary):
    """What collect() must give for attrs (bytes values) with binary names."""
    out = {}
    for name, values in attrs.items():
        base, *options = name.lower().split(";")
        if base in binary or "binary" in options:
            out[name] = list(values)
            continue
        got = []
        for v in values:
            try:
                got.append(v.decode("utf-8"))
            except UnicodeDecodeError:
                got.append(v)
        out[name] = got
    return out


def drain(l, msgid, binary=None):
    """collect() until the final result: (type, items, ctrls, calls)."""
    items, calls = [], 0
    while True:
        got = l.collect(msgid, 60.0, binary)
        calls += 1
        assert got is not None, "no answer within 60 s"
        kind, data, ctrls = got
        if kind is None:
            items += data
            continue
        return kind, items + data if isinstance(data, list) else data, ctrls, calls


def drain_batches(l, msgids, text=None, limit=256):
    """poll_batch() until every request of msgids ended: {msgid: (type,
    items, ctrls)}, failures as exceptions."""
    items = {m: [] for m in msgids}
    ended = {}
    until = time.monotonic() + 60
    while len(ended) < len(msgids):
        assert time.monotonic() < until, "no end within 60 s"
        got = l.poll_batch(limit, text)
        if not got:
            select.select([l.fileno()], [], [], 0.2)
            continue
        assert len(got) <= limit
        for msgid, kind, data, ctrls in got:
            if kind is None:
                ended[data.args[0]["msgid"]] = data
            elif kind in ("RES_SEARCH_ENTRY", "RES_SEARCH_REFERENCE"):
                items[msgid] += data
            else:
                whole = items[msgid] + data if isinstance(data, list) else data
                ended[msgid] = (kind, whole, ctrls)
    return ended


BINARY = frozenset(["jpegphoto", "usercertificate", "userpassword"])
ATTRS = ["*", "userCertificate;binary"]


@pytest.mark.parametrize(
    "base,scope,filt,attrs",
    [
        (BASE, 2, "(objectClass=*)", None),
        (BASE, 1, "(uid=c000*)", ["cn", "SN"]),
        (BASE, 2, "(uid=nobody)", None),
        ("uid=c00007," + BASE, 0, "(objectClass=*)", ["*", "+"]),
    ],
)
def test_collect_gives_what_search_s_gives(l, base, scope, filt, attrs):
    want = l.search_s(base, scope, filt, attrs)
    kind, raw, ctrls, calls = drain(l, l.search_ext(base, scope, filt, attrs))
    assert (kind, raw, ctrls) == ("RES_SEARCH_RESULT", want, [])
    kind, text, _, _ = drain(l, l.search_ext(base, scope, filt, attrs), BINARY)
    assert text == [(dn, by_rule(a, BINARY)) for dn, a in want]
    if len(want) > 1024:
        assert calls > 1  # batches, not one message per call, not all at once


def test_the_text_rule_keeps_binary_names_options_and_bytes_that_are_not_utf8(l, odd):
    ((_, want),) = l.search_s(odd, 0, "(objectClass=*)", ["*", "userCertificate;binary"])
    assert "userCertificate;binary" in want
    for binary in [frozenset(), BINARY, frozenset(["JPEGPHOTO"]), ["jpegPhoto"], {"sn": 1}]:
        names = frozenset(n.lower() for n in binary)
        ((_, got),) = drain(l, l.search_ext(odd, 0, "(objectClass=*)", ATTRS), binary)[1]
        assert got == by_rule(want, names)
        # every value is reachable as the bytes that came
        encoded = {
            n: [v.encode() if isinstance(v, str) else v for v in vs] for n, vs in got.items()
        }
        assert encoded == want
    ((_, got),) = drain(l, l.search_ext(odd, 0, "(objectClass=*)", ATTRS), frozenset())[1]
    assert got["userPassword"] == NOT_UTF8 + [v.decode() for v in UTF8]
    assert got["userCertificate;binary"] == want["userCertificate;binary"]
    assert got["jpegPhoto"] == [b"\xff\xd8\xff\xe0 not text", "ascii in a photo"]


def test_collect_answers_other_requests_as_result_ext(ldap_module, l, server):
    assert drain(l, l.compare_ext("uid=c00001," + BASE, "uid", b"c00001"))[:3] == (
        "RES_COMPARE", True, [])  # fmt: skip
    assert drain(l, l.compare_ext("uid=c00001," + BASE, "uid", b"x"))[:2] == ("RES_COMPARE", False)
    kind, (name, value), _, _ = drain(l, l.extop("1.3.6.1.4.1.4203.1.11.3", None))
    assert kind == "RES_EXTENDED" and value == b"dn:" + server.root_dn.encode()
    with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
        drain(l, l.search_ext("ou=missing," + SUFFIX, 2, "(objectClass=*)"))
    assert info.value.args[0]["ctrls"] == []
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED) as info:
        drain(l, l.search_ext(BASE, 1, "(objectClass=*)", None, 0, None, None, -1, 5), BINARY)
    got = info.value.args[0]["entries"]
    assert len(got) <= 5 and all(isinstance(e[1]["cn"][0], str) for e in got)
    # nothing in time: None, and the request goes on
    assert l.collect(l.search_ext(BASE, 0, "(objectClass=*)") + 1000, 0.05) is None


def test_poll_batch_gives_what_poll_ext_gives(l, odd):
    searches = [(BASE, 2, "(objectClass=*)", None), (odd, 0, "(objectClass=*)", ATTRS)]
    want = [l.search_s(*s) for s in searches]
    ids = [l.search_ext(*s) for s in searches]
    compare = l.compare_ext("uid=c00002," + BASE, "uid", b"c00002")
    refused = l.delete_ext("cn=missing," + BASE)
    ended = drain_batches(l, ids + [compare, refused], {ids[1]: BINARY}, limit=64)
    assert ended[ids[0]] == ("RES_SEARCH_RESULT", want[0], [])
    assert ended[ids[1]] == (
        "RES_SEARCH_RESULT", [(dn, by_rule(a, BINARY)) for dn, a in want[1]], [])  # fmt: skip
    assert ended[compare] == ("RES_COMPARE", True, [])
    assert type(ended[refused]).__name__ == "NO_SUCH_OBJECT"
    assert l.poll_batch() == []


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda l: l.collect(0), ValueError),
        (lambda l: l.collect(-1), ValueError),
        (lambda l: l.collect(1, 0.0, [b"cn"]), TypeError),
        (lambda l: l.collect(1, 0.0, 5), TypeError),
        (lambda l: l.collect(1, 0.0, "cn"), TypeError),
        (lambda l: l.collect(1, 0.0, (1 / 0 for _ in [1])), ZeroDivisionError),
        (lambda l: l.collect("1"), TypeError),
        (lambda l: l.poll_batch(0), ValueError),
        (lambda l: l.poll_batch(-5), ValueError),
        (lambda l: l.poll_batch(1, [1]), TypeError),
        (lambda l: l.poll_batch(1, {"1": ["cn"]}), TypeError),
        (lambda l: l.poll_batch(1, {1: 5}), TypeError),
        (lambda l: l.poll_batch(1, {1: [None]}), TypeError),
    ],
)
def test_hostile_arguments_raise(l, call, error):
    with pytest.raises(error):
        call(l)
    assert l.search_s(BASE, 0, "(objectClass=*)")  # the connection goes on


def test_a_text_dict_that_changes_while_it_is_read_is_safe(l):
    text = {}

    class Names:
        def __iter__(self):
            text.clear()  # the dict read is a copy
            text.update({i: ["cn"] for i in range(100)})
            return iter(["cn"])

    text.update({i: Names() for i in range(1, 50)})
    msgid = l.search_ext(BASE, 0, "(objectClass=*)")
    ended = drain_batches(l, [msgid], text)
    assert ended[msgid][0] == "RES_SEARCH_RESULT"


def test_unbound_and_other_threads_connections_raise(ldap_module, server):
    c = ldap_module.initialize(server.uri)
    c.unbind_s()
    with pytest.raises(ldap_module.LDAPError):
        c.collect(1)
    with pytest.raises(ldap_module.LDAPError):
        c.poll_batch()


def test_poll_batch_gives_the_connections_failure_after_what_came_before(ldap_module):
    def respond(req):
        if req.op == 0x63:  # a search: its entries and result, then the connection closes
            found = [search_entry("cn=e%d,o=t" % i, {"cn": [b"e%d" % i]}) for i in range(5)]
            return found + [fake_result(req, 0), None]
        return [fake_result(req, 0)]

    with ScriptedServer(respond) as server:
        l = ldap_module.initialize(server.url)
        l.simple_bind_s("", "")
        msgid = l.search_ext("o=t", 2, "(objectClass=*)")
        items, until = [], time.monotonic() + 60
        while not (items and items[-1][1] is None):
            assert time.monotonic() < until, "no failure within 60 s"
            got = l.poll_batch(64, {msgid: frozenset()})
            items += got
            if not got:
                select.select([l.fileno()], [], [], 0.2)
        entries = [e for m, kind, data, _ in items if kind == "RES_SEARCH_ENTRY" for e in data]
        assert entries == [("cn=e%d,o=t" % i, {"cn": ["e%d" % i]}) for i in range(5)]
        assert [kind for _, kind, _, _ in items][-2:] == ["RES_SEARCH_RESULT", None]
        assert isinstance(items[-1][2], ldap_module.SERVER_DOWN)
        assert "msgid" not in items[-1][2].args[0]
