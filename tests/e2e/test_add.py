"""The add command in the sandbox: questions and options, refusals, the
summary, the written files and command lines, and registration afterwards."""

import os
import stat

import pytest

from command_help import help_text
from peer_fixtures import authority, leaf, peers, trusted  # noqa: F401 (fixtures)
from peers import refuse
from output import scrub
from runs import ROOT, compact, run_command, stored
import screens as s
from screens import questions
from shared_questions import (Q_ACCOUNT, Q_EXCHANGE, Q_KEY, Q_LETTER, Q_PASSPHRASE, Q_PORT, Q_PRIVATE,
                              Q_PUBLIC, Q_RPC, Q_SECRET, Q_WALLET, Q_WALLET_KEY)

UNITS = "/usr/lib/systemd/system/"
ALPHABET = set("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")

Q_TYPE = ("Enter the application type (\033[94mzq-core\033[0m, \033[94mzq-adapter\033[0m or "
          "\033[94mzq-dashboard\033[0m):")
Q_ID = "Enter the application ID (alphanumeric, leave empty to auto-generate):"
Q_TPL = "Enter the trade core template (\033[94m2+X\033[0m):"
Q_UNIT = "Enter the Unit ID (numeric, leave empty to skip):"
Q_PRODUCTION = "Is this core works in production mode (y/n, leave empty to NO):"
Q_COMMENT = "Enter comment (alphanumeric, leave empty to skip):"
Q_DASHBOARD = "Enter the Dashboard Address (HTTP host, leave empty to skip):"
Q_LOG = "Enter the log preservation period (default = 0 days):"
Q_CORE = "Enter the Trade Core Address (HTTP host, leave empty to skip):"
Q_REST = "Enter the EG REST API Address:"

GUIDE = s.message("ADDING APPLICATION", "This master will guide you through the process of adding a "
                                        "KOVRIN ROBOT application instance to this machine")
CREATED = (s.log("Creating instance's working directory...") +
           s.log("Writing instance's configuration file...") +
           s.log("Writing daemon's configuration file..."))
DONE = s.success("Application instance created successfully!")


def add(sandbox, *args, answers="y\n"):
    return run_command(sandbox, "add", *args, answers=answers)


def summary(rows):
    return (s.summary("NEW APPLICATION",
                      "You're about to add new KOVRIN ROBOT application instance on this machine:", rows) +
            s.confirm())


def unit(ident, start, comment=""):
    lines = ["[Unit]", "Description=" + comment, "[Service]"] + ([start] if start else []) + [
        "WorkingDirectory=" + ROOT + ident + "/", "Type=idle", "KillMode=process", "User=root",
        "Restart=always", "RestartSec=3", "[Install]", "WantedBy=multi-user.target"]
    return ("\n".join(lines) + "\n").encode()


def instances(sandbox):
    return sorted(p.name for p in sandbox.path(ROOT).iterdir() if p.is_dir())


def assert_nothing_written(sandbox, before=()):
    assert instances(sandbox) == sorted(before)
    assert not any(p.name.startswith("kovrin-") for p in sandbox.path(UNITS).iterdir())
    assert sandbox.sudo_log() == [] and sandbox.services_log() == []


def test_interactive_core(deployed):
    answers = "zq-core\nc1\n2+x\n45001\n7\ny\nmain core\n\n3\ny\n"
    code, out = add(deployed, "-i", answers=answers)
    assert code == 0
    assert out == (GUIDE + questions(Q_TYPE, Q_ID, Q_TPL, Q_PORT, Q_UNIT, Q_PRODUCTION, Q_COMMENT,
                                     Q_DASHBOARD, Q_LOG) +
                   summary([("Type", "zq-core"), ("Port", "45001"), ("Log", "3"), ("ID", "c1"),
                            ("Template", "2+X"), ("Unit ID", "7"), ("Production mode", "YES"),
                            ("Comment", "main core")]) + CREATED + DONE)
    assert deployed.read(ROOT + "c1/configuration.json") == (
        b'{"app":2,"comment":"main core","id":"c1","log":3,"port":45001,"production":true,"tpl":8,"unit_id":7}')
    assert deployed.read(UNITS + "kovrin-c1.service") == unit("c1", "ExecStart=/usr/bin/zq-core --run c1",
                                                              "main core")
    assert deployed.sudo_log() == ["sudo systemctl daemon-reload"]
    assert deployed.services_log() == ["systemctl daemon-reload"]
    # Root-only rights for what holds credentials.
    assert stat.S_IMODE(os.stat(deployed.path(ROOT + "c1")).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(deployed.path(ROOT + "c1/configuration.json")).st_mode) == 0o600


