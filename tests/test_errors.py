"""Exceptions: the class of every result code a server sends, texts that
belong to the failure they describe, and pickling across processes."""

import concurrent.futures
import multiprocessing
import pickle

import ldap_header
import pytest
from api_names import CLIENT_CODES, ERROR_NAMES, LATER_CODES, SERVER_CODES
from fakeserver import ScriptedServer, result

import conftest

# Codes a server sends (SUCCESS is no failure).
SENT_CODES = [name for name in SERVER_CODES if name != "SUCCESS"] + LATER_CODES


@pytest.fixture(scope="module")
def ldap_h(tmp_path_factory):
    return ldap_header.read(SENT_CODES, tmp_path_factory.mktemp("ldap_h"))


@pytest.fixture(scope="module")
def coded():
    """A server whose delete of cn=<n>,o=codes fails with code n, the matched
    DN o=codes and the text "code <n>"; other requests succeed."""

    def respond(request):
        if request.op == 0x4A:
            code = int(request.dn.split(",")[0][3:])
            return [result(request, code, "o=codes", "code %d" % code)]
        return [result(request, 0)]

    with ScriptedServer(respond) as server:
        yield server


@pytest.mark.parametrize("name", SENT_CODES)
def test_a_result_code_from_the_server_raises_its_class(ldap_module, ldap_h, coded, name):
    code = ldap_h[name]
    l = ldap_module.open(coded.host, coded.port)
    try:
        with pytest.raises(ldap_module.LDAPError) as info:
            l.delete_s("cn=%d,o=codes" % code)
        assert type(info.value) is getattr(ldap_module, name)
        details = info.value.args[0]
        assert details["matched"] == "o=codes" and details["info"] == "code %d" % code
        assert details["desc"] and l.errno == code
        # the same through result() of the asynchronous form
        msgid = l.delete("cn=%d,o=codes" % code)
        with pytest.raises(getattr(ldap_module, name)):
            l.result(msgid, 1, 30)
    finally:
        l.unbind()


# --- client-side failures carry no texts of an earlier response ---------------

MATCHED = "o=there"
TEXT = "nothing of that name below o=there"


@pytest.fixture(scope="module")
def failing():
    """Deletes fail with NO_SUCH_OBJECT, MATCHED and TEXT; searches get no
    answer; a compare drops the connection; the rest succeed."""

    def respond(request):
        if request.op == 0x4A:
            return [result(request, 32, MATCHED, TEXT)]
        if request.op == 0x63:
            return []
        if request.op == 0x6E:
            return None
        return [result(request, 0)]

    with ScriptedServer(respond) as server:
        yield server


def result_of_compare(l):
    msgid = l.compare("cn=x,o=there", "cn", b"x")
    return l.result(msgid, 1, 30)


# (what fails, the call, the class it raises)
CLIENT_FAILURES = [
    ("bad filter", lambda l: l.search_s("o=there", 2, "(cn=x"), "FILTER_ERROR"),
    ("bad filter, async", lambda l: l.search("o=there", 2, "(cn=x"), "FILTER_ERROR"),
    ("bad filter, limit", lambda l: l.search_st("o=there", 2, "(", None, 0, 5), "FILTER_ERROR"),
    ("unknown bind method", lambda l: l.bind_s("cn=x", "pw", 0x83), "AUTH_UNKNOWN"),
    ("time limit", lambda l: l.search_st("o=there", 2, "(cn=x)", None, 0, 0.2), "TIMEOUT"),
    ("connection dropped", lambda l: l.compare_s("cn=x,o=there", "cn", b"x"), "SERVER_DOWN"),
    ("connection dropped, result()", result_of_compare, "SERVER_DOWN"),
    ("not an LDAP URL", lambda l: l.url_search_s("http://x/", 0), "PARAM_ERROR"),
]  # fmt: skip


