"""PowerPoint's road under Wine for the tests: the test script host in place
of cscript.exe, the stand-in PowerPoint (POWERPNT.EXE, "PowerPoint.Application")
and the stored connector started as the program starts it.

    powerpoint.py install BUILD_FOLDER

puts the script host and the stand-in into the Wine prefix of WINEPREFIX
(whose wineserver runs): cscript.exe into system32, with Wine told to prefer
it over its builtin one, and POWERPNT.EXE under Program Files, registered as a
local automation server. scripts/test-windows does this once per run.
"""

import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time

from wine_prefix import wine

APPLICATION_CLASS = "{91493441-5A91-11CF-8700-00AA0060263B}"
SCRIPT_HOST_SETTINGS = "Software\\Microsoft\\Windows Script Host\\Settings"
# What the Windows Script Host writes when an administrator has disabled it.
SCRIPT_HOST_REFUSAL = "Windows Script Host access is disabled on this machine. Contact your administrator for details."
STAND_IN = "C:\\Program Files\\Microsoft Office\\Office14\\POWERPNT.EXE"
CASES = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "windows_connector_cases.json"


def windows_path(path):
    """The path as Wine's programs see it: drive Z: is the Unix root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def prefix():
    return pathlib.Path(os.environ["WINEPREFIX"])


def install(build):
    build = pathlib.Path(build)
    shutil.copyfile(build / "tests" / "cscript.exe", prefix() / "drive_c" / "windows" / "system32" / "cscript.exe")
    office = prefix() / "drive_c" / "Program Files" / "Microsoft Office" / "Office14"
    office.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(build / "tests" / "POWERPNT.exe", office / "POWERPNT.EXE")
    wine("reg", "add", "HKCU\\Software\\Wine\\DllOverrides", "/v", "cscript.exe", "/d", "native", "/f")
    wine("reg", "add", "HKCR\\PowerPoint.Application\\CLSID", "/ve", "/d", APPLICATION_CLASS, "/f")
    wine("reg", "add", f"HKCR\\CLSID\\{APPLICATION_CLASS}\\LocalServer32", "/ve", "/d", STAND_IN, "/f")


class ScriptHostSetting:
    """While it lasts, value Enabled of the script host's Settings under
    `root` (HKLM or HKCU) is `value`, as a number or as text: "0" is how an
    administrator disables the host. No other test that runs the script host
    may run meanwhile."""

    def __init__(self, root="HKCU", kind="REG_DWORD", value="0"):
        self.key = f"{root}\\{SCRIPT_HOST_SETTINGS}"
        self.kind = kind
        self.value = value
        self.present = False

    def __enter__(self):
        wine("reg", "add", self.key, "/v", "Enabled", "/t", self.kind, "/d", self.value, "/f")
        self.present = True
        return self

    def __exit__(self, *_):
        self.remove()

    def remove(self):
        """Removes the value again, before the end if the test wants."""
        if self.present:
            wine("reg", "delete", self.key, "/v", "Enabled", "/f")
            self.present = False


def wait_for(condition, what, seconds=60):
    """Polls `condition` until it gives something true, within a bound."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(0.02)


