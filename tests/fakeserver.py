"""Small loopback TCP peers for the cases a real server cannot be made to show.

SilentServer accepts connections and never answers (or sends a greeting and
one answer, then nothing), and records what each connection sent until the
client closed it. ReferringServer answers every search with a referral to
itself under a new DN. ScriptedServer answers each request as the test's
function says (any result code, texts, entries, references, controls), and
records the requests. FullBacklog listens but never accepts, its queue full,
so that a TCP connect to it is never answered. SplittingRelay passes a real
server's bytes on, and can stop in the middle of an answer (half an LDAP
message, half a TLS record).
"""

import socket
import threading
import time


class _LoopbackServer:
    """A listener on 127.0.0.1 that hands each connection it accepts to
    _accepted(conn); close() stops it. Subclasses set their own fields before
    calling __init__, which starts the accepting thread."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.host, self.port = self.sock.getsockname()
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self._accepted(conn)

    def _accepted(self, conn):
        raise NotImplementedError

    def close(self):
        self._stop = True
        self.sock.close()
        self._thread.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SilentServer(_LoopbackServer):
    """Accepts on 127.0.0.1 and never replies; records received bytes.

    greeting is sent to each connection as soon as it is accepted; answer,
    when given, is called with what a connection sent so far after each
    receive until it returns bytes, which are sent; then nothing more.
    close() drops every connection.
    """

    def __init__(self, greeting=b"", answer=None):
        self.greeting = greeting
        self.answer = answer
        self.connections = []  # one bytearray per connection
        self.closed = []  # True once the client closed that connection
        super().__init__()

    def _accepted(self, conn):
        with self._lock:
            index = len(self.connections)
            self.connections.append(bytearray())
            self.closed.append(False)
        threading.Thread(target=self._read, args=(conn, index), daemon=True).start()

    def _read(self, conn, index):
        conn.settimeout(0.1)
        answer = self.answer
        with conn:
            if self.greeting:
                conn.sendall(self.greeting)
            while not self._stop:
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                if not data:
                    with self._lock:
                        self.closed[index] = True
                    return
                with self._lock:
                    self.connections[index] += data
                    received = bytes(self.connections[index])
                if answer is not None:
                    reply = answer(received)
                    if reply is not None:
                        conn.sendall(reply)
                        answer = None


# --- a tiny LDAP server that refers every search on -------------------------


def _ber_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _ber(tag, body):
    return bytes([tag]) + _ber_length(len(body)) + body


def _ber_int(tag, value):
    return _ber(tag, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def _read_element(buf):
    """(tag, body, rest) of the first BER element of buf, or None if incomplete."""
    if len(buf) < 2:
        return None
    tag, first = buf[0], buf[1]
    if first < 0x80:
        start, size = 2, first
    else:
        count = first & 0x7F
        if len(buf) < 2 + count:
            return None
        start, size = 2 + count, int.from_bytes(buf[2 : 2 + count], "big")
    if len(buf) < start + size:
        return None
    return tag, buf[start : start + size], buf[start + size :]


class ReferringServer(_LoopbackServer):
    """An LDAP server on 127.0.0.1 that answers every search with a referral
    to itself, naming a new DN each time (cn=hop<n>,o=refer); binds succeed.
    `searches` counts the searches it answered."""

    def __init__(self):
        self.searches = 0
        super().__init__()

    def _accepted(self, conn):
        threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _reply(self, request_tag):
        if request_tag == 0x60:  # BindRequest: success
            return 0x61, _ber_int(0x0A, 0) + _ber(0x04, b"") + _ber(0x04, b"")
        if request_tag != 0x63:  # no answer to unbind and abandon
            return None
        with self._lock:
            self.searches += 1
            n = self.searches
        url = "ldap://127.0.0.1:%d/cn=hop%d,o=refer" % (self.port, n)
        referral = _ber(0xA3, _ber(0x04, url.encode()))
        return 0x65, _ber_int(0x0A, 10) + _ber(0x04, b"") + _ber(0x04, b"") + referral

    def _answer(self, conn):
        conn.settimeout(0.1)
        buf = b""
        with conn:
            while not self._stop:
                found = _read_element(buf)
                if found is None:
                    try:
                        data = conn.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError:
                        return
                    if not data:
                        return
                    buf += data
                    continue
                _, message, buf = found
                _, msgid, rest = _read_element(message)
                op_tag = rest[0]
                reply = self._reply(op_tag)
                if reply is not None:
                    tag, body = reply
                    msgid_value = int.from_bytes(msgid, "big", signed=True)
                    out = _ber(0x30, _ber_int(0x02, msgid_value) + _ber(tag, body))
                    try:
                        conn.sendall(out)
                    except OSError:
                        return


# The first bytes of a TLS handshake record that announces more than follows.
HALF_TLS_RECORD = b"\x16\x03\x03\x00\x50\x02\x00"

START_TLS_OID = b"1.3.6.1.4.1.1466.20037"


def start_tls_accepted(received):
    """An answer for SilentServer: success for a StartTLS request (message
    ids below 128), then half a TLS record."""
    if START_TLS_OID not in received or len(received) < 5:
        return None
    msgid = received[4]
    body = b"\x0a\x01\x00\x04\x00\x04\x00" + b"\x8a" + bytes([len(START_TLS_OID)]) + START_TLS_OID
    response = b"\x78" + bytes([len(body)]) + body
    message = b"\x02\x01" + bytes([msgid]) + response
    return b"\x30" + bytes([len(message)]) + message + HALF_TLS_RECORD


# --- a tiny LDAP server that answers as a test says --------------------------

# The response's protocol tag for each request's.
RESPONSE_TAGS = {
    0x60: 0x61,  # bind
    0x63: 0x65,  # search: its final result
    0x66: 0x67,  # modify
    0x68: 0x69,  # add
    0x4A: 0x6B,  # delete
    0x6C: 0x6D,  # modify DN
    0x6E: 0x6F,  # compare
    0x77: 0x78,  # extended
}


class Request:
    """One request as ScriptedServer received it: msgid, op (the protocol
    tag), body (its bytes), dn (the target or search base, as str), for a
    search, scope, and controls (as decode_controls gives them)."""

    def __init__(self, msgid, op, body, controls=()):
        self.msgid, self.op, self.body = msgid, op, body
        self.controls = list(controls)
        self.dn = self.scope = None
        if op == 0x4A:  # a DelRequest is the DN itself
            self.dn = body.decode()
            return
        if op == 0x60:  # a BindRequest has the version before the name
            _, _, body = _read_element(body)
        if op in (0x60, 0x63, 0x66, 0x68, 0x6C, 0x6E):
            _, dn, rest = _read_element(body)
            self.dn = dn.decode()
            if op == 0x63:
                _, scope, _ = _read_element(rest)
                self.scope = int.from_bytes(scope, "big")

    def __repr__(self):
        return "Request(op=%#x, dn=%r, scope=%r)" % (self.op, self.dn, self.scope)


def result(request, code, matched="", text="", referrals=(), controls=()):
    """The final result for request: (tag, body) of an LDAPResult, or with
    controls (see encode_controls) (tag, body, controls)."""
    body = _ber_int(0x0A, code) + _ber(0x04, matched.encode()) + _ber(0x04, text.encode())
    if referrals:
        body += _ber(0xA3, b"".join(_ber(0x04, url.encode()) for url in referrals))
    if controls:
        return RESPONSE_TAGS[request.op], body, controls
    return RESPONSE_TAGS[request.op], body


PAGED_OID = "1.2.840.113556.1.4.319"


def paged(cookie, estimate=0):
    """The simple paged results control of a page's result (RFC 2696)."""
    return PAGED_OID, None, _ber(0x30, _ber_int(0x02, estimate) + _ber(0x04, cookie))