def test_interactive_okx_adapter_registers_on_its_core(trusted, peers):
    core = peers()
    answers = (f"zq-adapter\nad1\n45002\n\n\n\n\n{core.address}\nB\nokx\nacc-1\nrest.example\npub.example\n"
               "priv.example\nAPIKEY-0123456789\npp\nSECRET-abcdefghij\ny\n")
    code, out = add(trusted, "-i", answers=answers)
    assert code == 0
    assert out == (GUIDE + questions(Q_TYPE, Q_ID, Q_PORT, Q_UNIT, Q_COMMENT, Q_DASHBOARD, Q_LOG, Q_CORE,
                                     Q_LETTER, Q_EXCHANGE, Q_ACCOUNT, Q_REST, Q_PUBLIC, Q_PRIVATE, Q_KEY,
                                     Q_PASSPHRASE, Q_SECRET) +
                   summary([("Type", "zq-adapter"), ("Port", "45002"), ("Log", "0"), ("ID", "ad1"),
                            ("Production mode", "NO"), ("Trade Core", core.address), ("Symbol Letter", "B"),
                            ("Exchange ID", "OKX"), ("Symbol Account", "acc-1"),
                            ("EG REST API Address", "rest.example"),
                            ("EG WS API Private Address", "priv.example"),
                            ("EG WS API Public Address", "pub.example"),
                            ("Exchange API Key", "****6789"), ("Exchange API Passphrase", "****"),
                            ("Exchange API Secret", "****ghij")]) +
                   CREATED + s.log("Registering adapter instance on Trade Core " + core.address) + DONE)
    # Secrets are masked on screen only; the file keeps them as typed.
    assert stored(trusted, "ad1") == (
        b'{"EG_rest_api":"rest.example","EG_websocket_private_api":"priv.example",'
        b'"EG_websocket_public_api":"pub.example","api_key":"APIKEY-0123456789","api_passphrase":"pp",'
        b'"api_secret":"SECRET-abcdefghij","app":3,"exchange":1,"id":"ad1","log":0,"port":45002,'
        b'"production":false,"symbol_account":"acc-1"}')
    assert trusted.read(UNITS + "kovrin-ad1.service") == unit("ad1", "ExecStart=/usr/bin/zq-adapter --run ad1")
    assert core.bodies() == [b'{"host":"zq.example.com","id":"ad1","letter":"B","port":45002}']


# The questions after the exchange, and the keys they fill, per exchange.
EXCHANGES = [
    ("Okx", [Q_ACCOUNT, Q_REST, Q_PUBLIC, Q_PRIVATE, Q_KEY, Q_PASSPHRASE, Q_SECRET], 1,
     ["symbol_account", "EG_rest_api", "EG_websocket_public_api", "EG_websocket_private_api", "api_key",
      "api_passphrase", "api_secret"]),
    ("bitmex", [Q_ACCOUNT, Q_REST, Q_PUBLIC, Q_PRIVATE, Q_KEY, Q_SECRET], 2,
     ["symbol_account", "EG_rest_api", "EG_websocket_public_api", "EG_websocket_private_api", "api_key",
      "api_secret"]),
    ("Bybit", [Q_ACCOUNT, Q_REST, Q_PUBLIC, Q_PRIVATE, Q_KEY, Q_SECRET], 3,
     ["symbol_account", "EG_rest_api", "EG_websocket_public_api", "EG_websocket_private_api", "api_key",
      "api_secret"]),
    ("UNISWAP", [Q_ACCOUNT, Q_RPC, Q_WALLET, Q_WALLET_KEY], 4,
     ["symbol_account", "endpoint", "wallet", "key"]),
]


@pytest.mark.parametrize("exchange,asked,code,keys", EXCHANGES, ids=[e[0] for e in EXCHANGES])
def test_exchange_questions(deployed, exchange, asked, code, keys):
    values = [f"value{i}" for i in range(len(asked))]
    answers = f"zq-adapter\nad{code}\n4500{code}\n\n\n\n\n\n{exchange}\n" + "".join(v + "\n" for v in values) + "y\n"
    result, out = add(deployed, "-i", answers=answers)
    assert result == 0
    assert questions(Q_CORE, Q_EXCHANGE, *asked) + s.message("NEW APPLICATION", "You're about to add new "
                                                             "KOVRIN ROBOT application instance on this machine:") in out
    expected = {"app": 3, "id": f"ad{code}", "port": 45000 + code, "log": 0, "production": False,
                "exchange": code, **dict(zip(keys, values))}
    assert stored(deployed, f"ad{code}") == compact(expected)


