"""The daemon under hostile and heavy traffic: clients that crash, stall or
starve it, exhaust its descriptors or memory, send what cannot be parsed, or
ask for what must be refused. Each test asserts behaviour (alive, served,
answered, refused, bounded), never how fast."""

import asyncio
import json
import re
import signal
import ssl
import subprocess
import threading
import time

import pytest

import abuse
from abuse import (BUSY, EMPTY, Background, WatchedDaemon, command_request, read_answers, request,
                   send_reading_answers, wait_until)
from daemon_fixtures import install_certificate, wait_for_port
from peer_fixtures import authority, leaf, peers, trusted  # noqa: F401  (fixtures)
from peers import Authority, Reply, trust
from sandbox import Sandbox, root_available

ATTACKER = "127.0.0.2"     # a second source address on loopback
DRIPPER = "127.0.0.3"
PER_ADDRESS = 1024         # connections the daemon keeps from one address
REGISTRATION_FAILED = {"done": False, "message": "Can't register created instance on dashboard"}


@pytest.fixture(scope="module", autouse=True)
def many_sockets():
    abuse.raise_open_file_limit()


class SharedDaemon:
    """One daemon for the cases that each leave it as it was, in a sandbox
    where an instance "e1" exists. It listens on the daemon's fixed port, so
    it is stopped while a test runs a daemon of its own."""
    running = None

    def __init__(self, binary, authority):
        self.authority = authority
        self.sandbox = Sandbox(binary)
        self.sandbox.deploy_config()
        trust(self.sandbox, authority)
        install_certificate(self.sandbox, authority)
        self.sandbox.add_instance("e1", {"app": 2, "comment": "", "id": "e1", "port": 45011,
                                         "unit_id": 1})
        self.daemon = None

    def get(self):
        if self.daemon is None or not self.daemon.alive():
            SharedDaemon.pause()
            self.daemon = listening(WatchedDaemon(self.sandbox, self.authority))
            SharedDaemon.running = self
        return self.daemon

    @staticmethod
    def pause():
        holder = SharedDaemon.running
        if holder is not None and holder.daemon is not None:
            holder.daemon.kill()
            holder.daemon = None
        SharedDaemon.running = None

    def close(self):
        if SharedDaemon.running is self:
            SharedDaemon.pause()
        self.sandbox.close()


def listening(d):
    """`d` once it listens (it is the one listening: it still runs)."""
    if not wait_for_port() or not d.alive():
        d.kill()
        pytest.fail("the daemon did not listen:\n" + d.describe())
    return d


@pytest.fixture
def start(trusted, authority):
    """Starts the daemon in the test's sandbox (optionally with more
    environment); everything it started is killed at the end."""
    started = []

    def make(env=None):
        SharedDaemon.pause()
        install_certificate(trusted, authority)
        d = WatchedDaemon(trusted, authority, env=env)
        started.append(d)
        return listening(d)

    yield make
    for d in started:
        d.kill()


@pytest.fixture
def daemon(start):
    return start()


@pytest.fixture(scope="module")
def shared_daemon(binary, authority):
    if not root_available():
        pytest.skip("the sandbox needs root (private mount namespaces with overlays)")
    holder = SharedDaemon(binary, authority)
    yield holder
    holder.close()


@pytest.fixture
def shared(shared_daemon):
    return shared_daemon.get()


def core(ident, port=45001, unit=0, dashboard="localhost:1"):
    return {"app": "core", "id": ident, "port": port, "unit": unit, "comment": "", "user": "",
            "password": "", "dashboard": dashboard}


def delayed(seconds):
    reply = Reply.json({"done": True})
    reply.delay = seconds
    return reply


def slow_only(sandbox, word, seconds):
    """Makes only the service commands with `word` take `seconds`."""
    (sandbox.log_dir / "slow-only").write_text(word)
    sandbox.slow_services(seconds)


def in_thread(function, *args, **kwargs):
    """Runs `function` in a thread; the holder's "value" or "error" is set when it ends."""
    holder = {}

    def run():
        try:
            holder["value"] = function(*args, **kwargs)
        except Exception as e:  # reported by the test
            holder["error"] = repr(e)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    holder["thread"] = thread
    return holder


def outcome(holder, limit):
    holder["thread"].join(limit)
    return holder.get("value", holder.get("error", "no answer in time"))