def search_entry(dn, attrs=None):
    """A SearchResultEntry: attrs maps names to lists of bytes."""
    items = b"".join(
        _ber(0x30, _ber(0x04, name.encode()) + _ber(0x31, b"".join(_ber(0x04, v) for v in values)))
        for name, values in (attrs or {}).items()
    )
    return 0x64, _ber(0x04, dn.encode()) + _ber(0x30, items)


def search_reference(*urls):
    """A SearchResultReference naming urls."""
    return 0x73, b"".join(_ber(0x04, url.encode()) for url in urls)


def encode_controls(controls):
    """The [0] Controls of an LDAPMessage: controls are (oid, criticality,
    value) with criticality True, False or None (left out: the DEFAULT) and
    value bytes or None; bytes are sent as the element's contents."""
    if isinstance(controls, bytes):
        return _ber(0xA0, controls)
    items = b""
    for oid, critical, value in controls:
        body = _ber(0x04, oid.encode())
        if critical is not None:
            body += _ber(0x01, b"\xff" if critical else b"\x00")
        if value is not None:
            body += _ber(0x04, value)
        items += _ber(0x30, body)
    return _ber(0xA0, items)


def decode_controls(data):
    """The (oid, criticality, value) controls of a [0] Controls element's
    body, criticality None where it was left out."""
    controls = []
    while data:
        _, control, data = _read_element(data)
        _, oid, rest = _read_element(control)
        critical = value = None
        while rest:
            tag, part, rest = _read_element(rest)
            if tag == 0x01:
                critical = part != b"\x00"
            else:
                value = part
        controls.append((oid.decode(), critical, value))
    return controls


