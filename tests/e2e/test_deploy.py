"""deploy and undeploy, with the real certbot behind the sudo stand-in.

certbot always runs against loopback: the session's pebble (fixture `acme`)
or an address where nothing listens (fixture `no_acme`)."""

import subprocess

import pytest

from acme import acme, no_acme, pebble, point_certbot_at  # noqa: F401 (fixtures)
from output import RESET, scrub, sgr
from runs import immutable
from screens import confirm, error, field, lines, log, message, question, success

CERTBOT = ("sudo certbot certonly --agree-tos --register-unsafely-without-email --standalone "
           "--cert-name kovrin --non-interactive -d ")
DAEMON_INSTALL = ["sudo systemctl daemon-reload", "sudo systemctl enable kovrin-cfr",
                  "sudo service kovrin-cfr start"]
DAEMON_REMOVE = ["sudo service kovrin-cfr stop", "sudo systemctl disable kovrin-cfr",
                 "sudo systemctl daemon-reload"]
MACHINE = "/etc/kovrin-ng/configuration.json"
UNIT = "/usr/lib/systemd/system/kovrin-cfr.service"
LIVE = "/etc/letsencrypt/live/kovrin/fullchain.pem"
UNIT_TEXT = ("[Unit]\nDescription=Kovrin Configurator Daemon\n[Service]\n"
             "ExecStart=/usr/bin/zq-configurator run\nWorkingDirectory=/etc/kovrin-ng/\nType=idle\n"
             "KillMode=process\nUser=root\nRestart=always\nRestartSec=3\n[Install]\n"
             "WantedBy=multi-user.target\n")
QUESTIONS = ("Enter the instance's address (web host):", "Enter the instance's device name:",
             "Enter the instance's OS name:")
DEPLOY_OPTIONS = ["--address", "zq.example.com", "--device", "Dev box", "--os", "Debian 12"]
UNDEPLOY_TEXT = ("You're about to undeploy the KOVRIN ROBOT bundle (and all app instances) from this "
                 "machine.\rTHIS IS MOST PROBABLY NOT THE THING WHICH YOU WANT TO DO!")
HOOK = "/etc/letsencrypt/renewal-hooks/deploy/kovrin-cfr"
# What the unit leaves to the service manager's defaults comes in a drop-in
# beside it, so that the unit's own text stays as it is.
DROPIN_DIR = "/usr/lib/systemd/system/kovrin-cfr.service.d"
DROPIN = DROPIN_DIR + "/zq-configurator.conf"
RELOAD = "systemctl kill --kill-whom=main -s HUP kovrin-cfr"
UNDEPLOY_CONFIRM = ("  " + sgr("97") + "Are you OK with this?" + RESET + "\n  " + RESET +
                    "(Type \"yes\" to agree and any other letters to cancel): " + RESET + "\n")


def banner(sandbox):
    version = sandbox.run("--commit").stdout.decode().strip()
    return "*" * 50 + "\n* ZQ-CONFIGURATOR version " + version + "  *\n" + "*" * 50 + "\n"


def run(sandbox, *args, input=""):
    """Exit status and the output after the banner (which must be there)."""
    result = sandbox.run(*args, input=input, timeout=180)
    out, head = scrub(result.stdout), banner(sandbox)
    assert out.startswith(head), out
    return result.returncode, out[len(head):]


def deploy_dialogue(address, device, os_name, asked=()):
    return (RESET + "Deploying KOVRIN ROBOT on current machine" + RESET + "\n" +
            "".join(question(q) for q in asked) +
            message("DEPLOYMENT", "You're about to deploy the KOVRIN ROBOT bundle on this machine.") +
            field("Address", address, 10) + field("Device", device, 10) + field("OS", os_name, 10) +
            "\n" + confirm())


DEPLOYED = (log("Obtaining SSL certificate from Let's Encrypt...") +
            log("Writing global configuration file...") + log("Writing daemon's configuration file...") +
            success("KOVRIN ROBOT bundle deployed successfully!"))
UNDEPLOYED_END = log("Erasing global configuration file...") + success(
    "KOVRIN ROBOT bundle undeployed successfully!")


def names_in(pem):
    out = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName"], input=pem,
                         capture_output=True, check=True).stdout.decode()
    return out


