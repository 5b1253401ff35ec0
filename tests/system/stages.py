"""The stages of the system test, in order; each takes the booted Container
and a context shared between stages.

Later stages build on earlier ones (the machine deployed, instances added).
Every check names what it expected and what it found.
"""

import json
import re
import time
from pathlib import Path

from machine import (  # names, places and helpers of the machine
    FILES, PACKAGE, HOST, DASHBOARD, DEVICE, OS_NAME, PORT, CA_DIR, PEBBLE_ROOT, DASHBOARD_LOG,
    ROOT, UNITS, FIREWALL_RULE, check, equal, wait_for, tool, tool_ok, unit_property,
    unit_state, wait_active, process, standin_starts, dashboard_requests, probe, api, serves,
    issued_sha256, wait_port, firewall_rules, exec_start, needed_libraries,
)

SETUP = f"""
for p in zq-core zq-adapter zq-dashboard; do
  install -m 0755 {FILES}/inside/standin.py /usr/bin/$p
done
printf '127.0.0.1\\t{HOST} {DASHBOARD}\\n' >> /etc/hosts
mkdir -p {CA_DIR} && cd {CA_DIR}
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
openssl req -x509 $ec -keyout ca.key -out ca.pem -subj '/CN=zq system test CA' \\
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
for name in localhost {DASHBOARD}; do
  openssl req -x509 $ec -keyout $name.key -out $name.pem -subj /CN=$name \\
    -addext subjectAltName=DNS:$name,IP:127.0.0.1 -addext basicConstraints=CA:FALSE \\
    -addext extendedKeyUsage=serverAuth -CA ca.pem -CAkey ca.key 2>/dev/null
done
# Trusted the way update-ca-certificates would add it (which takes seconds
# to rehash every authority): the store's file, its hash link, the bundle.
cp ca.pem /usr/local/share/ca-certificates/zq-system-test.crt
ln -s /usr/local/share/ca-certificates/zq-system-test.crt /etc/ssl/certs/zq-system-test.pem
ln -s zq-system-test.pem /etc/ssl/certs/$(openssl x509 -hash -noout -in ca.pem).0
cat ca.pem >> /etc/ssl/certs/ca-certificates.crt
mkdir -p /etc/letsencrypt
printf 'server = https://localhost:14000/dir\\n' > /etc/letsencrypt/cli.ini
"""

PEBBLE_CONFIG = {
    "pebble": {
        "listenAddress": "127.0.0.1:14000",
        "managementListenAddress": "127.0.0.1:15000",
        "certificate": f"{CA_DIR}/localhost.pem",
        "privateKey": f"{CA_DIR}/localhost.key",
        "httpPort": 5002,
        "tlsPort": 5001,
        "ocspResponderURL": "",
        "externalAccountBindingRequired": False,
    }
}

PEBBLE_UNIT = f"""[Unit]
Description=Local ACME test authority
[Service]
Environment=PEBBLE_VA_ALWAYS_VALID=1 PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0
ExecStart=/usr/bin/pebble -config {CA_DIR}/pebble.json
"""

DASHBOARD_UNIT = f"""[Unit]
Description=Test dashboard
[Service]
RuntimeDirectory=zq-dashboard
ExecStart=/usr/bin/python3 {FILES}/inside/dashboard.py {CA_DIR}/{DASHBOARD}.pem {CA_DIR}/{DASHBOARD}.key {DASHBOARD_LOG}
"""


def setup(box, ctx):
    """The world around the tool: the bundle's programs (stand-ins), names,
    a test authority trusted by the machine, pebble and a dashboard."""
    box.sh(SETUP)
    box.write(f"{CA_DIR}/pebble.json", json.dumps(PEBBLE_CONFIG))
    box.write("/etc/systemd/system/zq-test-pebble.service", PEBBLE_UNIT)
    box.write("/etc/systemd/system/zq-test-dashboard.service", DASHBOARD_UNIT)
    box.run(["systemctl", "start", "zq-test-pebble", "zq-test-dashboard"])
    wait_port(box, 14000)
    wait_port(box, 443)


def install(box, ctx):
    """The package installs on a minimal machine that holds only its
    dependencies, with the binary and a root-only installation root."""
    # As the operator does; there is no network, so every dependency must
    # already be on the machine.
    box.run(["apt-get", "install", "-y", "-q", PACKAGE], timeout=180)
    equal(box.run(["dpkg-query", "-W", "-f", "${Status}", "zq-configurator"]).stdout,
          "install ok installed", "package status")
    equal(box.run(["stat", "-c", "%a %U:%G %F", ROOT]).stdout.strip(),
          "700 root:root directory", "installation root")
    # A reinstallation over a root left open closes it again.
    box.run(["chmod", "0755", ROOT])
    box.run(["dpkg", "-i", PACKAGE], timeout=120)
    equal(box.run(["stat", "-c", "%a", ROOT]).stdout.strip(), "700",
          "installation root after reinstalling over a 0755 one")
    depends = box.run(["dpkg-query", "-W", "-f", "${Depends}", "zq-configurator"]).stdout
    names = {d.strip().split()[0] for d in depends.split(",")}
    for needed in ("sudo", "iptables", "certbot", "systemd"):
        check(needed in names, f"{needed} missing from Depends: {depends}")
    # Every library the binary links comes from a declared dependency, as
    # this machine's package database sees it.
    libs = box.run(["ldd", "/usr/bin/zq-configurator"]).stdout
    check("not found" not in libs, f"unresolved libraries:\n{libs}")
    for soname in needed_libraries(ctx.package, ctx.work):
        owner = box.sh(
            f"f=$(ldconfig -p | awk '$1 == \"{soname}\" {{ print $NF; exit }}'); "
            "r=$(readlink -f \"$f\"); "
            "for c in \"$f\" \"$r\" \"${r#/usr}\" \"/usr$r\"; do "
            "dpkg -S \"$c\" 2>/dev/null && break; done; true").stdout.split(":")[0].strip()
        check(owner in names, f"{soname} comes from {owner or 'no known package'}, "
                              f"which is not among the Depends: {depends}")
    r = tool(box, "--build")
    equal(r.returncode, 0, "exit status of --build")
    check(re.fullmatch(r"\d\d\.\d\d\.\d\d\.\d{4}\n", r.stdout), f"--build printed {r.stdout!r}")
    ctx.version = r.stdout.strip()


