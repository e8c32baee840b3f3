"""Making connections: open(), initialize() and start_tls_s() end within a
bound against a peer that stops answering, end with the exception of a
signal handler that raises, are not disturbed by one that returns, and a
failed TLS connection does not fall back to a plain URI of the list."""

import contextlib
import errno
import math
import os
import signal
import socket
import ssl
import threading
import time

import pytest
from fakeserver import HALF_TLS_RECORD, FullBacklog, SilentServer, closed_port, start_tls_accepted

import slapdtest

# A bound that only a hang passes: wide enough for a slow machine under ASan.
HANG = 60.0
# How far past the layer's 10 s connect bound a call may end.
CONNECT_BOUND = 10.0 + 30.0
# Bytes of an LDAP message that announces more than follows.
HALF_LDAP_MESSAGE = b"\x30\x0c\x02"


class Stop(Exception):
    pass


@contextlib.contextmanager
def stalling(greeting=b"", answer=None):
    """A SilentServer whose connections are dropped after HANG seconds, so
    that a call that would hang on it ends (and its test fails) instead."""
    server = SilentServer(greeting=greeting, answer=answer)
    guard = threading.Timer(HANG, server.close)
    guard.daemon = True
    guard.start()
    try:
        yield server
    finally:
        guard.cancel()
        server.close()


@contextlib.contextmanager
def handler_raising_after(seconds, exc=Stop):
    """SIGALRM after the given time, with a handler that raises exc; yields
    the time the signal is due."""

    def handler(*_):
        raise exc()

    old = signal.signal(signal.SIGALRM, handler)
    due = time.monotonic() + seconds
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield due
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


@contextlib.contextmanager
def signal_storm(interval=0.002):
    """SIGALRM every interval seconds, with a handler that returns."""
    old = signal.signal(signal.SIGALRM, lambda *_: None)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def ca_file(L, server):
    return [(L.OPT_X_TLS_CACERTFILE, server.tls_ca.cert_path)]


# -- bounded against a peer that stops mid-message ------------------------------


def test_initialize_ldap_leaves_no_blocking_read(ldap_module):
    """initialize() of an ldap:// URI reads nothing; the operations after it
    end at their time limit even when the server stopped mid-message."""
    L = ldap_module
    with stalling(greeting=HALF_LDAP_MESSAGE) as server:
        start = time.monotonic()
        l = L.initialize("ldap://127.0.0.1:%d" % server.port)
        with pytest.raises(L.TIMEOUT):
            l.search_st("", 0, "(objectClass=*)", None, 0, 1)
        assert time.monotonic() - start < HANG / 2


def test_initialize_ldaps_ends_within_its_bound(ldap_module):
    L = ldap_module
    with stalling(greeting=HALF_TLS_RECORD) as server:
        start = time.monotonic()
        with pytest.raises(L.TIMEOUT) as info:
            L.initialize("ldaps://127.0.0.1:%d" % server.port)
        assert time.monotonic() - start < CONNECT_BOUND
        assert "time limit" in info.value.args[0]["info"]


def test_url_search_connect_ends_at_the_search_time_limit(ldap_module, slapd):
    """A URL search to another server that stalls in the TLS handshake ends
    with the search's own time limit."""
    L = ldap_module
    l = L.open(slapd.host, slapd.port)
    with stalling(greeting=HALF_TLS_RECORD) as server:
        start = time.monotonic()
        with pytest.raises(L.TIMEOUT):
            l.url_search_st("ldaps://127.0.0.1:%d/??base" % server.port, 0, 1.0)
        assert time.monotonic() - start < HANG / 2
    l.unbind_s()


def start_tls_on_stalling(L, server):
    l = L.initialize("ldap://127.0.0.1:%d" % server.port)
    l.start_tls_s()


CALLS_THAT_STALL = [
    pytest.param(
        HALF_TLS_RECORD,
        None,
        lambda L, s: L.initialize("ldaps://127.0.0.1:%d" % s.port),
        id="initialize-ldaps",
    ),
    pytest.param(b"", start_tls_accepted, start_tls_on_stalling, id="start_tls_s"),
    pytest.param(
        HALF_LDAP_MESSAGE,
        None,
        lambda L, s: L.initialize("ldap://127.0.0.1:%d" % s.port).search_s(
            "", 0, "(objectClass=*)"
        ),
        id="initialize-ldap-then-search_s",
    ),
]


