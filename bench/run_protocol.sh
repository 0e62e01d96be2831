#!/usr/bin/env bash
# Builds an optimised tree and prints the remote-control benchmark table.
# Uses ports 3010 and 3011 on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target protocol_bench fake_connector >/dev/null
build-bench/bench/protocol_bench
