"""export, apply and --dry-run: a machine described as one document, made
again from it on a fresh machine, applied twice, and every changing command
run first as a dry run that leaves files and recorders as they were."""

import json
import os
import re

import pytest

from sandbox import Sandbox

DOCUMENT = "/var/lib/zq-documents/machine.json"  # inside the sandbox's overlays
SHOW_QUERY = "systemctl show --property=Id,ActiveState,SubState"
GUARDED = ("/etc/kovrin-ng", "/usr/lib/systemd/system", "/etc/letsencrypt")

ADAPTER = ["add", "--inc", "zq-adapter", "--id", "a1", "--port", "45002", "--symbol-exchange",
           "Okx", "--symbol-API-key", "K-1234567890abcd", "--symbol-API-passphrase", "pass-phrase",
           "--symbol-API-secret", "S-0987654321zyxw", "--comment", "spare adapter", "--yes"]
CORE = ["add", "--inc", "zq-core", "--id", "c1", "--port", "45001", "--tpl", "2+X", "--unit-id",
        "7", "--yes"]
DASHBOARD = ["add", "--inc", "zq-dashboard", "--yes"]
RUNNING_C1 = ("Id=kovrin-a1.service\nActiveState=inactive\nSubState=dead\n\n"
              "Id=kovrin-c1.service\nActiveState=active\nSubState=running\n\n"
              "Id=kovrin-dashboard.service\nActiveState=inactive\nSubState=dead\n")


def ok(sandbox, *args):
    result = sandbox.run(*args)
    assert result.returncode == 0, result.stdout.decode(errors="replace")
    return result


def snapshot(sandbox):
    """Every file and directory the tool writes, with its mode and bytes."""
    seen = {}
    for top in GUARDED:
        root = sandbox.path(top)
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                inside = "/" + os.path.relpath(p, sandbox.path("/"))
                content = open(p, "rb").read() if name in filenames else None
                seen[inside] = (st.st_mode, content)
    return seen


def instance_files(sandbox):
    return {path: value for path, value in snapshot(sandbox).items()
            if not path.endswith("configurator.lck") and path != "/etc/kovrin-ng/configuration.json"}


@pytest.fixture
def built(deployed):
    """A machine made command by command: adapter, core started, dashboard."""
    deployed.sh("mkdir -p " + os.path.dirname(DOCUMENT))
    ok(deployed, *ADAPTER)
    ok(deployed, *CORE)
    ok(deployed, "start", "--id", "c1")
    ok(deployed, *DASHBOARD)
    deployed.answer("systemctl", output=RUNNING_C1)
    return deployed


@pytest.fixture
def fresh(binary):
    box = Sandbox(binary)
    box.deploy_config()
    yield box
    box.close()


def test_export_then_apply_on_a_fresh_machine_makes_the_same_files_and_command_lines(built, fresh):
    ok(built, "export", "--with-secrets", "--output", DOCUMENT)
    assert os.stat(built.path(DOCUMENT)).st_mode & 0o777 == 0o600
    document = built.read(DOCUMENT)
    assert [e["state"] for e in json.loads(document)["instances"]] == ["stopped", "started",
                                                                        "stopped"]

    fresh.write(DOCUMENT, document)
    result = ok(fresh, "apply", "--file", DOCUMENT, "--yes")
    assert instance_files(fresh) == instance_files(built)
    assert fresh.sudo_log() == built.sudo_log()
    assert b"DONE" in result.stdout


def test_export_hides_secrets_unless_asked_and_prints_only_the_document(built):
    result = ok(built, "export")
    document = json.loads(result.stdout)
    a1 = document["instances"][0]
    assert a1["id"] == "a1" and a1["api_key"] == "novalue" and a1["api_secret"] == "novalue"
    assert b"K-1234567890abcd" not in result.stdout + result.stderr
    assert [e["id"] for e in document["instances"]] == ["a1", "c1", "dashboard"]
    assert result.stdout.decode().startswith('{\n  "instances": [\n')


def test_apply_twice_the_second_changes_nothing(built):
    ok(built, "export", "--output", DOCUMENT)
    document = json.loads(built.read(DOCUMENT))
    document["instances"][1]["port"] = 45010           # c1 moves
    document["instances"][0]["state"] = "started"      # a1 starts
    built.write(DOCUMENT, json.dumps(document))
    built.clear_logs()

    first = built.run("apply", "--file", DOCUMENT, "--yes", "--json")
    assert first.returncode == 0, first.stderr.decode()
    result = json.loads(first.stdout)
    assert result["changed"] is True
    assert [(a["action"], a["id"], a["done"]) for a in result["actions"]] == [
        ("start", "a1", True), ("change", "c1", True)]
    assert result["actions"][1]["changes"] == [{"member": "port", "before": 45001, "after": 45010}]
    assert built.sudo_log() == ["sudo systemctl enable kovrin-a1", "sudo systemctl start kovrin-a1",
                                "sudo systemctl restart kovrin-c1"]
    # The secrets kept: "novalue" never reached the file.
    assert b"K-1234567890abcd" in built.read("/etc/kovrin-ng/a1/configuration.json")

    built.answer("systemctl", output=RUNNING_C1.replace(
        "a1.service\nActiveState=inactive", "a1.service\nActiveState=active"))
    built.clear_logs()
    before = snapshot(built)
    second = built.run("apply", "--file", DOCUMENT, "--yes", "--json")
    assert second.returncode == 0
    assert json.loads(second.stdout) == {"changed": False, "actions": []}
    assert snapshot(built) == before
    assert built.sudo_log() == []
    assert [line.split()[:2] for line in built.services_log()] == [["systemctl", "show"]]


