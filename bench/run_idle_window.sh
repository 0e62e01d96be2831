#!/usr/bin/env bash
# Builds an optimised program and measures the idle window's processor use
# over 30 seconds on a virtual display of its own, with its resident memory.
# Like the program itself, it listens on port 3002 while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target kesta-slide-controller >/dev/null
python3 bench/idle_window.py build-bench/kesta-slide-controller 30