def test_deploy_obtains_a_real_certificate_then_undeploy_and_deploy_again(acme):
    status, out = run(acme, "deploy", *DEPLOY_OPTIONS, input="y\n")
    assert status == 0, out
    assert out == deploy_dialogue("zq.example.com", "Dev box", "Debian 12") + DEPLOYED
    assert acme.sudo_log() == [CERTBOT + "zq.example.com"] + DAEMON_INSTALL
    assert "DNS:zq.example.com" in names_in(acme.read(LIVE))
    assert acme.read(MACHINE) == b'{"address":"zq.example.com","device":"Dev box","os":"Debian 12"}'
    assert acme.path(MACHINE).stat().st_mode & 0o777 == 0o600
    assert acme.read(UNIT) == UNIT_TEXT.encode()
    assert acme.path(UNIT).stat().st_mode & 0o777 == 0o644
    dropin = acme.read(DROPIN).decode()
    for line in ("[Service]\n", "\nType=notify\n", "\nExecReload=/bin/sh -c 'kill -HUP $MAINPID'\n",
                 "\nWatchdogSec=", "\nStartLimitBurst="):
        assert line in dropin, dropin
    assert acme.path(DROPIN).stat().st_mode & 0o777 == 0o644
    assert_hook_installed(acme)
    # The machine is now deployed for the other commands.
    assert acme.run("status").returncode == 0

    acme.clear_logs()
    status, out = run(acme, "undeploy", input="yes\n")
    assert status == 0, out
    assert out == (message("UNDEPLOYMENT", UNDEPLOY_TEXT) + UNDEPLOY_CONFIRM +
                   log("Stopping configurator daemon...") + log("Removing configurator daemon...") +
                   UNDEPLOYED_END)
    assert acme.sudo_log() == DAEMON_REMOVE
    assert not acme.exists(MACHINE) and not acme.exists(UNIT) and not acme.exists(HOOK)
    assert not acme.exists(DROPIN_DIR)
    assert acme.exists(LIVE), "the certificate stays"

    # certbot now fails, but the certificate left in place passes the check.
    point_certbot_at(acme, "https://127.0.0.1:9/dir")
    acme.clear_logs()
    status, out = run(acme, "deploy", *DEPLOY_OPTIONS, input="Y\n")
    assert status == 0, out
    assert out.endswith(DEPLOYED)
    assert acme.sudo_log() == [CERTBOT + "zq.example.com"] + DAEMON_INSTALL


def assert_hook_installed(sandbox):
    """The renewal hook is root's alone and, run as certbot runs it, signals
    the daemon's main process for the kovrin certificate only."""
    hook = sandbox.path(HOOK)
    assert hook.stat().st_mode & 0o7777 == 0o700
    assert hook.stat().st_uid == 0
    text = hook.read_text()
    assert text.startswith("#!/bin/sh\n") and text.endswith("\nexec " + RELOAD + "\n"), text
    sandbox.clear_logs()
    for lineage, expected in (("/etc/letsencrypt/live/kovrin", [RELOAD]),
                              ("/etc/letsencrypt/live/other", []), (None, [RELOAD])):
        env = {"RENEWED_LINEAGE": lineage} if lineage else {}
        sandbox.sh(HOOK, env=env)
        assert sandbox.services_log() == expected, lineage
        sandbox.clear_logs()


def test_deploy_without_a_certificate_writes_nothing(no_acme):
    status, out = run(no_acme, "deploy", "--address", "zq.example.com", "--device", "D", "--os", "O",
                      input="y\n")
    assert status == 1
    assert out == (deploy_dialogue("zq.example.com", "D", "O") +
                   log("Obtaining SSL certificate from Let's Encrypt...") +
                   error("Certbot failed to obtain TLS (SSL) certificate for domain name zq.example.com")
                   .replace("ERROR", "TLS Certificate Error", 1))
    assert no_acme.sudo_log() == [CERTBOT + "zq.example.com"]
    assert not no_acme.exists(MACHINE) and not no_acme.exists(UNIT) and not no_acme.exists(HOOK)


@pytest.fixture
def certificate_left(no_acme):
    """A certificate from an earlier deployment; certbot itself fails."""
    no_acme.write(LIVE, "left from before\n", mode=0o644)
    return no_acme


def test_deploy_asks_for_what_the_options_do_not_give(certificate_left):
    status, out = run(certificate_left, "deploy", "--device", "Dev box",
                      input="zq.example.com\nDebian\ny\n")
    assert status == 0, out
    assert out == deploy_dialogue("zq.example.com", "Dev box", "Debian", asked=QUESTIONS[::2]) + DEPLOYED
    assert certificate_left.read(MACHINE) == b'{"address":"zq.example.com","device":"Dev box","os":"Debian"}'