def probes(d, tag):
    """What a well-behaved client gets meanwhile: (request answered, relay done)."""
    try:
        served = d.serves(timeout=20)
    except Exception as e:  # reported in the assertion
        served = repr(e)
    try:
        relayed = abuse.relay(d.context, f"probe {tag}", limit=20) is not None
    except Exception as e:  # timeouts and the client library's own errors
        relayed = repr(e)
    return served, relayed


def test_open_file_soft_limit_is_raised_to_the_hard_limit(daemon):
    soft, hard = daemon.file_limits()
    assert soft == hard, f"open files: soft {soft}, hard {hard}"


def test_pipelined_creates_on_closed_connections_leave_the_daemon_alive(daemon, peers):
    dashboard = peers(delayed(2))
    for i in range(6):
        tls = daemon.tls()
        tls.sendall(command_request("/create", core(f"p{i}a", 45100 + i, dashboard=dashboard.address)) +
                    command_request("/create", core(f"p{i}b", 45200 + i, dashboard=dashboard.address)))
        time.sleep(0.2)
        tls.close()
    wait_until(lambda: len(dashboard.requests) >= 6, 30)
    time.sleep(6)  # the slow registrations end, and any second round after them
    assert daemon.alive(), daemon.describe()
    assert daemon.serves(), daemon.describe()


def test_unparsable_texts_do_not_stall_other_clients(daemon):
    before = daemon.mark()
    attack = Background(abuse.blank_texts, daemon.context, clients=8)
    try:
        assert attack.wait("sent", 8, 60)
        wait_until(lambda: daemon.mark() > before, 20)  # the daemon has begun reporting them
        served, relayed = probes(daemon, "blanks")
        assert (served, relayed) == (True, True), daemon.describe()
        assert daemon.alive()
    finally:
        attack.stop()


HOSTILE_VERSION = "v1\x1b[2J\x1b]0;owned\x07\rFORGED LOG LINE"


def handshake(version, ident="probe"):
    """A bus handshake (type 1) as a client sends it."""
    return f"#1\x1c{ident}\x1c{ident}\x1f{version}\x1fdev\x1fos\x1fnote\x1f0\x1c"


def plain(output):
    """The output without the daemon's colours and line wrapping."""
    return re.sub(rb"\n *", b"", re.sub(rb"\x1b\[[0-9;]*m", b"", output))


def test_client_text_in_log_lines_is_escaped_and_cut(daemon):
    async def script():
        ws = await abuse.ws_connect(daemon.context)
        marks = []
        try:
            for text in (handshake(HOSTILE_VERSION), handshake("Q" * 5000)):
                marks.append(daemon.mark())
                await ws.send(text)
                # The answer to a handshake comes after its log line.
                await asyncio.wait_for(ws.recv(), 30)
                wait_until(lambda: b"probe" in daemon.output(marks[-1]), 10)
            marks.append(daemon.mark())
            await ws.send("#" + "Q" * 1_000_000)  # no separator: refused, and reported
        finally:
            abuse.abandon(ws)
        return marks

    escaped, long_version, long_text = asyncio.run(script())
    out = daemon.output(escaped)[:long_version - escaped]
    assert b"\x1b[2J" not in out and b"\x1b]0;" not in out and b"\rFORGED" not in out, out
    assert not re.search(rb"\n[ \x1b\[0-9;m]*FORGED", out), out  # no line of the client's
    assert b"\\x1b[2J" in out and re.search(rb"\\x0[dD]FORGED", out), out
    wait_until(lambda: b"STACKTRACE" in daemon.output(long_text) or
               b"...(cut)" in plain(daemon.output(long_text)), 60)
    time.sleep(0.5)  # the rest of the report
    for mark in (long_version, long_text):
        out = plain(daemon.output(mark))
        assert 0 < out.count(b"Q") <= 1024, f"{out.count(b'Q')} bytes of client text logged"
        assert b"...(cut)" in out
    assert daemon.alive()


def test_binary_frame_is_not_relayed_and_ends_its_session(daemon):
    async def script():
        sender = await abuse.ws_connect(daemon.context)
        bystander = await abuse.ws_connect(daemon.context)
        publisher = await abuse.ws_connect(daemon.context)
        try:
            await sender.send(b"#7\x1c\x1c\xff\xfe")
            await asyncio.wait_for(sender.wait_closed(), 20)
            await publisher.send(abuse.event("after"))
            first = await asyncio.wait_for(bystander.recv(), 20)
            return sender.close_code, first, bystander.open
        finally:
            for ws in (sender, bystander, publisher):
                abuse.abandon(ws)

    code, first, still_open = asyncio.run(script())
    assert code == 1003
    assert first == abuse.relayed("after") and still_open


