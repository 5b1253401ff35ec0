#!/usr/bin/python3
"""A test dashboard inside the system test's container: answers every
POST /register over HTTPS with {"done":true} and appends the request body to
a log, one line per request.

Usage: dashboard.py CERT KEY LOG [PORT]
"""

import http.server
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/register":
            with open(sys.argv[3], "ab") as log:
                log.write(body + b"\n")
            answer, status = b'{"done":true}', 200
        else:
            answer, status = b'{"done":false,"message":"unknown path"}', 404
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, fmt, *args):
        sys.stderr.write("dashboard: " + (fmt % args) + "\n")


def main():
    cert, key, _, *rest = sys.argv[1:]
    port = int(rest[0]) if rest else 443
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("0.0.0.0", port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
