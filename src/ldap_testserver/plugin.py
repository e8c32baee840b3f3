"""pytest fixtures for throw-away slapd servers.

Opt in with ``pytest -p ldap_testserver.plugin`` (or ``addopts`` in your
pytest configuration, or ``pytest_plugins = ["ldap_testserver.plugin"]`` in
your top conftest.py). Configure the servers by overriding one fixture::

    @pytest.fixture(scope="session")
    def ldap_server_options():
        return {"suffix": "dc=acme,dc=test", "ldif": "tests/people.ldif"}

(any LdapServer arguments: suffix, root_dn, root_pw, ldif, schemas,
overlays, tls, anonymous_read, extra_config, ...; a relative LDIF path is
taken from pytest's rootdir when it names a file there). The fixtures:

ldap_server         session   a server with those options, its data snapshotted
ldap_clean_server   function  ldap_server, its data put back as loaded when a
                              test before this one changed it
ldap_conn           function  an _ldap connection to ldap_clean_server, bound as
                              its root DN
ldap_client_conn    function  an ldap_client.Connection to ldap_clean_server,
                              bound as its root DN, closed after the test
ldap_client_connect_async
                    function  connect(**keywords) -> an awaitable of an
                              ldap_client.AsyncConnection to ldap_clean_server,
                              bound as its root DN unless the keywords (those of
                              ldap_client.connect_async) say otherwise; the
                              connections it made and left open are closed
                              after the test
ldap_fresh_server   function  a server of this test's own
ldap_referral_pair  session   (first, second): two servers of the suffix, a
                              referral entry ou=referred,<suffix> on the first
                              pointing at the second
ldap_make_server    function  factory(**options) -> started server, stopped
                              after the test (options over ldap_server_options)
ldap_make_session_server
                    session   the same, stopped at the end of the session

The asyncio fixture needs no pytest plugin for asyncio: a plain test runs
its coroutine itself, and the connection belongs to that loop::

    def test_lookup(ldap_client_connect_async):
        async def main():
            async with await ldap_client_connect_async() as conn:
                return await conn.get("dc=example,dc=com")

        assert asyncio.run(main()) is not None

A test that needs a server is skipped, naming the packages to install, when
slapd or the OpenLDAP tools are missing; with LDAP_TESTSERVER_REQUIRE=1 in
the environment it fails instead (for CI, where a missing server is a fault).
"""

import os

import pytest

from ldap_testserver.server import (
    SlapdNotFound,
    SlapdServer,
    missing_programs,
    not_installed_message,
    referral_pair,
)

# Seconds a connection left open may take to close after its test.
_CLOSE_BOUND = 30


def _not_installed(message):
    if os.environ.get("LDAP_TESTSERVER_REQUIRE", "") not in ("", "0"):
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def _start(options):
    """A started server made with options; skips when slapd is missing."""
    missing = missing_programs(tls=bool(options.get("tls")))
    if missing:
        _not_installed(not_installed_message(missing))
    server = SlapdServer(**options)
    try:
        server.start()
    except SlapdNotFound as exc:
        _not_installed(str(exc))
    return server


def _from_rootdir(value, rootdir):
    """A relative LDIF path that names a file under rootdir, made absolute
    (pytest runs from anywhere); other values as they are."""
    if isinstance(value, (list, tuple)):
        return [_from_rootdir(item, rootdir) for item in value]
    if isinstance(value, (str, os.PathLike)) and "\n" not in os.fspath(value):
        path = os.path.join(rootdir, os.fspath(value))
        if not os.path.isabs(value) and os.path.isfile(path):
            return path
    return value


class _Servers:
    """Servers started through a factory, all stopped by close()."""

    def __init__(self, defaults, rootdir):
        self.defaults = defaults
        self.rootdir = str(rootdir)
        self.servers = []

    def __call__(self, **options):
        options = dict(self.defaults, **options)
        for name in ("ldif", "preload"):
            if name in options:
                options[name] = _from_rootdir(options[name], self.rootdir)
        server = _start(options)
        self.servers.append(server)
        return server

    def close(self):
        while self.servers:
            self.servers.pop().stop()


