#!/usr/bin/env bash
# Runs the fuzz targets built in build-fuzz/ (scripts/test.sh builds them),
# each for a fixed time on its seed corpus in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds] [target...]      default: 60 s, every target
# A crash, a leak or a time-out fails the run; its input is kept in
# build-fuzz/artifacts/. New inputs found go to build-fuzz/corpus/<target>/,
# never into the seed folders.
# Extra libFuzzer flags come from FUZZ_FLAGS, e.g. FUZZ_FLAGS=-runs=10000000.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(bus_event ipn_message uid remote_request console_wrap http_session registry_cache
           machine_document)
fi
mkdir -p "$build/artifacts"
# Reports name functions and lines.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-15/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
# One target per processor at a time (FUZZ_JOBS); each reports when it ends.
jobs=${FUZZ_JOBS:-$(nproc)}
fuzz_one() {
  local t=$1
  local args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
              -artifact_prefix="$build/artifacts/$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  case "$t" in
    # Long texts are where a wrap that is quadratic shows.
    console_wrap) args+=(-max_len=1048576) ;;
    remote_request) args+=(-max_len=65536) ;;
    # Room for a header past its limit and a few pipelined requests.
    http_session) args+=(-max_len=20000) ;;
  esac
  mkdir -p "$build/corpus/$t"
  local result=0
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz_$t" "${args[@]}" ${FUZZ_FLAGS:-} "$build/corpus/$t" "fuzz/corpus/$t" \
    > "$build/fuzz_$t.log" 2>&1 || result=1
  {
    echo "=== fuzz_$t for ${seconds} s"
    if [ "$result" != 0 ]; then
      echo "fuzz_$t FAILED:"
      grep -v '^#' "$build/fuzz_$t.log" | tail -60
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/fuzz_$t.log" || true
  } > "$build/fuzz_$t.summary"
  cat "$build/fuzz_$t.summary"
  return "$result"
}
status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
