#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
status=0
ctest --output-on-failure --timeout 2400 -LE system "$@" || status=$?
# The system tier (a booted Debian container with the package) runs last.
ctest --output-on-failure --verbose -L system "$@" || status=$?
exit "$status"