def test_slow_commands_answer_every_caller(daemon, peers):
    box = daemon.sandbox
    slow_only(box, "restart", 32)  # longer than the 30 s limits of idle connections
    dashboard = peers(Reply(hang=True))  # the daemon's client gives up after 30 s
    restarts = [in_thread(daemon.command, "/restart", {"id": f"s{i}"}, timeout=150)
                for i in range(6)]
    creates = [in_thread(daemon.command, "/create", core(f"c{i}", 45001 + i, dashboard=dashboard.address),
                         timeout=150) for i in range(2)]
    wait_until(lambda: len(dashboard.requests) >= 2 and
               sum("restart" in line for line in box.services_log()) >= 6, 30)
    status, _, body = daemon.post("/nothing", "", method="GET", timeout=20)
    assert (status, body) == (404, b"File /nothing is not found on this server")
    assert probes(daemon, "slow") == (True, True)
    assert [outcome(h, 150) for h in restarts] == [{"done": True}] * 6
    assert [outcome(h, 150) for h in creates] == [REGISTRATION_FAILED] * 2


def test_pipelined_create_then_stop_run_in_order(daemon, peers):
    box = daemon.sandbox
    dashboard = peers(delayed(2))
    tls = daemon.tls()
    tls.sendall(command_request("/create", core("c7", dashboard=dashboard.address)) +
                command_request("/stop", {"id": "c7"}, close=True))
    assert wait_until(lambda: dashboard.requests, 20)
    # The create waits for its registration: the stop has not begun.
    assert "systemctl stop kovrin-c7" not in box.services_log()
    answers = read_answers(tls, 2)
    assert answers == [(200, b'{"done":true}')] * 2
    log = box.services_log()
    assert log.index("systemctl daemon-reload") < log.index("systemctl stop kovrin-c7")


def test_a_thousand_pipelined_commands_are_answered_in_order(start):
    d = start(env={"ZQ_COUNT_RUNNING": "1"})
    box = d.sandbox
    probe = {i for i in range(1000) if i % 50 == 49}
    batch = b"".join(request("GET", f"/probe-{i}", close=i == 999) if i in probe else
                     command_request("/restart", {"id": f"r{i}"}, close=i == 999)
                     for i in range(1000))
    answers = send_reading_answers(d.tls(), batch, 1000)
    assert len(answers) == 1000, d.describe()
    ran = 0
    for i, (status, body) in enumerate(answers):
        if i in probe:
            assert (status, body) == (404, f"File /probe-{i} is not found on this server".encode())
        elif status == 200:
            assert body == b'{"done":true}'
            ran += 1
        else:
            assert (status, json.loads(body)) == (503, BUSY)
    restarted = [int(line.rsplit("-r", 1)[1]) for line in box.sudo_log() if "restart" in line]
    assert len(restarted) == ran and restarted == sorted(restarted)
    most = int((box.log_dir / "most-running").read_text())
    assert most <= 16, f"{most} commands ran at the same time"


def test_waiting_commands_are_bounded_and_others_are_answered_at_once(daemon):
    box = daemon.sandbox
    slow_only(box, "restart", 3)
    arrivals = []
    guard = threading.Lock()

    def call(i):
        status, _, body = daemon.post("/restart", {"id": f"w{i}"}, timeout=180)
        with guard:
            arrivals.append((status, json.loads(body)))
    callers = [in_thread(call, i) for i in range(120)]
    wait_until(lambda: sum("restart" in line for line in box.services_log()) >= 8, 20)
    time.sleep(1)  # every caller has sent its command
    # Not behind the waiting commands: a request that runs none is answered at once.
    try:
        status, _, body = daemon.post("/nothing", "", method="GET", timeout=10)
        answered = daemon.command("/start", "", timeout=10) == EMPTY
    except OSError as e:
        status, body, answered = repr(e), b"", False
    assert (status, body, answered) == (404, b"File /nothing is not found on this server", True)
    for h in callers:
        outcome(h, 180)
    assert len(arrivals) == 120, [h.get("error") for h in callers if "error" in h][:3]
    assert all(a in ((200, {"done": True}), (503, BUSY)) for a in arrivals), arrivals
    busy = [k for k, a in enumerate(arrivals) if a[0] == 503]
    done = [k for k, a in enumerate(arrivals) if a[0] == 200]
    # Refused at once: the first refusal comes while the commands still run.
    assert busy and done and busy[0] < done[0]
    assert sum("restart" in line for line in box.services_log()) == len(done)


