#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs all tests;
# then the same tests on sanitized builds, and each fuzz target for 60 s.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure --timeout 2400 -LE system "$@") || status=$?
# A run narrowed by ctest arguments (say -L system) skips the slow stages.
if [ "$#" -eq 0 ]; then
  # An optimised build has its own warnings (inlining shows more code).
  bash scripts/build-release.sh || status=$?
  bash scripts/sanitized-tests.sh || status=$?
  bash scripts/build-fuzz.sh && bash scripts/fuzz.sh 60 || status=$?
fi
# The system tier (a booted Debian container with the package) runs last.
(cd build && ctest --output-on-failure --verbose -L system "$@") || status=$?
exit "$status"
