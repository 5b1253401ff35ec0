"""HTTPS peers on loopback standing in for dashboards and cores.

A test certificate authority, made once per session with the openssl tool,
signs the peers' certificates; only a sandbox that was given the authority
(trust()) accepts them. Each peer records every request it reads and answers
with the reply it is currently set to.
"""

import http.server
import json
import ssl
import subprocess
import threading
from pathlib import Path

EXT_TEMPLATE = """basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName={names}
"""

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Authority:
    """A throwaway CA in `directory` that signs leaf certificates."""

    def __init__(self, directory, name):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
                 "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        self.cert = self.dir / f"{name}.pem"

    def issue(self, leaf, names, rsa=False):
        """Key and certificate for `leaf` valid for `names` ("DNS:x", "IP:y"),
        with a P-256 key unless `rsa`."""
        ext = self.dir / f"{leaf}.ext"
        ext.write_text(EXT_TEMPLATE.format(names=",".join(names)))
        key = ["rsa:2048"] if rsa else ["ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        _openssl("req", "-newkey", *key, "-nodes", "-keyout", f"{leaf}.key", "-out", f"{leaf}.csr", "-subj", f"/CN={leaf}",
                 cwd=self.dir)
        _openssl("x509", "-req", "-in", f"{leaf}.csr", "-CA", f"{self.name}.pem",
                 "-CAkey", f"{self.name}.key", "-CAcreateserial", "-out", f"{leaf}.pem",
                 "-days", "2", "-extfile", f"{leaf}.ext", cwd=self.dir)
        return self.dir / f"{leaf}.pem", self.dir / f"{leaf}.key"


def trust(sandbox, authority):
    """Adds the authority to the sandbox's system bundle (inside its overlay)."""
    bundle = sandbox.read(SYSTEM_BUNDLE)
    sandbox.write(SYSTEM_BUNDLE, bundle + b"\n" + authority.cert.read_bytes(), mode=0o644)


class Reply:
    """What a peer answers: a status, headers and a body."""

    def __init__(self, status=200, body=b"", headers=None, hang=False, delay=0):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = headers or {}
        self.hang = hang
        self.delay = delay  # seconds to wait before answering

    @staticmethod
    def json(document, status=200):
        return Reply(status, json.dumps(document, separators=(",", ":")),
                     {"Content-Type": "application/json"})


ACCEPT = Reply.json({"done": True})


def refuse(message):
    return Reply.json({"done": False, "message": message})


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers   # list of (name, value) as received
        self.body = body         # bytes

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


class Peer:
    """An HTTPS server on 127.0.0.1 answering every request with `reply`."""

    def __init__(self, cert, key, port=0, reply=ACCEPT):
        self.reply = reply
        self.requests = []
        self.released = threading.Event()
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                peer.requests.append(Request(self.command, self.path, list(self.headers.items()), body))
                reply = peer.reply
                if reply.hang:
                    peer.released.wait(120)
                    return
                if reply.delay:
                    peer.released.wait(reply.delay)
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            do_POST = _answer
            do_GET = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def address(self):
        """The host the tool is given: localhost with this peer's port."""
        return "localhost" if self.port == 443 else f"localhost:{self.port}"

    def bodies(self):
        return [r.body for r in self.requests]

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
