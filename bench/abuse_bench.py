"""Benchmark of the running daemon under the abuse suite's attacks (not a
test): for each attack, the latency of a well-behaved client's request (an
empty-body /start on a keep-alive connection) and of a relay (a publisher's
event reaching a listener) while the attack goes on; and the daemon's
resident memory with 1,000 idle WebSocket clients and after they leave;
during a TLS key-update flood; with 300 and 1,000 clients that each pin
almost 1 MB of a message they never finish (and the daemon's resident memory
meanwhile); and how long the daemon takes to exit after SIGTERM while a
command is stuck.

The daemon starts as a service does (open-file soft limit 1,024). A sample
that fails or takes longer than the client's limit counts with the time it
took and is reported as failed.

Run as root:  unshare --net -- sh -c 'ip link set lo up &&
              /usr/bin/python3 bench/abuse_bench.py build/zq-configurator'
(after `cmake --build build --target zq-configurator zq-key-update-flood`).
`--only key-updates,pinned,stuck` runs those parts alone; `--helpers DIR` takes
the flooding client from DIR (to measure a binary built elsewhere).
"""

import argparse

import asyncio
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import abuse  # noqa: E402
from abuse import Background, WatchedDaemon, command_request  # noqa: E402
from daemon_fixtures import install_certificate, wait_for_port  # noqa: E402
from peers import Authority, trust  # noqa: E402
from sandbox import Sandbox  # noqa: E402

LIMIT = 10.0        # a well-behaved client's patience, seconds
MEASURE = 8.0       # seconds of samples per attack


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))] if ordered else float("nan")