class StandIn:
    """A running stand-in PowerPoint and its channel: its state as it reports
    it, new worlds for it, the switch that makes its next call hang, and busy
    spells."""

    def __init__(self, channel, deck=None):
        self.channel = pathlib.Path(channel)
        self.channel.mkdir(parents=True, exist_ok=True)
        for leftover in ("state.json", "world.json", "hang", "busy", "quit", "enable-editing", "present"):
            (self.channel / leftover).unlink(missing_ok=True)
        arguments = ["wine", STAND_IN, "/channel:" + windows_path(self.channel)]
        if deck is not None:
            arguments.append(windows_path(deck))
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.worlds = 0
        self.spells = 0
        # The state appears once the automation object is registered.
        wait_for(lambda: self.state() is not None or self.process.poll() is not None, "the stand-in's first state")
        if self.process.poll() is not None:
            raise AssertionError(f"the stand-in PowerPoint ended at start with status {self.process.returncode}")

    def state(self):
        try:
            return json.loads((self.channel / "state.json").read_text(encoding="utf-8"))
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def load(self, world):
        """Replaces everything PowerPoint holds by `world` and waits until it
        has taken it."""
        self.worlds += 1
        world = dict(world, id=self.worlds)
        temporary = self.channel / "world.json.new"
        temporary.write_text(json.dumps(world), encoding="utf-8")
        os.replace(temporary, self.channel / "world.json")
        def taken():
            state = self.state()
            if state and state.get("refused world"):
                raise AssertionError(f"the stand-in refused the world: {state['refused world']}")
            return state if state and state.get("world") == self.worlds else None
        return wait_for(taken, "the stand-in's new world")

    def hang(self):
        (self.channel / "hang").touch()

    def resume(self):
        (self.channel / "hang").unlink(missing_ok=True)

    def busy(self, spell):
        """Starts a busy spell: {"from": member or None, "rejections": n or
        None}, None being until free()."""
        self.spells += 1
        temporary = self.channel / "busy.new"
        temporary.write_text(json.dumps(dict(spell, id=self.spells)), encoding="utf-8")
        os.replace(temporary, self.channel / "busy")

    def free(self):
        (self.channel / "busy").unlink(missing_ok=True)

    def enable_editing(self):
        """The user chooses Enable Editing on the deck in Protected View; waits
        until it is the active presentation."""
        before = len(self.state()["protected view"])
        (self.channel / "enable-editing").touch()
        wait_for(lambda: len(self.state()["protected view"]) == before - 1, "the deck leaving Protected View")

    def present(self):
        """The user starts the slide show of the active presentation (F5);
        waits until it runs."""
        (self.channel / "present").touch()
        wait_for(lambda: self.state()["shows"], "the slide show the user started")

    def running(self):
        return self.process.poll() is None

    def wait_ended(self, seconds=60):
        return self.process.wait(timeout=seconds)

    def stop(self):
        """Closes PowerPoint as a user does. Killed instead, it would stay
        registered with Wine's COM, which would then hand its dead object to
        the next stand-in's clients."""
        self.resume()
        self.free()
        if self.running():
            (self.channel / "quit").touch()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("the stand-in PowerPoint did not close")


class Engine:
    """The stored connector started as the program starts it (through
    connector_relay.exe), spoken to line by line."""

    def __init__(self, relay, cwd, environment=None):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["wine", str(relay)], cwd=cwd, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors,
                                        env=None if environment is None else {**os.environ, **environment})
        self.pending = b""

    def write(self, line):
        try:
            self.process.stdin.write(line.encode("utf-8") + b"\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            status = self.process.wait(timeout=60)
            raise AssertionError(f"the connector ended before it read {line!r}, with status {status}:\n"
                                 f"{self.standard_error()}") from None

    def read_more(self, deadline, waiting_for):
        """Adds what the connector writes next to the pending output; False
        at its end."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{waiting_for}; got {self.pending!r}")
        ready, _, _ = select.select([self.process.stdout], [], [], left)
        if not ready:
            return True
        chunk = os.read(self.process.stdout.fileno(), 65536)
        self.pending += chunk
        return bool(chunk)

    def read_line(self, seconds=60):
        """The next answer line without its LF, or None at the end."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            if not self.read_more(deadline, f"no answer line within {seconds} s"):
                return None
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8")

    def ask(self, line):
        self.write(line)
        return self.read_line()

    def finish(self, seconds=60):
        """Ends the input; gives the remaining output and the exit status.
        A connector that never sees its input end fails within `seconds`
        rather than holding up the whole suite."""
        self.process.stdin.close()
        deadline = time.monotonic() + seconds
        try:
            while self.read_more(deadline, f"the connector's output did not end within {seconds} s of its input's end"):
                pass
        except AssertionError:
            self.process.kill()
            raise
        rest, self.pending = self.pending, b""
        status = self.process.wait(timeout=max(deadline - time.monotonic(), 1))
        return rest.decode("utf-8"), status

    def standard_error(self):
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", errors="replace")


def deck_file(path, deck):
    pathlib.Path(path).write_text(json.dumps(deck), encoding="utf-8")
    return pathlib.Path(path)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "install":
        sys.exit("usage: powerpoint.py install BUILD_FOLDER")
    install(sys.argv[2])