def test_idle_connections_from_one_address_leave_room_for_others(daemon, peers):
    dashboard = peers()
    attack = Background(abuse.idle_websockets, daemon.context, 1100, ATTACKER)
    try:
        assert attack.wait("settled", 1, 180)
        assert daemon.command("/start", "", timeout=30) == EMPTY, daemon.describe()
        assert daemon.command("/create", core("i1", dashboard=dashboard.address),
                              timeout=60) == {"done": True}
    finally:
        connected, refused, still_open = attack.stop()
    assert connected + refused == 1100
    assert 1000 <= connected <= PER_ADDRESS and still_open == connected


def test_slow_drip_connections_are_cut_and_others_served(daemon):
    attack = Background(abuse.slow_drip, daemon.context, 300, DRIPPER, interval=2.0)
    try:
        assert attack.wait("open", 300, 60)
        end = time.monotonic() + 75
        rounds = []
        while attack.progress["ended"] < 300 and time.monotonic() < end:
            rounds.append(probes(daemon, f"drip {len(rounds)}"))
            time.sleep(2)
    finally:
        lifetimes, unended = attack.stop()
    assert rounds and all(r == (True, True) for r in rounds), rounds
    # The time limit of a handshake or request head does not restart with each byte.
    assert unended == 0 and len(lifetimes) == 300


def test_flooding_publishers_lose_their_sessions_and_memory_stays_bounded(daemon):
    attack = Background(abuse.flood, daemon.context, publishers=20)
    most = 0.0
    try:
        end = time.monotonic() + 60
        while attack.progress["lost"] < 20 and attack.running() and time.monotonic() < end:
            most = max(most, daemon.rss_mb())
            time.sleep(0.2)
    finally:
        sent = attack.stop()
    assert daemon.alive(), daemon.describe()
    assert None not in sent, f"{sent.count(None)} publishers still connected"
    assert most < 400, f"the daemon grew to {most:.0f} MB"
    assert probes(daemon, "after flood") == (True, True)


def test_key_update_flood_is_cut_off_and_others_are_served(daemon):
    flooders = abuse.key_update_flooders(daemon.sandbox.binary, 4, seconds=30)
    try:
        served = probes(daemon, "key updates")
    finally:
        reports = [p.communicate(timeout=90)[0] for p in flooders]
    assert served == (True, True), (served, daemon.describe())
    # Each flooder's connection was ended by the daemon, not by its own time limit.
    assert all(r.startswith("closed after ") for r in reports), reports
    log = plain(daemon.output()).decode(errors="replace")
    assert log.count("A TLS client at 127.0.0.1 asked for more than 4 key updates within 1 s: "
                     "connection closed") == 4, log[-2000:]
    assert daemon.alive() and daemon.serves()


PINNED = 48  # clients that each pin almost 1 MB: more than the daemon's budget


def test_partly_sent_messages_are_bounded_in_total(daemon):
    pinned = Background(abuse.pinned_messages, daemon.context, PINNED, ATTACKER)
    pinned.wait("settled", 1, 180)
    served = probes(daemon, "pinned")
    held, cut, refused = pinned.stop()
    assert served == (True, True), (served, daemon.describe())
    assert refused == 0 and held == PINNED, (held, cut, refused)
    # 32 MiB hold about 33 such parts: the newest clients lost their connections.
    assert PINNED - 34 <= cut < PINNED, (held, cut, refused)
    log = plain(daemon.output()).decode(errors="replace")
    # Every cut the clients saw is logged once; a close that the daemon has
    # logged may still be on its way to its client when the attack stops.
    logged = log.count("holds part of a message while the memory for such messages is short")
    assert cut <= logged < PINNED, (held, cut, logged)
    assert daemon.alive() and daemon.serves()


