"""The edit command in the sandbox: what it asks, refuses, shows and
writes, the restart line, registration afterwards and the instance lock."""

import pytest

from command_help import help_text
from output import scrub
from peer_fixtures import authority, leaf, peers, trusted  # noqa: F401 (fixtures)
from peers import refuse
from runs import ROOT, compact, instance_locked, run_command, started, stored, wait_for_output
import screens as s
from screens import questions
from shared_questions import (Q_ACCOUNT, Q_EXCHANGE, Q_KEY, Q_LETTER, Q_PASSPHRASE, Q_PORT, Q_PRIVATE,
                              Q_PUBLIC, Q_RPC, Q_SECRET, Q_WALLET, Q_WALLET_KEY)

Q_ID = "Enter the application ID (alphanumeric):"
Q_LOG = "Enter the log preservation period (leave empty to skip):"
Q_UNIT = "Enter the Unit ID (numeric):"
Q_PRODUCTION = "Is this core works in production mode (true/false, leave empty to skip):"
Q_COMMENT = "Enter comment (alphanumeric):"
Q_DASHBOARD = "Enter the Dashboard Address (HTTP host):"
Q_CORE = "Enter the Trade Core Address (HTTP host):"
Q_REST = "Enter the Exchange EG Address:"

CORE = {"app": 2, "id": "c1", "port": 45001, "unit_id": 3, "comment": "main", "log": 1, "production": False,
        "adapter_a_host": "a.example", "adapter_a_port": 45010, "users": {"ann": "pw"}}
ADAPTER = {"app": 3, "id": "ad1", "port": 45002, "exchange": 1, "EG_rest_api": "rest.old",
           "EG_websocket_private_api": "priv.old", "api_secret": "old-secret", "ticker": "BTC-USDT"}
DASHBOARD = {"app": 4, "id": "dashboard", "port": 443}
UPDATING = s.log("Updating instance's configuration file...")
DONE = s.success("Application instance updated successfully!")


@pytest.fixture
def machine(deployed):
    deployed.add_instance("c1", CORE)
    deployed.add_instance("ad1", ADAPTER)
    deployed.add_instance("dashboard", DASHBOARD)
    return deployed


def edit(sandbox, *args, answers="y\n"):
    return run_command(sandbox, "edit", *args, answers=answers)


def summary(rows):
    return (s.summary("EDIT APPLICATION", "You're about to edit an KOVRIN ROBOT application instance:", rows) +
            s.confirm("Are you OK with this changes?"))


def test_interactive_edit_with_empty_answers_rewrites_restarts_and_succeeds(machine):
    code, out = edit(machine, "-i", answers="c1\n" + "\n" * 6 + "y\n")
    assert code == 0
    assert out == (questions(Q_ID, Q_PORT, Q_LOG, Q_UNIT, Q_PRODUCTION, Q_COMMENT, Q_DASHBOARD) +
                   summary([("ID", "c1"), ("Type", "zq-core")]) + UPDATING + DONE)
    assert stored(machine, "c1") == compact(CORE)
    assert machine.sudo_log() == ["sudo systemctl restart kovrin-c1"]
    assert machine.services_log() == ["systemctl restart kovrin-c1"]


def test_core_changes_keep_unknown_members(machine):
    code, out = edit(machine, "--id", "c1", "--port", "45003", "--log", "0", "--unit-id", "9",
                     "--production", "true", "--comment", "renamed")
    assert code == 0
    assert out == (summary([("ID", "c1"), ("Type", "zq-core"), ("Port", "45003"), ("Log", "0"), ("Unit ID", "9"),
                            ("Production mode", "YES"), ("Comment", "renamed")]) + UPDATING + DONE)
    assert stored(machine, "c1") == compact({**CORE, "port": 45003, "log": 0, "unit_id": 9, "production": True,
                                             "comment": "renamed"})


