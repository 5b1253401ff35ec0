"""The configurator daemon running inside a sandbox, with a certificate from
the session's test authority, and clients that talk to it over TLS 1.3."""

import asyncio
import http.client
import json
import signal
import ssl
import subprocess

import pytest

import loopback

PORT = 45000
DAEMON_NAMES = ["DNS:zq.example.com", "DNS:localhost", "IP:127.0.0.1"]
LIVE = "/etc/letsencrypt/live/kovrin/"


def install_certificate(sandbox, authority):
    cert, key = authority.issue("daemon", DAEMON_NAMES)
    sandbox.write(LIVE + "fullchain.pem", cert.read_bytes() + authority.cert.read_bytes())
    sandbox.write(LIVE + "privkey.pem", key.read_bytes())


def wait_for_port(port=PORT, limit=20.0):
    """Waits until something accepts on the port (the daemon's unless told);
    False when nothing does."""
    return loopback.wait_for_port(port, limit)


def request_once(conn, path, body, method="POST"):
    """Sends one request on `conn` (a JSON-able body is sent as JSON), then
    closes it; returns (status, headers dict, body bytes)."""
    if not isinstance(body, (bytes, str)):
        body = json.dumps(body, separators=(",", ":"))
    try:
        conn.request(method, path, body=body)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


class Daemon:
    def __init__(self, sandbox, authority, env=None):
        self.sandbox = sandbox
        self.context = ssl.create_default_context(cafile=str(authority.cert))
        self.process = sandbox.popen([sandbox.binary, "run"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = b""

    def connection(self):
        return http.client.HTTPSConnection("127.0.0.1", PORT, context=self.context, timeout=60)

    def post(self, path, body, method="POST"):
        """Sends one request; returns (status, headers dict, body bytes)."""
        return request_once(self.connection(), path, body, method)

    def command(self, path, body):
        status, headers, payload = self.post(path, body)
        assert status == 200 and headers["Content-Type"] == "application/json"
        return json.loads(payload)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.output += self.process.communicate(timeout=timeout)[0]
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.output += self.process.communicate()[0]
            raise
        finally:
            self.sandbox.keep_sanitizer_output(self.output)
        return self.process.returncode


@pytest.fixture
def daemon(trusted, authority):
    install_certificate(trusted, authority)
    d = Daemon(trusted, authority)
    if not wait_for_port():
        d.stop(signal.SIGKILL)
        pytest.fail("the daemon did not listen:\n" + d.output.decode(errors="replace"))
    yield d
    d.stop(signal.SIGKILL)


async def _websocket(context, script):
    import websockets
    async with websockets.connect(f"wss://127.0.0.1:{PORT}/", ssl=context,
                                  max_size=None, open_timeout=20) as ws:
        return await script(ws)


def websocket(daemon, script):
    """Runs `script(ws)` (a coroutine function) against the daemon."""
    return asyncio.run(asyncio.wait_for(_websocket(daemon.context, script), 60))
