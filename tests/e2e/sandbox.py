"""A throwaway machine for black-box runs of the unmodified binary.

Each Sandbox owns a private mount namespace (kept alive by a holder
process) in which /etc, /usr and /var are overlays whose upper layers live in
a temporary directory, so nothing the tool writes reaches the host. Inside,
/etc/kovrin-ng (mode 0700), /etc/letsencrypt and the instance unit files
start fresh. sudo, systemctl, service and iptables are stand-ins first on
PATH that record their command lines.
"""

import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
STANDINS = HERE / "standins"
UNIT_DIR = "/usr/lib/systemd/system"

SETUP = r"""
set -e
for d in etc usr var; do
  mkdir -p "$SB/upper/$d" "$SB/work/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$SB/upper/$d,workdir=$SB/work/$d" "/$d"
done
rm -rf /etc/kovrin-ng /etc/letsencrypt
rm -f /usr/lib/systemd/system/kovrin-*.service
mkdir -m 0700 /etc/kovrin-ng
mkdir -p /etc/letsencrypt
echo ready
exec sleep infinity
"""


def root_available():
    return os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter")


class Sandbox:
    def __init__(self, binary, base=None):
        self.binary = str(Path(binary).resolve())
        self.dir = Path(tempfile.mkdtemp(prefix="zq-sandbox-", dir=base))
        self.log_dir = self.dir / "log"
        self.log_dir.mkdir()
        # A sanitized build writes its reports here (an unsanitized one ignores
        # the options); see sanitizer_reports().
        self.sanitizer_dir = self.dir / "sanitizer"
        self.sanitizer_dir.mkdir()
        self.bin_dir = self.dir / "bin"
        shutil.copytree(STANDINS, self.bin_dir, symlinks=True)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", SETUP],
            env={"SB": str(self.dir), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        line = self.holder.stdout.readline()
        if line.strip() != b"ready":
            err = self.holder.stderr.read().decode(errors="replace")
            self.holder.kill()
            raise RuntimeError("sandbox set-up failed: " + err)
        self.pid = self.holder.pid

    # --- running things inside -------------------------------------------
    def env(self, extra=None):
        env = {
            "PATH": f"{self.bin_dir}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "ZQ_SANDBOX_LOG": str(self.log_dir),
            "HOME": str(self.dir),
            "LANG": "C.UTF-8",
            "TZ": "UTC",
        }
        env.update(self._sanitizer_options())
        if extra:
            env.update(extra)
        return env

    def _sanitizer_options(self):
        """Options for a sanitized binary: reports go to files in
        sanitizer_dir (the tests read its output, so stderr would hide them)
        and the first report stops the process. Options already set for the
        test run come first and are kept unless overridden here."""
        logs = self.sanitizer_dir
        ours = {
            # A smaller quarantine of freed blocks: the abuse tests bound the
            # daemon's memory, and 256 MiB of quarantine alone would pass it.
            "ASAN_OPTIONS": f"log_path={logs}/asan:detect_leaks=1:abort_on_error=0:"
                            "quarantine_size_mb=32",
            "UBSAN_OPTIONS": f"log_path={logs}/ubsan:print_stacktrace=1:halt_on_error=1",
            "TSAN_OPTIONS": f"log_path={logs}/tsan:halt_on_error=1",
            "LSAN_OPTIONS": f"log_path={logs}/lsan",
        }
        return {name: ":".join(filter(None, [os.environ.get(name, ""), value]))
                for name, value in ours.items()}

    def keep_sanitizer_output(self, output):
        """GCC's undefined-behaviour checks, built together with the address
        checks, ignore log_path and write to stderr: their reports found in a
        run's output are kept with the others."""
        if output and b"runtime error:" in output:
            with open(self.sanitizer_dir / "ubsan.output", "ab") as f:
                f.write(output)

    def sanitizer_reports(self):
        """The texts of the sanitizer reports written so far."""
        return [p.read_text(errors="replace") for p in sorted(self.sanitizer_dir.iterdir())]

    def command(self, argv):
        return ["nsenter", f"--target={self.pid}", "--mount", "--"] + list(argv)

    def run(self, *args, input=b"", timeout=60, env=None):
        """Runs the tool with `args`; returns a CompletedProcess with bytes."""
        if isinstance(input, str):
            input = input.encode()
        result = subprocess.run(self.command([self.binary, *args]), input=input,
                                capture_output=True, timeout=timeout, env=self.env(env))
        self.keep_sanitizer_output(result.stderr)
        return result

    def sh(self, script, timeout=60, env=None):
        """Runs a shell script inside the sandbox (set-up and inspection)."""
        return subprocess.run(self.command(["/bin/sh", "-c", script]), capture_output=True,
                              timeout=timeout, env=self.env(env), check=True)

    def popen(self, argv, env=None, **kw):
        return subprocess.Popen(self.command(argv), env=self.env(env), **kw)

    # --- files inside ----------------------------------------------------
    def path(self, inside):
        """The host path of a file the sandbox sees at `inside` (read/write
        through the upper layer; works while the namespace lives)."""
        return Path(f"/proc/{self.pid}/root") / inside.lstrip("/")

    def read(self, inside):
        return self.path(inside).read_bytes()

    def write(self, inside, content, mode=0o600):
        if isinstance(content, str):
            content = content.encode()
        p = self.path(inside)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content)
        os.chmod(p, mode)

    def exists(self, inside):
        return self.path(inside).exists()

    def deploy_config(self, address="zq.example.com", device="Dev", os_name="Debian"):
        import json
        self.write("/etc/kovrin-ng/configuration.json",
                   json.dumps({"address": address, "device": device, "os": os_name},
                              separators=(",", ":")))

    def add_instance(self, ident, data, raw=None):
        import json
        text = raw if raw is not None else json.dumps(data, separators=(",", ":"), sort_keys=True)
        self.path(f"/etc/kovrin-ng/{ident}").mkdir(mode=0o700, exist_ok=True)
        self.write(f"/etc/kovrin-ng/{ident}/configuration.json", text)

    # --- recorded command lines -----------------------------------------
    def _lines(self, name):
        p = self.log_dir / name
        return p.read_text().splitlines() if p.exists() else []

    def sudo_log(self):
        return self._lines("sudo.log")

    def services_log(self):
        return self._lines("services.log")

    def slow_services(self, seconds):
        """Makes every recorded service-manager command take `seconds`."""
        (self.log_dir / "slow").write_text(str(seconds))

    def answer(self, command, output=None, failure=None):
        """Has the stand-in `command` print `output` and succeed, or print
        `failure` on standard error and fail."""
        for suffix, text in ((".out", output), (".fail", failure)):
            p = self.log_dir / (command + suffix)
            if text is None:
                p.unlink(missing_ok=True)
            else:
                p.write_text(text)

    def clear_logs(self):
        for name in ("sudo.log", "services.log"):
            (self.log_dir / name).unlink(missing_ok=True)

    def close(self):
        if self.holder.poll() is None:
            os.killpg(self.holder.pid, signal.SIGKILL)
        self.holder.wait()
        for stream in (self.holder.stdout, self.holder.stderr):
            stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)