def test_dashboard_takes_443_and_refuses_a_port(machine):
    code, out = edit(machine, "--id", "dashboard")
    assert code == 0
    assert out == summary([("ID", "dashboard"), ("Type", "zq-dashboard"), ("Port", "443")]) + UPDATING + DONE
    assert stored(machine, "dashboard") == compact(DASHBOARD)
    assert machine.sudo_log() == ["sudo systemctl restart kovrin-dashboard"]
    machine.clear_logs()
    code, out = edit(machine, "--id", "dashboard", "--port", "443")
    assert (code, out) == (1, s.error("You should not specify the port number for a dashboard instance because "
                                      "it will always be 443"))
    assert machine.sudo_log() == []


@pytest.mark.parametrize("port,message", [
    (45001, None),  # its own port
    (45002, 'Base port number "45002" is already in use'),
    (45000, "Base port number should be in range between 45001 and 50000"),
    (50001, "Base port number should be in range between 45001 and 50000"),
    (0, None),  # below 1: unchanged
])
def test_port(machine, port, message):
    code, out = edit(machine, "--id", "c1", "--port", str(port))
    if message is None:
        assert code == 0 and stored(machine, "c1") == compact(CORE)
    else:
        assert (code, out) == (1, s.error(message))
        assert machine.sudo_log() == []


# Interactive answers for c1 after its identifier: (answers, result, stored changes or message)
ANSWERS = [
    ("\n-3\n\n\n\n\n", 0, {}),                                # negative log: unchanged
    ("\n7\n\n\n\n\n", 0, {"log": 7}),
    ("\nx\n", 1, 'Incorrect log preservation time "x"'),
    ("abc\n", 1, 'Base port number "abc" is not a number'),
    ("99999999999\n", 1, "Base port number should be in range between 45001 and 50000"),
    ("\n\nnine\n", 1, "Unit ID must be a positive number"),
    ("\n\n\nyes\n\n\n", 0, {}),                               # production: only true or false
    ("\n\n\nfalse\n\n\n", 0, {"production": False}),
    ("\n\n\ntrue\n\n\n", 0, {"production": True}),
]


@pytest.mark.parametrize("answers,result,expected", ANSWERS)
def test_answers(machine, answers, result, expected):
    code, out = edit(machine, "-i", "--id", "c1", answers=answers + "y\n")
    assert code == result
    if result == 0:
        assert stored(machine, "c1") == compact({**CORE, **expected})
    else:
        assert out.endswith(s.error(expected))
        assert stored(machine, "c1") == compact(CORE) and machine.sudo_log() == []


def test_adapter_with_exchange_left_empty_asks_the_shared_questions(machine):
    answers = "ad1\n" + "\n" * 6 + "\n\n" + "\n" + "\npub.new\n\n\n\n" + "y\n"
    code, out = edit(machine, "-i", answers=answers)
    assert code == 0
    assert out == (questions(Q_ID, Q_PORT, Q_LOG, Q_UNIT, Q_COMMENT, Q_DASHBOARD, Q_CORE, Q_LETTER, Q_EXCHANGE,
                             Q_ACCOUNT, Q_REST, Q_PUBLIC, Q_PRIVATE, Q_KEY, Q_SECRET) +
                   summary([("ID", "ad1"), ("Type", "zq-adapter"),
                            ("Exchange EG WS Public Address", "pub.new")]) + UPDATING + DONE)
    assert stored(machine, "ad1") == compact({**ADAPTER, "EG_websocket_public_api": "pub.new"})


