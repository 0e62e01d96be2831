#!/usr/bin/env python3
"""The whole Windows program under Wine driving the stand-in PowerPoint
through its stored connector, cmd.exe, the test script host, Wine's JScript,
WMI and COM. Every move is checked through the stand-in's own channel, never
only through the program's answers: start-up starts the show; the six GET
paths and the window's Next button move it; a slide PowerPoint refuses
answers 500 with PowerPoint's text, which the window shows in red (the
screenshot stays in the build folder); a tap while PowerPoint is busy
waits for it and moves the show once, and one while it stays busy past the
connector's wait answers 500 with the rejection before the program's own
deadline; a hanging PowerPoint gets the deadline's answer and, once it goes
on, has moved exactly once; a tap with the deck in Protected View answers
500 with the advice to choose Enable Editing, and once the user has enabled
editing and started the show, taps move it again; a PowerPoint that cannot
be bound answers with the bind's own text and what mends its cause; with
PowerPoint gone the connector says so. Then, in a second run with the
script host disabled in the prefix's registry, the window shows that it is
disabled (screenshot in the build folder) and every tap answers 500 with the
same text, while the program keeps running.

    program_with_powerpoint_test.py PROGRAM.exe BUILD_FOLDER

Needs WINEPREFIX set to a prefix whose wineserver runs and into which
powerpoint.py has installed the script host and the stand-in, and DISPLAY set
to the virtual display of Wine's session (scripts/test-windows).
"""

import concurrent.futures
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "program"))
from desktop import TITLE, wait_for_first_frame, wait_for_window, window_pixels, x_environment, x_tool  # noqa: E402
from powerpoint import ScriptHostSetting, StandIn, deck_file, wait_for  # noqa: E402

PORT = 3002
SLIDES = 5
DECK = {"slides": [
    {"shapes": [["title", "Welcome"]], "notes": [["body", "Say hello"]]},
    {"shapes": [["title", "Agenda"]]},
    {"shapes": [["textBox", "A slide without a title"]]},
    {"shapes": [["centerTitle", "Results"]]},
    {"shapes": [["title", "Questions"]]},
]}
START_CALLS = ["SlideShowSettings.StartingSlide = 1", f"SlideShowSettings.EndingSlide = {SLIDES}",
               "SlideShowSettings.Run()"]
# Where "Next" sits in the 400 x 200 window: second row of the grid, right of
# "Previous".
NEXT_BUTTON = (210, 97)
# The application selector in the first row, and "PowerPoint", the second
# entry of the list it opens.
APPLICATION_SELECTOR = (210, 73)
POWERPOINT_ENTRY = (150, 110)
# The program's own deadline for an answer.
DEADLINE_TEXT = "Error: The presentation application did not answer in time (waited 15 seconds)"
PROTECTED_VIEW = "The presentation is open in Protected View: choose Enable Editing in PowerPoint, then try again"
UNREACHABLE = 'PowerPoint is running but could not be reached: Could not create object named "PowerPoint.Application".'
REPAIR = " \u2014 repairing Office may help"
SAME_LEVEL = " \u2014 run PowerPoint and the controller at the same level (both as administrator, or neither)"
SCRIPT_HOST_DISABLED = ("Windows Script Host is disabled on this computer, so PowerPoint cannot be controlled. "
                        "Ask your administrator to enable it.")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def get(path, seconds=120):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}{path}", timeout=seconds) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as answer:
        return answer.code, answer.read().decode()


def wait_for_server():
    def answers():
        try:
            return get("/kesta-probe", 5)[0] == 404
        except (ConnectionError, urllib.error.URLError):
            return False
    wait_for(answers, "the remote control on port 3002", 120)


def position(stand_in):
    shows = stand_in.state()["shows"]
    return shows[0]["position"] if shows else None


def calls(stand_in):
    return stand_in.state()["calls"]


def red_rows(display, window):
    width, height, raw = window_pixels(display, window)
    return sorted({i // 3 // width for i in range(0, min(len(raw), width * height * 3) - 2, 3)
                   if raw[i] > 150 and raw[i + 1] < 80 and raw[i + 2] < 80})


def click(display, window, x, y):
    """A left click as a hand makes it: the pauses let the window draw a
    frame after each step, for a button acts on a press and release over it
    that it has seen hovered."""
    for step in (["windowraise", str(window)], ["mousemove", "--window", str(window), str(x), str(y)], ["click", "1"]):
        x_tool(display, "xdotool", *step)
        time.sleep(0.5)


