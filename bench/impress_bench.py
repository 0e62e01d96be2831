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


def directly_over_uno(office, checked):
    # The step the connector makes: the next slide, then let LibreOffice
    # process what the call queued. A checked step first asks whether the show
    # still runs, as the connector must: stepping an ended show's controller
    # takes LibreOffice's bridge down.
    controller = office.controller()
    context = office._context
    toolkit = context.ServiceManager.createInstanceWithContext("com.sun.star.awt.Toolkit", context)

    def step():
        if checked and not controller.isRunning():
            raise RuntimeError("the show ended")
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
            checked = directly_over_uno(office, True)
            office.controller().gotoFirstSlide()
            bare = directly_over_uno(office, False)
        finally:
            program.stop()
    program_median = statistics.median(via_program)
    print("| measure (%d steps each) | median | 90th percentile |" % len(via_program))
    print("|---|---|---|")
    for name, samples in [("GET /next through the program", via_program),
                          ("checked step directly over UNO (show running? next, process events)", checked),
                          ("bare step directly over UNO (next, process events)", bare)]:
        print("| %s | %.2f ms | %.2f ms |" % (name, statistics.median(samples), statistics.quantiles(samples, n=10)[-1]))
    print("| added by the program, against the checked step | %.2f ms | target <= 1 ms |"
          % (program_median - statistics.median(checked)))
    print("| added by the program, against the bare step | %.2f ms | |" % (program_median - statistics.median(bare)))


if __name__ == "__main__":
    main()
