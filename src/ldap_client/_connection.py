"""Connection: the client for threads (each call waits for its answer)."""

from __future__ import annotations

from collections.abc import Generator, Iterable, Iterator, Mapping, Sequence
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    Union,
)

import _ldap

from . import _core, controls, errors
from ._core import Controls, Emit, Next, Protocol, Result, ScopeArg, Start
from .controls import ResponseControls, wants_entries
from .entry import Entry, SearchResult
from .values import DEFAULT_SCHEMA, Schema, gc_pause, gc_resume

if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["Connection", "SearchIterator", "connect"]

UriArg = Union[str, Sequence[str]]
TlsOptions = list[tuple[int, Any]]


def _uri(uri: UriArg) -> str:
    if isinstance(uri, str):
        return uri
    uris = [str(u) for u in uri]
    if not uris:
        raise ValueError("no URI to connect to")
    return " ".join(uris)


def tls_options(
    ca_file: str | None,
    ca_dir: str | None,
    verify: bool,
    client_cert: str | None,
    client_key: str | None,
    timeout: float | None,
) -> TlsOptions:
    """initialize()'s options for connect()'s keywords."""
    options: TlsOptions = []
    if ca_file is not None:
        options.append((_ldap.OPT_X_TLS_CACERTFILE, str(ca_file)))
    if ca_dir is not None:
        options.append((_ldap.OPT_X_TLS_CACERTDIR, str(ca_dir)))
    if client_cert is not None:
        options.append((_ldap.OPT_X_TLS_CERTFILE, str(client_cert)))
    if client_key is not None:
        options.append((_ldap.OPT_X_TLS_KEYFILE, str(client_key)))
    if not verify:
        options.append((_ldap.OPT_X_TLS_REQUIRE_CERT, _ldap.OPT_X_TLS_NEVER))
    if timeout is not None:
        options.append((_ldap.OPT_NETWORK_TIMEOUT, float(timeout)))
    return options


def set_referrals(conn: _ldap.LDAP, follow: bool) -> None:
    if follow:
        conn.options = conn.options | _ldap.OPT_REFERRALS
    else:
        conn.options = conn.options & ~_ldap.OPT_REFERRALS


def sasl_bind(
    conn: _ldap.LDAP,
    mech: str,
    authcid: str | None,
    password: str | None,
    authzid: str | None,
    realm: str | None,
    secprops: str | None,
) -> None:
    """A SASL bind (EXTERNAL, GSSAPI, or a password mechanism), waiting."""
    if secprops is None and mech.upper() == "PLAIN":
        secprops = "noanonymous"  # PLAIN was asked for: libldap's default refuses it
    if secprops is not None:
        conn.set_option(_ldap.OPT_X_SASL_SECPROPS, secprops)
    if mech.upper() == "EXTERNAL":
        conn.sasl_external_bind_s(authzid)
    else:
        conn.sasl_interactive_bind_s(mech, authcid, password, authzid, realm)


def _check_timeout(timeout: float | None) -> float | None:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not timeout > 0:
        raise ValueError("timeout must be a positive number of seconds, not %r" % (timeout,))
    return float(timeout)