@pytest.fixture(scope="session")
def ldap_server_options():
    """LdapServer arguments for the plugin's servers; override to configure."""
    return {}


@pytest.fixture(scope="session")
def ldap_make_session_server(ldap_server_options, pytestconfig):
    """factory(**options) -> a started server, stopped at the session's end."""
    servers = _Servers(ldap_server_options, pytestconfig.rootpath)
    try:
        yield servers
    finally:
        servers.close()


@pytest.fixture
def ldap_make_server(ldap_server_options, pytestconfig):
    """factory(**options) -> a started server, stopped after the test."""
    servers = _Servers(ldap_server_options, pytestconfig.rootpath)
    try:
        yield servers
    finally:
        servers.close()


@pytest.fixture(scope="session")
def ldap_server(ldap_make_session_server):
    """The session's server, with a snapshot of its data as loaded."""
    return ldap_make_session_server().snapshot()


@pytest.fixture
def ldap_clean_server(ldap_server):
    """ldap_server with its data as loaded: put back if anything wrote to it
    (a restart of slapd, which closes the connections open before)."""
    ldap_server.reset()
    return ldap_server


@pytest.fixture
def ldap_fresh_server(ldap_make_server):
    """A server of this test's own, with ldap_server_options."""
    return ldap_make_server()


@pytest.fixture
def ldap_conn(ldap_clean_server):
    """An _ldap connection to ldap_clean_server bound as its root DN."""
    import _ldap

    server = ldap_clean_server
    conn = _ldap.initialize(server.uri)
    try:
        conn.simple_bind_s(server.root_dn, server.root_pw)
        yield conn
    finally:
        if conn.valid:
            conn.unbind_s()


@pytest.fixture
def ldap_client_conn(ldap_clean_server):
    """An ldap_client.Connection to ldap_clean_server bound as its root DN,
    closed after the test."""
    import _ldap
    import ldap_client

    server = ldap_clean_server
    conn = ldap_client.connect(server.uri, bind_dn=server.root_dn, password=server.root_pw)
    try:
        yield conn
    finally:
        try:
            conn.close()
        except _ldap.LDAPError:
            pass  # the server went away: nothing is left to close


@pytest.fixture
def ldap_client_connect_async(ldap_clean_server):
    """connect(**keywords) -> an awaitable ldap_client.AsyncConnection to
    ldap_clean_server, bound as its root DN unless bind_dn or password are
    given (bind_dn=None, password=None: anonymous). Connections still open
    after the test are closed: in their loop when it is there to run, else
    on the connection itself, which no loop uses any more."""
    import asyncio

    import _ldap
    import ldap_client

    server = ldap_clean_server
    made = []

    async def connect(**keywords):
        options = {"bind_dn": server.root_dn, "password": server.root_pw}
        options.update(keywords)
        conn = await ldap_client.connect_async(server.uri, **options)
        made.append((conn, asyncio.get_running_loop()))
        return conn

    try:
        yield connect
    finally:
        for conn, loop in made:
            if conn.closed:
                continue
            try:
                if loop.is_closed():
                    conn.raw.unbind_s()
                elif loop.is_running():  # in another thread
                    asyncio.run_coroutine_threadsafe(conn.close(), loop).result(_CLOSE_BOUND)
                else:
                    loop.run_until_complete(conn.close())
            except _ldap.LDAPError:
                pass  # the server went away: nothing is left to close


@pytest.fixture(scope="session")
def ldap_referral_pair(ldap_server_options, pytestconfig):
    """(first, second): a referral entry on first to ou=referred on second."""
    options = dict(ldap_server_options)
    missing = missing_programs(tls=bool(options.get("tls")))
    if missing:
        _not_installed(not_installed_message(missing))
    for name in ("ldif", "preload"):
        if name in options:
            options[name] = _from_rootdir(options[name], str(pytestconfig.rootpath))
    try:
        first, second = referral_pair(**options)
    except SlapdNotFound as exc:
        _not_installed(str(exc))
    try:
        yield first, second
    finally:
        first.stop()
        second.stop()
