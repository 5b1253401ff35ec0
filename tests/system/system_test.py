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
import signal
import subprocess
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
    ("security", stages.security),
    ("readiness", stages.readiness),
    ("journal", stages.journal),
    ("reload", stages.reload),
    ("firewall", stages.firewall),
    ("watchdog", stages.watchdog),
    ("cli", stages.cli),
    ("remote", stages.remote),
    ("websocket", stages.websocket),
    ("renewal", stages.renewal),
    ("restart", stages.restart),
    ("operator", stages.operator),
    ("ansible", stages.ansible),
    ("upgrade", stages.upgrade),
    ("remove", stages.remove),
    ("purge", stages.purge),
    ("undeploy", stages.undeploy),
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
                   "ls -la /etc/kovrin-ng; ls -la /usr/lib/systemd/system | grep kovrin || true"):
        r = box.sh(script, check=False, timeout=30)
        print(f"[system] --- {script}\n{r.stdout}{r.stderr}", flush=True)


def host_firewall():
    """The host's firewall rules as its tools print them (to prove that the
    test leaves them alone)."""
    rules = []
    for argv in (["iptables-save"], ["nft", "list", "ruleset"]):
        if shutil.which(argv[0]):
            r = subprocess.run(argv, capture_output=True, text=True)
            rules.append(r.stdout.splitlines())
    # iptables-save stamps its output with the time
    return [[line for line in out if not line.startswith("#")] for out in rules]


def image_untouched(rootfs):
    """What the tests wrote inside must not have reached the cached image."""
    leaked = [p for p in ("etc/kovrin-ng", "usr/bin/zq-configurator", "usr/bin/zq-core",
                          "usr/lib/systemd/system/kovrin-cfr.service", "etc/letsencrypt/live")
              if (Path(rootfs) / p).exists()]
    if leaked:
        # The image is spoilt: force a rebuild next time.
        (Path(rootfs) / ".zq-image-complete").unlink(missing_ok=True)
        print(f"[system] FAILED: the container's writes reached the image: {leaked}")
    return not leaked


def run_stages(box, ctx, through):
    for name, fn in STAGES:
        if ALL_NAMES.index(name) > ALL_NAMES.index(through):
            break
        try:
            ctx.clock.run(name, fn, box, ctx)
        except Exception:
            traceback.print_exc()
            print(f"[system] FAILED in stage {name}", flush=True)
            diagnostics(box)
            return False
    return True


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
    for tool in ("debootstrap", "systemd-nspawn", "nsenter", "dpkg-deb", "readelf"):
        if not shutil.which(tool):
            print(f"[system] FAILED: {tool} is missing (run scripts/install-deps.sh)")
            return 1
    package = args.package.resolve()
    if not package.is_file():
        print(f"[system] FAILED: no package at {package}")
        return 1
    # A terminated run still powers its container off (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    clock = Clock()
    work = Path(tempfile.mkdtemp(prefix="zq-system-"))
    firewall = host_firewall()
    box = None
    rootfs = None
    ok = False
    try:
        rootfs, built = clock.run("image", ensure_image, lambda m: print(f"[system] {m}"))
        print(f"[system] image {rootfs} ({'built now' if built else 'from the cache'})")
        if args.through != "image":
            box = Container(rootfs, f"zq-system-{os.getpid()}",
                            binds_ro=[(HERE, stages.FILES), (package, stages.PACKAGE)],
                            log_path=work / "nspawn.log", tied=not args.keep)
            state = clock.run("boot", box.start)
            print(f"[system] container booted ({state}), init is PID {box.leader} on the host")
            ctx = types.SimpleNamespace(package=package, work=work, clock=clock)
            ok = run_stages(box, ctx, args.through)
        else:
            ok = True
    except Exception:
        traceback.print_exc()
    finally:
        if box is not None:
            if args.keep:
                print(f"[system] container kept: nsenter --target={box.leader} --all --root --wd")
            else:
                clock.run("shutdown", box.stop)
        shutil.rmtree(work, ignore_errors=True)
    if box is not None and not args.keep:
        ok = image_untouched(rootfs) and ok
    if host_firewall() != firewall:
        print("[system] FAILED: the host's firewall rules changed during the test")
        ok = False
    clock.report("passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
