#!/usr/bin/env bash
# Runs the two LibreOffice suites and the program's window test five times in
# a row while stress-ng keeps both processor cores busy, and prints how many
# of the runs passed. The tests get no retries: a race with a busy machine
# fails a run. Holds the machine-wide test lock for the whole bench, since
# the tests need the user's LibreOffice and port 3002 to themselves.
#   bench/run_suites_under_load.sh [runs]
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$root"

lock=/tmp/kesta-shared-tests.lock
if [ "${KESTA_BENCH_LOCKED:-}" != "$lock" ]; then
  exec env KESTA_BENCH_LOCKED="$lock" flock "$lock" "$0" "$@"
fi

runs=${1:-5}
suites='^(impress_connector|program_against_impress|program_window)$'

if ! command -v stress-ng >/dev/null; then
  echo "bench: installing stress-ng"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  flock /tmp/kesta-apt.lock $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    stress-ng >/dev/null
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" >/dev/null

stress-ng --cpu 2 --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true' EXIT

logs=build/suites-under-load
mkdir -p "$logs"
passed=0
for run in $(seq "$runs"); do
  started=$(date +%s)
  if (cd build && ctest -R "$suites" --output-on-failure --timeout 900) >"$logs/run-$run.log" 2>&1; then
    passed=$((passed + 1))
    outcome=passed
  else
    outcome="FAILED (see $logs/run-$run.log)"
  fi
  echo "run $run of $runs: $outcome in $(( $(date +%s) - started )) s"
done
echo "passed $passed of $runs runs with stress-ng --cpu 2 loading both cores"
[ "$passed" -eq "$runs" ]
