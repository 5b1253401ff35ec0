"""The register command and, through it, the HTTPS JSON client: requests
as the peers receive them, the client's handling of each kind of answer and
the command's questions, refusals and boxes."""

import re

import pytest

from peer_fixtures import authority, leaf, peers, stranger, trusted  # noqa: F401 (fixtures)
from peers import ACCEPT, Reply, refuse
from runs import run_command
import screens as s

CORE = {"app": 2, "id": "c1", "port": 45001, "comment": "main core"}
ADAPTER = {"app": 3, "id": "ad1", "port": 45002}
ON_DASHBOARD = "do_register_on_dashboard()"
ON_CORE = "do_register_on_core()"
C1_REQUEST = b'{"host":"zq.example.com","id":"c1","port":45001,"type":2}'
AD1_CORE_REQUEST = b'{"host":"zq.example.com","id":"ad1","letter":"B","port":45002}'
PARSE_ERROR = ("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
               "parsing value - invalid literal; last read: '<'")


@pytest.fixture
def machine(trusted):
    trusted.add_instance("c1", CORE)
    trusted.add_instance("ad1", ADAPTER)
    return trusted


def register(sandbox, *args, answers="y\n", timeout=60):
    return run_command(sandbox, "register", *args, answers=answers, timeout=timeout)


def summary(ident, kind, comment, dashboard=None, core=None, letter=None):
    rows = [("ID", ident), ("Application", kind), ("Comment", comment)]
    if dashboard:
        rows.append(("Dashboard", dashboard))
    if core:
        rows += [("Trade Core", core), ("Symbol Letter", letter)]
    return (s.summary("REGISTER APPLICATION",
                      "You're about to register a KOVRIN ROBOT application instance:", rows) + s.confirm())


def dashboard_log(address):
    return s.log("Registering application instance on dashboard " + address)


def core_log(address):
    return s.log("Registering adapter instance on Trade Core " + address)


DASHBOARD_DONE = s.success("Application instance registered on dashboard")


def unexpected(answer, peer="Dashboard", where=ON_DASHBOARD):
    return s.error_object(peer + " sent an answer that is not a registration answer:\r" + answer, where)


# (case, reply, exit status, what follows the log line)
DASHBOARD_ANSWERS = [
    ("accepted", ACCEPT, 0, DASHBOARD_DONE),
    ("accepted with status 500", Reply.json({"done": True}, status=500), 0, DASHBOARD_DONE),
    ("refused", refuse("Unit is full"), 1,
     s.error_object("Dashboard reported an error during the registration procedure:\rUnit is full",
                    ON_DASHBOARD)),
    ("refused with status 500", Reply.json({"done": False, "message": "busy"}, status=500), 1,
     s.error_object("Dashboard reported an error during the registration procedure:\rbusy", ON_DASHBOARD)),
    ("status 500 without message", Reply.json({"done": False}, status=500), 1, unexpected('{"done":false}')),
    ("empty body", Reply(200, ""), 1, s.exception(ON_DASHBOARD, "HTTP server returned empty response")),
    ("no content", Reply(204), 1, s.exception(ON_DASHBOARD, "HTTP server returned empty response")),
    ("not json", Reply(200, "<html>oops</html>"), 1,
     s.exception(ON_DASHBOARD, PARSE_ERROR, original="<html>oops</html>")),
    ("array", Reply.json([1, 2]), 1, unexpected("[1,2]")),
    ("null", Reply(200, "null"), 1, unexpected("null")),
    ("done not boolean", Reply.json({"done": "true"}), 1, unexpected('{"done":"true"}')),
    ("done missing", Reply.json({"message": "x"}), 1, unexpected('{"message":"x"}')),
    ("message not text", Reply.json({"done": False, "message": 5}), 1, unexpected('{"done":false,"message":5}')),
    ("longer than the bound", Reply(200, '"' + "a" * 70000 + '"'), 1,
     s.exception(ON_DASHBOARD, "HTTP server response is longer than 65536 bytes")),
]


@pytest.mark.parametrize("case,reply,status,ending", DASHBOARD_ANSWERS, ids=[c[0] for c in DASHBOARD_ANSWERS])
def test_dashboard_answers(machine, peers, case, reply, status, ending):
    peer = peers(reply)
    code, out = register(machine, "--id", "c1", "--dbd", peer.address)
    assert out == summary("c1", "zq-core", "main core", dashboard=peer.address) + dashboard_log(peer.address) + ending
    assert code == status
    assert len(peer.requests) == 1  # nothing retried
    request = peer.requests[0]
    assert (request.method, request.path, request.body) == ("POST", "/register", C1_REQUEST)
    assert request.header_values("Content-Type") == ["application/json"]
    assert request.header_values("Content-Length") == [str(len(C1_REQUEST))]


