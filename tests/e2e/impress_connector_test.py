#!/usr/bin/env python3
"""End-to-end tests of the LibreOffice Impress connector on its own.

The connector runs exactly as the program runs it: /usr/bin/python3 on the
stored script, a child process with pipes for its standard input and output,
one request line in, one answer line out.  LibreOffice is real and runs on a
private Xvfb display (see office.py).  Whatever the connector says it did is
checked from the test's own UNO connection and, for the slide show, on the
screen.

Run:  /usr/bin/python3 tests/e2e/impress_connector_test.py
"""

import hashlib
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from office import Connector, Office, SAMPLE, connector_module, wait_until  # noqa: E402

SESSION = None

NO_APPLICATION = '{ "error": "application still not running" }'
NO_PRESENTATION = '{ "error": "still no active presentation" }'
NO_SHOW = '{ "error": "still no running slideshow" }'
OK = '{ "response": "OK" }'
CLOSED = '{ "response": { "state": "closed", "position": -1, "slides": -1 } }'
STARTED = '{ "response": { "state": "started", "position": -1, "slides": -1 } }'

SHOW_COMMANDS = ["STOP", "PAUSE", "RESUME", "FIRST", "LAST", "GOTO 2", "PREV", "NEXT"]

SAMPLE_INFO = (
    '{ "response": { '
    '"titles": [ "Welcome", "Agenda", "Caf\\u00e9 \\"Q&A\\"", "Fine print here", "Thank you" ], '
    '"notes": [ "Greet the audience. ", "Three points today. ", "Take questions. ", '
    '"First line. Second line. ", "Close. " ] } }'
)


# A user of this machine other than the one running the tests.
OTHER_USER = 65534
# Bound on an answer that must come without waiting for LibreOffice.
PROMPT_ANSWER = 30
# The connector's bound on a starting LibreOffice, where a test outlasts it.
SHORT_STARTING_WAIT = 5


def state(position, slides=5, name="editing"):
    return '{ "response": { "state": "%s", "position": %d, "slides": %d } }' % (name, position, slides)


def setUpModule():
    global SESSION
    SESSION = Office().open()


def tearDownModule():
    if SESSION is not None:
        SESSION.close()


class ConnectorCase(unittest.TestCase):
    """A connector per test case class, as the program keeps one per slide show."""

    connector = None

    @classmethod
    def setUpClass(cls):
        cls.connector = Connector(SESSION.env, cwd=SESSION.docs)

    @classmethod
    def tearDownClass(cls):
        if cls.connector is not None:
            code, rest = cls.connector.finish()
            cls.connector.close()
            # Checked here so that every answer the class read came through
            # the pipe alone, with nothing between or after the answers.
            if code != 0 or rest:
                raise AssertionError("connector ended with %r, leftover output %r" % (code, rest))

    def ask(self, command, expected, wrap=True):
        self.assertEqual(self.connector.request(command, wrap), expected, command)


