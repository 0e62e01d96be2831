"""The remote control against the faults a presenter meets: a connector or
LibreOffice that stops answering, clients that give up, descriptors running
out, connectors started while the server runs. The whole program against a
real LibreOffice Impress on a virtual display.

Run as: python3 remote_faults_test.py <path of kesta-slide-controller>
"""

import os
import resource
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from office import wait_until  # noqa: E402
from running_program import PORT, ProgramAgainstSample  # noqa: E402


# Seconds an HTTP request waits for its command's answer: shortened from the
# everyday 15 so that outlasting it is quick.
DEADLINE = 5
LATE = "Error: The presentation application did not answer in time (waited %d seconds)" % DEADLINE

# Where the application list and its "LibreOffice Impress" entry sit in the
# 400 x 200 window.
APPLICATION_LIST = (214, 74)
IMPRESS_ENTRY = (214, 130)


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def connector_pids(program):
    found = []
    for pid in children(program.process.pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                if b"connector-linux-impress.py" in cmdline.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def open_descriptors(pid):
    """{descriptor: what it refers to} of a process, from /proc."""
    table = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            table[int(name)] = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            pass
    return table


def signal_all(pids, number):
    for pid in pids:
        os.kill(pid, number)


def timed_get(program, path):
    started = time.monotonic()
    answer = program.get(path)
    return answer, time.monotonic() - started


def give_up_on(path, count):
    """Requests sent and abandoned at once, as an impatient remote does."""
    for _ in range(count):
        client = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        time.sleep(0.1)
        client.close()


class RemoteFaults(ProgramAgainstSample):
    """One LibreOffice with the sample open. The tests run in name order;
    each starts from a program whose show is on slide 1."""

    program_env = {"KESTA_ANSWER_DEADLINE_SECONDS": str(DEADLINE)}

    def setUp(self):
        self.assertEqual(self.program.get("/first"), (200, ""))
        self.slide_becomes(1)

    def restart_program(self):
        self.program.stop()
        type(self).start_program()

    def slide_becomes(self, number, settle=0.0):
        """The show, as LibreOffice itself reports it, reaches `number` (and
        stays there for `settle` seconds)."""
        super().slide_becomes(number)
        time.sleep(settle)
        self.assertEqual(self.office.current_slide(), number)

    def test_1_a_connector_started_by_a_switch_holds_nothing_of_the_program(self):
        before = connector_pids(self.program)
        self.program.click(*APPLICATION_LIST)
        self.program.click(*IMPRESS_ENTRY)
        fresh = wait_until(lambda: [pid for pid in connector_pids(self.program) if pid not in before] or None,
                           60, 0.2, "a connector started by the switch")
        wait_until(lambda: connector_pids(self.program) == fresh, 30, 0.2, "the old connector to end")

        # Pipes and sockets are the same object in both tables only when one
        # was handed on; the standard streams are handed on on purpose, and
        # the connector's first own descriptor is its private copy of the
        # standard output it answers on.
        program_targets = set(open_descriptors(self.program.process.pid).values())
        connector = open_descriptors(fresh[0])
        self.assertTrue(connector[0].startswith("pipe:") and connector[1].startswith("pipe:"), connector)
        streams = {connector[0], connector[1], connector[2], connector.get(3)}
        inherited = {fd: target for fd, target in connector.items()
                     if target not in streams and target.startswith(("socket:", "pipe:")) and target in program_targets}
        self.assertEqual(inherited, {})
        # The new connector drives the show.
        self.assertEqual(self.program.get("/next"), (200, ""))
        self.slide_becomes(2)

    def test_2_a_stopped_connector_gives_500_in_time_and_then_moves_the_show_once(self):
        connectors = connector_pids(self.program)
        signal_all(connectors, signal.SIGSTOP)
        try:
            answer, waited = timed_get(self.program, "/next")
            self.assertEqual(answer, (500, LATE))
            self.assertLess(waited, DEADLINE + 3)
            # Nothing piles up: the next request fails at once.
            answer, waited = timed_get(self.program, "/next")
            self.assertEqual(answer, (500, "No slideshow available"))
            self.assertLess(waited, 3)
        finally:
            signal_all(connectors, signal.SIGCONT)
        self.slide_becomes(2, settle=2)
        self.assertEqual(self.program.get("/next"), (200, ""))
        self.slide_becomes(3)

    def test_3_a_stopped_libreoffice_gives_500_in_time_and_then_moves_the_show_once(self):
        office = self.office.office_pids()
        signal_all(office, signal.SIGSTOP)
        try:
            answer, waited = timed_get(self.program, "/next")
            self.assertEqual(answer, (500, LATE))
            self.assertLess(waited, DEADLINE + 3)
        finally:
            signal_all(office, signal.SIGCONT)
        self.slide_becomes(2, settle=2)
        self.assertEqual(self.program.get("/last"), (200, ""))
        self.slide_becomes(5)

    def test_4_queued_requests_whose_clients_left_move_nothing(self):
        office = self.office.office_pids()
        signal_all(office, signal.SIGSTOP)
        try:
            holder = []
            waiting = threading.Thread(target=lambda: holder.append(self.program.get("/next")))
            waiting.start()
            time.sleep(0.5)
            give_up_on("/next", 3)
        finally:
            signal_all(office, signal.SIGCONT)
        waiting.join(DEADLINE + 5)
        self.assertEqual(holder, [(200, "")])
        self.slide_becomes(2, settle=2)

    def test_5_start_up_waits_for_a_stopped_libreoffice_only_so_long(self):
        self.program.stop()
        office = self.office.office_pids()
        signal_all(office, signal.SIGSTOP)
        try:
            started = time.monotonic()
            type(self).start_program()
            self.assertLess(time.monotonic() - started, DEADLINE + 30)
            # Whichever of creating the slideshow and starting the show
            # meets the stopped LibreOffice is the one reported.
            late = LATE[len("Error: "):]
            reported = {"Failed to create slideshow: " + late, "Failed to start presentation: " + late}
            self.assertTrue(reported & set(self.program.stderr + self.program.stdout))
            self.program.window()
            self.assertEqual(self.program.get("/next"), (500, "No slideshow available"))
        finally:
            signal_all(office, signal.SIGCONT)
        # The exchange finishes behind the window: the slideshow arrives and
        # its START restarts the show from the first slide.
        wait_until(lambda: self.program.get("/first") == (200, ""), 60, 0.5, "the slideshow made behind start-up")
        self.slide_becomes(1)
        self.assertEqual(self.program.get("/next"), (200, ""))
        self.slide_becomes(2)

    def test_6_the_server_comes_back_after_descriptors_ran_out(self):
        # The program raises its soft limit to the hard one at start-up.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            self.restart_program()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        pid = self.program.process.pid
        self.assertEqual(resource.prlimit(pid, resource.RLIMIT_NOFILE), (hard, hard))
        # The window loads OpenGL's libraries as it opens: only then is the
        # program past needing descriptors of its own.
        self.program.window()

        # Then a small limit, and more idle connections than it allows.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(open_descriptors(pid)) + 100, hard))
        crowd = [socket.create_connection(("127.0.0.1", PORT), timeout=5) for _ in range(300)]
        try:
            time.sleep(1)
            self.assertIsNone(self.program.process.poll(), "\n".join(self.program.stderr[-20:]))
            self.assertGreater(len(open_descriptors(pid)), 90)
        finally:
            for client in crowd:
                client.close()
        wait_until(lambda: self.program.get("/next") == (200, ""), 30, 0.5, "the remote control to answer again")
        self.slide_becomes(2)
        self.assertFalse([line for line in self.program.stderr if line.startswith("Failed to start server")])


if __name__ == "__main__":
    RemoteFaults.program_path = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
