#!/usr/bin/env python3
"""What the open, idle window costs: the program on a virtual display of its
own, left alone for a while, its processor time read from /proc before and
after. The budget is 1 % of one core.

    idle_window.py PROGRAM [SECONDS]
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "program"))
from desktop import virtual_display, wait_for_first_frame, wait_for_window, x_environment  # noqa: E402

BUDGET_PERCENT = 1.0


def cpu_seconds(pid):
    """User and system time of the process so far, all its threads included."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def main():
    program = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    with virtual_display() as display, tempfile.TemporaryDirectory(prefix="kesta-idle-") as workdir:
        running = subprocess.Popen([program], env=x_environment(display), cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = wait_for_window(display, running)
            wait_for_first_frame(display, window)
            time.sleep(2)  # let start-up's last work settle
            before, started = cpu_seconds(running.pid), time.monotonic()
            time.sleep(seconds)
            used, elapsed = cpu_seconds(running.pid) - before, time.monotonic() - started
            percent = 100 * used / elapsed
            print(f"idle window over {elapsed:.1f} s: {used:.2f} s of processor time = {percent:.2f} % of one core "
                  f"(budget {BUDGET_PERCENT:.0f} %)")
            print(f"resident memory: {memory_kib(running.pid, 'VmRSS') / 1024:.1f} MiB "
                  f"(peak {memory_kib(running.pid, 'VmHWM') / 1024:.1f} MiB), "
                  f"threads: {len(os.listdir(f'/proc/{running.pid}/task'))}")
        finally:
            running.kill()
            running.wait()
    return 0 if percent <= BUDGET_PERCENT else 1


if __name__ == "__main__":
    sys.exit(main())