def test_start_tls_s_stalled_handshake_times_out(ldap_module):
    L = ldap_module
    with stalling(answer=start_tls_accepted) as server:
        start = time.monotonic()
        with pytest.raises(L.TIMEOUT):
            start_tls_on_stalling(L, server)
        assert time.monotonic() - start < CONNECT_BOUND


# -- the network timeout: the caller's bound of a connect -------------------------

# Well under the built-in 10 s: a call that ends before it kept a shorter
# network timeout (and even a slow machine under ASan ends a 1 s one by then).
BELOW_DEFAULT = 8.0


@pytest.mark.parametrize("scheme", ["ldap", "ldaps"])
def test_network_timeout_bounds_a_connect_nothing_answers(ldap_module, scheme):
    """A TCP connect that is never answered ends at the caller's network
    timeout with SERVER_DOWN from ETIMEDOUT."""
    L = ldap_module
    with FullBacklog() as server:
        start = time.monotonic()
        with pytest.raises(L.SERVER_DOWN) as info:
            L.initialize("%s://127.0.0.1:%d" % (scheme, server.port), [(L.OPT_NETWORK_TIMEOUT, 1)])
        assert time.monotonic() - start < BELOW_DEFAULT
    assert info.value.args == (errno.ETIMEDOUT, os.strerror(errno.ETIMEDOUT))


def test_network_timeout_goes_on_to_the_next_uri(ldap_module, slapd):
    L = ldap_module
    with FullBacklog() as server:
        uris = "ldap://127.0.0.1:%d %s" % (server.port, slapd.uri)
        l = L.initialize(uris, [(L.OPT_NETWORK_TIMEOUT, 0.5)])
        assert l.search_s(slapd.suffix, 0, "(objectClass=*)")[0][0] == slapd.suffix
        l.unbind_s()


@pytest.mark.slow
def test_open_ends_a_connect_nothing_answers_at_the_default(ldap_module):
    L = ldap_module
    with FullBacklog() as server:
        start = time.monotonic()
        with pytest.raises(L.SERVER_DOWN) as info:
            L.open("127.0.0.1", server.port)
        assert time.monotonic() - start < CONNECT_BOUND
    assert info.value.args[0] == errno.ETIMEDOUT


def test_network_timeout_bounds_the_start_tls_handshake(ldap_module):
    L = ldap_module
    with stalling(answer=start_tls_accepted) as server:
        l = L.initialize("ldap://127.0.0.1:%d" % server.port)
        l.set_option(L.OPT_NETWORK_TIMEOUT, 0.5)
        start = time.monotonic()
        with pytest.raises(L.TIMEOUT):
            l.start_tls_s()
        assert time.monotonic() - start < BELOW_DEFAULT


@pytest.mark.parametrize(
    "value,reads",
    [(2.5, 2.5), (1, 1.0), (0.001, 0.001), (3600, 3600.0), (None, 10.0)],
)
@pytest.mark.parametrize("how", ["set_option", "set_tls_option", "initialize"])
def test_network_timeout_reads_back(ldap_module, slapd, how, value, reads):
    L = ldap_module
    if how == "initialize":
        l = L.initialize(slapd.uri, [(L.OPT_NETWORK_TIMEOUT, value)])
    else:
        l = L.initialize(slapd.uri)
        getattr(l, how)(L.OPT_NETWORK_TIMEOUT, value)
    assert l.get_option(L.OPT_NETWORK_TIMEOUT) == pytest.approx(reads)
    assert l.get_tls_option(L.OPT_NETWORK_TIMEOUT) == pytest.approx(reads)
    l.unbind_s()


def test_network_timeout_none_goes_back_to_the_default(ldap_module, slapd):
    L = ldap_module
    l = L.initialize(slapd.uri, [(L.OPT_NETWORK_TIMEOUT, 2)])
    l.set_option(L.OPT_NETWORK_TIMEOUT, None)
    assert l.get_option(L.OPT_NETWORK_TIMEOUT) == 10.0
    l.unbind_s()


@pytest.mark.parametrize(
    "value,error",
    [
        (0, ValueError),
        (-1, ValueError),
        (-0.5, ValueError),
        (math.nan, ValueError),
        (math.inf, ValueError),
        (1e12, ValueError),
        ("5", TypeError),
        (b"5", TypeError),
    ],
)
def test_network_timeout_bad_values(ldap_module, slapd, value, error):
    L = ldap_module
    l = L.initialize(slapd.uri)
    with pytest.raises(error):
        l.set_option(L.OPT_NETWORK_TIMEOUT, value)
    with pytest.raises(error):
        L.initialize(slapd.uri, [(L.OPT_NETWORK_TIMEOUT, value)])
    assert l.get_option(L.OPT_NETWORK_TIMEOUT) == 10.0
    l.unbind_s()


