"""The tool's main job on a throwaway machine: deploy, add instances, list
them. Everything happens inside a sandbox (private mount namespace with
overlays over /etc, /usr and /var); service-manager commands are recorded."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "e2e"))
from sandbox import Sandbox  # noqa: E402


def show(title, result):
    print(f"\n$ zq-configurator {title}  (exit {result.returncode})")
    sys.stdout.write(result.stdout.decode(errors="replace"))
    sys.stdout.flush()


def main():
    box = Sandbox(Path(sys.argv[1]).resolve())
    try:
        box.deploy_config("zq.example.com", "Demo box", "Debian 12")
        box.add_instance("core1", {"app": 2, "id": "core1", "port": 45001, "comment": "Main core",
                                   "adapter_a_host": "adapter1.example.com", "adapter_a_port": 45002})
        box.add_instance("adapter1", {"app": 3, "id": "adapter1", "port": 45002, "exchange": 1,
                                      "ticker": "BTC-USDT", "symbol_account": "4410-kxvt"})
        box.add_instance("dashboard", {"app": 4, "id": "dashboard", "port": 443})
        show("status", box.run("status"))
        print("\n\nRecorded service-manager command lines:")
        for line in box.sudo_log():
            print("  " + line)
    finally:
        box.close()


if __name__ == "__main__":
    main()
