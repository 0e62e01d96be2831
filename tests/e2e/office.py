"""LibreOffice Impress sessions for the end-to-end tests and benchmarks.

An Office is one private LibreOffice world: an Xvfb display on a free display
number, a private home directory (and so a private LibreOffice profile), and
the LibreOffice processes started in it.  Typical use:

    from office import Office, Connector, SAMPLE

    with Office() as office:                    # Xvfb + private HOME, nothing else yet
        deck = office.copy(SAMPLE)              # work on a copy, never on the fixture
        office.start(deck)                      # LibreOffice with the user's UNO pipe open
        office.start_show()                     # inspect and drive it over UNO ...
        assert office.current_slide() == 1
        with Connector(office.env) as connector:   # ... or through the connector
            connector.ask("NEXT")
        office.kill()                           # LibreOffice "crashes"
        office.start(deck)                      # ... and comes back
    # leaving the block ends every process of the session and removes its files

office.env is the environment for every process that has to find this
LibreOffice: the connector, and the program that starts the connector as its
child (it inherits the environment).  It holds DISPLAY and the private HOME.

How the connector finds this LibreOffice, and why the session has a private
HOME rather than a "-env:UserInstallation" argument:
- The connector talks to the user's UNO pipe, whose name it keeps in the
  user's configuration folder (office.pipe, taken from the connector itself
  with the session's environment, so both always agree).  start() opens that
  pipe on the command line (--accept), so the connector connects at once.
- When the pipe does not answer, the connector hands "soffice --accept=..." to
  the running LibreOffice, and BOOT starts "soffice --accept=...".  A second
  "soffice" reaches only the instance of the same profile, and the profile
  follows HOME.  With a private HOME in office.env, the default profile of
  every process started with office.env is the session's profile: the
  connector's hand-off and BOOT reach (or start) this LibreOffice without any
  profile argument.  (The connector also copies a running instance's own
  profile argument and environment for the hand-off, so that works for users
  who start LibreOffice with a profile argument as well.)
- start(accept=False) leaves the pipe closed, to test the connector's hand-off.

The connector recognises LibreOffice as any soffice.bin (or LibreOffice
launcher) of the current user, so sessions must not overlap:
an Office takes a machine-wide lock for its lifetime and refuses to run while
a LibreOffice of the user that is not its own is running.
"""

import atexit
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

import uno

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / "scripts"))
from virtual_display import DisplayError, VirtualDisplay  # noqa: E402
CONNECTOR = REPO / "connectors" / "connector-linux-impress.py"
FIXTURES = HERE / "fixtures"
SAMPLE = FIXTURES / "sample.fodp"

PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else (shutil.which("python3") or sys.executable)

LOCK_FILE = os.path.join(tempfile.gettempdir(), "kesta-impress-e2e.lock")
LOCK_WAIT = 900.0          # another session may be running its whole suite
FOREIGN_WAIT = 20.0        # a previous session's LibreOffice may still be ending
START_WAIT = 120.0         # the first start creates the profile
SHOW_WAIT = 15.0
GONE_WAIT = 20.0

SESSION_MARK = "KESTA_OFFICE_SESSION"


def _load_connector_module():
    # Compiled in memory: an import would leave a __pycache__ directory among
    # the stored connector files.
    module = types.ModuleType("kesta_impress_connector")
    module.__file__ = str(CONNECTOR)
    code = compile(CONNECTOR.read_text(encoding="utf-8"), str(CONNECTOR), "exec")
    exec(code, module.__dict__)
    return module


connector_module = _load_connector_module()


class OfficeError(Exception):
    pass


def wait_until(condition, seconds, step=0.1, what=None):
    """Poll condition() until it returns a true value; raise OfficeError naming
    `what` (or return the last value when `what` is None) after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            if what is not None:
                raise OfficeError("timed out after %.0f s waiting for %s" % (seconds, what))
            return value
        time.sleep(step)


def _environment_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            raw = f.read()
    except OSError:
        return {}
    env = {}
    for part in raw.split(b"\0"):
        key, sep, value = part.partition(b"=")
        if sep:
            env[key.decode(errors="replace")] = value.decode(errors="replace")
    return env


def _command_name(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None, None
    close = stat.rfind(b")")
    name = stat[stat.find(b"(") + 1:close].decode(errors="replace")
    state = stat[close + 2:close + 3].decode(errors="replace")
    return name, state


def _exit_on_signal(number, frame):
    # Test runners record SystemExit as a failed test and go on; an interrupt
    # ends the run, and the atexit hook then cleans up.
    raise KeyboardInterrupt("terminated by signal %d" % number)


REGISTRY = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="FirstStartWizardCompleted" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>99.0</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="UseDocumentSystemFileLocking" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Recovery/AutoSave"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Recovery/RecoveryInfo"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Impress/Misc"><prop oor:name="StartWithTemplate" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Impress/Misc/Start"><prop oor:name="EnablePresenterScreen" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Java/VirtualMachine"><prop oor:name="Enable" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
"""


