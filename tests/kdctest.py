#!/usr/bin/env python3
"""A throw-away MIT Kerberos KDC for tests (standard library only).

``KdcServer`` makes, in a temporary folder, a realm of its own: krb5.conf
and kdc.conf (used through KRB5_CONFIG and KRB5_KDC_PROFILE, so the
system's /etc/krb5.conf is never read), a database with a generated master
password, a user principal with a generated password, service principals
``ldap/localhost`` and ``ldap/127.0.0.1`` with their keys in a keytab for
slapd (``service_keytab``), the user's keys in ``user_keytab``, and the
user's credentials cache (``ccache``, from ``kinit``). ``krb5kdc -n`` runs
in the foreground on a free port of 127.0.0.1 (TCP and UDP) and is stopped
by its PID.

``GssapiSlapd`` is a slapd of the test bed that offers SASL GSSAPI with
that keytab. Run as a script, it starts a KDC and prints its settings::

    python3 tests/kdctest.py
"""

import contextlib
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from slapdtest import (
    SlapdServer,
    _conf_quote,
    _die_with_parent,
    _end_process,
    _free_tcp_udp_port,
    _ServerProcess,
    _tool_env,
)

__all__ = [
    "KdcServer",
    "KdcError",
    "GssapiSlapd",
    "missing",
    "PACKAGES",
    "password_sasl_config",
    "sasl_mechanisms",
]

PROGRAMS = {
    "/usr/sbin/krb5kdc": "krb5-kdc",
    "/usr/sbin/kdb5_util": "krb5-admin-server",
    "/usr/sbin/kadmin.local": "krb5-admin-server",
    "/usr/bin/kinit": "krb5-user",
    "/usr/bin/klist": "krb5-user",
}
PACKAGES = "krb5-kdc krb5-admin-server krb5-user"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 5.0
TOOL_TIMEOUT = 60.0


class KdcError(RuntimeError):
    """The KDC could not be set up, started or stopped."""


def missing():
    """Debian packages the KDC bed needs that are not installed (sorted)."""
    return sorted({pkg for path, pkg in PROGRAMS.items() if not os.path.exists(path)})


