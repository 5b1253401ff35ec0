"""Runs of the tool in a sandbox as an operator makes them, and the instance
configuration files they leave."""

import contextlib
import fcntl
import json
import os
import subprocess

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


@contextlib.contextmanager
def instance_locked(sandbox, ident):
    """Holds the instance directory's lock, as another updater would, for the
    length of the with-block."""
    directory = os.open(sandbox.path(ROOT + ident), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(directory, fcntl.LOCK_EX)
        yield
    finally:
        fcntl.flock(directory, fcntl.LOCK_UN)
        os.close(directory)


def started(sandbox, *args, answers="y\n"):
    """Starts the tool with `args` and all of `answers` typed ahead; its
    output stays to be read."""
    process = sandbox.popen([sandbox.binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write(answers.encode())
    process.stdin.close()
    return process


def wait_for_output(process, marker):
    """Reads the process's output until `marker` has come; fails when the
    output ends first."""
    seen = b""
    while marker not in seen:
        chunk = process.stdout.read1(4096)
        assert chunk, seen
        seen += chunk


@contextlib.contextmanager
def immutable(sandbox, path, create=False):
    """Makes `path` immutable (not even root may change or remove it) for the
    length of the with-block; with `create` it is first made as an empty file."""
    sandbox.sh(("touch " + path + " && " if create else "") + "chattr +i " + path)
    try:
        yield
    finally:
        sandbox.sh("chattr -i " + path)
