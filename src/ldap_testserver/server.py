"""Throw-away slapd servers on 127.0.0.1 (standard library only).

``SlapdServer`` (also named ``LdapServer``) configures and starts one slapd
on a free loopback port, with every file in a temporary folder, and stops it
by PID: at ``stop()``, at the end of a ``with`` block, at interpreter exit,
and when the process gets SIGTERM or SIGHUP.
"""

import atexit
import base64
import ctypes
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

__all__ = [
    "CertificateAuthority",
    "LdapServer",
    "LdapToolError",
    "SearchResult",
    "SlapdError",
    "SlapdNotFound",
    "SlapdServer",
    "free_port",
    "missing_programs",
    "parse_ldif",
    "referral_pair",
]

SCHEMA_DIR = os.environ.get("SLAPD_SCHEMA_DIR", "/etc/ldap/schema")
MODULE_DIRS = ("/usr/lib/ldap", "/usr/lib/openldap", "/usr/libexec/openldap", "/usr/lib64/openldap")
SCHEMAS = ("core", "cosine", "inetorgperson", "nis")
# Where slapd lives when it is not on PATH (a user's PATH often lacks sbin).
SBIN_DIRS = ("/usr/sbin", "/usr/local/sbin", "/usr/libexec", "/usr/local/libexec")
TOOLS = ("ldapsearch", "ldapadd", "ldapmodify", "ldapdelete")
INSTALL_HINT = "Debian/Ubuntu: apt-get install slapd ldap-utils"
# slapd -d level; "none" logs only errors and start/stop, "stats" every op.
DEFAULT_LOGLEVEL = os.environ.get("SLAPDTEST_LOGLEVEL", "none")
# The servers' folders; scripts/setup.sh tells test servers by this name.
TMP_PREFIX = "slapdtest-"
PROC = "/proc"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 5.0
TOOL_TIMEOUT = 60.0

# The database's two meta pages are its first two pages (of the OS page
# size): reading this much of the file covers both.
_DB_HEAD = 2 * max(65536, os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 0)

# Servers with a temporary folder, stopped at interpreter exit or on SIGTERM.
_LIVE = set()
_LIVE_LOCK = threading.RLock()


class SlapdError(RuntimeError):
    """slapd could not be configured, started or stopped."""


class SlapdNotFound(SlapdError):
    """slapd or the OpenLDAP command-line tools are not installed."""


def find_slapd():
    """Path of slapd: $SLAPD, else on PATH, else in the usual sbin folders."""
    path = os.environ.get("SLAPD")
    if path:
        return path if os.access(path, os.X_OK) else None
    found = shutil.which("slapd")
    if found:
        return found
    for folder in SBIN_DIRS:
        candidate = os.path.join(folder, "slapd")
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def missing_programs(tls=False):
    """Names of what a server needs and this machine lacks ([] if none).

    slapd is looked for as find_slapd() does, the ldap* tools on PATH, and
    with tls, openssl too.
    """
    missing = [] if find_slapd() else ["slapd"]
    missing += [tool for tool in TOOLS if not shutil.which(tool)]
    if tls and not shutil.which("openssl"):
        missing.append("openssl")
    return missing


def not_installed_message(missing):
    """The message for missing programs, naming the packages to install."""
    return "%s not found (%s; openssl for TLS)" % (", ".join(missing), INSTALL_HINT)


class LdapToolError(SlapdError):
    """An OpenLDAP command-line tool failed."""

    def __init__(self, cmd, returncode, stdout, stderr):
        self.cmd = cmd
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        text = stderr.decode("utf-8", "replace").strip()
        super().__init__("%s exited with %d: %s" % (cmd[0], returncode, text))


class SearchResult(list):
    """List of (dn, {attr: [bytes]}) with the search ``references`` too."""

    def __init__(self, entries=(), references=()):
        super().__init__(entries)
        self.references = list(references)


