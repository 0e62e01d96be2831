#!/usr/bin/env python3
"""The real program's list of addresses, in its window on X11 at 100 % and
150 %, on a laptop whose network namespace has a LAN (a veth pair), a
full-tunnel VPN (a tun device) and a container bridge without ports: resting
the pointer on the "Local IP:" row opens the list, with the VPN and the
bridge marked (the marks are the list's amber text); it closes when the
pointer leaves; clicking the VPN's line puts its address on the clipboard.

    address_list_window_test.py PROGRAM OUTPUT_DIRECTORY

It runs itself inside the namespace, with the virtual display and every
client of it. Needs root for the namespace (skipped with exit status 77
where the kernel refuses namespaces, saying why). Screenshots of the open
list are left in OUTPUT_DIRECTORY as address_list_1.png and
address_list_1.5.png.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "program"))
from desktop import settled_pixels, virtual_display, wait_for_first_frame, wait_for_window, window_pixels, x_environment, x_tool  # noqa: E402,E501

sys.path.insert(0, str(Path(__file__).resolve().parent))
from address_namespaces_test import SKIPPED, Network, laptop_behind_a_vpn, namespaces_refused  # noqa: E402

START_UP_SECONDS = 180
# (name, Xft.dpi or None, scale)
SCALES = [("1", None, 1.0), ("1.5", 144, 1.5)]
# Where the row's address is drawn, in points from the window's corner: the
# grid's last row, right of its caption.
ROW_POINT = (118, 165)
VPN_URL = "http://10.8.0.2:3002/next"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def amber_rows(display, window):
    """The rows that hold the list's marks (amber, 255 204 102)."""
    width, height, raw = window_pixels(display, window)
    return sorted({i // 3 // width for i in range(0, min(len(raw), width * height * 3) - 2, 3)
                   if raw[i] > 200 and 150 < raw[i + 1] < 230 and 60 < raw[i + 2] < 140})


def wait_for_rows(display, window, want_any, what, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        rows = amber_rows(display, window)
        if bool(rows) == want_any:
            return rows
        check(time.monotonic() < deadline, f"{what} within {seconds} s")
        time.sleep(0.2)


def point(display, window, x, y):
    x_tool(display, "xdotool", "mousemove", "--window", str(window), str(round(x)), str(round(y)))


def clipboard(display):
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=x_environment(display),
                          capture_output=True, text=True, timeout=30)
    return done.stdout


def exercise_list(display, window, scale, screenshot):
    """Opens the list from the row, leaves a screenshot of it, copies the
    VPN's line and leaves it; returns the rows of its marks."""
    settled_pixels(display, window)
    check(not amber_rows(display, window), "the list shows before the pointer came")
    point(display, window, ROW_POINT[0] * scale, ROW_POINT[1] * scale)
    rows = wait_for_rows(display, window, True, "the list on the row")
    subprocess.run(["import", "-window", str(window), screenshot], env=x_environment(display), check=True,
                   timeout=60)
    # The first mark is the VPN's; its line is right above it.
    line_height = 17 * scale
    point(display, window, 200 * scale, rows[0] - line_height / 2 - 2 * scale)
    x_tool(display, "xdotool", "click", "1")
    deadline = time.monotonic() + 30
    while clipboard(display) != VPN_URL:
        check(time.monotonic() < deadline, f"clicking the VPN's line copied {clipboard(display)!r}, not {VPN_URL!r}")
        time.sleep(0.2)
    point(display, window, 10 * scale, 5 * scale)  # off the list, above it
    wait_for_rows(display, window, False, "the list closed once the pointer left")
    return rows


def check_list(program, dpi, scale, screenshot, workdir):
    with virtual_display() as display:
        if dpi is not None:
            subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {dpi}\n", text=True, env=x_environment(display),
                           check=True, timeout=60)
        env = x_environment(display)
        env["KESTA_ANSWER_DEADLINE_SECONDS"] = "5"  # no presentation application runs here
        with open(os.path.join(workdir, "stderr"), "w+") as stderr:
            running = subprocess.Popen([program], env=env, cwd=workdir,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
            try:
                window = wait_for_window(display, running, START_UP_SECONDS)
                wait_for_first_frame(display, window)
                return exercise_list(display, window, scale, screenshot)
            finally:
                running.kill()
                running.wait()
                stderr.seek(0)
                errors = stderr.read()
                if errors:
                    print(f"--- the program's standard error ---\n{errors}--- end ---", file=sys.stderr)


def inside(program, output_directory):
    """The checks, run inside the laptop's namespace with everything they
    start: the display's own sockets are then those its clients look for
    first, whatever other displays this machine runs meanwhile."""
    with tempfile.TemporaryDirectory(prefix="kesta-address-list-") as workdir:
        for name, dpi, scale in SCALES:
            screenshot = os.path.join(output_directory, f"address_list_{name}.png")
            rows = check_list(program, dpi, scale, screenshot, workdir)
            print(f"scale {name}: the list opened on the row with its marks from row {rows[0]} to {rows[-1]}, "
                  f"clicking the VPN's line copied {VPN_URL}, and it closed when the pointer left; "
                  f"screenshot {screenshot}", flush=True)


def in_laptop(script, arguments, switch="docker0"):
    """Runs `script --inside arguments...` in a fresh laptop's namespace; its status."""
    refused = namespaces_refused()
    if refused:
        print(f"SKIPPED: {refused}")
        return SKIPPED
    network = Network("window")
    laptop, _ = laptop_behind_a_vpn(network, switch, "172.17.0.1/16")
    try:
        return subprocess.run(["ip", "netns", "exec", laptop, sys.executable, script, "--inside", *arguments],
                              timeout=600).returncode
    finally:
        network.close()


def main():
    if sys.argv[1] != "--inside":
        return in_laptop(__file__, [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])])
    try:
        inside(*sys.argv[2:4])
    except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print("the list of addresses opens, marks, copies and closes at both scales")
    return 0


if __name__ == "__main__":
    sys.exit(main())