def test_options_that_do_not_apply_to_the_exchange_are_ignored(deployed):
    code, out = add(deployed, "--inc", "adapter", "--id", "u1", "--port", "45010", "--symbol-exchange", "uniswap",
                    "--rpc-endpoint", "https://rpc.example", "--wallet-address", "0xabc",
                    "--wallet-key", "0123456789abcdef", "--EG-rest-api", "ignored", "--symbol-API-key", "ignored",
                    "--symbol-letter", "A", "--production", "true", "--unit-id", "4")
    assert code == 0
    assert out == (summary([("Type", "zq-adapter"), ("Port", "45010"), ("Log", "0"), ("ID", "u1"),
                            ("Unit ID", "4"), ("Production mode", "NO"), ("Exchange ID", "Uniswap"),
                            ("RPC Endpoint", "https://rpc.example"), ("Wallet Address", "0xabc"),
                            ("Wallet Private Key", "****cdef")]) + CREATED + DONE)
    # The letter without a core address is ignored; production is a core's setting.
    assert stored(deployed, "u1") == (
        b'{"app":3,"endpoint":"https://rpc.example","exchange":4,"id":"u1","key":"0123456789abcdef",'
        b'"log":0,"port":45010,"production":false,"unit_id":4,"wallet":"0xabc"}')


def test_dashboard_identity_and_port(deployed):
    code, out = add(deployed, "-i", answers="zq-dashboard\n\n\ny\n")
    assert code == 0
    assert out == (GUIDE + questions(Q_TYPE, Q_COMMENT, Q_LOG) +
                   summary([("Type", "zq-dashboard"), ("Port", "443"), ("Log", "0"), ("ID", "dashboard"),
                            ("Production mode", "NO")]) + CREATED + DONE)
    assert stored(deployed, "dashboard") == b'{"app":4,"id":"dashboard","log":0,"port":443,"production":false}'
    assert deployed.read(UNITS + "kovrin-dashboard.service") == unit("dashboard", "ExecStart=/usr/bin/zq-dashboard")
    deployed.clear_logs()
    code, out = add(deployed, "--inc", "zq-dashboard")
    assert (code, out) == (1, s.error('Application with ID "dashboard" is already exists'))
    assert deployed.sudo_log() == []


def test_omitted_identifier_is_generated(deployed):
    code, _ = add(deployed, "--inc", "zq-core", "--tpl", "2+X", "--port", "45001")
    assert code == 0
    [ident] = instances(deployed)
    assert len(ident) == 8 and set(ident) <= ALPHABET
    assert stored(deployed, ident) == (
        b'{"app":2,"id":"' + ident.encode() + b'","log":0,"port":45001,"production":false,"tpl":8}')


@pytest.mark.parametrize("port,accepted", [(45000, False), (45001, True), (50000, True), (50001, False)])
def test_port_range(deployed, port, accepted):
    code, out = add(deployed, "--inc", "core", "--tpl", "2+X", "--id", "c1", "--port", str(port))
    if accepted:
        assert code == 0 and out.endswith(DONE)
        assert b'"port":%d' % port in stored(deployed, "c1")
    else:
        assert (code, out) == (1, s.error("Base port number should be in range between 45001 and 50000"))
        assert_nothing_written(deployed)


