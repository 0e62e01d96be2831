#!/usr/bin/env bash
# Builds an optimised tree and prints what the address watch costs: a round
# of listing, classifying and probing, a look-up of the machine's name, and
# the share of window time the rounds take.
#   bench/run_address_watch.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target address_watch_bench >/dev/null
build-bench/bench/address_watch_bench "$@"
