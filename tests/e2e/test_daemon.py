"""The configurator daemon in a sandbox: start-up, the remote command API
over HTTPS, the WebSocket greeting, refusals of hostile requests, and an
orderly stop."""

import errno
import json
import os
import re
import signal
import subprocess
import ssl
import socket
import threading
import time

import pytest

from daemon_fixtures import PORT, Daemon, websocket  # noqa: F401
from daemon_fixtures import install_certificate, wait_for_port
from daemon_fixtures import daemon  # noqa: F401  (fixture)
from peer_fixtures import authority, leaf, peers, trusted  # noqa: F401  (fixtures)
from peers import refuse

UNIT = ("[Unit]\nDescription={comment}\n[Service]\nExecStart={start}\n"
        "WorkingDirectory=/etc/kovrin-ng/{id}/\nType=idle\nKillMode=process\nUser=root\n"
        "Restart=always\nRestartSec=3\n[Install]\nWantedBy=multi-user.target\n")
# The daemon opens its port once: it checks for the rule and appends it only
# when missing (the stand-in's check succeeds, as for a rule already there),
# so restarts do not fill the kernel's table with copies.
FIREWALL = "sudo iptables -C INPUT -p tcp --dport 45000 -j ACCEPT"
FIREWALL_APPEND = "sudo iptables -A INPUT -p tcp --dport 45000 -j ACCEPT"


def config(sandbox, ident):
    return sandbox.read(f"/etc/kovrin-ng/{ident}/configuration.json").decode()


def test_create_edit_and_drive_instances(daemon, peers):
    box = daemon.sandbox
    dashboard = peers()
    assert box.sudo_log() == [FIREWALL]

    assert daemon.command("/create", {
        "app": "core", "id": "c1", "port": 45001, "unit": 3, "comment": "x", "user": "",
        "password": "", "dashboard": dashboard.address}) == {"done": True}
    assert config(box, "c1") == '{"app":2,"comment":"x","id":"c1","port":45001,"unit_id":3}'
    assert box.read("/usr/lib/systemd/system/kovrin-c1.service").decode() == UNIT.format(
        comment="x", start="/usr/bin/zq-core --run c1", id="c1")

    assert daemon.command("/create", {
        "app": "adapter", "id": "a1", "port": 45002, "exchange": 1, "ticker": "BTC-USDT",
        "comment": "ada", "dashboard": dashboard.address}) == {"done": True}
    assert config(box, "a1") == (
        '{"api_key":"novalue","api_passphrase":"novalue","api_secret":"novalue","app":3,'
        '"comment":"ada","exchange":1,"id":"a1","port":45002,"ticker":"BTC-USDT"}')
    assert dashboard.bodies() == [
        b'{"host":"zq.example.com","id":"c1","port":45001,"type":2}',
        b'{"host":"zq.example.com","id":"a1","port":45002,"type":3}']

    assert daemon.command("/edit", {
        "app": "adapter", "id": "a1", "port": 45003, "exchange": 2, "ticker": "ETH",
        "comment": "ada2", "api_key": "K2", "symbol_account": "acc", "EG_rest_api": "",
        "EG_websocket_private_api": "", "EG_websocket_public_api": "wss://x"}) == {"done": True}
    assert config(box, "a1") == (
        '{"EG_rest_api":"","EG_websocket_private_api":"","EG_websocket_public_api":"wss://x",'
        '"api_key":"K2","api_passphrase":"novalue","api_secret":"novalue","app":3,'
        '"comment":"ada2","exchange":2,"id":"a1","port":45003,"symbol_account":"acc",'
        '"ticker":"ETH"}')
    assert daemon.command("/edit", {"app": "core", "id": "c1", "port": 45005, "unit": 4,
                                    "comment": "y"}) == {"done": True}
    assert config(box, "c1") == '{"app":2,"comment":"y","id":"c1","port":45005,"unit_id":4}'

    for path in ("/start", "/stop", "/restart", "/kill"):
        assert daemon.command(path, {"id": "c1"}) == {"done": True}
    assert not box.exists("/etc/kovrin-ng/c1")
    assert not box.exists("/usr/lib/systemd/system/kovrin-c1.service")
    assert box.exists("/etc/kovrin-ng/a1/configuration.json")

    assert box.sudo_log() == [
        FIREWALL,
        "sudo systemctl daemon-reload",
        "sudo systemctl daemon-reload",
        "sudo service kovrin-a1 restart",
        "sudo service kovrin-c1 restart",
        "sudo systemctl enable kovrin-c1", "sudo systemctl start kovrin-c1",
        "sudo systemctl stop kovrin-c1", "sudo systemctl disable kovrin-c1",
        "sudo systemctl restart kovrin-c1",
        "sudo systemctl stop kovrin-c1", "sudo systemctl disable kovrin-c1",
        "sudo systemctl daemon-reload",
    ]
    assert daemon.stop() == 0
    out = daemon.output.decode()
    for line in ("Creating application instance by remote command...",
                 "Editing application instance by remote command...",
                 'Starting application instance "c1" by remote command...',
                 'Stopping application instance "c1" by remote command...',
                 'Restarting application instance "c1" by remote command...',
                 'Killing application instance "c1" by remote command...',
                 "[ipn::Server::stop()] IPN Server stopped"):
        assert line in out, line


