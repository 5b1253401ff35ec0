"""The user_add and user_edit commands in the sandbox."""

import json
import os

import pytest

from output import scrub
from runs import ROOT, compact, instance_locked, run_command, started, stored, wait_for_output
import screens as s

CORE = {"app": 2, "id": "c1", "port": 45001, "comment": "main", "users": {"ann": "old-pass"}}
BOXES = {"user_add": ("ADD USER", "You're about to add a new user:"),
         "user_edit": ("EDIT USER", "You're about to edit user:")}


@pytest.fixture
def machine(deployed):
    deployed.add_instance("c1", CORE)
    deployed.add_instance("c2", {"app": 2, "id": "c2", "port": 45002})
    return deployed


def run(sandbox, command, *args, answers="y\n"):
    return run_command(sandbox, command, *args, answers=answers)


def summary(command, ident, name, shown_password):
    title, text = BOXES[command]
    return (s.summary(title, text, [("ID", ident), ("Username", name), ("Password", shown_password)]) +
            s.confirm())


# Both commands create a new user and replace an existing user's password.
@pytest.mark.parametrize("command", ["user_add", "user_edit"])
@pytest.mark.parametrize("ident,name,password,shown,users", [
    ("c1", "ann", "new-password-1234", "****1234", {"ann": "new-password-1234"}),
    ("c1", "bob", "pw", "****", {"ann": "old-pass", "bob": "pw"}),
    ("c2", "cy", "", "****", {"cy": ""}),
])
def test_set_user(machine, command, ident, name, password, shown, users):
    before = json.loads(stored(machine, ident))
    code, out = run(machine, command, "--id", ident, "--username", name, "--password", password)
    assert code == 0
    assert out == summary(command, ident, name, shown)  # no success box
    assert stored(machine, ident) == compact({**before, "users": users})
    assert machine.sudo_log() == [f"sudo service kovrin-{ident} restart"]
    assert machine.services_log() == [f"service kovrin-{ident} restart"]


def test_questions_without_options(machine):
    code, out = run(machine, "user_add", answers="c1\nbob\nsecret-words-here\ny\n")
    assert code == 0
    assert out == (s.question("Enter the application ID (alphanumeric):") + s.question("Enter the user name:") +
                   s.question("Enter the user password:") + summary("user_add", "c1", "bob", "****here"))
    assert json.loads(stored(machine, "c1"))["users"] == {"ann": "old-pass", "bob": "secret-words-here"}


@pytest.mark.parametrize("answer", ["n", "x"])
def test_refused_confirmation_changes_nothing(machine, answer):
    code, out = run(machine, "user_edit", "--id", "c1", "--username", "ann", "--password", "p", answers=answer + "\n")
    assert (code, out) == (1, summary("user_edit", "c1", "ann", "****"))
    assert stored(machine, "c1") == compact(CORE) and machine.sudo_log() == []


def test_unknown_identifier(machine):
    code, out = run(machine, "user_add", "--id", "nope", "--username", "a", "--password", "b")
    assert (code, out) == (1, s.error('Application with ID "nope" is not exists'))


def test_configurator_fails_quietly_after_the_confirmation(machine):
    code, out = run(machine, "user_add", "--id", "configurator", "--username", "a", "--password", "b")
    assert (code, out) == (1, summary("user_add", "configurator", "a", "****"))
    assert machine.sudo_log() == []


def test_files_that_cannot_take_a_user(machine):
    # The registry lists the identifiers of other directories' files, so the
    # file that is changed can be of any shape.
    for ident, port in (("arr", 45010), ("badusers", 45011), ("broken", 45012)):
        machine.add_instance("lists-" + ident, {"app": 2, "id": ident, "port": port})
    machine.add_instance("arr", None, raw="[1,2]")
    machine.add_instance("badusers", {"app": 2, "id": "badusers", "users": ["ann"]})
    machine.add_instance("broken", None, raw="{")
    cases = [
        ("arr", s.error('The instance\'s configuration file "/etc/kovrin-ng/arr/configuration.json" does not hold '
                        "a JSON object")),
        ("badusers", s.error('The member "users" of the instance\'s configuration file '
                             '"/etc/kovrin-ng/badusers/configuration.json" is not a JSON object')),
        ("broken", ""),  # unparsable: quietly false
    ]
    for ident, ending in cases:
        before = stored(machine, ident)
        code, out = run(machine, "user_add", "--id", ident, "--username", "a", "--password", "b")
        # (after the scan's warning about the unparsable file)
        assert code == 1 and out.endswith(summary("user_add", ident, "a", "****") + ending), ident
        assert stored(machine, ident) == before
    assert machine.sudo_log() == []


def test_invalid_identifier_from_the_registry_never_reaches_a_command_line(machine):
    machine.add_instance("odd", {"app": 2, "id": "a;reboot", "port": 45020})
    code, out = run(machine, "user_add", "--id", "a;reboot", "--username", "a", "--password", "b")
    assert (code, out) == (1, s.error('The identifier "a;reboot" may only contain letters, digits, "-" and "_"'))
    assert machine.sudo_log() == []