def sasl_mechanisms(side="-c"):
    """The Cyrus SASL mechanisms installed here for clients ("-c") or
    servers ("-s"), as saslpluginviewer (sasl2-bin) lists them: a set of
    names such as "GSSAPI" or "SCRAM-SHA-256"; empty without the tool."""
    try:
        proc = subprocess.run(["saslpluginviewer", side], capture_output=True, timeout=TOOL_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return set()
    names = set()
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        _, sep, rest = line.partition("SASL mechanism: ")
        if sep:
            names.add(rest.split(",")[0].strip())
    return names


def _secret():
    return secrets.token_urlsafe(18)


class KdcServer(_ServerProcess):
    """One MIT krb5kdc on 127.0.0.1 with a realm of its own in a temp folder.

    ``start()``/``stop()`` or ``with KdcServer() as kdc:``. ``env()`` is what
    a Kerberos client needs (KRB5_CONFIG, KRB5CCNAME); ``environ()``
    applies it to this process for a while, for libldap's SASL in-process.
    """

    _kind = "KdcServer"

    def __init__(self, realm=None, user="alice", service_hosts=("localhost", "127.0.0.1")):
        self.realm = realm or "K%s.TEST" % secrets.token_hex(3).upper()
        self.user = user
        self.user_password = _secret()
        self.service_hosts = tuple(service_hosts)
        self.port = None
        self.tmpdir = None
        self.start_seconds = None
        self._master_password = _secret()
        self._proc = None
        self._log = None

    # -- paths ----------------------------------------------------------------

    def _path(self, name):
        if self.tmpdir is None:
            raise KdcError("KDC not started")
        return os.path.join(self.tmpdir, name)

    krb5_conf = property(lambda self: self._path("krb5.conf"))
    kdc_conf = property(lambda self: self._path("kdc.conf"))
    ccache = property(lambda self: "FILE:" + self._path("user.ccache"))
    service_keytab = property(lambda self: self._path("ldap.keytab"))
    user_keytab = property(lambda self: self._path("user.keytab"))
    log_path = property(lambda self: self._path("kdc.log"))

    @property
    def user_principal(self):
        return "%s@%s" % (self.user, self.realm)

    def service_principal(self, host="localhost", service="ldap"):
        return "%s/%s@%s" % (service, host, self.realm)

    def _where(self):
        return "%s 127.0.0.1:%s" % (self.realm, self.port)

    def env(self):
        """The variables a Kerberos client (or server) of this realm needs."""
        return {
            "KRB5_CONFIG": self.krb5_conf,
            "KRB5_KDC_PROFILE": self.kdc_conf,
            "KRB5CCNAME": self.ccache,
        }

    @contextlib.contextmanager
    def environ(self, **extra):
        """env() (and extra) in os.environ for the block, restored after."""
        values = dict(self.env(), **extra)
        saved = {name: os.environ.get(name) for name in values}
        os.environ.update(values)
        try:
            yield
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

    # -- set-up ---------------------------------------------------------------

    def _tool(self, cmd, input=None, check=True, extra_env=None):
        env = dict(_tool_env(), **self.env())
        env.pop("KRB5_TRACE", None)
        if extra_env:
            env.update(extra_env)
        if isinstance(input, str):
            input = input.encode("utf-8")
        try:
            proc = subprocess.run(
                cmd, input=input, capture_output=True, env=env, timeout=TOOL_TIMEOUT
            )
        except subprocess.TimeoutExpired as exc:
            raise KdcError("%s did not finish within %ss" % (cmd[0], TOOL_TIMEOUT)) from exc
        if check and proc.returncode != 0:
            # The command line may hold a password: name the tool only.
            raise KdcError(
                "%s exited with %d: %s"
                % (
                    os.path.basename(cmd[0]),
                    proc.returncode,
                    (proc.stderr or proc.stdout).decode("utf-8", "replace").strip(),
                )
            )
        return proc

    def kadmin(self, query):
        """Run one kadmin.local query (addprinc, ktadd, ...) on the realm."""
        return self._tool(["kadmin.local", "-r", self.realm, "-q", query])

    def _write_config(self):
        values = {
            "realm": self.realm,
            "port": self.port,
            "dir": self.tmpdir,
        }
        with open(self.krb5_conf, "w") as f:
            f.write(
                "[libdefaults]\n"
                "\tdefault_realm = %(realm)s\n"
                "\tdns_lookup_realm = false\n"
                "\tdns_lookup_kdc = false\n"
                # Host names stay as given: 127.0.0.1 or localhost.
                "\trdns = false\n"
                "\tdns_canonicalize_hostname = false\n"
                "\tignore_acceptor_hostname = true\n"
                "\tdefault_ccache_name = FILE:%(dir)s/user.ccache\n"
                "\tdefault_keytab_name = FILE:%(dir)s/ldap.keytab\n"
                "[realms]\n"
                "\t%(realm)s = {\n"
                "\t\tkdc = 127.0.0.1:%(port)d\n"
                "\t}\n"
                "[domain_realm]\n"
                "\tlocalhost = %(realm)s\n"
                "\t127.0.0.1 = %(realm)s\n" % values
            )
        with open(self.kdc_conf, "w") as f:
            f.write(
                "[kdcdefaults]\n"
                "\tkdc_listen = 127.0.0.1:%(port)d\n"
                "\tkdc_tcp_listen = 127.0.0.1:%(port)d\n"
                "[realms]\n"
                "\t%(realm)s = {\n"
                "\t\tdatabase_name = %(dir)s/principal\n"
                "\t\tkey_stash_file = %(dir)s/stash\n"
                "\t\tacl_file = %(dir)s/kadm5.acl\n"
                "\t\tmax_life = 10h 0m 0s\n"
                "\t\tmax_renewable_life = 7d 0h 0m 0s\n"
                "\t\tsupported_enctypes = aes256-cts-hmac-sha1-96:normal "
                "aes128-cts-hmac-sha1-96:normal\n"
                "\t}\n"
                "[logging]\n"
                "\tkdc = FILE:%(dir)s/kdc.log\n"
                "\tadmin_server = FILE:%(dir)s/kadmin.log\n"
                "\tdefault = FILE:%(dir)s/krb5.log\n" % values
            )
        open(os.path.join(self.tmpdir, "kadm5.acl"), "w").close()

    def _create_realm(self):
        self._tool(
            ["kdb5_util", "-r", self.realm, "create", "-s", "-W"],
            input="%s\n%s\n" % (self._master_password, self._master_password),
        )
        # kadmin.local reads a new password twice from its input when the
        # query names none: it stays off the command line.
        pw = self.user_password
        self._tool(
            ["kadmin.local", "-r", self.realm, "-q", "addprinc %s" % self.user],
            input="%s\n%s\n" % (pw, pw),
        )
        services = " ".join(self.service_principal(h) for h in self.service_hosts)
        for host in self.service_hosts:
            self.kadmin("addprinc -randkey %s" % self.service_principal(host))
        self.kadmin("ktadd -k %s %s" % (self.service_keytab, services))
        # -norandkey keeps the password: the keytab holds the same keys.
        self.kadmin("ktadd -norandkey -k %s %s" % (self.user_keytab, self.user_principal))

    def start(self):
        """Make the realm, start krb5kdc, get the user's credentials."""
        if self.running:
            raise KdcError("KDC already running")
        absent = missing()
        if absent:
            raise KdcError("not installed: %s" % " ".join(absent))
        began = time.monotonic()
        self._register()
        self.tmpdir = tempfile.mkdtemp(prefix="kdctest-")
        try:
            for attempt in range(5):
                self.port = _free_tcp_udp_port(self.host)
                if self.port is None:
                    raise KdcError("no port free for both TCP and UDP on %s" % self.host)
                if attempt == 0:
                    self._write_config()
                    self._create_realm()
                else:
                    self._write_config()
                try:
                    self._launch()
                    break
                except KdcError:
                    if attempt < 4 and "Address already in use" in self.log_text():
                        continue
                    raise
            self.kinit()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = round(time.monotonic() - began, 2)
        return self

    def _launch(self):
        if self._log is not None:
            self._log.close()  # of an attempt on a port that was taken
        open(self.log_path, "w").close()  # this attempt's messages only
        self._log = open(self._path("krb5kdc.out"), "ab")
        env = dict(_tool_env(), **self.env())
        self._proc = subprocess.Popen(
            ["krb5kdc", "-n", "-r", self.realm, "-P", self._path("krb5kdc.pid")],
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            cwd=self.tmpdir,
            env=env,
            start_new_session=True,
            preexec_fn=_die_with_parent(),
        )
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self._proc.poll() is not None:
                raise KdcError(
                    "krb5kdc exited with %s at start; log:\n%s"
                    % (self._proc.returncode, self.log_text())
                )
            if "commencing operation" in self.log_text():
                try:
                    socket.create_connection((self.host, self.port), timeout=1).close()
                    return
                except OSError:
                    pass
            if time.monotonic() > deadline:
                raise KdcError(
                    "krb5kdc did not start within %ss; log:\n%s" % (START_TIMEOUT, self.log_text())
                )
            time.sleep(0.02)

    def kinit(self, keytab=False, lifetime=None, ccache=None):
        """Get the user's ticket into ccache (default: self.ccache), with
        the password or (keytab=True) the user's keytab."""
        cmd = ["kinit"]
        if lifetime:
            cmd += ["-l", lifetime]
        if ccache:
            cmd += ["-c", ccache]
        if keytab:
            cmd += ["-k", "-t", self.user_keytab, self.user_principal]
            return self._tool(cmd)
        return self._tool(cmd + [self.user_principal], input=self.user_password + "\n")

    def klist(self, ccache=None):
        """klist's output (str) for ccache (default: self.ccache)."""
        cmd = ["klist"] + (["-c", ccache] if ccache else [])
        return self._tool(cmd).stdout.decode("utf-8", "replace")

    def stop(self):
        """SIGTERM (then SIGKILL) krb5kdc by its PID; remove the folder."""
        if self._proc is not None:
            _end_process(self._proc, STOP_TIMEOUT)
            self._proc = None
        if self._log is not None:
            self._log.close()
            self._log = None
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None
        self._forget()


class GssapiSlapd(SlapdServer):
    """A test-bed slapd that offers SASL GSSAPI as ldap/<sasl_host> of kdc's
    realm, with the service keytab (KRB5_KTNAME in slapd's environment).

    A Kerberos user ``name@REALM`` (GSSAPI or GSS-SPNEGO) is mapped to ``uid=name,ou=people,
    <suffix>``. Clients name the server by sasl_host (``localhost``) and
    switch off host-name canonicalisation (``ldapwhoami -N``, or the
    SASL_NOCANON option).
    """

    def __init__(self, kdc, sasl_host="localhost", **kwargs):
        self.kdc = kdc
        self.sasl_host = sasl_host
        mapping = [
            "sasl-host %s" % sasl_host,
            "sasl-realm %s" % kdc.realm,
            'authz-regexp "^uid=([^,]+),cn=%s,cn=gss[^,]*,cn=auth$" %s'
            % (
                kdc.realm.lower(),
                _conf_quote("uid=$1,ou=people," + kwargs.get("suffix", "dc=example,dc=com")),
            ),
        ]
        extra = kwargs.pop("global_config", "")
        kwargs["global_config"] = "\n".join(mapping + ([extra] if extra else []))
        super().__init__(**kwargs)

    @property
    def sasl_uri(self):
        """The URI by the name the service principal carries."""
        return "ldap://%s:%d/" % (self.sasl_host, self.port) if self.port else None

    def _launch(self):
        # slapd reads the keytab and krb5.conf from its environment, which
        # it takes from this process when it starts.
        with self.kdc.environ(KRB5_KTNAME="FILE:" + self.kdc.service_keytab):
            super()._launch()


def password_sasl_config(suffix="dc=example,dc=com"):
    """Global slapd config for the SASL password mechanisms (PLAIN,
    DIGEST-MD5, CRAM-MD5, SCRAM-*): with no sasl-auxprops, slapd's own
    lookup reads the entry's userPassword, which must be clear text (a
    hashed one fails every one of them, PLAIN too); no sasldb is needed. A
    SASL user name maps to ``uid=<name>,ou=people,<suffix>``. PLAIN is
    allowed without TLS: for tests only."""
    return "sasl-secprops noanonymous\nauthz-regexp %s %s" % (
        _conf_quote("^uid=([^,]+)(,cn=[^,]+)?,cn=[^,]+,cn=auth$"),
        _conf_quote("uid=$1,ou=people," + suffix),
    )


@contextlib.contextmanager
def password_sasl_slapd(ldif):
    """A running slapd with password_sasl_config() and ldif loaded, stopped
    on leaving the block."""
    server = SlapdServer(global_config=password_sasl_config())
    server.start()
    try:
        server.load_ldif(ldif)
        yield server
    finally:
        server.stop()


def main(argv=None):
    def on_signal(signum, frame):
        raise KeyboardInterrupt

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    with KdcServer() as kdc:
        for key, value in sorted(kdc.env().items()):
            print("export %s=%s" % (key, value))
        print(
            "# user %s; up in %ss; krb5kdc pid %d on 127.0.0.1:%d; Ctrl-C to stop"
            % (kdc.user_principal, kdc.start_seconds, kdc.pid, kdc.port),
            flush=True,
        )
        try:
            while kdc.running:
                time.sleep(0.5)
        except KeyboardInterrupt:
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
