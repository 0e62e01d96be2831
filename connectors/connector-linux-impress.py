#!/usr/bin/env python3
# Kesta Slide Controller connector for LibreOffice Impress on Linux.
#
# The program starts this script as a child process, writes one request line
# per command to its standard input ({"command":"NEXT"}) and reads exactly one
# answer line back from its standard output.  The script drives LibreOffice
# through its UNO bridge, over a pipe of the user's own: LibreOffice makes its
# pipes in the shared temporary folder, where the first to create a name owns
# it, so the name holds a random part that only the user can read (kept in the
# user's configuration folder), and a pipe of that name that another user
# owns is refused rather than connected to.
#
# A LibreOffice that is still starting is waited for (up to STARTING_WAIT)
# rather than reported closed; an answer that had to wait says so in one line
# on standard error.
#
# Standard output carries answers only.  Everything else that might be
# written there (LibreOffice, the UNO runtime, Python warnings) is sent to
# standard error: file descriptor 1 is pointed at standard error at start-up,
# and the answers go through a private duplicate of the original descriptor.

import glob
import json
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import stat
import subprocess
import sys
import time

PIPE_PREFIX = "kesta-impress-"
# The random part of the pipe name, in the user's configuration folder.
PIPE_SECRET = os.path.join("kesta-slide-controller", "impress-pipe")
PIPE_SECRET_FORM = re.compile(r"[0-9a-f]{32}")
# Where LibreOffice makes its pipes: the first of these it may write to.
PIPE_FOLDERS = ("/tmp", "/var/tmp")

# LibreOffice's processes: the office itself, and its launchers ("soffice",
# a shell script, runs "oosplash", which starts soffice.bin and waits for it).
OFFICE = (b"soffice.bin",)
LAUNCHERS = (b"soffice", b"oosplash")

# Set in the environment of the re-run with LibreOffice's own Python, so that
# the script tries that only once.
REEXEC_MARK = "KESTA_IMPRESS_REEXEC"


def seconds_from_environment(name, default):
    """The number of seconds in the environment variable `name` if it holds
    one above zero, else `default`: the tests that must outlast a wait
    shorten it this way, and nothing else sets these variables."""
    try:
        seconds = float(os.environ.get(name, ""))
    except ValueError:
        return default
    return seconds if 0 < seconds < float("inf") else default


# Bounds of the waits, in seconds.  STARTING_WAIT: for a running LibreOffice
# to answer, a cold start on a slow machine.
STARTING_WAIT = seconds_from_environment("KESTA_IMPRESS_STARTING_WAIT", 30.0)
RETRY_STEP = 0.25      # between two tries of the pipe
HANDOFF_RETRY = 2.0    # before a failed hand-off is tried again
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


class Failure(Exception):
    """A failure of a request, answered with its text."""


def note(text):
    """One line on standard error, beside the answers, for whoever reads the
    program's diagnostics."""
    sys.stderr.write("Impress connector: %s\n" % text)
    sys.stderr.flush()


# ---------------------------------------------------------------------------
# The user's pipe

def configuration_folder(env):
    folder = env.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(folder):
        home = env.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir
        folder = os.path.join(home, ".config")
    return folder


def not_private(path, status, uid, open_bits):
    """Why the file at `path`, whose lstat result is `status`, is not the
    user's own, or None when it is: it must belong to user `uid` and grant
    none of `open_bits` (permission bits) to anybody else."""
    if status.st_uid != uid:
        return "%s belongs to another user (uid %d), not to this one (uid %d)" % (
            path, status.st_uid, uid)
    if status.st_mode & open_bits:
        return "%s is open to other users (mode %03o)" % (path, stat.S_IMODE(status.st_mode))
    return None


