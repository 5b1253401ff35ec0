"""The bash completion script, sourced in bash and asked for completions the
way bash asks: COMP_WORDS and COMP_CWORD set, COMPREPLY read."""

import re
import subprocess
from pathlib import Path

import pytest

from output import scrub

SCRIPT = Path(__file__).resolve().parents[2] / "share" / "bash-completion" / "zq-configurator"
SWITCHES = {"--yes", "--interactive"}


def complete(*words, root="/nonexistent"):
    """The completions of the last word of `words` (the command line so far)."""
    program = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
               "_zq_configurator; printf '%s\\n' \"${COMPREPLY[@]}\"")
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash", str(SCRIPT),
                             "zq-configurator", *words],
                            capture_output=True, text=True, check=True,
                            env={"ZQ_INSTANCE_ROOT": str(root), "PATH": "/usr/bin:/bin"})
    assert result.stderr == ""
    return sorted(w for w in result.stdout.split("\n") if w)


@pytest.fixture
def instance_root(tmp_path):
    for ident in ("core-1", "ad_2", "dash"):
        (tmp_path / ident).mkdir()
        (tmp_path / ident / "configuration.json").write_text("{}")
    (tmp_path / "no-file").mkdir()                 # not an instance
    (tmp_path / "configuration.json").write_text("{}")  # the machine's file
    return tmp_path


@pytest.mark.parametrize("words,expected", [
    ([""], ["add", "apply", "deploy", "edit", "export", "kill", "register", "restart", "run", "start",
            "status", "stop", "undeploy", "user_add", "user_edit", "user_remove"]),
    (["st"], ["start", "status", "stop"]),
    (["user_"], ["user_add", "user_edit", "user_remove"]),
    (["--yes", "un"], ["undeploy"]),
    (["--"], ["--build", "--commit", "--interactive", "--yes"]),
    (["status", "--"], ["--interactive", "--json", "--yes"]),
    (["user_remove", "--u"], ["--username"]),
    (["add", "--inc", "zq-"], ["zq-adapter", "zq-core", "zq-dashboard"]),
    (["add", "--tpl", ""], ["2+X"]),
    (["deploy", "--address", ""], []),
    (["kill", ""], []),
    (["bogus", "--"], []),
    (["apply", "--"], ["--dry-run", "--file", "--interactive", "--json", "--prune", "--yes"]),
    (["export", "--"], ["--interactive", "--output", "--with-secrets", "--yes"]),
    (["kill", "--d"], ["--dry-run"]),
    (["run", "--d"], []),
])
def test_words_and_values(words, expected):
    assert complete(*words) == expected


@pytest.mark.parametrize("words,expected", [
    (["kill", "--id", ""], ["ad_2", "core-1", "dash"]),
    (["-y", "start", "--id", "c"], ["core-1"]),
    (["user_remove", "--username", "ann", "--id", ""], ["ad_2", "core-1", "dash"]),
    (["edit", "--port", "45001", "--id", "d"], ["dash"]),
    (["add", "--id", ""], []),  # a new instance gets a new identifier
])
def test_identifiers_after_id_come_from_the_instance_directories(instance_root, words, expected):
    assert complete(*words, root=instance_root) == expected


def test_no_instance_root_gives_no_identifiers():
    assert complete("kill", "--id", "") == []


# The option descriptions in the order the command list prints them.
LISTED = ["deploy", "add", "edit", "kill", "start", "stop", "restart", "register", "user_add",
          "user_remove", "status"]


def test_each_commands_options_are_those_the_tool_lists(deployed):
    listing = scrub(deployed.run().stdout)
    blocks = re.split(r"\n[A-Z_]+: Allowed options:\n", listing)[1:]
    assert len(blocks) == len(LISTED)
    for command, block in zip(LISTED, blocks):
        listed = set(re.findall(r"^  (--[\w-]+)", block.split("\n\n")[0], re.M))
        # Every command that changes the machine also takes --dry-run.
        dry = set() if command == "status" else {"--dry-run"}
        assert set(complete(command, "--")) == listed | SWITCHES | dry, command
    assert set(complete("user_edit", "--")) == set(complete("user_add", "--"))
    assert set(complete("undeploy", "--")) == SWITCHES | {"--dry-run"}
    assert set(complete("run", "--")) == SWITCHES
