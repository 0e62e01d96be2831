"""A virtual X display (Xvfb) for every script and test that needs one.

The server picks a free display number itself (-displayfd), so parallel runs
never collide, and runs with -noreset: without it Xvfb resets when its last
client disconnects, and a client that connects during the reset gets "Can't
open display" (a program or LibreOffice started right after the previous one
ended).

From Python:
    with virtual_display(1024, 768) as display:   # ":N"
        ...
or VirtualDisplay(...).start() and .stop() where the display lives in an
object.

From a shell script, as a co-process that prints the display's name and keeps
it until its standard input closes (or it is terminated):
    coproc display { exec python3 scripts/virtual_display.py 1280x800; }
    read -r DISPLAY <&"${display[0]}"
"""

import contextlib
import os
import select
import signal
import subprocess
import sys
import time

START_WAIT = 30.0  # seconds for Xvfb to report its display number


class DisplayError(Exception):
    pass


class VirtualDisplay:
    def __init__(self, width=1280, height=800):
        self.width, self.height = width, height
        self.name = None
        self._server = None

    def start(self):
        """Starts Xvfb and returns self once it reports its display, ":N"."""
        read_end, write_end = os.pipe()
        try:
            self._server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (self.width, self.height),
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(write_end)
            write_end = None
            number = b""
            deadline = time.monotonic() + START_WAIT
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([read_end], [], [], remaining)[0]:
                    raise DisplayError("Xvfb did not report its display number")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise DisplayError("Xvfb ended without a display (exit code %s)" % self._server.wait())
                number += chunk
            self.name = ":" + number.decode().strip()
            return self
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)

    def stop(self):
        if self._server is None:
            return
        self._server.terminate()
        try:
            self._server.wait(10)
        except subprocess.TimeoutExpired:
            self._server.kill()
            self._server.wait()
        self._server = None


@contextlib.contextmanager
def virtual_display(width=1280, height=800):
    """Yields the name of a fresh virtual display, stopped afterwards."""
    display = VirtualDisplay(width, height).start()
    try:
        yield display.name
    finally:
        display.stop()


def main(arguments):
    width, height = (int(part) for part in (arguments[0] if arguments else "1280x800").split("x"))
    # A termination ends the wait below like the end of the input. (An
    # interrupt is left to whoever started this: a shell script runs it with
    # interrupts ignored, and stops it when it ends.)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda *_: sys.exit(0))
    display = VirtualDisplay(width, height)
    try:
        display.start()
    except DisplayError as error:
        print("virtual display: %s" % error, file=sys.stderr)
        return 1
    try:
        print(display.name, flush=True)
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        display.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
