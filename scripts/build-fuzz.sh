#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ with clang-15 (the project and
# the targets instrumented with address,undefined and fuzzer coverage).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang-15 CXX=clang++-15 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZQ_WERROR=ON -DZQ_FUZZ=ON -DZQ_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets
