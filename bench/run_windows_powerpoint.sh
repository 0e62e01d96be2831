#!/usr/bin/env bash
# Cross-builds the Windows program and prints GET /next through the whole
# chain under Wine against the stand-in PowerPoint, beside the same request
# sent straight to the connector. Runs Wine in build-windows/wine-prefix on a
# virtual display of its own, as scripts/test-windows does; needs port 3002.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../scripts/lib/common.sh"
with_fixed_address_layout "$0" "$@"
cd "$root"

scripts/build-windows >/dev/null

export WINEPREFIX=$PWD/build-windows/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8

display_number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$display_number" >/dev/null 2>&1 &
xvfb=$!
trap 'wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true; rm -f "$display_number"' EXIT
for _ in $(seq 100); do [ -s "$display_number" ] && break; sleep 0.1; done
[ -s "$display_number" ] || { echo "run_windows_powerpoint: the virtual display (Xvfb) did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$display_number")"
unset WAYLAND_DISPLAY

python3 tests/windows/wine_prefix.py make
python3 tests/windows/powerpoint.py install build-windows
python3 bench/windows_powerpoint_bench.py build-windows/kesta-slide-controller.exe build-windows "${1:-200}"
