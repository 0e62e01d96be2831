#!/usr/bin/env python3
"""The stored PowerPoint connector in a real script engine: the .bat and .js
from the program's store, started as the program starts them (cmd.exe, the
test script host in place of cscript.exe, Wine's JScript, WMI and COM),
against the stand-in PowerPoint. Runs the table of cases that the Node ES3
sandbox runs too (tests/scripts/windows_connector_cases.json), then what
only a real engine shows: its start, its exit status, and the script host's
refusal, while an administrator has disabled it, reaching the program's pipe
whichever stream the host writes it on.

    connector_under_wine_test.py BUILD_FOLDER

Needs WINEPREFIX set to a prefix whose wineserver runs and into which
powerpoint.py has installed the script host and the stand-in.
"""

import json
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from powerpoint import (CASES, SCRIPT_HOST_REFUSAL, Engine, ScriptHostSetting, StandIn, deck_file,  # noqa: E402
                        windows_path)

OK = '{ "response": "OK" }'


def answer_line(answer):
    if answer == "OK":
        return OK
    if "stat" in answer:
        state, position, slides = answer["stat"]
        return f'{{ "response": {{ "state": "{state}", "position": {position}, "slides": {slides} }} }}'
    if "error" in answer:
        return f'{{ "error": {json.dumps(answer["error"])} }}'
    return answer["line"]


def in_json_string(text):
    return json.dumps(text)[1:-1]


class Suite:
    def __init__(self, build, folder):
        self.relay = build / "tests" / "connector_relay.exe"
        self.cwd = folder / "Documents"
        self.cwd.mkdir()
        (folder / "Shared").mkdir()
        self.channel = folder / "channel"
        self.table = json.loads(CASES.read_text(encoding="utf-8"))
        for deck in (self.cwd / "deck.pptx", folder / "Shared" / "deck.pptx"):
            deck_file(deck, self.table["openable"])
        # The engine's wait for a busy PowerPoint, shortened as the table says.
        self.environment = {"KESTA_POWERPOINT_BUSY_WAIT": str(self.table["busy wait"])}
        self.failures = []
        self.passed = 0
        self.stand_in = None
        self.engine = None

    def expand(self, call):
        return (call.replace("{cwd}", in_json_string(windows_path(self.cwd)))
                .replace("{parent}", in_json_string(windows_path(self.cwd.parent))))

    def report(self, name, problem):
        if problem is None:
            self.passed += 1
            print(f"ok - {name}")
        else:
            self.failures.append(name)
            print(f"not ok - {name}\n    {problem}")

    def world_of(self, case):
        world = case["world"]
        return self.table["worlds"][world] if isinstance(world, str) else world

    def session(self):
        if self.engine is None:
            self.engine = Engine(self.relay, self.cwd, self.environment)
        return self.engine

    def end_session(self):
        if self.engine is not None:
            rest, status = self.engine.finish()
            if rest or status != 0:
                self.report("the engine ends quietly with status 0 at the end of its input",
                            f"wrote {rest!r}, status {status}\n{self.engine.standard_error()}")
            self.engine = None

    def ensure_stand_in(self, running):
        if running and (self.stand_in is None or not self.stand_in.running()):
            self.stand_in = StandIn(self.channel)
        if not running and self.stand_in is not None:
            self.stand_in.stop()
            self.stand_in = None

    def run_case(self, case):
        world = self.world_of(case)
        self.ensure_stand_in(world is not None)
        if world is not None:
            self.stand_in.load(world)
        if "busy" in case:
            self.stand_in.busy(case["busy"])
        expected = [answer_line(answer) for answer in case["answers"]]
        if len(expected) < len(case["lines"]):
            answers, problem = self.ending_run(case["lines"])
        else:
            engine = self.session()
            answers = []
            for line in case["lines"]:
                answers.append(engine.ask(line))
                if "busy" in case:
                    # A spell lasts until the answer to the first line, at most.
                    self.stand_in.free()
            problem = None
            if "busy" in case and self.stand_in.state()["rejections"] == 0:
                problem = "PowerPoint turned no call away"
        if problem is None and answers != expected:
            problem = f"answers {answers!r}, expected {expected!r}"
        if problem is None and world is not None:
            calls = self.stand_in.state()["calls"]
            wanted = [self.expand(call) for call in case["calls"]]
            if calls != wanted:
                problem = f"PowerPoint was asked {calls!r}, expected {wanted!r}"
            if "Application.Quit()" in calls:
                self.stand_in.wait_ended()
        self.report(case["name"], problem)

    def ending_run(self, lines):
        """A case that ends the engine: a fresh one, all lines written, the
        input then ended; it must stop after its answers with status 0."""
        engine = Engine(self.relay, self.cwd, self.environment)
        for line in lines:
            engine.write(line)
        output, status = engine.finish()
        problem = None if status == 0 else f"exit status {status}\n{engine.standard_error()}"
        return output.splitlines(), problem

    def run_table(self):
        cases = self.table["cases"]
        # PowerPoint closed first, then running: starting it once serves the rest.
        for case in [c for c in cases if self.world_of(c) is None] + [c for c in cases if self.world_of(c) is not None]:
            try:
                self.run_case(case)
            except Exception as error:  # noqa: BLE001 - one broken case must not hide the others
                self.report(case["name"], repr(error))
                self.end_session()
        self.end_session()

    def run_own_cases(self):
        self.ensure_stand_in(False)
        engine = Engine(self.relay, self.cwd)
        answers = [engine.ask(line) for line in ("STAT", "BOOT", "NEXT", "STAT")]
        engine.finish()
        closed = answer_line({"stat": ["closed", -1, -1]})
        expected = [closed, OK, answer_line({"error": "application still not running"}), closed]
        self.report("with PowerPoint closed the engine never starts it", None if answers == expected else
                    f"answers {answers!r}, expected {expected!r}")

        self.ensure_stand_in(True)
        self.stand_in.load({"presentations": [{"slides": 4}]})
        engine = Engine(self.relay, self.cwd)
        answers = [engine.ask(line) for line in ('{"command":"START"}', '{"command":"NEXT"}', '{"command":"STAT"}')]
        state = self.stand_in.state()
        engine.finish()
        shows = [(show["presentation"], show["position"]) for show in state["shows"]]
        self.report("requests as the program writes them move PowerPoint's own show",
                    None if answers[:2] == [OK, OK] and shows == [(0, 2)] else f"answers {answers!r}, shows {shows!r}")

        for stream in ("stderr", "stdout"):
            with ScriptHostSetting("HKCU", "REG_DWORD", "0"):
                engine = Engine(self.relay, self.cwd, {"KESTA_SCRIPT_HOST_REFUSES_ON": stream})
                output, _ = engine.finish()
            self.report(f"a disabled script host's refusal on its {stream} reaches the connector's output",
                        None if output == SCRIPT_HOST_REFUSAL + "\r\n" else f"output {output!r}")


def main(build):
    with tempfile.TemporaryDirectory() as folder:
        suite = Suite(build, pathlib.Path(folder))
        try:
            suite.run_table()
            suite.run_own_cases()
        finally:
            suite.end_session()
            suite.ensure_stand_in(False)
    print(f"{suite.passed} passed, {len(suite.failures)} failed")
    return 0 if not suite.failures else 1


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]).resolve()))
