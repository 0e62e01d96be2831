#!/usr/bin/env python3
"""A Wine prefix as every Windows test needs it.

    wine_prefix.py make

makes the prefix of WINEPREFIX if it is new, starts its wineserver for good
(`wineserver -p`; the caller stops it with `wineserver -k`), starts Wine's
background services and switches Wine's automatic debugger off.

Wine's services are started here and not by a test: started by a test, they
would hold on to that test's output pipe. With the automatic debugger on
(AeDebug), an unhandled exception stops the program and starts winedbg,
which can hold it until the test's time runs out; off, the exception ends
the program at once, after Wine's line that names it ("wine: Unhandled page
fault on read access to ... at address ..."), and its test fails with that
line in its output.
"""

import os
import pathlib
import subprocess
import sys

AEDEBUG = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"


def wine(*arguments, seconds=120):
    # No pipes: a Wine service that this starts would hold them open.
    subprocess.run(["wine", *arguments], check=True, timeout=seconds, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make():
    prefix = pathlib.Path(os.environ["WINEPREFIX"])
    # wineserver starts inside the prefix, so the folder must exist first.
    prefix.mkdir(parents=True, exist_ok=True)
    subprocess.run(["wineserver", "-p"], check=True, timeout=60)
    wine("cmd", "/c", "exit", seconds=300)  # a new prefix is made first
    # Wine starts the debugger that "Debugger" names, winedbg when the value
    # is missing; a program that does not exist starts none.
    wine("reg", "add", AEDEBUG, "/v", "Debugger", "/d", "false", "/f")
    wine("reg", "add", AEDEBUG, "/v", "Auto", "/d", "1", "/f")


if __name__ == "__main__":
    if sys.argv[1:] != ["make"]:
        sys.exit("usage: wine_prefix.py make")
    make()
