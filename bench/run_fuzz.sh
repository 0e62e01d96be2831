#!/usr/bin/env bash
# The long fuzz run for the record: builds the fuzz targets optimised for the
# search (scripts/build-fuzz) and runs each for 15 minutes of one core, or
# the seconds given, from its corpus, one target per core at a time
# (KESTA_JOBS cores, every core unless set). Prints per target the
# executions, executions a second, the coverage (cov) and features (ft)
# reached; a finding fails the run and leaves its input in
# build-fuzz/fuzz/artifacts/.
#   bench/run_fuzz.sh [seconds of one core per target, 900]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-fuzz
exec scripts/test-fuzz "${1:-900}" build-fuzz
