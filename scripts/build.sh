#!/usr/bin/env bash
# Configures and builds everything into build/ (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
# Line tables (-g1) name functions and lines in a backtrace or a profile;
# full debug information makes each Beast-heavy file a third slower to compile.
bash scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build -j"$(nproc)"
