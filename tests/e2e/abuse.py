"""Hostile and heavy clients of the configurator daemon, shared by the abuse
tests and the abuse benchmark.

The daemon runs as a service manager starts it (open-file soft limit 1,024),
in its own process group, with its output read as it comes. Clients connect
from a chosen loopback address (the tests run in a private network namespace,
so 127.0.0.2 and others are other sources). Attacks are coroutines that run on
their own event loop in a thread until they are stopped, so that the test
itself can act as a well-behaved client meanwhile.
"""

import asyncio
import collections
import http.client
import json
import os
import resource
import select
import signal
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

from daemon_fixtures import PORT, request_once

HOST = "127.0.0.1"
URL = f"wss://{HOST}:{PORT}/"
SERVICE_SOFT_FILES = 1024
INTRO = 6  # texts the daemon sends to every new WebSocket client
BUSY = {"done": False,
        "message": "The daemon is busy: too many commands are waiting; try again later"}
EMPTY = {"done": False, "message": "Empty request"}


def raise_open_file_limit():
    """Lets this process hold as many sockets as its hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def wait_until(predicate, limit, step=0.05):
    """Waits up to `limit` seconds for `predicate()`; its last value."""
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


class WatchedDaemon:
    """`zq-configurator run` in a sandbox, started with the open-file soft
    limit of a service; its output is kept as it comes."""

    def __init__(self, sandbox, authority, env=None, soft_files=SERVICE_SOFT_FILES):
        self.sandbox = sandbox
        self.context = ssl.create_default_context(cafile=str(authority.cert))
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        argv = ["prlimit", f"--nofile={min(soft_files, hard)}:{hard}", sandbox.binary, "run"]
        self.process = sandbox.popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.pid = self.process.pid
        self._output = bytearray()
        self._guard = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            with self._guard:
                self._output += chunk

    def mark(self):
        with self._guard:
            return len(self._output)

    def output(self, since=0):
        with self._guard:
            return bytes(self._output[since:])

    def alive(self):
        return self.process.poll() is None

    def rss_mb(self):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def file_limits(self):
        """(soft, hard) limit of open files of the running daemon."""
        with open(f"/proc/{self.pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        raise AssertionError("no open-file limit in /proc/%d/limits" % self.pid)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig` and waits for the end; the exit status."""
        if self.alive():
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout)
        finally:
            self.kill()
        return self.process.returncode

    def kill(self):
        """Ends the daemon and every process it started (its process group)."""
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self._reader.join(10)
        self.process.stdout.close()

    def describe(self):
        """What went wrong, for assertion messages: the end and the last output."""
        state = "running" if self.alive() else f"ended with status {self.process.returncode}"
        return f"daemon {state}; last output:\n" + self.output()[-3000:].decode(errors="replace")

    # --- well-behaved requests ------------------------------------------
    def connection(self, source=HOST, timeout=60):
        return http.client.HTTPSConnection(HOST, PORT, context=self.context, timeout=timeout,
                                           source_address=(source, 0))

    def post(self, path, body, method="POST", source=HOST, timeout=60):
        """One request on a new connection: (status, headers, body bytes)."""
        return request_once(self.connection(source, timeout), path, body, method)

    def command(self, path, body, source=HOST, timeout=60):
        """A remote command that must be answered with 200 and JSON: the document."""
        status, headers, payload = self.post(path, body, source=source, timeout=timeout)
        assert status == 200 and headers.get("Content-Type") == "application/json", \
            (status, headers, payload)
        return json.loads(payload)

    def serves(self, timeout=20):
        """An empty-body command on a new connection gets its fixed answer."""
        return self.command("/start", "", timeout=timeout) == EMPTY

    def tls(self, source=HOST, timeout=60):
        raw = socket.create_connection((HOST, PORT), timeout=timeout, source_address=(source, 0))
        return self.context.wrap_socket(raw, server_hostname="localhost")


