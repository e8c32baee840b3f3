"""Caller objects that run Python code while a call converts its arguments:
an item's __bool__, __index__ or __float__, a sequence's __getitem__.

Whatever that code does to the list being read (it may empty it), the call
reads the list as it was given and ends cleanly; the texts and values taken
from it stay alive for as long as the call needs them. And the connection is
not held while arguments are converted: a call on the same connection made
from there, on this thread or another, runs as an ordinary call.

Each case runs in a child interpreter of its own, so that a crash fails the
case and a hang meets a bound; under the sanitizers the child runs under them
too, and a report of theirs fails the case."""

import re
import subprocess

import pytest

import conftest

HANG_GUARD = 60  # seconds a nested call may take in the child; only a hang gets near it

CHILD = r'''
import sys, threading
import _ldap as L

host, port, suffix, root_dn, root_pw, entry, case = sys.argv[1:8]
HANG_GUARD = float(sys.argv[8])
uri = "ldap://%s:%s" % (host, port)
l = L.open(host, int(port))
l.simple_bind_s(root_dn, root_pw)
NOWHERE = "cn=x,ou=nowhere," + suffix
WHOAMI = "1.3.6.1.4.1.4203.1.11.3"
NEW_OU = [("objectClass", b"organizationalUnit"), ("ou", b"new")]
FILTER = "(objectClass=*)"


def fresh(text):
    """A str or bytes of the program's own, not a constant of its code: freed
    with the last reference the list held."""
    return text[:1] + text[1:]


def oid(n):
    return fresh("1.3.6.1.4.1.99999.%d" % n)  # controls slapd does not know


def outcome(f):
    try:
        r = f()
    except Exception as e:
        text = e.args[0] if e.args and isinstance(e.args[0], str) else ""
        return "raised %s%s" % (type(e).__name__, ": " + text if text else "")
    return "ok %s" % (r,)


def answer(r):
    """A v3 form's answer, the asynchronous one's taken with result_ext."""
    return (l.result_ext(r) if isinstance(r, int) else r)[0]


# --- lists emptied by their own items' conversion ---------------------------

class Emptying:
    """Converted (its truth or its index), it empties lst first."""

    def __init__(self, value):
        self.value = value
        self.lst = None

    def __bool__(self):
        self.lst.clear()
        return bool(self.value)

    def __index__(self):
        self.lst.clear()
        return self.value


def controls():
    """Two non-critical controls; the first one's criticality empties the list."""
    flag = Emptying(False)
    ctrls = [(oid(1), flag, fresh(b"value")), (oid(2), False, None)]
    flag.lst = ctrls
    return ctrls


# Each v3 form's arguments, given the method (either form) and the controls.
V3 = {
    "add_ext": lambda m, kw: m("ou=new,ou=nowhere," + suffix, NEW_OU, **kw),
    "modify_ext": lambda m, kw: m(NOWHERE, [(L.MOD_REPLACE, "description", b"x")], **kw),
    "delete_ext": lambda m, kw: m(NOWHERE, **kw),
    "rename": lambda m, kw: m(NOWHERE, "cn=y", **kw),
    "compare_ext": lambda m, kw: m("ou=people," + suffix, "ou", "people", **kw),
    "search_ext": lambda m, kw: m(suffix, 0, FILTER, **kw),
    "extop": lambda m, kw: m(WHOAMI, None, **kw),
    "passwd": lambda m, kw: m("cn=nobody," + suffix, None, "new", **kw),
    "cancel": lambda m, kw: m(99999, **kw),
    "simple_bind_ext": lambda m, kw: m(root_dn, root_pw, **kw),
}


def v3_case(form, kind):
    args = V3[form[:-2] if form.endswith("_s") else form]
    return lambda: answer(args(getattr(l, form), {kind: controls()}))


def sort_keys():
    flag = Emptying(False)
    keys = [(fresh("cn"), None, flag), fresh("sn")]
    flag.lst = keys
    return keys


def tls_options():
    option = Emptying(L.OPT_X_TLS_REQUIRE_CERT)
    options = [(option, L.OPT_X_TLS_NEVER), (L.OPT_NETWORK_TIMEOUT, 7.5)]
    option.lst = options
    return options


def initialized():
    c = L.initialize(uri, tls_options())
    return (c.get_option(L.OPT_X_TLS_REQUIRE_CERT) == L.OPT_X_TLS_NEVER,
            c.get_option(L.OPT_NETWORK_TIMEOUT))


def read_back(dn, *names):
    attrs = l.search_s(dn, 0, FILTER, list(names))[0][1]
    return [attrs.get(n) for n in names]


def modified():
    op = Emptying(L.MOD_REPLACE)
    mods = [(op, "description", [fresh(b"one")]), (L.MOD_REPLACE, "l", [fresh(b"two")])]
    op.lst = mods
    l.modify_s(entry, mods)
    return read_back(entry, "description", "l")


def modified_values_dropped():
    """The second modification's op empties the first one's value list."""
    values = [fresh(b"one"), fresh(b"uno")]
    op = Emptying(L.MOD_REPLACE)
    op.lst = values
    l.modify_s(entry, [(L.MOD_REPLACE, "description", values), (op, "l", [fresh(b"two")])])
    return read_back(entry, "description", "l")


class EmptiesOnRead(list):
    """A value list whose reading empties another list (the add list)."""

    def __getitem__(self, i):
        self.other.clear()
        return list.__getitem__(self, i)


def added():
    dn = "ou=added," + entry
    values = EmptiesOnRead([fresh(b"organizationalUnit")])
    attrs = [("objectClass", values), ("ou", [fresh(b"added")]), ("l", [fresh(b"here")])]
    values.other = attrs
    l.add_s(dn, attrs)
    return read_back(dn, "ou", "l")


class LastEmpties(list):
    """An attribute list whose reading of its last name empties it."""

    def __getitem__(self, i):
        name = list.__getitem__(self, i)
        if i == len(self) - 1:
            self.clear()
        return name


def searched():
    names = LastEmpties([fresh("ou"), fresh("objectClass")])
    return sorted(l.search_s(entry, 0, FILTER, names)[0][1])


CASES = {
    "search_iter": lambda: len(list(l.search_iter(entry, 0, FILTER, None, 0, controls()))),
    "paged_search": lambda: len(list(l.paged_search(entry, 0, FILTER, None, 0, 1, controls()))),
    "sasl serverctrls": lambda: l.sasl_interactive_bind_s("EXTERNAL", serverctrls=controls()),
    "sasl clientctrls": lambda: l.sasl_interactive_bind_s("EXTERNAL", clientctrls=controls()),
    "encode_sort": lambda: L.encode_sort(sort_keys()) == L.encode_sort([("cn", None, 0), "sn"]),
    "initialize tls_options": initialized,
    "modlist": modified,
    "modlist values": modified_values_dropped,
    "add list": added,
    "attrlist": searched,
}
for name in V3:
    for form in (name, name + "_s"):
        for kind in ("serverctrls", "clientctrls"):
            CASES["%s %s" % (form, kind)] = v3_case(form, kind)


# --- calls on the connection from inside a conversion ------------------------

notes = []


def nested_call(how):
    """The call on l that how names ("thread search_s", "here unbind_s", ...)."""
    where, method = how.split()

    def call():
        notes.append(outcome(lambda: (
            l.search_s(suffix, 0, FILTER, ["1.1"]) and None if method == "search_s"
            else l.unbind_s()
        )))

    def run():
        if where == "here":
            return call()
        t = threading.Thread(target=call)
        t.start()
        t.join(HANG_GUARD)
        if t.is_alive():
            notes.append("still waiting")

    return run


class Hook:
    """Converted (its truth or its index), it first makes the nested call."""

    def __init__(self, value, nested):
        self.value, self.nested = value, nested

    def __bool__(self):
        self.nested()
        return bool(self.value)

    def __index__(self):
        self.nested()
        return self.value


class HookedNames:
    """An attribute list whose reading of its first name makes the nested call."""

    def __init__(self, names, nested):
        self.names, self.nested = names, nested

    def __len__(self):
        return len(self.names)

    def __getitem__(self, i):
        if i == 0:
            self.nested()
        return self.names[i]


def seconds(nested):
    class Seconds(int):
        def __float__(self):
            nested()
            return 5.0

    return Seconds(5)


def hooked_controls(nested):
    return [(oid(1), Hook(False, nested), None)]


# The outer calls, given the nested call their argument's conversion makes.
OUTER = {
    "attrlist": lambda n: l.search_s(entry, 0, FILTER, HookedNames(["ou"], n)) and None,
    "modlist": lambda n: l.modify_s(entry, [(Hook(L.MOD_REPLACE, n), "description", b"x")]),
    "controls": lambda n: l.search_ext_s(entry, 0, FILTER, serverctrls=hooked_controls(n))[0],
    "search_iter attrlist": lambda n: list(l.search_iter(entry, 0, FILTER, HookedNames(["ou"], n))),
    "paged_search serverctrls": lambda n: list(
        l.paged_search(entry, 0, FILTER, None, 0, 5, hooked_controls(n))
    ),
    "ufn_search_s attrlist": lambda n: l.ufn_search_s("people", HookedNames(["ou"], n)),
    "sasl serverctrls": lambda n: l.sasl_interactive_bind_s(
        "EXTERNAL", serverctrls=hooked_controls(n)
    ),
    "add_ext_s clientctrls": lambda n: l.add_ext_s(
        "ou=new," + entry, NEW_OU, clientctrls=hooked_controls(n)
    ),
    "set_option sasl flag": lambda n: l.set_option(L.OPT_X_SASL_NOCANON, Hook(True, n)),
    "set_tls_option seconds": lambda n: l.set_tls_option(L.OPT_NETWORK_TIMEOUT, seconds(n)),
}

if case.startswith("nested "):
    _, what, how = case.split(" ", 2)
    what = what.replace("+", " ")
    outer = outcome(lambda: OUTER[what](nested_call(how)))
    print("nested: %s; outer: %s" % (", ".join(notes) or "not made", outer))
else:
    print(outcome(CASES[case]))
'''


