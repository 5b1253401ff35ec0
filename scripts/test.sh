#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs all tests:
# the unit and black-box tests, an optimised build, the same tests on
# sanitized builds, each fuzz target for 60 s, the package's checks and the
# system tier. Ends with a table of the stages and their wall times.
#   scripts/test.sh                   everything (what CI runs)
#   scripts/test.sh --quick           build, unit and black-box tests only
#   scripts/test.sh [ctest args...]   the default build's tests, narrowed by
#                                     ctest (say -L system or -R Uid); the
#                                     slow stages are skipped
# Compiles go through ccache when it is installed; its cache lives outside
# the clone (~/.cache/ccache), so a later clone rebuilds from it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/stages.sh
source scripts/stages.sh
quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
jobs=$(nproc)
finish() {
  stage_report
  exit
}

stage deps bash scripts/install-deps.sh || finish
stage format bash scripts/check-format.sh || true
stage build bash scripts/build.sh || finish

if [ "$#" -gt 0 ]; then
  # A narrowed run: the default build's tests only, system tier included.
  stage ctest bash -c 'cd build && ctest --output-on-failure --timeout 2400 "$@"' ctest "$@" || true
  finish
fi

# Unit tests, several at a time; the black-box suite spreads its own cases
# over the processors, so it runs on its own.
stage unit bash -c "cd build && ctest --output-on-failure --timeout 2400 -j$jobs -LE 'system|blackbox'" || true
stage blackbox bash -c 'cd build && ctest --output-on-failure --timeout 2400 -L blackbox' || true
[ "$quick" = 1 ] && finish

# An optimised build has its own warnings (inlining shows more code).
stage release bash scripts/build-release.sh || true
if stage asan-build bash scripts/sanitized-tests.sh build address; then
  stage asan-tests bash scripts/sanitized-tests.sh test address || true
else
  stage_skip asan-tests "its build failed"
fi
if stage tsan-build bash scripts/sanitized-tests.sh build thread; then
  stage tsan-tests bash scripts/sanitized-tests.sh test thread || true
else
  stage_skip tsan-tests "its build failed"
fi
if stage fuzz-build bash scripts/build-fuzz.sh; then
  stage fuzz bash scripts/fuzz.sh 60 || true
else
  stage_skip fuzz "its build failed"
fi
# The package as Debian's own checks see it.
if [ -f scripts/lint-package.sh ]; then
  stage lintian bash scripts/lint-package.sh || true
fi
# The system tier (a booted Debian container with the package) runs last.
stage system bash -c 'cd build && ctest --output-on-failure --verbose -L system' || true
finish