@pytest.mark.parametrize("exchange,asked,code", [
    ("okx", [Q_ACCOUNT, Q_REST, Q_PUBLIC, Q_PRIVATE, Q_KEY, Q_PASSPHRASE, Q_SECRET], 1),
    ("bybit", [Q_ACCOUNT, Q_REST, Q_PUBLIC, Q_PRIVATE, Q_KEY, Q_SECRET], 3),
    ("uniswap", [Q_ACCOUNT, Q_RPC, Q_WALLET, Q_WALLET_KEY], 4),
])
def test_adapter_questions_follow_the_new_exchange(machine, exchange, asked, code):
    answers = "\n" * 5 + "\n\n" + exchange + "\n" + "\n" * len(asked) + "y\n"
    result, out = edit(machine, "-i", "--id", "ad1", answers=answers)
    assert result == 0
    assert out.startswith(questions(Q_PORT, Q_LOG, Q_UNIT, Q_COMMENT, Q_DASHBOARD, Q_CORE, Q_LETTER, Q_EXCHANGE,
                                    *asked) + "\n " + s.sgr("46", "97") + " EDIT APPLICATION ")
    assert stored(machine, "ad1") == compact({**ADAPTER, "exchange": code})


def test_secrets_are_masked_and_stored_as_typed(machine):
    code, out = edit(machine, "--id", "ad1", "--symbol-exchange", "okx", "--symbol-API-key", "KEY-0123456789",
                     "--symbol-API-passphrase", "short", "--symbol-API-secret", "SECRET-abcdefgh",
                     "--EG-rest-api", "rest.new", "--EG-websocket-private-api", "priv.new")
    assert code == 0
    assert out == (summary([("ID", "ad1"), ("Type", "zq-adapter"), ("Exchange ID", "OKX"),
                            ("Exchange EG Address", "rest.new"), ("EG WS API Private Address", "priv.new"),
                            ("Exchange API Key", "****6789"), ("Exchange API Passphrase", "****"),
                            ("Exchange API Secret", "****efgh")]) + UPDATING + DONE)
    assert stored(machine, "ad1") == compact({**ADAPTER, "exchange": 1, "api_key": "KEY-0123456789",
                                              "api_passphrase": "short", "api_secret": "SECRET-abcdefgh",
                                              "EG_rest_api": "rest.new", "EG_websocket_private_api": "priv.new"})


REFUSALS = [
    (["--id", "nope"], 'Application with given ID "nope" is not exists'),
    (["--id", "ad1", "--symbol-letter", "A"],
     "You should specify Core Address AND Symbol Letter in one command to perform on-core registration"),
    (["--id", "ad1", "--core-address", "core.example"],
     "You should specify Core Address AND Symbol Letter in one command to perform on-core registration"),
    (["--id", "ad1", "--symbol-exchange", "Kraken"], 'Unknown Exchange ID "Kraken"'),
    (["--id", "c1", "--comment", "a\rb"], "The comment may not contain control characters"),
    (["--id", "c1", "--dashboard-address", "d.example:99999"],
     'The host "d.example:99999" is not a valid host name or IP address (with an optional :port)'),
    (["--id", "ad1", "--core-address", "bad_host", "--symbol-letter", "A"],
     'The host "bad_host" is not a valid host name or IP address (with an optional :port)'),
]


@pytest.mark.parametrize("args,message", REFUSALS)
def test_refusals_leave_the_file_untouched(machine, args, message):
    before = {i: stored(machine, i) for i in ("c1", "ad1")}
    code, out = edit(machine, *args)
    assert (code, out) == (1, s.error(message))
    assert {i: stored(machine, i) for i in ("c1", "ad1")} == before
    assert machine.sudo_log() == []


def test_missing_identifier_prints_the_help(machine):
    code, out = edit(machine)
    assert code == 1
    assert out == s.error("You should specify the instance's ID") + help_text(machine, "EDIT: Allowed options",
                                                                              "KILL: Allowed options")


def test_cancel_at_the_confirmation(machine):
    code, out = edit(machine, "--id", "c1", "--comment", "new", answers="n\n")
    assert (code, out) == (1, summary([("ID", "c1"), ("Type", "zq-core"), ("Comment", "new")]))
    assert stored(machine, "c1") == compact(CORE) and machine.sudo_log() == []


def banner(sandbox):
    out = scrub(sandbox.run("status").stdout)
    return out[:out.index("*" * 50 + "\n", 51) + 51]