class WithoutLibreOfficeTest(ConnectorCase):
    """Nothing of LibreOffice runs: the protocol and the application checks."""

    @classmethod
    def setUpClass(cls):
        if SESSION.running():
            SESSION.kill()
        super().setUpClass()

    def test_stat_reports_closed(self):
        self.ask("STAT", CLOSED)

    def test_every_command_but_boot_needs_the_application(self):
        for command in ["QUIT", "OPEN sample.fodp", "CLOSE", "START"] + SHOW_COMMANDS:
            with self.subTest(command=command):
                self.ask(command, NO_APPLICATION)
        # INFO looks for a presentation only, as the Windows connector does.
        self.ask("INFO", NO_PRESENTATION)
        self.assertFalse(SESSION.running(), "a request started LibreOffice")

    def test_requests_are_unwrapped_and_split_at_white_space(self):
        cases = [
            ('{"command":"STAT"}', CLOSED),
            ("STAT", CLOSED),
            ('{"command":"STAT extra words"}', CLOSED),
            ("  STAT\t\textra", CLOSED),
            ('{"command":"STAT"}\r', CLOSED),
            # Only the exact wrapper is taken off; anything else is the command text.
            ('{"command": "STAT"}', '{ "error": "invalid command: {\\"command\\":" }'),
            ('{"command":"STAT"} ', '{ "error": "invalid command: {\\"command\\":\\"STAT\\"}" }'),
            ('{"command":""}', '{ "error": "invalid command: {\\"command\\":\\"\\"}" }'),
            ("   ", '{ "error": "invalid command: " }'),
            # Command words are case-sensitive.
            ('{"command":"next"}', '{ "error": "invalid command: next" }'),
            ('{"command":"FOO 3"}', '{ "error": "invalid command: FOO" }'),
            ('{"command":"EXIT now"}', '{ "error": "invalid command: EXIT" }'),
            # Escaped as JSON, ASCII only.
            ('{"command":"F\\\\O\u00e9\u20ac\U0001F600"}',
             '{ "error": "invalid command: F\\\\\\\\O\\u00e9\\u20ac\\ud83d\\ude00" }'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.ask(line, expected, wrap=False)

    def test_exit_and_empty_line_end_without_an_answer(self):
        for ending in ['{"command":"EXIT"}', "EXIT", ""]:
            with self.subTest(ending=ending):
                connector = Connector(SESSION.env)
                try:
                    self.assertEqual(connector.request("STAT"), CLOSED)
                    connector.send(ending)
                    self.assertEqual(connector.read_line(), b"", "an answer after %r" % ending)
                    self.assertEqual(connector.process.wait(30), 0)
                finally:
                    connector.close()

    def test_end_of_input_ends_the_connector(self):
        connector = Connector(SESSION.env)
        try:
            code, rest = connector.finish()
        finally:
            connector.close()
        self.assertEqual((code, rest), (0, b""))

    def test_missing_uno_bridge_is_reported_for_every_request(self):
        with tempfile.TemporaryDirectory() as hidden:
            with open(os.path.join(hidden, "uno.py"), "w") as module:
                module.write("raise ImportError('no UNO bridge here')\n")
            env = dict(SESSION.env, PYTHONPATH=hidden)
            connector = Connector(env)
            try:
                for command in ["STAT", "NEXT", "BOOT", "FOO"]:
                    with self.subTest(command=command):
                        answer = connector.ask(command)
                        self.assertEqual(list(answer), ["error"])
                        self.assertIn("UNO bridge", answer["error"])
                self.assertEqual(connector.finish(), (0, b""))
            finally:
                connector.close()
        self.assertFalse(SESSION.running())


class LibreOfficeWithoutDocumentTest(ConnectorCase):
    """LibreOffice runs with no document open."""

    @classmethod
    def setUpClass(cls):
        if SESSION.running():
            SESSION.kill()
        SESSION.start()
        super().setUpClass()

    def test_1_stat_reports_started(self):
        self.ask("STAT", STARTED)

    def test_2_commands_that_need_a_presentation_or_show(self):
        for command in ["INFO", "CLOSE", "START"]:
            with self.subTest(command=command):
                self.ask(command, NO_PRESENTATION)
        for command in SHOW_COMMANDS:
            with self.subTest(command=command):
                self.ask(command, NO_SHOW)

    def test_3_open_takes_a_path_relative_to_the_connector(self):
        SESSION.copy(SAMPLE, "relative.fodp")
        self.ask("OPEN relative.fodp", OK)
        self.assertIsNotNone(SESSION.document(os.path.join(SESSION.docs, "relative.fodp")))
        self.ask("STAT", state(1))

    def test_4_open_failures_are_answered(self):
        self.ask("OPEN", '{ "error": "OPEN needs a file path" }')
        self.ask("OPEN missing.fodp",
                 '{ "error": "file not found: %s" }' % os.path.join(SESSION.docs, "missing.fodp"))
        broken = os.path.join(SESSION.docs, "broken.odp")
        with open(broken, "wb") as f:
            f.write(b"PK\x03\x04" + b"\xff" * 64)
        answer = self.connector.ask("OPEN broken.odp")
        self.assertIn("error", answer)
        # LibreOffice asked no question on the screen and still answers.
        self.ask("STAT", state(1))

    def test_5_close_closes_the_presentation(self):
        self.ask("CLOSE", OK)
        self.assertEqual(SESSION.documents(), [])
        self.ask("STAT", STARTED)


class PresentationTest(ConnectorCase):
    """LibreOffice runs with the sample presentation open; the test drives the
    slide show through the connector and watches it over UNO and on screen."""

    screens = None

    @classmethod
    def setUpClass(cls):
        if SESSION.running():
            SESSION.kill()
        cls.deck = SESSION.copy(SAMPLE)
        SESSION.start(cls.deck)
        cls.names = SESSION.slide_names()
        cls.screens = {}
        super().setUpClass()

    def setUp(self):
        if SESSION.show_running():
            SESSION.stop_show()

    def assert_show_at(self, slide):
        """The show displays `slide`, as LibreOffice tells the test and as the
        screen shows it (each slide has a picture of its own)."""
        self.assertEqual(SESSION.current_slide(), slide)
        self.assertEqual(SESSION.current_slide_name(), self.names[slide - 1])
        self.ask("STAT", state(slide, name="viewing"))
        screen = SESSION.stable_screen()
        signature = hashlib.sha1(screen).hexdigest()
        others = sorted(s for s, sig in self.screens.items() if sig == signature and s != slide)
        problem = None
        if SESSION.is_black(screen):
            problem = "the screen is black on slide %d" % slide
        elif others:
            problem = "slide %d looks like slide(s) %s" % (slide, others)
        elif self.screens.setdefault(slide, signature) != signature:
            problem = "slide %d looks different from before" % slide
        if problem:
            picture = os.path.join(tempfile.gettempdir(), "kesta-impress-slide-%d.png" % slide)
            SESSION.save_screenshot(picture)
            self.fail("%s (screen saved as %s)" % (problem, picture))

    def test_stat_in_the_edit_view_reports_the_selected_slide(self):
        for slide in (3, 1, 5):
            with self.subTest(slide=slide):
                SESSION.select_slide(slide)
                self.ask("STAT", state(slide))

    def test_info_lists_titles_and_notes(self):
        # The title of slide 3 holds a quotation mark and an accented letter;
        # slide 4's title and notes hold tabs, line breaks and blank runs.
        line = self.connector.request("INFO")
        self.assertEqual(line, SAMPLE_INFO)
        line.encode("ascii")

    def test_show_commands_need_a_running_show(self):
        for command in SHOW_COMMANDS:
            with self.subTest(command=command):
                self.ask(command, NO_SHOW)
        self.assertFalse(SESSION.show_running())

    def test_start_shows_the_first_slide_whatever_is_selected(self):
        SESSION.select_slide(4)
        self.ask("START", OK)
        # START answers only once the show runs.
        self.assertTrue(SESSION.show_running())
        self.assert_show_at(1)
        # Again while the show runs: from the first slide once more.
        self.ask("GOTO 3", OK)
        self.ask("START", OK)
        self.assert_show_at(1)

    def test_moves_are_seen_in_libreoffice_and_on_screen(self):
        self.ask("START", OK)
        moves = [
            # (request line, wrapped, slide shown afterwards)
            ("NEXT", True, 2),
            ("NEXT", True, 3),
            ("PREV", True, 2),
            ("GOTO 4", True, 4),
            ("LAST", True, 5),
            ("NEXT", True, 5),          # the last slide stays
            ("FIRST", True, 1),
            ("PREV", True, 1),          # so does the first
            ("GOTO 3abc", True, 3),     # the number is read from the start of the word
            ("GOTO +2", True, 2),
            ("GOTO 5 7", True, 5),      # a third word is ignored
            ("NEXT", False, 5),
            ("PREV", False, 4),         # unwrapped lines work the same
            ('{"command":"FIRST"}', False, 1),
        ]
        self.assert_show_at(1)
        for line, wrapped, slide in moves:
            with self.subTest(request=line, expected=slide):
                self.ask(line, OK, wrap=wrapped)
                self.assert_show_at(slide)
        self.assertEqual(sorted(self.screens), [1, 2, 3, 4, 5])

    def test_goto_outside_the_presentation_names_the_number(self):
        self.ask("START", OK)
        self.ask("GOTO 2", OK)
        cases = [
            ("GOTO 0", "invalid slide number: 0 (the presentation has 5 slides)"),
            ("GOTO 6", "invalid slide number: 6 (the presentation has 5 slides)"),
            ("GOTO -1", "invalid slide number: -1 (the presentation has 5 slides)"),
            ("GOTO 4294967295",
             "invalid slide number: 4294967295 (the presentation has 5 slides)"),
            ("GOTO abc", "invalid slide number: abc"),
            ("GOTO", "GOTO needs a slide number"),
        ]
        for command, error in cases:
            with self.subTest(command=command):
                self.ask(command, '{ "error": "%s" }' % error)
                self.assertEqual(SESSION.current_slide(), 2)
        # The connector goes on after the errors.
        self.ask("NEXT", OK)
        self.assertEqual(SESSION.current_slide(), 3)

    def test_pause_blacks_the_screen_and_resume_brings_the_slide_back(self):
        self.ask("START", OK)
        self.ask("GOTO 2", OK)
        self.assert_show_at(2)
        self.ask("PAUSE", OK)
        self.assertTrue(SESSION.is_paused())
        self.assertTrue(SESSION.is_black(SESSION.stable_screen()), "PAUSE left the slide visible")
        self.ask("STAT", state(2, name="viewing"))
        self.ask("RESUME", OK)
        self.assertFalse(SESSION.is_paused())
        self.assert_show_at(2)

    def test_stop_ends_the_show(self):
        self.ask("START", OK)
        self.ask("NEXT", OK)
        self.ask("STOP", OK)
        self.assertFalse(SESSION.show_running())
        self.ask("STAT", state(SESSION.edit_slide()))
        self.ask("NEXT", NO_SHOW)

    def test_a_show_started_elsewhere_is_found(self):
        SESSION.start_show(slide=4)
        self.assert_show_at(4)
        self.ask("PREV", OK)
        self.assert_show_at(3)


class StartingLibreOfficeTest(ConnectorCase):
    """LibreOffice is asked for the moment its launcher runs, long before its
    pipe exists: the connector waits for it instead of reporting it closed,
    and says so on its standard error only."""

    def setUp(self):
        if SESSION.running():
            SESSION.kill()

    def test_stat_at_once_gets_the_started_state(self):
        for accept in (True, False):
            with self.subTest(pipe_opened_on_the_command_line=accept):
                if SESSION.running():
                    SESSION.kill()
                connector = Connector(SESSION.env, cwd=SESSION.docs, stderr=subprocess.PIPE)
                try:
                    self.assertEqual(connector.request("STAT"), CLOSED)
                    SESSION.start(accept=accept, wait=False)
                    self.assertEqual(connector.request("STAT"), STARTED)
                    self.assertEqual(connector.finish(), (0, b""))
                    notes = connector.process.stderr.read().decode()
                finally:
                    connector.close()
                # Without the pipe on the command line, nothing answers before
                # the connector's hand-off: the answer had to wait.
                if not accept:
                    self.assertRegex(notes, r"^Impress connector: LibreOffice answered on its pipe after "
                                            r"\d+\.\d s, asked to open it\n$")
                self.assertEqual(len(SESSION.office_pids()), 1, "the connector started a LibreOffice")

    def test_a_start_that_does_not_end_is_closed_after_the_bound(self):
        # The bound, shortened from its everyday length so that outlasting
        # it is quick.
        env = dict(SESSION.env, KESTA_IMPRESS_STARTING_WAIT=str(SHORT_STARTING_WAIT))
        connector = Connector(env, cwd=SESSION.docs, stderr=subprocess.PIPE)
        try:
            SESSION.start(accept=False, wait=False)
            wait_until(SESSION.office_pids, 60, 0.01, "soffice.bin")
            # Stopped in the middle of its start, it cannot answer.
            stopped = SESSION.session_pids()
            for pid in stopped:
                os.kill(pid, signal.SIGSTOP)
            self.assertEqual(connector.request("STAT"), CLOSED)
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            # Going on with its start, it is reached.
            self.assertEqual(connector.request("STAT"), STARTED)
            self.assertEqual(connector.finish(), (0, b""))
            notes = connector.process.stderr.read().decode()
        finally:
            connector.close()
        self.assertIn("did not answer on its pipe within %.0f s; it is reported closed\n"
                      % SHORT_STARTING_WAIT, notes)


class WaitFromEnvironmentTest(unittest.TestCase):
    """A wait shortened through the environment takes a number of seconds
    above zero; anything else leaves the everyday bound."""

    def test_only_positive_numbers_replace_the_default(self):
        cases = [(None, 30.0), ("5", 5.0), ("0.5", 0.5), ("0", 30.0), ("-3", 30.0), ("", 30.0),
                 ("five", 30.0), ("inf", 30.0), ("nan", 30.0)]
        name = "KESTA_TEST_WAIT"
        for value, expected in cases:
            with self.subTest(value=value):
                os.environ.pop(name, None)
                if value is not None:
                    os.environ[name] = value
                try:
                    self.assertEqual(connector_module.seconds_from_environment(name, 30.0), expected)
                finally:
                    os.environ.pop(name, None)


class ProcessWatchTest(unittest.TestCase):
    """The watch over the LibreOffice processes of a connection, which each
    request asks instead of reading the process table."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kesta-watch-")
        # A process that the process table shows as soffice.bin of this user.
        self.office = os.path.join(self.folder, "soffice.bin")
        subprocess.run(["cp", "/bin/sleep", self.office], check=True)
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
                child.wait()
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def start(self, program):
        child = subprocess.Popen([program, "60"])
        self.children.append(child)
        if program == self.office:
            wait_until(lambda: connector_module.office_start_time(child.pid, os.getuid()) is not None,
                       10, 0.01, "the process named soffice.bin")
        return child

    def test_an_ended_process_is_seen_before_it_is_reaped(self):
        first, second = self.start(self.office), self.start(self.office)
        watch = connector_module.ProcessWatch([first.pid, second.pid])
        self.assertTrue(watch.all_running())
        second.kill()
        wait_until(lambda: connector_module.office_start_time(second.pid, os.getuid()) is None, 10, 0.01)
        self.assertFalse(watch.all_running())  # a zombie has ended
        second.wait()
        self.assertFalse(watch.all_running())
        watch.close()

    def test_it_cannot_vouch_for_what_it_does_not_watch(self):
        cases = [
            ("no process", lambda: []),
            ("a process that is not LibreOffice", lambda: [self.start("/bin/sleep").pid]),
            ("a process that has ended", lambda: [self.ended_pid()]),
        ]
        for name, pids in cases:
            with self.subTest(name):
                watch = connector_module.ProcessWatch(pids())
                self.assertFalse(watch.all_running())
                watch.close()

    def ended_pid(self):
        child = subprocess.Popen([self.office, "0"])
        child.wait()
        return child.pid


class PipeOwnershipTest(unittest.TestCase):
    """The UNO pipe lives in the shared temporary folder: its name is the
    user's secret, and a pipe of that name that is not the user's own is
    refused at once rather than connected to."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kesta-pipe-name-")
        self.env = {"HOME": self.folder}
        self.secret = os.path.join(self.folder, ".config", "kesta-slide-controller", "impress-pipe")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def test_the_name_is_random_per_user_and_kept(self):
        first = connector_module.pipe_name(self.env)
        self.assertRegex(first, r"^kesta-impress-[0-9a-f]{32}$")
        self.assertEqual(connector_module.pipe_name(self.env), first)
        self.assertEqual(stat.S_IMODE(os.stat(self.secret).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.secret)).st_mode), 0o700)
        self.assertNotEqual(connector_module.pipe_name({"HOME": os.path.join(self.folder, "other")}), first)

    def test_a_secret_that_is_not_the_users_own_is_refused(self):
        connector_module.pipe_name(self.env)
        folder = os.path.dirname(self.secret)
        cases = [
            # (what is done to the kept name, what the refusal says)
            (lambda: os.chown(self.secret, OTHER_USER, OTHER_USER),
             "%s belongs to another user (uid %d)" % (self.secret, OTHER_USER)),
            (lambda: os.chmod(self.secret, 0o644), "%s is open to other users (mode 644)" % self.secret),
            (lambda: os.chmod(folder, 0o777), "%s is open to other users (mode 777)" % folder),
            (lambda: self.rewrite_secret("kesta\n"), "%s does not hold a pipe name" % self.secret),
        ]
        for spoil, refusal in cases:
            with self.subTest(refusal=refusal):
                subprocess.run(["rm", "-rf", os.path.join(self.folder, ".config")], check=True)
                connector_module.pipe_name(self.env)
                spoil()
                with self.assertRaises(connector_module.Failure) as raised:
                    connector_module.pipe_name(self.env)
                self.assertIn(refusal, str(raised.exception))

    def rewrite_secret(self, text):
        with open(self.secret, "w") as secret:
            secret.write(text)

    def test_ownership_is_judged_from_the_files_status(self):
        uid = os.getuid()

        def status(mode, owner):
            return os.stat_result((mode, 0, 0, 1, owner, 0, 0, 0, 0, 0))

        cases = [
            # (status, bits others must not have, refusal or None)
            (status(stat.S_IFSOCK | 0o755, uid), 0, None),
            (status(stat.S_IFSOCK | 0o777, uid + 1), 0, "belongs to another user (uid %d)" % (uid + 1)),
            (status(stat.S_IFREG | 0o600, uid), 0o077, None),
            (status(stat.S_IFREG | 0o640, uid), 0o077, "is open to other users (mode 640)"),
            (status(stat.S_IFDIR | 0o755, uid), 0o022, None),
            (status(stat.S_IFDIR | 0o1777, uid), 0o022, "is open to other users (mode 1777)"),
        ]
        for result, open_bits, refusal in cases:
            with self.subTest(mode=oct(result.st_mode), owner=result.st_uid):
                problem = connector_module.not_private("/x", result, uid, open_bits)
                if refusal is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(refusal, problem)


