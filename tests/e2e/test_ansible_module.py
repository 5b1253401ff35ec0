"""The Ansible module of contrib/ansible run by ansible-playbook (local
connection) inside the sandbox: a first run changes the machine, a second
finds it unchanged, and check mode after an edit of the document reports
the change with its diff and changes nothing."""

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LIBRARY = ROOT / "contrib" / "ansible" / "library"
DOCUMENT = "/var/lib/zq-documents/machine.json"  # inside the sandbox's overlays

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                reason="ansible-core is not installed")


def play(sandbox, *options, task=None):
    """Runs one task of the module on the sandbox's machine (by default on the
    document at DOCUMENT); the task's result, the recap's counts and the output."""
    (sandbox.dir / "inventory").write_text(
        "localhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n")
    (sandbox.dir / "play.yml").write_text(json.dumps([{
        "hosts": "localhost", "gather_facts": False,
        "tasks": [{"zq_configurator": dict(task or {"src": DOCUMENT}, binary=sandbox.binary)}]}]))
    result = subprocess.run(
        sandbox.command(["ansible-playbook", "-v", "-i", str(sandbox.dir / "inventory"),
                         str(sandbox.dir / "play.yml"), *options]),
        capture_output=True, timeout=120,
        env=sandbox.env({"ANSIBLE_LIBRARY": str(LIBRARY), "ANSIBLE_NOCOLOR": "1",
                         "ANSIBLE_LOCAL_TEMP": str(sandbox.dir / "ansible-local"),
                         "ANSIBLE_REMOTE_TEMP": str(sandbox.dir / "ansible-remote")}))
    out = result.stdout.decode()
    task = re.search(r"^(?:ok|changed|fatal): \[localhost\](?:: FAILED!)? => (\{.*\})$", out,
                     re.MULTILINE)
    recap = re.search(r"^localhost\s+: (.*)$", out, re.MULTILINE)
    assert task and recap, out + result.stderr.decode()
    stats = {key: int(value) for key, value in re.findall(r"(\w+)=(\d+)", recap.group(1))}
    return json.loads(task.group(1)), stats, out


def machine_document(port):
    return json.dumps({"instances": [
        {"app": 2, "id": "c1", "port": port, "tpl": 8, "log": 0, "production": False,
         "state": "stopped"}]})


def test_a_playbook_applies_then_finds_nothing_then_checks_an_edit(deployed):
    deployed.write(DOCUMENT, machine_document(45001))
    first, stats, _ = play(deployed)
    assert first["changed"] is True and stats["changed"] == 1, first
    assert [a["action"] for a in first["actions"]] == ["create"]
    config = deployed.read("/etc/kovrin-ng/c1/configuration.json")
    assert json.loads(config)["port"] == 45001

    second, stats, _ = play(deployed)
    assert second["changed"] is False and stats["changed"] == 0, second
    assert second["actions"] == []

    deployed.write(DOCUMENT, machine_document(45020))
    deployed.clear_logs()
    checked, stats, out = play(deployed, "--check", "--diff")
    assert checked["changed"] is True and stats["changed"] == 1, checked
    assert "\n-c1.port: 45001\n+c1.port: 45020\n" in out
    assert deployed.read("/etc/kovrin-ng/c1/configuration.json") == config
    assert deployed.sudo_log() == []


def test_a_refused_document_fails_the_task_and_changes_nothing(deployed):
    deployed.write(DOCUMENT, json.dumps({"instances": [{"app": 2, "id": "c1", "port": 99999}]}))
    result, stats, _ = play(deployed)
    assert stats["failed"] == 1
    assert "instances[0].port: The port 99999 is out of range (1 to 65535)" in result["msg"]
    assert not deployed.exists("/etc/kovrin-ng/c1")


def test_a_document_given_inline_stays_out_of_the_output_and_leaves_no_file(deployed):
    document = json.loads(machine_document(45001))
    document["instances"].append({"app": 3, "id": "a1", "port": 45002, "exchange": 1,
                                  "api_key": "inline-secret-123456", "state": "stopped"})
    result, stats, out = play(deployed, "--diff", task={"document": document, "prune": True})
    assert stats["changed"] == 1, out
    assert "inline-secret-123456" not in out
    assert "****3456" in out, out  # the diff shows the created adapter masked
    assert json.loads(deployed.read("/etc/kovrin-ng/a1/configuration.json"))["api_key"] == \
        "inline-secret-123456"
    leftovers = deployed.sh("ls /tmp | grep '^zq-document-' || true").stdout.split()
    assert leftovers == []
