# Sourced by the test scripts: runs named stages, remembers how each ended and
# how long it took, and prints them as a table at the end.
#   stage NAME COMMAND...   runs COMMAND; a failure is recorded, not fatal
#   stage_skip NAME WHY     records a stage that could not run
#   stage_report            prints the table and the total; returns 1 if any
#                           stage failed or was skipped
stage_names=()
stage_results=()
stage_seconds=()
stage_started_at=$(date +%s)

stage() {
  local name=$1
  shift
  echo "=== stage $name"
  local start=$SECONDS result=ok
  "$@" || result="FAILED ($?)"
  stage_names+=("$name")
  stage_results+=("$result")
  stage_seconds+=($((SECONDS - start)))
  [ "$result" = ok ]
}

stage_skip() {
  stage_names+=("$1")
  stage_results+=("skipped: $2")
  stage_seconds+=(0)
}

stage_report() {
  local i failed=0 total=$(($(date +%s) - stage_started_at))
  echo
  printf '%-24s %9s  %s\n' stage seconds result
  for i in "${!stage_names[@]}"; do
    printf '%-24s %9d  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
    [ "${stage_results[$i]}" = ok ] || failed=1
  done
  printf '%-24s %9d  (%dm%02ds)\n' total "$total" $((total / 60)) $((total % 60))
  return "$failed"
}
