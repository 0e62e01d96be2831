"""The controller program started against a session's LibreOffice, for the
end-to-end tests and the benchmark."""

import http.client
import os
import subprocess
import threading
import time
import unittest

from office import Office, OfficeError, SAMPLE, wait_until

PORT = 3002
TITLE = "Kesta Slide Controller"


class RunningProgram:
    """build/kesta-slide-controller on the session's display, with its
    standard output and error collected line by line; with `collect` false
    they go to files in the session instead, so that no reader thread of
    this process competes with a measurement. `env` adds to the session's
    environment."""

    def __init__(self, program, office, collect=True, env=None):
        self.office = office
        self.stdout, self.stderr = [], []
        if collect:
            outputs = (subprocess.PIPE, subprocess.PIPE)
        else:
            outputs = tuple(open(os.path.join(office.root, name), "wb") for name in ("program.out", "program.err"))
        self.process = subprocess.Popen([program], env=dict(office.env, **(env or {})), cwd=office.root,
                                        stdin=subprocess.DEVNULL, stdout=outputs[0], stderr=outputs[1])
        if collect:
            for stream, lines in ((self.process.stdout, self.stdout), (self.process.stderr, self.stderr)):
                threading.Thread(target=self._collect, args=(stream, lines), daemon=True).start()
        else:
            for output in outputs:
                output.close()
        wait_until(self._serving, 180, 0.2, "the program's remote control on port %d" % PORT)

    @staticmethod
    def _collect(stream, lines):
        for raw in stream:
            lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _serving(self):
        if self.process.poll() is not None:
            raise OfficeError("the program ended with status %s; stderr: %s"
                              % (self.process.returncode, "\n".join(self.stderr)))
        try:
            return self.get("/") is not None
        except OSError:
            return False

    def wait_for_line(self, line, seconds=30):
        """Wait until `line` is among the collected standard output lines: the
        reader thread may lag behind what the program has already done."""
        wait_until(lambda: line in self.stdout, seconds, 0.05, "the program's line %r" % line)

    def get(self, path, connection=None):
        """(status, body) of one GET."""
        own = connection is None
        connection = connection or http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            if own:
                connection.close()

    def window(self):
        """The X window id of the controller's window."""
        def search():
            result = subprocess.run(["xdotool", "search", "--name", "^%s$" % TITLE], env=self.office.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            ids = result.stdout.split()
            return ids[0] if ids else None
        return wait_until(search, 60, 0.2, "the controller's window")

    def click(self, x, y):
        """A left click at (x, y) inside the controller's window, raised first.
        The pauses let the window draw a frame after each step, as a hand
        would: a button acts on a press and release over it that the window
        has seen it hovered for."""
        window = self.window()
        for command in (["windowraise", window], ["mousemove", "--window", window, str(x), str(y)],
                        ["click", "1"]):
            subprocess.run(["xdotool"] + command, env=self.office.env, check=True)
            time.sleep(0.5)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class ProgramAgainstSample(unittest.TestCase):
    """Base of the suites that share one LibreOffice with the sample open and
    one program, at the path in `program_path`, started against it with
    `program_env` added to its environment. The tests of a suite run in
    name order."""

    program_path = None
    program_env = {}

    @classmethod
    def start_program(cls):
        cls.program = RunningProgram(cls.program_path, cls.office, env=cls.program_env)

    @classmethod
    def setUpClass(cls):
        cls.office = Office().open()
        try:
            cls.office.start(cls.office.copy(SAMPLE))
            cls.start_program()
        except BaseException:
            cls.office.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.office.close()

    def slide_becomes(self, number):
        """The show, as LibreOffice itself reports it, reaches `number`."""
        self.assertTrue(wait_until(lambda: self.office.current_slide() == number, 10, 0.05),
                        "the show is on slide %s, not %d" % (self.office.current_slide(), number))
