"""The system test's view of the booted machine: names and places inside it,
and helpers that run the tool, read systemd's state, and talk to the daemon
through the probe (tests/system/inside/probe.py).
"""

import hashlib
import json
import re
import subprocess
import time

FILES = "/zq-test/files"            # tests/system, read-only
PACKAGE = "/zq-test/zq-configurator.deb"
PROBE = ["/usr/bin/python3", f"{FILES}/inside/probe.py"]

HOST = "zq-system.test"             # the machine's public name, for deploy
DASHBOARD = "dashboard.test"        # the test dashboard, on port 443
DEVICE = "Test Box"                 # titles with blanks, as options carry them
OS_NAME = "Debian 12"
PORT = 45000
CA_DIR = "/root/test-ca"
PEBBLE_ROOT = "/root/pebble-root.pem"
STANDIN_LOG = "/run/zq-standins/starts.log"
DASHBOARD_LOG = "/run/zq-dashboard/requests.log"
ROOT = "/etc/kovrin-ng/"
UNITS = "/usr/lib/systemd/system/"
FIREWALL_RULE = f"-A INPUT -p tcp -m tcp --dport {PORT} -j ACCEPT"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def equal(found, expected, what):
    check(found == expected, f"{what}: expected {expected!r}, found {found!r}")


def wait_for(condition, what, timeout=20, interval=0.1):
    """Polls condition() until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")


def tool(box, *args, answer="", timeout=120):
    """Runs zq-configurator as the operator would, answers on standard input."""
    return box.run(["zq-configurator", *args], input=answer, timeout=timeout, check=False)


def tool_ok(box, *args, answer="", expect="", timeout=120):
    r = tool(box, *args, answer=answer, timeout=timeout)
    check(r.returncode == 0 and expect in r.stdout,
          f"zq-configurator {' '.join(args)} exited with {r.returncode}, "
          f"expected {expect!r} in its output\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
    return r


def unit_property(box, unit, prop):
    return box.run(["systemctl", "show", "-P", prop, unit]).stdout.strip()


def unit_state(box, unit):
    return {p: unit_property(box, unit, p)
            for p in ("LoadState", "ActiveState", "SubState", "UnitFileState", "MainPID")}


def wait_active(box, unit, other_than_pid=None, timeout=20):
    def ready():
        s = unit_state(box, unit)
        if s["ActiveState"] == "active" and s["MainPID"] not in ("", "0", other_than_pid):
            return s
        return None
    return wait_for(ready, f"{unit} active (with a new main process)" if other_than_pid
                    else f"{unit} active", timeout)


def process(box, pid):
    """argv and working directory of a process inside the machine."""
    raw = box.run(["cat", f"/proc/{pid}/cmdline"]).stdout
    cwd = box.run(["readlink", f"/proc/{pid}/cwd"]).stdout.strip()
    return raw.rstrip("\0").split("\0"), cwd


def standin_starts(box):
    if not box.exists(STANDIN_LOG):
        return []
    return [json.loads(line) for line in box.read(STANDIN_LOG).splitlines() if line]


def dashboard_requests(box):
    if not box.exists(DASHBOARD_LOG):
        return []
    return [line for line in box.read(DASHBOARD_LOG).splitlines() if line]


def probe(box, *args, timeout=60):
    r = box.run([*PROBE, *args], timeout=timeout)
    return json.loads(r.stdout)


def api(box, path, body, method="POST"):
    """One remote command over HTTPS, verified against the issued chain."""
    text = body if isinstance(body, str) else json.dumps(body, separators=(",", ":"))
    r = probe(box, "request", HOST, str(PORT), PEBBLE_ROOT, method, path, text)
    check(r["ok"], f"{method} {path}: {r.get('error')}")
    equal(r["status"], 200, f"status of {method} {path}")
    equal(r["headers"].get("Content-Type"), "application/json", f"Content-Type of {path}")
    return json.loads(r["body"])


def serves(box):
    """The daemon answers a TLS handshake with the issued certificate."""
    r = probe(box, "tls", HOST, str(PORT), PEBBLE_ROOT)
    return r if r["ok"] else None


def issued_sha256(box):
    der = box.sh("openssl x509 -in /etc/letsencrypt/live/kovrin/cert.pem -outform DER | "
                 "od -An -v -tx1 | tr -d ' \\n'").stdout.strip()
    return hashlib.sha256(bytes.fromhex(der)).hexdigest()


def wait_port(box, port, timeout=20):
    box.sh(f"timeout {timeout} sh -c 'until bash -c \": </dev/tcp/127.0.0.1/{port}\" "
           f"2>/dev/null; do sleep 0.1; done'", timeout=timeout + 5)


def firewall_rules(box):
    return [line for line in box.run(["iptables", "-S", "INPUT"]).stdout.splitlines()
            if line == FIREWALL_RULE]


def exec_start(box, unit):
    """The argv systemd loaded for a unit's ExecStart."""
    raw = unit_property(box, unit, "ExecStart")
    m = re.search(r"argv\[\]=(.*?) ;", raw)
    return m.group(1).split() if m else []


def needed_libraries(package, work):
    """The shared libraries the packaged binary names (read on the host)."""
    tree = work / "package-tree"
    subprocess.run(["dpkg-deb", "-x", str(package), str(tree)], check=True)
    out = subprocess.run(["readelf", "-d", str(tree / "usr/bin/zq-configurator")],
                         capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
