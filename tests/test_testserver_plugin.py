"""The pytest plugin of ldap_testserver as a user meets it: a test file of
theirs run by pytest in a child process, with ``-p ldap_testserver.plugin``."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import conftest

SOURCE = os.path.join(os.path.dirname(conftest.TESTS_DIR), "src")
HANG_GUARD = 120  # seconds; only a hang gets near it

# What the user's tests record of the servers they saw, one JSON line each.
RECORDER = """
    import json, os

    def record(server):
        with open(os.environ["SEEN"], "a") as f:
            f.write(json.dumps({"pid": server.pid, "tmpdir": server.tmpdir}) + "\\n")
"""

USER_TESTS = (
    RECORDER
    + """
    import pytest
    import _ldap

    @pytest.fixture(scope="session")
    def ldap_server_options():
        return {"suffix": "dc=acme,dc=test", "ldif": "people.ldif"}  # in the rootdir

    def test_the_loaded_entries_are_there(ldap_conn, ldap_server):
        record(ldap_server)
        [(dn, attrs)] = ldap_conn.search_s("dc=acme,dc=test", _ldap.SCOPE_SUBTREE, "(uid=ann)")
        assert dn == "uid=ann,ou=people,dc=acme,dc=test" and attrs["sn"] == [b"Lee"]
        assert ldap_server.root_dn == "cn=admin,dc=acme,dc=test"

    def test_a_test_adds_an_entry(ldap_conn):
        ldap_conn.add_s("uid=bob,ou=people,dc=acme,dc=test",
                        [("objectClass", [b"inetOrgPerson"]), ("uid", [b"bob"]),
                         ("cn", [b"Bob"]), ("sn", [b"Bo"])])

    def test_the_next_finds_it_gone(ldap_conn):
        found = ldap_conn.search_s("dc=acme,dc=test", _ldap.SCOPE_SUBTREE, "(uid=bob)")
        assert found == []

    def test_a_fresh_server_is_another(ldap_fresh_server, ldap_server):
        record(ldap_fresh_server)
        assert ldap_fresh_server.port != ldap_server.port
        assert ldap_fresh_server.root_pw != ldap_server.root_pw
        assert ldap_fresh_server.exists("uid=ann,ou=people,dc=acme,dc=test")

    def test_the_referral_pair(ldap_referral_pair):
        first, second = ldap_referral_pair
        record(first)
        record(second)
        dn = "ou=referred,dc=acme,dc=test"
        assert first.exists(dn) and second.exists(dn)
        l = _ldap.initialize(first.uri)  # the referral is followed to second
        assert l.search_s(dn, _ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"]) == [(dn, {})]
        l.unbind_s()

    def test_a_failing_test_stops_nothing_early(ldap_fresh_server):
        record(ldap_fresh_server)
        assert False, "fails on purpose"
"""
)


PEOPLE = """\
dn: ou=people,dc=acme,dc=test
objectClass: organizationalUnit
ou: people

dn: uid=ann,ou=people,dc=acme,dc=test
objectClass: inetOrgPerson
uid: ann
cn: Ann
sn: Lee
"""


def child_env(tmp_path, **changes):
    """The environment of a user's pytest run: this tree's package and
    module, temporary folders in tmp_path, no settings of this run's."""
    env = dict(os.environ, **conftest.SANITIZER_ENV)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # the child's interpreter, not ours
    for name in list(env):
        if name.startswith(("PYTEST_", "LDAP_TESTSERVER_")):
            del env[name]
    import _ldap

    env["PYTHONPATH"] = os.pathsep.join([SOURCE, os.path.dirname(_ldap.__file__)])
    env["SEEN"] = str(tmp_path / "seen.jsonl")
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.makedirs(env["TMPDIR"], exist_ok=True)
    env.update(changes)
    return env


def pytest_cmd(tmp_path, source, *args):
    (tmp_path / "test_user.py").write_text(textwrap.dedent(source))
    return [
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
        "-rs",
        "--rootdir",
        str(tmp_path),
        str(tmp_path / "test_user.py"),
        *args,
    ]


def seen(tmp_path):
    path = tmp_path / "seen.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def assert_nothing_left(tmp_path, servers):
    assert servers
    for server in servers:
        pid = server["pid"]
        assert conftest.process_ended(pid, HANG_GUARD), "slapd %d still runs" % pid
        assert not os.path.exists(server["tmpdir"])
    assert os.listdir(tmp_path / "tmp") == []


def test_users_tests_get_servers_connections_and_resets(ldap_module, tmp_path):
    (tmp_path / "people.ldif").write_text(PEOPLE)
    proc = subprocess.run(
        pytest_cmd(tmp_path, USER_TESTS),
        env=child_env(tmp_path),
        capture_output=True,
        timeout=HANG_GUARD,
    )
    out = proc.stdout.decode()
    assert "1 failed, 5 passed" in out, out + proc.stderr.decode()
    assert "fails on purpose" in out
    # the session's server, the two fresh ones and the pair: all gone
    assert_nothing_left(tmp_path, seen(tmp_path))
    assert len({server["pid"] for server in seen(tmp_path)}) == 5


CLIENT_TESTS = """
    import asyncio
    import threading

    import pytest
    import ldap_client
    from ldap_client import eq

    BASE = "dc=acme,dc=test"
    made = {}

    @pytest.fixture(scope="session")
    def ldap_server_options():
        return {"suffix": BASE, "ldif": "people.ldif"}

    def test_a_bound_client_connection(ldap_client_conn, ldap_clean_server):
        conn = ldap_client_conn
        assert isinstance(conn, ldap_client.Connection)
        assert conn.whoami() == "dn:" + ldap_clean_server.root_dn
        [ann] = conn.search(BASE, eq("uid", "ann"), ["sn"])
        assert ann["sn"] == ["Lee"]
        conn.add("uid=bob,ou=people," + BASE,
                 {"objectClass": "inetOrgPerson", "uid": "bob", "cn": "Bob", "sn": "Bo"})
        made["sync"] = conn

    def test_it_was_closed_and_the_data_put_back(ldap_client_conn):
        assert made["sync"].closed and not ldap_client_conn.closed
        assert ldap_client_conn.search(BASE, eq("uid", "bob")) == []

    def test_async_connections(ldap_client_connect_async, ldap_clean_server):
        async def main():
            async with await ldap_client_connect_async() as conn:
                assert isinstance(conn, ldap_client.AsyncConnection)
                assert await conn.whoami() == "dn:" + ldap_clean_server.root_dn
                [ann] = await conn.search(BASE, eq("uid", "ann"))
                assert ann.first("cn") == "Ann"
            anonymous = await ldap_client_connect_async(bind_dn=None, password=None)
            assert await anonymous.whoami() is None
            made["left open, loop closed"] = anonymous
            return conn

        assert asyncio.run(main()).closed
        assert not made["left open, loop closed"].closed
        idle = made["idle loop"] = asyncio.new_event_loop()
        made["left open, loop idle"] = idle.run_until_complete(ldap_client_connect_async())
        running = made["running loop"] = asyncio.new_event_loop()
        threading.Thread(target=running.run_forever, daemon=True).start()
        made["left open, loop running"] = asyncio.run_coroutine_threadsafe(
            ldap_client_connect_async(timeout=30), running).result(60)

    def test_the_async_ones_left_open_were_closed():
        for name in ("loop closed", "loop idle", "loop running"):
            assert made["left open, " + name].closed, name
        made["idle loop"].close()
        made["running loop"].call_soon_threadsafe(made["running loop"].stop)
"""


def test_users_tests_get_ldap_client_connections(ldap_module, tmp_path):
    (tmp_path / "people.ldif").write_text(PEOPLE)
    proc = subprocess.run(
        pytest_cmd(tmp_path, CLIENT_TESTS),
        env=child_env(tmp_path),
        capture_output=True,
        timeout=HANG_GUARD,
    )
    out = proc.stdout.decode()
    assert "4 passed" in out and "failed" not in out, out + proc.stderr.decode()


# The children below wait for their signal in short sleeps.
# Python runs a signal's handler between bytecodes, and time.sleep() ends
# early only when the signal interrupts it (EINTR): a signal caught after
# the last check and before the sleep starts waits out the whole sleep
# (seen as a 120 s hang under ASan on CPython 3.14, one run in 40).
INTERRUPTED = (
    RECORDER
    + """
    import time

    def test_waits(ldap_server, ldap_fresh_server):
        record(ldap_server)
        record(ldap_fresh_server)
        for _ in range(3000):  # short sleeps: see above INTERRUPTED
            time.sleep(0.1)
"""
)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_session_leaves_nothing_behind(tmp_path, sig):
    proc = subprocess.Popen(
        pytest_cmd(tmp_path, INTERRUPTED),
        env=child_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        # as from a terminal: SIGINT at its default, which Python turns
        # into KeyboardInterrupt (a background launch would ignore it)
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        deadline = time.monotonic() + HANG_GUARD
        while len(seen(tmp_path)) < 2 and proc.poll() is None:
            assert time.monotonic() < deadline, "the servers did not start"
            time.sleep(0.05)
        assert proc.poll() is None, proc.stdout.read().decode()
        proc.send_signal(sig)
        proc.wait(HANG_GUARD)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out = proc.stdout.read().decode()
    assert proc.returncode != 0, out
    assert_nothing_left(tmp_path, seen(tmp_path))


WITH_BLOCK = """
    import sys, time
    from ldap_testserver import LdapServer

    with LdapServer() as server:
        print(server.pid, server.tmpdir, flush=True)
        for _ in range(3000):  # short sleeps: see above INTERRUPTED
            time.sleep(0.1)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_stops_the_servers_of_a_with_block(tmp_path, sig):
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(WITH_BLOCK)],
        env=child_env(tmp_path),
        stdout=subprocess.PIPE,
    )
    try:
        pid, tmpdir = proc.stdout.readline().split()
        proc.send_signal(sig)
        proc.wait(HANG_GUARD)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -sig  # it still dies of the signal
    assert_nothing_left(tmp_path, [{"pid": int(pid), "tmpdir": tmpdir.decode()}])


NEEDS_SERVER = """
    def test_uses_a_server(ldap_conn):
        pass
"""


@pytest.mark.parametrize(
    "changes, missing, outcome",
    [
        ({"PATH": "{empty}"}, "ldapsearch", "1 skipped"),
        ({"SLAPD": "/nonexistent/slapd"}, "slapd", "1 skipped"),
        ({"SLAPD": "/nonexistent/slapd", "LDAP_TESTSERVER_REQUIRE": "1"}, "slapd", "1 error"),
    ],
    ids=["no ldap-utils on PATH", "no slapd", "required"],
)
def test_missing_slapd_skips_naming_the_packages(ldap_module, tmp_path, changes, missing, outcome):
    (tmp_path / "empty").mkdir()
    changes = {name: value.format(empty=tmp_path / "empty") for name, value in changes.items()}
    proc = subprocess.run(
        pytest_cmd(tmp_path, NEEDS_SERVER),
        env=child_env(tmp_path, **changes),
        capture_output=True,
        timeout=HANG_GUARD,
    )
    out = proc.stdout.decode()
    assert outcome in out, out + proc.stderr.decode()
    assert "%s not found" % missing in out or "%s, " % missing in out
    assert "apt-get install slapd ldap-utils" in out
    assert os.listdir(tmp_path / "tmp") == []