DAEMON_UNIT = (
    "[Unit]\n"
    "Description=Kovrin Configurator Daemon\n"
    "[Service]\n"
    "ExecStart=/usr/bin/zq-configurator run\n"
    "WorkingDirectory=/etc/kovrin-ng/\n"
    "Type=idle\n"
    "KillMode=process\n"
    "User=root\n"
    "Restart=always\n"
    "RestartSec=3\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
)

CERTBOT = ("/usr/bin/certbot certonly --agree-tos --register-unsafely-without-email "
           f"--standalone --cert-name kovrin --non-interactive -d {HOST}")


def deploy(box, ctx):
    """deploy obtains a real certificate through certbot, installs the daemon
    as a systemd service, and the daemon serves with that certificate."""
    tool_ok(box, "deploy", "--address", HOST, "--device", DEVICE, "--os", OS_NAME,
            answer="y\n", expect="KOVRIN ROBOT bundle deployed successfully!", timeout=300)
    equal(box.read(ROOT + "configuration.json"),
          json.dumps({"address": HOST, "device": DEVICE, "os": OS_NAME}, separators=(",", ":")),
          "machine configuration")
    equal(box.read(UNITS + "kovrin-cfr.service"), DAEMON_UNIT, "daemon unit")
    # The real sudo ran the certbot line (sudo logs what it runs).
    wait_for(lambda: f"COMMAND={CERTBOT}" in box.run(
        ["journalctl", "--no-pager", "-o", "cat", "_COMM=sudo"]).stdout,
        "sudo's log of the certbot command line", timeout=10)
    # The authority that issued it, for the clients' verification below.
    root = box.run(["/usr/bin/python3", "-c",
                    "import urllib.request, sys; sys.stdout.write(urllib.request.urlopen("
                    "'https://localhost:15000/roots/0', timeout=10).read().decode())"]).stdout
    box.write(PEBBLE_ROOT, root)
    state = wait_active(box, "kovrin-cfr.service")
    equal(state["UnitFileState"], "enabled", "kovrin-cfr enablement")
    hello = wait_for(lambda: serves(box), "the daemon's TLS answer on port 45000")
    argv, cwd = process(box, unit_property(box, "kovrin-cfr.service", "MainPID"))
    equal(argv, ["/usr/bin/zq-configurator", "run"], "daemon command line")
    equal(cwd, "/etc/kovrin-ng", "daemon working directory")
    equal(hello["version"], "TLSv1.3", "TLS version")
    equal(hello["sha256"], issued_sha256(box), "certificate presented on port 45000 "
          "(SHA-256 of the DER) against the one certbot issued")
    check(firewall_rules(box), f"no firewall rule {FIREWALL_RULE!r} after the daemon started")


def check_started(box, ident, program, args, ctx):
    """The instance's unit is active and enabled, and its main process is the
    bundle's program with these arguments, in the instance directory."""
    state = wait_active(box, f"kovrin-{ident}.service")
    equal(state["UnitFileState"], "enabled", f"kovrin-{ident} enablement")
    # systemd reports a simple service active once it has forked; the
    # program is running once it has recorded its start.
    pid = int(state["MainPID"])
    record = wait_for(lambda: next((r for r in standin_starts(box) if r["pid"] == pid), None),
                      f"the start record of kovrin-{ident}'s process {pid}")
    equal((record["program"], record["argv"], record["cwd"], record["uid"]),
          (program, list(args), ROOT + ident, 0), f"what {program} recorded at its start")
    argv, cwd = process(box, pid)
    equal(argv[1:], [f"/usr/bin/{program}", *args], f"command line of kovrin-{ident}")
    equal(cwd, ROOT + ident, f"working directory of kovrin-{ident}")
    ctx.standin_pids.add(state["MainPID"])
    return state


def check_created(box, ident, argv):
    """A created instance: private files, a unit systemd has loaded but
    neither enabled nor started."""
    equal(box.run(["stat", "-c", "%a", ROOT + ident]).stdout.strip(), "700",
          f"mode of {ident}'s directory")
    equal(box.run(["stat", "-c", "%a", ROOT + ident + "/configuration.json"]).stdout.strip(),
          "600", f"mode of {ident}'s configuration file")
    unit = f"kovrin-{ident}.service"
    state = unit_state(box, unit)
    equal((state["LoadState"], state["ActiveState"], state["UnitFileState"]),
          ("loaded", "inactive", "disabled"), f"{unit} after creation")
    equal(exec_start(box, unit), argv, f"ExecStart of {unit} as systemd loaded it")
    equal(unit_property(box, unit, "WorkingDirectory"), ROOT + ident,  # normalised by systemd
          f"WorkingDirectory of {unit}")


