"""The programs of examples/ that README.md and docs/tasks.md show, run as a
user runs them (each in a process of its own, against a server of the
fixtures), and the pages checked to show them as they are."""

import csv
import io
import os
import re
import secrets
import subprocess
import sys

import pytest

import conftest

ROOT = os.path.dirname(conftest.TESTS_DIR)
EXAMPLES = os.path.join(ROOT, "examples")
SAMPLE_LDIF = os.path.join(EXAMPLES, "sample.ldif")
HANG_GUARD = 120  # seconds; only a hang gets near it

ldap_client = pytest.importorskip("ldap_client")

# The programs the pages show, each run by a test below.
RUN_HERE = {
    "quickstart.py",
    "export_people.py",
    "change_password.py",
    "async_lookups.py",
    "ad_groups.py",
    "phonebook.py",
    "test_phonebook.py",
}


def program_env(ldap_module, **settings):
    """A user's environment: this tree's packages and module, no LDAP_*
    settings of this run's, the run's sanitizer runtime; then settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LDAP_", "PYTEST_"))}
    env.update(conftest.SANITIZER_ENV)
    env["LDAPNOINIT"] = "1"
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(ROOT, "src"), os.path.dirname(ldap_module.__file__)]
    )
    env.update(settings)
    return env


def run(env, *args, stdin="", status=0):
    """Runs a command from the tree's root; its stdout once it has ended with
    status (stderr in the failure's text)."""
    proc = subprocess.run(
        list(args),
        cwd=ROOT,
        env=env,
        input=stdin,
        capture_output=True,
        text=True,
        timeout=HANG_GUARD,
    )
    assert proc.returncode == status, proc.stdout + proc.stderr
    return proc


def example(name):
    return os.path.join(EXAMPLES, name)


# -- the pages show the programs as they are ---------------------------------

# A program on a page: a line naming its file, then its code in a fence.
SHOWN = re.compile(r"^`(examples/[\w.]+)`[^\n]*\n\n```(?:python)?\n(.*?)^```$", re.M | re.S)


def shown(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return SHOWN.findall(f.read())


@pytest.mark.parametrize("page", ["README.md", "docs/tasks.md"])
def test_the_pages_show_each_program_as_it_is(page):
    found = shown(page)
    assert found, "no program shown on %s" % page
    for path, code in found:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            assert code == f.read(), "%s shows %s otherwise than it is" % (page, path)
        assert os.path.basename(path) in RUN_HERE, "no test runs %s" % path


def test_the_quick_start_and_the_tasks_are_shown():
    assert [path for path, _ in shown("README.md")] == ["examples/quickstart.py"]
    on_tasks = {os.path.basename(path) for path, _ in shown("docs/tasks.md")}
    assert on_tasks == RUN_HERE - {"quickstart.py"}


# -- the quick start -----------------------------------------------------------


def test_quickstart_as_the_readme_runs_it(ldap_module, tmp_path):
    env = program_env(ldap_module, TMPDIR=str(tmp_path))
    out = run(
        env, sys.executable, "-m", "ldap_testserver", "--", sys.executable, example("quickstart.py")
    ).stdout
    assert out.splitlines() == [
        "uid=ann,ou=people,dc=example,dc=com ['Ann Lee'] ann@example.com",
        "uid=zoe,ou=people,dc=example,dc=com ['Zoë Ng'] (no mail)",
        "cn=Zo*: ['zoe']",
        "refused: Operation not allowed on non-leaf: ou=people,dc=example,dc=com;"
        " subordinate objects must be deleted first",
    ]
    assert os.listdir(tmp_path) == []  # the server's folder is gone


# -- export to CSV, with paging ------------------------------------------------

MANY = 120
LIMIT = 50


def many_people():
    return "\n".join(
        "dn: uid=p%03d,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
        "uid: p%03d\ncn: Person %03d\nsn: %03d\n" % (i, i, i, i)
        for i in range(MANY)
    )


@pytest.fixture(scope="module")
def limited_people(ldap_make_session_server):
    """sample.ldif and MANY more people; a user gets LIMIT entries a request,
    any number over a paged search."""
    return ldap_make_session_server(
        ldif=[SAMPLE_LDIF, many_people()],
        limits=["users size.soft=%d size.hard=%d size.prtotal=unlimited" % (LIMIT, LIMIT)],
    )


ALICE = "uid=alice,ou=people,dc=example,dc=com"


def test_export_people_pages_past_the_size_limit(ldap_module, limited_people, tmp_path):
    server = limited_people
    # Without paging, alice's search stops at the limit ...
    with ldap_client.connect(server.uri, bind_dn=ALICE, password="alice-secret") as conn:
        with pytest.raises(ldap_client.SizeLimitExceeded):
            conn.search(server.suffix, "(objectClass=inetOrgPerson)")
    # ... and the export gets every person.
    env = program_env(
        ldap_module,
        LDAP_URI=server.uri,
        LDAP_BASE=server.suffix,
        LDAP_BIND_DN=ALICE,
        LDAP_PASSWORD="alice-secret",
    )
    output = tmp_path / "people.csv"
    proc = run(env, sys.executable, example("export_people.py"), str(output))
    assert proc.stderr == "%d people exported\n" % (MANY + 5)
    with open(output, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["dn", "uid", "cn", "mail", "telephoneNumber", "title"]
    by_uid = {row[1]: row for row in rows[1:]}
    assert len(rows) == MANY + 6 and len(by_uid) == MANY + 5
    assert by_uid["jose"][2:] == ["José Núñez", "jose@example.com", "+34 91 555 0104", "Designer"]
    assert by_uid["p007"] == [
        "uid=p007,ou=people,dc=example,dc=com",
        "p007",
        "Person 007",
        "",
        "",
        "",
    ]
    # To standard output without a file.
    out = run(env, sys.executable, example("export_people.py")).stdout
    assert list(csv.reader(io.StringIO(out))) == rows


# -- changing a password, and the refusals -------------------------------------

POLICY = """
dn: ou=policies,dc=example,dc=com
objectClass: organizationalUnit
ou: policies

dn: cn=default,ou=policies,dc=example,dc=com
objectClass: organizationalRole
objectClass: pwdPolicy
cn: default
pwdAttribute: userPassword
pwdMinLength: 10
pwdCheckQuality: 2
pwdInHistory: 3
"""


def test_change_password_says_why_it_was_refused(ldap_module, ldap_make_server):
    server = ldap_make_server(
        ldif=[SAMPLE_LDIF, POLICY],
        overlays=[("ppolicy", "ppolicy_default cn=default,ou=policies,dc=example,dc=com")],
    )
    env = program_env(ldap_module, LDAP_URI=server.uri)
    bob = "uid=bob,ou=people,dc=example,dc=com"

    def change(old, new, status):
        proc = run(
            env,
            sys.executable,
            example("change_password.py"),
            bob,
            stdin="%s\n%s\n" % (old, new),
            status=status,
        )
        return (proc.stdout + proc.stderr).strip()

    assert change("bob-wrong", "long-enough-1", 1) == "the old password is wrong"
    assert change("bob-secret", "short", 2) == (
        "the new password was refused: Password is too short for policy"
    )
    assert change("bob-secret", "bob-secret", 2) == (
        "the new password was refused: New password is in list of old passwords"
    )
    assert change("bob-secret", "long-enough-1", 0) == "the password of %s was changed" % bob
    with ldap_client.connect(server.uri, bind_dn=bob, password="long-enough-1") as conn:
        assert conn.whoami() == "dn:" + bob
    assert change("bob-secret", "long-enough-2", 1) == "the old password is wrong"


# -- asyncio: many lookups at once, with a time limit -------------------------


def test_async_lookups_many_at_once(ldap_module, slapd):
    env = program_env(ldap_module, LDAP_URI=slapd.uri, LDAP_BASE=slapd.suffix)
    uids = ["alice", "bob", "nobody", "*", "carol"] * 60  # 300 lookups in flight
    out = run(env, sys.executable, example("async_lookups.py"), *uids).stdout
    answers = {
        "alice": "alice@example.com",
        "bob": "bob@example.com",
        "nobody": "not found",
        "*": "not found",  # escaped: no wildcard
        "carol": "carol@example.com",
    }
    assert out.splitlines() == ["%s: %s" % (uid, answers[uid]) for uid in uids]


def test_async_lookups_time_out_on_a_server_that_does_not_answer(ldap_module):
    import fakeserver

    with fakeserver.SilentServer() as silent:
        env = program_env(ldap_module, LDAP_URI="ldap://127.0.0.1:%d" % silent.port)
        args = [example("async_lookups.py"), "--timeout", "0.5", "alice", "bob", "carol"]
        out = run(env, sys.executable, *args).stdout
    assert out.splitlines() == ["alice: timed out", "bob: timed out", "carol: timed out"]


# -- tests of an application with the plugin ------------------------------------


def test_the_tests_of_an_application_pass_with_the_plugin(ldap_module, tmp_path):
    env = program_env(ldap_module, TMPDIR=str(tmp_path))
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # pytest's interpreter, not ours
    proc = run(
        env,
        sys.executable,
        "-m",
        "pytest",
        "-p",
        "ldap_testserver.plugin",
        "-p",
        "no:cacheprovider",
        "-p",
        "no:xdist",
        "-q",
        example("test_phonebook.py"),
    )
    assert re.search(r"^9 passed", proc.stdout, re.M), proc.stdout
    assert os.listdir(tmp_path) == []


# -- Active Directory: nested groups, range retrieval ---------------------------


@pytest.mark.realms
def test_ad_groups_nested_and_ranged(ldap_module, samba_dc):
    dc = samba_dc
    tag = secrets.token_hex(3)
    ou = "OU=groups-%s,%s" % (tag, dc.base_dn)
    sam = "u-%s" % tag
    l = ldap_module.initialize(
        dc.ldaps_uri, [(ldap_module.OPT_X_TLS_CACERTFILE, dc.tls_ca.cert_path)]
    )
    l.simple_bind_s(dc.admin_dn, dc.admin_password)
    try:
        l.add_s(ou, [("objectClass", [b"organizationalUnit"])])
        user = "CN=%s,%s" % (sam, ou)
        l.add_s(
            user,
            [
                ("objectClass", [b"user"]),
                ("sAMAccountName", [sam.encode()]),
                ("userAccountControl", [b"514"]),  # disabled: it has no password
            ],
        )
        contacts = ["CN=c%02d,%s" % (i, ou) for i in range(30)]
        for dn in contacts:
            l.add_s(dn, [("objectClass", [b"contact"])])

        def group(name, members):
            dn = "CN=%s-%s,%s" % (name, tag, ou)
            l.add_s(
                dn,
                [
                    ("objectClass", [b"group"]),
                    ("sAMAccountName", [("%s-%s" % (name, tag)).encode()]),
                    ("member", [m.encode() for m in members]),
                ],
            )
            return dn

        inner = group("inner", [user])
        outer = group("outer", [inner])
        group("big", contacts + [outer])
    finally:
        l.unbind_s()
    env = program_env(
        ldap_module,
        LDAP_URI=dc.ldaps_uri,
        LDAP_BASE=dc.base_dn,
        LDAP_BIND_DN=dc.admin_dn,
        LDAP_PASSWORD=dc.admin_password,
        LDAP_TLS_CACERT=dc.tls_ca.cert_path,
    )
    program = [sys.executable, example("ad_groups.py")]
    assert run(env, *program, sam).stdout.splitlines() == [
        "member of: inner-%s" % tag,
        "member at any depth of: big-%s, inner-%s, outer-%s" % (tag, tag, tag),
    ]
    for step in ([], ["--step", "7"]):
        assert run(env, *program, "--members", "big-" + tag, *step).stdout.splitlines() == [
            "31 members",
            "users at any depth: " + sam,
        ]
    assert run(env, *program, "--members", "outer-" + tag).stdout.splitlines() == [
        "1 members",
        "users at any depth: " + sam,
    ]
