#!/usr/bin/env python3
# Kesta Slide Controller connector for LibreOffice Impress on Linux.
#
# The program starts this script as a child process, writes one request line
# per command to its standard input ({"command":"NEXT"}) and reads exactly one
# answer line back from its standard output.  The script drives LibreOffice
# through its UNO bridge, over a private pipe named for the user, so no other
# user or host can reach it.
#
# Standard output carries answers only.  Everything else that might be
# written there (LibreOffice, the UNO runtime, Python warnings) is sent to
# standard error: file descriptor 1 is pointed at standard error at start-up,
# and the answers go through a private duplicate of the original descriptor.

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

PIPE_PREFIX = "kesta-impress-"

# Set in the environment of the re-run with LibreOffice's own Python, so that
# the script tries that only once.
REEXEC_MARK = "KESTA_IMPRESS_REEXEC"

# Bounds of the waits, in seconds.
HANDOFF_RUN = 10.0     # a hand-off "soffice --accept" normally returns at once
PIPE_WAIT = 10.0       # for the pipe to answer after a hand-off
BOOT_WAIT = 60.0       # for a freshly booted LibreOffice to answer
SHOW_WAIT = 10.0       # for a slide show to start or end
QUIT_WAIT = 15.0       # for LibreOffice's processes to end after QUIT

PRESENTATION_SERVICE = "com.sun.star.presentation.PresentationDocument"
TITLE_SHAPE = "com.sun.star.presentation.TitleTextShape"

REQUEST = re.compile(r'\{"command":"(.+?)"\}')

CONTROL_COMMANDS = (
    "BOOT", "QUIT", "OPEN", "CLOSE", "START", "STOP", "PAUSE", "RESUME",
    "FIRST", "LAST", "GOTO", "PREV", "NEXT",
)
NEEDS_PRESENTATION = ("CLOSE", "START")
NEEDS_SHOW = ("STOP", "PAUSE", "RESUME", "FIRST", "LAST", "GOTO", "PREV", "NEXT")

NO_APPLICATION = "application still not running"
NO_PRESENTATION = "still no active presentation"
NO_SHOW = "still no running slideshow"
NO_BRIDGE = ("the UNO bridge of LibreOffice is missing: Python cannot import "
             "the module 'uno' (install python3-uno or LibreOffice's own Python)")


def pipe_name(uid=None):
    """Name of the UNO pipe of the user's LibreOffice; depends on the user only."""
    return PIPE_PREFIX + str(os.getuid() if uid is None else uid)


def uno_url(name=None):
    return "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % (name or pipe_name())


def accept_argument(name=None):
    return "--accept=pipe,name=%s;urp;" % (name or pipe_name())


class Failure(Exception):
    """A failure of a request, answered with its text."""


# ---------------------------------------------------------------------------
# Answers

def render(value):
    """JSON text in the answer layout: one blank inside braces and brackets and
    after each colon and comma; ASCII only."""
    if isinstance(value, dict):
        if not value:
            return "{ }"
        return "{ " + ", ".join(render(str(k)) + ": " + render(v)
                                for k, v in value.items()) + " }"
    if isinstance(value, (list, tuple)):
        if not value:
            return "[ ]"
        return "[ " + ", ".join(render(v) for v in value) + " ]"
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    return json.dumps(str(value), ensure_ascii=True)


def error_text(error):
    """The text of an error as LibreOffice or Python gave it."""
    if isinstance(error, Failure):
        return str(error)
    message = getattr(error, "Message", None)
    if not isinstance(message, str):
        message = str(error)
    message = message.strip()
    if message:
        return message
    typename = getattr(error, "typeName", None)
    if isinstance(typename, str) and typename:
        return typename
    return type(error).__name__


def single_blanks(text):
    return re.sub(r"\s+", " ", text)


# ---------------------------------------------------------------------------
# Processes

