#!/usr/bin/env python3
"""GET /next through the whole Windows chain under Wine (HTTP, the program,
cmd.exe, the test script host, Wine's JScript, WMI, COM, the stand-in
PowerPoint), beside the same NEXT sent straight to the stored connector
started as the program starts it: median and 95th percentile of each. Then
a tap through the whole program while PowerPoint turns every call away for
BUSY_SPELL seconds from just before the tap: how long the connector's retries
keep the tap waiting, and that it still moves the show.

    windows_powerpoint_bench.py PROGRAM.exe BUILD_FOLDER [REQUESTS]

Needs what tests/windows/program_with_powerpoint_test.py needs (run it
through bench/run_windows_powerpoint.sh), and port 3002.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "windows"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "program"))
from desktop import x_environment  # noqa: E402
from powerpoint import Engine, StandIn, deck_file, wait_for  # noqa: E402

PORT = 3002
WARM_UP = 5
BUSY_SPELL = 1.5
BUSY_TAPS = 5


def summary(name, seconds):
    milliseconds = sorted(1000 * s for s in seconds)
    p95 = statistics.quantiles(milliseconds, n=20)[18]
    print(f"{name:<44} {len(milliseconds):>5} {statistics.median(milliseconds):>10.1f} {p95:>10.1f}")


def timed(action, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return times


def get_next():
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/next", timeout=120) as answer:
        if answer.status != 200:
            raise RuntimeError(f"/next answered {answer.status}")


def tap_during_spell(stand_in):
    """Seconds from the start of a busy spell of BUSY_SPELL s to the answer
    of a tap sent as it starts."""
    moved_from = stand_in.state()["shows"][0]["position"]
    stand_in.busy({"from": None, "rejections": None})
    start = time.perf_counter()
    spell = threading.Timer(BUSY_SPELL, stand_in.free)
    spell.start()
    try:
        get_next()
    finally:
        spell.join()
    seconds = time.perf_counter() - start
    if stand_in.state()["shows"][0]["position"] != moved_from + 1:
        raise RuntimeError("the tap during the busy spell did not move the show once")
    return seconds


def main(program, build, requests):
    slides = WARM_UP + requests + BUSY_TAPS + 2
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        stand_in = StandIn(folder / "channel", deck_file(folder / "talk.pptx", {"slides": slides}))
        try:
            process = subprocess.Popen(["wine", program], cwd=folder, env=x_environment(os.environ["DISPLAY"]),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: stand_in.state()["shows"], "start-up starting the show", 120)
                wait_for(lambda: _answers(), "the remote control", 120)
                timed(get_next, WARM_UP)
                through_program = timed(get_next, requests)
                position = stand_in.state()["shows"][0]["position"]
                if position != 1 + WARM_UP + requests:
                    raise RuntimeError(f"the show is on slide {position} after {WARM_UP + requests} requests")
                during_spell = [tap_during_spell(stand_in) for _ in range(BUSY_TAPS)]
            finally:
                process.terminate()
                process.wait(timeout=60)

            stand_in.load({"presentations": [{"slides": slides}], "shows": [{"presentation": 0, "position": 1}]})
            engine = Engine(build / "tests" / "connector_relay.exe", folder)
            ok = '{ "response": "OK" }'

            def ask_next():
                if engine.ask('{"command":"NEXT"}') != ok:
                    raise RuntimeError("the connector refused NEXT")
            timed(ask_next, WARM_UP)
            straight = timed(ask_next, requests)
            engine.finish()
        finally:
            stand_in.stop()
    print(f"{'GET /next against the stand-in PowerPoint':<44} {'n':>5} {'median ms':>10} {'p95 ms':>10}")
    summary("through the whole program under Wine", through_program)
    summary("straight to the connector (NEXT line)", straight)
    spell = ", ".join(f"{1000 * seconds:.0f}" for seconds in during_spell)
    print(f"a tap during a {BUSY_SPELL} s busy spell, ms from the spell's start: {spell}")


def _answers():
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{PORT}/kesta-probe", timeout=5)
    except urllib.error.HTTPError as answer:
        return answer.code == 404
    except (ConnectionError, urllib.error.URLError):
        return False
    return False


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]), pathlib.Path(sys.argv[2]).resolve(),
         int(sys.argv[3]) if len(sys.argv) > 3 else 200)