class SquattedPipeTest(ConnectorCase):
    """Another user has made a listening pipe where the connector would
    connect: connecting would wait for ever, so every request that needs
    LibreOffice is refused at once, and BOOT starts nothing on it."""

    @classmethod
    def setUpClass(cls):
        if SESSION.running():
            SESSION.kill()
        cls.deck = SESSION.copy(SAMPLE)
        cls.path = connector_module.pipe_path(SESSION.pipe)
        cls.refusal = '{ "error": "refusing LibreOffice\'s pipe: %s belongs to another user (uid %d), not to this one (uid %d)" }' % (
            cls.path, OTHER_USER, os.getuid())
        super().setUpClass()
        cls.connector.timeout = PROMPT_ANSWER

    def squat(self, path):
        """A socket that takes connections and never answers, at `path`,
        owned by the other user."""
        squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(squatter.close)
        if os.path.lexists(path):
            os.unlink(path)
        squatter.bind(path)
        self.addCleanup(os.unlink, path)
        squatter.listen(16)
        os.chown(path, OTHER_USER, OTHER_USER)

    def test_1_boot_starts_nothing_on_a_squatted_pipe(self):
        self.squat(self.path)
        self.ask("BOOT", self.refusal)
        self.assertEqual(SESSION.session_pids(), [])

    def test_2_a_running_libreoffice_behind_a_squatted_pipe_is_refused(self):
        SESSION.start(self.deck, accept=False)
        self.squat(self.path)
        for command in ("STAT", "NEXT", "BOOT"):
            with self.subTest(command=command):
                self.ask(command, self.refusal)

    def test_3_a_squatter_on_the_old_predictable_name_changes_nothing(self):
        if not SESSION.running():
            SESSION.start(self.deck, accept=False)
        self.squat(connector_module.pipe_path("kesta-impress-%d" % os.getuid()))
        self.ask("STAT", state(1))


