#!/usr/bin/env python3
"""The Windows program's window under Wine at the two display scales a user
sets in Windows' display settings: at 100 % (96 dots per inch) it is 400 x 200
pixels, at 150 % (144) 600 x 300, with its text drawn that much larger.

    scale_test.py PROGRAM.exe OUTPUT_DIRECTORY

Needs WINEPREFIX set to a prefix whose wineserver is running and DISPLAY set
to the display of its session (scripts/test-windows). The scale is the
prefix's HKCU\\Control Panel\\Desktop\\LogPixels, which each new Wine process
reads; the test sets it and puts back what was there. Screenshots at both
scales are left in OUTPUT_DIRECTORY as wine_window_96.png and
wine_window_144.png.
"""

import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "program"))
from desktop import heading_box, settled_pixels, wait_for_first_frame, wait_for_window, x_environment  # noqa: E402

KEY = "HKCU\\Control Panel\\Desktop"
# (LogPixels, expected window size)
SCALES = [(96, (400, 200)), (144, (600, 300))]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wine(*arguments, **options):
    return subprocess.run(["wine", *arguments], capture_output=True, text=True, timeout=120, **options)


def log_pixels():
    """The prefix's own LogPixels value, or None."""
    answer = wine("reg", "query", KEY, "/v", "LogPixels")
    for line in answer.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "LogPixels":
            return int(parts[2], 0)
    return None


def set_log_pixels(value):
    if value is None:
        wine("reg", "delete", KEY, "/v", "LogPixels", "/f")
    else:
        wine("reg", "add", KEY, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(value), "/f", check=True)


def measure(program, dots, screenshot):
    set_log_pixels(dots)
    display = os.environ["DISPLAY"]
    with tempfile.TemporaryDirectory() as workdir:
        err_path = pathlib.Path(workdir, "stderr")
        with open(err_path, "wb") as err:
            process = subprocess.Popen(["wine", program], cwd=workdir, env=x_environment(display),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            window = wait_for_window(display, process)
            wait_for_first_frame(display, window)
            width, height, raw = settled_pixels(display, window)
            _, heading = heading_box(width, height, raw)
            subprocess.run(["import", "-window", str(window), screenshot], env=x_environment(display), check=True,
                           timeout=60)
            return (width, height), heading
        except Exception:
            print("standard error of the program:\n" + err_path.read_text(encoding="utf-8", errors="replace"))
            raise
        finally:
            process.terminate()
            process.wait(timeout=60)


def main():
    program, output_directory = os.path.abspath(sys.argv[1]), sys.argv[2]
    saved = log_pixels()
    try:
        measured = {}
        for dots, _ in SCALES:
            screenshot = os.path.join(output_directory, f"wine_window_{dots}.png")
            measured[dots] = measure(program, dots, screenshot)
            print(f"LogPixels {dots}: window {measured[dots][0][0]} x {measured[dots][0][1]}, heading "
                  f"{measured[dots][1]} pixels high; screenshot {screenshot}")
    finally:
        set_log_pixels(saved)
    (base_width, base_height), base_heading = measured[96]
    for dots, size in SCALES:
        got_size, heading = measured[dots]
        scale = dots / 96
        # The start-up message (no PowerPoint shows a deck here) may take two
        # lines; the window then grows by the same share at every scale.
        grown = base_height > SCALES[0][1][1] and abs(got_size[1] - base_height * scale) <= 0.02 * base_height * scale
        check(got_size[0] == size[0] and (got_size[1] == size[1] or grown),
              f"at LogPixels {dots} the window is {got_size[0]} x {got_size[1]}, not {size[0]} x {size[1]}"
              f" (at 96: {base_width} x {base_height})")
        check(abs(heading - base_heading * scale) <= 2 * scale,
              f"at LogPixels {dots} the heading is {heading} pixels high; at 96 {base_heading}")
    print("the window follows the prefix's display scale")


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
