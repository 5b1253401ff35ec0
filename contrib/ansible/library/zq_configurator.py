#!/usr/bin/python3
"""Ansible module: makes a KOVRIN ROBOT machine match a document through
`zq-configurator apply --json` (check mode through --dry-run)."""

import json
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: zq_configurator
short_description: Make a KOVRIN ROBOT machine match a description of its instances
description:
  - Runs C(zq-configurator apply --json --yes) with the document, which creates, changes,
    starts, stops and (with I(prune)) kills instances until the machine matches it.
  - In check mode the tool runs with C(--dry-run) and changes nothing.
  - In diff mode each changed member, start, stop, creation and removal is shown (secrets masked).
options:
  document:
    description: The document itself, as C(zq-configurator export) writes it.
    type: raw
  src:
    description: Path of the document on the managed machine (instead of I(document)).
    type: path
  prune:
    description: Kill the instances that the document does not list.
    type: bool
    default: false
  binary:
    description: The tool to run.
    type: path
    default: /usr/bin/zq-configurator
"""

EXAMPLES = r"""
- name: Instances as described for this machine
  zq_configurator:
    document: "{{ lookup('file', 'machines/' + inventory_hostname + '.json') | from_json }}"
    prune: true
"""


def diff_of(actions):
    """Before and after texts: one line per member, state or instance that changes."""
    before, after = [], []
    for a in actions:
        ident, what = a["id"], a["action"]
        if what == "change":
            for c in a.get("changes", []):
                before.append("%s.%s: %s" % (ident, c["member"], json.dumps(c["before"])))
                after.append("%s.%s: %s" % (ident, c["member"], json.dumps(c["after"])))
        elif what in ("start", "stop"):
            before.append("%s.state: %s" % (ident, "stopped" if what == "start" else "started"))
            after.append("%s.state: %s" % (ident, "started" if what == "start" else "stopped"))
        elif what == "create":
            after.append("%s: %s" % (ident, json.dumps(a.get("configuration", {}), sort_keys=True)))
        elif what == "kill":
            before.append("%s: installed" % ident)
    return {"before": "".join(line + "\n" for line in before),
            "after": "".join(line + "\n" for line in after)}


def main():
    module = AnsibleModule(
        argument_spec={
            # Not no_log: Ansible would then mask every value of the document
            # wherever it appears in the result. The tool masks the secrets in
            # what it answers; the invocation below leaves the document out,
            # and the module's own no_log keeps it out of the system log.
            "document": {"type": "raw"},
            "src": {"type": "path"},
            "prune": {"type": "bool", "default": False},
            "binary": {"type": "path", "default": "/usr/bin/zq-configurator"},
        },
        required_one_of=[("document", "src")],
        mutually_exclusive=[("document", "src")],
        supports_check_mode=True,
        no_log=True,
    )
    params = module.params
    written = None
    path = params["src"]
    if params["document"] is not None:
        document = params["document"]
        text = document if isinstance(document, str) else json.dumps(document)
        # Root only: the document may hold the secrets.
        fd, written = tempfile.mkstemp(prefix="zq-document-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        path = written
    argv = [params["binary"], "apply", "--file", path, "--yes", "--json"]
    if params["prune"]:
        argv.append("--prune")
    if module.check_mode:
        argv.append("--dry-run")
    try:
        rc, out, err = module.run_command(argv)
    finally:
        if written:
            os.unlink(written)
    try:
        result = json.loads(out)
    except ValueError:
        module.fail_json(msg="zq-configurator gave no result", rc=rc, stdout=out, stderr=err,
                         invocation={"module_args": {"src": params["src"]}})
    actions = result.get("actions", [])
    shown_args = dict(params)
    if shown_args["document"] is not None:
        shown_args["document"] = "(not shown: it may hold secrets)"
    outcome = {"changed": bool(result.get("changed")), "actions": actions,
               "invocation": {"module_args": shown_args}}
    if module._diff:
        outcome["diff"] = diff_of(actions)
    if "effects" in result:
        outcome["effects"] = result["effects"]
    if rc != 0:
        module.fail_json(msg=result.get("failed") or err.strip() or "zq-configurator apply failed",
                         rc=rc, stderr=err, **outcome)
    module.exit_json(**outcome)


if __name__ == "__main__":
    main()
