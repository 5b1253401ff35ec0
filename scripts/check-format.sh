#!/usr/bin/env bash
# Checks every tracked C++ file against the repository's .clang-format; a
# difference fails with the file and line. Fix with: clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