# --- raw HTTP --------------------------------------------------------------
def request(method, path, body=b"", close=False, headers=()):
    """The bytes of one HTTP/1.1 request."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1", "Host: localhost", *headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def command_request(path, document, close=False):
    return request("POST", path, json.dumps(document, separators=(",", ":")), close=close)


class Answers:
    """HTTP answers (each with Content-Length) parsed from bytes as they come:
    `done` holds (status, body bytes) in order."""

    def __init__(self):
        self.done, self.data = [], b""

    def feed(self, chunk):
        self.data += chunk
        while True:
            end = self.data.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.data[:end].decode("latin-1").split("\r\n")
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(self.data) < end + 4 + length:
                return
            self.done.append((int(head[0].split()[1]), self.data[end + 4:end + 4 + length]))
            self.data = self.data[end + 4 + length:]


def read_answers(sock, limit=None):
    """Reads answers until `limit` came or the connection ends: a list of
    (status, body bytes)."""
    answers = Answers()
    while limit is None or len(answers.done) < limit:
        try:
            chunk = sock.recv(1 << 16)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            break
        if not chunk:
            break
        answers.feed(chunk)
    return answers.done


def send_reading_answers(sock, data, limit, timeout=120):
    """Sends `data` on a TLS socket while reading the answers it gets, until
    `limit` came, the connection ends or `timeout` seconds passed: a list of
    (status, body bytes). One thread does both, since a TLS connection must
    not be read and written by two threads at once."""
    answers, rest = Answers(), memoryview(data)
    deadline = time.monotonic() + timeout
    sock.setblocking(False)
    waiting = (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError)
    while len(answers.done) < limit and time.monotonic() < deadline:
        moved = False
        if rest:
            try:
                sent = sock.send(rest[:16384])
                rest, moved = rest[sent:], sent > 0
            except waiting:
                pass
            except (ConnectionError, ssl.SSLError):
                rest = rest[:0]  # the daemon ended the connection: read what it answered
        try:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            answers.feed(chunk)
            moved = True
        except waiting:
            pass
        except (ConnectionError, ssl.SSLError):
            break
        if not moved:
            select.select([sock], [sock] if rest else [], [], 0.5)
    return answers.done


# --- WebSocket clients -----------------------------------------------------
def event(payload, kind=77):
    """A bus event as a client publishes it (no instance, no source)."""
    return f"#{kind}\x1c\x1c{payload}\x1c"


def relayed(payload, kind=77):
    """The same event as the daemon relays it."""
    return f"#{kind}\x1cconfigurator\x1c{payload}\x1c"


async def ws_connect(context, source=HOST, **options):
    """A WebSocket client that has read the daemon's greeting."""
    import websockets
    settings = dict(ssl=context, local_addr=(source, 0), max_size=None, open_timeout=30,
                    ping_interval=None, close_timeout=5, compression=None)
    settings.update(options)
    ws = await websockets.connect(URL, **settings)
    for _ in range(INTRO):
        await asyncio.wait_for(ws.recv(), 30)
    return ws


def abandon(ws):
    """Drops a client's connection without a closing handshake."""
    if ws is not None and ws.transport is not None:
        ws.transport.abort()


async def receive(ws, text, limit):
    """Reads until `text` comes (other texts are skipped); raises on a time-out."""
    async def wait():
        while await ws.recv() != text:
            pass
    await asyncio.wait_for(wait(), limit)


async def relay_once(context, payload, limit=20):
    """A fresh publisher's event reaches a fresh listener; the seconds it took
    from the publisher's send."""
    publisher = await asyncio.wait_for(ws_connect(context), limit)
    listener = await asyncio.wait_for(ws_connect(context), limit)
    try:
        started = time.monotonic()
        await publisher.send(event(payload))
        await receive(listener, relayed(payload), limit)
        return time.monotonic() - started
    finally:
        abandon(publisher)
        abandon(listener)


