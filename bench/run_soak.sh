#!/usr/bin/env bash
# Builds an optimised tree and soaks the remote control for ten minutes (or
# the seconds given) with good traffic, slowloris and connection churn on
# 127.0.0.1:3014, then prints what it served and its memory and descriptors.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target soak_server fake_connector >/dev/null
/usr/bin/python3 bench/soak.py build-bench/bench/soak_server "${1:-600}"
