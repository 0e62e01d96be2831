#!/usr/bin/env bash
# How ctest runs a Windows test program: under Wine, in the caller's prefix.
# A run that fails says how Wine ended it, so that a program that never got
# to write a line (one that Wine could not start, say) still leaves a reason.
# Wine runs with the address layout fixed, as scripts/test-windows runs the
# whole leg (scripts/lib/common.sh, with_fixed_address_layout, says why), so
# that a ctest run by hand in build-windows/ has it too.
#   run_under_wine.sh PROGRAM.exe [argument...]
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
with_fixed_address_layout "$0" "$@"
status=0
wine "$@" || status=$?
[ "$status" -eq 0 ] || echo "run_under_wine: wine $1 ended with status $status" >&2
exit "$status"
