"""A raw HTTP/1.1 reader that shows the wire: status, headers and each chunk
as framed, and whether a chunked body ended with its final chunk."""

import socket
import ssl


class RawResponse:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.chunks = []
        self.body = b""
        self.final_chunk = False
        self.eof = False


class RawConnection:
    def __init__(self, url_base, token=None, ca_file=None, timeout=5.0):
        scheme, rest = url_base.split("://", 1)
        host, port = rest.split(":")
        sock = socket.create_connection((host, int(port)), timeout=timeout)
        if scheme == "https":
            ctx = ssl.create_default_context(cafile=ca_file)
            sock = ctx.wrap_socket(sock, server_hostname=host)
        self.sock = sock
        self.host = "%s:%s" % (host, port)
        self.token = token
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, method, target, body=None, headers=None):
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: " + self.host]
        if self.token:
            lines.append("Authorization: Bearer " + self.token)
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        if body is not None:
            lines.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b""))

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            data = b""
        if not data:
            raise EOFError()
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_head(self):
        resp = RawResponse()
        status = self._line()
        resp.status = int(status.split()[1])
        while True:
            line = self._line()
            if not line:
                break
            k, v = line.split(":", 1)
            resp.headers[k.strip().lower()] = v.strip()
        return resp

    def read_chunk(self, resp):
        """Reads one chunk; returns its bytes, or None at the final chunk or EOF."""
        try:
            size = int(self._line().split(";")[0], 16)
            if size == 0:
                self._line()
                resp.final_chunk = True
                return None
            data = self._exact(size)
            self._exact(2)
        except EOFError:
            resp.eof = True
            return None
        resp.chunks.append(data)
        resp.body += data
        return data

    def read_response(self):
        resp = self.read_head()
        if resp.headers.get("transfer-encoding") == "chunked":
            while self.read_chunk(resp) is not None:
                pass
        else:
            resp.body = self._exact(int(resp.headers.get("content-length", "0")))
        return resp


def request(sim, method, target, body=None, headers=None, tls=False, token="default"):
    conn = RawConnection(sim.https_url if tls else sim.http_url, sim.token if token == "default" else token,
                         sim.ca_file)
    try:
        conn.send(method, target, body, headers)
        return conn.read_response()
    finally:
        conn.close()