def office_start_time(pid, uid):
    """The start time of process `pid` if it is a live LibreOffice process
    (soffice.bin) of user `uid`, else None."""
    base = "/proc/%d" % pid
    try:
        if os.stat(base).st_uid != uid:
            return None
        with open(base + "/stat", "rb") as stat_file:
            stat = stat_file.read()
    except OSError:
        return None
    # "pid (comm) state ...": comm may hold blanks and parentheses.
    open_paren, close_paren = stat.find(b"("), stat.rfind(b")")
    if open_paren < 0 or close_paren < 0:
        return None
    if stat[open_paren + 1:close_paren] != b"soffice.bin":
        return None
    if stat[close_paren + 2:close_paren + 3] in (b"Z", b"X", b"x"):
        return None
    try:
        return int(stat[close_paren + 2:].split()[19])
    except (IndexError, ValueError):
        return 0


def office_pids(known=()):
    """Process ids of the running LibreOffice processes (soffice.bin) of the
    current user, oldest first.  While one of the `known` ones still runs,
    only those are looked at, which spares a walk through every process on
    each request."""
    uid = os.getuid()
    found = []
    for pid in known:
        start = office_start_time(pid, uid)
        if start is not None:
            found.append((start, pid))
    if not found:
        try:
            entries = os.listdir("/proc")
        except OSError:
            return []
        for entry in entries:
            if entry.isdigit():
                start = office_start_time(int(entry), uid)
                if start is not None:
                    found.append((start, int(entry)))
    return [pid for _, pid in sorted(found)]