class Office:
    """One private LibreOffice session on its own virtual display."""

    def __init__(self, width=1280, height=800):
        self.width, self.height = width, height
        self.root = None
        self.home = None
        self.docs = None
        self.env = None
        self.pipe = None
        self.display = None
        self._lock = None
        self._xvfb = None
        self._launchers = []
        self._desktop = None
        self._context = None
        self._local = None
        self._closed = True
        self._previous_sigterm = None

    # -- session ---------------------------------------------------------

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self):
        """Take the lock, make the private home and start Xvfb."""
        self._closed = False
        atexit.register(self.close)
        # A terminated run still cleans up (atexit does not run on a signal's
        # default action).
        self._previous_sigterm = None
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            self._previous_sigterm = signal.signal(signal.SIGTERM, _exit_on_signal)
        try:
            self._take_lock()
            self._refuse_foreign_office()
            self.root = tempfile.mkdtemp(prefix="kesta-office-")
            self.home = os.path.join(self.root, "home")
            self.docs = os.path.join(self.root, "docs")
            os.makedirs(self.docs)
            os.makedirs(os.path.join(self.root, "tmp"))
            self._seed_profile(os.path.join(self.home, ".config", "libreoffice", "4"))
            self._start_display()
            self.env = self._environment()
            self.pipe = connector_module.pipe_name(self.env)
        except BaseException:
            self.close()
            raise
        return self

    @staticmethod
    def _seed_profile(profile):
        """Settings that keep first-start dialogs, tips and recovery off."""
        user = os.path.join(profile, "user")
        os.makedirs(user, exist_ok=True)
        with open(os.path.join(user, "registrymodifications.xcu"), "w") as f:
            f.write(REGISTRY)

    def _take_lock(self):
        self._lock = open(LOCK_FILE, "a+")
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise OfficeError("another LibreOffice test session holds %s" % LOCK_FILE)
                time.sleep(0.5)

    def _refuse_foreign_office(self):
        free = wait_until(lambda: not connector_module.office_pids(), FOREIGN_WAIT, 0.25)
        if not free:
            raise OfficeError(
                "a LibreOffice of this user is already running (soffice.bin pids %s); "
                "the Impress tests need the user's LibreOffice to themselves"
                % connector_module.office_pids())

    def _start_display(self):
        try:
            self._xvfb = VirtualDisplay(self.width, self.height).start()
        except DisplayError as error:
            raise OfficeError(str(error))
        self.display = self._xvfb.name

    def _environment(self):
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                     "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER", "WAYLAND_DISPLAY",
                     connector_module.REEXEC_MARK):
            env.pop(name, None)
        env.update({
            "DISPLAY": self.display,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "SAL_USE_VCLPLUGIN": "gen",
            "NO_AT_BRIDGE": "1",
            SESSION_MARK: self.root,
        })
        return env

    def close(self):
        """End every process of the session, stop Xvfb, remove the files."""
        if self._closed:
            return
        self._closed = True
        self._desktop = None
        try:
            self._kill_session_processes(everything=True)
        finally:
            if self._xvfb is not None:
                self._xvfb.stop()
                self._xvfb = None
            if self.root is not None:
                shutil.rmtree(self.root, ignore_errors=True)
            if self._lock is not None:
                self._lock.close()
                self._lock = None
            try:
                atexit.unregister(self.close)
            except Exception:
                pass
            if self._previous_sigterm is not None:
                signal.signal(signal.SIGTERM, self._previous_sigterm)
                self._previous_sigterm = None

    # -- processes -------------------------------------------------------

    def session_pids(self, office_only=True):
        """Processes started with this session's environment: LibreOffice's
        (soffice.bin, oosplash) or, with office_only False, all of them."""
        found = []
        if not self.root:
            return found
        uid = os.getuid()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            pid = int(entry)
            try:
                if os.stat("/proc/" + entry).st_uid != uid:
                    continue
            except OSError:
                continue
            name, state = _command_name(pid)
            if name is None or state in ("Z", "X"):
                continue
            if office_only and name not in ("soffice.bin", "oosplash", "soffice"):
                continue
            mark = _environment_of(pid).get(SESSION_MARK)
            if mark is not None and mark == self.root:
                found.append(pid)
        return found

    def office_pids(self):
        """soffice.bin processes of this session."""
        return [pid for pid in self.session_pids() if _command_name(pid)[0] == "soffice.bin"]

    def running(self):
        return bool(self.office_pids())

    def _reap_launchers(self):
        for launcher in self._launchers:
            try:
                launcher.wait(0)
            except subprocess.TimeoutExpired:
                pass
        self._launchers = [l for l in self._launchers if l.returncode is None]

    def _kill_session_processes(self, everything=False):
        self._desktop = None
        for _ in range(3):
            pids = self.session_pids(office_only=not everything)
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            wait_until(lambda: not self.session_pids(office_only=not everything), 5, 0.05)
        for launcher in self._launchers:
            try:
                os.killpg(launcher.pid, signal.SIGKILL)
            except OSError:
                pass
            launcher.wait()
        self._launchers = []
        # A killed LibreOffice leaves lock files behind that would make the
        # next start ask whether to open the document read-only.
        if self.docs is not None:
            for name in os.listdir(self.docs):
                if name.startswith(".~lock."):
                    os.unlink(os.path.join(self.docs, name))

    def kill(self):
        """Kill this session's LibreOffice at once, as a crash would."""
        self._kill_session_processes()
        wait_until(lambda: not self.running(), GONE_WAIT, 0.05, "LibreOffice to end")

    def wait_gone(self, seconds=GONE_WAIT):
        """Wait until this session's LibreOffice has ended (after a QUIT)."""
        wait_until(lambda: not self.running(), seconds, 0.1, "LibreOffice to end")
        self._desktop = None
        self._reap_launchers()

    def wait_running(self, seconds=START_WAIT):
        """Wait until a LibreOffice of this session runs and its UNO pipe
        answers (after the connector's BOOT)."""
        wait_until(self.running, seconds, 0.1, "LibreOffice to run")
        self.connect(seconds)

    # -- starting LibreOffice ---------------------------------------------

    def copy(self, source=SAMPLE, name=None):
        """Copy a document into the session; returns the copy's path."""
        target = os.path.join(self.docs, name or os.path.basename(source))
        shutil.copyfile(source, target)
        return target

    def start(self, document=None, accept=True, profile=None, seconds=START_WAIT, wait=True):
        """Start LibreOffice Impress on the session's display, with the
        document when one is given, and wait until it is ready: with `accept`
        until the UNO pipe answers and the document is loaded, without it
        (the pipe stays closed) until the document's window is shown.  With
        `wait` false it returns as soon as the launcher runs, long before
        LibreOffice answers.  `profile` names a directory inside the session
        to use as profile through -env:UserInstallation instead of the one in
        the session's HOME."""
        if self.running():
            raise OfficeError("LibreOffice of this session is already running")
        if wait and not accept and document is None:
            raise OfficeError("start without the pipe needs a document to wait for")
        self._reap_launchers()
        arguments = [shutil.which("soffice", path=self.env.get("PATH")) or "soffice",
                     "--impress", "--norestore", "--nologo", "--nodefault", "--nolockcheck"]
        if profile is not None:
            self._seed_profile(profile)
            arguments.append("-env:UserInstallation=" + uno.systemPathToFileUrl(os.path.abspath(profile)))
        if accept:
            arguments.append(connector_module.accept_argument(self.pipe))
        if document is not None:
            document = os.path.abspath(document)
            lock = os.path.join(os.path.dirname(document), ".~lock." + os.path.basename(document) + "#")
            if os.path.exists(lock):
                os.unlink(lock)
            arguments.append(document)
        log = open(os.path.join(self.root, "office.log"), "ab")
        try:
            self._launchers.append(subprocess.Popen(
                arguments, env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, start_new_session=True))
        finally:
            log.close()
        if not wait:
            return
        if accept:
            self.connect(seconds)
            if document is not None:
                self.wait_loaded(document, seconds)
        else:
            title = os.path.basename(document)
            wait_until(lambda: self._window_shown(title), seconds, 0.2,
                       "the window of %s" % title)

    def _window_shown(self, title):
        result = subprocess.run(["xdotool", "search", "--name", title], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return result.returncode == 0 and result.stdout.strip() != b""

    # -- UNO ---------------------------------------------------------------

    def _resolve(self):
        if self._local is None:
            self._local = uno.getComponentContext()
        try:
            resolver = self._local.ServiceManager.createInstanceWithContext(
                "com.sun.star.bridge.UnoUrlResolver", self._local)
            remote = resolver.resolve(connector_module.uno_url(self.pipe))
            desktop = remote.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", remote)
            self._context = remote
            return desktop
        except Exception:
            return None

    def connect(self, seconds=START_WAIT):
        """Connect to this session's LibreOffice over the user's UNO pipe."""
        self._desktop = wait_until(self._resolve, seconds, 0.2, "LibreOffice's UNO pipe")
        return self._desktop

    @property
    def desktop(self):
        """The Desktop of the running LibreOffice; reconnects after a restart."""
        if self._desktop is not None:
            try:
                self._desktop.getActiveFrame()
                return self._desktop
            except Exception:
                self._desktop = None
        return self.connect(10)

    def settle(self):
        """Let LibreOffice process what calls over the bridge queued (they do
        not wake its main loop; the show would repaint only at the next
        input event)."""
        self.desktop  # connects, or reconnects after a restart
        context = self._context
        toolkit = context.ServiceManager.createInstanceWithContext("com.sun.star.awt.Toolkit", context)
        toolkit.processEventsToIdle()

    def documents(self):
        found = []
        components = self.desktop.getComponents().createEnumeration()
        while components.hasMoreElements():
            component = components.nextElement()
            if hasattr(component, "supportsService") and component.supportsService(
                    connector_module.PRESENTATION_SERVICE):
                found.append(component)
        return found

    def document(self, path=None):
        """The presentation loaded from `path`, or the first one; None if none."""
        url = uno.systemPathToFileUrl(os.path.abspath(path)) if path else None
        for component in self.documents():
            if url is None or component.getURL() == url:
                return component
        return None

    def wait_loaded(self, path, seconds=START_WAIT):
        def loaded():
            document = self.document(path)
            return document if document is not None and document.getCurrentController() is not None else None
        return wait_until(loaded, seconds, 0.2, "%s to load" % path)

    def open_document(self, path):
        """Load a document into a new window and return it."""
        return self.desktop.loadComponentFromURL(
            uno.systemPathToFileUrl(os.path.abspath(path)), "_blank", 0, ())

    def close_documents(self):
        for document in self.documents():
            presentation = document.getPresentation()
            if presentation.getController() is not None:
                presentation.end()
            document.close(True)
        wait_until(lambda: not self.documents(), SHOW_WAIT, 0.1, "the documents to close")

    def controller(self, document=None):
        """The XSlideShowController of the running show, or None."""
        documents = [document] if document is not None else self.documents()
        for candidate in documents:
            controller = candidate.getPresentation().getController()
            if controller is not None and controller.isRunning():
                return controller
        return None

    def show_running(self):
        return self.controller() is not None

    def current_slide(self):
        """The slide the show displays, counted from 1; None without a show."""
        controller = self.controller()
        return None if controller is None else controller.getCurrentSlideIndex() + 1

    def current_slide_name(self):
        """The name of the slide the show displays; None without a show."""
        controller = self.controller()
        if controller is None:
            return None
        slide = controller.getCurrentSlide()
        return None if slide is None else slide.Name

    def slide_names(self, document=None):
        pages = (document or self.document()).getDrawPages()
        return [pages.getByIndex(i).Name for i in range(pages.getCount())]

    def is_paused(self):
        controller = self.controller()
        if controller is None:
            raise OfficeError("no slide show is running")
        return bool(controller.isPaused())

    def start_show(self, document=None, slide=1):
        document = document or self.document()
        if document is None:
            raise OfficeError("no presentation is open")
        document.getPresentation().start()
        controller = wait_until(lambda: self.settle() or self.controller(document), SHOW_WAIT,
                                0.05, "the slide show to start")
        if slide != 1:
            controller.gotoSlideIndex(slide - 1)
        self.settle()
        return controller

    def stop_show(self):
        for document in self.documents():
            if document.getPresentation().getController() is not None:
                document.getPresentation().end()
        wait_until(lambda: self.settle() or not self.show_running(), SHOW_WAIT, 0.05,
                   "the slide show to end")

    def select_slide(self, number, document=None):
        """Make slide `number` (from 1) the current one of the edit view."""
        document = document or self.document()
        document.getCurrentController().setCurrentPage(document.getDrawPages().getByIndex(number - 1))
        self.settle()

    def edit_slide(self, document=None):
        document = document or self.document()
        return document.getCurrentController().getCurrentPage().Number

    # -- the screen ----------------------------------------------------------

    def screenshot(self):
        """The whole display as raw RGB bytes (width * height * 3)."""
        result = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "rgb:-"],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=60)
        if result.returncode != 0:
            raise OfficeError("screenshot failed: " + result.stderr.decode(errors="replace"))
        return result.stdout

    def stable_screen(self, seconds=10, step=0.1, repeats=3):
        """A screenshot taken once the screen has stopped changing: the same
        picture `repeats` times in a row."""
        shots = [self.screenshot()]
        deadline = time.monotonic() + seconds
        while len(shots) < repeats or any(shot != shots[-1] for shot in shots[-repeats:]):
            if time.monotonic() >= deadline:
                raise OfficeError("the screen did not settle within %.0f s" % seconds)
            time.sleep(step)
            shots.append(self.screenshot())
            shots = shots[-repeats:]
        return shots[-1]

    @staticmethod
    def is_black(screen):
        return screen.count(0) == len(screen)

    def save_screenshot(self, path):
        subprocess.run(["import", "-silent", "-window", "root", path], env=self.env, check=True,
                       timeout=60)