def test_set_option_takes_the_tls_options(ldap_module, tls_slapd):
    L = ldap_module
    l = L.initialize(tls_slapd.uri)
    l.set_option(L.OPT_X_TLS_CACERTFILE, tls_slapd.tls_ca.cert_path)
    assert l.get_option(L.OPT_X_TLS_CACERTFILE) == tls_slapd.tls_ca.cert_path
    assert l.get_option(L.OPT_X_TLS_REQUIRE_CERT) == L.OPT_X_TLS_DEMAND
    l.start_tls_s()
    l.unbind_s()


# -- a connect nothing answers raises SERVER_DOWN ------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda L, port: L.open("127.0.0.1", port), id="open"),
        pytest.param(lambda L, port: L.initialize("ldap://127.0.0.1:%d" % port), id="ldap"),
        pytest.param(lambda L, port: L.initialize("ldaps://127.0.0.1:%d" % port), id="ldaps"),
    ],
)
def test_refused_connect_raises_server_down(ldap_module, call):
    L = ldap_module
    with pytest.raises(L.SERVER_DOWN) as info:
        call(L, closed_port())
    # still the errno pair, so that code reading it keeps working
    assert info.value.args == (errno.ECONNREFUSED, os.strerror(errno.ECONNREFUSED))


# -- interrupted ---------------------------------------------------------------


@pytest.mark.parametrize("greeting,answer,call", CALLS_THAT_STALL)
def test_handler_that_raises_ends_a_stalled_connect(ldap_module, greeting, answer, call):
    L = ldap_module
    with stalling(greeting=greeting, answer=answer) as server:
        with handler_raising_after(0.3) as due:
            with pytest.raises(Stop):
                call(L, server)
            assert time.monotonic() - due < 5.0


def test_ctrl_c_ends_initialize_ldaps(ldap_module):
    L = ldap_module
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with stalling(greeting=HALF_TLS_RECORD) as server:
            sent = {}

            def fire():
                time.sleep(0.3)
                sent["at"] = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)

            threading.Thread(target=fire, daemon=True).start()
            with pytest.raises(KeyboardInterrupt):
                L.initialize("ldaps://127.0.0.1:%d" % server.port)
            assert time.monotonic() - sent["at"] < 5.0
    finally:
        signal.signal(signal.SIGINT, old)


# -- undisturbed by a handler that returns ---------------------------------------

ROUNDS = 40


def test_open_undisturbed_by_signals(ldap_module, slapd):
    L = ldap_module
    with signal_storm():
        for _ in range(5 * ROUNDS):
            L.open(slapd.host, slapd.port).unbind_s()


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
def test_tls_connect_undisturbed_by_signals(ldap_module, tls_slapd, how):
    L = ldap_module
    options = ca_file(L, tls_slapd)
    with signal_storm():
        for _ in range(ROUNDS):
            if how == "ldaps":
                l = L.initialize(tls_slapd.ldaps_uri, options)
            else:
                l = L.initialize(tls_slapd.uri, options)
                l.start_tls_s()
            l.unbind_s()


# -- no fall-back to the clear -----------------------------------------------------


def test_failed_certificate_does_not_fall_back_to_plain(ldap_module, tls_slapd):
    """ldaps://A ldap://B: A's certificate does not verify (no CA given), so
    B is never contacted."""
    L = ldap_module
    with SilentServer() as plain:
        uris = "%s ldap://127.0.0.1:%d" % (tls_slapd.ldaps_uri, plain.port)
        with pytest.raises(L.LDAPError) as info:
            L.initialize(uris)
        assert info.value.args[0]["desc"] == "Connect error"
        assert "not tried" in info.value.args[0]["info"]
        time.sleep(0.2)
        assert plain.connections == []


@pytest.mark.parametrize("plain_kind", ["ldap", "ldapi"])
def test_plain_fallback_is_an_opt_in(ldap_module, tls_slapd, plain_kind):
    L = ldap_module
    plain = tls_slapd.uri if plain_kind == "ldap" else tls_slapd.ldapi_uri
    uris = "%s %s" % (tls_slapd.ldaps_uri, plain)
    with pytest.raises(L.LDAPError):
        L.initialize(uris, None)
    l = L.initialize(uris, None, True)
    assert l.search_s(tls_slapd.suffix, 0, "(objectClass=*)")[0][0] == tls_slapd.suffix
    l.unbind_s()


