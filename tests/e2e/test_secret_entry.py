"""Secrets typed at a terminal are not echoed and never shown in full; the
other answers are echoed as usual."""

import io

import pexpect
import pytest

ROOT = "/etc/kovrin-ng/"

# (arguments, [(question, answer, secret)])
DIALOGUES = [
    (["add", "-i"], [
        ("Enter the application type", "zq-adapter", False),
        ("Enter the application ID", "ad1", False),
        ("Enter the instance's basic port:", "45002", False),
        ("Enter the Unit ID", "", False),
        ("Enter comment", "visible-comment", False),
        ("Enter the Dashboard Address", "", False),
        ("Enter the log preservation period", "", False),
        ("Enter the Trade Core Address", "", False),
        ("Enter the Exchange ID", "okx", False),
        ("Enter the Symbol Account:", "visible-account", False),
        ("Enter the EG REST API Address:", "", False),
        ("Enter the EG WS API Public Address:", "", False),
        ("Enter the EG WS API Private Address:", "", False),
        ("Enter the Exchange API Key:", "hidden-key1", True),
        ("Enter the Exchange API Passphrase:", "hidden-pass", True),
        ("Enter the Exchange API Secret:", "hidden-sec1", True),
    ]),
    (["edit", "-i", "--id", "ad9"], [
        ("Enter the instance's basic port:", "", False),
        ("Enter the log preservation period", "", False),
        ("Enter the Unit ID", "", False),
        ("Enter comment", "", False),
        ("Enter the Dashboard Address", "", False),
        ("Enter the Trade Core Address", "", False),
        ("Enter the Symbol Letter", "", False),
        ("Enter the Exchange ID", "uniswap", False),
        ("Enter the Symbol Account:", "", False),
        ("Enter the Blockchain RPC Endpoint:", "visible-rpc", False),
        ("Enter the Blockchain Wallet Address:", "visible-wallet", False),
        ("Enter the Blockchain Wallet Private Key:", "hidden-wkey", True),
    ]),
    (["user_add", "--id", "ad9"], [
        ("Enter the user name:", "visible-user", False),
        ("Enter the user password:", "hidden-pw01", True),
    ]),
]


@pytest.mark.parametrize("args,dialogue", DIALOGUES, ids=[d[0][0] for d in DIALOGUES])
def test_secrets_are_not_echoed(deployed, args, dialogue):
    deployed.add_instance("ad9", {"app": 3, "id": "ad9", "port": 45009})
    command = deployed.command([deployed.binary, *args])
    transcript = io.BytesIO()
    child = pexpect.spawn(command[0], command[1:], env=deployed.env(), timeout=20)
    child.logfile_read = transcript
    for question, answer, _ in dialogue:
        child.expect_exact(question)
        child.expect_exact("> ")
        child.sendline(answer)
    child.expect_exact("(Type Y to agree")
    child.sendline("y")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, transcript.getvalue().decode(errors="replace")
    screen = transcript.getvalue()
    for _, answer, secret in dialogue:
        if answer:
            assert (answer.encode() in screen) != secret, answer
    # The values themselves reached the file.
    ident = "ad1" if args[0] == "add" else "ad9"
    stored = deployed.read(ROOT + ident + "/configuration.json")
    for _, answer, secret in dialogue:
        if secret:
            assert b'"' + answer.encode() + b'"' in stored