class BootTest(unittest.TestCase):
    """BOOT answers "OK" only once LibreOffice answers on its pipe."""

    def setUp(self):
        if SESSION.running():
            SESSION.kill()

    def test_a_libreoffice_that_cannot_start_is_reported(self):
        with tempfile.TemporaryDirectory() as programs:
            launcher = os.path.join(programs, "soffice")
            with open(launcher, "w") as script:
                script.write("#!/bin/sh\nexit 3\n")
            os.chmod(launcher, 0o755)
            env = dict(SESSION.env, PATH=programs + os.pathsep + SESSION.env["PATH"])
            booter = Connector(env, cwd=SESSION.docs, timeout=PROMPT_ANSWER)
            try:
                self.assertEqual(booter.request("BOOT"),
                                 '{ "error": "LibreOffice did not start: %s ended with status 3" }' % launcher)
                self.assertEqual(booter.request("STAT"), CLOSED)
                self.assertEqual(booter.finish(), (0, b""))
            finally:
                booter.close()
        self.assertFalse(SESSION.running())

    def test_ok_means_libreoffice_answers(self):
        booter = Connector(SESSION.env, cwd=SESSION.docs)
        try:
            self.assertEqual(booter.request("BOOT"), OK)
            # Already answering: one try of the pipe is enough.
            SESSION.connect(0)
            self.assertEqual(booter.finish(), (0, b""))
        finally:
            booter.close()
        SESSION.kill()


