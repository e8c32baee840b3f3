"""Small loopback TCP peers for the cases a real server cannot be made to show.

SilentServer accepts connections and never answers (or sends a greeting and
one answer, then nothing), and records what each connection sent until the
client closed it. ReferringServer answers every search with a referral to
itself under a new DN. SplittingRelay passes a real server's bytes on, and
can stop in the middle of an answer (half an LDAP message, half a TLS record).
"""

import socket
import threading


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
