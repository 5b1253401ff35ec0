"""status --json: one JSON document on standard output, live states from one
service-manager query."""

import json

import pytest

from test_status import listing

QUERY = "systemctl show --property=Id,ActiveState,SubState"

SHOW = """Id=kovrin-a1.service
ActiveState=active
SubState=running

SubState=dead
ActiveState=inactive
Id=kovrin-c1.service

Id=kovrin-d1.service
ActiveState=failed
SubState=failed
"""


def status_json(sandbox, *extra):
    """The parsed document; standard output must hold it and nothing else."""
    result = sandbox.run("status", "--json", *extra)
    assert result.returncode == 0, result
    return json.loads(result.stdout.decode()), result.stderr.decode()


@pytest.fixture
def machine(deployed):
    deployed.add_instance("c1", {"app": 2, "id": "c1", "port": 45001, "comment": "main core"})
    deployed.add_instance("a1", {"app": 3, "id": "a1", "port": 45002})
    deployed.add_instance("d1", {"app": 4, "id": "d1", "port": 443, "comment": "Gerät"})
    return deployed


def instance(ident, kind, port, comment, active, sub):
    return {"id": ident, "kind": kind, "port": port, "comment": comment,
            "service": "kovrin-" + ident, "active_state": active, "sub_state": sub}


def test_instances_with_their_live_states_from_one_query(machine):
    machine.answer("systemctl", output=SHOW)
    document, errors = status_json(machine)
    assert document == [
        instance("a1", "zq-adapter", 45002, "", "active", "running"),
        instance("c1", "zq-core", 45001, "main core", "inactive", "dead"),
        instance("d1", "zq-dashboard", 443, "Gerät", "failed", "failed"),
    ]
    assert errors == ""
    assert machine.services_log() == [
        QUERY + " kovrin-a1.service kovrin-c1.service kovrin-d1.service"]
    assert machine.sudo_log() == []


@pytest.mark.parametrize("output,failure", [
    (None, "System has not been booted with systemd as init system (PID 1). Can't operate.\n"),
    ("", None),
    ("Id=kovrin-zz.service\nActiveState=active\nSubState=running\n", None),
], ids=["manager fails", "manager silent", "other units only"])
def test_states_are_unknown_where_the_manager_does_not_answer(machine, output, failure):
    machine.answer("systemctl", output=output, failure=failure)
    document, _ = status_json(machine)
    assert [(i["id"], i["active_state"], i["sub_state"]) for i in document] == [
        ("a1", "unknown", "unknown"), ("c1", "unknown", "unknown"), ("d1", "unknown", "unknown")]


def test_broken_and_missing_instance_files_are_left_out(machine):
    machine.add_instance("empty", None, raw="")
    machine.add_instance("garbled", None, raw='{"app":2,')
    machine.add_instance("badtype", {"app": 2, "id": "badtype", "port": "45001"})
    machine.add_instance("noid", {"app": 2, "port": 45001})
    machine.path("/etc/kovrin-ng/nofile").mkdir()
    machine.answer("systemctl", output=SHOW)
    document, errors = status_json(machine)
    assert [i["id"] for i in document] == ["a1", "c1", "d1"]
    # The warnings of the scan still reach the operator, on standard error.
    assert errors.count("Corrupted instance?") == 3
    assert machine.services_log() == [
        QUERY + " kovrin-a1.service kovrin-c1.service kovrin-d1.service"]


def test_an_identifier_that_breaks_the_rule_is_listed_but_never_queried(deployed):
    deployed.add_instance("odd", {"app": 2, "id": "x; touch /tmp/owned", "port": 45001})
    deployed.add_instance("c1", {"app": 2, "id": "c1", "port": 45002})
    deployed.answer("systemctl", output="Id=kovrin-c1.service\nActiveState=active\nSubState=running\n")
    document, _ = status_json(deployed)
    assert [(i["id"], i["active_state"]) for i in document] == [
        ("c1", "active"), ("x; touch /tmp/owned", "unknown")]
    assert deployed.services_log() == [QUERY + " kovrin-c1.service"]


def test_no_instances_is_an_empty_array_without_a_query(deployed):
    result = deployed.run("status", "--json")
    assert result.returncode == 0
    assert json.loads(result.stdout.decode()) == []
    assert deployed.services_log() == []


def test_without_the_switch_status_is_unchanged_and_asks_nothing(machine):
    machine.answer("systemctl", output=SHOW)
    before = listing(machine)
    assert "kovrin-" not in before and "{" not in before
    assert machine.services_log() == []
    # Words status never took are still ignored, with or without the switch.
    assert machine.run("status", "extra").stdout == machine.run("status").stdout
    document, _ = status_json(machine, "extra")
    assert len(document) == 3


def test_not_deployed_is_still_an_error(sandbox):
    result = sandbox.run("status", "--json")
    assert result.returncode == 1
    assert b"NOT DEPLOYED" in result.stdout
