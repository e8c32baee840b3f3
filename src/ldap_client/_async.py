"""AsyncConnection: the client for asyncio, on ldap_asyncio's reader.

The operations are the protocols of _core, as for Connection; here each
request is sent with the _ldap connection's asynchronous form and its
answer awaited through ldap_asyncio (one reader callback on the socket,
no thread per call). Only the connect, StartTLS and a SASL bind wait in
the loop's executor, as ldap_asyncio does them.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Awaitable, Iterable, Mapping
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
)

import _ldap
import ldap_asyncio

from . import _core, controls, errors
from ._connection import UriArg, _check_timeout, _opt_str, _uri, sasl_bind, set_referrals
from ._connection import tls_options as _tls_options
from ._core import Controls, Emit, Next, Protocol, Result, ScopeArg, Start
from .controls import ResponseControls, wants_entries
from .entry import Entry, SearchResult
from .values import DEFAULT_SCHEMA, Schema

if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["AsyncConnection", "AsyncSearchIterator", "connect_async"]

# Entries handed out without a pause before the iterator lets other tasks run.
_YIELD_EVERY = 64


class _Driver:
    """Runs a protocol of _core on an ldap_asyncio connection. Every wait
    is bounded by timeout; a request whose answer was not taken to its
    end (a failure, a cancelled task, a loop left early) is abandoned."""

    __slots__ = ("aconn", "timeout", "op", "stream_limit")

    def __init__(
        self, aconn: ldap_asyncio.AsyncConnection, timeout: float | None, stream: bool = False
    ) -> None:
        self.aconn = aconn
        self.timeout = timeout
        self.op: Any = None  # the operation in flight
        self.stream_limit = ldap_asyncio.DEFAULT_MAX_QUEUED if stream else None

    async def _changed(self, op: ldap_asyncio.Operation) -> None:
        if self.timeout is None:
            await op.wait()
            return
        # The wait must begin now, in this step: wait_for would begin it in
        # a task of its own a step later, when the answer may have come in
        # already, and then wait for nothing until the time is up. A timer
        # cancels this task instead.
        task = asyncio.current_task()
        assert task is not None
        expired = []

        def expire() -> None:
            expired.append(True)
            task.cancel()

        timer = asyncio.get_running_loop().call_later(self.timeout, expire)
        try:
            await op.wait()
        except asyncio.CancelledError:
            uncancel = getattr(task, "uncancel", None)  # 3.11+
            if not expired or (uncancel is not None and uncancel() > 0):
                raise  # cancelled from outside as well
            self.abandon()
            raise errors.Timeout(
                "Timed out", diagnostic="no answer within %g s" % self.timeout
            ) from None
        finally:
            timer.cancel()

    def _failed(self, op: Any) -> BaseException:
        """op's exception, with the entries it received under "entries"."""
        self.op = None
        exc = op.error
        info = exc.args[0] if exc.args else None
        if isinstance(info, dict) and op.entries:
            received = [e for e in op.entries if isinstance(e, tuple)]
            info["entries"] = received + list(info.get("entries") or ())
        return exc  # type: ignore[no-any-return]

    async def do(self, cmd: Any) -> Any:
        aconn = self.aconn
        if type(cmd) is Start:
            conn = aconn.connection
            send = cmd.send
            self.op = op = await aconn.start(
                lambda: send(conn), max_queued=self.stream_limit, references=True
            )
            return op.msgid
        op = self.op
        if type(cmd) is Result or type(cmd) is Next:
            # The decoding rule of the values to come: set before the reader
            # can run again (nothing was awaited since the request was sent).
            op.binary = cmd.binary
        if type(cmd) is Result:
            while not op.done:
                await self._changed(op)
            if op.error is not None:
                raise self._failed(op)
            self.op = None
            kind = op.kind
            if kind in ("RES_COMPARE", "RES_EXTENDED"):
                return kind, (op.entries[0] if op.entries else None), op.controls
            return kind, list(op.entries), op.controls
        if type(cmd) is Next:
            while not op.entries and not op.done:
                await self._changed(op)
            if op.entries:
                return op.take(), None, []
            if op.error is not None:
                raise self._failed(op)
            self.op = None
            return [], op.kind, op.controls
        raise TypeError("unknown command %r" % (cmd,))

    def abandon(self) -> None:
        op, self.op = self.op, None
        if op is not None:
            self.aconn.abandon(op)

    async def run(self, proto: Protocol) -> Any:
        value: Any = None
        failure: BaseException | None = None
        try:
            while True:
                try:
                    cmd = proto.send(value) if failure is None else proto.throw(failure)
                except StopIteration as stop:
                    return stop.value
                failure = None
                try:
                    value = await self.do(cmd)
                except _ldap.LDAPError as exc:
                    if isinstance(exc, errors.LDAPError):
                        raise
                    failure = exc
        except _ldap.LDAPError as exc:
            if isinstance(exc, errors.LDAPError):
                raise
            raise errors.translate(exc) from None  # one the protocol let through
        finally:
            self.abandon()
            proto.close()

    async def stream(
        self, proto: Protocol, refs: list[list[str]], controls: ResponseControls
    ) -> AsyncIterator[Entry]:
        value: Any = None
        failure: BaseException | None = None
        given = 0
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
                    for entry in cmd.entries:
                        yield entry
                        given += 1
                        if given >= _YIELD_EVERY:
                            given = 0
                            await asyncio.sleep(0)  # entries in hand: let others run
                    continue
                try:
                    value = await self.do(cmd)
                except _ldap.LDAPError as exc:
                    if isinstance(exc, errors.LDAPError):
                        raise
                    failure = exc
        except _ldap.LDAPError as exc:
            if isinstance(exc, errors.LDAPError):
                raise
            raise errors.translate(exc) from None  # one the protocol let through
        finally:
            self.abandon()
            proto.close()