def test_malformed_texts_leave_the_relay_working(shared):
    attack = Background(abuse.malformed_texts, shared.context, total=10_000, clients=4)
    assert wait_until(lambda: not attack.running(), 180)
    codes = attack.stop()
    assert codes == [1009] * 4  # a text over the size limit ends its session
    assert shared.alive(), shared.describe()
    assert probes(shared, "after malformed") == (True, True)


NESTED = "[" * 100_000 + "]" * 100_000
SHALLOWER = '{"id":' + "[" * 30_000 + "]" * 30_000 + "}"  # under the body limit


@pytest.mark.parametrize("raw,allowed", [
    (request("POST", "/start", "", headers=["X-Big: " + "a" * 100_000]), {431}),
    (request("POST", "/start", "", headers=[f"X-H{i}: v" for i in range(10_000)]), {431}),
    (request("POST", "/create", NESTED), {413}),
    (request("POST", "/start", SHALLOWER), {200}),
], ids=["long header", "many headers", "deep JSON over the body limit", "deep JSON"])
def test_oversized_and_deep_requests(shared, raw, allowed):
    tls = shared.tls(timeout=30)
    try:
        tls.sendall(raw + request("GET", "/after", close=True))
    except (ConnectionError, ssl.SSLError):
        pass  # closed while the request was still being sent
    answers = read_answers(tls, 1)
    tls.close()
    if answers:  # an answer, else the connection was closed
        status, body = answers[0]
        assert status in allowed, answers
        if status != 431:
            assert json.loads(body)["done"] is False
    assert shared.alive() and shared.serves(), shared.describe()


PORT_RANGE = "1 to 65535"
LONG_ID = "a" + "\u00e9" * 40  # byte 64 falls inside a character
REFUSALS = [(path, {"id": "cfr"}, "reserved") for path in ("/start", "/stop", "/restart", "/kill")]
REFUSALS += [(path, {"id": "-rf"}, "must begin with a letter or a digit")
             for path in ("/start", "/stop", "/restart", "/kill")]
REFUSALS += [(path, {"id": LONG_ID}, "identifier") for path in ("/start", "/kill")]
REFUSALS += [
    ("/create", core("cfr"), "reserved"),
    ("/create", core("-rf"), "must begin with a letter or a digit"),
    ("/create", core(LONG_ID), "identifier"),
    ("/create", core("n1", unit=18446744073709551615), ""),
    ("/create", core("n2", port=123456789012345678901234567890), ""),
    ("/edit", {"app": "core", "id": "e1", "port": 0, "unit": 1, "comment": ""}, PORT_RANGE),
    ("/edit", {"app": "core", "id": "e1", "port": 18446744073709551615, "unit": 1, "comment": ""},
     PORT_RANGE),
]
REFUSALS += [("/create", core(f"q{i}", port=port), PORT_RANGE)
             for i, port in enumerate((0, -1, 65536, 18446744073709551615))]
REFUSALS += [("/create", {"app": "adapter", "id": "q9", "port": 18446744073709551615, "exchange": 1,
                          "ticker": "T", "comment": "", "dashboard": "localhost:1"}, PORT_RANGE)]


def written(sandbox):
    root = sandbox.path("/etc/kovrin-ng")
    units = sandbox.path("/usr/lib/systemd/system")
    return (sorted(p.name for p in root.iterdir()), sandbox.read(
        "/etc/kovrin-ng/e1/configuration.json"), sorted(p.name for p in units.glob("kovrin-*")),
        sandbox.sudo_log())


@pytest.mark.parametrize("path,body,part", REFUSALS,
                         ids=[f"{p} {json.dumps(b)[:60]}" for p, b, _ in REFUSALS])
def test_refused_remote_commands_touch_nothing(shared, path, body, part):
    before = written(shared.sandbox)
    answer = shared.command(path, body)
    assert answer["done"] is False and part in answer["message"], answer
    assert "json" not in answer["message"].lower()
    assert written(shared.sandbox) == before


@pytest.mark.parametrize("ident,part", [
    ("cfr", "reserved"), ("-rf", "must begin with a letter or a digit"), (LONG_ID, "identifier"),
], ids=["reserved", "option-like", "long multi-byte"])
def test_command_line_refuses_the_same_identifiers(deployed, ident, part):
    result = deployed.run("add", "--inc", "core", "--tpl", "2+X", "--port", "45001", f"--id={ident}",
                          input="y\n")
    out = result.stdout.decode("utf-8")  # a cut identifier is still whole characters
    assert result.returncode == 1 and part in out, out
    assert [p.name for p in deployed.path("/etc/kovrin-ng").iterdir()] == ["configuration.json"]
    assert deployed.sudo_log() == [] and deployed.services_log() == []


