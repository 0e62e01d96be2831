#!/usr/bin/env bash
# Builds the program and prints the GET /next versus direct UNO table against a
# real LibreOffice Impress on a virtual display. Needs port 3002 and no other
# LibreOffice of this user running.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target kesta-slide-controller >/dev/null
/usr/bin/python3 bench/impress_bench.py build-bench/kesta-slide-controller
