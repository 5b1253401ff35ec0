#!/usr/bin/env bash
# Builds and runs the tests under sanitizers, each build in its own directory:
# build-asan: every unit test and the black-box suite under address,undefined;
# build-tsan: the daemon, bus and server tests and the instance tests (the
# registry scan shares its work between two threads) under thread.
# A sanitizer report stops the test process and fails the run.
#   scripts/sanitized-tests.sh                      both builds, then their tests
#   scripts/sanitized-tests.sh build|test address|thread
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
tsan_tests=(daemon_tests messaging_tests ipn_tests instances_tests)

configure() {  # DIR SANITIZERS
  # Line tables are all a report needs to name functions and lines; full
  # debug information only makes the objects larger and the build slower.
  bash scripts/configure.sh "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON -DZQ_SANITIZE="$2" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
}

build_address() {
  echo "=== build: address,undefined"
  configure build-asan address,undefined
  cmake --build build-asan -j"$jobs"
}

test_address() {
  echo "=== tests: address,undefined"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --timeout 2400 -j"$jobs" -LE 'system|blackbox') || status=$?
  (cd build-asan && ctest --output-on-failure --timeout 2400 -L blackbox) || status=$?
}

build_thread() {
  echo "=== build: thread"
  configure build-tsan thread
  cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
}

test_thread() {
  echo "=== tests: thread"
  local t
  for t in "${tsan_tests[@]}"; do
    echo "--- $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/$t" --gtest_brief=1 || status=$?
  done
}

status=0
case "${1:-all} ${2:-}" in
  "build address") build_address ;;
  "test address") test_address ;;
  "build thread") build_thread ;;
  "test thread") test_thread ;;
  "all ")
    build_address
    test_address
    build_thread
    test_thread
    ;;
  *)
    echo "usage: $0 [build|test address|thread]" >&2
    exit 2
    ;;
esac
exit "$status"