class AsyncSearchIterator(AsyncIterator[Entry]):
    """The entries of a search as they arrive, for ``async for``
    (``AsyncConnection.search_iter``). ``references`` lists the search
    references met so far; ``controls``, the response controls of the
    search's result, once the search is over. Leaving the loop early, ``await aclose()``, the
    end of an ``async with`` block or a cancelled task abandons the rest of
    the search on the server. At most about 1000 entries wait for a slow
    consumer: then the server is held back (see ldap_asyncio). An entry
    with ranged attributes has them completed (see Connection.search)
    before it is handed out; a failure to complete them ends the search."""

    def __init__(
        self, driver: _Driver, proto: Protocol, ranges: _core.Ranges | None = None
    ) -> None:
        self.references: list[list[str]] = []
        self.controls = ResponseControls()
        self._gen = driver.stream(proto, self.references, self.controls)
        self._driver = driver
        self._ranges = ranges

    def __aiter__(self) -> AsyncSearchIterator:
        return self

    def __anext__(self) -> Awaitable[Entry]:
        if self._ranges is None:
            return self._gen.__anext__()
        return self._next_complete(self._ranges)

    async def _next_complete(self, ranges: _core.Ranges) -> Entry:
        entry = await self._gen.__anext__()
        if _core.has_ranged(entry):
            # The search goes on meanwhile: ldap_asyncio's reader keeps
            # its entries while another operation is awaited.
            driver = self._driver
            try:
                entry = await _Driver(driver.aconn, driver.timeout).run(
                    _core.complete_entry(entry, ranges)
                )
            except BaseException:
                await self._gen.aclose()  # type: ignore[attr-defined]
                raise
        return entry

    async def aclose(self) -> None:
        """Abandons the rest of the search, when it is not over."""
        await self._gen.aclose()  # type: ignore[attr-defined]

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()