def cli(box, ctx):
    """add from options writes units that systemd loads; start runs the
    bundle's program in the instance directory."""
    ctx.standin_pids = set()
    created = "Application instance created successfully!"
    tool_ok(box, "add", "--inc", "zq-core", "--id", "core1", "--tpl", "2+X", "--port", "45001",
            "--unit-id", "7", "--comment", "System core", answer="y\n", expect=created)
    before = len(dashboard_requests(box))
    tool_ok(box, "add", "--inc", "zq-adapter", "--id", "adapter1", "--port", "45002",
            "--comment", "System adapter", "--symbol-exchange", "Okx",
            "--symbol-account", "acc1", "--symbol-API-key", "key1",
            "--symbol-API-passphrase", "pass1", "--symbol-API-secret", "secret1",
            "--dashboard-address", DASHBOARD, answer="y\n", expect=created)
    equal(dashboard_requests(box)[before:],
          [f'{{"host":"{HOST}","id":"adapter1","port":45002,"type":3}}'],
          "registration the dashboard received for adapter1")
    tool_ok(box, "add", "--inc", "zq-dashboard", answer="y\n", expect=created)

    check_created(box, "core1", ["/usr/bin/zq-core", "--run", "core1"])
    check_created(box, "adapter1", ["/usr/bin/zq-adapter", "--run", "adapter1"])
    check_created(box, "dashboard", ["/usr/bin/zq-dashboard"])
    listing = tool_ok(box, "status").stdout
    for ident in ("core1", "adapter1", "dashboard"):
        check(ident in listing, f"status does not list {ident}:\n{listing}")

    tool_ok(box, "start", "--id", "core1", expect="Application instance started")
    check_started(box, "core1", "zq-core", ["--run", "core1"], ctx)
    tool_ok(box, "start", "--id", "dashboard", expect="Application instance started")
    check_started(box, "dashboard", "zq-dashboard", [], ctx)


REMOTE_ADAPTER = {
    "app": "adapter", "id": "radapter", "port": 45010, "comment": "Remote adapter",
    "exchange": 1, "ticker": "BTC-USDT-SWAP", "dashboard": DASHBOARD,
}


def remote(box, ctx):
    """The remote command API, called over HTTPS from outside the tool,
    creates, starts, restarts, stops and removes a real service."""
    ident, unit = "radapter", "kovrin-radapter.service"
    before = len(dashboard_requests(box))
    equal(api(box, "/create", REMOTE_ADAPTER), {"done": True}, "answer to /create")
    equal(dashboard_requests(box)[before:],
          [f'{{"host":"{HOST}","id":"{ident}","port":45010,"type":3}}'],
          "registration the dashboard received for the remote adapter")
    stored = json.loads(box.read(ROOT + ident + "/configuration.json"))
    equal({k: stored.get(k) for k in ("app", "id", "port", "exchange", "ticker", "api_key")},
          {"app": 3, "id": ident, "port": 45010, "exchange": 1, "ticker": "BTC-USDT-SWAP",
           "api_key": "novalue"}, "configuration written by /create")
    check_created(box, ident, ["/usr/bin/zq-adapter", "--run", ident])

    equal(api(box, "/start", {"id": ident}), {"done": True}, "answer to /start")
    first = check_started(box, ident, "zq-adapter", ["--run", ident], ctx)

    equal(api(box, "/restart", {"id": ident}), {"done": True}, "answer to /restart")
    second = wait_active(box, unit, other_than_pid=first["MainPID"])
    check(not box.exists(f"/proc/{first['MainPID']}"), "the process before /restart still runs")
    check_started(box, ident, "zq-adapter", ["--run", ident], ctx)

    equal(api(box, "/stop", {"id": ident}), {"done": True}, "answer to /stop")
    stopped = wait_for(lambda: (lambda s: s if s["ActiveState"] == "inactive" else None)(
        unit_state(box, unit)), f"{unit} inactive")
    equal(stopped["UnitFileState"], "disabled", f"{unit} enablement after /stop")
    check(not box.exists(f"/proc/{second['MainPID']}"), "the adapter still runs after /stop")

    equal(api(box, "/kill", {"id": ident}), {"done": True}, "answer to /kill")
    check(not box.exists(UNITS + unit), f"{UNITS + unit} still there after /kill")
    check(not box.exists(ROOT + ident), f"{ROOT + ident} still there after /kill")
    equal(unit_property(box, unit, "LoadState"), "not-found", f"{unit} after /kill")


