#!/usr/bin/env python3
"""Throw-away Samba Active Directory domain controllers for tests.

``SambaServer`` runs ``samba -i`` from a copy of a domain provisioned once
per test run (``samba-tool domain provision``, cached under the run's key
and shared by pytest-xdist workers). Realm and Administrator password are
generated for each run.

Samba's LDAP server always listens on 389 and 636, so each server runs in a
network namespace of its own (``unshare --net``, which needs root), where it
has the loopback device to itself; a relay process joins that namespace and
forwards free ports of 127.0.0.1 to it: ``ldap_port``, ``ldaps_port``,
``kdc_port`` and ``kpasswd_port``. Nothing listens anywhere but 127.0.0.1.

The DC's references name its DNS domain, and its certificate names the DC:
while a server runs, /etc/hosts maps the DNS domain and the DC's host name
(both unique to the run, under the reserved ``.test``) to 127.0.0.1, and
stopping it takes those lines out again (``names_resolve`` says whether that
could be done). A reference's URL carries no port, so following one reaches
127.0.0.1:389 (or 636) outside the namespace, where nothing answers, unless
the server is made with ``reference_ports=True``: then the relay forwards
those two ports as well (``PortTaken`` when something else has them).

Run as a script, it starts a server and prints its settings::

    python3 tests/sambatest.py
"""

import contextlib
import fcntl
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from slapdtest import (
    CertificateAuthority,
    _die_with_parent,
    _end_process,
    _ServerProcess,
    _tool_env,
)

__all__ = ["SambaServer", "SambaError", "PortTaken", "missing", "PACKAGES"]

SAMBA = "/usr/sbin/samba"
SAMBA_TOOL = "/usr/bin/samba-tool"
SAMBA_SPNUPDATE = "/usr/sbin/samba_spnupdate"
# What the bed runs, and the Debian package that brings it: since Debian 13
# the DC's programs are samba-ad-dc's (and python3-samba's, which it
# depends on) and no longer samba's; on Debian 12 samba-ad-dc depends on
# the samba that has them.
PROGRAMS = {
    SAMBA: "samba-ad-dc",
    SAMBA_TOOL: "samba-ad-dc",
    SAMBA_SPNUPDATE: "samba-ad-dc",
    "/usr/lib/x86_64-linux-gnu/samba/vfs/acl_xattr.so": "samba-vfs-modules",
    "unshare": "util-linux",
    "nsenter": "util-linux",
    "ip": "iproute2",
    "ldapsearch": "ldap-utils",
    # The DC's Kerberos tests get their tickets with these.
    "kinit": "krb5-user",
    "klist": "krb5-user",
}
PACKAGES = "samba samba-ad-dc samba-dsdb-modules samba-vfs-modules samba-ad-provision winbind"
PROVISION_TIMEOUT = 300.0
START_TIMEOUT = 120.0
STOP_TIMEOUT = 10.0
# Ports inside the namespace (Samba's own) by the attribute that names the
# forwarded port outside it.
INNER_PORTS = {"ldap_port": 389, "ldaps_port": 636, "kdc_port": 88, "kpasswd_port": 464}
# Forwarded as they are with reference_ports: the ports of the DC's references.
REFERENCE_PORTS = (389, 636)
HOSTS = "/etc/hosts"
HOSTS_TAG = "# sambatest-"


class SambaError(RuntimeError):
    """Samba could not be provisioned, started or stopped."""


class PortTaken(SambaError):
    """A standard port that reference_ports needs is in use."""


def missing():
    """Debian packages the bed needs that are not installed (a sorted list);
    also util-linux's namespaces when this process may not make them."""
    packages = set()
    for program, package in PROGRAMS.items():
        if os.path.isabs(program):
            if not os.path.exists(program):
                packages.add(package)
        elif shutil.which(program) is None:
            packages.add(package)
    return sorted(packages)


def can_unshare():
    """True when this process may make a network namespace (root)."""
    if shutil.which("unshare") is None:
        return False
    try:
        proc = subprocess.run(
            ["unshare", "--net", "true"], capture_output=True, timeout=STOP_TIMEOUT
        )
    except (OSError, subprocess.TimeoutExpired):
        return False
    return proc.returncode == 0


