"""Small loopback TCP peers for the cases a real server cannot be made to show.

SilentServer accepts connections and never answers (or sends a greeting and
one answer, then nothing); it records what each connection sent until the
client closed it.
"""

import socket
import threading


class SilentServer:
    """Accepts on 127.0.0.1 and never replies; records received bytes.

    greeting is sent to each connection as soon as it is accepted; answer,
    when given, is called with what a connection sent so far after each
    receive until it returns bytes, which are sent; then nothing more.
    close() drops every connection.
    """

    def __init__(self, greeting=b"", answer=None):
        self.greeting = greeting
        self.answer = answer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.host, self.port = self.sock.getsockname()
        self.connections = []  # one bytearray per connection
        self.closed = []  # True once the client closed that connection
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

    def close(self):
        self._stop = True
        self.sock.close()
        self._thread.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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
