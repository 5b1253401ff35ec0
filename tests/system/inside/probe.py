#!/usr/bin/python3
"""The system test's client inside the container, outside the tool: talks to
the configurator daemon over TLS, HTTPS and secure WebSocket the way the
bundle's other programs do, and prints what it saw as one JSON document.

  probe.py tls HOST PORT CAFILE              the presented certificate, verified
  probe.py request HOST PORT CAFILE METHOD PATH [BODY]
  probe.py ws HOST PORT CAFILE               introduction, handshake, ready, relay
  probe.py renewal HOST PORT CAFILE RENEW... a client kept through a certificate renewal
"""

import asyncio
import hashlib
import http.client
import json
import ssl
import sys


def context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)  # hostname checked too
    return ctx


def tls(host, port, cafile):
    import socket
    try:
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            with context(cafile).wrap_socket(raw, server_hostname=host) as conn:
                der = conn.getpeercert(binary_form=True)
                return {"ok": True, "version": conn.version(),
                        "sha256": hashlib.sha256(der).hexdigest()}
    except (OSError, ssl.SSLError) as e:
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}


def request(host, port, cafile, method, path, body=None):
    conn = http.client.HTTPSConnection(host, int(port), context=context(cafile), timeout=60)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body.encode() if body is not None else None,
                     headers=headers)
        r = conn.getresponse()
        return {"ok": True, "status": r.status, "headers": dict(r.getheaders()),
                "body": r.read().decode(errors="replace")}
    except (OSError, ssl.SSLError, http.client.HTTPException) as e:
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}
    finally:
        conn.close()


async def ws(host, port, cafile, got):
    """Two clients; what each received, in order, goes into got["a"], got["b"]."""
    import websockets

    uri = f"wss://{host}:{port}/"
    ctx = context(cafile)

    async def take(name, conn, count):
        for _ in range(count):
            got[name].append(await asyncio.wait_for(conn.recv(), 10))

    async with websockets.connect(uri, ssl=ctx) as a, websockets.connect(uri, ssl=ctx) as b:
        await asyncio.gather(take("a", a, 6), take("b", b, 6))
        # An adapter's handshake (empty user and password are blanks).
        await a.send("@1\x1c3\x1fsystem-probe\x1f1.0.0\x1f \x1f ")
        await take("a", a, 1)
        # Ready: the daemon answers with its information text.
        await a.send("@2\x1c")
        await take("a", a, 1)
        # A bus event without an instance: relayed to every client.
        await a.send("#4242\x1c\x1chello from a\x1csystem-probe")
        await asyncio.gather(take("a", a, 1), take("b", b, 1))


def leaf_sha256(path):
    pem = open(path).read()
    first = pem[:pem.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")]
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(first)).hexdigest()


async def renewal(host, port, cafile, renew_argv, got):
    """A client connected before the renewal stays connected through it and
    gets a relayed event afterwards; new connections get the new leaf."""
    import subprocess
    import websockets

    ctx = context(cafile)
    async with websockets.connect(f"wss://{host}:{port}/", ssl=ctx) as a:
        for _ in range(6):
            await asyncio.wait_for(a.recv(), 10)
        got["before"] = tls(host, port, cafile).get("sha256")
        r = subprocess.run(renew_argv, capture_output=True, text=True, timeout=180)
        got["renew_status"] = r.returncode
        got["renew_output"] = (r.stdout + r.stderr)[-2000:]
        live = "/etc/letsencrypt/live/kovrin/cert.pem"
        got["file"] = leaf_sha256(live)
        for _ in range(100):  # up to 10 s for the hook's signal to land
            got["after"] = tls(host, port, cafile).get("sha256")
            if got["after"] == got["file"]:
                break
            await asyncio.sleep(0.1)
        await a.send("@1\x1c3\x1fsystem-probe\x1f1.0.0\x1f \x1f ")
        got["ready"] = await asyncio.wait_for(a.recv(), 10)
        await a.send("#4343\x1c\x1cafter renewal\x1csystem-probe")
        got["relayed"] = await asyncio.wait_for(a.recv(), 10)


def main():
    cmd, host, port, cafile, *rest = sys.argv[1:]
    if cmd == "tls":
        out = tls(host, port, cafile)
    elif cmd == "request":
        out = request(host, port, cafile, *rest)
    elif cmd == "ws":
        got = {"a": [], "b": []}
        try:
            asyncio.run(ws(host, port, cafile, got))
            out = {"ok": True, "received": got}
        except Exception as e:  # reported to the driver, which fails the stage
            out = {"ok": False, "error": f"{type(e).__name__}: {e!r}", "received": got}
    elif cmd == "renewal":
        got = {}
        try:
            asyncio.run(renewal(host, port, cafile, rest, got))
            out = {"ok": True, **got}
        except Exception as e:  # reported to the driver, which fails the stage
            out = {"ok": False, "error": f"{type(e).__name__}: {e!r}", **got}
    else:
        raise SystemExit(f"unknown command {cmd}")
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
