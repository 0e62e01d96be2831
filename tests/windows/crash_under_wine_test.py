#!/usr/bin/env python3
"""A crash under Wine fails its test at once, with Wine's line that names the
exception: a test program that reads through a null pointer, run as ctest
runs the Windows tests (through Wine, in the leg's prefix, with its
environment), must end within seconds with a failing status, having printed
the test it was in and the fault. With Wine's automatic debugger on, the
same crash goes to winedbg, which can hold the test until ctest's timeout or
let the program end with status 0, as if it had passed.

    crash_under_wine_test.py CRASHING_TEST.exe

Needs WINEPREFIX set to a prefix made by wine_prefix.py (scripts/test-windows).
"""

import subprocess
import sys
import time

# Far more than a crash takes, far less than a test's own limit.
LIMIT_SECONDS = 30
TEST = "Crash.ReadsThroughANullPointer"
FAULT = "Unhandled page fault on read access to 0000000000000000"


def main(program):
    started = time.monotonic()
    try:
        run = subprocess.run(["wine", program, f"--gtest_filter={TEST}"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, errors="replace", timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired as timeout:
        sys.exit(f"the crashing test still ran after {LIMIT_SECONDS} s: the crash waits for a debugger "
                 f"(AeDebug). Its output so far:\n{timeout.stdout}{timeout.stderr}")
    output = run.stdout + run.stderr
    print(output)
    problems = []
    if run.returncode == 0:
        problems.append("it ended with status 0")
    if f"[ RUN      ] {TEST}" not in output:
        problems.append(f"its output does not name the test, {TEST}")
    if FAULT not in output:
        problems.append(f"its output does not say {FAULT!r}")
    if problems:
        sys.exit("the crashing test under Wine: " + "; ".join(problems))
    print(f"the crash ended its test after {time.monotonic() - started:.1f} s with status {run.returncode}, "
          "naming the fault")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: crash_under_wine_test.py CRASHING_TEST.exe")
    main(sys.argv[1])