class Samplers:
    """A well-behaved client and a relay pair, sampling until stopped."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.stopping = threading.Event()
        self.requests, self.relays = [], []
        self.failed = {"request": 0, "relay": 0}
        self.threads = [threading.Thread(target=self._requests, daemon=True),
                        threading.Thread(target=lambda: asyncio.run(self._relays()), daemon=True)]
        for t in self.threads:
            t.start()

    def _requests(self):
        conn = None
        while not self.stopping.is_set():
            started = time.monotonic()
            try:
                if conn is None:
                    conn = self.daemon.connection(timeout=LIMIT)
                conn.request("POST", "/start", body=b"")
                conn.getresponse().read()
            except Exception:  # noqa: BLE001  any failure is a failed sample
                self.failed["request"] += 1
                if conn is not None:
                    conn.close()
                conn = None
            self.requests.append(time.monotonic() - started)
            time.sleep(0.02)
        if conn is not None:
            conn.close()

    async def _relays(self):
        publisher = listener = None
        n = 0
        while not self.stopping.is_set():
            started = time.monotonic()
            try:
                if publisher is None:
                    publisher = await asyncio.wait_for(abuse.ws_connect(self.daemon.context), LIMIT)
                    listener = await asyncio.wait_for(abuse.ws_connect(self.daemon.context), LIMIT)
                    started = time.monotonic()
                n += 1
                await publisher.send(abuse.event(f"bench {n}"))
                await abuse.receive(listener, abuse.relayed(f"bench {n}"), LIMIT)
            except Exception:  # noqa: BLE001
                self.failed["relay"] += 1
                abuse.abandon(publisher)
                abuse.abandon(listener)
                publisher = listener = None
            self.relays.append(time.monotonic() - started)
            await asyncio.sleep(0.02)
        abuse.abandon(publisher)
        abuse.abandon(listener)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(LIMIT * 3)

    def report(self, name):
        def part(label, samples, failed):
            return (f"{label} p50 {percentile(samples, 50) * 1e3:8.1f} ms, p99 "
                    f"{percentile(samples, 99) * 1e3:8.1f} ms ({len(samples)} samples, {failed} failed)")
        print(f"{name:<34} {part('request', self.requests, self.failed['request'])}; "
              f"{part('relay', self.relays, self.failed['relay'])}", flush=True)


class Bench:
    def __init__(self, binary):
        self.pki = Authority(tempfile.mkdtemp(prefix="zq-bench-pki-"), "zq-bench-ca")
        self.box = Sandbox(binary)
        self.box.deploy_config()
        trust(self.box, self.pki)
        install_certificate(self.box, self.pki)
        self.daemon = None
        self.restart()

    def restart(self):
        if self.daemon is not None:
            self.daemon.kill()
        self.daemon = WatchedDaemon(self.box, self.pki)
        assert wait_for_port(limit=60) and self.daemon.alive(), "the daemon did not start"

    def during(self, name, begin, end, settle=1.0):
        """Samples while the attack that `begin` starts runs; `end` stops it."""
        handle = begin()
        time.sleep(settle)
        samplers = Samplers(self.daemon)
        time.sleep(MEASURE)
        samplers.stop()
        try:
            end(handle)
        except Exception as e:  # noqa: BLE001  reported, the bench goes on
            print(f"  ({name}: the attack ended with {e!r})")
        samplers.report(name)
        if not self.daemon.alive():
            print(f"  ({name}: the daemon died: {self.daemon.describe()[:200]})")
            self.restart()

    def close(self):
        self.daemon.kill()
        self.box.close()
        shutil.rmtree(self.pki.dir, ignore_errors=True)


def background(attack, *args, wait=None, **kwargs):
    def begin():
        handle = Background(attack, *args, **kwargs)
        if wait:
            handle.wait(*wait, 120)
        return handle
    return begin


def stop(handle):
    handle.stop()


def slow_commands(bench, count=32, seconds=10):
    def begin():
        (bench.box.log_dir / "slow-only").write_text("restart")
        bench.box.slow_services(seconds)
        callers = []
        for i in range(count):
            t = threading.Thread(target=lambda i=i: _quietly(bench.daemon.command, "/restart",
                                                             {"id": f"s{i}"}, timeout=60),
                                 daemon=True)
            t.start()
            callers.append(t)
        return callers

    def end(callers):
        (bench.box.log_dir / "slow").unlink(missing_ok=True)
    return begin, end


def pipelined(bench, count=1000):
    def begin():
        batch = b"".join(command_request("/restart", {"id": f"r{i}"}, close=i == count - 1)
                         for i in range(count))
        tls = bench.daemon.tls(timeout=120)
        reader = threading.Thread(target=lambda: (tls.sendall(batch), abuse.read_answers(tls, count)),
                                  daemon=True)
        reader.start()
        return tls

    def end(tls):
        tls.close()
    return begin, end


def _quietly(function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except Exception:  # noqa: BLE001  the bench only needs the load
        pass


def memory(bench, clients=1000, rounds=2):
    """Resident memory with `clients` idle WebSocket clients and after they
    leave, twice: memory that grows again in the second round was not freed."""
    def descriptors():
        return len(os.listdir(f"/proc/{bench.daemon.pid}/fd"))
    figures = [f"{bench.daemon.rss_mb():.1f} MB ({descriptors()} descriptors) before"]
    for round_ in range(1, rounds + 1):
        idle = Background(abuse.idle_websockets, bench.daemon.context, clients, "127.0.0.4")
        idle.wait("settled", 1, 180)
        time.sleep(2)
        during = bench.daemon.rss_mb()
        connected, refused, _ = idle.stop()
        time.sleep(3)
        figures.append(f"round {round_}: {during:.1f} MB with {connected} idle WebSocket clients "
                       f"({refused} refused), {bench.daemon.rss_mb():.1f} MB "
                       f"({descriptors()} descriptors) after they left")
    print("resident memory: " + "; ".join(figures), flush=True)


def key_updates(bench, helpers, flooders=4):
    """Clients that send key updates without pause, connecting again when cut off."""
    def begin():
        return abuse.key_update_flooders(bench.box.binary, flooders, MEASURE + 5, reconnect=True,
                                         helper_dir=helpers)

    def end(processes):
        lines = []
        for p in processes:
            p.kill()
            lines += p.communicate()[0].splitlines()
        closed = [int(line.split()[2]) for line in lines if line.startswith("closed after")]
        print(f"  ({len(lines)} flooding connections, {len(closed)} ended by the daemon, "
              f"at most {max(closed, default=0)} key updates on one)", flush=True)
    return begin, end


def pinned(bench, count, source="127.0.0.5"):
    """`count` clients that each pin almost 1 MB of an unfinished message;
    the daemon's resident memory once they all sent it."""
    figures = {}

    def begin():
        figures["before"] = bench.daemon.rss_mb()
        handle = Background(abuse.pinned_messages, bench.daemon.context, count, source)
        handle.wait("settled", 1, 300)
        time.sleep(1)
        figures["during"] = bench.daemon.rss_mb()
        return handle

    def end(handle):
        held, cut, refused = handle.stop()
        time.sleep(2)
        print(f"  resident memory {figures['before']:.1f} MB before, {figures['during']:.1f} MB "
              f"with {count} pinning clients ({cut} cut off, {refused} refused), "
              f"{bench.daemon.rss_mb():.1f} MB after", flush=True)
    return begin, end


