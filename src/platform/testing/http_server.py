#!/usr/bin/python3
"""Loopback HTTP(S) server for the HTTP client tests.

Started by a test through testing_support::ScriptServer: it connects back to the test's control port,
announces "port N" (and, with --tls, "ca PATH" of its self-signed certificate), then "ready", and
serves on 127.0.0.1 until the test closes the control connection.

Routes (GET or POST):
  /echo        200; the body is "content-type: ...", "cookie: ...", "peer: <client port>", a blank
               line, then the request body
  /login       like /echo, and sets the cookie sid=abc123
  /status/N    status N with the body "status N"
  /redirect    302 to /echo (Location header) with the body "moved"
  /slow        sleeps 3 s before the reply headers
  /trickle     sends its headers at once, then a 30-byte body one byte every 100 ms
"""

import argparse
import http.server
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import loopback_server  # noqa: E402

SLOW_SECONDS = 3
TRICKLE_BYTES = 30
TRICKLE_GAP_SECONDS = 0.1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so the tests can see connection reuse

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        path = self.path.split("?")[0]
        if path == "/echo":
            self.reply(200, self.echo(body))
        elif path == "/login":
            self.reply(200, self.echo(body), [("Set-Cookie", "sid=abc123; Path=/")])
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.reply(code, b"status %d" % code)
        elif path == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo")])
        elif path == "/slow":
            time.sleep(SLOW_SECONDS)
            self.reply(200, b"late")
        elif path == "/trickle":
            self.trickle()
        else:
            self.reply(404, b"no such route")

    def echo(self, body):
        lines = [
            "content-type: " + self.headers.get("Content-Type", ""),
            "cookie: " + self.headers.get("Cookie", ""),
            "peer: %d" % self.client_address[1],
            "",
            "",
        ]
        return "\n".join(lines).encode() + body

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def trickle(self):
        self.send_response(200)
        self.send_header("Content-Length", str(TRICKLE_BYTES))
        self.end_headers()
        for _ in range(TRICKLE_BYTES):
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(TRICKLE_GAP_SECONDS)

    do_GET = do_POST

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", type=int, required=True, help="the test's control port on 127.0.0.1")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a new self-signed certificate")
    args = parser.parse_args()
    loopback_server.serve_under_control(args.control, loopback_server.QuietServer(("127.0.0.1", 0), Handler), args.tls)


if __name__ == "__main__":
    main()
