"""The whole program against a real LibreOffice Impress on a virtual display:
start-up, the remote control moving the real slide show, the window's button.

Run as: python3 program_test.py <path of kesta-slide-controller>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from running_program import ProgramAgainstSample  # noqa: E402

# Where "Next ⏭" sits in the 400 x 200 window: second row of the grid, right
# of "⏮ Previous".
NEXT_BUTTON = (210, 97)


class ProgramAgainstImpress(ProgramAgainstSample):
    """One LibreOffice with the sample open, one program started against it.
    The tests run in name order, each leaving the show as the next expects."""

    def test_1_start_up_starts_the_show(self):
        self.program.wait_for_line('Received response: { "response": "OK" }')
        lines = self.program.stdout
        self.assertEqual(lines[0], "Pre-extracting all connector files...")
        expected_order = [
            "Finished pre-extracting connector files",
            "Initializing SlideApp with application: impress",
            "Creating new Slideshow for application: impress",
            "Using connector file: connector-linux-impress.py for platform: linux and application: impress",
            "Connector created successfully",
            "Successfully created slideshow for impress",
            'Sending request: {"command":"START"}',
            'Received response: { "response": "OK" }',
        ]
        positions = [lines.index(line) for line in expected_order]
        self.assertEqual(positions, sorted(positions))
        self.assertFalse([line for line in lines if line.startswith("Failed")])
        self.assertEqual(self.program.stderr, [])
        self.slide_becomes(1)

    def test_2_the_windows_next_button_moves_the_show(self):
        self.program.click(*NEXT_BUTTON)
        self.slide_becomes(2)
        self.program.wait_for_line('Sending request: {"command":"NEXT"}')

    def test_3_each_route_moves_the_real_show(self):
        for path, slide in [("/first", 1), ("/next", 2), ("/next", 3), ("/previous", 2), ("/slide/4", 4),
                            ("/slide/+3", 3), ("/last", 5), ("/first", 1)]:
            with self.subTest(path=path):
                self.assertEqual(self.program.get(path), (200, ""))
                self.slide_becomes(slide)

    def test_4_failures_answer_500_with_the_connectors_text(self):
        status, body = self.program.get("/slide/9")
        self.assertEqual(status, 500)
        self.assertEqual(body, 'Error: Connector error: "invalid slide number: 9 (the presentation has 5 slides)"')
        self.slide_becomes(1)

        self.office.stop_show()
        self.assertEqual(self.program.get("/next"),
                         (500, 'Error: Connector error: "still no running slideshow"'))
        self.assertFalse(self.office.show_running())

    def test_5_boot_with_libreoffice_running_changes_nothing(self):
        before = self.office.session_pids()
        self.assertEqual(self.program.get("/boot"), (200, ""))
        # A LibreOffice started by BOOT would show at once, its launcher first.
        self.assertEqual(self.office.session_pids(), before)


if __name__ == "__main__":
    ProgramAgainstImpress.program_path = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
