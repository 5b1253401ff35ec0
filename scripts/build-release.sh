#!/usr/bin/env bash
# Builds the tool alone with the Release settings into build-release/, warnings
# as errors: what a user's optimised build compiles must stay clean. Headers are
# not precompiled here, so a source that misses an include of its own fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/configure.sh build-release -DCMAKE_BUILD_TYPE=Release -DZQ_WERROR=ON \
  -DZQ_BUILD_TESTS=OFF -DZQ_PCH=OFF
cmake --build build-release -j"$(nproc)" --target zq-configurator
