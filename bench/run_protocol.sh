#!/usr/bin/env bash
# Builds an optimised tree and prints the remote-control benchmark table.
# Listens on two ports of 127.0.0.1 that the system chooses.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target protocol_bench fake_connector >/dev/null
build-bench/bench/protocol_bench
