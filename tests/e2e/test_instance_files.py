"""The five instance functions on the sandbox's file system.

Their cases are GoogleTest cases (instances/instance_files_test.cc,
instances/instance_safety_test.cc) that skip on the host; here each runs
inside a fresh sandbox, where /etc/kovrin-ng, the unit directory and the
service-manager commands are throwaway stand-ins.
"""

import json
import os
import secrets
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import binary_path

SUITES = "InstanceFilesInSandbox.*:InstanceSafetyInSandbox.*"


def tests_binary():
    return Path(os.environ.get("ZQ_INSTANCES_TESTS", binary_path().parent / "instances_tests"))


def gtest_cases():
    path = tests_binary()
    if not path.exists():
        return ["<instances_tests not built>"]
    listing = subprocess.run([str(path), "--gtest_list_tests", "--gtest_filter=" + SUITES],
                             capture_output=True, text=True, check=True).stdout
    cases, suite = [], ""
    for line in listing.splitlines():
        if not line.startswith(" "):
            suite = line.strip()
        else:
            cases.append(suite + line.split("#")[0].strip())
    return cases


@pytest.fixture
def tests_path():
    path = tests_binary()
    if not path.exists():
        pytest.fail(f"instances_tests not found at {path}; build it or set ZQ_INSTANCES_TESTS")
    return str(path)


def token_for(sandbox):
    """Marks the sandbox so that the cases agree to run (they skip elsewhere)."""
    token = secrets.token_hex(16)
    sandbox.write("/etc/zq-sandbox-token", token)
    return {"ZQ_SANDBOX_TOKEN": token}


@pytest.mark.parametrize("case", gtest_cases())
def test_instance_functions_in_sandbox(sandbox, tests_path, case):
    result = subprocess.run(sandbox.command([tests_path, "--gtest_filter=" + case]),
                            capture_output=True, timeout=300, env=sandbox.env(token_for(sandbox)))
    out = result.stdout.decode(errors="replace")
    assert result.returncode == 0, out
    assert "[  PASSED  ] 1 test." in out, out  # ran, not skipped


def test_files_stay_whole_when_the_process_is_killed_amid_concurrent_edits(sandbox, tests_path):
    case = "InstanceSafetyInSandbox.ManyConcurrentEditsKeepEveryFileWhole"
    env = token_for(sandbox)
    env["ZQ_HAMMER_ROUNDS"] = "1000000"
    for delay in (0.2, 0.5, 0.8, 1.1, 1.4, 1.7):
        sandbox.sh("rm -rf /etc/kovrin-ng/hm*")
        sandbox.clear_logs()
        proc = sandbox.popen([tests_path, "--gtest_filter=" + case],
                             env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            started = b""
            while b"hammer started" not in started:
                line = proc.stdout.readline()
                assert line, "the driver ended before the edits began: " + started.decode()
                started += line
            time.sleep(delay)
            restarts = [l for l in sandbox.sudo_log() if l.startswith("sudo service kovrin-hm")]
            assert restarts, "the edits did not get going"
        finally:
            os.kill(proc.pid, signal.SIGKILL)  # nsenter execs the driver: this is the driver
            proc.wait()
            proc.stdout.close()
        assert proc.returncode == -signal.SIGKILL

        for k in range(3):
            text = sandbox.read(f"/etc/kovrin-ng/hm{k}/configuration.json")
            document = json.loads(text)  # complete and valid
            assert text == json.dumps(document, separators=(",", ":"), sort_keys=True,
                                      ensure_ascii=False).encode()
            assert document["adapter_a_host"] == "keep"
            assert document["app"] == 2 and document["id"] == f"hm{k}"
            assert document["unit_id"] == document["port"] - 46000
            assert document["comment"] == f"edit {document['port']}"
            assert os.stat(sandbox.path(f"/etc/kovrin-ng/hm{k}/configuration.json")).st_mode & 0o777 == 0o600