# Bound, never listening: connects to these ports are refused, and no server
# of a parallel test can be given one of them while this process lives.
_CLOSED_PORTS = []


def closed_port():
    """A loopback port where nothing listens, held so for the whole run (a
    port merely found free may be handed to another test's server at once,
    which would then take this test's requests)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    _CLOSED_PORTS.append(sock)
    return sock.getsockname()[1]


class ScriptedServer(_LoopbackServer):
    """An LDAP server on 127.0.0.1 that answers each request with what
    respond(request) returns: a list of protocol ops (tag, body) to send under
    the request's message id (ending with None: then the connection is
    closed), [] for no answer, or None to close the connection. An op may be
    (tag, body, controls): the message then carries those response controls
    (see encode_controls). Unbind and
    abandon get no call. `requests` records every request it was called for,
    in order; `abandoned` the message ids of the AbandonRequests received."""

    def __init__(self, respond):
        self.respond = respond
        self.requests = []
        self.abandoned = []
        super().__init__()

    @property
    def url(self):
        return "ldap://127.0.0.1:%d" % self.port

    def _accepted(self, conn):
        threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        conn.settimeout(0.1)
        buf = b""
        with conn:
            while not self._stop:
                found = _read_element(buf)
                if found is None:
                    try:
                        data = conn.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError:
                        return
                    if not data:
                        return
                    buf += data
                    continue
                _, message, buf = found
                _, msgid, rest = _read_element(message)
                op, body, rest = _read_element(rest)
                controls = []
                if rest and rest[0] == 0xA0:
                    controls = decode_controls(_read_element(rest)[1])
                if op == 0x50:  # abandon: the body is the message id
                    with self._lock:
                        self.abandoned.append(int.from_bytes(body, "big", signed=True))
                if op in (0x42, 0x50):  # unbind, abandon
                    continue
                request = Request(int.from_bytes(msgid, "big", signed=True), op, body, controls)
                with self._lock:
                    self.requests.append(request)
                ops = self.respond(request)
                if ops is None:
                    return
                close = bool(ops) and ops[-1] is None
                if close:
                    ops = ops[:-1]
                out = b"".join(
                    _ber(
                        0x30,
                        _ber_int(0x02, request.msgid)
                        + _ber(item[0], item[1])
                        + (encode_controls(item[2]) if len(item) > 2 else b""),
                    )
                    for item in ops
                )
                try:
                    conn.sendall(out)
                except OSError:
                    return
                if close:
                    return


class FullBacklog:
    """A listener on 127.0.0.1 that never accepts, its accept queue filled
    by connections of its own: the kernel drops every further SYN, so a
    TCP connect to `port` gets no answer at all (until it gives up)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        # The first connection fills the queue; the others make sure of it
        # where a kernel counts differently.
        first = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self._fillers = [first]
        for _ in range(2):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self._fillers.append(filler)
        time.sleep(0.1)  # a filler that found room is in the queue by now

    def close(self):
        for filler in self._fillers:
            filler.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- a relay that can stop in the middle of what the server sends ------------


class SplittingRelay(_LoopbackServer):
    """A TCP relay on 127.0.0.1 to (host, port) that passes bytes both ways
    unchanged (TLS included: it only moves bytes). After split(), the next
    piece the server sends is cut in two: the client gets the first half,
    `held` is set, and the rest waits until release()."""

    def __init__(self, host, port):
        self.target = (host, port)
        self._armed = False
        self._held = b""
        self._held_to = None
        self.held = threading.Event()
        self._pumps = []
        super().__init__()

    def close(self):
        super().close()
        for thread in self._pumps:
            thread.join(2)

    def split(self):
        with self._lock:
            self._armed = True
            self.held.clear()

    def release(self):
        with self._lock:
            rest, to, self._held, self._held_to = self._held, self._held_to, b"", None
        if to is not None and rest:
            to.sendall(rest)

    def _accepted(self, conn):
        upstream = socket.create_connection(self.target, timeout=10)
        for src, dst, from_server in ((conn, upstream, False), (upstream, conn, True)):
            thread = threading.Thread(target=self._pump, args=(src, dst, from_server), daemon=True)
            self._pumps.append(thread)
            thread.start()

    def _pump(self, src, dst, from_server):
        src.settimeout(0.1)
        try:
            while not self._stop:
                try:
                    data = src.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                if from_server:
                    with self._lock:
                        if self._held_to is not None:  # keep the order: hold on
                            self._held += data
                            continue
                        cut = self._armed and len(data) >= 2
                        if cut:
                            self._armed = False
                            half = len(data) // 2
                            self._held, self._held_to = data[half:], dst
                            data = data[:half]
                    dst.sendall(data)
                    if cut:
                        self.held.set()
                else:
                    dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            src.close()