@pytest.mark.parametrize(
    "call,name", [case[1:] for case in CLIENT_FAILURES], ids=[case[0] for case in CLIENT_FAILURES]
)
def test_a_client_side_failure_drops_the_last_response_texts(ldap_module, failing, call, name):
    l = ldap_module.open(failing.host, failing.port)
    try:
        with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
            l.delete_s("cn=x,o=there")
        assert info.value.args[0]["matched"] == MATCHED and info.value.args[0]["info"] == TEXT
        with pytest.raises(ldap_module.LDAPError) as info:
            call(l)
        assert type(info.value) is getattr(ldap_module, name)
        details = info.value.args[0]
        assert "matched" not in details and details.get("info") != TEXT
        assert l.errno == dict(CLIENT_CODES)[name]
        assert l.matched is None and l.error != TEXT
    finally:
        l.unbind()


def test_a_bad_filter_after_a_real_server_failure(ldap_module, conn, subtree):
    # slapd names the entry it matched when the base is missing below it
    with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
        conn.search_s("ou=missing," + subtree, 2, "(objectClass=*)")
    assert info.value.args[0]["matched"] == subtree
    with pytest.raises(ldap_module.FILTER_ERROR) as info:
        conn.search_s(subtree, 2, "(objectClass=*")
    assert "matched" not in info.value.args[0] and conn.matched is None


# --- pickling ----------------------------------------------------------------

DETAILS = {"desc": "No such object", "matched": "o=there", "info": TEXT}


def instances(m):
    """(label, exception) of every class the module binds, as raised."""
    out = [("LDAPError, errno pair", m.LDAPError(111, "Connection refused"))]
    out.append(("LDAPError, text", m.LDAPError("LDAP connection invalid")))
    for name in ERROR_NAMES:
        out.append((name, getattr(m, name)(dict(DETAILS, desc=name))))
    return out


def same(a, b):
    return type(a) is type(b) and a.args == b.args and vars(a) == vars(b)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_class_pickles_to_itself(ldap_module, protocol):
    for label, exc in instances(ldap_module):
        exc.extra = [label, {"entries": [("cn=a", {"cn": [b"a"]})]}]
        data = pickle.dumps(exc, protocol)
        back = pickle.loads(data)
        assert same(back, exc), label
        assert type(back).__module__ == "ldap"


def test_a_raised_exception_pickles_with_its_details(ldap_module, anon, slapd):
    with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
        anon.search_s("ou=missing," + slapd.suffix, 0, "(objectClass=*)")
    info.value.seen_by = "the test"
    back = pickle.loads(pickle.dumps(info.value))
    assert same(back, info.value) and back.args[0]["matched"] == slapd.suffix


def test_a_class_derived_elsewhere_pickles_as_itself(ldap_module):
    # as a user's module would define it (bound here, so that pickle finds it)
    derived = type("UserNoSuchObject", (ldap_module.NO_SUCH_OBJECT,), {"__module__": __name__})
    globals()["UserNoSuchObject"] = derived
    exc = derived(dict(DETAILS))
    back = pickle.loads(pickle.dumps(exc))
    assert same(back, exc)


@pytest.mark.parametrize(
    "args,error",
    [
        (("NO_SUCH_THING", ()), ValueError),
        (("open", ()), ValueError),
        (("NO_SUCH_OBJECT", [DETAILS]), TypeError),
        ((1, ()), TypeError),
    ],
)
def test_remaking_refuses_what_is_no_exception_of_the_module(ldap_module, args, error):
    with pytest.raises(error):
        ldap_module._exception(*args)


def search_missing(host, port, base):
    """Runs in a worker process: a search that fails there."""
    import _ldap

    l = _ldap.open(host, port)
    try:
        l.search_s(base, 0, "(objectClass=*)")
    finally:
        l.unbind()


def test_an_exception_reaches_the_parent_of_a_process_pool(ldap_module, slapd, monkeypatch):
    # a fresh interpreter, as spawn gives, imports the module anew
    for name, value in conftest.SANITIZER_ENV.items():
        monkeypatch.setenv(name, value)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        future = pool.submit(search_missing, slapd.host, slapd.port, "ou=missing," + slapd.suffix)
        with pytest.raises(ldap_module.NO_SUCH_OBJECT) as info:
            future.result(timeout=120)
    assert type(info.value) is ldap_module.NO_SUCH_OBJECT
    assert info.value.args[0]["matched"] == slapd.suffix
    assert info.value.args[0]["desc"] == "No such object"