def run_child(ldap_module, slapd, entry, case):
    """The child's last line of output; fails on a signal, an exit status
    other than 0 or a sanitizer's report."""
    args = [slapd.host, slapd.port, slapd.suffix, slapd.root_dn, slapd.root_pw, entry, case]
    proc = conftest.python_child(ldap_module, CHILD, *args, HANG_GUARD)
    try:
        out, err = proc.communicate(timeout=4 * HANG_GUARD)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    out, err = out.decode(), err.decode()
    assert proc.returncode == 0, "exit status %d\n%s" % (proc.returncode, err[-3000:])
    assert not re.search(r"Sanitizer|runtime error:", err), err[-3000:]
    return out.strip().splitlines()[-1]


# What each v3 form answers here, the controls sent along (slapd ignores
# non-critical controls it does not know; libldap ignores client controls
# that are not critical).
V3_ANSWERS = {
    "add_ext": "raised NO_SUCH_OBJECT",
    "modify_ext": "raised NO_SUCH_OBJECT",
    "delete_ext": "raised NO_SUCH_OBJECT",
    "rename": "raised NO_SUCH_OBJECT",
    "compare_ext": "ok RES_COMPARE",
    "search_ext": "ok RES_SEARCH_RESULT",
    "extop": "ok RES_EXTENDED",
    "passwd": "raised NO_SUCH_OBJECT",
    "cancel": "raised NO_SUCH_OPERATION",
    "simple_bind_ext": "ok RES_BIND",
}

