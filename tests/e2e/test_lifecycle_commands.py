"""The kill, start, stop and restart commands."""

import pytest

from runs import immutable, run_command
from screens import confirm, error, field, log, message, question, success

ASK_ID = question("Enter the application ID (alphanumeric):")
UNIT = "/usr/lib/systemd/system/kovrin-c1.service"


@pytest.fixture
def installed(deployed):
    """A deployed machine with the core c1: its directory, file and unit."""
    deployed.add_instance("c1", {"app": 2, "id": "c1", "port": 45001})
    deployed.write(UNIT, "[Unit]\n", mode=0o644)
    return deployed


def run(sandbox, *args, input=""):
    return run_command(sandbox, *args, answers=input)


KILL_DIALOGUE = (message("REMOVING APPLICATION",
                         "You're about to remove a KOVRIN ROBOT application instance from this machine:") +
                 field("ID", "c1", 10) + "\n" + confirm())


def test_kill_confirmed_removes_service_unit_and_directory_in_order(installed):
    # A systemctl that notes what is still on disk each time it runs.
    probe = installed.bin_dir / "systemctl"
    probe.write_text("#!/bin/sh\nu=no; d=no\n"
                     f"[ -e {UNIT} ] && u=yes\n[ -d /etc/kovrin-ng/c1 ] && d=yes\n"
                     'echo "$* unit=$u dir=$d" >> "$ZQ_SANDBOX_LOG/services.log"\n')
    status, out = run(installed, "kill", input="c1\nY\n")
    assert status == 0
    assert out == (ASK_ID + KILL_DIALOGUE + log("Terminating daemon...") +
                   log("Removing daemon's configuration file...") +
                   log("Removing instance's working directory...") +
                   success("Application instance removed successfully!"))
    assert installed.sudo_log() == ["sudo systemctl stop kovrin-c1", "sudo systemctl disable kovrin-c1",
                                    "sudo systemctl daemon-reload"]
    assert installed.services_log() == ["stop kovrin-c1 unit=yes dir=yes",
                                        "disable kovrin-c1 unit=yes dir=yes",
                                        "daemon-reload unit=no dir=yes"]
    assert not installed.exists(UNIT)
    assert not installed.exists("/etc/kovrin-ng/c1")


@pytest.mark.parametrize("answer", ["n\n", "no, yes\n", "\n\n N\n", ""])
def test_kill_cancelled_changes_nothing(installed, answer):
    status, out = run(installed, "kill", "--id", "c1", input=answer)
    assert status == 1
    assert out == KILL_DIALOGUE
    assert installed.sudo_log() == []
    assert installed.exists(UNIT) and installed.exists("/etc/kovrin-ng/c1/configuration.json")


@pytest.mark.parametrize("switch", ["--yes", "-y"])
def test_kill_with_consent_needs_no_input(installed, switch):
    status, out = run(installed, "kill", "--id", "c1", switch, input="")
    assert status == 0, out
    assert out.startswith(KILL_DIALOGUE[:-1] + "y\n" + log("Terminating daemon..."))
    assert installed.sudo_log() == ["sudo systemctl stop kovrin-c1", "sudo systemctl disable kovrin-c1",
                                    "sudo systemctl daemon-reload"]
    assert not installed.exists(UNIT) and not installed.exists("/etc/kovrin-ng/c1")


def test_kill_accepts_a_word_beginning_with_y_after_blank_lines(installed):
    status, _ = run(installed, "kill", "--id", "c1", input="\n  yes\n")
    assert status == 0
    assert not installed.exists("/etc/kovrin-ng/c1")


def test_kill_of_an_instance_whose_files_are_already_gone_still_succeeds(installed):
    installed.sh(f"rm -f {UNIT}")
    status, out = run(installed, "kill", "--id", "c1", input="y\n")
    assert status == 0
    assert out.endswith(success("Application instance removed successfully!"))


def test_kill_that_cannot_remove_the_directory_reports_it_and_fails(installed):
    # An immutable file cannot be deleted even by root.
    with immutable(installed, "/etc/kovrin-ng/c1/pinned", create=True):
        status, out = run(installed, "kill", "--id", "c1", input="y\n")
    assert status == 1
    assert "DONE" not in out
    assert error("Can't remove directory \"/etc/kovrin-ng/c1/\": Operation not permitted") in out


@pytest.mark.parametrize("word,progress,lines,done", [
    ("start", "Running daemon...", ["sudo systemctl enable kovrin-c1", "sudo systemctl start kovrin-c1"],
     "Application instance started"),
    ("stop", "Terminating daemon...", ["sudo systemctl stop kovrin-c1", "sudo systemctl disable kovrin-c1"],
     "Application instance stopped"),
    ("restart", "Restarting daemon...", ["sudo systemctl restart kovrin-c1"],
     "Application instance restarted"),
])
def test_start_stop_restart_run_their_lines(installed, word, progress, lines, done):
    for _ in range(2):  # again on a service in that state: the same lines, the same box
        installed.clear_logs()
        status, out = run(installed, word, "--id", "c1")
        assert status == 0
        assert out == log(progress) + success(done)
        assert installed.sudo_log() == lines
        assert installed.services_log() == [line[len("sudo "):] for line in lines]


@pytest.mark.parametrize("word", ["kill", "start", "stop", "restart"])
def test_without_the_option_the_identifier_is_asked_even_without_interactive(installed, word):
    status, out = run(installed, word, input="zz\n")
    assert status == 1
    assert out == ASK_ID + error("Application with ID \"zz\" is not exists")
    assert installed.sudo_log() == []


def test_stop_asks_for_the_identifier_and_takes_the_whole_line(installed):
    installed.add_instance("c-2_x", {"app": 2, "id": "c-2_x"})
    status, out = run(installed, "stop", input="c-2_x\n")
    assert status == 0
    assert out.startswith(ASK_ID + log("Terminating daemon..."))
    assert installed.sudo_log() == ["sudo systemctl stop kovrin-c-2_x", "sudo systemctl disable kovrin-c-2_x"]


def test_restart_of_an_unknown_identifier_runs_nothing(installed):
    status, out = run(installed, "restart", "--id", "nosuch")
    assert status == 1
    assert out == error("Application with ID \"nosuch\" is not exists")
    assert installed.sudo_log() == [] and installed.services_log() == []


@pytest.mark.parametrize("ident,rule", [
    ("", "The identifier is empty"),
    ("c1 ", "The identifier \"c1 \" may only contain letters, digits, \"-\" and \"_\""),
    ("../c1", "The identifier \"../c1\" may only contain letters, digits, \"-\" and \"_\""),
    ("c1;reboot", "The identifier \"c1;reboot\" may only contain letters, digits, \"-\" and \"_\""),
])
def test_an_identifier_that_breaks_the_rule_is_refused_before_the_registry(installed, ident, rule):
    # Even an instance file that claims such an identifier gets no command.
    installed.add_instance("odd", {"app": 2, "id": ident})
    for word in ("kill", "start", "stop", "restart"):
        status, out = run(installed, word, input=ident + "\ny\n")
        assert status == 1
        assert out == ASK_ID + error(rule)
    assert installed.sudo_log() == []
    assert installed.exists("/etc/kovrin-ng/c1/configuration.json")
