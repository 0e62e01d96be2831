#!/usr/bin/env bash
# Runs the Windows leg (scripts/test-windows) several times in a row, each
# from a fresh Wine prefix, then program_with_powerpoint_under_wine alone
# many times, while stress-ng keeps one processor core busy; prints how many
# runs of each passed. The tests get no retries: a race with a busy machine
# or a prefix that is not ready fails a run. Each run's output is kept in
# build-windows/under-load/.
#   bench/run_windows_under_load.sh [legs] [program runs]
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$root"

legs=${1:-10}
program_runs=${2:-30}

require_packages bench stress-ng
scripts/test-windows --build-only >/dev/null

stress-ng --cpu 1 --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true' EXIT

logs=build-windows/under-load
rm -rf "$logs"
mkdir -p "$logs"

# Runs `scripts/test-windows <ctest options>` `runs` times, from a fresh prefix
# each time when `fresh` is set; prints each run and the count.
repeat() {  # what, runs, fresh, ctest option...
  local what=$1 runs=$2 fresh=$3 passed=0 run started outcome
  shift 3
  for run in $(seq "$runs"); do
    [ -z "$fresh" ] || rm -rf build-windows/wine-prefix
    started=$(date +%s)
    if KESTA_SETUP_DONE=1 scripts/test-windows "$@" >"$logs/$what-$run.log" 2>&1; then
      passed=$((passed + 1))
      outcome=passed
    else
      outcome="FAILED (see $logs/$what-$run.log)"
    fi
    echo "$what run $run of $runs: $outcome in $(($(date +%s) - started)) s"
  done
  echo "$what: passed $passed of $runs runs with stress-ng --cpu 1 keeping one core busy"
  [ "$passed" -eq "$runs" ]
}

status=0
repeat windows-leg "$legs" fresh || status=1
repeat program-with-powerpoint "$program_runs" "" -R '^program_with_powerpoint_under_wine$' || status=1
exit "$status"
