#!/usr/bin/env python3
"""The real program's window on an X display without and with a scale: its
size is 400 x 200 points, so 400 x 200 pixels where nothing is set and 600 x
300 where the display says "Xft.dpi: 144" (150 %), with its text drawn that
much larger, not stretched.

    scale_test.py PROGRAM OUTPUT_DIRECTORY

Where no presentation application runs, the window shows the failed start's
message, which may take more lines than 200 points have room for and grow
the window: its height is then checked to show the message whole, and
otherwise to be exactly 200 points. Screenshots at both scales are left in
OUTPUT_DIRECTORY as controller_window_scale_1.png and
controller_window_scale_1.5.png.
"""

import os
import subprocess
import sys
import tempfile

from desktop import (heading_box, red_rows, settled_pixels, virtual_display, wait_for_first_frame,
                     wait_for_window, x_environment, x_tool)

START_UP_SECONDS = 180
# (name, Xft.dpi or None, scale)
SCALES = [("1", None, 1.0), ("1.5", 144, 1.5)]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def measure(program, dpi, screenshot, workdir):
    with virtual_display() as display:
        if dpi is not None:
            subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {dpi}\n", text=True, env=x_environment(display),
                           check=True, timeout=60)
        with open(os.path.join(workdir, "stderr"), "w+") as stderr:
            running = subprocess.Popen([program], env=x_environment(display), cwd=workdir, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=stderr)
            try:
                window = wait_for_window(display, running, START_UP_SECONDS)
                wait_for_first_frame(display, window)
                width, height, raw = settled_pixels(display, window)
                hints = x_tool(display, "xprop", "-id", str(window), "WM_NORMAL_HINTS")
                minimum = hints.split("minimum size:")[1].split("\n")[0].strip() if "minimum size:" in hints else ""
                heading = heading_box(width, height, raw)
                message = red_rows(width, height, raw)
                subprocess.run(["import", "-window", str(window), screenshot], env=x_environment(display),
                               check=True, timeout=60)
            finally:
                running.kill()
                running.wait()
                stderr.seek(0)
                errors = stderr.read()
                if errors:
                    print(f"--- the program's standard error ---\n{errors}--- end ---", file=sys.stderr)
    return {"size": (width, height), "minimum": minimum, "heading": heading, "message": message}


def main():
    program, output_directory = sys.argv[1:3]
    try:
        with tempfile.TemporaryDirectory(prefix="kesta-scale-test-") as workdir:
            measured = {}
            for name, dpi, scale in SCALES:
                screenshot = os.path.join(output_directory, f"controller_window_scale_{name}.png")
                measured[scale] = measure(program, dpi, screenshot, workdir)
                print(f"scale {name}: window {measured[scale]['size'][0]} x {measured[scale]['size'][1]}, "
                      f"minimum {measured[scale]['minimum']}, heading text {measured[scale]['heading'][0]} x "
                      f"{measured[scale]['heading'][1]} pixels, message "
                      f"{'rows %d to %d' % (measured[scale]['message'][0], measured[scale]['message'][-1]) if measured[scale]['message'] else 'none'}"
                      f"; screenshot {screenshot}")
        base = measured[1.0]
        for _, _, scale in SCALES:
            got = measured[scale]
            width, height = round(400 * scale), round(200 * scale)
            check(got["size"][0] == width, f"at scale {scale} the window is {got['size'][0]} wide, not {width}")
            minimum = f"{width} by {height}"
            check(got["minimum"] == minimum, f"at scale {scale} the minimum size is {got['minimum']!r}, not {minimum}")
            if got["message"]:
                check(got["size"][1] >= height and got["message"][-1] < got["size"][1] - 1,
                      f"at scale {scale} the message ends at row {got['message'][-1]} of a window "
                      f"{got['size'][1]} high")
            else:
                check(got["size"][1] == height, f"at scale {scale} the window is {got['size'][1]} high, not {height}")
            text_width, text_height = got["heading"]
            check(abs(text_width - base["heading"][0] * scale) <= 4 * scale,
                  f"at scale {scale} the heading is {text_width} pixels wide; at 1 {base['heading'][0]}")
            check(abs(text_height - base["heading"][1] * scale) <= 2 * scale,
                  f"at scale {scale} the heading is {text_height} pixels high; at 1 {base['heading'][1]}")
    except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print("the window follows the display's scale: size, minimum size, grown height and text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