def test_files_that_cannot_be_edited(machine):
    # The registry lists the identifiers of other directories' files, so the
    # file read for the edit can be missing, broken or without a kind.
    machine.add_instance("lists-x", {"app": 2, "id": "x", "port": 45020})
    machine.add_instance("lists-y", {"app": 2, "id": "y", "port": 45021})
    machine.add_instance("lists-z", {"app": 2, "id": "z", "port": 45022})
    machine.add_instance("y", None, raw="{broken")
    machine.add_instance("z", {"id": "z", "port": 45022})
    head = banner(machine)
    cases = [
        ("x", head + s.error('Can\'t read instance\'s configuration file "/etc/kovrin-ng/x/configuration.json"')),
        ("y", head + s.error('Error while parsing the instance\'s configuration file '
                             '"/etc/kovrin-ng/y/configuration.json"\r[json.exception.parse_error.101] parse error at '
                             "line 1, column 2: syntax error while parsing object key - invalid literal; last read: "
                             "'{b'; expected string literal")),
        ("z", s.error('The instance\'s configuration file "/etc/kovrin-ng/z/configuration.json" has no numeric '
                      'application type ("app")')),
    ]
    for ident, expected in cases:
        result = machine.run("edit", "--id", ident, input="y\n")
        assert result.returncode == 1
        assert scrub(result.stdout).endswith(expected), ident
    assert machine.sudo_log() == []


def test_registration_after_the_update(trusted, peers):
    trusted.add_instance("ad1", ADAPTER)
    dashboard, core = peers(), peers()
    code, out = edit(trusted, "--id", "ad1", "--port", "45004", "--dashboard-address", dashboard.address,
                     "--core-address", core.address, "--symbol-letter", "D")
    assert code == 0
    assert out.endswith(UPDATING + s.log("Registering application instance on dashboard " + dashboard.address) +
                        s.log("Registering adapter instance on Trade Core " + core.address) + DONE)
    # With the port the file now holds.
    assert dashboard.bodies() == [b'{"host":"zq.example.com","id":"ad1","port":45004,"type":3}']
    assert core.bodies() == [b'{"host":"zq.example.com","id":"ad1","letter":"D","port":45004}']


def test_failed_registration_keeps_the_update_but_fails(trusted, peers):
    trusted.add_instance("ad1", ADAPTER)
    dashboard, core = peers(refuse("closed")), peers()
    code, out = edit(trusted, "--id", "ad1", "--comment", "x", "--dashboard-address", dashboard.address,
                     "--core-address", core.address, "--symbol-letter", "D")
    assert code == 1
    assert out.endswith(s.error_object("Dashboard reported an error during the registration procedure:\rclosed",
                                       "do_register_on_dashboard()"))
    assert stored(trusted, "ad1") == compact({**ADAPTER, "comment": "x"})
    assert trusted.sudo_log() == ["sudo systemctl restart kovrin-ad1"]
    assert core.requests == []


def test_registration_needs_a_port_in_the_file(trusted, peers):
    trusted.add_instance("np", {"app": 2, "id": "np"})
    dashboard = peers()
    code, out = edit(trusted, "--id", "np", "--comment", "c", "--dashboard-address", dashboard.address)
    assert code == 1
    assert out.endswith(UPDATING + s.error('The instance\'s configuration file "/etc/kovrin-ng/np/configuration.json" '
                                           'has no numeric port ("port") to register with'))
    assert stored(trusted, "np") == b'{"app":2,"comment":"c","id":"np"}'
    assert dashboard.requests == []


def test_a_concurrent_update_is_not_lost(machine):
    """While another updater holds the instance's lock, the edit waits and
    then applies its change to what that updater wrote."""
    with instance_locked(machine, "c1"):
        process = started(machine, "edit", "--id", "c1", "--comment", "mine")
        wait_for_output(process, b"Updating instance's configuration file...")
        machine.write(ROOT + "c1/configuration.json", compact({**CORE, "theirs": 1}))
    process.stdout.read()
    assert process.wait(30) == 0
    assert stored(machine, "c1") == compact({**CORE, "theirs": 1, "comment": "mine"})
