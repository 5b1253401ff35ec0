#!/usr/bin/python3
"""System test: the Debian package on a real Debian 12 machine with systemd.

Boots a cached Debian 12 root file system in a container (systemd as PID 1,
volatile overlay root, private network) and, with the real sudo, systemctl,
service, iptables and certbot (against a local ACME test authority), installs
the package and goes through the operator's life cycle: deploy, add, start,
the remote command API, WebSocket relay, the daemon's restart policy and
undeploy. Prints the time each stage took and the total.

Usage: system_test.py PACKAGE.deb [--through STAGE] [--keep]
Exit status: 0 passed, 1 failed, 77 skipped (needs root).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from container import Container  # noqa: E402
from image import ensure_image  # noqa: E402
import stages  # noqa: E402

STAGES = [
    ("setup", stages.setup),
    ("install", stages.install),
    ("deploy", stages.deploy),
]
ALL_NAMES = ["image", "boot"] + [name for name, _ in STAGES]


class Clock:
    def __init__(self):
        self.start = time.monotonic()
        self.times = []

    def run(self, name, fn, *args):
        print(f"[system] stage {name} ...", flush=True)
        t0 = time.monotonic()
        try:
            return fn(*args)
        finally:
            took = time.monotonic() - t0
            self.times.append((name, took))
            print(f"[system] stage {name}: {took:.2f} s", flush=True)

    def report(self, outcome):
        print("[system] stage times:")
        for name, took in self.times:
            print(f"[system]   {name:<10} {took:8.2f} s")
        print(f"[system]   {'total':<10} {time.monotonic() - self.start:8.2f} s  ({outcome})",
              flush=True)


def diagnostics(box):
    """What the machine looked like when a stage failed."""
    for script in ("systemctl --no-pager --all list-units 'kovrin-*' 'zq-test-*'",
                   "journalctl --no-pager -n 60 -u kovrin-cfr",
                   "ls -la /etc/kovrin-ng /usr/lib/systemd/system | grep -i kovrin || true"):
        r = box.sh(script, check=False, timeout=30)
        print(f"[system] --- {script}\n{r.stdout}{r.stderr}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("package", type=Path)
    parser.add_argument("--through", choices=ALL_NAMES, default=ALL_NAMES[-1],
                        help="stop after this stage (development)")
    parser.add_argument("--keep", action="store_true",
                        help="leave the container running at the end (development)")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("[system] skipped: booting a container needs root")
        return 77
    for tool in ("debootstrap", "systemd-nspawn", "nsenter"):
        if not shutil.which(tool):
            print(f"[system] FAILED: {tool} is missing (run scripts/install-deps.sh)")
            return 1
    package = args.package.resolve()
    if not package.is_file():
        print(f"[system] FAILED: no package at {package}")
        return 1

    clock = Clock()
    work = Path(tempfile.mkdtemp(prefix="zq-system-"))
    box = None
    outcome = "FAILED"
    try:
        rootfs, built = clock.run("image", ensure_image, lambda m: print(f"[system] {m}"))
        print(f"[system] image {rootfs} ({'built now' if built else 'from the cache'})")
        if args.through == "image":
            outcome = "passed"
            return 0
        box = Container(rootfs, f"zq-system-{os.getpid()}",
                        binds_ro=[(HERE, stages.FILES), (package, stages.PACKAGE)],
                        log_path=work / "nspawn.log", tied=not args.keep)
        state = clock.run("boot", box.start)
        print(f"[system] container booted ({state}), init is PID {box.leader} on the host")
        ctx = types.SimpleNamespace(package=package, work=work)
        for name, fn in STAGES:
            if ALL_NAMES.index(name) > ALL_NAMES.index(args.through):
                break
            try:
                clock.run(name, fn, box, ctx)
            except Exception:
                traceback.print_exc()
                print(f"[system] FAILED in stage {name}", flush=True)
                diagnostics(box)
                return 1
        outcome = "passed"
        return 0
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if box is not None:
            if args.keep:
                print(f"[system] container kept: nsenter --target={box.leader} --all --root --wd")
            else:
                clock.run("shutdown", box.stop)
        shutil.rmtree(work, ignore_errors=True)
        clock.report(outcome)


if __name__ == "__main__":
    sys.exit(main())