class AsyncConnection:
    """A connection to an LDAP server for asyncio: Connection's methods,
    each awaited. Make one with ``await ldap_client.connect_async(...)``
    (or ``await AsyncConnection.connect(...)``); ``async with`` unbinds it
    at the end. It belongs to the event loop it was made in. Cancelling a
    task that awaits an operation abandons the operation; the connection
    goes on."""

    def __init__(
        self,
        aconn: ldap_asyncio.AsyncConnection,
        *,
        timeout: float | None = None,
        schema: bool | Schema = True,
    ) -> None:
        self._aconn = aconn
        self._timeout = _check_timeout(timeout)
        self._schema: Schema | None = (
            schema if isinstance(schema, Schema) else None if schema else DEFAULT_SCHEMA
        )
        self._schema_lock: asyncio.Lock | None = None

    @classmethod
    async def connect(
        cls,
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
    ) -> AsyncConnection:
        """The same as ``await connect_async(uri, ...)``, with its keywords."""
        return await connect_async(
            uri,
            bind_dn=bind_dn,
            password=password,
            sasl_mech=sasl_mech,
            authcid=authcid,
            authzid=authzid,
            realm=realm,
            sasl_secprops=sasl_secprops,
            sasl_nocanon=sasl_nocanon,
            start_tls=start_tls,
            ca_file=ca_file,
            ca_dir=ca_dir,
            verify=verify,
            client_cert=client_cert,
            client_key=client_key,
            timeout=timeout,
            referrals=referrals,
            schema=schema,
        )

    # -- the connection -----------------------------------------------------

    @property
    def raw(self) -> _ldap.LDAP:
        """The ``_ldap`` connection underneath (session options, TLS)."""
        return self._aconn.connection

    @property
    def asyncio_connection(self) -> ldap_asyncio.AsyncConnection:
        """The ldap_asyncio connection that carries the operations."""
        return self._aconn

    @property
    def timeout(self) -> float | None:
        """The bound, in seconds, of each wait for the server (None: none)."""
        return self._timeout

    @property
    def closed(self) -> bool:
        """Whether the connection was closed (unbound)."""
        return not self._aconn.connection.valid

    async def close(self) -> None:
        """Unbinds and closes the connection; operations in flight raise.
        Closing it again does nothing."""
        try:
            await self._aconn.unbind()
        except _ldap.LDAPError as exc:
            raise errors.translate(exc) from None

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        return "<ldap_client.AsyncConnection %s>" % ("closed" if self.closed else "open")

    async def _run(self, proto: Protocol) -> Any:
        return await _Driver(self._aconn, self._timeout).run(proto)

    async def schema(self) -> Schema:
        """The text-or-binary rule of this connection's entries: the
        server's schema, read on first use, or the built-in rule."""
        if self._schema is None:
            if self._schema_lock is None:
                self._schema_lock = asyncio.Lock()
            async with self._schema_lock:
                if self._schema is None:
                    self._schema = await self._run(_core.read_schema())
        assert self._schema is not None
        return self._schema

    async def _answer_schema(self, controls: Controls) -> Schema | None:
        if self._schema is None and wants_entries(controls):
            return await self.schema()
        return self._schema

    # -- binding ------------------------------------------------------------

    async def bind(
        self, dn: object = None, password: object = None, *, controls: Controls = None
    ) -> controls.Result:
        """Connection.bind, awaited."""
        return await self._run(  # type: ignore[no-any-return]
            _core.bind(dn, password, controls)
        )

    async def sasl_bind(
        self,
        mech: str,
        *,
        authcid: str | None = None,
        password: str | None = None,
        authzid: str | None = None,
        realm: str | None = None,
        secprops: str | None = None,
    ) -> None:
        """A SASL bind, as Connection.sasl_bind; it runs in the loop's
        executor (the SASL library waits), with no other operation in
        flight."""
        aconn = self._aconn
        loop = asyncio.get_running_loop()
        work = loop.run_in_executor(
            None, sasl_bind, aconn.connection, mech, authcid, password, authzid, realm, secprops
        )
        try:
            await asyncio.shield(work)
        except _ldap.LDAPError as exc:
            raise errors.translate(exc) from None

    async def start_tls(self) -> None:
        """StartTLS (in the loop's executor); a failure raises and closes
        the connection."""
        try:
            await self._aconn.start_tls()
        except _ldap.LDAPError as exc:
            raise errors.translate(exc) from None

    # -- reading ------------------------------------------------------------

    async def search(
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
        """Connection.search, awaited."""
        req = _core.SearchRequest(
            base, filter, attrs, scope, page_size, size_limit, time_limit, controls
        )
        proto = _core.search(req, await self.schema())
        completing = _core.ranges_arg(ranges, range_step, controls)
        return await self._run(_core.with_ranges(proto, completing))  # type: ignore[no-any-return]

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
    ) -> AsyncSearchIterator:
        """Connection.search_iter for ``async for``."""
        req = _core.SearchRequest(
            base, filter, attrs, scope, page_size, size_limit, time_limit, controls
        )
        completing = _core.ranges_arg(ranges, range_step, controls)
        return AsyncSearchIterator(
            _Driver(self._aconn, self._timeout, stream=True), self._stream(req), completing
        )

    def _stream(self, req: _core.SearchRequest) -> Protocol:
        # The schema must be known before the search's entries are made;
        # reading it is a protocol of its own, run first.
        schema = self._schema
        if schema is None:
            schema = yield from _core.read_schema()
            self._schema = schema
        return (yield from _core.search_stream(req, schema))

    async def get(
        self,
        dn: object,
        attrs: None | str | Iterable[str] = None,
        *,
        controls: Controls = None,
        ranges: bool = True,
        range_step: int | None = None,
    ) -> Entry | None:
        """Connection.get, awaited."""
        proto = _core.get(dn, attrs, await self.schema(), controls)
        completing = _core.ranges_arg(ranges, range_step, controls)
        return await self._run(_core.with_ranges(proto, completing))  # type: ignore[no-any-return]

    async def compare(
        self, dn: object, attr: str, value: object, *, controls: Controls = None
    ) -> bool:
        """Connection.compare, awaited."""
        return await self._run(  # type: ignore[no-any-return]
            _core.compare(dn, attr, value, controls)
        )

    async def whoami(self, *, controls: Controls = None) -> str | None:
        """Connection.whoami, awaited."""
        return await self._run(_core.whoami(controls))  # type: ignore[no-any-return]

    # -- writing ------------------------------------------------------------

    async def add(
        self, dn: object, attrs: Mapping[str, object], *, controls: Controls = None
    ) -> controls.Result:
        """Connection.add, awaited."""
        schema = await self._answer_schema(controls)
        return await self._run(  # type: ignore[no-any-return]
            _core.add(dn, attrs, controls, schema)
        )

    async def modify(
        self,
        dn: object,
        *,
        replace: Mapping[str, object] | None = None,
        add: Mapping[str, object] | None = None,
        delete: None | Mapping[str, object] | Iterable[str] = None,
        controls: Controls = None,
    ) -> controls.Result:
        """Connection.modify, awaited."""
        schema = await self._answer_schema(controls)
        return await self._run(  # type: ignore[no-any-return]
            _core.modify(dn, replace, add, delete, controls, schema)
        )

    async def delete(self, dn: object, *, controls: Controls = None) -> controls.Result:
        """Connection.delete, awaited."""
        schema = await self._answer_schema(controls)
        return await self._run(  # type: ignore[no-any-return]
            _core.delete(dn, controls, schema)
        )

    async def rename(
        self, dn: object, new_rdn: object, *, delete_old: bool = True, controls: Controls = None
    ) -> controls.Result:
        """Connection.rename, awaited."""
        schema = await self._answer_schema(controls)
        return await self._run(  # type: ignore[no-any-return]
            _core.rename(dn, new_rdn, None, delete_old, controls, schema)
        )

    async def move(
        self,
        dn: object,
        new_parent: object,
        new_rdn: object = None,
        *,
        delete_old: bool = True,
        controls: Controls = None,
    ) -> controls.Result:
        """Connection.move, awaited."""
        schema = await self._answer_schema(controls)
        return await self._run(  # type: ignore[no-any-return]
            _core.rename(dn, new_rdn, new_parent, delete_old, controls, schema)
        )

    async def change_password(
        self,
        user_dn: object = None,
        old: object = None,
        new: object = None,
        *,
        controls: Controls = None,
    ) -> str | None:
        """Connection.change_password, awaited."""
        return await self._run(  # type: ignore[no-any-return]
            _core.change_password(user_dn, old, new, controls)
        )