def test_start_of_unknown_instance_and_fixed_answers(daemon):
    box = daemon.sandbox
    assert daemon.command("/start", {"id": "abc"}) == {"done": True}
    assert box.sudo_log()[1:] == ["sudo systemctl enable kovrin-abc", "sudo systemctl start kovrin-abc"]
    assert daemon.command("/start", "") == {"done": False, "message": "Empty request"}
    status, headers, body = daemon.post("/", '{"id":"abc"}')
    assert (status, body, headers["Content-Type"]) == (200, b"", "application/json")
    status, headers, body = daemon.post("/nothing", "", method="GET")
    assert (status, body) == (404, b"File /nothing is not found on this server")
    assert headers["Server"].startswith("Kovrin IPN Server version ")


@pytest.mark.parametrize("path,body,message", [
    ("/kill", {"id": "../../etc"}, 'The identifier "../../etc" may only contain letters, digits, "-" and "_"'),
    ("/start", {"id": "x; reboot"}, 'The identifier "x; reboot" may only contain letters, digits, "-" and "_"'),
    ("/create", '{"app":"core"', "The request body is not valid JSON"),
    ("/create", {"app": "core", "id": "c9", "port": 45009, "unit": 0, "comment": "",
                 "user": "", "password": "", "dashboard": "dash.example/../x"},
     'The host "dash.example/../x" is not a valid host name or IP address (with an optional :port)'),
    ("/create", {"app": "core", "id": "c9", "port": 45009, "unit": 0, "user": "", "password": "",
                 "comment": "a\nExecStartPre=/bin/rm -rf /", "dashboard": "d.example"},
     "The comment may not contain control characters"),
    ("/edit", {"app": "dashboard", "id": "d"}, 'Unknown application type "dashboard" (expected "core" or "adapter")'),
])
def test_hostile_requests_touch_nothing(daemon, path, body, message):
    assert daemon.command(path, body) == {"done": False, "message": message}
    box = daemon.sandbox
    assert box.sudo_log() == [FIREWALL]
    assert sorted(p.name for p in box.path("/etc/kovrin-ng").iterdir()) == ["configuration.json"]
    assert daemon.command("/restart", {"id": "still-serving"}) == {"done": True}


def test_failed_registration_keeps_the_instance(daemon, peers):
    dashboard = peers(refuse("no room"))
    answer = daemon.command("/create", {"app": "adapter", "id": "a7", "port": 45007, "exchange": 3,
                                        "ticker": "T", "comment": "", "dashboard": dashboard.address})
    assert answer == {"done": False, "message": "Can't register created instance on dashboard"}
    assert daemon.sandbox.exists("/etc/kovrin-ng/a7/configuration.json")


