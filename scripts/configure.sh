#!/usr/bin/env bash
# Configures a build directory: scripts/configure.sh DIR [cmake options...]
# Ninja when it is installed (it schedules both processors better than make),
# unless DIR was already configured for make.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
generator=()
if command -v ninja >/dev/null && [ ! -f "$dir/Makefile" ]; then
  generator=(-G Ninja)
fi
cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
