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
#
# The program stores and runs this file on its own, so it holds everything,
# in this order: the user's pipe; answers; LibreOffice's processes; reaching
# LibreOffice (LibreOfficeLink, which keeps the connection); presentations and
# slide shows; the commands (Impress); the UNO bridge; the request loop (main).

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


def wait_for(condition, seconds, step=0.1):
    """Polls condition() until it gives a true value or `seconds` have
    passed; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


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


# ---------------------------------------------------------------------------
# LibreOffice's processes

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


def office_gone(running):
    """Whether no LibreOffice of the user is left, `running` being the
    soffice.bin processes just found: none of those, and no launcher that is
    starting one."""
    return not running and not office_pids(names=LAUNCHERS)


def office_present():
    """Whether a LibreOffice process of the user runs or is being started."""
    return not office_gone(office_pids())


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


def nul_separated(pid, name):
    """The parts of /proc/<pid>/<name> between its NUL bytes, or None when
    it cannot be read."""
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as entry:
            return entry.read().split(b"\0")
    except OSError:
        return None


def decoded(raw):
    return raw.decode("utf-8", "surrogateescape")


def process_arguments(pid):
    return [decoded(part) for part in nul_separated(pid, "cmdline") or () if part]


def process_environment(pid):
    env = {}
    for part in nul_separated(pid, "environ") or ():
        key, sep, value = part.partition(b"=")
        if sep and key:
            env[decoded(key)] = decoded(value)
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


def start_detached(arguments, env):
    """Starts `arguments` with `env` (less the re-run mark) in a session of
    its own, from "/", with no pipes of ours: a LibreOffice it starts
    outlives the connector and never writes into the answer stream.  Raises
    OSError when it cannot start."""
    env = dict(env)
    env.pop(REEXEC_MARK, None)
    return subprocess.Popen(arguments, env=env, cwd="/",
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def end_process_group(child):
    """Kills the process group that `child` leads (started in a session of
    its own) and reaps `child`."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass
    child.wait()


# ---------------------------------------------------------------------------
# Reaching LibreOffice

def service(context, name):
    """A new instance of the UNO service `name` in component context
    `context`."""
    return context.ServiceManager.createInstanceWithContext(name, context)


class HandOff:
    """Asking a LibreOffice that was started without the user's pipe open to
    open it: a second "soffice" with the pipe argument passes it to the
    running instance and ends, with status 0 when it did.  One that
    succeeded is not repeated; a failed one may be tried again HANDOFF_RETRY
    seconds later."""

    def __init__(self, now):
        self.child = None       # the second "soffice", while it runs
        self.target = None      # the LibreOffice process asked last, if any
        self.succeeded = False
        self.retry_at = now     # the next hand-off may start from then on

    def under_way(self):
        return self.child is not None

    def check(self):
        """Records the outcome of a child that has ended, and ends one whose
        LibreOffice has gone: the child would become a LibreOffice of its
        own, and only BOOT starts LibreOffice."""
        if self.child is not None and self.child.poll() is not None:
            self.succeeded = self.child.returncode == 0
            self.retry_at = time.monotonic() + HANDOFF_RETRY
            self.child = None
        if self.child is not None and office_start_time(self.target, os.getuid()) is None:
            self.stop()

    def due(self):
        return self.child is None and not self.succeeded and time.monotonic() >= self.retry_at

    def start(self, target, command):
        """Asks LibreOffice process `target` through `command`, (arguments,
        environment) of the second "soffice", or None when there is none to
        run; a child that cannot start counts as a failed hand-off."""
        self.target = target
        try:
            self.child = start_detached(*command) if command is not None else None
        except OSError:
            self.child = None
        self.retry_at = time.monotonic() + HANDOFF_RETRY

    def stop(self):
        if self.child is not None:
            end_process_group(self.child)
            self.child = None


