#!/usr/bin/env bash
# How often Wine fails to start a process, with the address space laid out at
# random and laid out the same way every time (scripts/lib/common.sh,
# with_fixed_address_layout): COPIES copies of bench/wine_process_starts.cpp
# at once, each starting STARTS processes one after another, in a fresh
# prefix of their own in build-windows/. Prints each layout's starts, failed
# starts and how often Wine said "failed to map the shared user data".
#   bench/run_wine_process_starts.sh [STARTS] [COPIES]
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$root"

starts=${1:-500}
copies=${2:-14}
scripts/build-windows wine_process_starts >/dev/null

export WINEPREFIX=$root/build-windows/wine-starts-prefix
export WINEDEBUG=fixme-all  # Wine's err: lines name why a start failed
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
python3 tests/windows/wine_prefix.py make
trap 'wineserver -k 2>/dev/null || true' EXIT
program=build-windows/bench/wine_process_starts.exe
logs=$(mktemp -d)

run_copies() {  # layout name, command prefix...
  local name=$1 copy
  shift
  for copy in $(seq "$copies"); do
    "$@" wine "$program" "$starts" >"$logs/$name-$copy" 2>&1 &
  done
  wait
}

run_copies random env
run_copies fixed setarch "$(uname -m)" --addr-no-randomize

printf '%-8s %8s %8s  %s\n' layout starts failed '"failed to map the shared user data"'
for name in random fixed; do
  failed=$(cat "$logs/$name"-* | awk '/^starts [0-9]+ failed / { sum += $4 } END { print sum + 0 }')
  said=$(cat "$logs/$name"-* | grep -c "failed to map the shared user data" || true)
  printf '%-8s %8d %8d  %s\n' "$name" $((starts * copies)) "$failed" "$said"
done
rm -rf "$logs"
