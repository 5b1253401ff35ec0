"""The manual page: it formats without warnings and names every command and
option that the tool lists."""

import re
import subprocess
from pathlib import Path

from output import scrub

PAGE = Path(__file__).resolve().parents[2] / "share" / "man" / "zq-configurator.8"


def rendered():
    result = subprocess.run(["man", "--warnings", "-l", str(PAGE)], capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "LANG": "C", "MANWIDTH": "1000",
                                 "MANPAGER": "cat", "MAN_KEEP_FORMATTING": ""})
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr


def test_formats_without_warnings():
    text, warnings = rendered()
    assert warnings == ""
    for heading in ("NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "FILES", "EXIT STATUS", "NOTES"):
        assert re.search(r"^" + heading + r"$", text, re.M), heading


def test_names_every_command_and_option_the_tool_lists(deployed):
    text = re.sub(r".\x08", "", rendered()[0])  # overstrike bold and underline
    listing = scrub(deployed.run().stdout)
    commands = re.findall(r"\033\[94m(\w+)\033\[0m\t", listing)
    assert "user_remove" in commands
    for command in set(commands) - {"build"}:
        assert re.search(r"\b" + command + r"\b", text), command
    for option in set(re.findall(r"^  (--[\w-]+)", listing, re.M)):
        assert option in text, option
    for switch in ("--yes", "-y", "--json", "/etc/letsencrypt/renewal-hooks/deploy/kovrin-cfr"):
        assert switch in text