def run_key():
    """One key per test run: pytest-xdist's run id, shared by its workers,
    or this process's id when there are no workers."""
    return os.environ.get("PYTEST_XDIST_TESTRUNUID") or "pid%d" % os.getpid()


def _admin_password():
    # AD's default policy: 7+ characters from upper, lower, digit, symbol.
    return "Aa1-" + secrets.token_urlsafe(18)


def _run(cmd, timeout, what, **kwargs):
    try:
        proc = subprocess.run(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kwargs
        )
    except subprocess.TimeoutExpired as exc:
        raise SambaError("%s did not finish within %ss" % (what, timeout)) from exc
    if proc.returncode != 0:
        raise SambaError(
            "%s exited with %d:\n%s"
            % (what, proc.returncode, proc.stdout.decode("utf-8", "replace")[-4000:])
        )
    return proc


# -- one provisioned domain per run -------------------------------------------


class _Provision:
    """The run's provisioned domain in a cache folder, made by the first
    process that asks and removed by the last one that lets go of it.

    Who holds it is a file per process in ``holders/``; a holder whose
    process is gone no longer counts.
    """

    def __init__(self, key=None):
        self.root = os.path.join(tempfile.gettempdir(), "sambatest-cache-" + (key or run_key()))
        self.lock_path = self.root + ".lock"
        self.info = None
        # One holder file per holder: a process may hold it more than once.
        self._holder = "%d.%s" % (os.getpid(), secrets.token_hex(4))

    @property
    def folder(self):
        return os.path.join(self.root, "provision")

    @contextlib.contextmanager
    def _locked(self):
        fd = os.open(self.lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)

    def acquire(self):
        """Provision (or find) the domain and hold it; returns its facts."""
        with self._locked():
            info_path = os.path.join(self.root, "info.json")
            if not os.path.exists(info_path):
                shutil.rmtree(self.root, ignore_errors=True)  # a half-made one
                os.makedirs(os.path.join(self.root, "holders"), mode=0o700)
                info = self._provision()
                fd = os.open(info_path + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                with os.fdopen(fd, "w") as f:
                    json.dump(info, f)
                os.rename(info_path + ".new", info_path)
            with open(info_path) as f:
                self.info = json.load(f)
            open(os.path.join(self.root, "holders", self._holder), "w").close()
        return self.info

    def release(self):
        """Let go; the last live holder removes the cache."""
        if self.info is None:
            return
        self.info = None
        with self._locked():
            holders = os.path.join(self.root, "holders")
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(holders, self._holder))
            try:
                names = os.listdir(holders)
            except FileNotFoundError:
                names = []
            if not any(_holder_alive(name) for name in names):
                shutil.rmtree(self.root, ignore_errors=True)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.lock_path)

    def _provision(self):
        tag = secrets.token_hex(3).upper()
        realm = "R%s.TEST" % tag
        info = {
            "realm": realm,
            "dns_domain": realm.lower(),
            "domain": "R" + tag,
            "host": "DC1",
            "password": _admin_password(),
            "folder": self.folder,
        }
        start = time.monotonic()
        # In a namespace of its own, provisioning sees no interface but lo.
        _run(
            [
                "unshare",
                "--net",
                SAMBA_TOOL,
                "domain",
                "provision",
                "--server-role=dc",
                "--dns-backend=NONE",
                "--targetdir=" + self.folder,
                "--realm=" + realm,
                "--domain=" + info["domain"],
                "--host-name=" + info["host"],
                "--adminpass=" + info["password"],
                "--option=interfaces=lo",
                "--option=bind interfaces only=yes",
            ],
            PROVISION_TIMEOUT,
            "samba-tool domain provision",
            env=_tool_env(),
        )
        # The DC registers its ldap/ (and other) service names at its first
        # start elsewhere; here it is done once, so that Kerberos binds to
        # ldap/<host> work from the start.
        _run(
            [
                "unshare",
                "--net",
                SAMBA_SPNUPDATE,
                "-s",
                os.path.join(self.folder, "etc", "smb.conf"),
            ],
            PROVISION_TIMEOUT,
            "samba_spnupdate",
            env=_tool_env(),
        )
        info["provision_seconds"] = round(time.monotonic() - start, 1)
        return info


