"""Runs of the tool in a sandbox as an operator makes them, and the instance
configuration files they leave."""

import json

from output import scrub
from screens import after_banner

ROOT = "/etc/kovrin-ng/"


def run_command(sandbox, *args, answers="", timeout=60):
    """Runs the tool with `args`, typing `answers`; returns the exit status and
    what it wrote after the banner, timestamps scrubbed."""
    result = sandbox.run(*args, input=answers, timeout=timeout)
    return result.returncode, after_banner(scrub(result.stdout))


def stored(sandbox, ident):
    """The instance's configuration file as it is on disk."""
    return sandbox.read(ROOT + ident + "/configuration.json")


def compact(document):
    """`document` as the tool writes JSON: no blanks, keys in order."""
    return json.dumps(document, separators=(",", ":"), sort_keys=True).encode()
