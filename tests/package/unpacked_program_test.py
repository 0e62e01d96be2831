"""The program as the Debian package installs it, unpacked into a temporary
root: on a virtual display, against a real LibreOffice Impress, it opens its
window and drives the show over HTTP. Its window shows a failure's whole
text and takes its own size back after the next success.

Run as: python3 unpacked_program_test.py <root the package was unpacked into>
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from office import wait_until  # noqa: E402
from running_program import ProgramAgainstSample  # noqa: E402


class UnpackedProgram(ProgramAgainstSample):
    """One LibreOffice with the sample open, the unpacked program started
    against it. The tests run in name order."""

    def window_size(self):
        geometry = subprocess.run(["xwininfo", "-id", self.program.window()], env=self.office.env, check=True,
                                  capture_output=True, text=True, timeout=60).stdout
        return tuple(int(geometry.split(name)[1].split()[0]) for name in ("Width:", "Height:"))

    def size_becomes(self, wanted, what):
        self.assertTrue(wait_until(lambda: wanted(self.window_size()), 10, 0.1),
                        "%s: the window is %s x %s" % ((what,) + self.window_size()))
        return self.window_size()

    def test_1_starts_the_show_and_opens_its_window(self):
        self.slide_becomes(1)
        self.assertEqual(self.size_becomes(lambda size: size == (400, 200), "at start"), (400, 200))

    def test_2_next_over_http_moves_the_show(self):
        self.assertEqual(self.program.get("/next"), (200, ""))
        self.slide_becomes(2)

    def test_3_the_window_grows_for_a_long_failure_and_shrinks_after_a_success(self):
        status, body = self.program.get("/slide/9")
        self.assertEqual(status, 500)
        self.assertGreater(len(body), 60, "a failure text that fits one line: " + body)
        grown = self.size_becomes(lambda size: size[1] > 200, "with the failure's text")
        self.assertEqual(grown[0], 400)
        self.assertEqual(self.program.get("/previous"), (200, ""))
        self.slide_becomes(1)
        self.size_becomes(lambda size: size == (400, 200), "after the success")


if __name__ == "__main__":
    root = os.path.abspath(sys.argv.pop(1))
    UnpackedProgram.program_path = os.path.join(root, "usr", "bin", "kesta-slide-controller")
    unittest.main(verbosity=2)
