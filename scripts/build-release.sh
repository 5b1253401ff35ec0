#!/usr/bin/env bash
# Builds the tool alone with the Release settings into build-release/, warnings
# as errors: what a user's optimised build compiles must stay clean.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZQ_WERROR=ON -DZQ_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)"