DRY_RUNS = [
    ["add", "--inc", "zq-core", "--id", "c2", "--port", "45003", "--tpl", "2+X"],
    ["edit", "--id", "a1", "--port", "45009", "--symbol-API-key", "K-new-0987654321"],
    ["kill", "--id", "a1"],
    ["start", "--id", "a1"],
    ["stop", "--id", "c1"],
    ["restart", "--id", "c1"],
    ["user_add", "--id", "c1", "--username", "v", "--password", "pw-of-v-123456"],
    ["user_edit", "--id", "c1", "--username", "v", "--password", "pw-of-v-123456"],
    ["user_remove", "--id", "c1", "--username", "v"],
    ["undeploy"],
    ["apply", "--file", DOCUMENT, "--prune"],
]


@pytest.mark.parametrize("command", DRY_RUNS, ids=lambda c: c[0])
def test_dry_run_changes_nothing_and_shows_the_lines_the_real_run_then_runs(built, command):
    if command[0] == "user_remove":
        ok(built, "user_add", "--id", "c1", "--username", "v", "--password", "pw", "--yes")
    built.write(DOCUMENT, json.dumps({"instances": [
        {"app": 2, "id": "c1", "port": 45001, "tpl": 8, "unit_id": 7, "log": 0,
         "production": False, "comment": "renamed", "state": "stopped"}]}))
    ok(built, "status")  # the registry's cache is up to date before the snapshot
    built.clear_logs()
    before = snapshot(built)

    dry = built.run(*command, "--dry-run")
    assert dry.returncode == 0, dry.stdout.decode(errors="replace")
    out = dry.stdout.decode()
    assert "DRY RUN" in out
    assert snapshot(built) == before
    assert built.sudo_log() == []
    assert all(line.startswith(SHOW_QUERY) for line in built.services_log())
    for secret in ("K-new-0987654321", "pw-of-v-123456", "K-1234567890abcd"):
        assert secret not in out

    shown = re.findall(r"^  run: (.*)$", out, re.MULTILINE)
    written = re.findall(r"^  write: (\S+) ", out, re.MULTILINE)
    assert shown or written
    real = built.run(*command, "--yes")
    assert real.returncode == 0, real.stdout.decode(errors="replace")
    # A line of several commands joined by "&&" reaches the sudo stand-in as each.
    assert built.sudo_log() == [part for line in shown for part in line.split(" && ")]
    changed = {path for path, value in snapshot(built).items()
               if before.get(path) != value and value[1] is not None}
    assert changed == set(written)


def test_export_to_a_file_as_a_dry_run_writes_nothing_and_masks_every_secret(built):
    result = built.run("export", "--with-secrets", "--output", DOCUMENT, "--dry-run")
    assert result.returncode == 0
    out = result.stdout.decode() + result.stderr.decode()
    assert "write: " + DOCUMENT + " (mode 0600, new file)" in out
    assert '"api_key": "****abcd"' in out and "K-1234567890abcd" not in out
    assert not built.exists(DOCUMENT)


@pytest.mark.parametrize("document,problem", [
    ("{", "The document is not valid JSON"),
    ('{"instances":[{"app":2,"id":"c9","port":45050,"state":"on"}]}',
     'instances[0].state: must be "started" or "stopped"'),
    ('{"instances":[{"app":2,"id":"c9","port":45001}]}',
     'instances[0].port: 45001 is the port of the instance "c1", which the document does not list'),
])
def test_a_refused_document_changes_nothing_and_json_says_why(built, document, problem):
    built.write(DOCUMENT, document)
    built.clear_logs()
    before = snapshot(built)
    result = built.run("apply", "--file", DOCUMENT, "--yes", "--json")
    assert result.returncode == 1
    answer = json.loads(result.stdout)
    assert answer["changed"] is False and answer["actions"] == []
    assert problem in answer["failed"]
    assert snapshot(built) == before
    assert built.sudo_log() == []


def test_apply_without_a_readable_file_is_refused(built):
    result = built.run("apply", "--file", "/var/lib/zq-documents/none.json", "--yes")
    assert result.returncode == 1
    assert 'Can\'t read the document "/var/lib/zq-documents/none.json"' in result.stdout.decode()