def relay(context, payload, limit=20):
    return asyncio.run(relay_once(context, payload, limit))


def client_hello(context):
    """The first flight of a TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    connection = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        connection.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


# --- attacks -----------------------------------------------------------------
class Background:
    """Runs `attack(stop, progress, *args)` on its own event loop in a thread.
    `progress` is a Counter the attack updates; `stop()` sets the stop event,
    waits for the attack to end and returns its result."""

    def __init__(self, attack, *args, **kwargs):
        self.progress = collections.Counter()
        self.result = None
        self.error = None
        self._loop = asyncio.new_event_loop()
        self._stop = None
        started = threading.Event()

        async def run():
            self._stop = asyncio.Event()
            started.set()
            return await attack(self._stop, self.progress, *args, **kwargs)

        def main():
            asyncio.set_event_loop(self._loop)
            try:
                self.result = self._loop.run_until_complete(run())
            except BaseException as e:  # handed to the test by stop()
                self.error = e
            finally:
                started.set()
                # The clients' own closing tasks end here, not when the loop is gone.
                pending = asyncio.all_tasks(self._loop)
                for task in pending:
                    task.cancel()
                self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
                self._loop.close()

        self._thread = threading.Thread(target=main, daemon=True)
        self._thread.start()
        started.wait()

    def running(self):
        return self._thread.is_alive()

    def wait(self, key, count, limit):
        """Waits until progress[key] reaches `count` (or the attack ended)."""
        return wait_until(lambda: self.progress[key] >= count or not self.running(), limit)

    def stop(self, limit=90):
        if self.running():
            try:
                self._loop.call_soon_threadsafe(self._stop.set)
            except RuntimeError:
                pass  # the loop has just ended
        self._thread.join(limit)
        if self._thread.is_alive():
            raise TimeoutError("the attack did not end")
        if self.error is not None:
            raise self.error
        return self.result


async def blank_texts(stop, progress, context, clients=8, size=1_000_000):
    """Clients that each send "#" and `size` blanks (a text that cannot be
    parsed) and then stay connected."""
    async def one():
        ws = await ws_connect(context)
        try:
            await ws.send("#" + " " * size)
            progress["sent"] += 1
            await stop.wait()
        finally:
            abandon(ws)
    await asyncio.gather(*(one() for _ in range(clients)))


CONNECT_FAILURES = (OSError, EOFError, asyncio.TimeoutError, ssl.SSLError)


async def connect_counted(context, source, progress):
    """A WebSocket client from `source`, or None with the refusal counted."""
    import websockets
    try:
        return await ws_connect(context, source)
    except CONNECT_FAILURES + (websockets.WebSocketException,):
        progress["refused"] += 1
        return None


async def idle_websockets(stop, progress, context, count, source, concurrency=128):
    """`count` WebSocket clients from `source` that connect and then stay
    silent. Returns (connected, refused, still open at the stop)."""
    gate = asyncio.Semaphore(concurrency)
    clients = []

    async def one():
        async with gate:
            ws = await connect_counted(context, source, progress)
            if ws is None:
                return
        clients.append(ws)
        progress["connected"] += 1

    await asyncio.gather(*(one() for _ in range(count)))
    progress["settled"] = 1
    await stop.wait()
    still_open = sum(1 for ws in clients if ws.open)
    for ws in clients:
        abandon(ws)
    return progress["connected"], progress["refused"], still_open


async def slow_drip(stop, progress, context, count, source, interval=2.0):
    """`count` connections from `source` that send one byte every `interval`
    seconds: half drip a TLS client hello, half complete the handshake and drip
    a request head. Returns the lifetime of each connection that the daemon
    ended (seconds) and the number it had not ended at the stop."""
    loop = asyncio.get_running_loop()
    lifetimes, unended = [], 0

    async def one(index):
        nonlocal unended
        if index % 2:
            reader, writer = await asyncio.open_connection(HOST, PORT, local_addr=(source, 0))
            drip = client_hello(context)
        else:
            reader, writer = await asyncio.open_connection(
                HOST, PORT, local_addr=(source, 0), ssl=context, server_hostname="localhost")
            drip = b"POST /start HTTP/1.1\r\nHost: localhost\r\nX-Drip: " + b"a" * 100_000
        opened = loop.time()
        progress["open"] += 1
        ended = asyncio.ensure_future(reader.read())
        try:
            for byte in drip:
                writer.write(bytes([byte]))
                done, _ = await asyncio.wait([ended, asyncio.ensure_future(stop.wait())],
                                             timeout=interval, return_when=asyncio.FIRST_COMPLETED)
                if ended.done():
                    lifetimes.append(loop.time() - opened)
                    progress["ended"] += 1
                    return
                if stop.is_set():
                    unended += 1
                    return
        except (ConnectionError, ssl.SSLError):
            lifetimes.append(loop.time() - opened)
            progress["ended"] += 1
        finally:
            ended.cancel()
            writer.transport.abort()

    await asyncio.gather(*(one(i) for i in range(count)))
    return lifetimes, unended


async def flood(stop, progress, context, publishers=20, size=4096):
    """Publishers that send events as fast as they can and read nothing.
    Returns how many events each sent before its session ended (None when it
    was still open at the stop)."""
    import websockets
    filler = "x" * size

    async def one(index):
        # max_queue=1: once one text waits unread, nothing more is read.
        ws = await ws_connect(context, max_queue=1, write_limit=1 << 20)
        sent = 0
        try:
            while True:
                await ws.send(event(f"flood {index} {sent} {filler}"))
                sent += 1
                progress["sent"] += 1
                await asyncio.sleep(0)  # a send that need not wait does not yield
        except (websockets.ConnectionClosed, ConnectionError):
            progress["lost"] += 1
            return sent
        finally:
            abandon(ws)

    publishing = [asyncio.ensure_future(one(i)) for i in range(publishers)]
    ending = asyncio.ensure_future(stop.wait())
    while not ending.done() and not all(task.done() for task in publishing):
        await asyncio.wait(publishing + [ending], return_when=asyncio.FIRST_COMPLETED)
    results = []
    for task in publishing:
        if not task.done():
            task.cancel()
    done = await asyncio.gather(*publishing, return_exceptions=True)
    for value in done:
        if isinstance(value, asyncio.CancelledError):
            results.append(None)
        elif isinstance(value, BaseException):
            raise value
        else:
            results.append(value)
    ending.cancel()
    return results


LIMIT = 1024 * 1024  # the largest text the daemon reads
MALFORMED = [
    "", "#", "@", "#77", "@77", "#77\x1c", "#77\x1c\x1c", "#x\x1c\x1c\x1c", "@x\x1cdata",
    "# \x1c\x1c\x1c", "#-\x1c\x1c\x1c", "#99999999999999999999\x1c\x1c\x1c",
    "@99999999999999999999\x1cdata", "@ \x1c", "#77\x00\x1c\x1c",
    "#1\x1ci\x1ca\x1fb\x1fc\x1fd\x1fe\x1fseven\x1c",
    "#1\x1ci\x1ca\x1fb\x1fc\x1fd\x1fe\x1f99999999999999\x1c",
    "@1\x1cseven\x1fi\x1fv\x1fu\x1fp", "@1\x1c99999999999999\x1fi",
    "#1\x1c\x1c" + "\x1f" * 5000 + "\x1c", "@1\x1c" + "\x1f" * 5000,
    "#" + "\x1c" * 10000, "@" + "\x1c" * 10000, "#" + "9" * 5000, "@" + "9" * 5000,
    "#7" + "\x1f" * 20000, "\x1c\x1c\x1c", "\u00e9#\x1c\x1c\x1c",
]
OVERSIZED = "#77\x1c\x1c" + "x" * LIMIT + "\x1c"


async def malformed_texts(stop, progress, context, total=10_000, clients=4):
    """Each of `clients` clients first sends one text over the size limit and
    waits for its session to end, then sends its share of `total` malformed
    texts, connecting again whenever its session ends. Returns the close
    codes of the over-limit sessions."""
    import websockets
    codes = []

    async def one():
        ws = await ws_connect(context, max_queue=None)
        try:
            await ws.send(OVERSIZED)
            await asyncio.wait_for(ws.wait_closed(), 30)
            codes.append(ws.close_code)
        finally:
            abandon(ws)
        ws = await ws_connect(context, max_queue=None)
        try:
            for i in range(total // clients):
                if stop.is_set():
                    return
                try:
                    await ws.send(MALFORMED[i % len(MALFORMED)])
                except websockets.ConnectionClosed:
                    abandon(ws)
                    ws = await ws_connect(context, max_queue=None)
                    progress["reconnected"] += 1
                progress["sent"] += 1
        finally:
            abandon(ws)

    await asyncio.gather(*(one() for _ in range(clients)))
    return codes


KEY_UPDATE_FLOOD = "zq-key-update-flood"  # built next to the daemon's binary


def key_update_flooders(binary, count, seconds, reconnect=False, helper_dir=None):
    """`count` processes that each send TLS key updates to the daemon without
    pause for up to `seconds` (connecting again when cut off, if asked). Each
    prints a line per connection: "closed after N key updates" when the daemon
    ended it, "open after N ..." when the time ran out. The helper is looked for
    in `helper_dir` if given."""
    helper = Path(helper_dir or Path(binary).resolve().parent) / KEY_UPDATE_FLOOD
    if not helper.exists():
        raise AssertionError(f"{helper} is missing: build the target {KEY_UPDATE_FLOOD}")
    argv = [str(helper), HOST, str(PORT), str(seconds)] + (["--reconnect"] if reconnect else [])
    return [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for _ in range(count)]


async def pinned_messages(stop, progress, context, count, source, size=LIMIT - 1024,
                          concurrency=64):
    """`count` clients from `source` that each send all of a `size`-byte text
    but its end (a fragment without FIN) and then wait, answering pings, so
    that the daemon holds what came. Returns (pinned, cut off by the daemon
    before the stop, refused at connect)."""
    gate = asyncio.Semaphore(concurrency)
    clients = []

    async def one():
        async with gate:
            ws = await connect_counted(context, source, progress)
            if ws is None:
                return
            clients.append(ws)
            sent = asyncio.Event()

            async def parts():
                yield "#" + "x" * (size - 1)
                sent.set()
                await stop.wait()

            sending = asyncio.ensure_future(ws.send(parts()))
            waiting = asyncio.ensure_future(sent.wait())
            await asyncio.wait([sending, waiting], return_when=asyncio.FIRST_COMPLETED)
            waiting.cancel()
        progress["pinned"] += 1
        closed = asyncio.ensure_future(ws.wait_closed())
        stopping = asyncio.ensure_future(stop.wait())
        await asyncio.wait([closed, stopping], return_when=asyncio.FIRST_COMPLETED)
        if closed.done() and not stop.is_set():
            progress["cut"] += 1
        stopping.cancel()
        closed.cancel()
        sending.cancel()
        if sending.done() and not sending.cancelled():
            sending.exception()  # the daemon's end of the connection, seen

    tasks = [asyncio.ensure_future(one()) for _ in range(count)]
    settle = asyncio.ensure_future(asyncio.gather(*tasks, return_exceptions=True))
    # Settled once every client has pinned its part, been refused or cut off.
    while not stop.is_set():
        if progress["pinned"] + progress["refused"] >= count:
            progress["settled"] = 1
        await asyncio.sleep(0.1)
    await settle
    for ws in clients:
        abandon(ws)
    return progress["pinned"], progress["cut"], progress["refused"]