class _Driver:
    """Runs a protocol of _core on an _ldap connection, waiting in the
    calling thread. Every wait is bounded by timeout (None: no bound);
    a request whose answer was not taken to its end is abandoned."""

    __slots__ = ("conn", "timeout", "pending")

    def __init__(self, conn: _ldap.LDAP, timeout: float | None) -> None:
        self.conn = conn
        self.timeout = timeout
        self.pending: int | None = None

    def do(self, cmd: Any) -> Any:
        conn = self.conn
        if type(cmd) is Result:
            return self._whole(cmd.msgid, cmd.binary)
        if type(cmd) is Start:
            self.pending = msgid = cmd.send(conn)
            return msgid
        if type(cmd) is Next:
            got: Any = conn.collect(
                cmd.msgid, -1 if self.timeout is None else self.timeout, cmd.binary
            )
            if got is None:
                self._timed_out()
            kind, data, controls = got
            if kind is None:
                return data, None, []
            self.pending = None
            return data, kind, controls
        raise TypeError("unknown command %r" % (cmd,))

    def _whole(self, msgid: int, binary: frozenset[str] | None) -> Any:
        """The whole response to msgid. It is taken as it arrives (each
        collect() takes what is in, decoded without the interpreter lock),
        which keeps the decoding beside the server's sending; every wait is
        bounded by timeout."""
        collect = self.conn.collect
        timeout = -1 if self.timeout is None else self.timeout
        items: list[Any] = []
        try:
            while True:
                got: Any = collect(msgid, timeout, binary)
                if got is None:
                    self._timed_out()
                kind, data, controls = got
                if kind is None:
                    items += data
                    continue
                self.pending = None
                if kind == "RES_SEARCH_RESULT":
                    if not items:
                        return kind, data, controls
                    items += data
                    return kind, items, controls
                return kind, data, controls
        except _ldap.LDAPError as exc:
            info = exc.args[0] if exc.args else None
            if items and isinstance(info, dict) and not isinstance(exc, errors.LDAPError):
                info["entries"] = [e for e in items if e[0] is not None] + list(
                    info.get("entries") or ()
                )
            raise

    def _timed_out(self) -> None:
        self.abandon()
        raise errors.Timeout(
            "Timed out", diagnostic="no answer within %g s" % (self.timeout or 0.0)
        )

    def abandon(self) -> None:
        msgid, self.pending = self.pending, None
        if msgid is not None and self.conn.valid:
            try:
                self.conn.abandon(msgid)
            except _ldap.LDAPError:
                pass  # the connection is gone: nothing to abandon

    def run(self, proto: Protocol) -> Any:
        """The protocol's return value; what it emits is not expected. No
        code of the caller's runs meanwhile: the collector is paused."""
        value: Any = None
        failure: BaseException | None = None
        gc_pause()
        try:
            while True:
                try:
                    cmd = proto.send(value) if failure is None else proto.throw(failure)
                except StopIteration as stop:
                    return stop.value
                failure = None
                try:
                    value = self.do(cmd)
                except _ldap.LDAPError as exc:
                    if isinstance(exc, errors.LDAPError):
                        raise
                    self.pending = None  # answered, with a failure
                    failure = exc
        except _ldap.LDAPError as exc:
            if isinstance(exc, errors.LDAPError):
                raise
            raise errors.translate(exc) from None  # one the protocol let through
        finally:
            gc_resume()
            if self.pending is not None:
                self.abandon()
            proto.close()

    def stream(
        self, proto: Protocol, refs: list[list[str]], controls: ResponseControls
    ) -> Generator[Entry, None, None]:
        """The entries the protocol emits; its references go to refs, the
        response controls it returns at the end to controls."""
        value: Any = None
        failure: BaseException | None = None
        try:
            while True:
                try:
                    cmd = proto.send(value) if failure is None else proto.throw(failure)
                except StopIteration as stop:
                    controls.extend(stop.value or ())
                    return
                failure = None
                value = None
                if type(cmd) is Emit:
                    refs.extend(cmd.references)
                    yield from cmd.entries
                    continue
                try:
                    value = self.do(cmd)
                except _ldap.LDAPError as exc:
                    if isinstance(exc, errors.LDAPError):
                        raise
                    self.pending = None
                    failure = exc
        except _ldap.LDAPError as exc:
            if isinstance(exc, errors.LDAPError):
                raise
            raise errors.translate(exc) from None  # one the protocol let through
        finally:
            if self.pending is not None:
                self.abandon()
            proto.close()