class LibreOfficeLink:
    """The connection to the user's LibreOffice over the user's pipe: made
    when a request needs it, kept between requests, checked on each one, and
    made anew once LibreOffice has gone, restarted or was still starting.
    What belongs to one connection is forgotten with it."""

    def __init__(self, local):
        self.local = local      # the connector's own UNO component context
        self.pipe = None        # the name of the user's pipe, once read
        self.watch = None
        self.drop()

    # -- the connection in use ----------------------------------------------

    def drop(self):
        self.remote = None      # LibreOffice's component context
        self.desktop = None
        self.toolkit = None     # made on first use, see settle()
        self.show = None        # the slide show found last, a Show
        self.keep_pids(())

    def keep_pids(self, pids):
        """The LibreOffice processes of the connection in use, watched so
        that a request learns in one call whether they all still run."""
        self.pids = set(pids)
        if self.watch is not None:
            self.watch.close()
        self.watch = ProcessWatch(sorted(self.pids))

    def use(self, connection, pids):
        if connection is not None:
            self.remote, self.desktop = connection
            self.keep_pids(pids)
            return self.desktop
        return None

    def alive(self):
        try:
            self.desktop.getActiveFrame()
            return True
        except Exception:
            return False

    def answers(self):
        """Whether the connection in use still works.  The slide show found
        last, while it runs, proves it in one call that also tells its slide
        (see Show.still_running); else the Desktop is asked."""
        if self.show is not None and self.show.still_running():
            return True
        self.show = None
        return self.alive()

    def application(self):
        """The Desktop of the user's running LibreOffice, or None.  The
        connection is kept between requests and checked on each one: while
        the LibreOffice processes found at connecting all still run (one call
        to the process watch), one call over the bridge proves it (see
        answers()).  Once one of them has ended, its process table entries
        are looked at again."""
        if self.desktop is not None and self.watch.all_running():
            if self.answers():
                return self.desktop
        else:
            running = office_pids(self.pids)
            if office_gone(running):
                self.drop()
                return None
            pids = set(running)
            if self.desktop is not None and self.pids & pids and self.answers():
                self.keep_pids(pids)
                return self.desktop
        # Gone away, restarted or still starting: connect anew.
        self.drop()
        connection = self.resolve() or self.reach()
        return self.use(connection, office_pids())

    def settle(self):
        """Let LibreOffice work off what a show call queued.  Calls over the
        bridge do not wake LibreOffice's main loop: on a quiet display the
        show would repaint (and an effect step would run) only at the next
        input event.  Processing the pending events makes the move visible
        before the answer goes out."""
        try:
            if self.toolkit is None:
                self.toolkit = service(self.remote, "com.sun.star.awt.Toolkit")
            self.toolkit.processEventsToIdle()
        except Exception:
            self.toolkit = None

    # -- finding LibreOffice ------------------------------------------------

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
            remote = service(self.local, "com.sun.star.bridge.UnoUrlResolver").resolve(url)
            desktop = service(remote, "com.sun.star.frame.Desktop")
            return (remote, desktop) if desktop is not None else None
        except Exception:
            return None

    def reach(self):
        """(component context, Desktop) of a LibreOffice that runs, or is
        being started, but does not answer on the user's pipe yet; None once
        no LibreOffice process of the user is left or after STARTING_WAIT.
        Meanwhile the pipe is tried again and again, and a LibreOffice
        started without the pipe open is asked to open it once it takes
        hand-offs (again after a failed hand-off).  Such a wait is reported
        on standard error."""
        began = time.monotonic()

        def waited():
            return time.monotonic() - began

        hand_off = HandOff(began)
        try:
            while True:
                hand_off.check()
                running = office_pids()
                if not hand_off.under_way() and office_gone(running):
                    note("LibreOffice ended before it answered on its pipe (after %.1f s); "
                         "it is reported closed" % waited())
                    return None
                connection = self.resolve()
                if connection is not None:
                    note("LibreOffice answered on its pipe after %.1f s%s"
                         % (waited(), "" if hand_off.target is None else ", asked to open it"))
                    return connection
                if waited() >= STARTING_WAIT:
                    note("LibreOffice (pid %s) did not answer on its pipe within %.0f s; "
                         "it is reported closed" % (", ".join(map(str, running)) or "none",
                                                    STARTING_WAIT))
                    return None
                if running and hand_off.due() and self.needs_hand_off(running[0]):
                    hand_off.start(running[0], self.hand_off_command(running[0]))
                time.sleep(RETRY_STEP)
        finally:
            hand_off.stop()

    def needs_hand_off(self, pid):
        """Whether LibreOffice `pid` has to be asked to open the user's pipe
        and can be asked now: it was not started with the pipe open, and it
        already takes hand-offs."""
        return (accept_argument(self.own_pipe()) not in process_arguments(pid)
                and listens_for_hand_off(pid))

    def hand_off_command(self, pid):
        """(arguments, environment) of the "soffice" that asks the running
        LibreOffice `pid` to open the user's pipe, or None without a
        launcher.  A second "soffice" passes its arguments to the running
        instance of the same profile and ends, so it runs with that
        instance's environment and profile argument."""
        launcher = soffice_launcher(pid)
        if launcher is None:
            return None
        arguments = [launcher]
        arguments += [a for a in process_arguments(pid)
                      if a.startswith(("-env:UserInstallation=", "--env:UserInstallation="))]
        arguments.append(accept_argument(self.own_pipe()))
        return arguments, process_environment(pid) or os.environ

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
        try:
            child = start_detached([launcher, accept_argument(name)], os.environ)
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