CORE_ANSWERS = [
    ("accepted", ACCEPT, 0,
     s.success('Application instance registered on core "{core}" with letter "B"')),
    ("refused", refuse("Letter B is taken"), 1,
     s.error_object("Trade Core reported an error during the registration procedure:\rLetter B is taken", ON_CORE)),
    ("unexpected", Reply.json({"done": 1}), 1, unexpected('{"done":1}', "Trade Core", ON_CORE)),
    ("not json", Reply(200, "<b>"), 1, s.exception(ON_CORE, PARSE_ERROR, original="<b>")),
]


@pytest.mark.parametrize("case,reply,status,ending", CORE_ANSWERS, ids=[c[0] for c in CORE_ANSWERS])
def test_core_answers(machine, peers, case, reply, status, ending):
    peer = peers(reply)
    code, out = register(machine, "--id", "ad1", "--core", peer.address, "--letter", "B")
    assert out == (summary("ad1", "zq-adapter", "", core=peer.address, letter="B") + core_log(peer.address) +
                   ending.replace("{core}", peer.address))
    assert code == status
    assert peer.bodies() == [AD1_CORE_REQUEST]


@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_redirects_are_not_followed(machine, peers, status):
    target = peers(refuse("followed"))
    location = {"Location": f"https://{target.address}/register"}
    empty = peers(Reply(status, "", location))
    code, out = register(machine, "--id", "c1", "--dbd", empty.address)
    assert code == 1
    assert out.endswith(dashboard_log(empty.address) +
                        s.exception(ON_DASHBOARD, "HTTP server returned empty response"))
    # A redirect that carries a body is answered by that body.
    with_body = peers(Reply(status, '{"done":true}', location))
    code, out = register(machine, "--id", "c1", "--dbd", with_body.address)
    assert code == 0 and out.endswith(DASHBOARD_DONE)
    assert target.requests == []
    assert empty.bodies() == with_body.bodies() == [C1_REQUEST]


def test_certificate_and_host_name_are_verified(machine, peers, authority, stranger):
    untrusted = peers(cert=stranger.issue("untrusted", ["DNS:localhost", "IP:127.0.0.1"]))
    wrong_name = peers(cert=authority.issue("other", ["DNS:other.example"]))
    cases = [(untrusted, "SSL certificate problem: unable to get local issuer certificate"),
             (wrong_name, "SSL: no alternative certificate subject name matches target host name 'localhost'")]
    for peer, reason in cases:
        code, out = register(machine, "--id", "c1", "--dbd", peer.address)
        assert code == 1
        assert out.endswith(dashboard_log(peer.address) + s.exception(ON_DASHBOARD, reason))
        assert peer.requests == []


def test_an_answer_that_never_comes_is_cut_off(machine, peers):
    peer = peers(Reply(hang=True))
    code, out = register(machine, "--id", "c1", "--dbd", peer.address, timeout=90)
    assert code == 1
    assert len(peer.requests) == 1
    match = re.search(r"Operation timed out after (\d+) milliseconds with 0 bytes received", out)
    assert match and 30000 <= int(match.group(1)) < 31000, out
    head = out[:out.index(" UNHANDLED EXCEPTION ")]
    assert head.endswith(dashboard_log(peer.address) + "\n " + s.sgr("41", "97"))


def test_interactive_without_options_asks_everything_and_serves_the_dashboard_first(machine, peers):
    dashboard, core = peers(), peers()
    answers = f"c1\n{dashboard.address}\n{core.address}\nA\ny\n"
    code, out = register(machine, answers=answers)
    assert code == 0
    assert out == (s.question("Enter the application ID (alphanumeric):") +
                   s.question("Enter the dashboard address (host):") +
                   s.question("Enter the core address (host):") +
                   s.question("Enter the symbol letter:") +
                   summary("c1", "zq-core", "main core", dashboard.address, core.address, "A") +
                   dashboard_log(dashboard.address) + DASHBOARD_DONE +
                   core_log(core.address) +
                   s.success(f'Application instance registered on core "{core.address}" with letter "A"'))
    assert dashboard.bodies() == [C1_REQUEST]
    # Any instance may be announced to a core.
    assert core.bodies() == [b'{"host":"zq.example.com","id":"c1","letter":"A","port":45001}']