def exchanges_settled(out_path):
    """Whether every request the program has sent has had its answer, as
    its standard output tells."""
    lines = out_path.read_text(encoding="utf-8", errors="replace").splitlines()
    return (sum(line.startswith("Sending request: ") for line in lines)
            == sum(line.startswith("Received response: ") for line in lines))


def check_moves(stand_in, display, window, out_path):
    for path, expected in [("/next", 2), ("/previous", 1), ("/slide/3", 3), ("/first", 1)]:
        done = len(calls(stand_in))
        status, body = get(path)
        check((status, body) == (200, ""), f"{path} answered {status} {body!r}")
        check(position(stand_in) == expected, f"after {path} the show is on {position(stand_in)}, not {expected}")
        check(len(calls(stand_in)) == done + 1, f"{path} asked PowerPoint {calls(stand_in)[done:]!r}")
    print("GET /next, /previous, /slide/3, /first moved PowerPoint's show")

    click(display, window, *NEXT_BUTTON)
    wait_for(lambda: position(stand_in) == 2, "the window's Next button moving the show to slide 2", 30)
    # The window's command holds the slideshow until its answer is in.
    wait_for(lambda: exchanges_settled(out_path), "the answer to the window's NEXT", 30)
    print("the window's Next button moved it to slide 2")

    status, body = get("/last")
    check((status, body, position(stand_in)) == (200, "", SLIDES), f"/last: {status} {body!r}, {position(stand_in)}")
    status, body = get("/boot")
    check((status, body) == (200, "") and stand_in.state()["visible"], f"/boot: {status} {body!r}")
    print("GET /last and /boot reached it too")


def check_refused_slide(stand_in, display, window, screenshot):
    status, body = get("/slide/99")
    refusal = f"SlideShowView.GotoSlide : Integer out of range. 99 is not in the valid range of 1 to {SLIDES}."
    check((status, body) == (500, f'Error: Connector error: "{refusal}"'), f"/slide/99 answered {status} {body!r}")
    check(position(stand_in) == SLIDES, "the refused slide moved the show")
    rows = wait_for(lambda: red_rows(display, window), "the refusal in red in the window", 30)
    subprocess.run(["import", "-window", str(window), str(screenshot)], env=x_environment(display), check=True,
                   timeout=60)
    print(f"/slide/99: 500 {body!r}, red in the window (rows {rows[0]} to {rows[-1]}), screenshot {screenshot}")


def check_busy(stand_in):
    check(get("/first")[0] == 200, "/first before the busy spells failed")
    done = len(calls(stand_in))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        stand_in.busy({"from": None, "rejections": None})
        tap = pool.submit(get, "/next")
        wait_for(lambda: stand_in.state()["rejections"] >= 2, "PowerPoint turning the tap's calls away", 30)
        stand_in.free()
        status, body = tap.result()
    check((status, body) == (200, ""), f"/next during a short busy spell answered {status} {body!r}")
    check(calls(stand_in)[done:] == ["View.Next()"], f"/next during a short busy spell asked {calls(stand_in)[done:]!r}")
    check(position(stand_in) == 2, f"after the short busy spell the show is on {position(stand_in)}")
    print("a tap during a short busy spell waited and moved the show once")

    before = stand_in.state()["rejections"]
    stand_in.busy({"from": None, "rejections": None})
    status, body = get("/next")
    rejections = stand_in.state()["rejections"] - before
    stand_in.free()
    # The deadline would have answered with DEADLINE_TEXT.
    expected = 'Error: Connector error: "Automation error 0x80010001"'
    check((status, body) == (500, expected), f"/next during a long busy spell answered {status} {body!r}")
    check(calls(stand_in)[done:] == ["View.Next()"] and position(stand_in) == 2,
          f"the long busy spell moved the show: {calls(stand_in)[done:]!r}, on {position(stand_in)}")
    check(get("/next") == (200, "") and position(stand_in) == 3, "/next after the long busy spell did not move the show")
    print(f"a tap during a long busy spell: 500 {body!r} after {rejections} calls turned away; the next tap worked")