# ---------------------------------------------------------------------------
# Presentations and slide shows

def items(container):
    """The elements of a UNO index container (slides, shapes), in order."""
    for index in range(container.getCount()):
        yield container.getByIndex(index)


def is_presentation(component):
    try:
        return component is not None and component.supportsService(PRESENTATION_SERVICE)
    except Exception:
        return False


def presentations(desktop):
    found = []
    try:
        components = desktop.getComponents().createEnumeration()
        while components.hasMoreElements():
            component = components.nextElement()
            if is_presentation(component):
                found.append(component)
    except Exception:
        pass
    return found


def controller_of(document):
    """The controller of the slide show of `document` while it runs, else
    None."""
    try:
        controller = document.getPresentation().getController()
        if controller is not None and controller.isRunning():
            return controller
    except Exception:
        pass
    return None


class Show:
    """A slide show found running: its presentation, its controller, its
    number of slides (fixed while it runs) and the index of the slide it
    showed when last asked."""

    def __init__(self, document, controller):
        self.document = document
        self.controller = controller
        self.index = controller.getCurrentSlideIndex()
        self.slides = controller.getSlideCount()

    def still_running(self):
        """Whether the show still runs.  Its slide index answers that (an
        ended show's is -1) and is kept in `index`, so that a step needs no
        second call to learn it."""
        try:
            self.index = self.controller.getCurrentSlideIndex()
        except Exception:
            return False
        return self.index >= 0


def running_show(documents):
    """The first of `documents` whose slide show runs, as a Show, else None."""
    for document in documents:
        controller = controller_of(document)
        if controller is not None:
            return Show(document, controller)
    return None


def chosen_presentation(desktop, documents):
    """Where no slide show runs: the current component if it is a
    presentation, else the first of `documents` (the open presentations),
    else None."""
    try:
        current = desktop.getCurrentComponent()
    except Exception:
        current = None
    if is_presentation(current):
        return current
    return documents[0] if documents else None


def slide_count(document):
    return document.getDrawPages().getCount()


def show_position(controller):
    slide = controller.getCurrentSlide()
    if slide is not None:
        return int(slide.Number)
    index = controller.getCurrentSlideIndex()
    return index + 1 if index >= 0 else -1


def edit_position(document):
    view = document.getCurrentController()
    if view is None or not hasattr(view, "getCurrentPage"):
        return -1
    page = view.getCurrentPage()
    return int(page.Number) if page is not None else -1