def websocket(box, ctx):
    """Two clients are introduced, one is answered its handshake and ready
    message, and an event it publishes reaches both."""
    r = probe(box, "ws", HOST, str(PORT), PEBBLE_ROOT)
    check(r["ok"], f"WebSocket exchange failed: {r.get('error')}; received {r.get('received')}")
    got = r["received"]
    intro = [
        f"@1\x1c1\x1fconfigurator\x1f{ctx.version}\x1f \x1f ",
        "@5\x1c0",
        f"@6\x1c{DEVICE}",
        f"@7\x1c{OS_NAME}",
        "@8\x1c",
        f"#1\x1cconfigurator\x1cconfigurator\x1f{ctx.version}\x1f{DEVICE}\x1f{OS_NAME}\x1f \x1f0\x1c",
    ]
    relayed = "#4242\x1cconfigurator\x1chello from a\x1csystem-probe"
    equal(got["a"], intro + ["@2\x1c", "#310\x1c\x1cconfigurator\x1c", relayed],
          "what the publishing client received")
    equal(got["b"], intro + [relayed], "what the other client received")


def renewal(box, ctx):
    """certbot's renewal reaches the running daemon through the deploy hook:
    new connections get the new certificate, with the same process and no
    restart, and a client connected before stays connected and is relayed to."""
    unit = "kovrin-cfr.service"
    pid = unit_property(box, unit, "MainPID")
    restarts = unit_property(box, unit, "NRestarts")
    r = probe(box, "renewal", HOST, str(PORT), PEBBLE_ROOT,
              "certbot", "renew", "--force-renewal", "--cert-name", "kovrin", "--non-interactive",
              "--no-random-sleep-on-renew",
              timeout=240)
    check(r["ok"], f"renewal probe failed: {r.get('error')}; seen {r}")
    equal(r["renew_status"], 0, "certbot renew exit status (output: " + r.get("renew_output", "") + ")")
    check(r["file"] != r["before"], "certbot renew did not change the certificate file")
    equal(r["after"], r["file"], "certificate served to a new connection after the renewal")
    equal(r["ready"], "@2\x1c", "answer to the kept client's handshake")
    equal(r["relayed"], "#4343\x1cconfigurator\x1cafter renewal\x1csystem-probe",
          "event relayed to the client connected before the renewal")
    equal(unit_property(box, unit, "MainPID"), pid, "the daemon's process across the renewal")
    equal(unit_property(box, unit, "NRestarts"), restarts, "the daemon's restarts across the renewal")
    log = box.run(["journalctl", "--no-pager", "-o", "cat", f"_PID={pid}"]).stdout
    check("Certificate reloaded from" in log, "the daemon's log line of the reload")


def restart(box, ctx):
    """The daemon comes back after a restart by the service manager and after
    its process is killed, and serves again each time; instances go on."""
    unit = "kovrin-cfr.service"
    core = unit_property(box, "kovrin-core1.service", "MainPID")
    rules = len(firewall_rules(box))
    pid = unit_property(box, unit, "MainPID")

    box.run(["systemctl", "restart", "kovrin-cfr"])
    # The stop signal ends the daemon in order: its server stops first.
    wait_for(lambda: "[ipn::Server::stop()] IPN Server stopped" in box.run(
        ["journalctl", "--no-pager", "-o", "cat", f"_PID={pid}"]).stdout,
        f"the log line of process {pid} stopping its server on systemctl restart", timeout=10)
    pid = wait_active(box, unit, other_than_pid=pid)["MainPID"]
    wait_for(lambda: serves(box), "the daemon serving after systemctl restart")
    equal(api(box, "/start", ""), {"done": False, "message": "Empty request"},
          "answer after systemctl restart")

    restarts = int(unit_property(box, unit, "NRestarts"))
    killed = time.monotonic()
    box.sh(f"kill -KILL {pid}")
    wait_active(box, unit, other_than_pid=pid, timeout=30)
    back = time.monotonic() - killed
    print(f"[system]   daemon back {back:.2f} s after SIGKILL")
    equal(int(unit_property(box, unit, "NRestarts")), restarts + 1, "restarts counted by systemd")
    check(back >= 2.5, f"the daemon came back after {back:.2f} s, before its RestartSec of 3 s")
    wait_for(lambda: serves(box), "the daemon serving after SIGKILL")
    equal(api(box, "/start", ""), {"done": False, "message": "Empty request"},
          "answer after the killed daemon came back")

    # The rule is checked before it is appended, so restarts add none.
    equal(len(firewall_rules(box)), rules, "firewall rules (the port is opened once)")
    equal(unit_property(box, "kovrin-core1.service", "MainPID"), core,
          "core1's process across the daemon's restarts")


def status_states(box):
    """status --json as a map of identifier to (ActiveState, SubState); its
    standard output must be the JSON document alone."""
    r = tool_ok(box, "status", "--json")
    try:
        listing = json.loads(r.stdout)
    except ValueError as e:
        raise AssertionError(f"status --json printed more than one JSON document ({e}):\n{r.stdout}")
    return {i["id"]: (i["active_state"], i["sub_state"]) for i in listing}


def users_of(box, ident):
    return json.loads(box.read(ROOT + ident + "/configuration.json")).get("users", {})