def check_hang(stand_in):
    check(get("/first")[0] == 200, "/first before the hang failed")
    done = len(calls(stand_in))
    stand_in.hang()
    status, body = get("/next")
    check((status, body) == (500, DEADLINE_TEXT), f"/next to a hanging PowerPoint answered {status} {body!r}")
    check(stand_in.state()["hanging"], "PowerPoint was not the one that hung")
    stand_in.resume()
    wait_for(lambda: calls(stand_in)[done:] == ["View.Next()"], "the held NEXT reaching PowerPoint once it goes on")
    # The slideshow is back in its slot once the held command has ended.
    wait_for(lambda: get("/slide/4")[0] == 200, "the next command after the hang")
    check(calls(stand_in)[done:] == ["View.Next()", "View.GotoSlide(4)"], f"asked {calls(stand_in)[done:]!r}")
    check(position(stand_in) == 4, f"the show is on {position(stand_in)}")
    print(f"hanging PowerPoint: 500 {body!r}; once it went on, it moved exactly once")


def engine_error(text):
    """The body of a 500 that carries the engine's own error text."""
    return "Error: Connector error: " + json.dumps(text, ensure_ascii=False)


def check_protected_view(stand_in):
    stand_in.load({"protected view": [DECK]})
    status, body = get("/next")
    check((status, body) == (500, engine_error(PROTECTED_VIEW)), f"/next in Protected View answered {status} {body!r}")
    check(calls(stand_in) == [], f"in Protected View PowerPoint was asked {calls(stand_in)!r}")
    print(f"a tap with the deck in Protected View: 500 {body!r}; nothing asked of PowerPoint, no Edit")

    stand_in.enable_editing()
    status, body = get("/next")
    check((status, body) == (500, engine_error("still no running slideshow")),
          f"/next after Enable Editing, before the show, answered {status} {body!r}")
    stand_in.present()
    status, body = get("/next")
    check((status, body) == (200, "") and position(stand_in) == 2 and calls(stand_in) == ["View.Next()"],
          f"/next after Enable Editing and F5 answered {status} {body!r}, asked {calls(stand_in)!r}")
    print("after Enable Editing and the user's F5, the next tap moved the show to slide 2")


def check_unbindable(stand_in):
    for code, hint in [("0x80040154", REPAIR), ("0x80070490", REPAIR), ("0x800401E3", SAME_LEVEL),
                       ("0x80080005", SAME_LEVEL)]:
        stand_in.load({"presentations": [DECK], "shows": [{"presentation": 0, "position": 1}], "refuses binding": code})
        status, body = get("/next")
        check((status, body) == (500, engine_error(UNREACHABLE + hint)),
              f"/next with the bind refused by {code} answered {status} {body!r}")
        check(position(stand_in) == 1, f"the show moved while it could not be reached ({code})")
        print(f"a bind refused with {code}: 500 {body!r}")
    stand_in.load({"presentations": [DECK], "shows": [{"presentation": 0, "position": 1}]})
    check(get("/next") == (200, "") and position(stand_in) == 2, "/next once PowerPoint could be bound again")
    print("once PowerPoint could be bound again, the next tap moved the show")


def check_gone(stand_in):
    stand_in.stop()
    status, body = get("/next")
    expected = 'Error: Connector error: "application still not running"'
    check((status, body) == (500, expected), f"/next with PowerPoint gone answered {status} {body!r}")
    print(f"PowerPoint gone: 500 {body!r}")


