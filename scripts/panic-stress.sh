#!/usr/bin/env bash
# Runs the death tests of threads that panic at the same moment in parallel copies, many
# times each, and fails when any run ends without its one whole report.
#   scripts/panic-stress.sh [copies] [repeats]     (defaults: 8 copies, 1000 repeats each)
# BUILD names the build directory (default build/asan).
set -euo pipefail
cd "$(dirname "$0")/.."
copies=${1:-8}
repeats=${2:-1000}
build=${BUILD:-build/asan}
tests=(
  "$build/base/base_panic_test:PanicDeathTest.ThreadsPanickingAtOnceLeaveOneWholeReport"
  "$build/node/node_panic_test:PanicDeathTest.ASecondPanicDuringTheFirstDoesNotInterleave"
)
logs=$(mktemp -d "${TMPDIR:-/tmp}/narvo-panic-stress-XXXXXX")
trap 'rm -rf "$logs"' EXIT
status=0
for t in "${tests[@]}"; do
  exe=${t%%:*}
  filter=${t#*:}
  pids=()
  for i in $(seq "$copies"); do
    "$exe" --gtest_filter="$filter" --gtest_repeat="$repeats" --gtest_brief=1 >"$logs/$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || true
  done
  failed=$(cat "$logs"/*.log | grep -c '^\[  FAILED  \] '"$filter"' (' || true)
  runs=$((copies * repeats))
  echo "panic stress $filter: $((runs - failed)) passed, $failed failed"
  [ "$failed" -eq 0 ] || { status=1; grep -h -m 3 -A 12 'Failure' "$logs"/*.log | head -40; }
  rm -f "$logs"/*.log
done
exit $status