class SearchIterator(Iterator[Entry]):
    """The entries of a search as they arrive (``Connection.search_iter``).

    ``references`` lists the search references met so far (each a list of
    URLs); ``controls``, the response controls of the search's result, once
    the search is over. Leaving the loop early (``break``, an exception),
    ``close()`` or the end of a ``with`` block abandons the rest of the
    search on the server. An entry with ranged attributes has them
    completed (see Connection.search) before it is handed out; a failure
    to complete them ends the search.
    """

    def __init__(
        self, driver: _Driver, proto: Protocol, ranges: _core.Ranges | None = None
    ) -> None:
        self.references: list[list[str]] = []
        self.controls = ResponseControls()
        self._gen: Generator[Entry, None, None] = driver.stream(
            proto, self.references, self.controls
        )
        self._driver = driver
        self._ranges = ranges

    def __iter__(self) -> SearchIterator:
        return self

    def __next__(self) -> Entry:
        entry = next(self._gen)
        ranges = self._ranges
        if ranges is not None and _core.has_ranged(entry):
            # The search waits meanwhile: its messages stay with libldap.
            driver = self._driver
            try:
                entry = _Driver(driver.conn, driver.timeout).run(
                    _core.complete_entry(entry, ranges)
                )
            except BaseException:
                self._gen.close()
                raise
        return entry

    def close(self) -> None:
        """Abandons the rest of the search, when it is not over."""
        self._gen.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Connection:
    """A connection to an LDAP server, for code that waits for each answer.

    Make one with :func:`ldap_client.connect`; ``with`` unbinds it at the
    end of the block. Every method takes keyword arguments after its first
    ones; DNs and filters are ``str`` or any object whose ``str()`` is one.
    A failure raises the :class:`~ldap_client.LDAPError` subclass of its
    result code. A connection may be shared by threads.
    """

    def __init__(
        self,
        conn: _ldap.LDAP,
        *,
        timeout: float | None = None,
        schema: bool | Schema = True,
    ) -> None:
        self._conn = conn
        self._timeout = _check_timeout(timeout)
        self._schema: Schema | None = (
            schema if isinstance(schema, Schema) else None if schema else DEFAULT_SCHEMA
        )

    # -- the connection -----------------------------------------------------

    @property
    def raw(self) -> _ldap.LDAP:
        """The ``_ldap`` connection underneath (session options, TLS)."""
        return self._conn

    @property
    def timeout(self) -> float | None:
        """The bound, in seconds, of each wait for the server (None: none)."""
        return self._timeout

    @property
    def closed(self) -> bool:
        """Whether the connection was closed (unbound)."""
        return not self._conn.valid

    def close(self) -> None:
        """Unbinds and closes the connection; closing it again does nothing."""
        if self._conn.valid:
            try:
                self._conn.unbind_s()
            except _ldap.LDAPError as exc:
                raise errors.translate(exc) from None

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<ldap_client.Connection %s>" % ("closed" if self.closed else "open")

    def _run(self, proto: Protocol) -> Any:
        return _Driver(self._conn, self._timeout).run(proto)

    def schema(self) -> Schema:
        """The text-or-binary rule of this connection's entries: the
        server's schema, read on first use, or the built-in rule."""
        schema = self._schema
        if schema is None:
            schema = self._schema = self._run(_core.read_schema())
        return schema

    def _answer_schema(self, controls: Controls) -> Schema | None:
        """The schema a write's answer decodes entries by: the server's,
        read now when the controls ask for entries and it is not known."""
        if self._schema is None and wants_entries(controls):
            return self.schema()
        return self._schema

    # -- binding ------------------------------------------------------------

    def bind(
        self,
        dn: object = None,
        password: object = None,
        *,
        controls: Controls = None,
    ) -> controls.Result:
        """A simple bind (anonymous with neither); the Result holds the
        response controls (``password_policy`` for a PasswordPolicy
        control)."""
        return self._run(_core.bind(dn, password, controls))  # type: ignore[no-any-return]

    def sasl_bind(
        self,
        mech: str,
        *,
        authcid: str | None = None,
        password: str | None = None,
        authzid: str | None = None,
        realm: str | None = None,
        secprops: str | None = None,
    ) -> None:
        """A SASL bind: ``"EXTERNAL"`` (client certificate, ``ldapi://``),
        ``"GSSAPI"`` (Kerberos), or a password mechanism (``"PLAIN"``,
        ``"DIGEST-MD5"``, ``"SCRAM-SHA-256"``, ...) with authcid and
        password; authzid asks to act as another identity."""
        try:
            sasl_bind(self._conn, mech, authcid, password, authzid, realm, secprops)
        except _ldap.LDAPError as exc:
            raise errors.translate(exc) from None

    def start_tls(self) -> None:
        """StartTLS; a failure raises and closes the connection."""
        try:
            self._conn.start_tls_s()
        except _ldap.LDAPError as exc:
            raise errors.translate(exc) from None

    # -- reading ------------------------------------------------------------

    def search(
        self,
        base: object,
        filter: object = "(objectClass=*)",
        attrs: None | str | Iterable[str] = None,
        *,
        scope: ScopeArg = "sub",
        page_size: int | None = None,
        size_limit: int = 0,
        time_limit: float | None = None,
        controls: Controls = None,
        ranges: bool = True,
        range_step: int | None = None,
    ) -> SearchResult:
        """The entries under base that match filter, as a list of Entry
        (with ``.references``, the search references met, and
        ``.controls``, the response controls of its result).

        attrs: the attributes to return (None: all user attributes; ``"+"``
        the operational ones). scope: ``"base"``, ``"one"`` or ``"sub"``.
        page_size: ask for the entries in pages of that many (the paged
        results control), which goes past a server's size limit per
        request. size_limit, time_limit: limits for the server (0/None:
        none); a search over a limit raises SizeLimitExceeded or
        TimeLimitExceeded, with what came before in ``.entries``.
        controls: request controls (see ldap_client.controls), as for
        every other method.
        ranges: complete the attributes that Active Directory sends in
        parts (``member;range=0-1499``, when a group has more members than
        the server sends at once) with further searches of the entry, so
        that ``entry["member"]`` holds every value; False leaves them as
        they came. range_step: ask for that many values at a time (None:
        as many as the server sends). Those searches carry the controls
        that decide the values (ExtendedDN, ShowDeleted, ...), not those
        that shape the set of entries (sorting, paging, DirSync).
        """
        req = _core.SearchRequest(
            base, filter, attrs, scope, page_size, size_limit, time_limit, controls
        )
        proto = _core.search(req, self.schema())
        completing = _core.ranges_arg(ranges, range_step, controls)
        return self._run(_core.with_ranges(proto, completing))  # type: ignore[no-any-return]

    def search_iter(
        self,
        base: object,
        filter: object = "(objectClass=*)",
        attrs: None | str | Iterable[str] = None,
        *,
        scope: ScopeArg = "sub",
        page_size: int | None = None,
        size_limit: int = 0,
        time_limit: float | None = None,
        controls: Controls = None,
        ranges: bool = True,
        range_step: int | None = None,
    ) -> SearchIterator:
        """search() one entry at a time as they arrive, page after page
        with page_size, never holding the whole result; see SearchIterator."""
        req = _core.SearchRequest(
            base, filter, attrs, scope, page_size, size_limit, time_limit, controls
        )
        completing = _core.ranges_arg(ranges, range_step, controls)
        return SearchIterator(
            _Driver(self._conn, self._timeout), _core.search_stream(req, self.schema()), completing
        )

    def get(
        self,
        dn: object,
        attrs: None | str | Iterable[str] = None,
        *,
        controls: Controls = None,
        ranges: bool = True,
        range_step: int | None = None,
    ) -> Entry | None:
        """The entry named dn, or None when there is no such entry
        (ranges, range_step: as for search)."""
        proto = _core.get(dn, attrs, self.schema(), controls)
        completing = _core.ranges_arg(ranges, range_step, controls)
        return self._run(_core.with_ranges(proto, completing))  # type: ignore[no-any-return]

    def compare(self, dn: object, attr: str, value: object, *, controls: Controls = None) -> bool:
        """Whether the entry's attribute holds value (the server's matching
        rule decides). The answer is the bool alone: no standard control
        answers a compare (a failure's controls are in its ``controls``)."""
        return self._run(_core.compare(dn, attr, value, controls))  # type: ignore[no-any-return]

    def whoami(self, *, controls: Controls = None) -> str | None:
        """The authorization identity (``"dn:..."`` or ``"u:..."``), or None
        when anonymous (RFC 4532)."""
        return self._run(_core.whoami(controls))  # type: ignore[no-any-return]

    # -- writing ------------------------------------------------------------

    def add(
        self, dn: object, attrs: Mapping[str, object], *, controls: Controls = None
    ) -> controls.Result:
        """Adds an entry. attrs maps names to a value or a list of values:
        str (sent as UTF-8), bytes, int, bool (TRUE/FALSE). Every write
        answers a Result: the response's controls (``post_read``, ...)."""
        schema = self._answer_schema(controls)
        return self._run(_core.add(dn, attrs, controls, schema))  # type: ignore[no-any-return]

    def modify(
        self,
        dn: object,
        *,
        replace: Mapping[str, object] | None = None,
        add: Mapping[str, object] | None = None,
        delete: None | Mapping[str, object] | Iterable[str] = None,
        controls: Controls = None,
    ) -> controls.Result:
        """Changes an entry in one request: delete (values removed, or the
        whole attribute for None, [] or a name in a list), then add, then
        replace (an empty value list removes the attribute)."""
        schema = self._answer_schema(controls)
        return self._run(  # type: ignore[no-any-return]
            _core.modify(dn, replace, add, delete, controls, schema)
        )

    def delete(self, dn: object, *, controls: Controls = None) -> controls.Result:
        """Deletes the (leaf) entry dn (with SubtreeDelete, all under it)."""
        schema = self._answer_schema(controls)
        return self._run(_core.delete(dn, controls, schema))  # type: ignore[no-any-return]

    def rename(
        self, dn: object, new_rdn: object, *, delete_old: bool = True, controls: Controls = None
    ) -> controls.Result:
        """Gives the entry a new RDN under the same parent; delete_old drops
        the old RDN's values from the entry."""
        schema = self._answer_schema(controls)
        return self._run(  # type: ignore[no-any-return]
            _core.rename(dn, new_rdn, None, delete_old, controls, schema)
        )

    def move(
        self,
        dn: object,
        new_parent: object,
        new_rdn: object = None,
        *,
        delete_old: bool = True,
        controls: Controls = None,
    ) -> controls.Result:
        """Moves the entry under new_parent, keeping its RDN unless new_rdn
        is given."""
        schema = self._answer_schema(controls)
        return self._run(  # type: ignore[no-any-return]
            _core.rename(dn, new_rdn, new_parent, delete_old, controls, schema)
        )

    def change_password(
        self,
        user_dn: object = None,
        old: object = None,
        new: object = None,
        *,
        controls: Controls = None,
    ) -> str | None:
        """Password Modify (RFC 3062): of user_dn (None: the bound user),
        to new; with new None the server makes one, which is returned."""
        return self._run(  # type: ignore[no-any-return]
            _core.change_password(user_dn, old, new, controls)
        )


