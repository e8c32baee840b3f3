"""Small loopback TCP peers for the cases a real server cannot be made to show.

SilentServer accepts connections and never answers. RecordingServer also
records what each connection sent until the client closed it.
"""

import socket
import threading


class SilentServer:
    """Accepts on 127.0.0.1 and never replies; records received bytes."""

    def __init__(self):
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
        with conn:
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

    def close(self):
        self._stop = True
        self.sock.close()
        self._thread.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