INSTALLED = {"app": 2, "id": "old", "port": 45005}
REFUSALS = [
    # (arguments, answers, message, help follows)
    (["--inc", "core", "--tpl", "2+X", "--port", "45005"], "", 'Base port number "45005" is already in use', False),
    (["--inc", "core", "--tpl", "2+X", "--id", "old", "--port", "45006"], "",
     'Application with ID "old" is already exists', False),
    ([], "", "You should specify application type", True),
    (["--inc", "zq-core", "--port", "45001"], "", "You should specify trade core template", True),
    (["--inc", "zq-adapter"], "", "You should specify base port number", True),
    (["--inc", "zq-router"], "", 'Unknown application type "zq-router"', False),
    (["--inc", "core", "--tpl", "3+Y"], "", 'Unknown trade core template "3+Y"', False),
    (["--inc", "zq-dashboard", "--port", "443"], "",
     "You should not specify the port number for a dashboard instance because it will always be 443", False),
    (["--inc", "zq-dashboard", "--id", "dashboard"], "",
     'You should not specify the ID for a dashboard instance because it will always be "dashboard"', False),
    (["--inc", "adapter", "--port", "45001", "--core-address", "core.example"], "",
     "You should specify Core Address AND Symbol Letter in one command to perform on-core registration", False),
    (["--inc", "adapter", "--port", "45001"], "", 'Unknown Exchange ID ""', False),
    (["--inc", "adapter", "--port", "45001", "--symbol-exchange", "Kraken"], "", 'Unknown Exchange ID "Kraken"', False),
    (["--inc", "adapter", "--port", "45001", "--log", "-1"], "", 'Incorrect log preservation time "-1"', False),
    (["--inc", "adapter", "--port", "45001", "--log", "week"], "", 'Incorrect log preservation time "week"', False),
    (["--inc", "core", "--tpl", "2+X", "--id", "../etc"], "",
     'The identifier "../etc" may only contain letters, digits, "-" and "_"', False),
    (["--inc", "core", "--tpl", "2+X", "--id", "a;b"], "",
     'The identifier "a;b" may only contain letters, digits, "-" and "_"', False),
    (["--inc", "core", "--tpl", "2+X", "--port", "45001", "--comment", "x\ny"], "",
     "The comment may not contain control characters", False),
    (["--inc", "core", "--tpl", "2+X", "--port", "45001", "--comment", "x\\"], "",
     "The comment may not end with a backslash", False),
    (["--inc", "core", "--tpl", "2+X", "--port", "45001", "--dashboard-address", "https://d.example"], "",
     'The host "https://d.example" is not a valid host name or IP address (with an optional :port)', False),
    (["--inc", "adapter", "--port", "45001", "--core-address", "c.example/x", "--symbol-letter", "A"], "",
     'The host "c.example/x" is not a valid host name or IP address (with an optional :port)', False),
    (["--inc", "zq-ui"], "",
     'Application type "zq-ui" can\'t be added: only zq-core, zq-adapter and zq-dashboard instances can be created',
     False),
    (["--inc", "configurator"], "",
     'Application type "zq-configurator" can\'t be added: only zq-core, zq-adapter and zq-dashboard instances '
     "can be created", False),
    (["--inc", "quill"], "",
     'Application type "zq-quill" can\'t be added: only zq-core, zq-adapter and zq-dashboard instances can be '
     "created", False),
]


@pytest.mark.parametrize("args,answers,message,with_help", REFUSALS, ids=[r[2][:40] for r in REFUSALS])
def test_refusals_write_nothing(deployed, args, answers, message, with_help):
    deployed.add_instance("old", INSTALLED)
    code, out = add(deployed, *args, answers=answers + "y\n")
    assert code == 1
    expected = s.error(message)
    if with_help:
        expected += help_text(deployed, "ADD: Allowed options", "EDIT: Allowed options")
    assert out == expected
    assert_nothing_written(deployed, before=["old"])


# Interactive answers that are refused: (answers after the type, message)
ANSWER_REFUSALS = [
    ("c1\n2+x\nabc\n", 'Base port number "abc" is not a number'),
    ("c1\n2+x\n99999999999\n", "Base port number should be in range between 45001 and 50000"),
    ("c1\n2+x\n\n", 'Base port number "" is not a number'),
    ("c1\n2+x\n45001\nseven\n", "Unit ID must be a positive number"),
    ("c1\n2+x\n45001\n99999999999\n", "Unit ID must be a positive number"),
    ("c1\n2+x\n45001\n\n\n\n\n-1\n", 'Incorrect log preservation time "-1"'),
    ("c1\n2+x\n45001\n\n\n\n\n2x\n", None),  # leading number, as the conversion reads it
]


@pytest.mark.parametrize("answers,message", ANSWER_REFUSALS)
def test_numeric_answers(deployed, answers, message):
    code, out = add(deployed, "-i", answers="core\n" + answers + "y\n")
    if message is None:
        assert code == 0 and b'"log":2,' in stored(deployed, "c1")
        return
    assert code == 1
    assert out.endswith(s.error(message))
    assert_nothing_written(deployed)


@pytest.mark.parametrize("answer,shown,written", [("Y", "NO", b"false"), ("y", "YES", b"true"),
                                                  ("", "NO", b"false"), ("yes", "NO", b"false")])
