import ctypes
import os
import subprocess
from pathlib import Path

import pytest

from sandbox import Sandbox, root_available

ROOT = Path(__file__).resolve().parents[2]


def binary_path():
    env = os.environ.get("ZQ_BINARY")
    if env:
        return Path(env)
    return ROOT / "build" / "zq-configurator"


CLONE_NEWNET = 0x40000000


def pytest_configure(config):
    """A worker of a parallel run (pytest-xdist) gets a network namespace of
    its own: the daemon's port is fixed, and the certificate authority and
    dashboards listen on fixed ports too, so two workers would collide."""
    if not os.environ.get("PYTEST_XDIST_WORKER") or os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) for the test worker")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


GUARDED = ("/etc/kovrin-ng", "/etc/letsencrypt", "/usr/lib/systemd/system")


def host_snapshot():
    """Every path under the directories that the tool writes on a real machine."""
    seen = set()
    for top in GUARDED:
        for dirpath, dirnames, filenames in os.walk(top):
            seen.update(os.path.join(dirpath, n) for n in dirnames + filenames)
        seen.add(top if os.path.exists(top) else "")
    return seen


@pytest.fixture(scope="session", autouse=True)
def host_untouched():
    """The whole suite runs in sandboxes: the host gains nothing where the tool writes."""
    before = host_snapshot()
    yield
    added = sorted(host_snapshot() - before)
    assert not added, "the tests wrote to the host: " + ", ".join(added[:10])


@pytest.fixture(scope="session")
def binary():
    path = binary_path()
    if not path.exists():
        pytest.fail(f"zq-configurator binary not found at {path}; build it or set ZQ_BINARY")
    return path


@pytest.fixture
def sandbox(binary):
    if not root_available():
        pytest.skip("the sandbox needs root (private mount namespaces with overlays)")
    box = Sandbox(binary)
    yield box
    reports = box.sanitizer_reports()
    box.close()
    # A sanitized binary's report fails the test that made it, whatever the
    # test itself saw.
    if reports:
        pytest.fail("sanitizer report:\n" + "\n".join(reports), pytrace=False)


@pytest.fixture
def deployed(sandbox):
    sandbox.deploy_config()
    return sandbox
