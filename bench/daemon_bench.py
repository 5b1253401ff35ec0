"""Benchmarks of the running daemon inside a sandbox (not a test):

1. HTTPS keep-alive requests per second and latency percentiles on a path
   that runs no shell command (an empty-body /start).
2. WebSocket relay latency (one publisher, N subscribers) while 16 slow
   remote commands are in flight.

Run as root:  unshare --net -- sh -c 'ip link set lo up &&
              /usr/bin/python3 bench/daemon_bench.py build/zq-configurator'
"""

import asyncio
import http.client
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from daemon_fixtures import PORT, Daemon, install_certificate, wait_for_port  # noqa: E402
from peers import Authority, trust  # noqa: E402
from sandbox import Sandbox  # noqa: E402


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def keep_alive(daemon, requests=5000):
    conn = http.client.HTTPSConnection("127.0.0.1", PORT, context=daemon.context)
    latencies = []
    start = time.perf_counter()
    for _ in range(requests):
        t0 = time.perf_counter()
        conn.request("POST", "/start", body=b"")
        conn.getresponse().read()
        latencies.append(time.perf_counter() - t0)
    elapsed = time.perf_counter() - start
    conn.close()
    return requests / elapsed, latencies


async def relay(daemon, subscribers, messages=200):
    import websockets
    url = f"wss://127.0.0.1:{PORT}/"
    clients = [await websockets.connect(url, ssl=daemon.context, max_size=None)
               for _ in range(subscribers + 1)]
    for ws in clients:
        for _ in range(6):
            await ws.recv()
    publisher, listeners = clients[0], clients[1:]
    latencies = []
    for i in range(messages):
        text = f"#77\x1c\x1c{i}\x1c"
        t0 = time.perf_counter()
        await publisher.send(text)
        await publisher.recv()  # the sender gets it back too
        for ws in listeners:
            await ws.recv()
        latencies.append(time.perf_counter() - t0)
    for ws in clients:
        await ws.close()
    return latencies


def slow_command(daemon, i):
    try:
        daemon.command("/restart", {"id": f"s{i}"})
    except OSError:
        pass  # the daemon is stopped before the slow commands end


def main():
    binary = Path(sys.argv[1]).resolve()
    pki = Authority(tempfile.mkdtemp(prefix="zq-bench-pki-"), "zq-bench-ca")
    box = Sandbox(binary)
    try:
        box.deploy_config()
        trust(box, pki)
        install_certificate(box, pki)
        daemon = Daemon(box, pki)
        assert wait_for_port(limit=60), "daemon did not start"
        rps, lat = keep_alive(daemon)
        print(f"keep-alive /start (empty body): {rps:.0f} requests/s, "
              f"p50 {percentile(lat, 50) * 1e3:.3f} ms, p99 {percentile(lat, 99) * 1e3:.3f} ms")

        box.slow_services(30)
        slow = [threading.Thread(target=slow_command, args=(daemon, i), daemon=True)
                for i in range(16)]
        for t in slow:
            t.start()
        time.sleep(0.5)
        for n in (1, 100):
            lat = asyncio.run(relay(daemon, n))
            print(f"relay with 16 slow commands in flight, {n} subscribers: "
                  f"p50 {statistics.median(lat) * 1e3:.3f} ms, p99 {percentile(lat, 99) * 1e3:.3f} ms"
                  " (publish to last subscriber)")
        try:
            daemon.stop(signal.SIGKILL)
        except subprocess.TimeoutExpired:
            pass  # the slow stand-ins still hold the daemon's output pipe
    finally:
        box.close()
        shutil.rmtree(pki.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