def operator(box, ctx):
    """What an operator or a configuration-management tool drives: live
    states in status --json, stop, user_add and user_remove, and kill with
    --yes and nothing on standard input; the files the package and deploy
    leave for the operator."""
    for path, mode in (("/usr/share/bash-completion/completions/zq-configurator", "644"),
                       ("/usr/share/man/man8/zq-configurator.8.gz", "644"),
                       ("/etc/letsencrypt/renewal-hooks/deploy/kovrin-cfr", "700")):
        equal(box.run(["stat", "-c", "%a %U", path]).stdout.strip(), mode + " root", f"mode of {path}")

    states = status_states(box)
    equal({i: states.get(i) for i in ("core1", "dashboard", "adapter1")},
          {"core1": ("active", "running"), "dashboard": ("active", "running"),
           "adapter1": ("inactive", "dead")}, "states in status --json")
    tool_ok(box, "stop", "--id", "dashboard", expect="Application instance stopped")
    wait_for(lambda: status_states(box).get("dashboard") == ("inactive", "dead"),
             "dashboard inactive in status --json after stop")

    core = unit_property(box, "kovrin-core1.service", "MainPID")
    tool_ok(box, "user_add", "--id", "core1", "--username", "ops", "--password", "ops-pass-1", "--yes")
    equal(users_of(box, "core1").get("ops"), "ops-pass-1", "core1's user after user_add")
    core = wait_active(box, "kovrin-core1.service", other_than_pid=core)["MainPID"]
    tool_ok(box, "user_remove", "--id", "core1", "--username", "ops", "-y")
    check("ops" not in users_of(box, "core1"), f"ops still a user of core1: {users_of(box, 'core1')}")
    # The core was restarted to read its users again.
    ctx.standin_pids.add(wait_active(box, "kovrin-core1.service", other_than_pid=core)["MainPID"])
    r = tool(box, "user_remove", "--id", "core1", "--username", "ops", "--yes")
    check(r.returncode == 1 and 'User "ops" does not exist in application "core1"' in r.stdout,
          f"user_remove of a removed user exited {r.returncode}:\n{r.stdout}")

    tool_ok(box, "kill", "--id", "adapter1", "--yes", answer="",
            expect="Application instance removed successfully!")
    check(not box.exists(UNITS + "kovrin-adapter1.service"), "adapter1's unit still there after kill")
    check(not box.exists(ROOT + "adapter1"), "adapter1's directory still there after kill")
    check("adapter1" not in status_states(box), "status --json still lists adapter1 after kill")


ANSIBLE_MODULE = Path(__file__).resolve().parents[2] / "contrib/ansible/library/zq_configurator.py"
ANSIBLE_DIR = "/root/ansible/"
ANSIBLE_PLAY = f"""- hosts: localhost
  gather_facts: false
  tasks:
    - name: the machine as described
      zq_configurator:
        src: {ANSIBLE_DIR}machine.json
"""


def fleet_document(core_port):
    return json.dumps({"instances": [
        {"app": 2, "id": "fleetcore", "port": core_port, "tpl": 8, "log": 0, "production": False,
         "comment": "Fleet core", "state": "started"},
        {"app": 3, "id": "fleetadapter", "port": 45031, "exchange": 1, "log": 0,
         "production": False, "api_key": "fleet-key-123456", "state": "stopped"},
    ]})