def test_production_answer(deployed, answer, shown, written):
    code, out = add(deployed, "-i", answers=f"core\nc1\n2+X\n45001\n\n{answer}\n\n\n\ny\n")
    assert code == 0
    assert s.field("Production mode", shown) in out
    assert b'"production":' + written in stored(deployed, "c1")


def test_letter_without_core_address_is_ignored(trusted, peers):
    dashboard = peers()
    code, out = add(trusted, "--inc", "adapter", "--id", "ad1", "--port", "45002", "--symbol-exchange", "bitmex",
                    "--symbol-letter", "C", "--dashboard-address", dashboard.address)
    assert code == 0
    assert "Symbol Letter" not in out and "Trade Core" not in out
    assert out.endswith(CREATED + s.log("Registering application instance on dashboard " + dashboard.address) + DONE)
    assert dashboard.bodies() == [b'{"host":"zq.example.com","id":"ad1","port":45002,"type":3}']


def test_failed_registrations_keep_the_instance(trusted, peers):
    dashboard, core = peers(refuse("full")), peers(refuse("taken"))
    code, out = add(trusted, "--inc", "adapter", "--id", "ad1", "--port", "45002", "--symbol-exchange", "okx",
                    "--dashboard-address", dashboard.address, "--core-address", core.address,
                    "--symbol-letter", "A")
    assert code == 0
    assert out.endswith(
        CREATED + s.log("Registering application instance on dashboard " + dashboard.address) +
        s.error_object("Dashboard reported an error during the registration procedure:\rfull",
                       "do_register_on_dashboard()") +
        s.log("Registering adapter instance on Trade Core " + core.address) +
        s.error_object("Trade Core reported an error during the registration procedure:\rtaken",
                       "do_register_on_core()") + DONE)
    assert instances(trusted) == ["ad1"]
    assert len(dashboard.requests) == len(core.requests) == 1


@pytest.mark.parametrize("answer,created", [("n", False), ("N", False), ("x", False), ("yes", True), ("Y", True)])
def test_confirmation(deployed, answer, created):
    code, out = add(deployed, "--inc", "core", "--tpl", "2+X", "--id", "c1", "--port", "45001", answers=answer + "\n")
    assert out.startswith(summary([("Type", "zq-core"), ("Port", "45001"), ("Log", "0"), ("ID", "c1"),
                                   ("Template", "2+X"), ("Production mode", "NO")]))
    if created:
        assert code == 0 and instances(deployed) == ["c1"]
    else:
        assert (code, out[-len(s.confirm()):]) == (1, s.confirm())
        assert_nothing_written(deployed)


@pytest.mark.parametrize("before,after,created", [
    ([], ["--yes"], True), ([], ["-y"], True), (["--yes"], [], True), ([], [], False),
], ids=["--yes after", "-y after", "--yes before the command", "end of input cancels"])
def test_consent_switch_needs_no_input(deployed, before, after, created):
    result = deployed.run(*before, "add", "--inc", "core", "--tpl", "2+X", "--id", "c1", "--port", "45001",
                          *after, input=b"")
    out = s.after_banner(scrub(result.stdout))
    answered = s.confirm()[:-1] + ("y\n" if created else "\n")
    assert out.startswith(summary([("Type", "zq-core"), ("Port", "45001"), ("Log", "0"), ("ID", "c1"),
                                   ("Template", "2+X"), ("Production mode", "NO")])[:-len(s.confirm())] +
                          answered)
    if created:
        assert result.returncode == 0 and out.endswith(CREATED + DONE)
        assert instances(deployed) == ["c1"]
        assert deployed.sudo_log() == ["sudo systemctl daemon-reload"]
    else:
        assert result.returncode == 1
        assert_nothing_written(deployed)


def test_existing_directory_is_not_overwritten(deployed):
    deployed.path(ROOT + "c1").mkdir(mode=0o700)
    deployed.write(ROOT + "c1/notes", "keep")
    code, out = add(deployed, "--inc", "core", "--tpl", "2+X", "--id", "c1", "--port", "45001")
    assert code == 1
    assert out.endswith(s.log("Creating instance's working directory...") +
                        s.error('Can\'t create directory "/etc/kovrin-ng/c1/"'))
    assert deployed.read(ROOT + "c1/notes") == b"keep"
    assert not deployed.exists(ROOT + "c1/configuration.json")
    assert not deployed.exists(UNITS + "kovrin-c1.service")
    assert deployed.sudo_log() == []
