import os
from pathlib import Path

import pytest

from sandbox import Sandbox, root_available

ROOT = Path(__file__).resolve().parents[2]


def binary_path():
    env = os.environ.get("ZQ_BINARY")
    if env:
        return Path(env)
    return ROOT / "build" / "zq-configurator"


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
    box.close()


@pytest.fixture
def deployed(sandbox):
    sandbox.deploy_config()
    return sandbox
