"""A booted Debian machine for the system test: systemd as PID 1 in a container.

systemd-nspawn boots the cached root file system with a volatile overlay (all
writes go to a tmpfs and vanish with the container) and a private network
(its own loopback, firewall tables and ports), so nothing done inside reaches
the host's services, firewall or files. Commands run inside through nsenter
into every namespace of the container's init.
"""

import ctypes
import os
import signal
import subprocess
import time
from pathlib import Path

INSIDE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "C.UTF-8",
    "HOME": "/root",
    "TERM": "dumb",
}

PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # If the test runner is killed (a time limit), nspawn is told to power
    # the container off instead of leaving it behind.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _host_can_allocate_scope():
    """nspawn asks the host's service manager, over the system bus, for a
    scope of its own; without both it must stay in the caller's cgroup."""
    return Path("/run/systemd/system").is_dir() and Path("/run/dbus/system_bus_socket").exists()


class Container:
    def __init__(self, rootfs, name, binds_ro=(), log_path=None, tied=True):
        """tied: the container powers off when this process dies."""
        self.rootfs = Path(rootfs)
        self.tied = tied
        self.name = name
        self.binds_ro = list(binds_ro)
        self.log_path = log_path
        self.nspawn = None
        self.leader = None

    # --- life cycle -------------------------------------------------------
    def start(self, timeout=60):
        argv = ["systemd-nspawn", "--quiet", "--boot", "--volatile=overlay",
                "--private-network", "--register=no", "--link-journal=no",
                "--console=passive", f"--machine={self.name}", "-D", str(self.rootfs)]
        if not _host_can_allocate_scope():
            argv.append("--keep-unit")
        for src, dst in self.binds_ro:
            argv.append(f"--bind-ro={src}:{dst}")
        out = open(self.log_path, "wb") if self.log_path else subprocess.DEVNULL
        self.nspawn = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT,
                                       preexec_fn=_die_with_parent if self.tied else None,
                                       start_new_session=not self.tied)
        deadline = time.monotonic() + timeout
        self.leader = self._find_leader(deadline)
        while True:
            r = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                         timeout=max(1, deadline - time.monotonic()))
            state = r.stdout.strip()
            if state in ("running", "degraded"):
                return state
            if time.monotonic() > deadline:
                raise RuntimeError(f"container did not boot: state {state!r} {r.stderr.strip()}")
            time.sleep(0.1)

    def _find_leader(self, deadline):
        """The container's init: nspawn's child in another PID namespace."""
        own_ns = os.readlink("/proc/self/ns/pid")
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise RuntimeError(f"systemd-nspawn exited with {self.nspawn.returncode}"
                                   + self._log_tail())
            for entry in Path("/proc").iterdir():
                if not entry.name.isdigit():
                    continue
                try:
                    stat = (entry / "stat").read_text()
                    ppid = int(stat[stat.rindex(")") + 2:].split()[1])
                    if ppid == self.nspawn.pid and os.readlink(entry / "ns/pid") != own_ns \
                            and (entry / "comm").read_text().strip() == "systemd":
                        return int(entry.name)
                except (OSError, ValueError):
                    continue
            time.sleep(0.05)
        raise RuntimeError("the container's init did not appear" + self._log_tail())

    def _log_tail(self):
        if not self.log_path or not Path(self.log_path).exists():
            return ""
        return "\n" + "\n".join(Path(self.log_path).read_text(errors="replace").splitlines()[-20:])

    def stop(self, timeout=20):
        """Powers the container off (SIGTERM to nspawn asks its init to shut
        down); kills it when it does not go in time."""
        if self.nspawn is None or self.nspawn.poll() is not None:
            return
        self.nspawn.send_signal(signal.SIGTERM)
        try:
            self.nspawn.wait(timeout)
            return
        except subprocess.TimeoutExpired:
            pass
        if self.leader:
            try:
                os.kill(self.leader, signal.SIGKILL)  # ends the whole PID namespace
            except ProcessLookupError:
                pass
        self.nspawn.kill()
        self.nspawn.wait(10)

    # --- running things inside -------------------------------------------
    def command(self, argv):
        return ["nsenter", f"--target={self.leader}", "--all", "--root", "--wd", "--"] + list(argv)

    def run(self, argv, input=None, timeout=60, check=True):
        """Runs argv inside; text in and out. Raises on a non-zero status
        when check is set, with the output in the message."""
        r = subprocess.run(self.command(argv), input=input, capture_output=True, text=True,
                           timeout=timeout, env=INSIDE_ENV)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} exited with {r.returncode}\n"
                                 f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}")
        return r

    def sh(self, script, input=None, timeout=60, check=True):
        return self.run(["/bin/sh", "-ec", script], input=input, timeout=timeout, check=check)

    def popen(self, argv, **kw):
        return subprocess.Popen(self.command(argv), env=INSIDE_ENV, **kw)

    def read(self, path):
        return self.run(["cat", path]).stdout

    def exists(self, path):
        return self.run(["test", "-e", path], check=False).returncode == 0

    def write(self, path, text, mode="0644"):
        self.run(["/bin/sh", "-ec", 'mkdir -p "$(dirname "$1")"; cat > "$1"; chmod "$2" "$1"',
                  "sh", path, mode], input=text)
