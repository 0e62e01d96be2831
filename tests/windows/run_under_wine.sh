#!/bin/sh
# How ctest runs a Windows test program: under Wine, in the caller's prefix.
# A run that fails says how Wine ended it, so that a program that never got
# to write a line (one that Wine could not start, say) still leaves a reason.
#   run_under_wine.sh PROGRAM.exe [argument...]
wine "$@"
status=$?
[ "$status" -eq 0 ] || echo "run_under_wine: wine $1 ended with status $status" >&2
exit "$status"