def connect(
    uri: UriArg,
    *,
    bind_dn: object = None,
    password: str | None = None,
    sasl_mech: str | None = None,
    authcid: str | None = None,
    authzid: str | None = None,
    realm: str | None = None,
    sasl_secprops: str | None = None,
    sasl_nocanon: bool | None = None,
    start_tls: bool = False,
    ca_file: str | None = None,
    ca_dir: str | None = None,
    verify: bool = True,
    client_cert: str | None = None,
    client_key: str | None = None,
    timeout: float | None = None,
    referrals: bool = False,
    schema: bool | Schema = True,
) -> Connection:
    """Connects to the first server of uri that answers and binds.

    uri: ``"ldap://host:port"`` (also ``ldaps://``, ``ldapi://``), several
    of them space-separated or in a list, tried in order. The bind is
    simple with bind_dn and password, SASL with sasl_mech (``"EXTERNAL"``,
    ``"GSSAPI"``, or a password mechanism with authcid, password and
    authzid), else anonymous. sasl_nocanon: True names the server to
    Kerberos by the URI's host as given, not by the name a DNS lookup makes
    of it (None: ldap.conf's SASL_NOCANON). start_tls: StartTLS before the bind. TLS:
    ca_file/ca_dir are the trusted CAs (default: ldap.conf's, else the
    system store), verify=False skips the check of the server's
    certificate, client_cert/client_key a certificate of the client's.
    timeout: seconds that bound the connect and every wait for an answer
    (Timeout). referrals: follow referrals and search references (off by
    default: they come as ``SearchResult.references`` and
    ``Referral.referrals``). schema: read the server's schema to tell text
    from binary attributes (False: the built-in rule; or a Schema).
    """
    timeout = _check_timeout(timeout)
    try:
        conn = _ldap.initialize(
            _uri(uri), tls_options(ca_file, ca_dir, verify, client_cert, client_key, timeout)
        )
    except _ldap.LDAPError as exc:
        raise errors.translate(exc) from None
    client = Connection(conn, timeout=timeout, schema=schema)
    try:
        set_referrals(conn, referrals)
        if sasl_nocanon is not None:
            conn.set_option(_ldap.OPT_X_SASL_NOCANON, bool(sasl_nocanon))
        if start_tls:
            client.start_tls()
        if sasl_mech is not None:
            client.sasl_bind(
                sasl_mech,
                authcid=authcid if authcid is not None else _opt_str(bind_dn),
                password=password,
                authzid=authzid,
                realm=realm,
                secprops=sasl_secprops,
            )
        elif bind_dn is not None or password is not None:
            client.bind(bind_dn, password)
    except BaseException:
        try:
            client.close()
        except Exception:
            pass
        raise
    return client


def _opt_str(value: object) -> str | None:
    return None if value is None else str(value)
