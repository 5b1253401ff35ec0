#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ with clang-15 (the project and
# the targets instrumented with address,undefined and fuzzer coverage).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang-15 CXX=clang++-15 bash scripts/configure.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZQ_WERROR=ON -DZQ_FUZZ=ON -DZQ_BUILD_TESTS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets
