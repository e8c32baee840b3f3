"""asyncio for _ldap connections, without a thread per call.

An AsyncConnection wraps one _ldap connection. Each operation is started
with the connection's asynchronous call (it only sends the request) and then
awaits its own message id; one reader callback on the connection's socket
(loop.add_reader on fileno()) takes every message that arrives with poll_ext()
and hands it to the operation it answers, so any number of operations can
be in flight on one connection at once. A request larger than the socket
takes at once is written in parts as the socket turns writable (a writer
callback while write_pending()); requests behind it wait for it.

A search_iter holds at most max_queued entries that its consumer has not
taken yet: when its queue is full, the reader stops reading the socket, so
the server waits (TCP holds it back), and reading goes on once the consumer
has taken the queue down to half. The socket carries every operation's
messages in the order the server sent them, so an operation awaited on the
same connection meanwhile (a lookup made inside the loop over the entries,
say) has the reader go on: the full search's entries that arrive before
that operation's answer are kept in its queue beyond the bound, and once no
other operation waits, the reader stops again. So a consumer that awaits
another operation never waits for itself, at the price of memory beyond the
bound while it does.

The reader takes what has arrived in batches (poll_batch(): the messages in,
up to a bound, in one call, with the entries decoded outside the interpreter
lock); the bound is the room left in the fullest bounded queue, so a queue
never holds more than its bound through a batch.

Clients that build operations of their own on the reader (ldap_client does)
use start() (send a request, get its Operation), Operation.wait(),
Operation.take() and abandon(): a stable API, documented at each.

Cancelling a task that awaits an operation (asyncio.timeout, wait_for, or
Task.cancel) abandons the operation on the server. Failures raise the same
exception classes as the synchronous calls; an operation's exception has its
message id in its dict under "msgid".

Making the connection (connect) and StartTLS (start_tls) wait in libldap for
the TCP connect and the TLS handshake: they run in the loop's executor (a
worker thread), and the connection takes no other operation meanwhile.
Referrals are followed inside poll(), which waits for the other server: turn
OPT_REFERRALS off on the connection where the loop must never wait for one.

An AsyncConnection belongs to the event loop it was first used in, and its
connection is not to be used by other threads while it is open.
"""

from __future__ import annotations

import asyncio
import collections
import time
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Any, Union

import _ldap

if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["AsyncConnection", "Operation", "SearchIterator", "Entry", "DEFAULT_MAX_QUEUED"]

Entry = tuple[str, dict[str, list[bytes]]]
_Text = Union[str, bytes]

# Messages that do not end their operation: search entries, references
# (only with the connection's referral following off; poll() names them by
# number) and intermediate responses.
_PARTIAL = frozenset(["RES_SEARCH_ENTRY", "RES_SEARCH_REFERENCE", "RES_INTERMEDIATE"])

# The reader callback gives the loop back after this many seconds of
# messages, and comes again at once: a long search never starves the loop.
_READ_SLICE = 0.002
# A search iterator whose entries are all in hand yields to the loop once
# after this many.
_YIELD_EVERY = 64
# The entries a search_iter keeps for its consumer before the reader stops.
DEFAULT_MAX_QUEUED = 1000
# The messages the reader takes in one poll_batch() call at most.
_BATCH = 256


class Operation:
    """One request in flight (made by AsyncConnection.start()).

    ``msgid``: its message id. ``entries``: what came for it and was not
    taken yet (a deque): a search's (dn, attrs) entries (and references as
    (None, [url, ...]) when asked for), a compare's True or False, an
    extended response's (name, value). ``done``: whether it is over;
    ``kind`` is then the final result's type and ``controls`` its controls,
    or ``error`` the exception that ended it. ``binary``: None (values as
    bytes), or the attribute names whose values stay bytes, every other
    value coming as str (see _ldap's poll_batch()); set it before the
    first message can arrive, that is before the task that started the
    operation next awaits. limit: the entries kept before the reader stops
    (None: no bound); on_wait is called each time a task starts to wait for
    the operation."""

    __slots__ = (
        "msgid",
        "entries",
        "kind",
        "error",
        "limit",
        "controls",
        "references",
        "binary",
        "_waiter",
        "_on_wait",
        "_owner",
    )

    def __init__(
        self,
        msgid: int,
        limit: int | None = None,
        on_wait: Callable[[], None] | None = None,
        references: bool = False,
        binary: frozenset[str] | None = None,
        owner: AsyncConnection | None = None,
    ) -> None:
        self.msgid = msgid
        self.binary = binary
        self._owner = owner
        self.entries: collections.deque[Entry] = collections.deque()
        # The final result's controls, as (oid, criticality, value) tuples.
        self.controls: list[tuple[str, bool, bytes | None]] = []
        # Whether search references are kept among the entries, as
        # (None, [url, ...]) items (the calls of this module leave them out).
        self.references = references
        self.kind: str | int | None = None
        self.error: BaseException | None = None
        self.limit = limit
        self._waiter: asyncio.Future[None] | None = None
        self._on_wait = on_wait

    @property
    def awaited(self) -> bool:
        """Whether a task waits for this operation's next message."""
        waiter = self._waiter
        return waiter is not None and not waiter.done()

    @property
    def done(self) -> bool:
        return self.kind is not None or self.error is not None

    def add(self, entries: list[Entry]) -> None:
        self.entries.extend(entries)
        self._wake()

    def finish(self, kind: str | int) -> None:
        self.kind = kind
        self._wake()

    def fail(self, error: BaseException) -> None:
        self.error = error
        self._wake()

    def _wake(self) -> None:
        waiter, self._waiter = self._waiter, None
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    async def changed(self, loop: asyncio.AbstractEventLoop) -> None:
        """Returns once something new came (entries or the end)."""
        self._waiter = loop.create_future()
        if self._on_wait is not None:
            self._on_wait()
        await self._waiter

    async def wait(self) -> None:
        """Returns once something new came for the operation (entries, or
        its end). The reader runs meanwhile, even past a full queue."""
        await self.changed(asyncio.get_running_loop())

    def take(self) -> list[Any]:
        """Everything queued for the operation, taken out of its queue (the
        reader goes on once a bounded queue is down to half)."""
        items = list(self.entries)
        self.entries.clear()
        if self._owner is not None:
            self._owner._taken(self)
        return items

    async def end(self, loop: asyncio.AbstractEventLoop) -> str | int:
        """The final result's type once the operation is over, or its
        exception raised."""
        while not self.done:
            await self.changed(loop)
        if self.error is not None:
            raise self.error
        assert self.kind is not None
        return self.kind


_Operation = Operation  # the name of earlier releases


def _extended_answer(op: Operation) -> tuple[str | None, bytes | None]:
    """The (responseName, responseValue) pair an extended result left."""
    if op.entries:
        answer: Any = op.entries[0]  # poll() gave [(name, value)]
        return answer[0], answer[1]
    return None, None


def _copy_error(error: BaseException) -> BaseException:
    """A fresh exception like error, one for each operation it ends."""
    try:
        return type(error)(*error.args)
    except Exception:
        return error