def process_arguments(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            raw = cmdline.read()
    except OSError:
        return []
    return [part.decode("utf-8", "surrogateescape") for part in raw.split(b"\0") if part]


def process_environment(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as environ:
            raw = environ.read()
    except OSError:
        return None
    env = {}
    for part in raw.split(b"\0"):
        key, sep, value = part.partition(b"=")
        if sep and key:
            env[key.decode("utf-8", "surrogateescape")] = value.decode("utf-8", "surrogateescape")
    return env or None


def soffice_launcher(pid=None):
    """The "soffice" launcher: the one next to the running soffice.bin when
    there is one, else the one on the PATH."""
    if pid is not None:
        try:
            program = os.path.dirname(os.readlink("/proc/%d/exe" % pid))
            launcher = os.path.join(program, "soffice")
            if os.access(launcher, os.X_OK):
                return launcher
        except OSError:
            pass
    for candidate in (shutil.which("soffice"), shutil.which("libreoffice"),
                      "/usr/lib/libreoffice/program/soffice"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def wait_for(condition, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


# ---------------------------------------------------------------------------
# LibreOffice over UNO

class Impress:
    def __init__(self, uno):
        self.uno = uno
        self.local = uno.getComponentContext()
        self.drop()

    # -- finding LibreOffice ------------------------------------------------

    def drop(self):
        self.remote = None
        self.desktop = None
        self.toolkit = None
        self.showing = None
        self.pids = set()

    def show_still_running(self):
        """Whether the slide show found last (document, controller) still
        runs.  Its slide index answers that (an ended show's is -1) and is
        kept for this request, so a step needs no second call to learn it."""
        if self.showing is not None:
            try:
                self.show_index = self.showing[1].getCurrentSlideIndex()
                if self.show_index >= 0:
                    return True
            except Exception:
                pass
            self.showing = None
        return False

    def remember_show(self, document, controller):
        self.showing = (document, controller)
        self.show_index = controller.getCurrentSlideIndex()
        self.show_slides = controller.getSlideCount()

    def resolve(self):
        """(component context, Desktop) of the LibreOffice that owns the
        user's pipe, or None."""
        try:
            resolver = self.local.ServiceManager.createInstanceWithContext(
                "com.sun.star.bridge.UnoUrlResolver", self.local)
            remote = resolver.resolve(uno_url())
            desktop = remote.ServiceManager.createInstanceWithContext(
                "com.sun.star.frame.Desktop", remote)
            return (remote, desktop) if desktop is not None else None
        except Exception:
            return None

    def use(self, connection, pids):
        if connection is not None:
            self.remote, self.desktop = connection
            self.pids = set(pids)
            return self.desktop
        return None

    def settle(self):
        """Let LibreOffice work off what a show call queued.  Calls over the
        bridge do not wake LibreOffice's main loop: on a quiet display the
        show would repaint (and an effect step would run) only at the next
        input event.  Processing the pending events makes the move visible
        before the answer goes out."""
        try:
            if self.toolkit is None:
                self.toolkit = self.remote.ServiceManager.createInstanceWithContext(
                    "com.sun.star.awt.Toolkit", self.remote)
            self.toolkit.processEventsToIdle()
        except Exception:
            self.toolkit = None

    def alive(self):
        try:
            self.desktop.getActiveFrame()
            return True
        except Exception:
            return False

    def hand_off(self, pid):
        """Ask the running LibreOffice to open the user's pipe.  A second
        "soffice" passes its arguments to the running instance of the same
        profile and returns, so it runs with that instance's environment and
        profile argument.  Should it still run after a while, it became an
        instance of its own (the first one went away meanwhile), and is ended:
        only BOOT starts LibreOffice."""
        launcher = soffice_launcher(pid)
        if launcher is None:
            return
        arguments = [launcher]
        arguments += [a for a in process_arguments(pid)
                      if a.startswith(("-env:UserInstallation=", "--env:UserInstallation="))]
        arguments.append(accept_argument())
        env = process_environment(pid) or dict(os.environ)
        env.pop(REEXEC_MARK, None)
        try:
            child = subprocess.Popen(arguments, env=env, cwd="/",
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError:
            return
        try:
            child.wait(HANDOFF_RUN)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(child.pid, 9)
            except OSError:
                pass
            child.wait()

    def application(self):
        """The Desktop of the user's running LibreOffice, or None.  The
        connection is kept between requests and checked on each one: the
        slide show found last, while it still runs, proves it in one call."""
        running = office_pids(self.pids)
        if not running:
            self.drop()
            return None
        pids = set(running)
        if self.desktop is not None and self.pids & pids and (self.show_still_running() or self.alive()):
            self.pids = pids
            return self.desktop
        # Gone away or restarted: connect anew, once.
        self.drop()
        connection = self.resolve()
        if connection is None:
            self.hand_off(running[0])
            connection = wait_for(lambda: self.resolve() if office_pids() else None,
                                  PIPE_WAIT, 0.25)
        return self.use(connection, pids)

    # -- presentation and slide show ---------------------------------------

    @staticmethod
    def is_presentation(component):
        try:
            return component is not None and component.supportsService(PRESENTATION_SERVICE)
        except Exception:
            return False

    @staticmethod
    def controller_of(document):
        try:
            controller = document.getPresentation().getController()
            if controller is not None and controller.isRunning():
                return controller
        except Exception:
            pass
        return None

    def presentations(self, desktop):
        found = []
        try:
            components = desktop.getComponents().createEnumeration()
            while components.hasMoreElements():
                component = components.nextElement()
                if self.is_presentation(component):
                    found.append(component)
        except Exception:
            pass
        return found

    def lookup(self):
        """(desktop, presentation, slide show controller), each None when
        missing.  The presentation is the one with a running slide show, else
        the current component if it is a presentation, else the first open
        presentation."""
        desktop = self.application()
        if desktop is None:
            return None, None, None
        if self.showing is not None:
            # Still running: application() has just asked.
            return (desktop,) + self.showing
        documents = self.presentations(desktop)
        for document in documents:
            controller = self.controller_of(document)
            if controller is not None:
                self.remember_show(document, controller)
                return desktop, document, controller
        try:
            current = desktop.getCurrentComponent()
        except Exception:
            current = None
        if self.is_presentation(current):
            return desktop, current, None
        return desktop, (documents[0] if documents else None), None

    @staticmethod
    def slide_count(document):
        return document.getDrawPages().getCount()

    @staticmethod
    def show_position(controller):
        slide = controller.getCurrentSlide()
        if slide is not None:
            return int(slide.Number)
        index = controller.getCurrentSlideIndex()
        return index + 1 if index >= 0 else -1

    @staticmethod
    def edit_position(document):
        view = document.getCurrentController()
        if view is None or not hasattr(view, "getCurrentPage"):
            return -1
        page = view.getCurrentPage()
        return int(page.Number) if page is not None else -1

    # -- requests ------------------------------------------------------------

    def stat(self):
        desktop, document, controller = self.lookup()
        if controller is not None:
            state, position = "viewing", self.show_position(controller)
        elif document is not None:
            state, position = "editing", self.edit_position(document)
        elif desktop is not None:
            state, position = "started", -1
        else:
            state, position = "closed", -1
        slides = self.slide_count(document) if document is not None else -1
        return {"state": state, "position": position, "slides": slides}

    def info(self):
        _, document, _ = self.lookup()
        if document is None:
            raise Failure(NO_PRESENTATION)
        titles, notes = [], []
        pages = document.getDrawPages()
        for index in range(pages.getCount()):
            page = pages.getByIndex(index)
            titles.append(self.title_of(page))
            notes.append(self.notes_of(page))
        return {"titles": titles, "notes": notes}

    @staticmethod
    def shape_text(shape):
        getter = getattr(shape, "getString", None)
        if getter is None:
            return ""
        try:
            return getter() or ""
        except Exception:
            return ""

    def title_of(self, page):
        for index in range(page.getCount()):
            shape = page.getByIndex(index)
            if shape.getShapeType() != TITLE_SHAPE:
                continue
            text = self.shape_text(shape)
            if text:
                return single_blanks(text)
        return ""

    def notes_of(self, page):
        notes_page = page.getNotesPage()
        note = ""
        for index in range(notes_page.getCount()):
            text = self.shape_text(notes_page.getByIndex(index))
            if text:
                note += single_blanks(text) + " "
        return note

    def control(self, command, argument):
        if command == "BOOT":
            self.boot()
            return "OK"
        desktop, document, controller = self.lookup()
        if desktop is None:
            raise Failure(NO_APPLICATION)
        if command in NEEDS_PRESENTATION and document is None:
            raise Failure(NO_PRESENTATION)
        if command in NEEDS_SHOW and controller is None:
            raise Failure(NO_SHOW)
        getattr(self, "do_" + command.lower())(desktop, document, controller, argument)
        if command in NEEDS_SHOW or command == "START":
            self.settle()
        return "OK"

    def boot(self):
        if office_pids():
            return
        launcher = soffice_launcher()
        if launcher is None:
            raise Failure("LibreOffice is not installed: no soffice found")
        env = dict(os.environ)
        env.pop(REEXEC_MARK, None)
        # A session of its own, no pipes of ours: LibreOffice outlives the
        # connector and never writes into the answer stream.
        child = subprocess.Popen([launcher, accept_argument()], env=env, cwd="/",
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        # Answer once LibreOffice listens, so that the next request finds it,
        # or once it has given up starting.
        self.drop()

        def ready():
            connection = self.resolve()
            if connection is None and child.poll() is not None and not office_pids():
                return "ended"
            return connection

        connection = wait_for(ready, BOOT_WAIT, 0.25)
        if connection and connection != "ended":
            self.use(connection, office_pids())

    def do_quit(self, desktop, document, controller, argument):
        # A running slide show vetoes the termination: end the shows first.
        for presentation in self.presentations(desktop):
            if self.controller_of(presentation) is not None:
                presentation.getPresentation().end()
                wait_for(lambda: self.settle() or self.controller_of(presentation) is None,
                         SHOW_WAIT, 0.05)
        try:
            quitting = desktop.terminate()
        except Exception as error:
            # The bridge goes down with LibreOffice, often before the reply.
            if "DisposedException" not in type(error).__name__:
                raise
            quitting = True
        self.drop()
        if not quitting:
            raise Failure("LibreOffice refused to quit")
        wait_for(lambda: not office_pids(), QUIT_WAIT)

    def do_open(self, desktop, document, controller, argument):
        if not argument:
            raise Failure("OPEN needs a file path")
        path = os.path.abspath(argument)
        if not os.path.exists(path):
            raise Failure("file not found: " + path)
        # Without a handler of ours LibreOffice asks the user in a dialog
        # (a broken file, a document in use) and the request hangs until
        # someone answers it; this one declines and keeps the reason.
        handler = declining_handler(self.uno)
        arguments = (self.property("InteractionHandler", handler),) if handler else ()
        loaded = desktop.loadComponentFromURL(
            self.uno.systemPathToFileUrl(path), "_blank", 0, arguments)
        if loaded is None:
            reason = handler.reason if handler else ""
            raise Failure(reason or "LibreOffice could not open " + path)

    def property(self, name, value):
        item = self.uno.createUnoStruct("com.sun.star.beans.PropertyValue")
        item.Name = name
        item.Value = value
        return item

    def do_close(self, desktop, document, controller, argument):
        if controller is not None:
            document.getPresentation().end()
        if hasattr(document, "close"):
            document.close(True)
        else:
            document.dispose()

    def do_start(self, desktop, document, controller, argument):
        presentation = document.getPresentation()
        pages = document.getDrawPages()
        arguments = ()
        if pages.getCount() > 0:
            # All slides from the first one, whatever the document's own
            # slide show settings (first slide, custom show) say.
            arguments = (self.property("FirstPage", pages.getByIndex(0).Name),)
        if controller is not None:
            presentation.end()
            wait_for(lambda: self.settle() or self.controller_of(document) is None,
                     SHOW_WAIT, 0.05)
        presentation.startWithArguments(arguments)
        # The show comes up asynchronously; answer once it runs.
        if wait_for(lambda: self.settle() or self.controller_of(document),
                    SHOW_WAIT, 0.05) is None:
            raise Failure("the slide show did not start")

    def do_stop(self, desktop, document, controller, argument):
        document.getPresentation().end()
        wait_for(lambda: self.settle() or self.controller_of(document) is None,
                 SHOW_WAIT, 0.05)

    def do_pause(self, desktop, document, controller, argument):
        controller.blankScreen(0)

    def do_resume(self, desktop, document, controller, argument):
        controller.resume()

    def do_first(self, desktop, document, controller, argument):
        controller.gotoFirstSlide()

    def do_last(self, desktop, document, controller, argument):
        controller.gotoLastSlide()

    def do_prev(self, desktop, document, controller, argument):
        controller.gotoPreviousSlide()

    def do_next(self, desktop, document, controller, argument):
        # Whole slides: a step through the effects does not always move the
        # show on, so a clicker's "next" would get stuck.  On the last slide
        # the show stays there: a step beyond it would bring up LibreOffice's
        # end screen, which has no slide number of its own (the show still
        # reports the last slide) and from which "previous" skips the last
        # slide.
        if self.show_index >= self.show_slides - 1:
            return
        controller.gotoNextSlide()

    def do_goto(self, desktop, document, controller, argument):
        if not argument:
            raise Failure("GOTO needs a slide number")
        # Like parseInt: an optional sign and the digits after it; the rest
        # of the word is ignored.
        match = re.match(r"[+-]?\d+", argument)
        if match is None:
            raise Failure("invalid slide number: " + argument)
        number = int(match.group(0))
        pages = document.getDrawPages()
        count = pages.getCount()
        if not 1 <= number <= count:
            raise Failure("invalid slide number: %d (the presentation has %d slide%s)"
                          % (number, count, "" if count == 1 else "s"))
        controller.gotoSlide(pages.getByIndex(number - 1))


def declining_handler(uno):
    """An XInteractionHandler that declines every question LibreOffice would
    ask the user, remembering the reason; None where unohelper is missing."""
    try:
        import unohelper
        from com.sun.star.task import XInteractionHandler
    except ImportError:
        return None

    class DecliningHandler(unohelper.Base, XInteractionHandler):
        def __init__(self):
            self.reason = ""

        def handle(self, request):
            if not self.reason:
                try:
                    message = getattr(request.getRequest(), "Message", "")
                    self.reason = message.strip() if isinstance(message, str) else ""
                except Exception:
                    pass
            choices = {}
            for continuation in request.getContinuations():
                try:
                    for kind in continuation.getTypes():
                        choices.setdefault(kind.typeName, continuation)
                except Exception:
                    pass
            for wanted in ("com.sun.star.task.XInteractionAbort",
                           "com.sun.star.task.XInteractionDisapprove"):
                if wanted in choices:
                    choices[wanted].select()
                    return

    return DecliningHandler()


# ---------------------------------------------------------------------------
# Requests

def unwrap(line):
    match = REQUEST.fullmatch(line)
    return match.group(1) if match else line


def serve(impress, unavailable, text):
    words = text.split()
    command = words[0] if words else ""
    argument = words[1] if len(words) > 1 else None
    if impress is None:
        raise Failure(unavailable)
    if command == "STAT":
        return impress.stat()
    if command == "INFO":
        return impress.info()
    if command in CONTROL_COMMANDS:
        return impress.control(command, argument)
    raise Failure("invalid command: " + command)


def office_python():
    """LibreOffice's own Python, where the installation brings one."""
    candidates = ["/usr/lib/libreoffice/program/python",
                  "/usr/lib64/libreoffice/program/python"]
    candidates += sorted(glob.glob("/opt/libreoffice*/program/python"), reverse=True)
    launcher = soffice_launcher()
    if launcher:
        candidates.append(os.path.join(os.path.dirname(os.path.realpath(launcher)), "python"))
    for candidate in candidates:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def load_uno(answers):
    try:
        import uno
        return uno
    except ImportError:
        pass
    if os.environ.get(REEXEC_MARK):
        return None
    python = office_python()
    if python is None:
        return None
    try:
        if os.path.samefile(python, sys.executable):
            return None
    except OSError:
        pass
    env = dict(os.environ)
    env[REEXEC_MARK] = "1"
    try:
        sys.stderr.flush()
        os.dup2(answers, 1)
        os.execve(python, [python, os.path.abspath(__file__)], env)
    except OSError:
        os.dup2(2, 1)
    return None


def main():
    # Keep the real standard output for the answers only.
    answers = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def answer(text):
        data = (text + "\n").encode("ascii")
        while data:
            written = os.write(answers, data)
            data = data[written:]

    uno = load_uno(answers)
    impress, unavailable = None, NO_BRIDGE
    if uno is not None:
        try:
            impress = Impress(uno)
        except Exception as error:
            unavailable = "the UNO bridge of LibreOffice does not work: " + error_text(error)

    stdin = sys.stdin.buffer
    while True:
        raw = stdin.readline()
        if not raw:
            break
        line = raw.decode("utf-8", "replace")
        if line.endswith("\n"):
            line = line[:-1]
        if line.endswith("\r"):
            line = line[:-1]
        text = unwrap(line)
        if text == "" or text == "EXIT":
            break
        try:
            reply = {"response": serve(impress, unavailable, text)}
        except Exception as error:
            reply = {"error": error_text(error)}
        answer(render(reply))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BrokenPipeError, KeyboardInterrupt):
        sys.exit(0)
