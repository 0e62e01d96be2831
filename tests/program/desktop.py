"""The program on a private virtual X display, as the program tests and the
idle benchmark run it: a virtual display of its own (scripts/virtual_display),
the window found by its title, screenshots of it."""

import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import virtual_display as shared_display  # noqa: E402

TITLE = "Kesta Slide Controller"


def virtual_display():
    """A virtual display of its own, ":N", for one run of the program."""
    return shared_display.virtual_display(1024, 768)


def x_environment(display):
    env = dict(os.environ)
    env["DISPLAY"] = display
    env.pop("WAYLAND_DISPLAY", None)
    return env


def x_tool(display, *arguments):
    """Runs an X client (xdotool, xwininfo, xprop, import) and returns its output."""
    return subprocess.run(arguments, env=x_environment(display), check=True, capture_output=True,
                          text=True, timeout=60).stdout


def wait_for_window(display, program, seconds=120):
    """The id of the program's window once it exists. Start-up may first
    wait for a connector, hence the generous bound."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if program.poll() is not None:
            raise RuntimeError(f"the program ended with status {program.returncode} before its window appeared")
        found = subprocess.run(["xdotool", "search", "--name", f"^{TITLE}$"], env=x_environment(display),
                               capture_output=True, text=True, timeout=60)
        if found.returncode == 0 and found.stdout.split():
            return int(found.stdout.split()[0])
        time.sleep(0.2)
    raise RuntimeError(f"no window titled {TITLE!r} within {seconds} s")


def window_pixels(display, window):
    """The window's current content as (width, height, RGB bytes)."""
    geometry = x_tool(display, "xwininfo", "-id", str(window))
    width = int(geometry.split("Width:")[1].split()[0])
    height = int(geometry.split("Height:")[1].split()[0])
    raw = subprocess.run(["import", "-window", str(window), "-depth", "8", "rgb:-"], env=x_environment(display),
                         check=True, capture_output=True, timeout=60).stdout
    return width, height, raw


def wait_for_first_frame(display, window, seconds=60):
    """Waits until the window shows white text, that is, until the first
    frame has been drawn."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            _, _, raw = window_pixels(display, window)
        except subprocess.CalledProcessError:  # not mapped yet
            raw = b""
        if any(raw[i] > 240 and raw[i + 1] > 240 and raw[i + 2] > 240 for i in range(0, len(raw) - 2, 3)):
            return
        time.sleep(0.2)
    raise RuntimeError(f"the window drew nothing within {seconds} s")


def settled_pixels(display, window, seconds=60):
    """window_pixels once the window's size has stopped changing: the window
    grows for a long message in the frames after the first."""
    deadline = time.monotonic() + seconds
    last = None
    while True:
        width, height, raw = window_pixels(display, window)
        if (width, height) == last:
            return width, height, raw
        if time.monotonic() > deadline:
            raise RuntimeError(f"the window kept changing its size, last {width} x {height}")
        last = (width, height)
        time.sleep(1.5)  # longer than the idle repaint


def red_rows(width, height, raw):
    """The rows that hold the message's red."""
    return sorted({i // 3 // width for i in range(0, min(len(raw), width * height * 3) - 2, 3)
                   if raw[i] > 150 and raw[i + 1] < 80 and raw[i + 2] < 80})


def heading_box(width, height, raw):
    """(width, height) in pixels of the first band of white text from the
    top: the heading, which shares its rows with nothing else."""
    def text_pixel(i):  # anti-aliased white on the window's dark grey
        return raw[i] > 160 and raw[i + 1] > 160 and raw[i + 2] > 160

    top = bottom = None
    left, right = width, -1
    for row in range(height):
        columns = [x for x in range(width) if text_pixel((row * width + x) * 3)]
        if columns:
            top = row if top is None else top
            bottom = row
            left, right = min(left, columns[0]), max(right, columns[-1])
        elif top is not None:
            break
    if top is None:
        raise RuntimeError("no text in the window")
    return right - left + 1, bottom - top + 1