class Connector:
    """The Impress connector run as the program runs it: a child process with
    pipes for its standard input and output; standard error is inherited
    unless `stderr` says otherwise (subprocess.PIPE: read it after finish())."""

    def __init__(self, env=None, cwd=None, python=PYTHON, script=CONNECTOR, timeout=120, stderr=None):
        self.timeout = timeout
        self._buffer = b""
        self.process = subprocess.Popen([python, str(script)], env=env, cwd=cwd,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, line):
        """Write one line (a line feed is added) to the connector."""
        self.process.stdin.write(line.encode("utf-8") + b"\n")
        self.process.stdin.flush()

    def _read(self, seconds):
        """Read what the connector writes next; b"" at the end of its output."""
        if not select.select([self.process.stdout], [], [], seconds)[0]:
            raise OfficeError("the connector gave no answer within %.0f s" % self.timeout)
        return os.read(self.process.stdout.fileno(), 65536)

    def read_line(self):
        """The next answer line (bytes, with its line feed); what there is
        when the output ends first."""
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self._buffer:
            chunk = self._read(max(deadline - time.monotonic(), 0))
            if not chunk:
                line, self._buffer = self._buffer, b""
                return line
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line + b"\n"

    def request(self, command, wrap=True):
        """Send one request and return the answer line as text without its
        line feed; "" when the connector ended without answering."""
        self.send('{"command":"%s"}' % command if wrap else command)
        return self.read_line().decode("ascii").rstrip("\n")

    def ask(self, command, wrap=True):
        """Send a request and return the parsed answer object."""
        line = self.request(command, wrap)
        if not line:
            raise OfficeError("the connector ended without answering %r" % command)
        return json.loads(line)

    def finish(self, seconds=30):
        """Close the connector's input, wait for it to end and return (exit
        code, whatever it still wrote to its standard output)."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        rest, self._buffer = self._buffer, b""
        deadline = time.monotonic() + seconds
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise OfficeError("the connector's standard output stayed open")
            chunk = self._read(remaining)
            if not chunk:
                break
            rest += chunk
        try:
            code = self.process.wait(max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            raise OfficeError("the connector did not end at the end of its input")
        return code, rest

    def close(self, seconds=30):
        """End the connector through the end of its input, as the program
        does; kill it if it does not end."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is None:
                continue
            try:
                stream.close()
            except OSError:
                pass
        return self.process.returncode
