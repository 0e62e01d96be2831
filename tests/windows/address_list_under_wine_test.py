#!/usr/bin/env python3
"""The Windows program's list of addresses under Wine, at the two display
scales of Windows' settings (LogPixels 96 and 144), on a laptop whose network
namespace has a LAN, a full-tunnel VPN (a tun device) and a virtual switch
named as Hyper-V names its adapters: resting the pointer on the "Local IP:"
row opens the list with the VPN and the switch marked, clicking the VPN's
line puts its address on the clipboard, and the list closes when the pointer
leaves (tests/network/address_list_window_test.py, whose checks these are).

    address_list_under_wine_test.py PROGRAM.exe OUTPUT_DIRECTORY PREFIX_FOLDER

Runs itself inside the namespace, with a virtual display and a Wine prefix
of its own there (PREFIX_FOLDER, emptied first; Wine lists the adapters of
the namespace its services run in), and stops only that prefix's
wineserver. Screenshots are left in OUTPUT_DIRECTORY as
wine_address_list_96.png and wine_address_list_144.png. Needs root; skipped
with exit status 77 where the kernel refuses namespaces, saying why.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "network"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "program"))
from address_list_window_test import VPN_URL, check, exercise_list, in_laptop  # noqa: E402
from desktop import virtual_display, wait_for_first_frame, wait_for_window, x_environment  # noqa: E402
from wine_prefix import wine  # noqa: E402

WINE_PREFIX_SCRIPT = Path(__file__).resolve().parent / "wine_prefix.py"
LOG_PIXELS = [96, 144]
KEY = "HKCU\\Control Panel\\Desktop"


def check_list(program, dots, screenshot, workdir, display):
    wine("reg", "add", KEY, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dots), "/f")
    env = x_environment(display)
    env["KESTA_ANSWER_DEADLINE_SECONDS"] = "5"  # no PowerPoint here
    with open(os.path.join(workdir, "stderr"), "w+") as stderr:
        running = subprocess.Popen(["wine", program], env=env, cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            window = wait_for_window(display, running)
            wait_for_first_frame(display, window)
            return exercise_list(display, window, dots / 96, screenshot)
        finally:
            running.terminate()
            running.wait(timeout=60)
            stderr.seek(0)
            errors = stderr.read()
            if errors:
                print(f"--- the program's standard error ---\n{errors}--- end ---", file=sys.stderr)


def inside(program, output_directory, prefix_folder):
    prefix = Path(prefix_folder)
    shutil.rmtree(prefix, ignore_errors=True)
    os.environ["WINEPREFIX"] = str(prefix)
    with virtual_display() as display:
        # Wine's desktop opens on the display its session starts with.
        os.environ["DISPLAY"] = display
        subprocess.run([sys.executable, str(WINE_PREFIX_SCRIPT), "make"], check=True, timeout=300)
        try:
            with tempfile.TemporaryDirectory(prefix="kesta-wine-address-list-") as workdir:
                for dots in LOG_PIXELS:
                    screenshot = os.path.join(output_directory, f"wine_address_list_{dots}.png")
                    rows = check_list(program, dots, screenshot, workdir, display)
                    check(rows, "no marks")
                    print(f"LogPixels {dots}: the list opened on the row with its marks from row {rows[0]} to "
                          f"{rows[-1]}, clicking the VPN's line copied {VPN_URL}, and it closed when the pointer "
                          f"left; screenshot {screenshot}", flush=True)
        finally:
            subprocess.run(["wineserver", "-k"], capture_output=True, timeout=60)
            shutil.rmtree(prefix, ignore_errors=True)


def main():
    if sys.argv[1] != "--inside":
        arguments = [os.path.abspath(argument) for argument in sys.argv[1:4]]
        return in_laptop(__file__, arguments, switch="vEthernet")
    try:
        inside(*sys.argv[2:5])
    except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print("under Wine the list of addresses opens, marks, copies and closes at both scales")
    return 0


if __name__ == "__main__":
    sys.exit(main())