def stuck_exit(bench, limit=120):
    """Seconds from SIGTERM to the daemon's exit while a command never ends."""
    bench.restart()
    (bench.box.log_dir / "slow-only").write_text("restart")
    bench.box.slow_services(3600)
    caller = threading.Thread(target=_quietly, args=(bench.daemon.command, "/restart",
                                                     {"id": "stuck"}), kwargs={"timeout": 600},
                              daemon=True)
    caller.start()
    deadline = time.monotonic() + 20
    while (not any("restart kovrin-stuck" in line for line in bench.box.services_log())
           and time.monotonic() < deadline):
        time.sleep(0.05)
    started = time.monotonic()
    bench.daemon.process.send_signal(signal.SIGTERM)
    try:
        status = bench.daemon.process.wait(limit)
        print(f"exit after SIGTERM with a stuck command: {time.monotonic() - started:.2f} s "
              f"(status {status})", flush=True)
    except Exception:  # noqa: BLE001  a daemon that waits for ever
        print(f"exit after SIGTERM with a stuck command: none within {limit} s", flush=True)
    (bench.box.log_dir / "slow").unlink(missing_ok=True)
    bench.restart()


def main():
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)  # writes to connections the daemon cut
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--only", default="", help="comma-separated parts: attacks, key-updates, "
                        "pinned, memory, stuck")
    parser.add_argument("--helpers", default=None, help="directory of zq-key-update-flood")
    args = parser.parse_args()
    parts = set(filter(None, args.only.split(","))) or {"attacks", "key-updates", "pinned",
                                                        "memory", "stuck"}
    abuse.raise_open_file_limit()
    bench = Bench(Path(args.binary).resolve())
    try:
        ctx = bench.daemon.context
        bench.during("no attack", lambda: None, lambda _: None, settle=0)
        if "key-updates" in parts:
            bench.during("4 key-update flooders", *key_updates(bench, args.helpers), settle=0.5)
        if "pinned" in parts:
            for count in (300, 1000):
                bench.during(f"{count:,} pinned 1 MB messages", *pinned(bench, count))
                bench.restart()
        if "stuck" in parts:
            stuck_exit(bench)
        if "attacks" not in parts:
            if "memory" in parts:
                memory(bench)
            bench.daemon.stop(signal.SIGTERM)
            return
        bench.during("8 unparsable 1 MB texts", background(abuse.blank_texts, ctx, 8, wait=("sent", 8)),
                     stop)
        bench.during("32 slow commands", *slow_commands(bench))
        bench.during("1,000 pipelined commands", *pipelined(bench))
        bench.during("1,100 idle connections, 1 address",
                     background(abuse.idle_websockets, ctx, 1100, "127.0.0.2", wait=("settled", 1)), stop)
        bench.during("300 slow-drip connections",
                     background(abuse.slow_drip, ctx, 300, "127.0.0.3", wait=("open", 300)), stop)
        bench.during("20 flooding publishers", background(abuse.flood, ctx, 20), stop, settle=0.5)
        bench.during("10,000 malformed texts", background(abuse.malformed_texts, ctx), stop, settle=0.2)
        bench.restart()
        memory(bench)
        bench.daemon.stop(signal.SIGTERM)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
