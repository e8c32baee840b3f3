"""The Samba AD DC and MIT Kerberos test beds, checked with the module and
the command-line tools. Each skips, naming the packages to install
(scripts/setup_realms.sh), when its programs are missing."""

import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

import conftest
import kdctest
import sambatest
from slapdtest import _tool_env, parse_ldif

BASE_LDIF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "base.ldif")

pytestmark = pytest.mark.realms


@pytest.fixture
def dc_admin(ldap_module, samba_dc):
    """An LDAPS connection to the DC bound as Administrator."""
    l = ldap_module.initialize(
        samba_dc.ldaps_uri, [(ldap_module.OPT_X_TLS_CACERTFILE, samba_dc.tls_ca.cert_path)]
    )
    l.simple_bind_s(samba_dc.admin_dn, samba_dc.admin_password)
    yield l
    if l.valid:
        l.unbind_s()


def _tool(cmd, env=None, input=None):
    """Run a command-line tool; LDAPNOINIT is dropped, so that LDAPTLS_*
    in env reach it."""
    full = dict(_tool_env(), **(env or {}))
    full.pop("LDAPNOINIT", None)
    return subprocess.run(cmd, capture_output=True, env=full, input=input, timeout=60)


def _pw_file(folder, password):
    path = os.path.join(folder, "pw")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(password)  # -y takes the whole file: no newline
    return path


# -- Samba AD DC ------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize("who", ["admin_dn", "admin_upn"])
def test_dc_ldaps_simple_bind(ldap_module, samba_dc, who):
    l = ldap_module.initialize(
        samba_dc.ldaps_uri, [(ldap_module.OPT_X_TLS_CACERTFILE, samba_dc.tls_ca.cert_path)]
    )
    l.simple_bind_s(getattr(samba_dc, who), samba_dc.admin_password)
    # Only an authenticated user may read the Administrator's own entry.
    [(dn, attrs)] = l.search_s(
        samba_dc.admin_dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["sAMAccountName"]
    )
    assert dn.lower() == samba_dc.admin_dn.lower()
    assert attrs["sAMAccountName"] == [b"Administrator"]
    l.unbind_s()


@pytest.mark.slow
def test_dc_refuses_simple_bind_in_the_clear(ldap_module, samba_dc):
    l = ldap_module.initialize(samba_dc.ldap_uri)
    with pytest.raises(ldap_module.STRONG_AUTH_REQUIRED):
        l.simple_bind_s(samba_dc.admin_dn, samba_dc.admin_password)
    l.unbind_s()


@pytest.mark.slow
def test_dc_options_reach_smb_conf(ldap_module, samba_dc):
    dc = sambatest.SambaServer(options={"LDAP server require strong auth": "no"}).start()
    try:
        l = ldap_module.initialize(dc.ldap_uri)
        l.simple_bind_s(dc.admin_dn, dc.admin_password)  # in the clear: allowed now
        l.unbind_s()
    finally:
        dc.stop()


@pytest.mark.slow
def test_dc_refuses_wrong_password(ldap_module, samba_dc):
    l = ldap_module.initialize(
        samba_dc.ldaps_uri, [(ldap_module.OPT_X_TLS_CACERTFILE, samba_dc.tls_ca.cert_path)]
    )
    with pytest.raises(ldap_module.INVALID_CREDENTIALS):
        l.simple_bind_s(samba_dc.admin_dn, samba_dc.admin_password + "x")
    l.unbind_s()


@pytest.mark.slow
def test_dc_domain_root(ldap_module, dc_admin, samba_dc):
    [(dn, attrs)] = dc_admin.search_s(
        samba_dc.base_dn, ldap_module.SCOPE_BASE, "(objectClass=*)", ["objectClass", "dc"]
    )
    assert dn.lower() == samba_dc.base_dn.lower()
    assert b"domainDNS" in attrs["objectClass"]
    assert attrs["dc"] == [samba_dc.dns_domain.split(".")[0].encode()]