def playbook(box, *options):
    """Runs the example task with the module (local connection); the task's
    result and the recap's counts."""
    r = box.sh(f"cd {ANSIBLE_DIR} && ANSIBLE_NOCOLOR=1 ANSIBLE_LIBRARY={ANSIBLE_DIR}library "
               f"ansible-playbook -v -i inventory play.yml {' '.join(options)}",
               timeout=180, check=False)
    task = re.search(r"^(?:ok|changed|fatal): \[localhost\](?:: FAILED!)? => (\{.*\})$",
                     r.stdout, re.MULTILINE)
    recap = re.search(r"^localhost\s+: (.*)$", r.stdout, re.MULTILINE)
    check(r.returncode == 0 and task and recap,
          f"ansible-playbook exited with {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
    counts = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", recap.group(1))}
    return json.loads(task.group(1)), counts, r.stdout


def ansible(box, ctx):
    """ansible-playbook drives the machine through the module: the first run
    creates and starts what the document describes and reports a change, the
    second reports nothing changed and touches nothing, and check mode after
    an edit of the document reports the change with its diff and changes
    nothing; the instances really run or stay stopped under systemd."""
    box.write(ANSIBLE_DIR + "library/zq_configurator.py", ANSIBLE_MODULE.read_text())
    box.write(ANSIBLE_DIR + "inventory",
              "localhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n")
    box.write(ANSIBLE_DIR + "play.yml", ANSIBLE_PLAY)
    box.write(ANSIBLE_DIR + "machine.json", fleet_document(45030), mode="0600")

    first, counts, _ = playbook(box)
    equal((first["changed"], counts["changed"]), (True, 1), "the first run's change")
    equal([(a["action"], a["id"]) for a in first["actions"]],
          [("create", "fleetcore"), ("start", "fleetcore"), ("create", "fleetadapter")],
          "the first run's actions")
    core = check_started(box, "fleetcore", "zq-core", ["--run", "fleetcore"], ctx)
    check_created(box, "fleetadapter", ["/usr/bin/zq-adapter", "--run", "fleetadapter"])
    files = {i: box.read(ROOT + i + "/configuration.json") for i in ("fleetcore", "fleetadapter")}

    second, counts, _ = playbook(box)
    equal((second["changed"], second["actions"], counts["changed"], counts["ok"]),
          (False, [], 0, 1), "the second run")
    for ident, text in files.items():
        equal(box.read(ROOT + ident + "/configuration.json"), text,
              f"{ident}'s file after the second run")
    equal(unit_property(box, "kovrin-fleetcore.service", "MainPID"), core["MainPID"],
          "fleetcore's process across the second run")

    box.write(ANSIBLE_DIR + "machine.json", fleet_document(45032), mode="0600")
    checked, counts, out = playbook(box, "--check", "--diff")
    equal((checked["changed"], counts["changed"]), (True, 1), "check mode after the edit")
    check("-fleetcore.port: 45030\n+fleetcore.port: 45032\n" in out,
          f"the port's change missing from the diff:\n{out}")
    for ident, text in files.items():
        equal(box.read(ROOT + ident + "/configuration.json"), text,
              f"{ident}'s file after check mode")
    equal(unit_property(box, "kovrin-fleetcore.service", "MainPID"), core["MainPID"],
          "fleetcore's process across check mode")
    equal(unit_state(box, "kovrin-fleetadapter.service")["ActiveState"], "inactive",
          "fleetadapter after check mode")


def undeploy(box, ctx):
    """undeploy removes the daemon's unit, every instance and the machine
    configuration, and leaves the certificate."""
    daemon = unit_property(box, "kovrin-cfr.service", "MainPID")
    tool_ok(box, "undeploy", answer="yes\n", expect="KOVRIN ROBOT bundle undeployed successfully!")
    units = box.sh(f"ls {UNITS} | grep '^kovrin-' || true").stdout.split()
    equal(units, [], "kovrin unit files left")
    equal(box.run(["ls", "-A", ROOT]).stdout.split(), [], "entries left in the installation root")
    for unit in ("kovrin-cfr", "kovrin-core1", "kovrin-adapter1", "kovrin-dashboard"):
        state = unit_state(box, unit + ".service")
        equal((state["LoadState"], state["ActiveState"]), ("not-found", "inactive"),
              f"{unit} after undeploy")
    for pid in sorted(ctx.standin_pids | {daemon}):
        check(not box.exists(f"/proc/{pid}"), f"process {pid} still runs after undeploy")
    check(not serves(box), "something still answers on port 45000 after undeploy")
    for name in ("fullchain.pem", "privkey.pem"):
        check(box.exists(f"/etc/letsencrypt/live/kovrin/{name}"), f"certificate file {name} gone")
    r = tool(box, "status")
    check(r.returncode == 1 and "NOT DEPLOYED" in r.stdout,
          f"status after undeploy exited {r.returncode}:\n{r.stdout}")


# --- the package and the service manager ----------------------------------
# Each stage below starts from a deployed machine whose daemon serves, and
# leaves one again; none relies on another of them.

DAEMON = "kovrin-cfr.service"
DROPIN_DIR = UNITS + "kovrin-cfr.service.d"
HOOK = "/etc/letsencrypt/renewal-hooks/deploy/kovrin-cfr"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/kovrin-cfr.service"
EXPOSURE_LIMIT = 5.0
HOLDER = "zq-test-port-holder"
HOLD_PORT = (f"import socket, time; s = socket.socket(); "
             f"s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
             f"s.bind(('0.0.0.0', {PORT})); s.listen(); time.sleep(3600)")


def fresh_start_limit(box):
    """Each stage gets the daemon's whole start limit (reset-failed empties
    its count), so the starts of earlier stages do not add up."""
    box.run(["systemctl", "reset-failed", "kovrin-cfr"], check=False)


def daemon_serving(box, what):
    state = wait_active(box, DAEMON)
    wait_for(lambda: serves(box), f"the daemon serving {what}")
    return state


def restore_daemon(box, what):
    fresh_start_limit(box)
    box.run(["systemctl", "start", "kovrin-cfr"], timeout=120)
    return daemon_serving(box, what)


def hold_port(box):
    """Another program listens on the daemon's port (a transient unit)."""
    box.run(["systemd-run", f"--unit={HOLDER}", "/usr/bin/python3", "-c", HOLD_PORT])
    wait_port(box, PORT)


def release_port(box):
    box.run(["systemctl", "stop", HOLDER], check=False)
    wait_for(lambda: box.run(["bash", "-c", f": </dev/tcp/127.0.0.1/{PORT}"],
                             check=False).returncode != 0, f"port {PORT} free")


def exposure(box):
    out = box.run(["systemd-analyze", "security", "--no-pager", DAEMON]).stdout
    m = re.search(r"Overall exposure level for \S+: (\d+(?:\.\d+)?)", out)
    check(m, f"no exposure level in systemd-analyze's output:\n{out}")
    return float(m.group(1)), out


def security(box, ctx):
    """The daemon's sandbox keeps systemd's exposure score at or below the
    limit (the other stages show that everything still works in it)."""
    score, out = exposure(box)
    print(f"[system]   systemd-analyze security {DAEMON}: {score}")
    check(score <= EXPOSURE_LIMIT, f"exposure {score} above {EXPOSURE_LIMIT}:\n{out}")
    equal(unit_property(box, DAEMON, "Type"), "notify", "the daemon's service type")


def readiness(box, ctx):
    """The daemon is started only once it listens: with its port taken the
    start fails; once the port is free it succeeds."""
    fresh_start_limit(box)
    box.run(["systemctl", "stop", "kovrin-cfr"], timeout=60)
    hold_port(box)
    try:
        r = box.run(["systemctl", "start", "kovrin-cfr"], check=False, timeout=120)
        check(r.returncode != 0, "systemctl start succeeded while the port was taken")
        check(unit_property(box, DAEMON, "ActiveState") != "active",
              "the daemon is active while its port is taken")
    finally:
        release_port(box)
    restore_daemon(box, "once its port is free")
    equal(box.run(["systemctl", "is-active", "kovrin-cfr"]).stdout.strip(), "active",
          "systemctl is-active")


def journal_entries(box, since):
    out = box.run(["journalctl", "--no-pager", "-o", "json", "-u", "kovrin-cfr",
                   f"--since=@{since}"]).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def journal(box, ctx):
    """The daemon's messages are text entries without escape codes, one per
    message, at their priority, and without the banner."""
    fresh_start_limit(box)
    since = box.run(["date", "+%s"]).stdout.strip()
    box.run(["systemctl", "stop", "kovrin-cfr"], timeout=60)
    hold_port(box)
    try:
        box.run(["systemctl", "start", "kovrin-cfr"], check=False, timeout=120)
    finally:
        release_port(box)
    restore_daemon(box, "after the journal's error")
    box.run(["systemctl", "restart", "kovrin-cfr"], timeout=120)
    daemon_serving(box, "after a restart")
    # journald writes asynchronously: the last start's line must be there.
    entries = wait_for(lambda: (lambda e: e if sum(
        1 for x in e if isinstance(x.get("MESSAGE"), str)
        and "IPN Server stopped" in x["MESSAGE"]) >= 2 else None)(journal_entries(box, since)),
        "the daemon's stop lines in the journal")
    as_bytes = [e["MESSAGE"] for e in entries if not isinstance(e.get("MESSAGE"), str)]
    equal(as_bytes, [], "messages stored as bytes")
    escaped = [e["MESSAGE"] for e in entries if "\x1b" in e["MESSAGE"]]
    equal(escaped, [], "messages holding an escape byte")
    daemon = [e for e in entries if e.get("_COMM") == "zq-configurator"]
    check(daemon, "no entry of the daemon's process")
    failures = [e for e in daemon if "Cannot listen" in e["MESSAGE"]]
    check(failures, "no entry of the failed listen")
    equal(failures[0]["PRIORITY"], "3", "priority of the failed listen")
    check("Address already in use" in failures[0]["MESSAGE"],
          f"the failed listen's reason is not in its entry: {failures[0]['MESSAGE']!r}")
    check(any(e["PRIORITY"] == "6" and "IPN Server stopped" in e["MESSAGE"] for e in daemon),
          "no info entry of the server stopping")
    banner = [e["MESSAGE"] for e in daemon if "ZQ-CONFIGURATOR version" in e["MESSAGE"]
              or e["MESSAGE"].startswith("*****")]
    equal(banner, [], "banner lines in the journal")


def reload(box, ctx):
    """systemctl reload has the running daemon serve a renewed certificate."""
    fresh_start_limit(box)
    pid = unit_property(box, DAEMON, "MainPID")
    before = issued_sha256(box)
    # A renewal without certbot's hooks: the reload below is what reaches the daemon.
    box.run(["certbot", "renew", "--force-renewal", "--cert-name", "kovrin", "--non-interactive",
             "--no-random-sleep-on-renew", "--no-directory-hooks"], timeout=240)
    issued = issued_sha256(box)
    check(issued != before, "certbot renew did not change the certificate")
    equal(serves(box)["sha256"], before, "certificate served before the reload")
    box.run(["systemctl", "reload", "kovrin-cfr"], timeout=60)
    equal(unit_property(box, DAEMON, "MainPID"), pid, "the daemon's process across the reload")
    equal(unit_property(box, DAEMON, "ActiveState"), "active", "the daemon after the reload")
    # The reload is announced by the daemon itself, which may come after
    # systemctl has returned.
    wait_for(lambda: serves(box)["sha256"] == issued, "the renewed certificate served after "
             "systemctl reload", timeout=10)


def firewall(box, ctx):
    """However often the daemon starts, its port has one firewall rule."""
    fresh_start_limit(box)
    for _ in range(3):
        box.run(["systemctl", "restart", "kovrin-cfr"], timeout=120)
    daemon_serving(box, "after three restarts")
    equal(len(firewall_rules(box)), 1, f"firewall rules {FIREWALL_RULE!r} after three restarts")


WATCHDOG_TEST = "/run/systemd/system/kovrin-cfr.service.d/zz-watchdog-test.conf"


def watchdog(box, ctx):
    """The daemon keeps systemd's watchdog satisfied while it serves, and a
    daemon that stops answering it is restarted. A short period for the test
    comes from a runtime drop-in that goes again at the end."""
    fresh_start_limit(box)
    box.write(WATCHDOG_TEST, "[Service]\nWatchdogSec=2\nTimeoutAbortSec=2\n")
    try:
        box.run(["systemctl", "daemon-reload"])
        box.run(["systemctl", "restart", "kovrin-cfr"], timeout=120)
        pid = daemon_serving(box, "with a 2 s watchdog")["MainPID"]
        restarts = unit_property(box, DAEMON, "NRestarts")
        time.sleep(6)  # three watchdog periods
        equal((unit_property(box, DAEMON, "MainPID"), unit_property(box, DAEMON, "NRestarts")),
              (pid, restarts), "the serving daemon's process and restarts after three periods")
        box.sh(f"kill -STOP {pid}")  # every thread stops, its event loops too
        wait_active(box, DAEMON, other_than_pid=pid, timeout=30)
        check(int(unit_property(box, DAEMON, "NRestarts")) > int(restarts),
              "the stopped daemon was not restarted by systemd")
        check("watchdog timeout" in box.run(["journalctl", "--no-pager", "-u", "kovrin-cfr",
                                            "-o", "cat"]).stdout.lower(),
              "no watchdog timeout in the daemon's journal")
    finally:
        box.run(["rm", "-f", WATCHDOG_TEST])
        box.run(["systemctl", "daemon-reload"])
    box.run(["systemctl", "restart", "kovrin-cfr"], timeout=120)
    daemon_serving(box, "after the watchdog test")


def running_instance(box):
    """An instance's unit whose program runs (the cli stage starts core1)."""
    pid = unit_property(box, "kovrin-core1.service", "MainPID")
    check(pid not in ("", "0"), "kovrin-core1 does not run")
    return pid


def upgrade(box, ctx):
    """Installing the package over itself restarts the running daemon on the
    new program and leaves the instances' programs running."""
    fresh_start_limit(box)
    core = running_instance(box)
    old = unit_property(box, DAEMON, "MainPID")
    box.run(["dpkg", "-i", PACKAGE], timeout=180)
    new = daemon_serving(box, "after the upgrade")["MainPID"]
    check(new != old, f"the daemon's process {old} was not restarted by the upgrade")
    exe = box.run(["readlink", f"/proc/{new}/exe"]).stdout.strip()
    equal(exe, "/usr/bin/zq-configurator", "the daemon's executable after the upgrade")
    equal(unit_property(box, "kovrin-core1.service", "MainPID"), core,
          "core1's process across the upgrade")


def remove(box, ctx):
    """Removing the package stops and disables the daemon for good, keeps the
    instances running and says how to undeploy; a start of the daemon without
    its program ends in failed instead of a restart loop."""
    fresh_start_limit(box)
    core = running_instance(box)
    r = box.run(["apt-get", "remove", "-y", "-q", "zq-configurator"], timeout=180)
    check("zq-configurator undeploy" in r.stdout + r.stderr,
          f"the removal does not say how to undeploy:\n{r.stdout}{r.stderr}")
    state = unit_state(box, DAEMON)
    equal((state["ActiveState"], state["UnitFileState"]), ("inactive", "disabled"),
          "the daemon after the removal")
    restarts = unit_property(box, DAEMON, "NRestarts")
    time.sleep(10)
    equal((unit_property(box, DAEMON, "ActiveState"), unit_property(box, DAEMON, "NRestarts")),
          ("inactive", restarts), "the daemon's state and restarts 10 s after the removal")
    equal(unit_property(box, "kovrin-core1.service", "MainPID"), core,
          "core1's process across the removal")
    # Started by hand without its program: a few tries, then failed.
    box.run(["systemctl", "start", "kovrin-cfr"], check=False, timeout=60)
    wait_for(lambda: unit_property(box, DAEMON, "ActiveState") == "failed",
             "the daemon failed for good without its program", timeout=60)
    restarts = unit_property(box, DAEMON, "NRestarts")
    time.sleep(4)
    equal((unit_property(box, DAEMON, "ActiveState"), unit_property(box, DAEMON, "NRestarts")),
          ("failed", restarts), "the failed daemon's state and restarts a restart delay later")

    box.run(["dpkg", "-i", PACKAGE], timeout=180)
    box.run(["systemctl", "enable", "kovrin-cfr"])
    restore_daemon(box, "after the package is installed again")


def purge(box, ctx):
    """Purging removes what the tool made for itself and keeps the instances'
    data and programs; a new installation then deploys again."""
    fresh_start_limit(box)
    core = running_instance(box)
    r = box.run(["apt-get", "purge", "-y", "-q", "zq-configurator"], timeout=180)
    check("/etc/kovrin-ng" in r.stdout + r.stderr,
          f"the purge does not say what it keeps:\n{r.stdout}{r.stderr}")
    for path in (UNITS + DAEMON, DROPIN_DIR, WANTS_LINK, HOOK, "/var/cache/kovrin-ng",
                 ROOT + "configuration.json", "/usr/bin/zq-configurator"):
        check(not box.exists(path), f"{path} is still there after the purge")
    equal((unit_property(box, DAEMON, "LoadState"), unit_property(box, DAEMON, "ActiveState")),
          ("not-found", "inactive"), "the daemon after the purge")
    check(not serves(box), "something still answers on port 45000 after the purge")
    check(box.exists(ROOT + "core1/configuration.json"), "core1's data is gone after the purge")
    equal(unit_property(box, "kovrin-core1.service", "MainPID"), core,
          "core1's process across the purge")

    # Installed on a machine that is not deployed, the package starts nothing.
    box.run(["apt-get", "install", "-y", "-q", PACKAGE], timeout=180)
    equal(unit_property(box, DAEMON, "LoadState"), "not-found", "the daemon after reinstalling")
    tool_ok(box, "deploy", "--address", HOST, "--device", DEVICE, "--os", OS_NAME, "--yes",
            expect="KOVRIN ROBOT bundle deployed successfully!", timeout=300)
    daemon_serving(box, "after the purge, a new installation and deploy")
    check("core1" in tool_ok(box, "status").stdout, "status does not list core1 after the redeploy")
