"""A local ACME certificate authority for deploy: Debian's pebble on
loopback (inside the test network namespace), and the sandbox's certbot
configuration that points the unchanged certbot command line at it.

Test modules import the fixtures they use by name."""

import contextlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from loopback import free_port, wait_for_port

CLI_INI = "/etc/letsencrypt/cli.ini"


@contextlib.contextmanager
def pebble_server(work):
    """Runs pebble from `work` (a directory) and yields its directory URL; it
    issues for any name without checking (PEBBLE_VA_ALWAYS_VALID) and never
    rejects a good nonce."""
    if not os.path.exists("/usr/bin/pebble"):
        raise RuntimeError("pebble is not installed (scripts/install-deps.sh)")
    work = Path(work)
    cert, key = work / "cert.pem", work / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    port = free_port()
    config = work / "pebble-config.json"
    config.write_text(json.dumps({"pebble": {
        "listenAddress": f"127.0.0.1:{port}",
        "managementListenAddress": f"127.0.0.1:{free_port()}",
        "certificate": str(cert), "privateKey": str(key),
        "httpPort": free_port(), "tlsPort": free_port(),
        "ocspResponderURL": "", "externalAccountBindingRequired": False}}))
    log = open(work / "pebble.log", "wb")
    env = dict(os.environ, PEBBLE_VA_ALWAYS_VALID="1", PEBBLE_WFE_NONCEREJECT="0",
               PEBBLE_VA_NOSLEEP="1")
    process = subprocess.Popen(["/usr/bin/pebble", "-config", str(config)], env=env,
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        if not wait_for_port(port):
            raise RuntimeError("pebble did not start: " + (work / "pebble.log").read_text())
        yield f"https://127.0.0.1:{port}/dir"
    finally:
        process.terminate()
        process.wait(timeout=10)
        log.close()


@pytest.fixture(scope="session")
def pebble(tmp_path_factory):
    """The local authority's directory URL, for the whole session."""
    with pebble_server(tmp_path_factory.mktemp("pebble")) as url:
        yield url


def point_certbot_at(sandbox, server):
    """certbot inside the sandbox talks to `server`, on loopback only."""
    sandbox.write(CLI_INI, f"server = {server}\nno-verify-ssl = true\n"
                           f"http-01-port = {free_port()}\n", mode=0o644)


@pytest.fixture
def acme(sandbox, pebble):
    """A sandbox whose certbot obtains real certificates from pebble."""
    point_certbot_at(sandbox, pebble)
    return sandbox


@pytest.fixture
def no_acme(sandbox):
    """A sandbox whose certbot finds no authority (nothing listens there)."""
    point_certbot_at(sandbox, f"https://127.0.0.1:{free_port()}/dir")
    return sandbox