class LibreOfficeComingAndGoingTest(ConnectorCase):
    """One connector outlives several LibreOffice processes."""

    @classmethod
    def setUpClass(cls):
        if SESSION.running():
            SESSION.kill()
        cls.deck = SESSION.copy(SAMPLE)
        super().setUpClass()

    def test_1_connector_follows_libreoffice_going_and_coming_back(self):
        SESSION.start(self.deck)
        self.ask("STAT", state(1))
        SESSION.kill()
        self.ask("STAT", CLOSED)
        self.ask("NEXT", NO_APPLICATION)
        # Back, this time without the pipe open: the connector asks the
        # running LibreOffice to open it.
        SESSION.start(self.deck, accept=False)
        self.ask("STAT", state(1))
        self.ask("START", OK)
        SESSION.connect()
        self.assertEqual(SESSION.current_slide(), 1)
        self.ask("NEXT", OK)
        self.assertEqual(SESSION.current_slide(), 2)
        # Once more, with a profile of its own given on the command line: the
        # request to open the pipe reaches only an instance of that profile.
        SESSION.kill()
        self.ask("STAT", CLOSED)
        SESSION.start(self.deck, accept=False, profile=os.path.join(SESSION.root, "profile"))
        self.ask("STAT", state(1))
        self.ask("GOTO 3", NO_SHOW)
        self.assertEqual(len(SESSION.office_pids()), 1, "the connector started a LibreOffice")

    def test_2_quit_ends_libreoffice(self):
        if not SESSION.running():
            SESSION.start(self.deck)
        self.ask("QUIT", OK)
        self.assertFalse(SESSION.running())
        self.ask("STAT", CLOSED)

    def test_3_boot_starts_libreoffice_that_outlives_the_connector(self):
        if SESSION.running():
            SESSION.kill()
        booter = Connector(SESSION.env, cwd=SESSION.docs)
        try:
            self.assertEqual(booter.request("BOOT"), OK)
            first = SESSION.office_pids()
            self.assertEqual(len(first), 1, "BOOT started %s" % first)
            self.assertEqual(booter.request("STAT"), STARTED)
            # Running already: nothing more is started.
            self.assertEqual(booter.request("BOOT"), OK)
            self.assertEqual(SESSION.office_pids(), first)
            self.assertEqual(booter.finish(), (0, b""))
        finally:
            booter.close()
        self.assertEqual(SESSION.office_pids(), first)
        SESSION.wait_running()
        # The class's connector finds the booted LibreOffice as well.
        self.ask("OPEN sample.fodp", OK)
        self.ask("STAT", state(1))
        self.ask("QUIT", OK)
        self.assertFalse(SESSION.running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