def test_sigterm_lets_a_running_command_answer(daemon):
    daemon.sandbox.slow_services(3)
    caller = in_thread(daemon.command, "/restart", {"id": "t1"})
    assert wait_until(lambda: "systemctl restart kovrin-t1" in daemon.sandbox.services_log(), 20)
    assert daemon.stop(signal.SIGTERM, timeout=30) == 0, daemon.describe()
    assert outcome(caller, 30) == {"done": True}


def test_sigterm_does_not_wait_past_the_drain_limit_for_a_stuck_command(daemon):
    daemon.sandbox.slow_services(3600)  # a command that does not end
    caller = in_thread(daemon.command, "/restart", {"id": "t1"})
    assert wait_until(lambda: "systemctl restart kovrin-t1" in daemon.sandbox.services_log(), 20)
    mark = daemon.mark()
    assert daemon.stop(signal.SIGTERM, timeout=60) == 0, daemon.describe()
    log = plain(daemon.output(mark)).decode(errors="replace")
    assert "Commands still running after 10 s are abandoned" in log, log
    assert outcome(caller, 30) != {"done": True}  # its caller gets no answer


REPORTING_SHELL = """#!/usr/bin/bash
# The shell that commands are started with, reporting first what it inherited.
if [ -n "$ZQ_CHILD_REPORT" ]; then
  ls -l /proc/self/fd >> "$ZQ_SANDBOX_LOG/children.log"
  grep '^SigBlk:' /proc/self/status >> "$ZQ_SANDBOX_LOG/children.log"
fi
exec /usr/bin/dash "$@"
"""


def test_children_inherit_no_descriptors_and_no_blocked_signals(trusted, start, peers):
    shell = trusted.path("/usr/bin/sh")
    shell.unlink()  # a link to dash: replaced, not written through
    shell.write_text(REPORTING_SHELL)
    shell.chmod(0o755)
    d = start(env={"ZQ_CHILD_REPORT": "1"})
    bystander = d.tls()  # one more open connection
    bystander.sendall(request("OPTIONS", "/x"))
    assert d.command("/restart", {"id": "k1"}) == {"done": True}
    bystander.close()
    report = (trusted.log_dir / "children.log").read_text()
    listings = [block for block in report.split("total 0\n") if block.strip()]
    masks = re.findall(r"^SigBlk:\s*(\S+)", report, re.M)
    assert listings and masks, report
    for block in listings:
        inherited = {}
        for number, target in re.findall(r" (\d+) -> (.*)$", block, re.M):
            if int(number) > 2 and not re.fullmatch(r"/proc/\d+/fd", target):
                inherited[int(number)] = target
        assert inherited == {}, block
    assert set(masks) == {"0000000000000000"}, masks


def client_certificate(ca, name):
    """A client certificate signed by `ca`: (certificate, key) paths."""
    ext = ca.dir / f"{name}.ext"
    ext.write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=clientAuth\n")
    run = lambda *args: subprocess.run(["openssl", *args], cwd=ca.dir, check=True,  # noqa: E731
                                       capture_output=True)
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
    run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca.name}.pem", "-CAkey", f"{ca.name}.key",
        "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
    return ca.dir / f"{name}.pem", ca.dir / f"{name}.key"


def test_trusted_clients_file_replaces_the_system_store(trusted, authority, start, tmp_path):
    listed = Authority(tmp_path / "clients", "zq-clients-ca")
    trusted.write("/etc/kovrin-ng/trusted-clients.pem", listed.cert.read_bytes())
    d = start()
    outcomes = {}
    for name, certificate in [("listed", client_certificate(listed, "listed-client")),
                              ("system", client_certificate(authority, "system-client")),
                              ("none", None)]:
        context = ssl.create_default_context(cafile=str(authority.cert))
        if certificate:
            context.load_cert_chain(*certificate)
        d.context = context
        try:
            outcomes[name] = d.command("/start", "", timeout=20)
        except (OSError, ssl.SSLError) as e:
            outcomes[name] = type(e).__name__
    assert outcomes["listed"] == EMPTY, outcomes
    assert outcomes["system"] != EMPTY and outcomes["none"] != EMPTY, outcomes
