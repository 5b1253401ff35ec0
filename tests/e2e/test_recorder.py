"""The service-manager stand-in's record: tests count and compare its lines,
so command lines that run at once must each stay one whole line."""


def test_command_lines_run_at_once_are_recorded_whole(sandbox):
    # Many words make many chances for two records to interleave.
    words = " ".join(f"w{k}" for k in range(40))
    script = f'for i in $(seq 1 200); do systemctl restart "zq-$i" {words} & done; wait'
    sandbox.sh(script, timeout=120)
    lines = sandbox.services_log()
    assert sorted(lines) == sorted(f"systemctl restart zq-{i} {words}" for i in range(1, 201))
