#!/usr/bin/env python3
"""The real program, started as a user starts it: on a virtual display of its
own it opens its window, serves the remote control while the window is up and
ends with status 0 when the window is closed; without any display it ends
with status 1 and says why.

    window_test.py PROGRAM CLOSE_WINDOW_HELPER OUTPUT_DIRECTORY

A screenshot of the window is left in OUTPUT_DIRECTORY as controller_window.png.
"""

import os
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from desktop import (TITLE, virtual_display, wait_for_first_frame, wait_for_window, window_pixels, x_environment,
                     x_tool)

START_UP_SECONDS = 180
PORT = 3002


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_start_up_lines(stdout, stderr):
    """Start-up reports in its own order: the connector files first, then the
    controller state, whose slideshow either came up (standard output) or
    did not (standard error)."""
    lines = stdout.splitlines()

    def position(line):
        check(line in lines, f"missing start-up line {line!r} in:\n{stdout}")
        return lines.index(line)

    begin = position("Pre-extracting all connector files...")
    finished = position("Finished pre-extracting connector files")
    initializing = position("Initializing SlideApp with application: impress")
    check(begin < finished < initializing, f"start-up lines out of order:\n{stdout}")
    outcomes = [line for line in lines[begin:finished]
                if line.startswith("Successfully extracted ") or line.startswith("Error extracting ")]
    check(outcomes, f"no extraction outcome between the first and the last extraction line:\n{stdout}")
    if "Successfully created slideshow for impress" in lines:
        check(position("Successfully created slideshow for impress") > initializing,
              f"slideshow reported before the controller state began:\n{stdout}")
    else:
        check(any(line.startswith("Failed to create slideshow: ") for line in stderr.splitlines()),
              f"neither success nor failure of the first slideshow reported:\n{stdout}\n{stderr}")


def check_without_display(program, workdir):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    done = subprocess.run([program], env=env, cwd=workdir, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=START_UP_SECONDS)
    check(done.returncode == 1, f"without a display the program ended with {done.returncode}, not 1:\n{done.stderr}")
    errors = [line for line in done.stderr.splitlines() if line.startswith("Error: ") and len(line) > len("Error: ")]
    check(errors, f"without a display there was no 'Error: ...' line on standard error:\n{done.stderr}")
    check_start_up_lines(done.stdout, done.stderr)
    print(f"without a display: status 1, {errors[-1]!r}")


def http_status(path, seconds=30):
    """The status of GET path on the server, waiting for it to listen."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{PORT}{path}", timeout=30) as answer:
                return answer.status
        except urllib.error.HTTPError as answer:
            return answer.code
        except (ConnectionError, urllib.error.URLError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def check_window(display, window, screenshot):
    # The window is fully set up once it draws: the size limits and the icon
    # are set after it is created.
    wait_for_first_frame(display, window)
    check(x_tool(display, "xdotool", "getwindowname", str(window)).strip() == TITLE, "wrong window title")
    geometry = x_tool(display, "xwininfo", "-id", str(window))
    # Its height is checked with the message it shows.
    check("Width: 400\n" in geometry, f"window is not 400 wide:\n{geometry}")
    hints = x_tool(display, "xprop", "-id", str(window), "WM_NORMAL_HINTS")
    check("minimum size: 400 by 200" in hints, f"minimum size is not 400 x 200:\n{hints}")
    icon = x_tool(display, "xprop", "-id", str(window), "-len", "8", "_NET_WM_ICON")
    check("Icon (512 x 512)" in icon or "= 512, 512" in icon, f"no 512 x 512 icon:\n{icon}")
    subprocess.run(["import", "-window", str(window), screenshot], env=x_environment(display), check=True,
                   timeout=60)
    print(f"window {window:#x}: {TITLE!r}, 400 wide, minimum 400 x 200, 512 x 512 icon; screenshot {screenshot}")


def red_rows(display, window):
    """The window's height and the rows of its content that hold the
    message's red."""
    width, height, raw = window_pixels(display, window)
    rows = set()
    for i in range(0, min(len(raw), width * height * 3) - 2, 3):
        if raw[i] > 150 and raw[i + 1] < 80 and raw[i + 2] < 80:
            rows.add(i // 3 // width)
    return height, sorted(rows)


def check_whole_message(display, window):
    """No presentation application runs here, so the first START fails and
    the window opens with a message of two lines or more, more than 400 x
    200 has room for: the window grows until the message ends above its
    bottom edge."""
    # Found by its name, the window may not be mapped yet: until it draws,
    # there is nothing to capture.
    wait_for_first_frame(display, window)
    deadline = time.monotonic() + 60
    while True:
        height, rows = red_rows(display, window)
        if height > 200 and rows and rows[-1] < height - 2:
            break
        check(time.monotonic() < deadline,
              f"the message does not show whole: window height {height}, red rows {rows[:1]} to {rows[-1:]}")
        time.sleep(0.2)
    check(rows[-1] - rows[0] > 20, f"the message is not a long one: red rows {rows[0]} to {rows[-1]}")
    print(f"the message shows whole: window 400 x {height}, red from row {rows[0]} to row {rows[-1]}")


def check_with_display(program, close_window, workdir, screenshot):
    with virtual_display() as display, \
            open(os.path.join(workdir, "stdout"), "w+") as stdout, \
            open(os.path.join(workdir, "stderr"), "w+") as stderr:
        running = subprocess.Popen([program], env=x_environment(display), cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=stdout, stderr=stderr)
        try:
            window = wait_for_window(display, running, START_UP_SECONDS)
            # Found by its title, the window may not be mapped yet: it cannot
            # be read before its first frame.
            wait_for_first_frame(display, window)
            check_whole_message(display, window)
            check_window(display, window, screenshot)
            # A path the server does not know: any answer proves it listens,
            # and this one sends nothing to a presentation.
            status = http_status("/kesta-window-test")
            check(status == 404, f"the server answered {status} to an unknown path")
            print(f"server on port {PORT} answers while the window is up ({status})")
            subprocess.run([close_window, str(window)], env=x_environment(display), check=True, timeout=60)
            status = running.wait(timeout=60)
            check(status == 0, f"closing the window ended the program with {status}, not 0")
            print("closing the window ends the program with status 0")
        finally:
            if running.poll() is None:
                running.kill()
                running.wait()
            stdout.seek(0)
            stderr.seek(0)
            output, errors = stdout.read(), stderr.read()
            print(f"--- the program's standard error ---\n{errors}--- end ---", file=sys.stderr)
        check_start_up_lines(output, errors)
        print("start-up lines in order")


def main():
    program, close_window, output_directory = sys.argv[1:4]
    screenshot = os.path.join(output_directory, "controller_window.png")
    with tempfile.TemporaryDirectory(prefix="kesta-window-test-") as workdir:
        try:
            check_with_display(program, close_window, workdir, screenshot)
            check_without_display(program, workdir)
        except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as failure:
            print(f"FAILED: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