def test_create_of_an_existing_directory_is_refused_without_registration(daemon, peers):
    dashboard = peers()
    daemon.sandbox.path("/etc/kovrin-ng/c2").mkdir()
    answer = daemon.command("/create", {"app": "core", "id": "c2", "port": 45002, "unit": 0,
                                        "comment": "", "user": "", "password": "",
                                        "dashboard": dashboard.address})
    assert answer == {"done": False, "message": 'Can\'t create directory "/etc/kovrin-ng/c2/"'}
    assert dashboard.bodies() == []


def test_websocket_greeting_and_relay(daemon):
    version = daemon.sandbox.run("--build").stdout.decode().strip()

    async def script(ws):
        intro = [await ws.recv() for _ in range(6)]
        await ws.send("@2\x1c")
        info = await ws.recv()
        await ws.send("#77\x1c\x1cpayload\x1c")
        relayed = await ws.recv()
        return intro, info, relayed

    intro, info, relayed = websocket(daemon, script)
    assert intro == [
        "@1\x1c1\x1fconfigurator\x1f" + version + "\x1f \x1f ",
        "@5\x1c0", "@6\x1cDev", "@7\x1cDebian", "@8\x1c",
        "#1\x1cconfigurator\x1cconfigurator\x1f" + version + "\x1fDev\x1fDebian\x1f \x1f0\x1c",
    ]
    assert info == "#310\x1c\x1cconfigurator\x1c"
    assert relayed == "#77\x1cconfigurator\x1cpayload\x1c"


def test_slow_commands_do_not_stall_other_clients(daemon, trusted):
    trusted.slow_services(4)
    finished = []
    slow = [threading.Thread(target=lambda i=i: finished.append(
        daemon.command("/restart", {"id": f"s{i}"}))) for i in range(16)]
    for t in slow:
        t.start()
    status, headers, _ = daemon.post("/create", "", method="OPTIONS")
    answered_while_busy = len(finished)
    async def relay(ws):
        for _ in range(6):
            await ws.recv()
        await ws.send("#9\x1c\x1cping\x1c")
        return await ws.recv()
    relayed = websocket(daemon, relay)
    relayed_while_busy = len(finished)
    for t in slow:
        t.join()
    assert (status, headers["Access-Control-Allow-Methods"]) == (200, "*")
    assert answered_while_busy == 0 and relayed_while_busy == 0
    assert relayed == "#9\x1cconfigurator\x1cping\x1c"
    assert finished == [{"done": True}] * 16


