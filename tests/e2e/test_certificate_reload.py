"""The daemon takes a renewed certificate on SIGHUP without a restart: new
connections get the new one, connections made before carry on, and a reload
that fails keeps the certificate in use."""

import re
import signal
import socket
import ssl
import time

from daemon_fixtures import DAEMON_NAMES, LIVE, PORT  # noqa: F401
from daemon_fixtures import Daemon, install_certificate, wait_for_port
from daemon_fixtures import daemon  # noqa: F401  (fixture)
from peer_fixtures import authority, trusted  # noqa: F401  (fixtures)
from peers import Authority


def served_leaf():
    """The DER bytes of the certificate a new connection is served."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def der_of(pem_path):
    return ssl.PEM_cert_to_DER_cert(pem_path.read_text())


def wait_until(done, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.1)
    return False


def log_text(daemon):
    """The daemon's output without colours and with wrapped lines joined."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", daemon.output.decode())
    return re.sub(r" ?\n +", " ", text)


def ask(tls, body=b""):
    """One keep-alive request on an open connection; the raw answer."""
    tls.sendall(b"POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += tls.recv(65536)
    return data


def test_sighup_serves_the_renewed_certificate_and_keeps_open_connections(daemon, authority):
    box = daemon.sandbox
    before = served_leaf()
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    kept = daemon.context.wrap_socket(raw, server_hostname="localhost")
    assert ask(kept).startswith(b"HTTP/1.1 ")

    cert, key = authority.issue("renewed", DAEMON_NAMES)
    box.write(LIVE + "fullchain.pem", cert.read_bytes() + authority.cert.read_bytes())
    box.write(LIVE + "privkey.pem", key.read_bytes())
    daemon.process.send_signal(signal.SIGHUP)

    assert wait_until(lambda: served_leaf() == der_of(cert))
    assert before != der_of(cert)
    assert ask(kept).startswith(b"HTTP/1.1 ")  # the old connection carries on
    kept.close()
    assert daemon.process.poll() is None
    assert daemon.stop(signal.SIGTERM) == 0
    log = log_text(daemon)
    assert "Certificate reloaded from /etc/letsencrypt/live/kovrin/fullchain.pem" in log
    # The test certificates last two days: the expiry is logged as a warning.
    assert log.count("WARNING: The certificate expires on ") == 2


def test_failed_reload_keeps_the_certificate_in_use(daemon, authority, tmp_path):
    box = daemon.sandbox
    before = served_leaf()
    other_cert, _ = authority.issue("mismatched", DAEMON_NAMES)
    rsa_cert, _ = authority.issue("rsa", DAEMON_NAMES, rsa=True)
    unrelated = Authority(tmp_path / "unrelated", "zq-unrelated-ca")
    attempts = [
        ("fullchain.pem", b"garbage, not a certificate\n"),
        # A certificate whose key is not the one on disk.
        ("fullchain.pem", other_cert.read_bytes()),
        # An RSA certificate with the EC key on disk: OpenSSL loads the pair.
        ("fullchain.pem", rsa_cert.read_bytes() + authority.cert.read_bytes()),
        # The right leaf with an authority that did not issue it.
        ("fullchain.pem", (box.path(LIVE + "fullchain.pem").read_bytes().split(
            b"-----END CERTIFICATE-----")[0] + b"-----END CERTIFICATE-----\n"
            + unrelated.cert.read_bytes())),
    ]
    for name, content in attempts:
        box.write(LIVE + name, content)
        daemon.process.send_signal(signal.SIGHUP)
        time.sleep(1)
        assert served_leaf() == before
    box.sh("rm " + LIVE + "fullchain.pem")
    daemon.process.send_signal(signal.SIGHUP)
    time.sleep(1)
    assert served_leaf() == before
    assert daemon.stop(signal.SIGTERM) == 0
    log = log_text(daemon)
    assert log.count("The certificate could not be reloaded, the one in use stays") == 5
    assert "Certificate reloaded" not in log


def admitted_without_certificate(daemon):
    """Whether a client that presents no certificate gets an answer."""
    try:
        status, _, _ = daemon.post("/start", "")
        return status is not None
    except (OSError, ssl.SSLError):
        return False


def test_reload_without_the_trust_file_keeps_clients_verified(trusted, authority):
    install_certificate(trusted, authority)
    trust_file = "/etc/kovrin-ng/trusted-clients.pem"
    trusted.write(trust_file, authority.cert.read_bytes())
    d = Daemon(trusted, authority)
    try:
        assert wait_for_port(), d.output
        assert not admitted_without_certificate(d)
        # A renewal while a tool replaces the trust file: deleted, not yet written.
        trusted.sh("rm " + trust_file)
        d.process.send_signal(signal.SIGHUP)
        time.sleep(1)
        assert not admitted_without_certificate(d)
        trusted.write(trust_file, authority.cert.read_bytes())
        assert not admitted_without_certificate(d)  # the file is back, nothing reloaded
        d.process.send_signal(signal.SIGHUP)
        time.sleep(1)
        assert not admitted_without_certificate(d)
        assert d.stop(signal.SIGTERM) == 0
    finally:
        if d.process.returncode is None:
            d.stop(signal.SIGKILL)
    log = log_text(d)
    assert log.count("The certificate could not be reloaded, the one in use stays") == 1, log
    assert log.count("Certificate reloaded from") == 1, log
    assert "trusted-clients.pem" in log
