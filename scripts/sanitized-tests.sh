#!/usr/bin/env bash
# Builds and runs the tests under sanitizers, each build in its own directory:
# build-asan: every unit test and the black-box suite under address,undefined;
# build-tsan: the daemon, bus and server tests and the instance tests (the
# registry scan shares its work between two threads) under thread.
# A sanitizer report stops the test process and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

echo "=== address,undefined"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON \
  -DZQ_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 2400 -LE system) || status=$?

echo "=== thread"
tsan_tests=(daemon_tests messaging_tests ipn_tests instances_tests)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON \
  -DZQ_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  echo "--- $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/$t" --gtest_brief=1 || status=$?
done
exit "$status"