def test_failed_certificate_goes_on_to_another_ldaps(ldap_module, tls_slapd, other_slapd_uri):
    L = ldap_module
    # the first server's certificate is not from the CA given
    l = L.initialize(other_slapd_uri + " " + tls_slapd.ldaps_uri, ca_file(L, tls_slapd))
    l.simple_bind_s(None, None)
    l.unbind_s()


def test_nothing_listening_still_goes_on_to_plain(ldap_module, slapd):
    L = ldap_module
    uris = "ldaps://127.0.0.1:%d %s" % (closed_port(), slapd.uri)
    l = L.initialize(uris)
    assert l.search_s(slapd.suffix, 0, "(objectClass=*)")[0][0] == slapd.suffix
    l.unbind_s()


@pytest.fixture(scope="module")
def other_slapd_uri():
    """The ldaps:// URI of a TLS server whose CA is its own."""
    server = slapdtest.SlapdServer(tls=True)
    server.start()
    try:
        yield server.ldaps_uri
    finally:
        server.stop()


# -- the purpose of the server's certificate ---------------------------------------


@contextlib.contextmanager
def tls_server(cert):
    """A loopback TLS server presenting cert (cert_path, key_path): it only
    completes handshakes, then waits for the client to close."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*cert)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.1)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(HANG)
            try:
                with context.wrap_socket(conn, server_side=True) as tls:
                    tls.recv(1)
            except (OSError, ssl.SSLError):
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        stop.set()
        listener.close()
        thread.join(HANG)


# The one text for a server certificate whose purpose is not a TLS server's,
# whether the TLS library (OpenSSL) or the module (with GnuTLS) found it.
NOT_FOR_A_SERVER = (
    "TLS: peer certificate is not for a TLS server (its key usage or extended key usage does "
    "not allow serverAuth)"
)
MICROSOFT_SGC = "1.3.6.1.4.1.311.10.3.3"


@pytest.mark.parametrize(
    "extensions,level,refused",
    [
        ({"extendedKeyUsage": "clientAuth"}, "OPT_X_TLS_DEMAND", True),
        ({"extendedKeyUsage": "clientAuth"}, "OPT_X_TLS_TRY", True),
        ({"extendedKeyUsage": "clientAuth"}, "OPT_X_TLS_ALLOW", False),  # no check asked for
        ({}, "OPT_X_TLS_DEMAND", False),
        ({"extendedKeyUsage": ""}, "OPT_X_TLS_DEMAND", False),  # no purpose named
        ({"extendedKeyUsage": "anyExtendedKeyUsage"}, "OPT_X_TLS_DEMAND", True),
        ({"extendedKeyUsage": "clientAuth," + MICROSOFT_SGC}, "OPT_X_TLS_DEMAND", False),
        ({"keyUsage": "critical,keyCertSign"}, "OPT_X_TLS_DEMAND", True),
        ({"keyUsage": ""}, "OPT_X_TLS_DEMAND", False),
        ({"nsCertType": "client"}, "OPT_X_TLS_DEMAND", True),
        ({"nsCertType": "server"}, "OPT_X_TLS_DEMAND", False),
    ],
    ids=lambda v: "-".join("%s=%s" % kv for kv in v.items()) if isinstance(v, dict) else None,
)
def test_certificate_not_for_a_server_is_refused(
    ldap_module, tls_slapd, extensions, level, refused
):
    """The same rule and the same text with either TLS library: the
    extended key usage, key usage and Netscape type, where given, must allow
    a TLS server."""
    L = ldap_module
    name = "purpose-" + "-".join("%s-%s" % kv for kv in sorted(extensions.items()))
    cert = tls_slapd.tls_ca.issue(name, hosts=("127.0.0.1",), extensions=extensions)
    options = ca_file(L, tls_slapd) + [(L.OPT_X_TLS_REQUIRE_CERT, getattr(L, level))]
    with tls_server(cert) as port:
        if not refused:
            L.initialize("ldaps://127.0.0.1:%d" % port, options).unbind_s()
            return
        with pytest.raises(L.LDAPError) as info:
            L.initialize("ldaps://127.0.0.1:%d" % port, options)
        assert info.value.args[0] == {"desc": "Connect error", "info": NOT_FOR_A_SERVER}