@pytest.mark.slow
def test_dc_root_dse_names_the_domain(ldap_module, samba_dc):
    l = ldap_module.initialize(samba_dc.ldap_uri)  # the root DSE needs no bind
    [(_, attrs)] = l.search_s(
        "", ldap_module.SCOPE_BASE, "(objectClass=*)", ["defaultNamingContext", "dnsHostName"]
    )
    assert attrs["defaultNamingContext"][0].decode().lower() == samba_dc.base_dn.lower()
    assert attrs["dnsHostName"][0].decode().lower() == samba_dc.fqdn
    l.unbind_s()


@pytest.mark.slow
def test_dc_subtree_search_with_referrals_off(ldap_module, dc_admin, samba_dc):
    dc_admin.options &= ~ldap_module.OPT_REFERRALS
    entries = dc_admin.search_s(
        samba_dc.base_dn, ldap_module.SCOPE_SUBTREE, "(objectClass=user)", ["sAMAccountName"]
    )
    names = {attrs["sAMAccountName"][0] for dn, attrs in entries if dn}
    assert {b"Administrator", b"Guest", b"krbtgt", b"DC1$"} <= names


@pytest.mark.slow
def test_dc_domain_root_sends_a_reference_to_its_dns_domain(samba_dc, tmp_path):
    # What makes AD's domain root special (checked with ldapsearch): a
    # subtree search there returns a search reference to the configuration
    # partition, by the DNS domain, which resolves to 127.0.0.1 here.
    proc = _tool(
        ["ldapsearch", "-L", "-o", "ldif-wrap=no", "-x", "-H", samba_dc.ldaps_uri]
        + ["-D", samba_dc.admin_dn, "-y", _pw_file(tmp_path, samba_dc.admin_password)]
        + ["-b", samba_dc.base_dn, "(objectClass=domainDNS)", "1.1"],
        env={"LDAPTLS_CACERT": samba_dc.tls_ca.cert_path},
    )
    assert proc.returncode == 0, proc.stderr
    refs = parse_ldif(proc.stdout).references
    config = "ldaps://%s/CN=Configuration,%s" % (samba_dc.dns_domain, samba_dc.base_dn)
    assert config.lower() in [ref.lower() for ref in refs]
    assert samba_dc.names_resolve
    assert socket.gethostbyname(samba_dc.dns_domain) == "127.0.0.1"
    assert socket.gethostbyname(samba_dc.fqdn) == "127.0.0.1"


@pytest.mark.slow
def test_dc_kerberos(samba_dc, tmp_path):
    # Samba is its own KDC, on a forwarded port, and knows ldap/<DC>.
    env = {"KRB5_CONFIG": samba_dc.krb5_conf, "KRB5CCNAME": "FILE:%s/cc" % tmp_path}
    principal = "Administrator@" + samba_dc.realm
    kinit = _tool(["kinit", principal], env, (samba_dc.admin_password + "\n").encode())
    assert kinit.returncode == 0, kinit.stderr
    host = "ldap://%s:%d" % (samba_dc.fqdn, samba_dc.ldap_port)
    for mech in ("GSSAPI", "GSS-SPNEGO"):
        proc = _tool(
            ["ldapsearch", "-LLL", "-Y", mech, "-N", "-H", host, "-b", samba_dc.base_dn]
            + ["-s", "base", "1.1"],
            env,
        )
        assert proc.returncode == 0, proc.stderr
        assert b"SASL data security layer installed" in proc.stderr
    klist = _tool(["klist"], env).stdout.decode()
    assert "ldap/%s@%s" % (samba_dc.fqdn, samba_dc.realm) in klist


@pytest.mark.slow
def test_dc_stop_leaves_nothing_behind(ldap_module, samba_dc):
    # A second DC of the run's domain starts from the cached provision.
    dc = sambatest.SambaServer().start()
    pid, folder, line = dc.pid, dc.tmpdir, dc._hosts_line
    assert dc.ldap_port != samba_dc.ldap_port
    l = ldap_module.initialize(
        dc.ldaps_uri, [(ldap_module.OPT_X_TLS_CACERTFILE, dc.tls_ca.cert_path)]
    )
    l.simple_bind_s(dc.admin_dn, dc.admin_password)
    l.unbind_s()
    ports = (dc.ldap_port, dc.ldaps_port, dc.kdc_port)
    dc.stop()
    assert not os.path.exists("/proc/%d" % pid)
    assert not os.path.exists(folder)
    with open(sambatest.HOSTS) as f:
        assert line not in f.read()
    for port in ports:
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
    # The run's server, sharing the cache and the names, goes on.
    assert samba_dc.running
    assert socket.gethostbyname(samba_dc.dns_domain) == "127.0.0.1"