def ssha(password):
    """RFC 2307 style {SSHA} hash, so the config never holds the clear text."""
    if isinstance(password, str):
        password = password.encode("utf-8")
    salt = os.urandom(8)
    digest = hashlib.sha1(password + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode("ascii")


def free_port(host="127.0.0.1"):
    """A port the kernel just considered free on host."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def _free_tcp_udp_port(host="127.0.0.1", tries=50):
    """A port the kernel just considered free on host for both TCP and UDP,
    or None when tries ports free for TCP were all taken for UDP."""
    for _ in range(tries):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind((host, 0))
            port = tcp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                try:
                    udp.bind((host, port))
                except OSError:
                    continue
                return port
    return None


# An anonymous simple bind (message 1), and an unbind (message 2).
_ANONYMOUS_BIND = bytes.fromhex("300c020101600702010304008000")
_UNBIND = bytes.fromhex("30050201024200")


def _answers_bind(host, port, timeout):
    """True if an LDAP server on host:port answers an anonymous bind within
    timeout (seconds); False if nothing listens there or it stays silent."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as sock:
            sock.sendall(_ANONYMOUS_BIND)
            reply = sock.recv(64)
            if reply[:1] != b"\x30":
                return False
            sock.sendall(_UNBIND)
            return True
    except OSError:  # refused, reset, timed out
        return False


def _module_dir():
    for path in MODULE_DIRS:
        if os.path.exists(os.path.join(path, "back_mdb.so")) or os.path.exists(
            os.path.join(path, "back_mdb.la")
        ):
            return path
    return None


def _as_list(value):
    """One path or LDIF text, or an iterable of them, as a list."""
    if isinstance(value, (str, bytes, os.PathLike)):
        return [value]
    return list(value)


def _ldif_bytes(ldif):
    """LDIF text (str or bytes), or the content of a file (a path)."""
    if isinstance(ldif, os.PathLike) or (
        isinstance(ldif, str) and "\n" not in ldif and (os.path.exists(ldif) or ": " not in ldif)
    ):
        with open(ldif, "rb") as f:
            return f.read()
    return ldif.encode("utf-8") if isinstance(ldif, str) else ldif


def _join_ldif(parts):
    """LDIF texts as one (one ldapadd instead of several): a "version: 1"
    line may only open a file, so those after the first go."""
    out = []
    for i, part in enumerate(parts):
        if i:
            part = re.sub(rb"\A(#[^\n]*\n|\s*\n)*version:[ \t]*1[ \t]*\r?\n", b"", part)
        out.append(part.rstrip(b"\r\n") + b"\n\n")
    return b"".join(out)


def _conf_quote(value):
    """Quote a value for slapd.conf (double quotes, backslash escapes)."""
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def _tool_env():
    env = dict(os.environ)
    env["LDAPNOINIT"] = "1"  # ignore ~/.ldaprc, ldap.conf and LDAP* vars
    # A sanitizer build preloads its runtime into the tests' Python; the
    # server and the command-line tools run without it.
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        env.pop(name, None)
    return env


def parse_ldif(data):
    """Parse ldapsearch -L (or -LLL) output into a SearchResult.

    Handles folded lines, ``::`` base64 values, the ``version:`` line and
    search references: the ``# ref`` comments of a record without a dn
    (ldapsearch before 2.6.14 printed them under -LLL too; later ones only
    while comments are on, after a ``# search reference`` comment). The
    comment above an entry is its name and no reference, even when that
    name starts with "ref".  Values are bytes, DNs and attribute names str.
    """
    if isinstance(data, str):
        data = data.encode("utf-8")
    lines = []
    for raw in data.split(b"\n"):
        raw = raw.rstrip(b"\r")
        if (
            raw.startswith(b" ")
            and lines
            and lines[-1] is not None
            and not lines[-1].startswith(b"#")
        ):
            lines[-1] += raw[1:]  # folded continuation
        elif raw == b"":
            lines.append(None)  # record separator
        else:
            lines.append(raw)
    entries, refs = [], []
    dn, attrs = None, None
    record_refs = []  # the record's "# ref" comments

    def flush():
        if dn is not None:
            entries.append((dn, attrs))
        else:
            refs.extend(record_refs)

    for line in lines + [None]:
        if line is None:
            flush()
            dn, attrs, record_refs = None, None, []
            continue
        if line.startswith(b"#"):
            if line.startswith(b"# ref"):
                record_refs.append(line[len(b"# ref") :].decode("utf-8"))
            continue
        if dn is None and line.startswith(b"version:"):
            continue
        name, sep, rest = line.partition(b":")
        if not sep:
            raise ValueError("bad LDIF line: %r" % line)
        if rest.startswith(b":"):
            value = base64.b64decode(rest[1:].strip())
        elif rest.startswith(b"<"):
            raise ValueError("URL values are not supported: %r" % line)
        else:
            value = rest[1:] if rest.startswith(b" ") else rest
        name = name.decode("utf-8")
        if dn is None:
            if name.lower() != "dn":
                raise ValueError("record does not start with dn: %r" % line)
            dn, attrs = value.decode("utf-8"), {}
        else:
            attrs.setdefault(name, []).append(value)
    return SearchResult(entries, refs)


def _first_rdn(dn):
    """(attr, unescaped value) of a DN's first single-valued RDN."""
    attr, _, rest = dn.partition("=")
    out, i = bytearray(), 0
    while i < len(rest) and rest[i] not in ",+":
        if rest[i] == "\\":
            pair = rest[i + 1 : i + 3]
            if len(pair) == 2 and all(c in "0123456789abcdefABCDEF" for c in pair):
                out.append(int(pair, 16))
                i += 3
                continue
            i += 1
        out += rest[i].encode("utf-8")
        i += 1
    return attr.strip(), out.decode("utf-8").strip()


def _suffix_ldif(suffix):
    """An LDIF record for the suffix entry, picked by its RDN type."""
    attr, value = _first_rdn(suffix)
    classes = {
        "dc": ["dcObject", "organization"],
        "o": ["organization"],
        "ou": ["organizationalUnit"],
        "c": ["country"],
    }.get(attr.lower(), ["extensibleObject"])
    lines = ["dn: " + suffix] + ["objectClass: " + c for c in classes]
    if value.isascii() and value.isprintable() and value[:1] not in " :<":
        lines.append("%s: %s" % (attr, value))
    else:
        lines.append("%s:: %s" % (attr, base64.b64encode(value.encode("utf-8")).decode("ascii")))
    if attr.lower() == "dc":
        lines.append("o: Example")
    return "\n".join(lines) + "\n"


class CertificateAuthority:
    """A throw-away CA in folder, made with the ``openssl`` command line.

    ``issue()`` signs a server certificate for host names and IP addresses,
    or a client certificate; keys are EC P-256 (fast to make) and every
    file lives in folder.
    """

    def __init__(self, folder, name="slapdtest CA"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.name = name
        stem = self._stem(name)
        self.cert_path = os.path.join(folder, stem + ".pem")
        self.key_path = os.path.join(folder, stem + ".key")
        self._openssl(
            [
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                self.key_path,
                "-out",
                self.cert_path,
                "-days",
                "2",
                "-subj",
                "/O=slapdtest/CN=" + name,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign",
            ]
        )

    @staticmethod
    def _stem(name):
        return "".join(c if c.isalnum() else "-" for c in name).strip("-")

    @staticmethod
    def _openssl(args):
        proc = subprocess.run(
            ["openssl"] + args,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=TOOL_TIMEOUT,
        )
        if proc.returncode != 0:
            raise SlapdError(
                "openssl %s failed:\n%s" % (args[0], proc.stdout.decode("utf-8", "replace"))
            )

    def issue(self, name, hosts=(), client=False, extensions=None):
        """(cert_path, key_path) of a new certificate signed by this CA.

        Server certificates (client=False) carry hosts as subjectAltName
        (IP addresses as IP entries) and the subject /O=slapdtest/CN=name.
        Client certificates carry the subject
        /O=slapdtest/OU=clients/CN=name, which slapd sees as the DN
        ``cn=name,ou=clients,o=slapdtest``. extensions, a dict of
        openssl's extension settings (``{"extendedKeyUsage": "clientAuth"}``),
        adds to or replaces the usual ones; an empty value leaves one out.
        """
        stem = self._stem(name) + ("-client" if client else "-server")
        cert = os.path.join(self.folder, stem + ".pem")
        key = os.path.join(self.folder, stem + ".key")
        csr = os.path.join(self.folder, stem + ".csr")
        ext = os.path.join(self.folder, stem + ".ext")
        subject = "/O=slapdtest/%sCN=%s" % ("OU=clients/" if client else "", name)
        settings = {
            "basicConstraints": "critical,CA:FALSE",
            "keyUsage": "critical,digitalSignature,keyEncipherment",
            "extendedKeyUsage": "clientAuth" if client else "serverAuth",
        }
        settings.update(extensions or {})
        lines = ["[ext]"] + ["%s=%s" % item for item in settings.items() if item[1]]
        if hosts:
            alt = []
            for host in hosts:
                try:
                    socket.inet_pton(socket.AF_INET6 if ":" in host else socket.AF_INET, host)
                    alt.append("IP:" + host)
                except OSError:
                    alt.append("DNS:" + host)
            lines.append("subjectAltName=" + ",".join(alt))
        with open(ext, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._openssl(
            [
                "req",
                "-new",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                key,
                "-out",
                csr,
                "-subj",
                subject,
            ]
        )
        self._openssl(
            [
                "x509",
                "-req",
                "-in",
                csr,
                "-CA",
                self.cert_path,
                "-CAkey",
                self.key_path,
                "-set_serial",
                str(secrets.randbits(63)),
                "-days",
                "2",
                "-extfile",
                ext,
                "-extensions",
                "ext",
                "-out",
                cert,
            ]
        )
        os.unlink(csr)
        os.unlink(ext)
        return cert, key


def _signal_wait(proc, sig, timeout, resume=False):
    """Send sig to proc (a Popen) by its PID unless it has ended, and wait up
    to timeout seconds for it to end; True if it has (and is reaped). resume
    follows a signal other than SIGKILL with SIGCONT, for a stopped process,
    which would act on it only once continued."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, sig)
            if resume and sig != signal.SIGKILL:
                os.kill(proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return False
    return True


def _end_process(proc, timeout, resume=False):
    """SIGTERM to proc, then SIGKILL if it has not ended within timeout
    seconds; True once it has ended, False if SIGKILL did not end it within
    timeout either."""
    return _signal_wait(proc, signal.SIGTERM, timeout, resume) or _signal_wait(
        proc, signal.SIGKILL, timeout
    )


class _ServerProcess:
    """What the test beds' servers share: the server's process in ``_proc``
    (a Popen, or None while none runs), its output in ``log_path`` inside
    ``tmpdir``, the stop of live servers at interpreter exit and on SIGTERM
    or SIGHUP, and ``with`` blocks. A subclass sets ``_proc`` and ``tmpdir``
    in its constructor, gives start(), stop() (which calls _forget()),
    log_path and _where(), and names itself in ``_kind``."""

    host = "127.0.0.1"
    _kind = "server"

    @property
    def pid(self):
        return self._proc.pid if self.running else None

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def log_text(self):
        """The server's own output, for diagnostics ("" before start)."""
        if self.tmpdir is None:
            return ""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _where(self):
        """What __repr__ shows between the kind and the PID."""
        raise NotImplementedError

    def __repr__(self):
        return "<%s %s pid=%s>" % (self._kind, self._where(), self.pid)

    def _register(self):
        """Count the server among this process's live ones, which are
        stopped at interpreter exit and on SIGTERM or SIGHUP."""
        _watch_signals()
        with _LIVE_LOCK:
            self._owner = os.getpid()  # a fork child's copy is not its own
            _LIVE.add(self)

    def _forget(self):
        with _LIVE_LOCK:
            _LIVE.discard(self)

    def __enter__(self):
        if not self.running:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class SlapdServer(_ServerProcess):
    """One slapd on 127.0.0.1 with an mdb database in a temp folder.

    Use ``start()``/``stop()`` or ``with SlapdServer() as srv:``.

    suffix, root_dn (default ``cn=admin,<suffix>``) and root_pw (default: a
    new random one) name the database and its administrator. ldif is LDIF
    (a path, text, or a list of them) added after the suffix entry at
    start; preload is LDIF files put in with slapadd before slapd starts
    (far faster for large directories). schemas names the schema files
    (from SCHEMA_DIR, or paths); overlays names overlays for the database,
    each a name or a (name, config lines) pair. limits are slapd ``limits``
    lines for the database (``"users size=1000"``); everyone else has none.
    """

    _kind = "SlapdServer"

    def __init__(
        self,
        suffix="dc=example,dc=com",
        root_dn=None,
        root_pw=None,
        extra_config="",
        anonymous_read=True,
        ldapi=False,
        populate=True,
        global_config="",
        default_referral=None,
        log_level=None,
        preload=(),
        tls=False,
        tls_hosts=("127.0.0.1", "localhost"),
        ldif=(),
        schemas=SCHEMAS,
        overlays=(),
        limits=(),
    ):
        self.suffix = suffix
        self.root_dn = root_dn if root_dn is not None else "cn=admin," + suffix
        self.root_pw = root_pw if root_pw is not None else secrets.token_urlsafe(18)
        self.extra_config = extra_config
        self.global_config = global_config
        # limits lines of the database ("users size=10"), before the
        # catch-all that lifts every limit for everyone else
        self.limits = [limits] if isinstance(limits, str) else list(limits)
        self.anonymous_read = anonymous_read
        self.ldapi = ldapi
        # tls: a CA of its own (tls_ca), a server certificate for
        # tls_hosts, StartTLS on the plain port and ldaps on tls_port.
        self.tls = tls
        self.tls_hosts = tuple(tls_hosts)
        self.tls_ca = None
        self.tls_port = None
        self._tls_cert = None  # (cert, key) of the server
        self.populate = populate
        self.default_referral = default_referral
        self.log_level = log_level or DEFAULT_LOGLEVEL
        self.preload = _as_list(preload)
        self.ldif = _as_list(ldif)
        self.schemas = tuple(schemas)
        self.overlays = [(o, "") if isinstance(o, str) else (o[0], o[1]) for o in overlays]
        self.port = None
        self.tmpdir = None
        self._proc = None
        self._log = None
        self._paused = False
        self._owner = None  # the process that started it (not a fork child)
        self._snapshot = None  # path of the database copy reset() restores
        self._clean_head = None  # _db_head() just after snapshot() or reset()
        self._slapd = None

    # -- paths and URIs ---------------------------------------------------

    @property
    def uri(self):
        return "ldap://%s:%d/" % (self.host, self.port) if self.port else None

    @property
    def ldapi_path(self):
        if not (self.ldapi and self.tmpdir):
            return None
        return os.path.join(self.tmpdir, "ldapi")

    @property
    def ldapi_uri(self):
        path = self.ldapi_path
        return "ldapi://" + urllib.parse.quote(path, safe="") if path else None

    @property
    def ldaps_uri(self):
        if not (self.tls and self.tls_port):
            return None
        return "ldaps://%s:%d/" % (self.host, self.tls_port)

    @property
    def tls_folder(self):
        return os.path.join(self.tmpdir, "tls") if self.tmpdir else None

    @property
    def conf_path(self):
        return os.path.join(self.tmpdir, "slapd.conf")

    @property
    def log_path(self):
        return os.path.join(self.tmpdir, "slapd.log")

    @property
    def pw_file(self):
        return os.path.join(self.tmpdir, "rootpw")

    def _where(self):
        return self.uri

    # -- configuration ----------------------------------------------------

    def _config(self):
        lines = ["# generated by ldap_testserver"]
        for name in self.schemas:
            path = name if os.sep in name else os.path.join(SCHEMA_DIR, name + ".schema")
            lines.append("include %s" % path)
        lines += [
            "pidfile %s" % os.path.join(self.tmpdir, "slapd.pid"),
            "argsfile %s" % os.path.join(self.tmpdir, "slapd.args"),
        ]
        moddir = _module_dir()
        if moddir:  # else mdb is assumed to be built in
            lines += ["modulepath %s" % moddir, "moduleload back_mdb"]
            for name, _ in self.overlays:
                if any(os.path.exists(os.path.join(moddir, name + ext)) for ext in (".so", ".la")):
                    lines.append("moduleload %s" % name)
        lines += [
            "sizelimit unlimited",
            "timelimit unlimited",
            # root DSE and schema stay readable so clients can probe them
            'access to dn.base="" by * read',
            'access to dn.base="cn=Subschema" by * read',
        ]
        if self.default_referral:
            lines.append("referral %s" % self.default_referral)
        if self.ldapi:
            # SASL EXTERNAL over ldapi as our own uid/gid acts as root_dn
            lines.append(
                'authz-regexp "gidNumber=%d\\\\+uidNumber=%d,cn=peercred,'
                'cn=external,cn=auth" %s' % (os.getgid(), os.getuid(), _conf_quote(self.root_dn))
            )
        if self.tls:
            lines += [
                "TLSCACertificateFile %s" % self.tls_ca.cert_path,
                "TLSCertificateFile %s" % self._tls_cert[0],
                "TLSCertificateKeyFile %s" % self._tls_cert[1],
                # a client certificate is optional, but must verify if sent
                "TLSVerifyClient try",
                # SASL EXTERNAL with a certificate from tls_ca.issue(name,
                # client=True) acts as uid=name,ou=people,<suffix>
                'authz-regexp "^cn=([^,]+),ou=clients,o=slapdtest$" %s'
                % _conf_quote("uid=$1,ou=people," + self.suffix),
            ]
        if self.global_config:
            lines.append(self.global_config)
        lines += [
            "",
            "database mdb",
            "maxsize 1073741824",  # sparse file, 1 GiB is only a cap
            "dbnosync",  # tests need speed, not durability across OS crashes
            "suffix %s" % _conf_quote(self.suffix),
            "rootdn %s" % _conf_quote(self.root_dn),
            "rootpw %s" % ssha(self.root_pw),
            "directory %s" % os.path.join(self.tmpdir, "db"),
            "sizelimit unlimited",
            "timelimit unlimited",
            *("limits %s" % limit for limit in self.limits),
            "limits * size=unlimited time=unlimited",
            "index objectClass eq",
            "index cn,sn,uid,mail eq,sub",
        ]
        # rootdn bypasses ACLs anyway (slapd warns if it is named in one).
        who = "by * read" if self.anonymous_read else "by users read by anonymous auth"
        lines.append("access to * by self write %s" % who)
        if self.extra_config:
            lines.append(self.extra_config)
        for name, config in self.overlays:
            lines.append("overlay %s" % name)
            if config:
                lines.append(config if isinstance(config, str) else "\n".join(config))
        return "\n".join(lines) + "\n"

    def _write_files(self):
        os.makedirs(os.path.join(self.tmpdir, "db"), exist_ok=True)
        if self.tls:
            self.tls_ca = CertificateAuthority(self.tls_folder)
            self._tls_cert = self.tls_ca.issue("slapd", hosts=self.tls_hosts)
        with open(self.conf_path, "w") as f:
            f.write(self._config())
        fd = os.open(self.pw_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(self.root_pw)  # -y uses the whole file: no newline

    # -- process control --------------------------------------------------

    def start(self):
        """Create the folder and config, start slapd, load the suffix entry
        and the ldif.

        Raises SlapdNotFound when slapd or the ldap* tools are missing.
        """
        if self.running:
            raise SlapdError("slapd already running")
        if self.tmpdir is not None:
            return self.restart()
        missing = missing_programs(tls=self.tls)
        if missing:
            raise SlapdNotFound(not_installed_message(missing))
        self._slapd = find_slapd()
        with _LIVE_LOCK:
            # registered before the folder exists, so that nothing made
            # from here on outlives an interrupted start
            self._register()
            self.tmpdir = tempfile.mkdtemp(prefix=TMP_PREFIX)
        if self.ldapi and len(self.ldapi_path.encode()) > 100:
            self.stop()
            raise SlapdError("ldapi socket path too long; set a shorter TMPDIR")
        try:
            self._write_files()
            if self.preload:
                self._slapadd()
            # another process may grab the port between probe and bind
            for attempt in range(5):
                self.port = free_port(self.host)
                if self.tls:
                    self.tls_port = free_port(self.host)
                    while self.tls_port == self.port:
                        self.tls_port = free_port(self.host)
                try:
                    self._launch()
                    break
                except SlapdError:
                    if attempt < 4 and "errno=98" in self.log_text():
                        continue
                    self._check_config()  # a clearer message for a bad config
                    raise
            parts = [_ldif_bytes(ldif) for ldif in self.ldif]
            if self.populate and not self.preload:
                parts.insert(0, _suffix_ldif(self.suffix).encode("utf-8"))
            if parts:
                self.load_ldif(_join_ldif(parts))
        except BaseException:
            self.stop()
            raise
        return self

    def _check_config(self):
        """slaptest first: config errors are clearer than a dead slapd."""
        slaptest = os.path.join(os.path.dirname(self._slapd), "slaptest")
        if not os.path.exists(slaptest):
            return
        proc = subprocess.run(
            [slaptest, "-u", "-f", self.conf_path],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=TOOL_TIMEOUT,
        )
        if proc.returncode != 0:
            raise SlapdError(
                "bad slapd config:\n%s\n--- %s ---\n%s"
                % (
                    proc.stdout.decode("utf-8", "replace"),
                    self.conf_path,
                    open(self.conf_path).read(),
                )
            )

    def _slapadd(self):
        """slapadd the suffix entry (if populate) and the preload files."""
        slapadd = os.path.join(os.path.dirname(self._slapd), "slapadd")
        paths = list(self.preload)
        if self.populate:
            suffix_path = os.path.join(self.tmpdir, "suffix.ldif")
            with open(suffix_path, "w", encoding="utf-8") as f:
                f.write(_suffix_ldif(self.suffix))
            paths.insert(0, suffix_path)
        for path in paths:
            # -q: no consistency checks, for speed; the input is trusted.
            proc = subprocess.run(
                [slapadd, "-q", "-f", self.conf_path, "-l", os.fspath(path)],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
            if proc.returncode != 0:
                raise SlapdError(
                    "slapadd of %s failed:\n%s" % (path, proc.stdout.decode("utf-8", "replace"))
                )

    def _launch(self):
        urls = [self.uri]
        if self.tls:
            urls.append(self.ldaps_uri)
        if self.ldapi:
            try:
                os.unlink(self.ldapi_path)  # stale socket after a kill
            except FileNotFoundError:
                pass
            urls.append(self.ldapi_uri)
        cmd = [self._slapd, "-f", self.conf_path, "-h", " ".join(urls), "-d", str(self.log_level)]
        self._log = open(self.log_path, "ab")
        self._paused = False
        self._proc = subprocess.Popen(
            cmd,
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            cwd=self.tmpdir,
            start_new_session=True,  # a terminal Ctrl-C is ours to handle
            preexec_fn=_die_with_parent(),
        )
        self._wait_ready()

    def _wait_ready(self):
        """Return once slapd answers an LDAP request on its port."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self._proc.poll() is not None:
                rc = self._proc.returncode
                self._close_log()
                raise SlapdError("slapd exited with %s at start; log:\n%s" % (rc, self.log_text()))
            wait = min(1.0, max(0.01, deadline - time.monotonic()))
            if _answers_bind(self.host, self.port, wait):
                return
            if time.monotonic() > deadline:
                self._signal_wait(signal.SIGKILL, STOP_TIMEOUT)
                self._close_log()
                raise SlapdError(
                    "slapd did not answer on %s within %ss; "
                    "log:\n%s" % (self.uri, START_TIMEOUT, self.log_text())
                )
            time.sleep(0.002)

    def _signal_wait(self, sig, timeout):
        """Send sig and wait up to timeout; True if the process is gone."""
        if self._proc is None:
            return True
        if not _signal_wait(self._proc, sig, timeout, resume=self._paused):
            return False
        self._paused = False
        return True

    def _terminate(self):
        if self._proc is not None and _end_process(self._proc, STOP_TIMEOUT, self._paused):
            self._paused = False
        self._proc = None
        self._close_log()

    def _close_log(self):
        if self._log is not None:
            self._log.close()
            self._log = None

    def _cleanup(self):
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        self.tmpdir = None
        self._snapshot = None

    def stop(self):
        """SIGTERM (then SIGKILL) slapd and remove the temp folder."""
        self._terminate()
        self._cleanup()
        self._forget()

    def kill(self):
        """SIGKILL slapd, keeping its data for restart()."""
        self._signal_wait(signal.SIGKILL, STOP_TIMEOUT)
        self._proc = None
        self._close_log()

    def pause(self):
        """SIGSTOP: the socket stays open but nothing is answered.

        Returns once slapd has stopped: SIGSTOP takes effect some time after
        kill() returns, thread by thread. Stopped means the kernel's stop
        report to us (its parent) or every thread in state T in /proc;
        raises SlapdError if neither comes within STOP_TIMEOUT.
        """
        if not self.running:
            raise SlapdError("slapd not running")
        if self._paused:
            return
        pid = self._proc.pid
        # A report still pending is of a stop in force now: no new one comes.
        already_stopped = _stop_reported(pid)
        os.kill(pid, signal.SIGSTOP)
        self._paused = True
        if already_stopped:
            return
        deadline = time.monotonic() + STOP_TIMEOUT
        while not (_stop_reported(pid) or self._all_threads_stopped()):
            if self._proc.poll() is not None:
                raise SlapdError("slapd exited while being paused")
            if time.monotonic() > deadline:
                raise SlapdError("slapd did not stop within %ss of SIGSTOP" % STOP_TIMEOUT)
            time.sleep(0.001)

    def _all_threads_stopped(self):
        """True once every thread of slapd is stopped, by /proc; False while
        one runs or when /proc cannot tell (not mounted, another PID
        namespace's, not Linux)."""
        tasks = os.path.join(PROC, str(self._proc.pid), "task")
        try:
            names = os.listdir(tasks)
        except OSError:
            return False
        states = []
        for name in names:
            try:
                with open(os.path.join(tasks, name, "stat"), "rb") as f:
                    states.append(f.read().rpartition(b")")[2].split()[0])
            except (OSError, IndexError):
                continue  # the thread has ended
        return bool(states) and all(state in (b"T", b"t") for state in states)

    def resume(self):
        """SIGCONT after pause()."""
        if not self.running:
            raise SlapdError("slapd not running")
        os.kill(self._proc.pid, signal.SIGCONT)
        self._paused = False

    def restart(self):
        """Stop slapd if running and start it again, same port and data."""
        if self.tmpdir is None:
            return self.start()
        self._terminate()
        self._launch()
        return self

    # -- snapshot and reset -----------------------------------------------

    @property
    def db_folder(self):
        return os.path.join(self.tmpdir, "db") if self.tmpdir else None

    def snapshot(self):
        """Keep a copy of the database as it is now, for reset().

        slapd is stopped for the copy, so that the copy is whole, and
        started again on the same port: connections open now are closed.
        """
        if self.tmpdir is None:
            raise SlapdError("server not started")
        self._terminate()
        snapshot = os.path.join(self.tmpdir, "snapshot")
        shutil.rmtree(snapshot, ignore_errors=True)
        shutil.copytree(self.db_folder, snapshot)
        self._launch()
        self._snapshot = snapshot
        self._clean_head = self._db_head()
        return self

    def changed(self):
        """True if anything was written to the database since the last
        snapshot() or reset() (or if there is no snapshot)."""
        if self._snapshot is None or not self.running or self._paused:
            return True
        return self._db_head() != self._clean_head

    def reset(self):
        """Put back the database that snapshot() copied; True if it had
        changed, False if nothing was written since (then nothing is done).

        slapd is killed (its data is thrown away), the copy put in place and
        slapd started again on the same port: connections open now are
        closed.
        """
        if self._snapshot is None:
            raise SlapdError("reset() needs a snapshot() first")
        if not self.changed():
            return False
        self.kill()
        shutil.rmtree(self.db_folder)
        shutil.copytree(self._snapshot, self.db_folder)
        self._launch()
        self._clean_head = self._db_head()
        return True

    def _db_head(self):
        """The database file's first pages, which hold its two meta pages:
        every committed write changes one of them (its transaction id)."""
        try:
            with open(os.path.join(self.db_folder, "data.mdb"), "rb") as f:
                return f.read(_DB_HEAD)
        except OSError:
            return None

    # -- command-line tools ---------------------------------------------

    def _run_tool(self, tool, args, bind=True, input=None, check=True, uri=None):
        """Run an ldap* tool; bind is True (root_dn), False or (dn, pw)."""
        if self.tmpdir is None:
            raise SlapdError("server not started")
        cmd = [tool, "-H", uri or self.uri, "-o", "nettimeout=10", "-x"]
        pw_path = None
        if bind is True:
            cmd += ["-D", self.root_dn, "-y", self.pw_file]
        elif bind:
            dn, pw = bind
            fd, pw_path = tempfile.mkstemp(dir=self.tmpdir, prefix="pw-")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(pw)
            cmd += ["-D", dn, "-y", pw_path]
        cmd += list(args)
        if isinstance(input, str):
            input = input.encode("utf-8")
        try:
            proc = subprocess.run(
                cmd, input=input, capture_output=True, env=_tool_env(), timeout=TOOL_TIMEOUT
            )
        finally:
            if pw_path:
                os.unlink(pw_path)
        if check and proc.returncode != 0:
            raise LdapToolError(cmd, proc.returncode, proc.stdout, proc.stderr)
        return proc

    def load_ldif(self, ldif, bind=True, cont=False, manage_dsait=False):
        """ldapadd LDIF text (str/bytes) or a file (path) as root_dn."""
        ldif = _ldif_bytes(ldif)
        args = (["-c"] if cont else []) + (["-M"] if manage_dsait else [])
        return self._run_tool("ldapadd", args, bind=bind, input=ldif)

    def ldapmodify(self, ldif, bind=True, cont=False, manage_dsait=False):
        """ldapmodify change records (changetype: add/modify/delete/...)."""
        args = (["-c"] if cont else []) + (["-M"] if manage_dsait else [])
        return self._run_tool("ldapmodify", args, bind=bind, input=ldif)

    def ldapdelete(self, dn, recursive=False, bind=True, manage_dsait=True):
        """ldapdelete dn (and its subtree if recursive)."""
        args = (["-r"] if recursive else []) + (["-M"] if manage_dsait else []) + [dn]
        return self._run_tool("ldapdelete", args, bind=bind)

    def ldapsearch(
        self,
        base,
        scope="sub",
        filter="(objectClass=*)",
        attrs=(),
        bind=True,
        manage_dsait=False,
        extra_args=(),
    ):
        """Run ldapsearch and return a SearchResult of (dn, {attr: [bytes]}).

        bind: True for root_dn, False for anonymous, or a (dn, pw) pair.
        Raises LdapToolError on any non-zero exit (e.g. 32 no such object).
        """
        # One -L: comments stay on, the only way ldapsearch 2.6.14 and
        # later print search references in LDIF.
        args = ["-L", "-o", "ldif-wrap=no", "-b", base, "-s", scope]
        if manage_dsait:
            args.append("-M")
        args += list(extra_args) + [filter] + list(attrs)
        return parse_ldif(self._run_tool("ldapsearch", args, bind=bind).stdout)

    def exists(self, dn, bind=True):
        """True if dn is there (searched with manageDSAit)."""
        proc = self._run_tool(
            "ldapsearch",
            ["-LLL", "-M", "-b", dn, "-s", "base", "(objectClass=*)", "1.1"],
            bind=bind,
            check=False,
        )
        if proc.returncode == 0:
            return True
        if proc.returncode == 32:
            return False
        raise LdapToolError(["ldapsearch"], proc.returncode, proc.stdout, proc.stderr)

    def add_referral(self, dn, target, target_dn=None):
        """Add a referral entry dn pointing at target_dn (default: dn) on
        target, another server (or an LDAP URL's scheme://host:port)."""
        base = target.uri.rstrip("/") if isinstance(target, SlapdServer) else target
        url = "%s/%s" % (base, urllib.parse.quote(target_dn or dn, safe="=,"))
        rdn_attr, rdn_value = _first_rdn(dn)
        self.load_ldif(
            "dn: %s\nobjectClass: referral\nobjectClass: extensibleObject\n%s: %s\nref: %s\n"
            % (dn, rdn_attr, rdn_value, url)
        )
        return url

    def env(self):
        """Settings as LDAP_* environment variables (script mode)."""
        env = {
            "LDAP_HOST": self.host,
            "LDAP_PORT": str(self.port),
            "LDAP_URI": self.uri,
            "LDAP_BASE": self.suffix,
            "LDAP_ROOT_DN": self.root_dn,
            "LDAP_ROOT_PW": self.root_pw,
        }
        if self.ldapi:
            env["LDAP_LDAPI_URI"] = self.ldapi_uri
        if self.tls:
            env["LDAP_LDAPS_URI"] = self.ldaps_uri
            env["LDAP_TLS_CACERT"] = self.tls_ca.cert_path
        return env


def _die_with_parent():
    """preexec_fn making slapd get SIGKILL if our thread dies (Linux)."""
    if (
        not sys.platform.startswith("linux")
        or threading.current_thread() is not threading.main_thread()
    ):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None

    def set_pdeathsig():
        prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    return set_pdeathsig


def _stop_reported(pid):
    """True if the kernel reports our child pid stopped (taking the report).

    Stop reports are apart from exit reports: this never reaps the child.
    """
    if not hasattr(os, "waitid"):
        return False
    try:
        info = os.waitid(os.P_PID, pid, os.WSTOPPED | os.WNOHANG)
    except ChildProcessError:
        return False
    return info is not None and info.si_code == os.CLD_STOPPED


@atexit.register
def _stop_all():
    """Stop this process's servers (a fork child's copies are not its own)."""
    with _LIVE_LOCK:
        servers = [server for server in _LIVE if server._owner == os.getpid()]
    for server in servers:
        try:
            server.stop()
        except Exception:
            pass


_WATCHED = set()


def _watch_signals():
    """Stop the servers on SIGTERM and SIGHUP, then die of the signal as
    before. Only signals left at their default action get this (a program's
    own handler stays), and only from the main thread."""
    if threading.current_thread() is not threading.main_thread():
        return
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if sig not in _WATCHED and signal.getsignal(sig) == signal.SIG_DFL:
            signal.signal(sig, _stop_all_and_die)
            _WATCHED.add(sig)


def _stop_all_and_die(signum, frame):
    _stop_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


LdapServer = SlapdServer


def referral_pair(referred="ou=referred", **options):
    """Two started servers of one suffix, made with options: the first holds
    a referral entry ``<referred>,<suffix>`` to the same DN on the second,
    where that entry is an organizationalUnit. The ldif option goes to the
    first only. Returns (first, second); stop both when done.
    """
    first = SlapdServer(**options)
    second_options = dict(options, ldif=(), preload=(), root_pw=None)
    second = SlapdServer(**second_options)
    try:
        first.start()
        second.start()
        dn = "%s,%s" % (referred, second.suffix)
        attr, value = _first_rdn(dn)
        second.load_ldif(
            "dn: %s\nobjectClass: organizationalUnit\nobjectClass: extensibleObject\n%s: %s\n"
            % (dn, attr, value)
        )
        first.add_referral(dn, second)
    except BaseException:
        first.stop()
        second.stop()
        raise
    return first, second