def pipe_name(env=None):
    """Name of the UNO pipe of the user's LibreOffice: a fixed prefix and a
    random part made once and kept in a file that only the user can read, so
    that no other user can predict the name and make the pipe first.  Raises
    Failure when that file or its folder is not the user's own."""
    env = os.environ if env is None else env
    path = os.path.join(configuration_folder(env), PIPE_SECRET)
    folder = os.path.dirname(path)
    uid = os.getuid()
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        problem = not_private(folder, os.lstat(folder), uid, 0o022)
        if problem is None and not os.path.lexists(path):
            keep_new_secret(path)
        if problem is None:
            descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            with os.fdopen(descriptor, "rb") as secret:
                problem = not_private(path, os.fstat(descriptor), uid, 0o077)
                token = secret.read(64).decode("ascii", "replace").strip()
        if problem is None and not PIPE_SECRET_FORM.fullmatch(token):
            problem = "%s does not hold a pipe name" % path
    except OSError as error:
        problem = "%s: %s" % (error.filename or path, error.strerror)
    if problem is not None:
        raise Failure("cannot name LibreOffice's pipe: " + problem)
    return PIPE_PREFIX + token


def keep_new_secret(path):
    """Writes a new random pipe name to `path`, readable by the user only,
    unless another connector of the user has just done so: the file appears
    whole or not at all."""
    draft = "%s.%d" % (path, os.getpid())
    descriptor = os.open(draft, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(descriptor, "w") as secret:
            secret.write(secrets.token_hex(16) + "\n")
        os.link(draft, path)
    except FileExistsError:
        pass
    finally:
        os.unlink(draft)


def pipe_path(name):
    """The file of pipe `name` of this user, where LibreOffice makes it."""
    folder = next((f for f in PIPE_FOLDERS if os.access(f, os.W_OK)), PIPE_FOLDERS[0])
    return os.path.join(folder, "OSL_PIPE_%d_%s" % (os.getuid(), name))


def refuse_foreign_pipe(name):
    """Raises Failure when the file of pipe `name` is not a pipe of this
    user: connecting to one that another user made would wait for ever."""
    path = pipe_path(name)
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return
    except OSError as error:
        raise Failure("refusing LibreOffice's pipe: %s: %s" % (path, error.strerror))
    problem = not_private(path, status, os.getuid(), 0)
    if problem is None and not stat.S_ISSOCK(status.st_mode):
        problem = "%s is not a pipe" % path
    if problem is not None:
        raise Failure("refusing LibreOffice's pipe: " + problem)


def uno_url(name):
    return "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % name


def accept_argument(name):
    return "--accept=pipe,name=%s;urp;" % name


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

def office_start_time(pid, uid, names=OFFICE):
    """The start time of process `pid` if it is a live LibreOffice process
    (by default soffice.bin; else one of `names`) of user `uid`, else None."""
    base = "/proc/%d" % pid
    try:
        if os.stat(base).st_uid != uid:
            return None
        with open(base + "/stat", "rb") as stat_file:
            status = stat_file.read()
    except OSError:
        return None
    # "pid (comm) state ...": comm may hold blanks and parentheses.
    open_paren, close_paren = status.find(b"("), status.rfind(b")")
    if open_paren < 0 or close_paren < 0:
        return None
    if status[open_paren + 1:close_paren] not in names:
        return None
    if status[close_paren + 2:close_paren + 3] in (b"Z", b"X", b"x"):
        return None
    try:
        return int(status[close_paren + 2:].split()[19])
    except (IndexError, ValueError):
        return 0


def office_pids(known=(), names=OFFICE):
    """Process ids of the running LibreOffice processes (by default
    soffice.bin; else those named in `names`) of the current user, oldest
    first.  While one of the `known` ones still runs, only those are looked
    at, which spares a walk through every process on each request."""
    uid = os.getuid()
    found = []
    for pid in known:
        start = office_start_time(pid, uid, names)
        if start is not None:
            found.append((start, pid))
    if not found:
        try:
            entries = os.listdir("/proc")
        except OSError:
            return []
        for entry in entries:
            if entry.isdigit():
                start = office_start_time(int(entry), uid, names)
                if start is not None:
                    found.append((start, int(entry)))
    return [pid for _, pid in sorted(found)]


def office_present():
    """Whether a LibreOffice process of the user runs or is being started."""
    return bool(office_pids() or office_pids(names=LAUNCHERS))


def listens_for_hand_off(pid):
    """Whether LibreOffice process `pid` listens on the pipe through which a
    second "soffice" hands its arguments over.  A second "soffice" run
    before that would become the running instance itself, and the first one
    would hand its documents to it and end."""
    sockets = set()
    try:
        descriptors = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, descriptor))
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    try:
        with open("/proc/net/unix") as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return False
    # Num RefCount Protocol Flags Type St Inode Path; flag 0x10000: listening.
    for row in rows:
        fields = row.split(None, 7)
        if (len(fields) == 8 and fields[6] in sockets and int(fields[3], 16) & 0x10000
                and "_SingleOfficeIPC_" in fields[7]):
            return True
    return False