# Reads the hosts file argv[1] in a loop, as a resolver does (a "#" starts
# a comment), until the file argv[2] exists, and counts the reads that map
# a name the file maps to 127.0.0.1 (argv[3:], the first of them always
# there) to nothing or to another address.
_HOSTS_READER = r"""
import os, sys, time
path, stop, names = sys.argv[1], sys.argv[2], set(sys.argv[3:])
print("ready", flush=True)
until, reads, bad = time.monotonic() + 60, 0, 0
while time.monotonic() < until and not os.path.exists(stop):
    with open(path, "rb") as f:
        text = f.read().decode()
    reads += 1
    found = set()
    for line in text.splitlines():
        address, *aliases = line.partition("#")[0].split() or [None]
        if address is not None:
            bad += address != "127.0.0.1" or not set(aliases) <= names
            found.update(aliases)
    bad += sys.argv[3] not in found
print(reads, bad)
"""


def test_hosts_edits_never_hide_other_lines(tmp_path, monkeypatch):
    # Resolvers read /etc/hosts without the lock while the servers of other
    # workers add and remove their lines.
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    monkeypatch.setattr(sambatest, "HOSTS", str(hosts))
    mine, theirs = (
        "127.0.0.1 dc1.r.test r.test %s%d.%s\n" % (sambatest.HOSTS_TAG, os.getpid(), tag)
        for tag in ("ab", "cd")
    )
    stop = tmp_path / "stop"
    reader = subprocess.Popen(
        [sys.executable, "-c", _HOSTS_READER, str(hosts), str(stop)]
        + ["localhost", "dc1.r.test", "r.test"],
        stdout=subprocess.PIPE,
    )
    try:
        assert reader.stdout.readline() == b"ready\n"
        for _ in range(1000):
            sambatest._add_hosts(mine)
            sambatest._add_hosts(theirs)
            sambatest._remove_hosts(mine)  # a line in the middle
            sambatest._remove_hosts(theirs)
        assert hosts.read_text() == "127.0.0.1 localhost\n"
    finally:
        stop.touch()
        out, _ = reader.communicate(timeout=120)
    reads, bad = (int(x) for x in out.split())
    assert reads > 0
    assert bad == 0


def test_hosts_edits_in_place_where_the_file_cannot_be_replaced(tmp_path, monkeypatch):
    # A bind-mounted /etc/hosts cannot be renamed over: it is rewritten in
    # its own inode, and a line in the middle goes without the others moving.
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    inode = hosts.stat().st_ino
    monkeypatch.setattr(sambatest, "HOSTS", str(hosts))
    monkeypatch.setattr(sambatest, "_replace_hosts", lambda new, mode: False)
    mine, theirs = (
        "127.0.0.1 %s.r.test %s%d.%s\n" % (tag, sambatest.HOSTS_TAG, os.getpid(), tag)
        for tag in ("ab", "cd")
    )
    assert sambatest._add_hosts(mine) and sambatest._add_hosts(theirs)
    sambatest._remove_hosts(mine)
    lines = [x for x in hosts.read_text().splitlines(keepends=True) if not x.startswith("#")]
    assert lines == ["127.0.0.1 localhost\n", theirs]
    sambatest._remove_hosts(theirs)
    assert hosts.read_text() == "127.0.0.1 localhost\n"
    assert hosts.stat().st_ino == inode