@contextlib.contextmanager
def program_beside_stand_in(program, display):
    """The program under Wine in a folder of its own, beside a stand-in
    PowerPoint showing DECK. Yields the stand-in, the process and the path of
    its standard output; on a failure prints what the program wrote. Ends
    the program first: a request of its connector still under way when
    PowerPoint closes would have COM start another one."""
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        stand_in = StandIn(folder / "channel", deck_file(folder / "talk.pptx", DECK))
        out_path, err_path = folder / "stdout", folder / "stderr"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(["wine", program], cwd=folder, env=x_environment(display),
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            yield stand_in, process, out_path
        except Exception:
            print("standard output of the program:\n" + out_path.read_text(encoding="utf-8", errors="replace"))
            print("standard error of the program:\n" + err_path.read_text(encoding="utf-8", errors="replace"))
            raise
        finally:
            process.terminate()
            process.wait(timeout=60)
            stand_in.stop()


def run(program, build):
    display = os.environ["DISPLAY"]
    with program_beside_stand_in(program, display) as (stand_in, process, out_path):
        wait_for(lambda: position(stand_in) == 1, "start-up starting the show", 120)
        check(calls(stand_in) == START_CALLS, f"start-up asked PowerPoint {calls(stand_in)!r}")
        print("start-up started the show on slide 1")
        window = wait_for_window(display, process)
        wait_for_server()
        check_moves(stand_in, display, window, out_path)
        check_refused_slide(stand_in, display, window, build / "program_with_powerpoint.png")
        check_busy(stand_in)
        check_hang(stand_in)
        check_protected_view(stand_in)
        check_unbindable(stand_in)
        check_gone(stand_in)


def output_lines(path):
    return path.read_text(encoding="utf-8", errors="replace").splitlines()


def no_program_window(display):
    found = subprocess.run(["xdotool", "search", "--name", f"^{TITLE}$"], env=x_environment(display),
                           capture_output=True, text=True, timeout=60)
    return not found.stdout.split()


def switch_to_powerpoint(display, window, out_path, build):
    """Picks PowerPoint in the window's selector, as a presenter does to get
    a fresh connector, and waits for the new connector's first answer."""
    tested = len([line for line in output_lines(out_path) if line.startswith("Connector test ")])
    click(display, window, *APPLICATION_SELECTOR)
    subprocess.run(["import", "-window", str(window), str(build / "program_selector_open.png")],
                   env=x_environment(display), check=True, timeout=60)
    click(display, window, *POWERPOINT_ENTRY)
    wait_for(lambda: len([line for line in output_lines(out_path) if line.startswith("Connector test ")]) > tested,
             "the new connector's self-test", 60)
    return [line for line in output_lines(out_path) if line.startswith("Connector test ")][-1]


def run_with_script_host_disabled(program, build):
    display = os.environ["DISPLAY"]
    # The window of the run before must be gone, or it would be taken for this one's.
    wait_for(lambda: no_program_window(display), "the first run's window closing")
    setting = ScriptHostSetting("HKCU", "REG_DWORD", "0")
    with setting, program_beside_stand_in(program, display) as (stand_in, process, out_path):
        started = "Failed to start presentation: " + SCRIPT_HOST_DISABLED
        wait_for(lambda: started in output_lines(out_path), "start-up's report of the disabled script host", 120)
        window = wait_for_window(display, process)
        wait_for_first_frame(display, window)
        wait_for_server()
        rows = wait_for(lambda: red_rows(display, window), "the message in red in the window", 30)
        screenshot = build / "program_script_host_disabled.png"
        subprocess.run(["import", "-window", str(window), str(screenshot)], env=x_environment(display),
                       check=True, timeout=60)
        print(f"script host disabled: the window says {started!r} in red (rows {rows[0]} to {rows[-1]}), "
              f"screenshot {screenshot}")
        for path in ("/next", "/slide/2", "/first", "/boot"):
            status, body = get(path)
            check((status, body) == (500, "Error: " + SCRIPT_HOST_DISABLED), f"{path} answered {status} {body!r}")
        check(calls(stand_in) == [] and not stand_in.state()["shows"], f"PowerPoint was asked {calls(stand_in)!r}")
        check(process.poll() is None, "the program ended")
        print(f"script host disabled: every tap answered 500 {body!r}; PowerPoint untouched, the program runs on")

        setting.remove()
        check(get("/next") == (500, "Error: " + SCRIPT_HOST_DISABLED), "the refusal was forgotten before a switch")
        tested = switch_to_powerpoint(display, window, out_path, build)
        check(tested.startswith("Connector test successful"), f"after the switch: {tested!r}")
        # The new slideshow takes the old one's place once its status is in.
        wait_for(lambda: get("/boot")[0] == 200, "a tap reaching PowerPoint after the switch", 30)
        stand_in.present()
        status, body = get("/next")
        check((status, body) == (200, "") and position(stand_in) == 2, f"/next after the switch: {status} {body!r}")
        print("script host enabled again: a switch to PowerPoint in the window got a working connector, "
              "and the next tap moved the show")


if __name__ == "__main__":
    run(os.path.abspath(sys.argv[1]), pathlib.Path(sys.argv[2]).resolve())
    run_with_script_host_disabled(os.path.abspath(sys.argv[1]), pathlib.Path(sys.argv[2]).resolve())
