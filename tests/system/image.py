"""The root file system of the system test: a minimal Debian 12 with systemd.

Built once with debootstrap and kept under /var/cache/zq-system-test/, keyed
by a hash of everything that goes into it, so a changed package list builds
a new image and an unchanged one boots straight from the cache. The cached
tree is never modified by a test run: containers boot it with a volatile
overlay.
"""

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

CACHE = Path(os.environ.get("ZQ_SYSTEM_CACHE", "/var/cache/zq-system-test"))
SUITE = "bookworm"


def _host_mirror():
    """The host's own Debian mirror for the suite (a CI machine may only
    reach its local one), else the public one."""
    entries = []
    for f in sorted(Path("/etc/apt/sources.list.d").glob("*.sources")):
        for stanza in f.read_text(errors="replace").split("\n\n"):
            fields = dict(line.split(":", 1) for line in stanza.splitlines()
                          if ":" in line and not line.startswith(("#", " ")))
            fields = {k.strip(): v.split() for k, v in fields.items()}
            if "deb" in fields.get("Types", []) and fields.get("Enabled", ["yes"]) != ["no"]:
                entries += [(uri, fields.get("Suites", [])) for uri in fields.get("URIs", [])]
    sources_list = Path("/etc/apt/sources.list")
    if sources_list.exists():
        for line in sources_list.read_text(errors="replace").splitlines():
            words = [w for w in line.split() if not w.startswith("[")]
            if len(words) >= 3 and words[0] == "deb":
                entries.append((words[1], [words[2]]))
    for uri, suites in entries:
        if SUITE in suites and uri.startswith(("http://", "https://")):
            return uri
    return "http://deb.debian.org/debian"


MIRROR = os.environ.get("ZQ_SYSTEM_MIRROR") or _host_mirror()

PACKAGES = [
    # the init system and what a booted machine needs to be driven
    "systemd", "systemd-sysv", "dbus",
    # what the tool runs
    "sudo", "iptables", "certbot",
    # the local certificate authority and the test's own programs
    "pebble", "python3", "python3-websockets", "ca-certificates", "openssl",
    # debootstrap does not resolve virtual packages; certbot's cryptography
    # needs the one this package provides
    "python3-cffi-backend",
    # the package's shared libraries (no network inside the container)
    "libssl3", "libcurl4", "libcurlpp0", "libboost-program-options1.81.0",
    # the configuration-management engine that drives machines with the module
    "ansible-core",
]

# Bump when the preparation below changes, so cached images are rebuilt.
RECIPE = 1

HOSTS = "127.0.0.1\tlocalhost zq-system\n::1\tlocalhost ip6-localhost ip6-loopback\n"


def image_key():
    recipe = {"suite": SUITE, "variant": "minbase", "packages": sorted(PACKAGES),
              "recipe": RECIPE}
    return hashlib.sha256(json.dumps(recipe, sort_keys=True).encode()).hexdigest()[:16]


def _prepare(root):
    """Settles what every boot should find, then trims the download cache."""
    (root / "etc/hostname").write_text("zq-system\n")
    (root / "etc/hosts").write_text(HOSTS)
    # A boot on a volatile overlay gets a fresh machine identity each time.
    (root / "etc/machine-id").write_text("")
    for deb in (root / "var/cache/apt/archives").glob("*.deb"):
        deb.unlink()


def ensure_image(log=print):
    """Returns (path of the root file system, True when it was built now)."""
    CACHE.mkdir(mode=0o700, parents=True, exist_ok=True)
    key = image_key()
    root = CACHE / f"rootfs-{key}"
    marker = root / ".zq-image-complete"
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if marker.exists():
            return root, False
        partial = CACHE / f"rootfs-{key}.partial"
        shutil.rmtree(root, ignore_errors=True)
        log_file = CACHE / "debootstrap.log"
        log(f"building the Debian {SUITE} image {key} from {MIRROR} (log: {log_file})")
        for attempt in (1, 2):  # once more after a network hiccup
            shutil.rmtree(partial, ignore_errors=True)
            with open(log_file, "wb") as out:
                result = subprocess.run(
                    ["debootstrap", "--variant=minbase", "--include=" + ",".join(PACKAGES),
                     SUITE, str(partial), MIRROR],
                    stdout=out, stderr=subprocess.STDOUT, timeout=1800)
            if result.returncode == 0:
                break
            log(f"debootstrap attempt {attempt} failed")
        if result.returncode != 0:
            tail = log_file.read_text(errors="replace").splitlines()[-15:]
            raise RuntimeError("debootstrap failed:\n" + "\n".join(tail))
        _prepare(partial)
        (partial / ".zq-image-complete").write_text(key + "\n")
        partial.rename(root)
        # Older images are of no further use.
        for old in CACHE.glob("rootfs-*"):
            if old != root:
                shutil.rmtree(old, ignore_errors=True)
        return root, True