@pytest.mark.slow
def test_dc_provision_shared_within_the_run(samba_dc):
    # Another process of the run (an xdist worker) finds the domain made
    # and leaves it to the holders still alive.
    cache = sambatest._Provision().root
    code = (
        "import sambatest; dc = sambatest.SambaServer().start(); "
        "print(dc.realm, dc.ldaps_port); dc.stop()"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        env=dict(_tool_env(), PYTEST_XDIST_TESTRUNUID=sambatest.run_key()),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    realm, port = proc.stdout.split()
    assert realm.decode() == samba_dc.realm
    assert int(port) != samba_dc.ldaps_port
    assert os.path.exists(os.path.join(cache, "info.json"))
    assert samba_dc.running


@pytest.mark.slow
def test_dc_references_reachable_with_reference_ports(ldap_module, samba_dc):
    try:
        dc = sambatest.SambaServer(reference_ports=True).start()
    except sambatest.PortTaken as exc:
        pytest.skip(str(exc))
    try:
        # The configuration partition's reference, taken by hand: the DNS
        # domain on the standard LDAPS port reaches this DC.
        l = ldap_module.initialize(
            "ldaps://%s" % dc.dns_domain, [(ldap_module.OPT_X_TLS_CACERTFILE, dc.tls_ca.cert_path)]
        )
        l.simple_bind_s(dc.admin_dn, dc.admin_password)
        config = "CN=Configuration," + dc.base_dn
        [(dn, _)] = l.search_s(config, ldap_module.SCOPE_BASE, "(objectClass=*)", ["1.1"])
        assert dn.lower() == config.lower()
        l.unbind_s()
    finally:
        dc.stop()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", 636), timeout=5).close()


@pytest.mark.slow
def test_dc_domain_root_subtree_search_keeps_the_dc_entries(ldap_module, samba_dc):
    """The configuration partition's reference, followed anonymously, is
    refused; search_ext_s keeps the DC's entries and gives the reference."""
    try:
        dc = sambatest.SambaServer(reference_ports=True).start()
    except sambatest.PortTaken as exc:
        pytest.skip(str(exc))
    m = ldap_module
    try:
        l = m.initialize(dc.ldaps_uri, [(m.OPT_X_TLS_CACERTFILE, dc.tls_ca.cert_path)])
        l.simple_bind_s(dc.admin_dn, dc.admin_password)
        _, data, _, _ = l.search_ext_s(
            dc.base_dn, m.SCOPE_SUBTREE, "(objectClass=user)", ["sAMAccountName"]
        )
        names = {attrs["sAMAccountName"][0] for dn, attrs in data if dn}
        assert {b"Administrator", b"Guest", b"krbtgt"} <= names
        refs = [url.lower() for dn, urls in data if dn is None for url in urls]
        assert any(("cn=configuration," + dc.base_dn).lower() in url for url in refs), refs
        l.unbind_s()
    finally:
        dc.stop()


@pytest.mark.slow
def test_dc_unicode_pwd_over_ldaps(ldap_module, dc_admin, samba_dc):
    """AD takes a password only as unicodePwd, the quoted password in
    UTF-16LE, over an encrypted connection; the new user binds with it."""
    m = ldap_module
    name = "pwuser%d" % os.getpid()
    dn = "CN=%s,CN=Users,%s" % (name, samba_dc.base_dn)
    password = "Pw-" + secrets.token_urlsafe(12) + "9a"

    def quoted(pw):
        return ('"%s"' % pw).encode("utf-16-le")

    dc_admin.add_ext_s(
        dn,
        [
            ("objectClass", [b"top", b"person", b"organizationalPerson", b"user"]),
            ("sAMAccountName", name.encode()),
            ("unicodePwd", [quoted(password)]),
            ("userAccountControl", b"512"),  # a normal, enabled account
        ],
    )
    try:
        l = m.initialize(samba_dc.ldaps_uri, [(m.OPT_X_TLS_CACERTFILE, samba_dc.tls_ca.cert_path)])
        l.simple_bind_s(dn, password)
        [(_, attrs)] = l.search_s(dn, m.SCOPE_BASE, "(objectClass=*)", ["sAMAccountName"])
        assert attrs["sAMAccountName"] == [name.encode()]
        l.unbind_s()
        # An administrator's reset replaces it (a user's own change must wait
        # out the domain's minimum password age).
        new = password + "X"
        dc_admin.modify_ext_s(dn, [(m.MOD_REPLACE, "unicodePwd", [quoted(new)])])
        l = m.initialize(samba_dc.ldaps_uri, [(m.OPT_X_TLS_CACERTFILE, samba_dc.tls_ca.cert_path)])
        # (Samba still takes the old one for its "old password allowed period")
        l.simple_bind_s(dn, new)
        with pytest.raises(m.INVALID_CREDENTIALS):
            l.simple_bind_s(dn, new + "wrong")
        l.unbind_s()
    finally:
        dc_admin.delete_s(dn)


# -- MIT Kerberos KDC ----------------------------------------------------------------


def test_kdc_kinit_and_klist(kdc, tmp_path):
    assert kdc.host == "127.0.0.1"
    listing = kdc.klist()
    assert "Default principal: " + kdc.user_principal in listing
    assert "krbtgt/%s@%s" % (kdc.realm, kdc.realm) in listing
    # a fresh cache, from the password and from the user's keytab
    for keytab in (False, True):
        ccache = "FILE:%s/cc-%s" % (tmp_path, keytab)
        kdc.kinit(keytab=keytab, ccache=ccache)
        assert kdc.user_principal in kdc.klist(ccache)


def test_kdc_refuses_wrong_password(kdc, tmp_path):
    proc = _tool(
        ["kinit", "-c", "FILE:%s/cc" % tmp_path, kdc.user_principal],
        kdc.env(),
        b"not-" + kdc.user_password.encode() + b"\n",
    )
    assert proc.returncode != 0
    assert b"Password incorrect" in proc.stderr


def _wait_expired(kdc, ccache):
    deadline = time.monotonic() + 30
    while _tool(["klist", "-s", "-c", ccache], kdc.env()).returncode == 0:
        assert time.monotonic() < deadline, "a 1 s ticket still valid after 30 s"
        time.sleep(0.2)


def test_kdc_short_ticket_expires(kdc, tmp_path):
    ccache = "FILE:%s/short" % tmp_path
    kdc.kinit(lifetime="1s", ccache=ccache)
    assert kdc.user_principal in kdc.klist(ccache)
    _wait_expired(kdc, ccache)


def test_kdc_service_keytab(kdc):
    listing = _tool(["klist", "-k", kdc.service_keytab], kdc.env()).stdout.decode()
    for host in ("localhost", "127.0.0.1"):
        assert kdc.service_principal(host) in listing
    with open(kdc.krb5_conf) as f:
        assert "127.0.0.1:%d" % kdc.port in f.read()


def test_kdc_stop_leaves_nothing_behind(kdc):
    server = kdctest.KdcServer().start()
    pid, folder, port = server.pid, server.tmpdir, server.port
    server.stop()
    assert not os.path.exists("/proc/%d" % pid)
    assert not os.path.exists(folder)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


KDC_LEFT_RUNNING = """
import os, signal, sys, time
import kdctest

server = kdctest.KdcServer().start()
print(server.pid, server.tmpdir, flush=True)
if sys.argv[1] == "SIGTERM":
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(60)
"""


@pytest.mark.parametrize("how", ["exit", "SIGTERM"])
def test_kdc_left_running_is_stopped_at_exit_and_on_sigterm(kdc, how):
    """A KDC never stopped goes with its process, as a slapd of the test bed
    does: at interpreter exit, and on SIGTERM, of which the process still
    dies."""
    proc = subprocess.run(
        [sys.executable, "-c", KDC_LEFT_RUNNING, how],
        capture_output=True,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        env=_tool_env(),  # plain Python: no sanitizer runtime
        timeout=120,
    )
    assert proc.returncode == (-signal.SIGTERM if how == "SIGTERM" else 0), proc.stderr.decode()
    pid, folder = proc.stdout.split()
    assert conftest.process_ended(int(pid), 60)
    assert not os.path.exists(folder)


@pytest.fixture
def gssapi_slapd(kdc):
    if "GSSAPI" not in kdctest.sasl_mechanisms("-s"):
        conftest.missing_realm("SASL GSSAPI: install libsasl2-modules-gssapi-mit sasl2-bin")
    server = kdctest.GssapiSlapd(kdc)
    server.start()
    try:
        server.load_ldif(BASE_LDIF)
        yield server
    finally:
        server.stop()


@pytest.mark.parametrize("by_name", [True, False], ids=["localhost", "127.0.0.1"])
def test_slapd_gssapi_bind(kdc, gssapi_slapd, by_name):
    uri = gssapi_slapd.sasl_uri if by_name else gssapi_slapd.uri
    proc = _tool(["ldapwhoami", "-Y", "GSSAPI", "-N", "-H", uri], kdc.env())
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == b"dn:uid=alice,ou=people," + gssapi_slapd.suffix.encode()
    assert b"SASL SSF: 256" in proc.stderr


def test_slapd_gssapi_without_credentials(kdc, gssapi_slapd, tmp_path):
    env = dict(kdc.env(), KRB5CCNAME="FILE:%s/none" % tmp_path)
    proc = _tool(["ldapwhoami", "-Y", "GSSAPI", "-N", "-H", gssapi_slapd.sasl_uri], env)
    assert proc.returncode != 0
    assert b"No Kerberos credentials available" in proc.stderr


def test_slapd_gssapi_with_an_expired_ticket(kdc, gssapi_slapd, tmp_path):
    ccache = "FILE:%s/short" % tmp_path
    kdc.kinit(lifetime="1s", ccache=ccache)
    _wait_expired(kdc, ccache)
    env = dict(kdc.env(), KRB5CCNAME=ccache)
    proc = _tool(["ldapwhoami", "-Y", "GSSAPI", "-N", "-H", gssapi_slapd.sasl_uri], env)
    assert proc.returncode != 0
    assert b"expired" in proc.stderr.lower()


# -- password mechanisms of Cyrus SASL against slapd ------------------------------------

PASSWORD_MECHS = ["PLAIN", "DIGEST-MD5", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"]


@pytest.fixture(scope="module")
def sasl_slapd():
    missing = set(PASSWORD_MECHS) - kdctest.sasl_mechanisms("-s")
    if missing:
        conftest.missing_realm(
            "SASL %s: install libsasl2-modules sasl2-bin" % " ".join(sorted(missing))
        )
    with kdctest.password_sasl_slapd(BASE_LDIF) as server:
        yield server


@pytest.mark.parametrize("mech", PASSWORD_MECHS)
def test_slapd_password_mechanisms(sasl_slapd, mech, tmp_path):
    [(_, attrs)] = sasl_slapd.ldapsearch(
        "", scope="base", attrs=["supportedSASLMechanisms"], bind=False
    )
    assert mech.encode() in attrs["supportedSASLMechanisms"]

    def whoami(password):
        # -O none: the client's default security properties refuse PLAIN
        return _tool(
            ["ldapwhoami", "-Y", mech, "-O", "none", "-N", "-U", "alice"]
            + ["-y", _pw_file(tmp_path, password), "-H", sasl_slapd.uri]
        )

    proc = whoami("alice-secret")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == b"dn:uid=alice,ou=people," + sasl_slapd.suffix.encode()
    assert whoami("alice-wrong").returncode == 49  # invalidCredentials


# -- control codecs against the DC ------------------------------------------------


def _only(ctrls, oid):
    (value,) = [v for o, _, v in ctrls if o == oid]
    return value


@pytest.fixture
def dc_branch(ldap_module, dc_admin, samba_dc, request):
    """A fresh OU under the domain root for one test, removed (with what is
    under it) afterwards."""
    dn = "OU=ctl-%s-%d,%s" % (
        request.node.name[:30].replace("[", "-").strip("]"),
        os.getpid(),
        samba_dc.base_dn,
    )
    dc_admin.add_s(dn, [("objectClass", ["organizationalUnit"])])
    yield dn
    try:
        dc_admin.delete_ext_s(dn, [(ldap_module.CONTROL_X_TREE_DELETE, True, None)])
    except ldap_module.NO_SUCH_OBJECT:
        pass


def _contacts(l, branch, names):
    for name in names:
        l.add_s("CN=%s,%s" % (name, branch), [("objectClass", ["contact"])])


@pytest.mark.slow
def test_dc_paged_search_with_the_codec_gets_every_entry(ldap_module, dc_admin, dc_branch):
    names = ["c%02d" % i for i in range(12)]
    _contacts(dc_admin, dc_branch, names)
    cookie, got, pages = b"", [], 0
    while True:
        page = [(ldap_module.CONTROL_PAGEDRESULTS, True, ldap_module.encode_paged(5, cookie))]
        _, entries, _, ctrls = dc_admin.search_ext_s(
            dc_branch, ldap_module.SCOPE_ONELEVEL, "(objectClass=contact)", ["cn"], serverctrls=page
        )
        got += entries
        pages += 1
        _, cookie = ldap_module.decode_paged(_only(ctrls, ldap_module.CONTROL_PAGEDRESULTS))
        if not cookie or pages > 5:
            break
    assert pages == 3
    assert sorted(attrs["cn"][0].decode() for _, attrs in got) == names


@pytest.mark.slow
@pytest.mark.parametrize("flags,present", [(1, "owner"), (4, "dacl"), (5, "owner dacl")])
def test_dc_security_descriptor_flags_choose_the_parts_read(
    ldap_module, dc_admin, dc_branch, flags, present
):
    sd_flags = [(ldap_module.CONTROL_X_SD_FLAGS, True, ldap_module.encode_sd_flags(flags))]
    _, [(_, attrs)], _, _ = dc_admin.search_ext_s(
        dc_branch,
        ldap_module.SCOPE_BASE,
        "(objectClass=*)",
        ["nTSecurityDescriptor"],
        serverctrls=sd_flags,
    )
    (sd,) = attrs["nTSecurityDescriptor"]
    # SECURITY_DESCRIPTOR_RELATIVE: revision, sbz1, control, then the offsets
    # of owner, group, SACL and DACL (0: absent).
    _, _, _, owner, group, sacl, dacl = struct.unpack("<BBHIIII", sd[:20])
    parts = {"owner": owner, "group": group, "sacl": sacl, "dacl": dacl}
    assert {name for name, offset in parts.items() if offset} == set(present.split())


@pytest.mark.slow
def test_dc_show_deleted_finds_a_deleted_entry(ldap_module, dc_admin, dc_branch, samba_dc):
    _contacts(dc_admin, dc_branch, ["gone"])
    dc_admin.delete_s("CN=gone," + dc_branch)
    dc_admin.options = 0  # the domain root's references are not followed
    deleted = "(&(isDeleted=TRUE)(cn=gone*))"
    _, entries, _, _ = dc_admin.search_ext_s(
        samba_dc.base_dn, ldap_module.SCOPE_SUBTREE, deleted, ["cn"]
    )
    assert [dn for dn, _ in entries if dn] == []
    show = [(ldap_module.CONTROL_X_SHOW_DELETED, True, None)]
    _, entries, _, _ = dc_admin.search_ext_s(
        "CN=Deleted Objects," + samba_dc.base_dn,
        ldap_module.SCOPE_SUBTREE,
        deleted,
        ["cn"],
        serverctrls=show,
    )
    found = [attrs for dn, attrs in entries if dn]
    assert found and all(a["cn"][0].startswith(b"gone\nDEL:") for a in found)


@pytest.mark.slow
def test_dc_subtree_delete_removes_a_branch_with_children(ldap_module, dc_admin, dc_branch):
    child = "OU=inner," + dc_branch
    dc_admin.add_s(child, [("objectClass", ["organizationalUnit"])])
    _contacts(dc_admin, child, ["leaf"])
    with pytest.raises(ldap_module.NOT_ALLOWED_ON_NONLEAF):
        dc_admin.delete_s(child)
    dc_admin.delete_ext_s(child, [(ldap_module.CONTROL_X_TREE_DELETE, True, None)])
    with pytest.raises(ldap_module.NO_SUCH_OBJECT):
        dc_admin.search_s(child, ldap_module.SCOPE_BASE, "(objectClass=*)")


@pytest.mark.slow
def test_dc_dirsync_answers_a_cookie_that_goes_back(ldap_module, dc_admin, samba_dc):
    # The test DC answers DirSync without entries (as ldapsearch -E dirsync
    # sees it too); its response control and cookie are what is tested.
    dc_admin.options = 0  # the domain root's references are not followed

    def sync(cookie):
        request = [(ldap_module.CONTROL_X_DIRSYNC, True, ldap_module.encode_dirsync(0, 0, cookie))]
        _, _, _, ctrls = dc_admin.search_ext_s(
            samba_dc.base_dn,
            ldap_module.SCOPE_SUBTREE,
            "(objectClass=user)",
            ["cn"],
            serverctrls=request,
        )
        return ldap_module.decode_dirsync(_only(ctrls, ldap_module.CONTROL_X_DIRSYNC))

    more, _, cookie = sync(b"")
    assert more == 0 and cookie.startswith(b"MSDS")
    more, _, again = sync(cookie)
    assert more == 0 and again.startswith(b"MSDS")