def test_a_value_with_blanks_at_a_prompt_gives_its_words_to_the_next_reads(certificate_left):
    # The second word answers the device question, the third the OS
    # question; "12" then answers the confirmation, which cancels.
    status, out = run(certificate_left, "deploy", input="zq.example.com DevBox\nDebian 12\ny\n")
    assert status == 1
    assert out == deploy_dialogue("zq.example.com", "DevBox", "Debian", asked=QUESTIONS)
    assert certificate_left.sudo_log() == []
    assert not certificate_left.exists(MACHINE)


def test_non_ascii_values_are_stored_as_utf8(certificate_left):
    status, _ = run(certificate_left, "deploy", "--address", "zq.example.com", "--device", "Gerät",
                    "--os", "Debian «12»", input="y\n")
    assert status == 0
    assert certificate_left.read(MACHINE) == (
        '{"address":"zq.example.com","device":"Gerät","os":"Debian «12»"}'.encode())


@pytest.mark.parametrize("answer", ["n\n", "N\n", "x\n", "", "\n\n no\n"])
def test_deploy_cancelled_changes_nothing(certificate_left, answer):
    status, out = run(certificate_left, "deploy", *DEPLOY_OPTIONS, input=answer)
    assert status == 1
    assert out == deploy_dialogue("zq.example.com", "Dev box", "Debian 12")
    assert certificate_left.sudo_log() == []
    assert not certificate_left.exists(MACHINE) and not certificate_left.exists(UNIT)


@pytest.mark.parametrize("args,answers,address", [
    (["--address", "https://zq.example.com"], "", "https://zq.example.com"),
    (["--address", "zq.example.com:443"], "", "zq.example.com:443"),
    (["--address", "zq.example.com -d evil.example"], "", "zq.example.com -d evil.example"),
    ([], "zq.example.com;reboot\n", "zq.example.com;reboot"),
    ([], "", ""),
])
def test_an_address_that_is_not_a_host_name_is_refused_before_certbot(certificate_left, args,
                                                                        answers, address):
    status, out = run(certificate_left, "deploy", *args, input=answers)
    assert status == 1
    assert out.endswith(error("The host \"" + address + "\" is not a valid host name or IP address"))
    assert "DEPLOYMENT" not in out
    assert certificate_left.sudo_log() == []
    assert not certificate_left.exists(MACHINE)


def test_deploy_on_a_deployed_machine_is_refused(certificate_left):
    certificate_left.deploy_config()
    status, out = run(certificate_left, "deploy", *DEPLOY_OPTIONS)
    assert status == 1
    assert out == error("KOVRIN ROBOT bundle is already deployed on this machine\rRun \033[94mzq-configurator "
                        "--undeploy\033[0m command to remove KOVRIN ROBOT and then deploy it again"
                        ).replace("ERROR", "ALREADY DEPLOYED", 1)
    assert certificate_left.sudo_log() == []


def test_deploy_with_an_unknown_option_shows_its_own_help(certificate_left):
    result = certificate_left.run("deploy", "--bogus", "1")
    assert result.returncode == 1
    out = scrub(result.stdout)
    assert out.startswith(banner(certificate_left) + error("unrecognised option '--bogus'"))
    assert out.endswith(error("unrecognised option '--bogus'") +
                        "Allowed options:\n  --address arg\n  --os arg\n  --device arg\n\n")


def test_a_unit_that_cannot_be_written_ends_deploy_with_an_error(certificate_left):
    with immutable(certificate_left, "/usr/lib/systemd/system"):
        status, out = run(certificate_left, "deploy", *DEPLOY_OPTIONS, input="y\n")
    assert status == 1
    assert "DONE" not in out
    assert out.endswith(log("Writing daemon's configuration file...") +
                        error("Can't write \"" + UNIT + "\": Operation not permitted"))
    assert certificate_left.sudo_log() == [CERTBOT + "zq.example.com"]


def test_undeploy_on_a_machine_not_deployed_is_refused(sandbox):
    status, out = run(sandbox, "undeploy", input="yes\n")
    assert status == 1
    assert out == error("KOVRIN ROBOT bundle is NOT deployed on this machine").replace(
        "ERROR", "NOT DEPLOYED", 1)
    assert sandbox.sudo_log() == []


@pytest.mark.parametrize("answer", ["YES\n", "y\n", "Yes\n", "no\n", "", "yess\n"])
def test_undeploy_needs_the_exact_word_yes(deployed, answer):
    deployed.write(UNIT, UNIT_TEXT, mode=0o644)
    status, out = run(deployed, "undeploy", input=answer)
    assert status == 1
    assert out == message("UNDEPLOYMENT", UNDEPLOY_TEXT) + UNDEPLOY_CONFIRM
    assert deployed.sudo_log() == []
    assert deployed.exists(MACHINE) and deployed.exists(UNIT)


