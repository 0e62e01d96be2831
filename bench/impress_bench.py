"""GET /next through the whole program against a running LibreOffice Impress
show, beside the same step made directly over UNO from Python, in one run.
The three kinds of step take turns on the same slides, so that LibreOffice's
own drift during the run weighs on all of them alike. Prints a table of
medians; the program's share is the difference.

Run as: python3 impress_bench.py <path of kesta-slide-controller>
"""

import http.client
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from office import Office, SAMPLE  # noqa: E402
from running_program import PORT, RunningProgram  # noqa: E402

ROUNDS = 100          # each round steps from every slide but the last
SLIDES = 5


def timed(step):
    started = time.perf_counter()
    step()
    return (time.perf_counter() - started) * 1000.0


def main():
    program_path = os.path.abspath(sys.argv[1])
    with Office() as office:
        office.start(office.copy(SAMPLE))
        # Its diagnostics go to files: no reader thread here competes with
        # the measurement.
        program = RunningProgram(program_path, office, collect=False)
        try:
            controller = office.controller()
            context = office._context
            toolkit = context.ServiceManager.createInstanceWithContext("com.sun.star.awt.Toolkit", context)
            connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)

            # The step the connector makes: the next slide, then let
            # LibreOffice process what the call queued. The checked step first
            # asks whether the show still runs, as the connector must: stepping
            # an ended show's controller takes LibreOffice's bridge down.
            def checked():
                if not controller.isRunning():
                    raise RuntimeError("the show ended")
                bare()

            def bare():
                controller.gotoNextSlide()
                toolkit.processEventsToIdle()

            steps = {
                "GET /next through the program": lambda: program.get("/next", connection),
                "checked step directly over UNO (show running? next, process events)": checked,
                "bare step directly over UNO (next, process events)": bare,
            }
            samples = {name: [] for name in steps}
            for _ in range(ROUNDS):
                for slide in range(SLIDES - 1):
                    for name, step in steps.items():
                        controller.gotoSlideIndex(slide)
                        toolkit.processEventsToIdle()
                        samples[name].append(timed(step))
            connection.close()
        finally:
            program.stop()

    medians = {name: statistics.median(values) for name, values in samples.items()}
    through_program, checked_direct, bare_direct = medians.values()
    print("| measure (%d steps each) | median | 90th percentile |" % (ROUNDS * (SLIDES - 1)))
    print("|---|---|---|")
    for name, values in samples.items():
        print("| %s | %.2f ms | %.2f ms |" % (name, medians[name], statistics.quantiles(values, n=10)[-1]))
    print("| added by the program, against the checked step | %.2f ms | target <= 1 ms |"
          % (through_program - checked_direct))
    print("| added by the program, against the bare step | %.2f ms | |" % (through_program - bare_direct))


if __name__ == "__main__":
    main()
