"""Searches by user-friendly name: ufn_search_s, ufn_setfilter, ufn_setprefix.

They start at the root of the directory, so they run against a server of
their own holding only tests/data/ufn.ldif below o=Acme.
"""

import errno
import os
import re
import signal
import threading
import time

import pytest

from conftest import dns, start_acme

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
SHIPPED_FILTERS = os.path.join(os.path.dirname(TESTS_DIR), "src", "ldaplib", "ufn_filters.conf")

SALES = "ou=People,ou=Sales,o=Acme"
RESEARCH = "ou=People,ou=Research,o=Acme"
BABS = "cn=Babs Jensen," + SALES
KARL = "cn=Karl Jensen," + SALES
ANNA = "cn=Anna Jensen," + RESEARCH
BJORN = "cn=Bjorn Berg," + RESEARCH
LEE = "cn=Lee\\2C Kim," + RESEARCH  # as slapd spells cn=Lee\, Kim
OTTO = "cn=Otto Jensen,l=Springfield,o=Acme"
JENSENS = [ANNA, BABS, KARL, OTTO]


@pytest.fixture
def l(ldap_module, acme):
    conn = ldap_module.open(acme.host, acme.port)
    yield conn
    if conn.valid:
        conn.unbind_s()


def write(tmp_path, text, name="filters.conf"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


# --- finding people with the built-in filters -------------------------------


@pytest.mark.parametrize(
    "name,found",
    [
        ("Babs Jensen", [BABS]),  # full name
        ("Jensen", JENSENS),  # surname, from the root
        ("Jensen, Sales", [BABS, KARL]),  # surname and unit
        ("Jensen ;Sales", [BABS, KARL]),  # semicolons separate too
        ("Jensen, People", [ANNA, BABS, KARL]),  # two units of that name
        ("Jensen, People, Research", [ANNA]),
        ("Karl Jensen, People, Sales, Acme", [KARL]),
        ("Jensen, Springfield", [OTTO]),  # a locality
        ("babs@acme.test", [BABS]),  # mail address
        ("+1 555 0100", [BABS]),  # telephone number
        ("0100", [BABS]),  # its end
        ("bberg", [BJORN]),  # user id
        ('"Lee, Kim"', [LEE]),  # quoted: one component
        ("sn=Berg", [BJORN]),  # a type and a value
        ("Babs Jensn", [BABS]),  # approximately
    ],
)
def test_finds_people(l, name, found):
    assert dns(l.ufn_search_s(name, None)) == sorted(found)


def test_entries_are_whole_and_match_ldapsearch(l, acme):
    mine = l.ufn_search_s("Jensen, Sales", None)
    theirs = acme.ldapsearch(SALES, scope="one", filter="(sn=Jensen)", bind=False)
    assert sorted(mine) == sorted((dn, dict(a)) for dn, a in theirs)


def test_attrlist_and_attrsonly(l):
    ((dn, attrs),) = l.ufn_search_s("Babs Jensen", ["mail", "telephoneNumber"])
    assert attrs == {"mail": [b"babs@acme.test"], "telephoneNumber": [b"+1 555 0100"]}
    ((dn, attrs),) = l.ufn_search_s("Babs Jensen", ["mail"], 1)
    assert attrs == {"mail": []}


@pytest.fixture
def verbatim(tmp_path):
    """The shipped filters, with filters given verbatim for type=value."""
    with open(SHIPPED_FILTERS) as f:
        text = f.read()
    assert text.count('"(%a=%v)"') == 3
    return write(tmp_path, text.replace('"(%a=%v)"', '"%v"'), name="verbatim.conf")


def test_overlapping_bases_give_each_entry_once(l, verbatim):
    # The first component finds ou=Sales and the People unit inside it.
    l.ufn_setfilter(verbatim)
    found = dns(l.ufn_search_s("Jensen, (|(ou=Sales)(ou=People))", ["cn"]))
    assert found == [ANNA, BABS, KARL]


@pytest.mark.parametrize(
    "name",
    [
        "Nobody Here",
        "Jensen, Nowhere",
        "Jensen, People, Nowhere",
        "Nobody, People",
        # Filter characters in a name are text, never filter syntax.
        "Jens*",
        "*",
        "Zed (Quux",
        "Zed) Quux",
        "Quux\\",
        "*)(|(objectClass",
    ],
)
def test_nothing_matches_gives_an_empty_list(l, name):
    assert l.ufn_search_s(name, None) == []


def test_a_filter_given_verbatim_is_the_callers(ldap_module, l, verbatim):
    l.ufn_setfilter(verbatim)
    assert dns(l.ufn_search_s("(|(sn=Berg)(uid=kjensen))", None)) == [BJORN, KARL]
    with pytest.raises(ldap_module.FILTER_ERROR):
        l.ufn_search_s("(sn=Berg", None)
    # quoted, it is a literal value even there
    assert l.ufn_search_s('"(|(sn=Berg)(uid=kjensen))"', None) == []
    assert dns(l.ufn_search_s('"Lee, Kim"', None)) == [LEE]


# --- names cannot change the shape of a filter --------------------------------

ZED = "cn=Zed\\3DQuux," + RESEARCH  # as slapd spells cn=Zed=Quux


@pytest.fixture(scope="module")
def logged():
    """A private o=Acme that logs the filters of the searches it gets."""
    server = start_acme(log_level="stats")
    try:
        server.load_ldif(
            "dn: cn=Zed=Quux,%s\nobjectClass: person\ncn: Zed=Quux\nsn: Quux\n" % RESEARCH
        )
        yield server
    except BaseException:
        server.stop()
        raise
    server.stop()


def searches_sent(server, call):
    """call()'s outcome and the filters server saw meanwhile, in lower case
    (as slapd logs them), the root DSE's read left out."""
    start = len(server.log_text())
    try:
        outcome = call()
    except Exception as exc:  # noqa: BLE001 - the caller looks at it
        outcome = exc
    logged = re.findall(
        r'SRCH base="([^"]*)" scope=(\d) deref=\d filter="(.*)"$', server.log_text()[start:], re.M
    )
    return outcome, [f.lower() for base, scope, f in logged if (base, scope) != ("", "0")]


EXACT = "(|(cn=%s)(sn=%s)(uid=%s))"
APPROX = "(|(cn~=%s)(sn~=%s))"
UNIT = "(|(o=%s)(l=%s)(ou=%s)(dc=%s))"
UNIT_APPROX = "(|(o~=%s)(l~=%s)(ou~=%s)(dc~=%s))"
FILTER_TEXT = r"\28|\28sn=berg\29\28uid=kjensen\29\29"  # "(|(sn=Berg)(uid=kjensen))" as a value


@pytest.mark.parametrize(
    "name,found,sent",
    [
        # quoted: a literal value, '=' and filter syntax included
        ('"Zed=Quux"', [ZED], [EXACT % (("zed=quux",) * 3)]),
        ('"sn=Berg"', [], [EXACT % (("sn=berg",) * 3), APPROX % (("sn=berg",) * 2)]),
        (
            '"(|(sn=Berg)(uid=kjensen))"',
            [],
            [EXACT % ((FILTER_TEXT,) * 3), APPROX % ((FILTER_TEXT,) * 2)],
        ),
        (
            'Jensen, "ou=Sales"',
            [],
            [UNIT % (("ou=sales",) * 4), UNIT_APPROX % (("ou=sales",) * 4)] * 2,
        ),
        # type=value: one equality assertion, the value escaped
        ("sn=Berg", [BJORN], ["(sn=berg)"]),
        ("cn = Babs Jensen", [BABS], ["(cn=babs jensen)"]),
        ("2.5.4.4=Berg", [BJORN], ["(sn=berg)"]),
        ("cn=Zed=Quux", [ZED], ["(cn=zed=quux)"]),
        ("Zed=Quux", [], ["(?zed=quux)"]),  # a type the server does not know
        ("cn=x)(objectClass=*", [], [r"(cn=x\29\28objectclass=\2a)"]),
        ("sn=*", [], [r"(sn=\2a)"]),
        ("sn=Jens*", [], [r"(sn=jens\2a)"]),
        ("sn=Berg\\", [], [r"(sn=berg\5c)"]),
        (
            "Jensen, ou=Sales",
            [BABS, KARL],
            ["(ou=sales)", "(ou=sales)", EXACT % (("jensen",) * 3)],
        ),
    ],
)
def test_names_are_values_in_the_filters_sent(ldap_module, logged, name, found, sent):
    l = ldap_module.open(logged.host, logged.port)
    entries, filters = searches_sent(logged, lambda: l.ufn_search_s(name, ["cn"]))
    assert dns(entries) == sorted(found)
    assert filters == sent


@pytest.mark.parametrize(
    "name,component",
    [
        ("c n=x", "c n=x"),
        ("1bad=x", "1bad=x"),
        ("1bad=", "1bad="),
        ("=x", "=x"),
        ("-cn=x", "-cn=x"),
        ("sn*=x", "sn*=x"),
        ("1.=x", "1.=x"),
        ("01.2=x", "01.2=x"),
        ("c\u00f1=x", "c\u00f1=x"),
        ("(sn=Berg", "(sn=Berg"),
        ("(|(sn=Berg)(uid=kjensen))", "(|(sn=Berg)(uid=kjensen))"),
        ("cn=", "cn="),  # no value
        ("Jensen, c n=x", "c n=x"),
        ("c n=x, Nowhere", "c n=x"),  # refused although Nowhere finds nothing
    ],
)
def test_a_bad_type_is_refused_before_anything_is_sent(ldap_module, logged, name, component):
    l = ldap_module.open(logged.host, logged.port)
    start = len(logged.log_text())
    with pytest.raises(ldap_module.PARAM_ERROR) as info:
        l.ufn_search_s(name, None)
    assert '"%s"' % component in info.value.args[0]["info"]
    assert "SRCH" not in logged.log_text()[start:]
    assert l.ufn_search_s('"%s"' % component, None) == []  # quoted, it is text


@pytest.mark.parametrize(
    "name,why",
    [
        ("", "empty"),
        ("  ", "empty"),
        (" , Sales", "empty"),
        ("Jensen,,Sales", "empty"),
        ('"Jensen, Sales', "quote"),
    ],
)
def test_unusable_names_raise_param_error(ldap_module, l, name, why):
    with pytest.raises(ldap_module.PARAM_ERROR) as info:
        l.ufn_search_s(name, None)
    assert why in info.value.args[0]["info"]


def test_limits_of_the_session_apply(ldap_module, l):
    l.sizelimit = 2
    with pytest.raises(ldap_module.SIZELIMIT_EXCEEDED):
        l.ufn_search_s("Jensen", None)
    l.sizelimit = 0
    assert len(l.ufn_search_s("Jensen", None)) == 4


# --- the prefix ---------------------------------------------------------------


@pytest.mark.parametrize(
    "prefix,name,found",
    [
        # a short name is looked for below the prefix first
        ("ou=Research,o=Acme", "Jensen", [ANNA]),
        ("ou=Research,o=Acme", "Jensen, People", [ANNA]),
        # ... and then further up, towards its last RDN
        (RESEARCH, "Karl Jensen", [KARL]),
        ("ou=Nowhere,ou=Research,o=Acme", "Jensen", [ANNA]),
        # more than two components start at the root
        ("ou=Research,o=Acme", "Jensen, People, Sales", [BABS, KARL]),
        # "" removes the prefix
        ("", "Jensen", JENSENS),
    ],
)
def test_prefix(l, prefix, name, found):
    assert l.ufn_setprefix(prefix) is None
    assert dns(l.ufn_search_s(name, ["cn"])) == sorted(found)


def test_prefix_belongs_to_its_connection(ldap_module, l, acme):
    l.ufn_setprefix("ou=Research,o=Acme")
    other = ldap_module.open(acme.host, acme.port)
    assert dns(other.ufn_search_s("Jensen", None)) == JENSENS
    assert dns(l.ufn_search_s("Jensen", None)) == [ANNA]
    l.ufn_setprefix("")
    assert dns(l.ufn_search_s("Jensen", None)) == JENSENS


def test_prefix_that_is_not_a_dn(ldap_module, l):
    l.ufn_setprefix("not a DN")
    with pytest.raises(ldap_module.PARAM_ERROR) as info:
        l.ufn_search_s("Jensen", None)
    assert "prefix" in info.value.args[0]["info"]


# --- filter files ---------------------------------------------------------------


def test_filter_file_changes_what_is_found(l, tmp_path):
    assert l.ufn_search_s("Chief Widget Officer", None) == []
    path = write(
        tmp_path, '# by title only\n"ufn last"\n    ".*"  " "  "(title=%v)"  "job title"\n'
    )
    assert l.ufn_setfilter(path) is None
    assert dns(l.ufn_search_s("Chief Widget Officer", None)) == [BABS]
    assert l.ufn_search_s("Babs Jensen", None) == []


def test_filter_file_for_the_containers(l, tmp_path):
    # Units only, no localities: Springfield is no longer found.
    path = write(
        tmp_path,
        '"ufn first"\n  ".*" "" "(ou=%v)" "unit"\n"ufn last"\n  ".*" "" "(sn=%v)" "surname"\n',
    )
    l.ufn_setfilter(path)
    assert dns(l.ufn_search_s("Jensen, Sales", None)) == [BABS, KARL]
    assert l.ufn_search_s("Jensen, Springfield", None) == []


@pytest.mark.parametrize(
    "pattern,delims,template,name,found",
    [
        (".*", " ", "(&(cn=%v1*)(sn=%v$))", "B Jensen", [BABS]),
        (".*", ".", "(cn=%v2-3)", "x.Babs.Jensen.y", [BABS]),
        (".*", ".", "(cn=%v2-)", "x.Karl.Jensen", [KARL]),
        (".*", " ", "(cn=%v2-9)", "x Anna Jensen", [ANNA]),
        (".*", " ", "(mail=%v1@%v2)", "babs acme.test", [BABS]),
        (".*", " ", "(cn=%v)", "Otto Jensen", [OTTO]),
        # a word the value does not have: the filter is skipped
        (".*", " ", "(cn=%v3)", "Babs Jensen", []),
        # the pattern picks the list: no list serves a value without a digit
        ("[0-9]", " ", "(cn=*)", "Babs Jensen", []),
        ("^B", " ", "(sn=%v$)", "Babs Jensen", JENSENS),
        # "%%" is a percent sign; wildcards in the template stay wildcards
        (".*", " ", "(|(cn=%v1*)(description=100%%))", "Bj", [BJORN]),
        # %a: the type of a component written type=value, %v its value
        ("=", "", "(%a=%v*)", "sn=Ber", [BJORN]),
        ("=", " ", "(%a=%v1*)", "cn = Babs J", [BABS]),
        ("=", "", "(&(%a=%v)(uid=b*))", "sn=Jensen", [BABS]),
        # ... which only such a component has, and which needs a filter with %a
        (".*", " ", "(cn=%a)", "Babs Jensen", []),
        (".*", " ", "(cn=%v)", "cn=Babs Jensen", []),
        # a quoted component is never a filter given verbatim
        ("=", "", "%v", '"(sn=Berg)"', []),
        ("=", "", "%v", "(sn=Berg)", [BJORN]),
    ],
)
def test_templates(l, tmp_path, pattern, delims, template, name, found):
    path = write(tmp_path, '"ufn last"\n"%s" "%s" "%s" "test"\n' % (pattern, delims, template))
    l.ufn_setfilter(path)
    assert dns(l.ufn_search_s(name, ["cn"])) == sorted(found)


def test_filters_tried_in_order_and_scope_token(l, tmp_path):
    path = write(
        tmp_path,
        '"ufn last"\n'
        '  ".*" " " "(uid=%v)" "user id" "base"\n'
        '           "(sn=%v)" "surname" "subtree"\n'
        '           "(cn=*)" "anyone" "onelevel"\n',
    )
    l.ufn_setfilter(path)
    assert dns(l.ufn_search_s("kjensen", None)) == [KARL]  # first filter
    assert dns(l.ufn_search_s("Berg", None)) == [BJORN]  # second
    assert len(l.ufn_search_s("Nobody", None)) == 6  # third


@pytest.mark.parametrize(
    "make_path,err",
    [
        (lambda tmp: str(tmp / "missing.conf"), errno.ENOENT),
        (lambda tmp: str(tmp), errno.EISDIR),
        (lambda tmp: write(tmp, "", name="plain") + "/x.conf", errno.ENOTDIR),
    ],
)
def test_unreadable_filter_file_raises_from_errno(ldap_module, l, tmp_path, make_path, err):
    custom = write(tmp_path, '"ufn last"\n".*" "" "(title=%v)" "title"\n')
    l.ufn_setfilter(custom)
    with pytest.raises(ldap_module.LDAPError) as info:
        l.ufn_setfilter(make_path(tmp_path))
    assert type(info.value) is ldap_module.LDAPError
    assert info.value.args[0] == err
    assert info.value.args[1] == os.strerror(err)
    # the filters in force stay as they were
    assert dns(l.ufn_search_s("Chief Widget Officer", None)) == [BABS]


@pytest.mark.parametrize(
    "text",
    [
        '".*" "" "(cn=%v)" "filter list before any tag"\n',
        '"ufn last"\n"(cn=%v)" "filter before any list"\n',
        '"ufn last"\n".*" "" "(cn=%v)" "x"\n"other tag"\n"(sn=%v)" "x"\n',
        '"ufn last"\n".*" "" "(cn=%v)" "six" "subtree" "tokens"\n',
        '"ufn last"\n".*" "" "(cn=%v)" "x" "everywhere"\n',  # not a scope
        '"ufn last"\n"[" "" "(cn=%v)" "bad regular expression"\n',
        '"ufn last"\n".*" "" "(cn=%v" "unbalanced quote\n',
        '"ufn last"\n".*" "" "(cn=%q)" "unknown substitution"\n',
        '"ufn last"\n".*" "" "(cn=%v0)" "no word 0"\n',
        '"ufn last"\n".*" "" "(cn=%v3-2)" "backward range"\n',
        '"ufn last"\n".*" "" "(cn=%)" "lone percent"\n',
        b'"ufn last"\n".*" "" "(cn=%v)\x00" "NUL byte"\n',
    ],
)
def test_malformed_filter_file_raises_einval(ldap_module, l, tmp_path, text):
    custom = write(tmp_path, '"ufn last"\n".*" "" "(title=%v)" "title"\n', name="good.conf")
    l.ufn_setfilter(custom)
    with pytest.raises(ldap_module.LDAPError) as info:
        l.ufn_setfilter(write(tmp_path, text))
    assert type(info.value) is ldap_module.LDAPError
    assert info.value.args[0] == errno.EINVAL
    assert dns(l.ufn_search_s("Chief Widget Officer", None)) == [BABS]


def test_filter_file_format_details(l, tmp_path):
    # Comments, blank lines, CRLF, tabs and quotes in the middle of a token;
    # an empty file is valid and finds nothing.
    path = write(tmp_path, '  # comment\r\n\r\n\t"ufn last"\r\n\t.* "" (s"n="%v) surname\r\n')
    l.ufn_setfilter(path)
    assert dns(l.ufn_search_s("Berg", None)) == [BJORN]
    l.ufn_setfilter(write(tmp_path, "", name="empty.conf"))
    assert l.ufn_search_s("Berg", None) == []


def test_built_in_filters_are_the_shipped_file(ldap_module, l, acme):
    names = [
        "Babs Jensen",
        "Jensen, People",
        "Jensen, Springfield",
        "babs@acme.test",
        "0100",
        "bberg",
        "sn=Berg",
        "Jensn",
    ]
    built_in = [l.ufn_search_s(n, ["cn"]) for n in names]
    assert all(built_in)
    other = ldap_module.open(acme.host, acme.port)
    other.ufn_setfilter(SHIPPED_FILTERS)
    assert [other.ufn_search_s(n, ["cn"]) for n in names] == built_in
    with open(SHIPPED_FILTERS) as f:
        head = f.read(2000)
    assert head.startswith("#") and "%v" in head  # the format is documented


# --- time limits, interruption, arguments, doc strings ----------------------


@pytest.fixture
def paused(ldap_module):
    """A connection to a private server that stops answering."""
    server = start_acme()
    conn = ldap_module.open(server.host, server.port)
    conn.ufn_search_s("Jensen", None)  # it works before the pause
    server.pause()
    try:
        yield conn
    finally:
        server.resume()
        server.stop()


@pytest.mark.slow
def test_session_time_limit_bounds_the_search(ldap_module, paused):
    paused.timelimit = 1
    with pytest.raises(ldap_module.TIMEOUT):
        paused.ufn_search_s("Jensen", None)


@pytest.fixture
def sigint_raises():
    """Python's own SIGINT handler, also in a run that was started with
    SIGINT ignored (where the signal would otherwise never arrive)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.slow
def test_ctrl_c_stops_the_search(ldap_module, paused, sigint_raises):
    paused.timelimit = 60  # should the signal be lost: TIMEOUT, not a hang
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            paused.ufn_search_s("Jensen", None)
    finally:
        timer.cancel()
    assert paused.valid


@pytest.mark.parametrize(
    "call,exc",
    [
        (lambda l: l.ufn_search_s("Jensen"), TypeError),  # attrlist needed
        (lambda l: l.ufn_search_s("Jensen", "cn"), TypeError),  # not a list
        (lambda l: l.ufn_search_s("Jensen", None, 0, 1.0), TypeError),
        (lambda l: l.ufn_search_s(name="Jensen", attrlist=None), TypeError),
        (lambda l: l.ufn_setfilter(None), TypeError),
        (lambda l: l.ufn_setprefix(None), TypeError),
        (lambda l: l.ufn_setprefix("a", "b"), TypeError),
        (lambda l: l.ufn_search_s("Jen\0sen", None), ValueError),
        (lambda l: l.ufn_search_s("sn=x\0)(uid=*", None), ValueError),
        (lambda l: l.ufn_search_s('"x\0"', None), ValueError),
        (lambda l: l.ufn_search_st, AttributeError),
    ],
)
def test_arguments(l, call, exc):
    with pytest.raises(exc):
        call(l)


def test_bytes_arguments(l, tmp_path):
    assert dns(l.ufn_search_s(b"Babs Jensen", [b"cn"])) == [BABS]
    l.ufn_setprefix(b"ou=Research,o=Acme")
    assert dns(l.ufn_search_s("Jensen", None)) == [ANNA]
    l.ufn_setfilter(os.fsencode(write(tmp_path, "")))
    assert l.ufn_search_s("Jensen", None) == []


def test_doc_string(l):
    lines = l.ufn_search_s.__doc__.split("\n")
    assert lines[:5] == [
        "ufn_setfilter(filtername) -> None",
        "ufn_setprefix(prefix) -> None",
        "ufn_search_s(url [,attrsonly=0])",
        "ufn_search_st(url [,attrsonly=0 [,timeout=-1]])",
        "",
    ]
    assert "manual page" in l.ufn_search_s.__doc__
    assert l.ufn_setfilter.__doc__ == l.ufn_setprefix.__doc__ == l.ufn_search_s.__doc__


# --- a running search keeps the settings it started with -------------------

# Units by name and people by title only: "Jensen, People" finds nothing.
TITLES = '"ufn first"\n ".*" "" "(ou=%v)" "unit"\n"ufn last"\n ".*" "" "(title=%v)" "title"\n'
SETTINGS = {  # what "Jensen, People" finds once the change is in force
    "filters": [],
    "prefix": [ANNA],  # the People unit below the prefix, found first
    "both": [],
}


def started_with_a_filter_file(conn):
    """The filters in force come from a file, so a change frees them."""
    conn.ufn_setfilter(SHIPPED_FILTERS)
    return conn


def change_settings(conn, path, what):
    if what in ("filters", "both"):
        conn.ufn_setfilter(path)
    if what in ("prefix", "both"):
        conn.ufn_setprefix(RESEARCH)


def request_unread(server):
    """True when a request waits unread on one of server's connections."""
    port = ":%04X " % server.port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (fields[1] + " ").endswith(port) and fields[3] == "01":  # established
                if int(fields[4].split(":")[1], 16) > 0:
                    return True
    return False


@pytest.fixture
def own_acme():
    server = start_acme()
    try:
        yield server
    finally:
        if server.running:
            server.resume()  # a paused slapd cannot stop
        server.stop()


@pytest.mark.parametrize("what", sorted(SETTINGS))
def test_signal_handler_changing_settings_during_a_search(ldap_module, own_acme, tmp_path, what):
    """The handler runs while the search waits on a paused server."""
    l = started_with_a_filter_file(ldap_module.open(own_acme.host, own_acme.port))
    path = write(tmp_path, TITLES)
    changed = threading.Event()

    def handler(signum, frame):
        change_settings(l, path, what)
        changed.set()

    def signal_then_resume():
        deadline = time.monotonic() + 30
        while not request_unread(own_acme) and time.monotonic() < deadline:
            time.sleep(0.01)
        # Sent to this thread, so the search's own wait is not interrupted.
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        changed.wait(30)
        own_acme.resume()

    previous = signal.signal(signal.SIGUSR1, handler)
    own_acme.pause()
    thread = threading.Thread(target=signal_then_resume)
    thread.start()
    try:
        found = l.ufn_search_s("Jensen, People", None)
    finally:
        thread.join(60)
        signal.signal(signal.SIGUSR1, previous)
    assert changed.is_set()
    assert dns(found) == [ANNA, BABS, KARL]  # as it started
    assert dns(l.ufn_search_s("Jensen, People", None)) == SETTINGS[what]


def test_rebind_function_changing_settings_during_a_search(
    ldap_module, own_acme, make_slapd, tmp_path
):
    """A reference below o=Acme calls the rebind function in mid-search."""
    other = make_slapd()
    own_acme.load_ldif(
        "dn: ou=Elsewhere,o=Acme\nobjectClass: referral\nobjectClass: extensibleObject\n"
        "ou: Elsewhere\nref: %s%s\n" % (other.uri, other.suffix),
        manage_dsait=True,
    )
    l = started_with_a_filter_file(ldap_module.open(own_acme.host, own_acme.port))
    path = write(tmp_path, TITLES)
    calls = []

    def rebind(conn):
        if not calls:
            change_settings(conn, path, "both")
        calls.append(conn)
        return (other.root_dn, other.root_pw, ldap_module.AUTH_SIMPLE)

    l.set_rebind_proc(rebind)
    try:
        found = l.ufn_search_s("Jensen, People", None)
    finally:
        l.set_rebind_proc(None)
    assert calls
    assert dns(found) == [ANNA, BABS, KARL]
    assert dns(l.ufn_search_s("Jensen, People", None)) == SETTINGS["both"]
