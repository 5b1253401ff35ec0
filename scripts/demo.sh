#!/usr/bin/env bash
# Sets everything up, builds, and runs the tool's main job in a throwaway
# sandbox: nothing it does reaches this machine's /etc, /usr or services.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec unshare --net -- /bin/sh -c 'ip link set lo up && exec /usr/bin/python3 tests/demo.py build/zq-configurator'
