"""GET /next through the whole program against a running LibreOffice Impress
show, beside the same step made directly over UNO from Python and beside STAT
and NEXT sent straight to the Impress connector (no program), in one run.
The kinds of step take turns on the same slides, so that LibreOffice's own
drift during the run weighs on all of them alike; each starts after the same
move, and each is first in turn. Prints a table of medians; the shares of the
program and of the connector are the differences.

The checked step is also made by a second process, asked over a pipe as the
connector is: what that adds is the cost of handing a step to a process that
sleeps until asked, which any connector pays, whatever its own work.

Run as: python3 impress_bench.py <path of kesta-slide-controller>
(with --steps <UNO URL>, it is that second process)
"""

import os
import socket
import statistics
import subprocess
import sys
import time

import uno

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from office import Connector, Office, SAMPLE, connector_module  # noqa: E402
from running_program import PORT, RunningProgram  # noqa: E402

ROUNDS = 100          # each round steps from every slide but the last
SLIDES = 5


class KeepAliveClient:
    """GETs over one keep-alive connection with the least work on the client's
    side (http.client spends more than half a millisecond a request here,
    which no remote control's own client has to): the request bytes as they
    go out, the answer read to its Content-Length."""

    def __init__(self, port):
        self.host = b"127.0.0.1:%d" % port
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.unread = b""

    def get(self, path):
        self.socket.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path.encode(), self.host))
        while b"\r\n\r\n" not in self.unread:
            self.unread += self.receive()
        head, _, rest = self.unread.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = next(int(line.split(b":", 1)[1]) for line in lines[1:]
                      if line.lower().startswith(b"content-length:"))
        while len(rest) < length:
            rest += self.receive()
        self.unread = rest[length:]
        return int(lines[0].split()[1]), rest[:length].decode("utf-8", "replace")

    def receive(self):
        data = self.socket.recv(65536)
        if not data:
            raise RuntimeError("the program closed the connection")
        return data

    def close(self):
        self.socket.close()


def bare_step(controller, toolkit):
    """The step the connector makes: the next slide, then let LibreOffice
    process what the call queued."""
    controller.gotoNextSlide()
    toolkit.processEventsToIdle()


def checked_step(controller, toolkit):
    """The bare step after asking whether the show still runs, as the
    connector must: stepping an ended show's controller takes LibreOffice's
    bridge down."""
    if not controller.isRunning():
        raise RuntimeError("the show ended")
    bare_step(controller, toolkit)


def serve_steps(url):
    """The second process: "ready" once it has found the show, then one
    checked step for each line on its input and "done" after each."""
    local = uno.getComponentContext()
    remote = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local).resolve(url)
    desktop = remote.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", remote)
    toolkit = remote.ServiceManager.createInstanceWithContext("com.sun.star.awt.Toolkit", remote)
    shows = (connector_module.controller_of(document) for document in connector_module.presentations(desktop))
    controller = next(controller for controller in shows if controller is not None)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    for _ in sys.stdin:
        checked_step(controller, toolkit)
        sys.stdout.write("done\n")
        sys.stdout.flush()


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
        # The connector on its own, as the program runs it, in a second process.
        connector = Connector(office.env, cwd=office.docs)
        try:
            controller = office.controller()
            context = office._context
            toolkit = context.ServiceManager.createInstanceWithContext("com.sun.star.awt.Toolkit", context)
            # A remote connects long after the start-up probe. Right after it,
            # the server may not have seen the probe's connection closed yet,
            # and would place this one by a count that still holds the probe.
            time.sleep(0.5)
            client = KeepAliveClient(PORT)
            stepper = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--steps",
                                        connector_module.uno_url(office.pipe)],
                                       env=office.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

            def get(path, status):
                answer = client.get(path)
                if answer[0] != status:
                    raise RuntimeError("GET %s answered %r" % (path, answer))

            def ask_stepper():
                stepper.stdin.write(b"step\n")
                stepper.stdin.flush()
                if stepper.stdout.readline() != b"done\n":
                    raise RuntimeError("the second process ended")

            def ask_connector(command):
                answer = connector.ask(command)
                if "response" not in answer:
                    raise RuntimeError("the connector answered %s with %r" % (command, answer))

            steps = {
                "GET /next through the program": lambda: get("/next", 200),
                "GET of a path with no route through the program (HTTP alone)": lambda: get("/no-route", 404),
                "checked step directly over UNO (show running? next, process events)":
                    lambda: checked_step(controller, toolkit),
                "bare step directly over UNO (next, process events)": lambda: bare_step(controller, toolkit),
                "checked step by a second process, asked over a pipe": ask_stepper,
                "NEXT straight to the Impress connector": lambda: ask_connector("NEXT"),
                "STAT straight to the Impress connector": lambda: ask_connector("STAT"),
            }
            # Both connect to LibreOffice before the clock runs.
            ask_connector("STAT")
            if stepper.stdout.readline() != b"ready\n":
                raise RuntimeError("the second process found no show")

            def start_at(slide):
                # Every kind of step starts just after the same move, back to
                # `slide` from the slide after it. A kind that does not move
                # the show would otherwise leave the next one a move that
                # changes nothing, and LibreOffice less to repaint meanwhile.
                if controller.getCurrentSlideIndex() != slide + 1:
                    controller.gotoSlideIndex(slide + 1)
                    toolkit.processEventsToIdle()
                controller.gotoSlideIndex(slide)
                toolkit.processEventsToIdle()

            samples = {name: [] for name in steps}
            kinds = list(steps.items())
            for turn in range(ROUNDS * (SLIDES - 1)):
                # The first kind after the move to a new slide is slower by a
                # tenth of a millisecond or more: each kind is first in turn.
                first = turn % len(kinds)
                for name, step in kinds[first:] + kinds[:first]:
                    start_at(turn % (SLIDES - 1))
                    samples[name].append(timed(step))
            client.close()
            stepper.stdin.close()
            stepper.wait(60)
        finally:
            connector.close()
            program.stop()

    medians = {name: statistics.median(values) for name, values in samples.items()}
    through_program, http_alone, checked_direct, bare_direct, second_process, connector_next, _ = medians.values()
    print("| measure (%d steps each) | median | 90th percentile |" % (ROUNDS * (SLIDES - 1)))
    print("|---|---|---|")
    for name, values in samples.items():
        print("| %s | %.2f ms | %.2f ms |" % (name, medians[name], statistics.quantiles(values, n=10)[-1]))
    print("| added by the program, against the checked step | %.2f ms | target <= 1 ms |"
          % (through_program - checked_direct))
    print("| added by the program, against the bare step | %.2f ms | |" % (through_program - bare_direct))
    print("| added by the connector alone (its NEXT), against the checked step | %.2f ms | |"
          % (connector_next - checked_direct))
    print("| of that, handing the step to a second process (no connector), against the checked step | %.2f ms | |"
          % (second_process - checked_direct))
    print("| added by the program around the connector (GET /next, against the connector's NEXT) | %.2f ms | |"
          % (through_program - connector_next))
    print("| of that, HTTP itself with this client (the path with no route) | %.2f ms | |" % http_alone)


if __name__ == "__main__":
    if sys.argv[1] == "--steps":
        serve_steps(sys.argv[2])
    else:
        main()