def test_undeploy_without_instances_goes_from_the_daemon_to_the_machine_file(deployed):
    status, out = run(deployed, "undeploy", input="yes\n")
    assert status == 0
    assert out.endswith(log("Removing configurator daemon...") + UNDEPLOYED_END)
    assert deployed.sudo_log() == DAEMON_REMOVE


def test_undeploy_kills_every_instance(deployed):
    for ident, app in (("c1", 2), ("a1", 3)):
        deployed.add_instance(ident, {"app": app, "id": ident})
        deployed.write(f"/usr/lib/systemd/system/kovrin-{ident}.service", "[Unit]\n", mode=0o644)
    status, out = run(deployed, "undeploy", input="yes\n")
    assert status == 0, out
    sudo = deployed.sudo_log()
    assert sudo[:3] == DAEMON_REMOVE
    kills = [sudo[3:6], sudo[6:9]]
    assert sorted(kills) == sorted([[f"sudo systemctl stop kovrin-{i}", f"sudo systemctl disable kovrin-{i}",
                                     "sudo systemctl daemon-reload"] for i in ("a1", "c1")])
    for i in ("a1", "c1"):
        assert (log(f"Removing app instance {i}...") + log("Terminating daemon...") +
                log("Removing daemon's configuration file...")) in out
        assert not deployed.exists(f"/etc/kovrin-ng/{i}")
        assert not deployed.exists(f"/usr/lib/systemd/system/kovrin-{i}.service")
    assert out.endswith(UNDEPLOYED_END)
    assert not deployed.exists(MACHINE)


def test_undeploy_that_cannot_remove_an_instance_stays_deployed(deployed):
    deployed.add_instance("c1", {"app": 2, "id": "c1"})
    with immutable(deployed, "/etc/kovrin-ng/c1/pinned", create=True):
        status, out = run(deployed, "undeploy", input="yes\n")
    assert status == 1
    assert out.endswith(error("Can't remove directory \"/etc/kovrin-ng/c1/\": Operation not permitted"))
    assert "DONE" not in out
    assert deployed.exists(MACHINE), "undeploy can be run again once the cause is gone"


def test_yes_deploys_and_undeploys_without_input(certificate_left):
    status, out = run(certificate_left, "deploy", *DEPLOY_OPTIONS, "--yes")
    assert status == 0, out
    consent = "(Type Y to agree and any other letter to cancel): " + RESET + "y\n"
    assert out == deploy_dialogue("zq.example.com", "Dev box", "Debian 12").replace(
        "(Type Y to agree and any other letter to cancel): " + RESET + "\n", consent) + DEPLOYED
    assert certificate_left.sudo_log() == [CERTBOT + "zq.example.com"] + DAEMON_INSTALL
    assert certificate_left.read(UNIT) == UNIT_TEXT.encode()
    assert_hook_installed(certificate_left)

    certificate_left.clear_logs()
    status, out = run(certificate_left, "-y", "undeploy")
    assert status == 0, out
    assert out.startswith(message("UNDEPLOYMENT", UNDEPLOY_TEXT) + UNDEPLOY_CONFIRM[:-1] + "yes\n")
    assert out.endswith(UNDEPLOYED_END)
    assert certificate_left.sudo_log() == DAEMON_REMOVE
    assert not certificate_left.exists(MACHINE) and not certificate_left.exists(HOOK)


def test_a_hook_that_cannot_be_written_ends_deploy_before_the_daemon_starts(certificate_left):
    with immutable(certificate_left, "/etc/letsencrypt"):
        status, out = run(certificate_left, "deploy", *DEPLOY_OPTIONS, input="y\n")
    assert status == 1
    assert out.endswith(log("Writing daemon's configuration file...") + error(
        "Can't create directory \"/etc/letsencrypt/renewal-hooks/deploy\": Operation not permitted"))
    assert certificate_left.sudo_log() == [CERTBOT + "zq.example.com"]


def test_undeploy_without_a_hook_from_an_older_deployment(deployed):
    deployed.write(UNIT, UNIT_TEXT, mode=0o644)
    status, out = run(deployed, "undeploy", input="yes\n")
    assert status == 0, out
    assert not deployed.exists(HOOK) and not deployed.exists(UNIT)