def test_pipelined_requests_are_answered_in_order(daemon, trusted):
    trusted.slow_services(1)
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    tls = daemon.context.wrap_socket(raw, server_hostname="localhost")
    first = '{"id":"p1"}'
    tls.sendall((f"POST /restart HTTP/1.1\r\nHost: x\r\nContent-Length: {len(first)}\r\n\r\n{first}"
                 "OPTIONS /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode())
    data = b""
    while chunk := tls.recv(65536):
        data += chunk
    assert data.index(b'{"done":true}') < data.index(b"Access-Control-Allow-Methods")


def test_sigterm_stops_the_daemon_with_status_zero(daemon):
    assert daemon.stop(signal.SIGTERM) == 0
    assert "[ipn::Server::stop()] IPN Server stopped" in daemon.output.decode()


def test_missing_certificate_ends_the_daemon_with_failure(trusted, authority):
    d = Daemon(trusted, authority)
    assert d.process.wait(timeout=30) != 0
    d.stop()
    assert b"UNHANDLED EXCEPTION" in d.output or b"ERROR" in d.output


def test_the_firewall_rule_is_appended_only_when_the_check_misses_it(trusted, authority):
    install_certificate(trusted, authority)
    # iptables -C fails when no such rule exists; the stand-in fails the same way.
    trusted.answer("iptables", failure="iptables: Bad rule (does a matching rule exist in that chain?).\n")
    d = Daemon(trusted, authority)
    try:
        assert wait_for_port(), "the daemon did not listen"
        assert trusted.sudo_log() == [FIREWALL, FIREWALL_APPEND]
        assert trusted.services_log() == [FIREWALL.removeprefix("sudo "),
                                          FIREWALL_APPEND.removeprefix("sudo ")]
    finally:
        assert d.stop() == 0
    # The check's complaint is discarded; the (failing) append's still shows.
    assert d.output.count(b"Bad rule") == 1, d.output


def run_into_journal(sandbox, until_listening):
    """Runs the daemon with standard output a pipe that JOURNAL_STREAM names,
    as systemd's journal stream is named; stops it once it listens when
    `until_listening`. Returns the exit status and the output."""
    readable, writable = os.pipe()
    st = os.fstat(writable)
    process = sandbox.popen([sandbox.binary, "run"], env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"},
                            stdin=subprocess.DEVNULL, stdout=writable, stderr=subprocess.DEVNULL)
    os.close(writable)
    try:
        if until_listening:
            assert wait_for_port(), "the daemon did not listen"
            process.send_signal(signal.SIGTERM)
        with os.fdopen(readable, "rb") as out:
            output = out.read()
        return process.wait(timeout=30), output.decode()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


JOURNAL_LINE = re.compile(r"<[346]>[^\x00-\x1f\x7f]*")


def test_into_the_journal_each_message_is_one_entry_at_its_priority(trusted, authority):
    install_certificate(trusted, authority)
    status, out = run_into_journal(trusted, until_listening=True)
    assert status == 0, out
    lines = out.splitlines()
    bad = [line for line in lines if not JOURNAL_LINE.fullmatch(line)]
    assert bad == [], out
    assert "ZQ-CONFIGURATOR" not in out and "*****" not in out, "no banner in the journal"
    assert "<6>[ipn::Server::stop()] IPN Server stopped" in lines

    # With its port taken the daemon fails at err, reason and all in one entry.
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", PORT))
        holder.listen()
        status, out = run_into_journal(trusted, until_listening=False)
    assert status == 1, out
    failures = [line for line in out.splitlines() if "Cannot listen on 0.0.0.0:45000" in line]
    assert len(failures) == 1 and failures[0].startswith("<3>UNHANDLED EXCEPTION"), out
    assert "Address already in use" in failures[0], out
    assert all(JOURNAL_LINE.fullmatch(line) for line in out.splitlines()), out


def open_for_writing(fifo, limit=20.0):
    """The write end of a FIFO once its reader has opened it; None if none did."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.005)
            continue
        os.set_blocking(fd, True)
        return fd
    return None


@pytest.mark.parametrize("sig,served,status,logged", [
    (signal.SIGHUP, True, None, "Certificate reloaded from"),
    (signal.SIGTERM, False, 0, "IPN Server stopped"),
], ids=["reload", "stop"])
def test_signal_during_start_up_waits_for_the_daemon(trusted, authority, sig, served, status,
                                                     logged):
    install_certificate(trusted, authority)
    config = trusted.path("/etc/kovrin-ng/configuration.json")
    content = config.read_bytes()
    config.unlink()
    os.mkfifo(config, 0o600)  # the daemon's start-up waits in its read
    d = Daemon(trusted, authority)
    try:
        fd = open_for_writing(config)
        assert fd is not None, "the daemon never read its configuration"
        d.process.send_signal(sig)
        time.sleep(0.3)
        os.write(fd, content)
        os.close(fd)
        if served:
            assert wait_for_port()
            assert d.process.poll() is None
            assert d.stop(signal.SIGTERM) == 0
        else:
            assert d.process.wait(timeout=30) == status
            d.output += d.process.communicate()[0]
    finally:
        if d.process.returncode is None:
            d.stop(signal.SIGKILL)
    assert logged in d.output.decode(errors="replace"), d.output