class AsyncConnection:
    """An _ldap connection driven by an asyncio event loop.

    Make one with ``await AsyncConnection.connect(uri)``, or wrap an open
    connection (``AsyncConnection(_ldap.initialize(uri))``). ``async with``
    unbinds it at the end.
    """

    def __init__(self, connection: _ldap.LDAP, executor: Any = None) -> None:
        self._conn = connection
        self._executor = executor  # for start_tls; None: the loop's default
        self._loop: asyncio.AbstractEventLoop | None = None
        self._ops: dict[int, Operation] = {}
        self._fd: int | None = None
        self._rescheduled = False
        # Operations in flight whose queue reached its limit and has not
        # come down to half of it; while there are any and no task waits
        # for an operation, the reader is off (_paused).
        self._full: set[Operation] = set()
        self._paused = False
        # While part of a request waits for the socket: the writer is on, and
        # new requests wait for this future (libldap would refuse them).
        self._written: asyncio.Future[None] | None = None
        # While StartTLS runs in the executor: the future of its end; no
        # other operation starts, and the reader is off.
        self._exclusive: asyncio.Future[None] | None = None
        self._idle: asyncio.Future[None] | None = None  # set when _ops empties

    # -- making and ending the connection ---------------------------------

    @classmethod
    async def connect(
        cls,
        uri: str,
        options: Sequence[tuple[int, str | int]] = (),
        executor: Any = None,
    ) -> AsyncConnection:
        """initialize(uri, options) in the loop's executor (it waits for the
        TCP connect and, for ldaps://, the TLS handshake)."""
        loop = asyncio.get_running_loop()
        work = loop.run_in_executor(executor, _ldap.initialize, uri, list(options))
        try:
            connection = await asyncio.shield(work)
        except asyncio.CancelledError:
            # The connect goes on in its thread: unbind what it makes.
            work.add_done_callback(_unbind_made)
            raise
        self = cls(connection, executor)
        self._loop = loop
        return self

    @property
    def connection(self) -> _ldap.LDAP:
        """The wrapped _ldap connection (session values, TLS options)."""
        return self._conn

    async def unbind(self) -> None:
        """Ends the association; operations still in flight raise
        LDAPError("LDAP connection invalid")."""
        await self._wait_exclusive()
        self._drop_reader()
        self._full.clear()
        ops, self._ops = self._ops, {}
        for op in ops.values():
            op.fail(_ldap.LDAPError("LDAP connection invalid"))
        self._went_idle()
        if self._conn.valid:
            self._conn.unbind_s()  # sends the request; no answer is awaited

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.unbind()

    async def start_tls(self) -> None:
        """StartTLS, in the loop's executor. Waits for the operations in
        flight to end and holds new ones back until it is over (cancelling
        the caller does not stop the handshake under way)."""
        loop = self._bind_loop()
        await self._wait_exclusive()
        gate: asyncio.Future[None] = loop.create_future()
        self._exclusive = gate

        def reopen(work: asyncio.Future[None] | None = None) -> None:
            if work is not None and not work.cancelled():
                work.exception()  # retrieved: the caller may be gone
            self._exclusive = None
            if not gate.done():
                gate.set_result(None)

        try:
            while self._ops:
                await self._wait_idle()
            self._drop_reader()
            work = loop.run_in_executor(self._executor, self._conn.start_tls_s)
        except BaseException:
            reopen()
            raise
        work.add_done_callback(reopen)
        await asyncio.shield(work)

    # -- operations ---------------------------------------------------------

    async def simple_bind(self, who: _Text | None = None, cred: _Text | None = None) -> None:
        """A simple bind (anonymous with neither)."""
        op = await self._start(lambda: self._conn.simple_bind(who, cred))
        await self._final(op)

    async def bind(self, who: _Text, cred: _Text, method: int = _ldap.AUTH_SIMPLE) -> None:
        op = await self._start(lambda: self._conn.bind(who, cred, method))
        await self._final(op)

    async def search(
        self,
        base: _Text,
        scope: int,
        filterstr: _Text = "(objectClass=*)",
        attrlist: Sequence[_Text] | None = None,
        attrsonly: int = 0,
    ) -> list[Entry]:
        """The whole response: a list of (dn, attrs) entries."""
        op = await self._start(
            lambda: self._conn.search(base, scope, filterstr, attrlist, attrsonly)
        )
        await self._final(op)
        return list(op.entries)

    def search_iter(
        self,
        base: _Text,
        scope: int,
        filterstr: _Text = "(objectClass=*)",
        attrlist: Sequence[_Text] | None = None,
        attrsonly: int = 0,
        *,
        max_queued: int | None = DEFAULT_MAX_QUEUED,
    ) -> SearchIterator:
        """The entries one at a time as they arrive, for ``async for``.
        Leaving the loop early (break, an exception, cancellation) abandons
        the rest of the search; ``async with`` makes that happen at once.

        At most max_queued entries wait for the consumer: then the socket
        is not read until it has taken half of them, unless another
        operation on the connection is awaited meanwhile (see the module's
        doc). None: no bound, every entry that arrives is kept."""
        if max_queued is not None:
            if isinstance(max_queued, bool) or not isinstance(max_queued, int):
                raise TypeError(
                    "max_queued must be an int or None, not %s" % type(max_queued).__name__
                )
            if max_queued < 1:
                raise ValueError("max_queued must be at least 1, not %d" % max_queued)
        return SearchIterator(
            self,
            lambda: self._conn.search(base, scope, filterstr, attrlist, attrsonly),
            max_queued,
        )

    async def compare(self, dn: _Text, attr: _Text, value: _Text) -> bool:
        """True when the entry's attribute holds value."""
        op = await self._start(lambda: self._conn.compare(dn, attr, value))
        await self._final(op)
        if op.entries and isinstance(op.entries[0], bool):
            return op.entries[0]
        raise _ldap.PROTOCOL_ERROR({"desc": "compare answered neither true nor false"})

    async def add(self, dn: _Text, modlist: Sequence[Any]) -> None:
        """modlist: (type, values) pairs, as for add_s."""
        op = await self._start(lambda: self._conn.add(dn, modlist))
        await self._final(op)

    async def modify(self, dn: _Text, modlist: Sequence[Any]) -> None:
        """modlist: (op, type, values) triples, as for modify_s."""
        op = await self._start(lambda: self._conn.modify(dn, modlist))
        await self._final(op)

    async def rename(self, dn: _Text, newrdn: _Text, delold: int = 1) -> None:
        """Modify RDN, as modrdn_s."""
        op = await self._start(lambda: self._conn.modrdn(dn, newrdn, delold))
        await self._final(op)

    async def delete(self, dn: _Text) -> None:
        op = await self._start(lambda: self._conn.delete(dn))
        await self._final(op)

    async def extended(
        self, oid: _Text, value: bytes | None = None, serverctrls: Any = None
    ) -> tuple[str | None, bytes | None]:
        """An extended operation: (responseName, responseValue), as extop_s
        answers them."""
        op = await self._start(lambda: self._conn.extop(oid, value, serverctrls))
        await self._final(op)
        return _extended_answer(op)

    async def passwd(
        self,
        user: _Text | None = None,
        oldpw: _Text | None = None,
        newpw: _Text | None = None,
    ) -> bytes | None:
        """Password Modify (RFC 3062), as passwd_s; the generated password
        when newpw is None, else None."""
        op = await self._start(lambda: self._conn.passwd(user, oldpw, newpw))
        await self._final(op)
        return _extended_answer(op)[1]

    # StartTLS is the exception: start_tls() above, in the executor.

    # -- the machinery --------------------------------------------------------

    def _bind_loop(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        if self._loop is None:
            self._loop = loop
        elif self._loop is not loop:
            raise RuntimeError("AsyncConnection is used from another event loop")
        return loop

    async def _wait_exclusive(self) -> None:
        while self._exclusive is not None:
            await asyncio.wait([self._exclusive])

    async def _wait_idle(self) -> None:
        loop = self._bind_loop()
        if self._idle is None or self._idle.done():
            self._idle = loop.create_future()
        self._release()  # the operations must end: their messages must be read
        await asyncio.wait([self._idle])

    def _went_idle(self) -> None:
        if not self._ops and self._idle is not None and not self._idle.done():
            self._idle.set_result(None)

    async def start(
        self,
        send: Callable[[], int],
        *,
        max_queued: int | None = None,
        references: bool = False,
        binary: frozenset[str] | None = None,
    ) -> Operation:
        """Sends a request and answers its Operation, which the reader
        fills as its messages arrive. send() makes the request with an
        asynchronous call of the connection's (search_ext, compare_ext,
        ...) and answers its message id; it runs once no other request is
        being written. max_queued: the entries the operation's queue holds
        before the reader stops (None: no bound; see the module's doc);
        references: keep a search's references as (None, [url, ...])
        items; binary: see Operation. Await op.wait() for what comes, take
        it with op.take() (or read op.entries once op.done), and abandon(op)
        a request whose answer is no longer wanted."""
        return await self._start(send, max_queued, references, binary)

    def abandon(self, op: Operation) -> None:
        """Abandons op on the server unless it is over; a task waiting for
        it wakes to op.error, a CancelledError."""
        self._abandon(op)

    async def _start(
        self,
        send: Callable[[], int],
        limit: int | None = None,
        references: bool = False,
        binary: frozenset[str] | None = None,
    ) -> Operation:
        """start(), positionally: limit is max_queued."""
        self._bind_loop()
        await self._wait_exclusive()
        self._watch()  # from here on the connection tells a request held back
        while self._written is not None:
            await asyncio.wait([self._written])
        msgid = send()
        # A task that waits for op needs the reader: op's answer may be
        # behind the entries of a search whose queue is full.
        op = Operation(msgid, limit, self._release, references, binary, self)
        self._ops[msgid] = op
        try:
            self._watch()
            if self._conn.write_pending():
                self._await_writable()
        except BaseException:
            self._abandon(op)
            raise
        return op

    async def _final(self, op: Operation) -> str | int:
        """Awaits op's end; a cancelled wait abandons it."""
        assert self._loop is not None
        try:
            return await op.end(self._loop)
        except asyncio.CancelledError:
            self._abandon(op)
            raise

    def _abandon(self, op: Operation) -> None:
        """Abandons op on the server unless it is over."""
        if op.done or self._ops.get(op.msgid) is not op:
            return
        del self._ops[op.msgid]
        op.fail(asyncio.CancelledError())
        self._not_full(op)
        self._went_idle()
        if self._conn.valid:
            try:
                self._conn.abandon(op.msgid)
            except _ldap.LDAPError:
                pass  # the connection is gone: nothing is to be abandoned

    def _watch(self) -> None:
        """The reader on the connection's socket (libldap may have made a
        new connection after losing one)."""
        assert self._loop is not None
        fd = self._conn.fileno()
        if fd == self._fd:
            return
        paused = self._paused
        self._drop_reader()
        self._fd = fd
        if paused:
            self._paused = True
        else:
            self._loop.add_reader(fd, self._on_readable)

    def _drop_reader(self) -> None:
        if self._fd is not None and self._loop is not None:
            self._loop.remove_reader(self._fd)  # none while paused: no harm
            if self._written is not None:
                self._loop.remove_writer(self._fd)
        self._fd = None
        self._paused = False
        self._was_written()

    # -- the bound of search_iter's queues ------------------------------------

    def _hold(self) -> bool:
        """Turns the reader off when an operation's queue is full and no
        task waits for any operation; answers whether it is off."""
        if self._paused:
            return True
        if not self._full or any(op.awaited for op in self._ops.values()):
            return False
        if self._idle is not None and not self._idle.done():
            return False  # start_tls waits for every operation to end
        self._paused = True
        if self._fd is not None:
            assert self._loop is not None
            self._loop.remove_reader(self._fd)
        return True

    def _release(self) -> None:
        """The reader on again, and a take at once: libldap may hold whole
        messages already, which do not make the socket readable."""
        if not self._paused:
            return
        self._paused = False
        assert self._loop is not None
        if self._fd is not None:
            self._loop.add_reader(self._fd, self._on_readable)
        if not self._rescheduled:
            self._loop.call_soon(self._resume)
            self._rescheduled = True

    def _not_full(self, op: Operation) -> None:
        """op's queue is down to its low-water mark, or op is over."""
        if op in self._full:
            self._full.discard(op)
            if not self._full:
                self._release()

    def _taken(self, op: Operation) -> None:
        """The consumer took an entry of op's."""
        if op.limit is not None and len(op.entries) <= op.limit // 2:
            self._not_full(op)

    def _await_writable(self) -> None:
        """The writer on while libldap holds part of a request back: a poll
        with the socket writable writes the rest."""
        if self._written is not None or self._fd is None:
            return
        assert self._loop is not None
        self._written = self._loop.create_future()
        self._loop.add_writer(self._fd, self._on_writable)

    def _on_writable(self) -> None:
        self._take()  # poll() writes the rest, and takes what has arrived
        self._check_written()

    def _check_written(self) -> None:
        if self._written is None or self._fd is None:
            return
        try:
            pending = self._conn.write_pending()
        except _ldap.LDAPError:
            pending = False  # unbound: nothing is to be written any more
        if not pending:
            assert self._loop is not None
            self._loop.remove_writer(self._fd)
            self._was_written()

    def _was_written(self) -> None:
        written, self._written = self._written, None
        if written is not None and not written.done():
            written.set_result(None)

    def _on_readable(self) -> None:
        """Hands each arrived message to its operation, for at most
        _READ_SLICE seconds; then comes again once the loop has run other
        callbacks (messages libldap has read already do not make the
        socket readable again)."""
        if self._rescheduled or self._fd is None or self._paused:
            return  # _resume comes next; or the reader was dropped or held
        self._take()
        self._check_written()

    def _take(self) -> None:
        """Hands what poll_batch() gives to the operations (see _on_readable):
        entries, a compare's True or False and an extended response's
        (name, value) go to the operation's entries, the final result's
        controls to its controls."""
        ops = self._ops
        conn = self._conn
        until = time.monotonic() + _READ_SLICE
        while True:
            # No bounded queue may pass its bound within a batch.
            bound = _BATCH
            text: dict[int, Iterable[str]] | None = None
            for pending in ops.values():
                if pending.limit is not None:
                    room = pending.limit - len(pending.entries)
                    if room < bound:
                        bound = room if room > 1 else 1
                if pending.binary is not None:
                    if text is None:
                        text = {}
                    text[pending.msgid] = pending.binary
            try:
                got: list[Any] = conn.poll_batch(bound, text)
            except Exception as exc:  # no memory, or unbound: no operation can be told
                self._broken(exc)
                return
            if not got:
                return
            for msgid, kind, data, ctrls in got:
                if kind is None:
                    # A failure: of one operation (its msgid in the exception's
                    # dict), else of the connection (the batch's last item).
                    info = data.args[0] if data.args else None
                    if isinstance(info, dict) and "msgid" in info:
                        op = ops.pop(info["msgid"], None)
                        if op is not None:
                            op.fail(data)
                            self._not_full(op)
                            self._went_idle()
                        continue
                    self._broken(data)
                    return
                op = ops.get(msgid)
                if op is None:
                    continue
                if isinstance(data, (bool, tuple)):
                    op.add([data])  # type: ignore[list-item]  # a compare's, an extended answer
                elif data and (op.references or kind != "RES_SEARCH_REFERENCE"):
                    op.add(data)
                if kind not in _PARTIAL:
                    del ops[msgid]
                    op.controls = ctrls or []
                    op.finish(kind)
                    self._not_full(op)
                    self._went_idle()
                elif op.limit is not None and len(op.entries) >= op.limit:
                    self._full.add(op)
            if self._full and self._hold():
                return
            if len(got) < bound and got[-1][1] is not None:
                # Short of the bound: nothing complete is left in libldap
                # (the rest of a message makes the socket readable again),
                # unless a request's failure stopped the batch.
                return
            if time.monotonic() >= until:
                if not self._rescheduled:
                    assert self._loop is not None
                    self._loop.call_soon(self._resume)
                    self._rescheduled = True
                return

    def _resume(self) -> None:
        self._rescheduled = False
        self._on_readable()

    def _broken(self, error: BaseException) -> None:
        """The connection failed: every operation in flight ends with it."""
        self._drop_reader()
        self._full.clear()
        ops, self._ops = self._ops, {}
        for op in ops.values():
            op.fail(_copy_error(error))
        self._went_idle()


class SearchIterator:
    """The entries of one search as they arrive (see search_iter)."""

    def __init__(
        self,
        owner: AsyncConnection,
        send: Callable[[], int],
        max_queued: int | None = DEFAULT_MAX_QUEUED,
    ) -> None:
        self._owner = owner
        self._send: Callable[[], int] | None = send
        self._limit = max_queued
        self._op: Operation | None = None
        self._given = 0  # entries given since the consumer last waited

    @property
    def msgid(self) -> int | None:
        """The search's message id while it is in flight, else None."""
        op = self._op
        return None if op is None or op.done else op.msgid

    def __aiter__(self) -> SearchIterator:
        return self

    async def __anext__(self) -> Entry:
        if self._send is not None:
            send, self._send = self._send, None
            self._op = await self._owner.start(send, max_queued=self._limit)
        op = self._op
        if op is None:
            raise StopAsyncIteration
        loop = self._owner._loop
        assert loop is not None
        try:
            if not op.entries:
                self._given = 0
            while not op.entries:
                if op.done:
                    self._op = None
                    await op.end(loop)  # raises the search's failure
                    raise StopAsyncIteration
                await op.changed(loop)
            self._given += 1
            if self._given >= _YIELD_EVERY:
                # Entries in hand do not make a consumer wait: let the
                # loop's other tasks run now and then.
                self._given = 0
                await asyncio.sleep(0)
        except asyncio.CancelledError:
            self._op = None
            self._owner._abandon(op)
            raise
        entry = op.entries.popleft()
        self._owner._taken(op)
        return entry

    async def aclose(self) -> None:
        """Abandons the rest of the search, when it is not over."""
        self._send = None
        op, self._op = self._op, None
        if op is not None:
            self._owner._abandon(op)

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __del__(self) -> None:
        op = self._op
        if op is not None and not op.done:
            try:
                self._owner._abandon(op)
            except Exception:
                pass  # at interpreter exit, or from a thread of the collector


def _unbind_made(work: asyncio.Future[_ldap.LDAP]) -> None:
    if work.cancelled() or work.exception() is not None:
        return
    connection = work.result()
    try:
        connection.unbind_s()
    except _ldap.LDAPError:
        pass
