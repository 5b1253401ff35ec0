"""Entry of the tool: switches, root test, deployed check, dispatch."""

import re

import pytest

from output import RESET, error_box, scrub

VERSION = re.compile(rb"^\d\d\.\d\d\.\d\d\.\d\d\d\d\n$")
NOT_DEPLOYED = error_box(
    "NOT DEPLOYED",
    "KOVRIN ROBOT bundle should be deployed on this machine before executing any commands",
    "Run \033[94mzq-configurator deploy\033[0m command to deploy KOVRIN ROBOT on this machine")


def header(sandbox, address="", device=""):
    version = sandbox.run("--commit").stdout.decode().strip()
    lines = ["*" * 50, "* ZQ-CONFIGURATOR version " + version + "  *"]
    if address:
        lines.append("* " + address + " " * max(46 - len(address) - len(device), 1) + device + " *")
    lines.append("*" * 50)
    return "\n".join(lines) + "\n"


def test_build_and_commit_need_neither_root_nor_deployment(sandbox):
    sandbox.sh("rmdir /etc/kovrin-ng")  # no installation root at all
    build = sandbox.run("--build")
    assert build.returncode == 0 and VERSION.match(build.stdout), build.stdout
    commit = sandbox.run("-c")
    assert commit.returncode == 0
    assert re.match(rb"^\d\d\.\d\d\.\d\d\.\d\d\d\d-[0-9a-f]{8}\n$", commit.stdout), commit.stdout
    assert sandbox.run("-b", "-c").stdout == build.stdout  # build wins


def test_without_root_access_the_lock_test_fails(sandbox):
    sandbox.sh("rmdir /etc/kovrin-ng")
    result = sandbox.run("status")
    assert result.returncode == 1
    assert scrub(result.stdout) == header(sandbox) + error_box(
        "ERROR", "You should have root access to use zq-configurator properly.",
        "Use \033[94msudo\033[0m before command to get privileged access in operating system")


def test_not_deployed(sandbox):
    result = sandbox.run("status")
    assert result.returncode == 1
    assert scrub(result.stdout) == header(sandbox) + NOT_DEPLOYED
    assert not sandbox.exists("/etc/kovrin-ng/configurator.lck")


@pytest.mark.parametrize("args", [[], ["build"], ["user_delete"], ["STATUS"]])
def test_unknown_or_missing_command_prints_the_command_list(deployed, args):
    result = deployed.run(*args)
    assert result.returncode == 1
    out = scrub(result.stdout)
    assert out.startswith(header(deployed, "zq.example.com", "Dev"))
    assert RESET + "Allowed Commands:" + RESET + "\n" in out
    assert " " + RESET + "\033[94mrestart\033[0m\t- Restart ZQ app instance" + RESET + "\n" in out
    for caption in ("DEPLOY: Allowed options", "ADD: Allowed options", "EDIT: Allowed options",
                    "KILL: Allowed options", "REGISTER: Allowed options", "USER_REMOVE: Allowed options",
                    "STATUS: Allowed options"):
        assert caption in out
    assert "  --json " in out and "  --username arg " in out
    assert (RESET + "Use flag \033[94m--yes\033[0m (\033[94m-y\033[0m) to answer every confirmation with consent" +
            RESET + "\n") in out
    assert out.endswith(RESET + "Use flag \033[94m--i\033[0m to force interactive mode" + RESET + "\n")


@pytest.mark.parametrize("content,expected_host", [
    ('{"address":"zq.example.com","device":"Dev","os":"Debian"}', ("zq.example.com", "Dev")),
    ("{}", None),
    ("[1,2]", None),
])
def test_machine_configuration_shapes(sandbox, content, expected_host):
    sandbox.write("/etc/kovrin-ng/configuration.json", content)
    result = sandbox.run("status")
    assert result.returncode == 0
    expected = header(sandbox, *expected_host) if expected_host else header(sandbox)
    assert scrub(result.stdout).startswith(expected)


def test_long_host_and_device_still_end_the_banner_line(sandbox):
    sandbox.deploy_config(address="a" * 40, device="d" * 10)
    out = scrub(sandbox.run("status").stdout)
    assert "* " + "a" * 40 + " " + "d" * 10 + " *\n" in out


def test_unparsable_machine_configuration(sandbox):
    sandbox.write("/etc/kovrin-ng/configuration.json", "not json")
    result = sandbox.run("status")
    assert result.returncode == 1
    out = scrub(result.stdout)
    assert out.startswith(header(sandbox))
    assert "Error while parsing the main configuration file \"/etc/kovrin-ng/configuration.json\"" in out
    assert "[json.exception.parse_error.101]" in out


def test_unreadable_machine_configuration(sandbox):
    sandbox.sh("mkdir /etc/kovrin-ng/configuration.json")  # exists, but cannot be read as a file
    result = sandbox.run("status")
    assert result.returncode == 1
    assert scrub(result.stdout) == header(sandbox) + error_box(
        "ERROR", "Can't read main configuration file \"/etc/kovrin-ng/configuration.json\"")


def test_unrecognised_option_in_a_command_reparse(deployed):
    result = deployed.run("kill", "--bogus", "1")
    assert result.returncode == 1
    out = scrub(result.stdout)
    assert error_box("ERROR", "unrecognised option '--bogus'") in out
    assert out.endswith("KILL: Allowed options:\n  --id arg              Application Identifier\n\n")


def test_ambiguous_abbreviation_fails_the_first_parse(sandbox):
    result = sandbox.run("--co")
    assert result.returncode == 1
    assert scrub(result.stdout) == header(sandbox) + error_box(
        "ERROR", "option '--co' is ambiguous and matches '--command', and '--commit'")
