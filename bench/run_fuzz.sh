#!/usr/bin/env bash
# The long fuzz run for the record: builds the fuzz targets (the clang
# build, scripts/test-clang) and runs each for 15 minutes of one core, or the
# seconds given, from its corpus, all at once on as many cores as KESTA_JOBS
# says (every core unless set). Prints per target the executions, executions
# a second, the coverage (cov) and features (ft) reached; a finding fails the
# run and leaves its input in build-clang/fuzz/artifacts/.
#   bench/run_fuzz.sh [seconds of one core per target, 900]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/test-clang --build-only
exec scripts/test-fuzz "${1:-900}"
