"""The stand-ins' records: tests count and compare their lines, so command
lines that run at once must each stay one whole line."""

import pytest

# Many words make many chances for two records to interleave.
WORDS = " ".join(f"w{k}" for k in range(40))


@pytest.mark.parametrize("command, record", [
    ("systemctl restart", "services_log"),
    ("sudo true", "sudo_log"),
], ids=["service-manager", "sudo"])
def test_command_lines_run_at_once_are_recorded_whole(sandbox, command, record):
    script = f'for i in $(seq 1 200); do {command} "zq-$i" {WORDS} & done; wait'
    sandbox.sh(script, timeout=120)
    lines = getattr(sandbox, record)()
    assert sorted(lines) == sorted(f"{command} zq-{i} {WORDS}" for i in range(1, 201))