def _sweep_stale(keep):
    """Remove the caches and server folders of test processes that were
    killed before they could (any but keep, the run's own cache)."""
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        path = os.path.join(tmp, name)
        if name.startswith("sambatest-cache-") and os.path.isdir(path) and path != keep:
            try:
                fd = os.open(path + ".lock", os.O_RDWR)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                holders = os.listdir(os.path.join(path, "holders"))
                if not any(_holder_alive(h) for h in holders):
                    shutil.rmtree(path, ignore_errors=True)
                    os.unlink(path + ".lock")
            except OSError:
                pass  # in use, or half-made by a live process
            finally:
                os.close(fd)
        elif name.startswith("sambatest-") and os.path.isdir(path):
            try:
                with open(os.path.join(path, "owner")) as f:
                    owner = int(f.read())
            except (OSError, ValueError):
                continue
            if not _pid_alive(owner):
                shutil.rmtree(path, ignore_errors=True)


def _holder_alive(name):
    pid = name.split(".")[0]
    return pid.isdigit() and _pid_alive(int(pid))


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


# -- host names ------------------------------------------------------------------


def _edit_hosts(change):
    """Rewrite /etc/hosts under a lock, with change(lines) -> lines; lines
    of dead test processes go too.

    Other processes resolve names from the file while it changes, without
    the lock. The new text is written to a file beside it, which then takes
    its place (rename), so that a reader finds the old text or the new one,
    whole. Where the file cannot be replaced (a bind mount), it is rewritten
    in place (see _write_hosts_in_place)."""
    # The lock is taken on the file's folder, which the rename leaves in
    # place (the file's own inode is replaced).
    lock = os.open(os.path.dirname(os.path.abspath(HOSTS)), os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(HOSTS, "rb") as f:
            old = f.read()
            mode = os.fstat(f.fileno()).st_mode & 0o7777
        lines = old.decode("utf-8", "surrogateescape").splitlines(keepends=True)
        kept = [
            line
            for line in lines
            if HOSTS_TAG not in line or _holder_alive(line.rstrip("\n").partition(HOSTS_TAG)[2])
        ]
        new = "".join(change(kept)).encode("utf-8", "surrogateescape")
        if new != old and not _replace_hosts(new, mode):
            _write_hosts_in_place(old, new)
    finally:
        os.close(lock)


def _replace_hosts(new, mode):
    """Put a file holding new in the place of HOSTS; False when the
    directory or the mount does not allow it."""
    folder, name = os.path.split(os.path.abspath(HOSTS))
    try:
        fd, temp = tempfile.mkstemp(prefix=".%s.sambatest-" % name, dir=folder)
    except OSError:
        return False
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(new)
            os.fchmod(f.fileno(), mode)
        os.rename(temp, HOSTS)
    except OSError:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        return False
    return True


def _write_hosts_in_place(old, new):
    """Write new over the text old of HOSTS: padded to the old length with
    a comment, in one write, and only then is the file cut to its length,
    so that no reader finds it empty. A reader that reads during the write
    itself may still see a mix of the two."""
    pad = b""
    if len(new) < len(old):
        pad = b"" if not new or new.endswith(b"\n") else b"\n"
        body = len(old) - len(new) - len(pad)
        pad += b"#" * (body - 1) + b"\n" if body else b""
    fd = os.open(HOSTS, os.O_WRONLY)
    try:
        if os.pwrite(fd, new + pad, 0) != len(new + pad):
            raise OSError("short write to %s" % HOSTS)
        os.ftruncate(fd, len(new))
    finally:
        os.close(fd)


def _add_hosts(line):
    """Append line to /etc/hosts; True when that could be done."""

    def add(lines):
        if line in lines:
            return lines
        if lines and not lines[-1].endswith("\n"):
            lines[-1] += "\n"
        return lines + [line]

    try:
        _edit_hosts(add)
    except OSError:
        return False
    return True


def _remove_hosts(line):
    with contextlib.suppress(OSError):
        _edit_hosts(lambda lines: [x for x in lines if x != line])


# -- the relay -------------------------------------------------------------------


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    with contextlib.suppress(OSError):
        dst.shutdown(socket.SHUT_WR)


def _serve(listener, port):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        try:
            inner = socket.create_connection(("127.0.0.1", port), timeout=STOP_TIMEOUT)
            inner.settimeout(None)
        except OSError:
            client.close()  # the DC does not listen (yet): the client sees EOF
            continue
        threading.Thread(target=_connection, args=(client, inner), daemon=True).start()


def _connection(client, inner):
    """Copy both ways until both sides have closed, then close both."""
    upstream = threading.Thread(target=_pump, args=(client, inner), daemon=True)
    upstream.start()
    _pump(inner, client)
    upstream.join()
    client.close()
    inner.close()


def relay_main(pairs):
    """Forward each inherited listening socket (fd:port) to 127.0.0.1:port
    of the namespace this process runs in, until it is killed."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threads = []
    for pair in pairs:
        fd, port = (int(x) for x in pair.split(":"))
        listener = socket.socket(fileno=fd)
        thread = threading.Thread(target=_serve, args=(listener, port), daemon=True)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return 0


# -- the server ------------------------------------------------------------------


class SambaServer(_ServerProcess):
    """A Samba AD DC of the run's domain, on forwarded ports of 127.0.0.1.

    ``start()``/``stop()`` or ``with SambaServer() as dc:``. The Administrator
    binds with ``admin_dn`` (or ``admin_upn``) and ``admin_password``; AD
    refuses simple binds without TLS, so use ``ldaps_uri`` with
    ``tls_ca.cert_path`` (the certificate names 127.0.0.1, localhost, the
    DC's host name and the DNS domain).
    """

    _kind = "SambaServer"

    def __init__(self, log_level=1, reference_ports=False, options=None):
        self.log_level = log_level
        # More smb.conf [global] settings, {name: value}: for example
        # {"ldap server require strong auth": "no"} allows simple binds
        # without TLS.
        self.options = dict(options or {})
        # Also forward 127.0.0.1:389 and :636, the ports of the DC's own
        # references: one such server per machine at a time.
        self.reference_ports = reference_ports
        self.tmpdir = None
        self.tls_ca = None
        self.names_resolve = False
        self.start_seconds = None
        self._provision = None
        self._info = None
        self._proc = None
        self._relay = None
        self._log = None
        self._hosts_line = None
        for attr in INNER_PORTS:
            setattr(self, attr, None)

    # -- facts about the domain -------------------------------------------

    def _fact(self, key):
        if self._info is None:
            raise SambaError("server not started")
        return self._info[key]

    realm = property(lambda self: self._fact("realm"))
    dns_domain = property(lambda self: self._fact("dns_domain"))
    domain = property(lambda self: self._fact("domain"))
    admin_password = property(lambda self: self._fact("password"))
    provision_seconds = property(lambda self: self._fact("provision_seconds"))

    @property
    def fqdn(self):
        """The DC's DNS host name."""
        return "%s.%s" % (self._fact("host").lower(), self.dns_domain)

    @property
    def base_dn(self):
        return ",".join("DC=" + part for part in self.dns_domain.split("."))

    @property
    def admin_dn(self):
        return "CN=Administrator,CN=Users," + self.base_dn

    @property
    def admin_upn(self):
        return "Administrator@" + self.dns_domain

    @property
    def ldap_uri(self):
        return "ldap://%s:%d" % (self.host, self.ldap_port)

    @property
    def ldaps_uri(self):
        return "ldaps://%s:%d" % (self.host, self.ldaps_port)

    @property
    def conf_path(self):
        return os.path.join(self.tmpdir, "etc", "smb.conf")

    @property
    def log_path(self):
        return os.path.join(self.tmpdir, "samba.log")

    @property
    def krb5_conf(self):
        """A krb5.conf for clients of the DC's KDC (set KRB5_CONFIG to it)."""
        return os.path.join(self.tmpdir, "krb5-client.conf")

    def _where(self):
        return self.ldap_uri if self.ldap_port else None

    # -- process control --------------------------------------------------

    def start(self):
        if self.running:
            raise SambaError("samba already running")
        absent = missing()
        if absent:
            raise SambaError("not installed: %s" % " ".join(absent))
        began = time.monotonic()
        self._register()
        self._provision = _Provision()
        try:
            _sweep_stale(self._provision.root)
            self._info = self._provision.acquire()
            self.tmpdir = tempfile.mkdtemp(prefix="sambatest-")
            with open(os.path.join(self.tmpdir, "owner"), "w") as f:
                f.write(str(os.getpid()))
            self._copy_domain()
            self._launch()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = round(time.monotonic() - began, 1)
        return self

    def _copy_domain(self):
        source = self._info["folder"]
        for name in ("etc", "private", "state", "bind-dns"):
            if os.path.isdir(os.path.join(source, name)):
                shutil.copytree(os.path.join(source, name), os.path.join(self.tmpdir, name))
        for name in ("cache", "run", "ncalrpc", "winbindd", "ntp_signd"):
            os.makedirs(os.path.join(self.tmpdir, name), mode=0o750, exist_ok=True)
        self.tls_ca = CertificateAuthority(os.path.join(self.tmpdir, "tls"), name="sambatest CA")
        cert, key = self.tls_ca.issue(
            "samba", hosts=("127.0.0.1", "localhost", self.fqdn, self.dns_domain)
        )
        os.chmod(key, 0o600)  # Samba refuses a key others may read
        d = self.tmpdir
        extra = {
            "server services": "ldap, kdc",
            "pid directory": os.path.join(d, "run"),
            "ncalrpc dir": os.path.join(d, "ncalrpc"),
            "winbindd socket directory": os.path.join(d, "winbindd"),
            "ntp signd socket directory": os.path.join(d, "ntp_signd"),
            "log file": os.path.join(d, "log.%m"),
            "log level": str(self.log_level),
            "panic action": "",
            "unix password sync": "no",
            "tls enabled": "yes",
            "tls keyfile": key,
            "tls certfile": cert,
            "tls cafile": self.tls_ca.cert_path,
        }
        extra.update((name.strip().lower(), value) for name, value in self.options.items())
        with open(self.conf_path) as f:
            text = f.read().replace(source, d)
        # The provision's own values of these keys go: the last one wins.
        lines = [
            line
            for line in text.splitlines()
            if line.partition("=")[0].strip().lower() not in extra
        ]
        at = lines.index("[global]") + 1
        lines[at:at] = ["\t%s = %s" % item for item in extra.items()]
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(self.krb5_conf, "w") as f:
            f.write(self._krb5_client_conf())

    def _krb5_client_conf(self):
        # Ports come later: written again by _launch.
        return (
            "[libdefaults]\n"
            "\tdefault_realm = %(realm)s\n"
            "\tdns_lookup_realm = false\n"
            "\tdns_lookup_kdc = false\n"
            "\trdns = false\n"
            "\tdns_canonicalize_hostname = false\n"
            "\tudp_preference_limit = 1\n"  # the relay forwards TCP only
            "[realms]\n"
            "\t%(realm)s = {\n"
            "\t\tkdc = 127.0.0.1:%(kdc)s\n"
            "\t\tkpasswd_server = 127.0.0.1:%(kpasswd)s\n"
            "\t}\n"
            "[domain_realm]\n"
            "\t.%(domain)s = %(realm)s\n"
            "\t%(domain)s = %(realm)s\n"
        ) % {
            "realm": self.realm,
            "domain": self.dns_domain,
            "kdc": self.kdc_port,
            "kpasswd": self.kpasswd_port,
        }

    def _launch(self):
        self._log = open(self.log_path, "ab")
        inner = "ip link set lo up && exec %s -i -s %s --debug-stdout" % (SAMBA, self.conf_path)
        self._proc = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", inner],
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            cwd=self.tmpdir,
            env=_tool_env(),
            start_new_session=True,
            preexec_fn=_die_with_parent(),
        )
        listeners = []  # (socket, port inside)
        try:
            for attr, inner_port in INNER_PORTS.items():
                sock = self._listen(0)
                listeners.append((sock, inner_port))
                setattr(self, attr, sock.getsockname()[1])
            if self.reference_ports:
                for port in REFERENCE_PORTS:
                    listeners.append((self._listen(port), port))
            self._wait_namespace()
            pairs = ["%d:%d" % (sock.fileno(), port) for sock, port in listeners]
            self._relay = subprocess.Popen(
                [
                    "nsenter",
                    "--net=/proc/%d/ns/net" % self._proc.pid,
                    sys.executable,
                    os.path.abspath(__file__),
                    "--relay",
                ]
                + pairs,
                stdin=subprocess.DEVNULL,
                stdout=self._log,
                stderr=subprocess.STDOUT,
                env=_tool_env(),
                pass_fds=[sock.fileno() for sock, _ in listeners],
                start_new_session=True,
                preexec_fn=_die_with_parent(),
            )
        finally:
            for sock, _ in listeners:
                sock.close()  # the relay holds them now
        with open(self.krb5_conf, "w") as f:
            f.write(self._krb5_client_conf())
        self._hosts_line = "127.0.0.1 %s %s %s%d.%s\n" % (
            self.fqdn,
            self.dns_domain,
            HOSTS_TAG,
            os.getpid(),
            secrets.token_hex(4),
        )
        self.names_resolve = _add_hosts(self._hosts_line)
        self._wait_ready()

    def _listen(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.host, port))
            sock.listen(64)
        except OSError as exc:
            sock.close()
            if port:
                raise PortTaken(
                    "reference_ports needs %s:%d, which is taken (%s)" % (self.host, port, exc)
                ) from exc
            raise
        return sock

    def _wait_namespace(self):
        """Until the shell in the new namespace has exec'd samba. The
        process's executable tells, not its command line, which samba
        rewrites ("samba: root process") as soon as it runs."""
        deadline = time.monotonic() + START_TIMEOUT
        samba = os.path.realpath(SAMBA)
        while True:
            with contextlib.suppress(OSError):
                if os.readlink("/proc/%d/exe" % self._proc.pid) == samba:
                    return
            self._check_alive()
            if time.monotonic() > deadline:
                raise SambaError("samba did not start within %ss" % START_TIMEOUT)
            time.sleep(0.02)

    def _check_alive(self):
        if self._proc.poll() is not None:
            raise SambaError(
                "samba exited with %s at start; log:\n%s"
                % (self._proc.returncode, self.log_text()[-6000:])
            )

    def _wait_ready(self):
        """Until the root DSE answers, through the relay (both LDAP ports
        open at once)."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            self._check_alive()
            try:
                rc = subprocess.run(
                    ["ldapsearch", "-x", "-LLL", "-H", self.ldap_uri, "-b", "", "-s", "base"]
                    + ["-o", "nettimeout=2", "1.1"],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    env=_tool_env(),
                    timeout=5,
                ).returncode
            except subprocess.TimeoutExpired:
                rc = -1
            if rc == 0:
                return
            if time.monotonic() > deadline:
                raise SambaError(
                    "samba did not answer on %s within %ss; log:\n%s"
                    % (self.ldap_uri, START_TIMEOUT, self.log_text()[-6000:])
                )
            time.sleep(0.1)

    def stop(self):
        """Stop the relay and samba (samba ends its own children), take the
        host names out of /etc/hosts, remove the folder."""
        if self._relay is not None:
            _end_process(self._relay, STOP_TIMEOUT)
        self._relay = None
        if self._proc is not None:
            _end_process(self._proc, STOP_TIMEOUT)
            # The process group holds samba's children; any left behind
            # (samba killed with SIGKILL) go too.
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self._proc.pid, signal.SIGKILL)
            self._proc = None
        if self._hosts_line:
            _remove_hosts(self._hosts_line)
            self._hosts_line = None
            self.names_resolve = False
        if self._log is not None:
            self._log.close()
            self._log = None
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None
        if self._provision is not None:
            self._provision.release()
            self._provision = None
        self._forget()

    def env(self):
        """Settings as SAMBA_* / KRB5_CONFIG environment variables."""
        return {
            "SAMBA_LDAP_URI": self.ldap_uri,
            "SAMBA_LDAPS_URI": self.ldaps_uri,
            "SAMBA_TLS_CACERT": self.tls_ca.cert_path,
            "SAMBA_BASE": self.base_dn,
            "SAMBA_REALM": self.realm,
            "SAMBA_ADMIN_DN": self.admin_dn,
            "SAMBA_ADMIN_PW": self.admin_password,
            "KRB5_CONFIG": self.krb5_conf,
        }


def main(argv):
    if argv[:1] == ["--relay"]:
        return relay_main(argv[1:])

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    with SambaServer() as dc:
        for key, value in sorted(dc.env().items()):
            print("export %s=%s" % (key, value))
        print(
            "# provisioned in %ss, up in %ss; samba pid %d; Ctrl-C to stop"
            % (dc.provision_seconds, dc.start_seconds, dc.pid),
            flush=True,
        )
        try:
            while dc.running:
                time.sleep(0.5)
        except KeyboardInterrupt:
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