def test_interactive_switch_asks_what_the_options_leave_out(machine, peers):
    peer = peers()
    code, out = register(machine, "-i", "--id", "c1", answers=f"{peer.address}\n\ny\n")
    assert code == 0
    assert out.startswith(s.question("Enter the dashboard address (host):") +
                          s.question("Enter the core address (host):") +
                          summary("c1", "zq-core", "main core", dashboard=peer.address))
    assert peer.bodies() == [C1_REQUEST]


def test_configurator_registers_itself(machine, peers):
    peer = peers()
    code, out = register(machine, "--id", "configurator", "--dbd", peer.address)
    assert code == 0
    assert out == (summary("configurator", "zq-configurator", "", dashboard=peer.address) +
                   dashboard_log(peer.address) + DASHBOARD_DONE)
    assert peer.bodies() == [b'{"host":"zq.example.com","id":"configurator","port":45000,"type":1}']


def test_dashboard_on_the_default_port(machine, peers):
    peer = peers(port=443)
    assert peer.address == "localhost"
    code, out = register(machine, "--id", "ad1", "--dbd", "localhost")
    assert code == 0 and out.endswith(dashboard_log("localhost") + DASHBOARD_DONE)
    assert peer.bodies() == [b'{"host":"zq.example.com","id":"ad1","port":45002,"type":3}']


def test_a_refusing_dashboard_ends_before_the_core(machine, peers):
    dashboard, core = peers(refuse("no")), peers()
    code, out = register(machine, "--id", "ad1", "--dbd", dashboard.address, "--core", core.address,
                         "--letter", "B")
    assert code == 1
    assert out.endswith(s.error_object("Dashboard reported an error during the registration procedure:\rno",
                                       ON_DASHBOARD))
    assert len(dashboard.requests) == 1 and core.requests == []


def test_both_accepting_gives_two_boxes_in_order(machine, peers):
    dashboard, core = peers(), peers()
    code, out = register(machine, "--id", "ad1", "--dbd", dashboard.address, "--core", core.address,
                         "--letter", "B")
    assert code == 0
    assert out == (summary("ad1", "zq-adapter", "", dashboard.address, core.address, "B") +
                   dashboard_log(dashboard.address) + DASHBOARD_DONE + core_log(core.address) +
                   s.success(f'Application instance registered on core "{core.address}" with letter "B"'))
    assert dashboard.bodies() == [b'{"host":"zq.example.com","id":"ad1","port":45002,"type":3}']
    assert core.bodies() == [AD1_CORE_REQUEST]


def test_cancel_at_the_confirmation_sends_nothing(machine, peers):
    peer = peers()
    code, out = register(machine, "--id", "c1", "--dbd", peer.address, answers="n\n")
    assert code == 1
    assert out == summary("c1", "zq-core", "main core", dashboard=peer.address)
    assert peer.requests == []


HOST_RULE = " is not a valid host name or IP address (with an optional :port)"
REFUSALS = [
    (["--dbd", "PEER"], 'Application with ID "" is not exists'),
    (["--id", "nope", "--dbd", "PEER"], 'Application with ID "nope" is not exists'),
    (["--id", "c1", "--core", "PEER"], "You should specify the Symbol Letter!"),
    (["--id", "c1"], "You should specify the Dashboard or Core address!"),
    (["--id", "c1", "--dbd", "https://PEER"], 'The host "https://PEER"' + HOST_RULE),
    (["--id", "c1", "--dbd", "PEER/x"], 'The host "PEER/x"' + HOST_RULE),
    (["--id", "c1", "--dbd", "user@PEER"], 'The host "user@PEER"' + HOST_RULE),
    (["--id", "c1", "--core", "a b", "--letter", "A"], 'The host "a b"' + HOST_RULE),
    (["--id", "c1", "--dbd", "localhost:0"], 'The host "localhost:0"' + HOST_RULE),
]


@pytest.mark.parametrize("args,message", REFUSALS)
def test_refusals_before_anything_is_sent(machine, peers, args, message):
    peer = peers()
    args = [a.replace("PEER", peer.address) for a in args]
    code, out = register(machine, *args)
    assert code == 1
    assert out == s.error(message.replace("PEER", peer.address))
    assert peer.requests == []
