"""A client of the service's pipe, written from its wire format alone.

One compact JSON object per line in each direction; a line ends in LF (or
CR LF) and is at most 1,048,576 bytes without its end. A request carries
id, method, path and optionally body and secret; an answer carries the
request's id and body or error (code, params), or neither.
"""

import json
import socket

MAX_LINE = 1_048_576


class Closed(Exception):
    """The service closed the connection."""


class PipeClient:
    def __init__(self, path, timeout=30.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""
        self.next_id = 1

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @staticmethod
    def request_line(id, method, path, body=None, secret=None, end=b"\n"):
        r = {"id": id, "method": method, "path": path}
        if body is not None:
            r["body"] = body
        if secret:
            r["secret"] = secret
        return json.dumps(r, separators=(",", ":")).encode() + end

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_line(self):
        """The next answer line without its end; Closed at the end of the stream."""
        while b"\n" not in self.buf:
            if len(self.buf) > MAX_LINE + 2:
                raise ValueError("answer line too long")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed()
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        if line.endswith(b"\r"):
            line = line[:-1]
        return line

    def read_answer(self):
        return json.loads(self.read_line())

    def closed_without_answer(self):
        """Whether the service ends the connection without another line."""
        try:
            self.read_line()
            return False
        except Closed:
            return True
        except ConnectionResetError:
            return True

    def call(self, method, path, body=None, secret=None):
        id = self.next_id
        self.next_id += 1
        self.send_raw(self.request_line(id, method, path, body, secret))
        a = self.read_answer()
        if a.get("id") != id:
            raise ValueError(f"answer {a} is not for request {id}")
        return a


def problem_code(answer):
    return (answer.get("error") or {}).get("code", "")