EMPTIED = [
    ("%s %s" % (form, kind), answer)
    for name, answer in V3_ANSWERS.items()
    for form in (name, name + "_s")
    for kind in ("serverctrls", "clientctrls")
] + [
    ("search_iter", "ok 1"),
    ("paged_search", "ok 1"),
    # EXTERNAL over plain TCP: the SASL library has nothing to offer
    ("sasl serverctrls", "raised AUTH_UNKNOWN.*"),
    ("sasl clientctrls", "raised AUTH_UNKNOWN.*"),
    ("encode_sort", "ok True"),
    ("initialize tls_options", r"ok \(True, 7.5\)"),
    # every modification of the list as given is made
    ("modlist", r"ok \[\[b'one'\], \[b'two'\]\]"),
    # values dropped from their list after their modification was read
    ("modlist values", r"ok \[\[b'one', b'uno'\], \[b'two'\]\]"),
    ("add list", r"ok \[\[b'added'\], \[b'here'\]\]"),
    # names dropped from their list after they were read
    ("attrlist", r"ok \['objectClass', 'ou'\]"),
]


@pytest.mark.parametrize("case,expected", EMPTIED, ids=[c for c, _ in EMPTIED])
def test_a_list_emptied_by_its_items_conversion(ldap_module, slapd, subtree, case, expected):
    """The item that empties the list comes first, so that a walk over the
    caller's list itself would go on over freed items; the call reads the
    list as it was given."""
    said = run_child(ldap_module, slapd, subtree, case)
    assert re.fullmatch(expected, said), said


ORDINARY = "nested: ok None; outer: %s"
INVALID = "raised LDAPError: LDAP connection invalid"

NESTED = [
    (what, how, ORDINARY % outer)
    for what, done in [
        ("attrlist", "ok None"),
        ("modlist", "ok None"),
        ("controls", "ok RES_SEARCH_RESULT"),
    ]
    for how, outer in [
        ("here search_s", done),
        ("here unbind_s", INVALID),
        ("thread search_s", done),
        ("thread unbind_s", INVALID),
    ]
] + [
    (what, how, ORDINARY % INVALID)
    for what in [
        "search_iter attrlist",
        "paged_search serverctrls",
        "ufn_search_s attrlist",
        "sasl serverctrls",
        "add_ext_s clientctrls",
        "set_option sasl flag",
        "set_tls_option seconds",
    ]
    for how in ["here unbind_s", "thread unbind_s"]
]


@pytest.mark.parametrize("what,how,expected", NESTED, ids=["%s, %s" % (w, h) for w, h, _ in NESTED])
def test_a_call_from_inside_a_conversion_is_an_ordinary_call(
    ldap_module, slapd, subtree, what, how, expected
):
    """The conversion's code calls the connection before the call holds it:
    from this thread the call is not nested (unbind_s is allowed), from
    another it does not wait for the outer call; after an unbind the outer
    call finds the connection invalid."""
    said = run_child(ldap_module, slapd, subtree, "nested %s %s" % (what.replace(" ", "+"), how))
    assert said == expected
