#!/usr/bin/env python3
"""The Windows program under Wine, as a user whose TEMP folder lies under a
name outside ASCII starts it: on a virtual display of its own it extracts the
three Windows connector directories there, reports its start-up in order,
opens its 400 x 200 window titled "Kesta Slide Controller" and answers the
remote control on 127.0.0.1. No PowerPoint runs, so commands fail with the
connector's error.

    program_test.py PROGRAM.exe

Needs WINEPREFIX set to a prefix whose wineserver is running (scripts/test-windows).
Wine gives a program the TEMP and TMP of the prefix's registry, not of the
Unix environment, so the test sets them there and puts them back afterwards.
"""

import os
import pathlib
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "program"))
from desktop import (TITLE, red_rows, settled_pixels, wait_for_first_frame, wait_for_window,  # noqa: E402
                     x_environment, x_tool)

PORT = 3002
USER_FOLDER = "Zoë Ünal"
TEMP = f"C:\\users\\{USER_FOLDER}\\Temp"
ENTRY_FILES = ["connector-osx-kn6.sh", "connector-osx-ppt2011.sh", "connector-win-ppt2010.bat"]
COMPANIONS = {"connector-osx-kn6.sh": "connector-osx-kn6.scpt",
              "connector-osx-ppt2011.sh": "connector-osx-ppt2011.scpt",
              "connector-win-ppt2010.bat": "connector-win-ppt2010.js"}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wine(*arguments, **options):
    return subprocess.run(["wine", *arguments], capture_output=True, text=True, timeout=120, **options)


def registry_value(name):
    """The prefix's own value of HKCU\\Environment\\name, with its type."""
    answer = wine("reg", "query", "HKCU\\Environment", "/v", name)
    for line in answer.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[1], parts[2]
    return None


def set_registry_value(name, value):
    kind, data = value
    wine("reg", "add", "HKCU\\Environment", "/v", name, "/t", kind, "/d", data, "/f", check=True)


def http_get(path, seconds=60):
    """(status, body) of GET path, waiting for the server to listen."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{PORT}{path}", timeout=60) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as answer:
            return answer.code, answer.read().decode()
        except (ConnectionError, urllib.error.URLError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def check_start_up(stdout, temp_folder):
    lines = stdout.splitlines()

    def position(line):
        check(line in lines, f"missing start-up line {line!r} in:\n{stdout}")
        return lines.index(line)

    begin = position("Pre-extracting all connector files...")
    finished = position("Finished pre-extracting connector files")
    initializing = position("Initializing SlideApp with application: powerpoint")
    check(begin < finished < initializing, f"start-up lines out of order:\n{stdout}")
    outcomes = [line for line in lines[begin:finished] if line.startswith(("Successfully extracted ", "Error extracting "))]
    pattern = r"Successfully extracted {0} to C:\\users\\{1}\\Temp\\\.tmp[A-Za-z0-9]{{6}}\\{0}"
    check(len(outcomes) == 3 and all(re.fullmatch(pattern.format(re.escape(entry), re.escape(USER_FOLDER)), outcome)
                                     for entry, outcome in zip(ENTRY_FILES, outcomes)),
          f"the three entry files are not reported extracted under {TEMP}, in order:\n{stdout}")
    directories = sorted(entry for entry in temp_folder.iterdir() if entry.name.startswith(".tmp"))
    check(len(directories) == 3, f"expected three extraction directories, found {directories}")
    contents = sorted(sorted(item.name for item in directory.iterdir()) for directory in directories)
    check(contents == sorted(sorted([entry, COMPANIONS[entry]]) for entry in ENTRY_FILES),
          f"extraction directories hold {contents}")
    print(f"start-up: {len(lines)} lines in order, three directories under {TEMP}")


def check_window(display, window):
    """The window is 400 x 200, or higher where the failed start's message
    needs more lines than that leaves room for; it grows for the message in
    the frames after the first, so its size is read once it has settled."""
    name = x_tool(display, "xdotool", "getwindowname", str(window)).strip()
    check(name == TITLE, f"window title is {name!r}")
    wait_for_first_frame(display, window)
    width, height, raw = settled_pixels(display, window)
    message = red_rows(width, height, raw)
    check(width == 400, f"window is {width} wide, not 400")
    if message:
        check(height >= 200 and message[-1] < height - 1,
              f"the message ends at row {message[-1]} of a window {height} high")
    else:
        check(height == 200, f"window is {width} x {height}, not 400 x 200")
    print(f"window {window:#x}: {TITLE!r}, {width} x {height}, message rows {message[:1] + message[-1:]}")


def check_remote_control():
    status, body = http_get("/slide/abc")
    check((status, body) == (404, 'can not parse "abc" to a u32'), f"/slide/abc answered {status} {body!r}")
    status, body = http_get("/next")
    check((status, body) == (500, 'Error: Connector error: "application still not running"'),
          f"/next answered {status} {body!r}")
    print(f"remote control: /slide/abc 404, /next 500 {body!r}")


def check_reset_rounds(stdout_path, rounds=50):
    """A phone keeps its connection open while other clients connect and
    reset at once: every round the remote control still answers, and the
    server never stops."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as phone:
        phone.sendall(b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        check(phone.recv(4096).startswith(b"HTTP/1.1 404"), "the keep-alive request was not answered 404")
        answered = 0
        for _ in range(rounds):
            with socket.create_connection(("127.0.0.1", PORT), timeout=30) as resetting:
                resetting.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            try:
                http_get("/next", seconds=0)
                answered += 1
            except (ConnectionError, urllib.error.URLError) as failure:
                print(f"round not answered: {failure}")
    stopped = [line for line in stdout_path.read_text(encoding="utf-8").splitlines() if "has stopped" in line]
    check(answered == rounds and not stopped,
          f"{answered} of {rounds} reset rounds answered; the server printed {stopped}")
    print(f"reset rounds: {answered} of {rounds} answered, the server never stopped")


def run(program):
    prefix = pathlib.Path(os.environ["WINEPREFIX"])
    temp_folder = prefix / "drive_c" / "users" / USER_FOLDER / "Temp"
    temp_folder.mkdir(parents=True, exist_ok=True)
    for leftover in temp_folder.iterdir():
        subprocess.run(["rm", "-rf", str(leftover)], check=True)

    saved = {name: registry_value(name) for name in ("TEMP", "TMP")}
    try:
        for name in saved:
            set_registry_value(name, ("REG_SZ", TEMP))
        # Wine's desktop lives on the display its session started on, which
        # scripts/test-windows gives it: windows can only open there.
        display = os.environ["DISPLAY"]
        with tempfile.TemporaryDirectory() as workdir:
            out_path, err_path = pathlib.Path(workdir, "stdout"), pathlib.Path(workdir, "stderr")
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                process = subprocess.Popen(["wine", program], cwd=workdir, env=x_environment(display),
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                window = wait_for_window(display, process)
                check_window(display, window)
                check_remote_control()
                check_reset_rounds(out_path)
                check_start_up(out_path.read_text(encoding="utf-8"), temp_folder)
            except Exception:
                print("standard error of the program:\n" + err_path.read_text(encoding="utf-8", errors="replace"))
                raise
            finally:
                process.terminate()
                process.wait(timeout=60)
    finally:
        for name, value in saved.items():
            if value is None:
                wine("reg", "delete", "HKCU\\Environment", "/v", name, "/f")
            else:
                set_registry_value(name, value)


if __name__ == "__main__":
    run(os.path.abspath(sys.argv[1]))