def shape_text(shape):
    """The text of `shape`, each run of white space made one blank; "" when
    it has none."""
    getter = getattr(shape, "getString", None)
    if getter is None:
        return ""
    try:
        text = getter() or ""
    except Exception:
        return ""
    return re.sub(r"\s+", " ", text)


def title_of(page):
    for shape in items(page):
        if shape.getShapeType() == TITLE_SHAPE:
            text = shape_text(shape)
            if text:
                return text
    return ""


def notes_of(page):
    notes = ""
    for shape in items(page.getNotesPage()):
        text = shape_text(shape)
        if text:
            notes += text + " "
    return notes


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
# Commands

class Scene:
    """What a request acts on, found afresh for each one: the Desktop, the
    presentation and the controller of its running slide show, each None
    when missing, and with a show the index of the slide it shows and its
    number of slides."""

    def __init__(self, desktop, document=None, show=None):
        self.desktop = desktop
        self.document = document
        self.controller = show.controller if show is not None else None
        self.index = show.index if show is not None else None
        self.slides = show.slides if show is not None else None


class Impress:
    """The commands, run on the user's LibreOffice as `link` reaches it."""

    def __init__(self, uno):
        self.uno = uno
        self.link = LibreOfficeLink(uno.getComponentContext())

    def lookup(self):
        """The Scene of this request.  The presentation is the one with a
        running slide show, else the current component if it is a
        presentation, else the first open presentation."""
        desktop = self.link.application()
        if desktop is None:
            return Scene(None)
        if self.link.show is None:
            documents = presentations(desktop)
            self.link.show = running_show(documents)
            if self.link.show is None:
                return Scene(desktop, chosen_presentation(desktop, documents))
        # Found now, or still running: application() has just asked.
        show = self.link.show
        return Scene(desktop, show.document, show)

    def stat(self):
        scene = self.lookup()
        if scene.controller is not None:
            state, position = "viewing", show_position(scene.controller)
        elif scene.document is not None:
            state, position = "editing", edit_position(scene.document)
        elif scene.desktop is not None:
            state, position = "started", -1
        else:
            state, position = "closed", -1
        slides = slide_count(scene.document) if scene.document is not None else -1
        return {"state": state, "position": position, "slides": slides}

    def info(self):
        document = self.lookup().document
        if document is None:
            raise Failure(NO_PRESENTATION)
        titles, notes = [], []
        for page in items(document.getDrawPages()):
            titles.append(title_of(page))
            notes.append(notes_of(page))
        return {"titles": titles, "notes": notes}

    def control(self, command, argument):
        if command == "BOOT":
            self.link.boot()
            return "OK"
        scene = self.lookup()
        if scene.desktop is None:
            raise Failure(NO_APPLICATION)
        if command in NEEDS_PRESENTATION and scene.document is None:
            raise Failure(NO_PRESENTATION)
        if command in NEEDS_SHOW and scene.controller is None:
            raise Failure(NO_SHOW)
        getattr(self, "do_" + command.lower())(scene, argument)
        if command in NEEDS_SHOW or command == "START":
            self.link.settle()
        return "OK"

    # -- what the commands share ---------------------------------------------

    def await_show(self, document, running):
        """Waits up to SHOW_WAIT, letting LibreOffice work meanwhile, until
        the slide show of `document` runs (with `running`) or has ended
        (without); whether it came to that."""
        def reached():
            self.link.settle()
            return (controller_of(document) is not None) == running
        return wait_for(reached, SHOW_WAIT, 0.05)

    def end_show(self, document, presentation=None):
        """Ends the slide show of `document` (through `presentation`, its
        presentation object, where the caller has it already) and waits until
        it has ended."""
        if presentation is None:
            presentation = document.getPresentation()
        presentation.end()
        self.await_show(document, running=False)

    def property_value(self, name, value):
        item = self.uno.createUnoStruct("com.sun.star.beans.PropertyValue")
        item.Name = name
        item.Value = value
        return item

    # -- one method per command ----------------------------------------------

    def do_quit(self, scene, argument):
        # A running slide show vetoes the termination: end the shows first.
        for document in presentations(scene.desktop):
            if controller_of(document) is not None:
                self.end_show(document)
        try:
            quitting = scene.desktop.terminate()
        except Exception as error:
            # The bridge goes down with LibreOffice, often before the reply.
            if "DisposedException" not in type(error).__name__:
                raise
            quitting = True
        self.link.drop()
        if not quitting:
            raise Failure("LibreOffice refused to quit")
        wait_for(lambda: not office_pids(), QUIT_WAIT)

    def do_open(self, scene, argument):
        if not argument:
            raise Failure("OPEN needs a file path")
        path = os.path.abspath(argument)
        if not os.path.exists(path):
            raise Failure("file not found: " + path)
        # Without a handler of ours LibreOffice asks the user in a dialog
        # (a broken file, a document in use) and the request hangs until
        # someone answers it; this one declines and keeps the reason.
        handler = declining_handler(self.uno)
        arguments = (self.property_value("InteractionHandler", handler),) if handler else ()
        loaded = scene.desktop.loadComponentFromURL(
            self.uno.systemPathToFileUrl(path), "_blank", 0, arguments)
        if loaded is None:
            reason = handler.reason if handler else ""
            raise Failure(reason or "LibreOffice could not open " + path)

    def do_close(self, scene, argument):
        document = scene.document
        if scene.controller is not None:
            document.getPresentation().end()
        if hasattr(document, "close"):
            document.close(True)
        else:
            document.dispose()

    def do_start(self, scene, argument):
        document = scene.document
        presentation = document.getPresentation()
        pages = document.getDrawPages()
        arguments = ()
        if pages.getCount() > 0:
            # All slides from the first one, whatever the document's own
            # slide show settings (first slide, custom show) say.
            arguments = (self.property_value("FirstPage", pages.getByIndex(0).Name),)
        if scene.controller is not None:
            self.end_show(document, presentation)
        presentation.startWithArguments(arguments)
        # The show comes up asynchronously; answer once it runs.
        if not self.await_show(document, running=True):
            raise Failure("the slide show did not start")

    def do_stop(self, scene, argument):
        self.end_show(scene.document)

    def do_pause(self, scene, argument):
        scene.controller.blankScreen(0)

    def do_resume(self, scene, argument):
        scene.controller.resume()

    def do_first(self, scene, argument):
        scene.controller.gotoFirstSlide()

    def do_last(self, scene, argument):
        scene.controller.gotoLastSlide()

    def do_prev(self, scene, argument):
        scene.controller.gotoPreviousSlide()

    def do_next(self, scene, argument):
        # Whole slides: a step through the effects does not always move the
        # show on, so a clicker's "next" would get stuck.  On the last slide
        # the show stays there: a step beyond it would bring up LibreOffice's
        # end screen, which has no slide number of its own (the show still
        # reports the last slide) and from which "previous" skips the last
        # slide.
        if scene.index >= scene.slides - 1:
            return
        scene.controller.gotoNextSlide()

    def do_goto(self, scene, argument):
        if not argument:
            raise Failure("GOTO needs a slide number")
        # Like parseInt: an optional sign and the digits after it; the rest
        # of the word is ignored.
        match = re.match(r"[+-]?\d+", argument)
        if match is None:
            raise Failure("invalid slide number: " + argument)
        number = int(match.group(0))
        pages = scene.document.getDrawPages()
        count = pages.getCount()
        if not 1 <= number <= count:
            raise Failure("invalid slide number: %d (the presentation has %d slide%s)"
                          % (number, count, "" if count == 1 else "s"))
        scene.controller.gotoSlide(pages.getByIndex(number - 1))


# ---------------------------------------------------------------------------
# The UNO bridge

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