class ProcessWatch:
    """Tells in one system call whether any of a set of processes has ended
    since the watch began, through a pidfd of each (readable once its process
    has ended, whatever process later gets the same id).  Where pidfds are
    missing (Linux before 5.3, Python before 3.9) it cannot tell."""

    def __init__(self, pids=()):
        self.descriptors = []
        self.poller = None
        if not pids:
            return
        uid = os.getuid()
        try:
            for pid in pids:
                self.descriptors.append(os.pidfd_open(pid))
                # Opened first, checked after: a descriptor opened on a
                # process that took the id of one that has just ended is
                # refused here.
                if office_start_time(pid, uid) is None:
                    raise OSError("process %d has ended" % pid)
        except (AttributeError, OSError):
            self.close()
            return
        self.poller = select.poll()
        for descriptor in self.descriptors:
            self.poller.register(descriptor, select.POLLIN)

    def all_running(self):
        """True while every watched process runs; False once one has ended,
        and when there is nothing it can watch."""
        return self.poller is not None and not self.poller.poll(0)

    def close(self):
        for descriptor in self.descriptors:
            os.close(descriptor)
        self.descriptors = []
        self.poller = None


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


def end_process_group(child):
    """Kills the process group that `child` leads (started in a session of
    its own) and reaps `child`."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass
    child.wait()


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
        self.pipe = None
        self.drop()

    # -- finding LibreOffice ------------------------------------------------

    def drop(self):
        self.remote = None
        self.desktop = None
        self.toolkit = None
        self.showing = None
        self.keep_pids(())

    def keep_pids(self, pids):
        """The LibreOffice processes of the connection in use, watched so
        that a request learns in one call whether they all still run."""
        self.pids = set(pids)
        watch = getattr(self, "watch", None)
        if watch is not None:
            watch.close()
        self.watch = ProcessWatch(sorted(self.pids))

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

    def own_pipe(self):
        """The name of the user's pipe, once the file of that name has been
        found to be no other user's; raises Failure otherwise."""
        if self.pipe is None:
            self.pipe = pipe_name()
        refuse_foreign_pipe(self.pipe)
        return self.pipe

    def resolve(self):
        """(component context, Desktop) of the LibreOffice that owns the
        user's pipe, or None."""
        url = uno_url(self.own_pipe())
        try:
            resolver = self.local.ServiceManager.createInstanceWithContext(
                "com.sun.star.bridge.UnoUrlResolver", self.local)
            remote = resolver.resolve(url)
            desktop = remote.ServiceManager.createInstanceWithContext(
                "com.sun.star.frame.Desktop", remote)
            return (remote, desktop) if desktop is not None else None
        except Exception:
            return None

    def use(self, connection, pids):
        if connection is not None:
            self.remote, self.desktop = connection
            self.keep_pids(pids)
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
        """Ask the running LibreOffice `pid` to open the user's pipe, and
        return the child process that does it (None when none could be
        started).  A second "soffice" passes its arguments to the running
        instance of the same profile and ends, so it runs with that
        instance's environment and profile argument."""
        launcher = soffice_launcher(pid)
        if launcher is None:
            return None
        arguments = [launcher]
        arguments += [a for a in process_arguments(pid)
                      if a.startswith(("-env:UserInstallation=", "--env:UserInstallation="))]
        arguments.append(accept_argument(self.own_pipe()))
        env = process_environment(pid) or dict(os.environ)
        env.pop(REEXEC_MARK, None)
        try:
            return subprocess.Popen(arguments, env=env, cwd="/",
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError:
            return None

    def needs_hand_off(self, pid):
        """Whether LibreOffice `pid` has to be asked to open the user's pipe
        and can be asked now: it was not started with the pipe open, and it
        already takes hand-offs."""
        return (accept_argument(self.own_pipe()) not in process_arguments(pid)
                and listens_for_hand_off(pid))

    def application(self):
        """The Desktop of the user's running LibreOffice, or None.  The
        connection is kept between requests and checked on each one: while
        the LibreOffice processes found at connecting all still run (one call
        to the process watch), the slide show found last, while it still
        runs, proves it in one call.  Once one of them has ended, its process
        table entries are looked at again."""
        if self.desktop is not None and self.watch.all_running():
            if self.show_still_running() or self.alive():
                return self.desktop
        else:
            running = office_pids(self.pids)
            if not running and not office_pids(names=LAUNCHERS):
                self.drop()
                return None
            pids = set(running)
            if self.desktop is not None and self.pids & pids and (self.show_still_running() or self.alive()):
                self.keep_pids(pids)
                return self.desktop
        # Gone away, restarted or still starting: connect anew.
        self.drop()
        connection = self.resolve() or self.reach()
        return self.use(connection, office_pids())

    def reach(self):
        """(component context, Desktop) of a LibreOffice that runs, or is
        being started, but does not answer on the user's pipe yet; None once
        no LibreOffice process of the user is left or after STARTING_WAIT.
        Meanwhile the pipe is tried again and again, and a LibreOffice
        started without the pipe open is asked to open it once it takes
        hand-offs (again after a failed hand-off).  Such a wait is reported
        on standard error."""
        began = time.monotonic()
        deadline = began + STARTING_WAIT
        child, target, handed_off, next_hand_off = None, None, False, began
        try:
            while True:
                if child is not None and child.poll() is not None:
                    handed_off = child.returncode == 0
                    next_hand_off = time.monotonic() + HANDOFF_RETRY
                    child = None
                if child is not None and office_start_time(target, os.getuid()) is None:
                    # The LibreOffice it was meant for has gone: the child
                    # would become a LibreOffice of its own.  Only BOOT
                    # starts LibreOffice.
                    end_process_group(child)
                    child = None
                running = office_pids()
                if child is None and not running and not office_pids(names=LAUNCHERS):
                    note("LibreOffice ended before it answered on its pipe (after %.1f s); "
                         "it is reported closed" % (time.monotonic() - began))
                    return None
                connection = self.resolve()
                if connection is not None:
                    note("LibreOffice answered on its pipe after %.1f s%s"
                         % (time.monotonic() - began, "" if target is None else ", asked to open it"))
                    return connection
                if time.monotonic() >= deadline:
                    note("LibreOffice (pid %s) did not answer on its pipe within %.0f s; "
                         "it is reported closed" % (", ".join(map(str, running)) or "none",
                                                    STARTING_WAIT))
                    return None
                if (running and child is None and not handed_off
                        and time.monotonic() >= next_hand_off and self.needs_hand_off(running[0])):
                    target = running[0]
                    child = self.hand_off(target)
                    next_hand_off = time.monotonic() + HANDOFF_RETRY
                time.sleep(RETRY_STEP)
        finally:
            if child is not None:
                end_process_group(child)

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
        """Starts LibreOffice with the user's pipe open unless one runs, and
        returns once it answers on that pipe; raises Failure if it does not."""
        if office_present():
            if self.application() is not None:
                return
            if office_present():
                raise Failure("LibreOffice runs but did not answer on its pipe within %.0f s"
                              % STARTING_WAIT)
        name = self.own_pipe()
        launcher = soffice_launcher()
        if launcher is None:
            raise Failure("LibreOffice is not installed: no soffice found")
        env = dict(os.environ)
        env.pop(REEXEC_MARK, None)
        # A session of its own, no pipes of ours: LibreOffice outlives the
        # connector and never writes into the answer stream.
        try:
            child = subprocess.Popen([launcher, accept_argument(name)], env=env, cwd="/",
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError as error:
            raise Failure("LibreOffice did not start: %s: %s" % (launcher, error.strerror))
        self.drop()

        def ready():
            connection = self.resolve()
            if connection is None and child.poll() is not None and not office_pids():
                return "ended"
            return connection

        outcome = wait_for(ready, BOOT_WAIT, RETRY_STEP)
        if outcome == "ended":
            raise Failure("LibreOffice did not start: %s ended with status %d"
                          % (launcher, child.returncode))
        if outcome is None:
            raise Failure("LibreOffice did not start: it did not answer on its pipe within %.0f s"
                          % BOOT_WAIT)
        self.use(outcome, office_pids())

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
