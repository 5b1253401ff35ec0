"""The tool's main job on a throwaway machine.

Inside a sandbox (a private mount namespace with overlays over /etc, /usr
and /var; service-manager commands recorded, not run) it deploys the machine
with a real certificate from a local ACME authority, adds a core, an adapter
and the dashboard, lists them, starts the configurator daemon, and drives it
over HTTPS and WebSocket the way the bundle's programs do."""

import asyncio
import json
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "e2e"))
from acme import pebble_server, point_certbot_at  # noqa: E402
from daemon_fixtures import PORT, wait_for_port  # noqa: E402
from peers import ACCEPT, Authority, Peer, trust  # noqa: E402
from sandbox import Sandbox  # noqa: E402

HOST = "zq.example.com"


def show(title, result):
    print(f"\n$ zq-configurator {title}   (exit status {result.returncode})")
    sys.stdout.write(result.stdout.decode(errors="replace"))
    sys.stdout.flush()


def step(text):
    print(f"\n\033[1m==> {text}\033[0m", flush=True)


def main():
    binary = Path(sys.argv[1]).resolve()
    work = Path(tempfile.mkdtemp(prefix="zq-demo-"))
    box = Sandbox(binary)
    try:
        box.sh(f"echo '127.0.0.1 {HOST}' >> /etc/hosts")
        pki = Authority(work / "pki", "demo-dashboard-ca")
        trust(box, pki)
        dashboard = Peer(*pki.issue("dashboard", ["DNS:localhost", "IP:127.0.0.1"]), reply=ACCEPT)
        with pebble_server(work) as acme_url:
            point_certbot_at(box, acme_url)
            step("deploy: certificate from the local ACME authority, machine file, daemon unit")
            show(f"deploy --address {HOST} --device 'Demo box' --os 'Debian 12'",
                 box.run("deploy", "--address", HOST, "--device", "Demo box", "--os", "Debian 12",
                         input="y\n", timeout=180))

        step("add a core, an adapter (registered on a test dashboard) and the dashboard")
        show("add --inc zq-core --id core1 --port 45001 --tpl 2+X ...",
             box.run("add", "--inc", "zq-core", "--id", "core1", "--port", "45001", "--tpl", "2+X",
                     "--log", "3", "--comment", "Main core", input="y\n"))
        show("add --inc zq-adapter --id adapter1 --port 45002 ...",
             box.run("add", "--inc", "zq-adapter", "--id", "adapter1", "--port", "45002",
                     "--symbol-exchange", "Bybit", "--symbol-account", "4410-kxvt",
                     "--symbol-API-key", "key-0123456789", "--symbol-API-secret", "secret-0123456789",
                     "--dashboard-address", dashboard.address, input="y\n"))
        show("add --inc zq-dashboard", box.run("add", "--inc", "zq-dashboard", input="y\n"))
        show("status", box.run("status"))
        show("start --id core1", box.run("start", "--id", "core1"))

        step("run: the configurator daemon on port 45000 (TLS 1.3)")
        daemon = box.popen([str(binary), "run"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not wait_for_port(PORT, 30):
            raise RuntimeError("the daemon did not start")
        import http.client
        import ssl
        # The local ACME authority's root is not published, so the demo client
        # does not verify; the tests verify the daemon's certificate.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        for path, body in (("/restart", {"id": "core1"}),
                           ("/create", {"app": "core", "id": "core2", "port": 45003, "unit": 2,
                                        "comment": "Remote core", "user": "", "password": "",
                                        "dashboard": dashboard.address}),
                           ("/kill", {"id": "core2"}), ("/kill", {"id": "../../etc"})):
            conn = http.client.HTTPSConnection("127.0.0.1", PORT, context=context, timeout=60)
            conn.request("POST", path, body=json.dumps(body))
            answer = conn.getresponse().read().decode()
            conn.close()
            print(f"POST https://{HOST}:{PORT}{path} {json.dumps(body)}\n  -> {answer}")

        async def websocket():
            import websockets
            async with websockets.connect(f"wss://127.0.0.1:{PORT}/", ssl=context) as ws:
                greeting = [await ws.recv() for _ in range(6)]
                await ws.send("@2\x1c")
                greeting.append(await ws.recv())
                return greeting
        print("\nWebSocket greeting (0x1C shown as |, 0x1F as ^):")
        for text in asyncio.run(websocket()):
            print("  " + text.replace("\x1c", "|").replace("\x1f", "^"))

        daemon.send_signal(signal.SIGTERM)
        out = daemon.communicate(timeout=30)[0].decode(errors="replace")
        print(f"\nDaemon log (stopped by SIGTERM, exit status {daemon.returncode}):")
        sys.stdout.write(out)
        dashboard.close()

        print("\nRegistrations the test dashboard received:")
        for body in dashboard.bodies():
            print("  " + body.decode())
        print("\nRecorded service-manager command lines:")
        for line in box.sudo_log():
            print("  " + line)
        print("\nFiles of the machine (secrets masked here):")
        for f in sorted(box.path("/etc/kovrin-ng").glob("**/configuration.json")):
            document = json.loads(f.read_text())
            for secret in ("api_key", "api_passphrase", "api_secret", "key"):
                if secret in document:
                    document[secret] = "****"
            print(f"  {f.relative_to(box.path('/etc/kovrin-ng'))}: "
                  f"{json.dumps(document, separators=(',', ':'))}")
    finally:
        box.close()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