def test_a_concurrent_update_is_not_lost(machine):
    with instance_locked(machine, "c1"):
        process = started(machine, "user_add", "--id", "c1", "--username", "bob", "--password", "pw")
        wait_for_output(process, b"(Type Y to agree")
        # Replaced whole, as any updater does, so the command never reads half a file.
        staged = machine.path(ROOT + "c1/theirs.tmp")
        staged.write_bytes(compact({**CORE, "theirs": 1}))
        os.rename(staged, machine.path(ROOT + "c1/configuration.json"))
    process.stdout.read()
    assert process.wait(30) == 0
    assert stored(machine, "c1") == compact({**CORE, "theirs": 1, "users": {"ann": "old-pass", "bob": "pw"}})


REMOVE_BOX = ("REMOVE USER", "You're about to remove user:")


def remove_summary(ident, name):
    return s.summary(*REMOVE_BOX, [("ID", ident), ("Username", name)]) + s.confirm()


@pytest.fixture
def with_users(machine):
    machine.add_instance("c3", {"app": 2, "id": "c3", "port": 45003, "users": {"ann": "a", "bob": "b"}})
    return machine


@pytest.mark.parametrize("args,answers,asked", [
    (["--id", "c3", "--username", "ann"], "y\n", []),
    ([], "c3\nann\ny\n", ["Enter the application ID (alphanumeric):", "Enter the user name:"]),
    (["--id", "c3", "--username", "ann", "--yes"], "", []),
], ids=["options", "questions", "yes"])
def test_user_remove_takes_the_user_out_and_restarts_the_core(with_users, args, answers, asked):
    code, out = run(with_users, "user_remove", *args, answers=answers)
    assert code == 0, out
    expected = s.questions(*asked) + remove_summary("c3", "ann")
    if "--yes" in args:
        expected = expected[:-1] + "y\n"
    assert out == expected
    assert stored(with_users, "c3") == compact({"app": 2, "id": "c3", "port": 45003, "users": {"bob": "b"}})
    assert with_users.sudo_log() == ["sudo service kovrin-c3 restart"]


def test_user_remove_of_the_last_user_leaves_an_empty_list(machine):
    code, _ = run(machine, "user_remove", "--id", "c1", "--username", "ann")
    assert code == 0
    assert stored(machine, "c1") == compact({**CORE, "users": {}})


@pytest.mark.parametrize("answers", ["n\n", "x\n", ""])
def test_user_remove_cancelled_changes_nothing(with_users, answers):
    before = stored(with_users, "c3")
    code, out = run(with_users, "user_remove", "--id", "c3", "--username", "bob", answers=answers)
    assert (code, out) == (1, remove_summary("c3", "bob"))
    assert stored(with_users, "c3") == before and with_users.sudo_log() == []


def test_user_remove_refusals_change_nothing(machine):
    machine.add_instance("a1", {"app": 3, "id": "a1", "port": 45005, "users": {"ann": "x"}})
    machine.add_instance("d1", {"app": 4, "id": "d1", "port": 443})
    machine.add_instance("odd", {"app": 2, "id": "a;reboot", "port": 45020})
    machine.add_instance("badusers", {"app": 2, "id": "badusers", "users": ["ann"]})
    cases = [
        ("nope", "ann", 'Application with ID "nope" is not exists'),
        ("configurator", "ann", 'Application with ID "configurator" is not exists'),
        ("a1", "ann", 'Application "a1" is a zq-adapter, not a zq-core: it has no users'),
        ("d1", "ann", 'Application "d1" is a zq-dashboard, not a zq-core: it has no users'),
        ("a;reboot", "ann", 'The identifier "a;reboot" may only contain letters, digits, "-" and "_"'),
        ("c1", "bob", 'User "bob" does not exist in application "c1"'),
        ("c2", "ann", 'User "ann" does not exist in application "c2"'),  # no "users" at all
        ("c1", "", 'User "" does not exist in application "c1"'),
        ("badusers", "ann", 'The member "users" of the instance\'s configuration file '
                            '"/etc/kovrin-ng/badusers/configuration.json" is not a JSON object'),
    ]
    files = {d: stored(machine, d) for d in ("c1", "c2", "a1", "d1", "badusers")}
    for ident, name, refusal in cases:
        # --yes must not get past a refusal either.
        code, out = run(machine, "user_remove", "--id", ident, "--username", name, "--yes", answers="")
        assert (code, out) == (1, s.error(refusal)), ident
    assert {d: stored(machine, d) for d in files} == files
    assert machine.sudo_log() == [] and machine.services_log() == []


def test_user_removed_meanwhile_is_reported_and_nothing_restarts(with_users):
    with instance_locked(with_users, "c3"):
        process = started(with_users, "user_remove", "--id", "c3", "--username", "ann")
        wait_for_output(process, b"(Type Y to agree")
        staged = with_users.path(ROOT + "c3/theirs.tmp")
        staged.write_bytes(compact({"app": 2, "id": "c3", "port": 45003, "users": {"bob": "b"}}))
        os.rename(staged, with_users.path(ROOT + "c3/configuration.json"))
    out = scrub(process.stdout.read())
    assert process.wait(30) == 1
    assert out.endswith(s.error('User "ann" does not exist in application "c3"'))
    assert with_users.sudo_log() == []
