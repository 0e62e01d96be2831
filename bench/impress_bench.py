"""GET /next through the whole program against a running LibreOffice Impress
show, beside the same step made directly over UNO from Python, in one run.
Prints a table of medians; the program's share is the difference.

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

ROUNDS = 100          # each round: four steps forward, then back to the first slide
SLIDES = 5


def timed(step):
    started = time.perf_counter()
    step()
    return (time.perf_counter() - started) * 1000.0


def through_the_program(program):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    samples = []
    for _ in range(ROUNDS):
        for _ in range(SLIDES - 1):
            samples.append(timed(lambda: program.get("/next", connection)))
        program.get("/first", connection)
    connection.close()
    return samples


def directly_over_uno(office):
    # The same step the connector makes: the next slide, then let LibreOffice
    # process what the call queued.
    controller = office.controller()
    context = office._context
    toolkit = context.ServiceManager.createInstanceWithContext("com.sun.star.awt.Toolkit", context)

    def step():
        controller.gotoNextSlide()
        toolkit.processEventsToIdle()

    samples = []
    for _ in range(ROUNDS):
        for _ in range(SLIDES - 1):
            samples.append(timed(step))
        controller.gotoFirstSlide()
        toolkit.processEventsToIdle()
    return samples


def main():
    program_path = os.path.abspath(sys.argv[1])
    with Office() as office:
        office.start(office.copy(SAMPLE))
        program = RunningProgram(program_path, office)
        try:
            office.controller().gotoFirstSlide()
            via_program = through_the_program(program)
            office.controller().gotoFirstSlide()
            via_uno = directly_over_uno(office)
        finally:
            program.stop()
    program_median = statistics.median(via_program)
    uno_median = statistics.median(via_uno)
    print("| measure (%d steps each) | median | 90th percentile |" % len(via_program))
    print("|---|---|---|")
    print("| GET /next through the program | %.2f ms | %.2f ms |"
          % (program_median, statistics.quantiles(via_program, n=10)[-1]))
    print("| the same step directly over UNO | %.2f ms | %.2f ms |"
          % (uno_median, statistics.quantiles(via_uno, n=10)[-1]))
    print("| added by the program | %.2f ms | target <= 1 ms |" % (program_median - uno_median))


if __name__ == "__main__":
    main()