async def connect_async(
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
) -> AsyncConnection:
    """connect() for asyncio: the same keywords, an AsyncConnection. The
    TCP connect (and a TLS handshake) runs in the loop's executor."""
    timeout = _check_timeout(timeout)
    options = _tls_options(ca_file, ca_dir, verify, client_cert, client_key, timeout)
    try:
        aconn = await ldap_asyncio.AsyncConnection.connect(_uri(uri), options)
    except _ldap.LDAPError as exc:
        raise errors.translate(exc) from None
    client = AsyncConnection(aconn, timeout=timeout, schema=schema)
    try:
        set_referrals(aconn.connection, referrals)
        if sasl_nocanon is not None:
            aconn.connection.set_option(_ldap.OPT_X_SASL_NOCANON, bool(sasl_nocanon))
        if start_tls:
            await client.start_tls()
        if sasl_mech is not None:
            await client.sasl_bind(
                sasl_mech,
                authcid=authcid if authcid is not None else _opt_str(bind_dn),
                password=password,
                authzid=authzid,
                realm=realm,
                secprops=sasl_secprops,
            )
        elif bind_dn is not None or password is not None:
            await client.bind(bind_dn, password)
    except BaseException:
        try:
            await client.close()
        except Exception:
            pass
        raise
    return client
