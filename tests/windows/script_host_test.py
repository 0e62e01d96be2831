#!/usr/bin/env python3
"""The test script host as the prefix's cscript.exe: cscript's command line
(host options with one or two slashes in any case, the script, its own
arguments), WScript's members, a script error reported as cscript
reports it with exit status 1, WScript.CreateObject's error carrying the
creation's own HRESULT, and the refusal to run anything while an
administrator has disabled the host.

    script_host_test.py

Needs WINEPREFIX set to a prefix whose wineserver runs and into which
powerpoint.py has installed the script host.
"""

import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from powerpoint import SCRIPT_HOST_REFUSAL, ScriptHostSetting, windows_path  # noqa: E402

ECHO = r"""
var out = WScript.StdOut, args = WScript.Arguments, i, line;
out.Write(WScript.ScriptName + "|" + WScript.ScriptFullName + "|" + args.length);
for (i = 0; i < args.Count(); i++) { out.Write("|" + args.Item(i)); }
out.Write("\n");
while (!WScript.StdIn.AtEndOfStream) {
  line = WScript.StdIn.ReadLine();
  out.WriteLine("[" + line + "]" + line.length);
}
WScript.Echo("echo", 12, "\u00e9");
WScript.StdErr.WriteLine("to standard error");
try { WScript.StdIn.ReadLine(); } catch (e) { out.WriteLine("ReadLine: " + e.message); }
try { WScript.StdOut.ReadLine(); } catch (e) { out.WriteLine("StdOut.ReadLine: " + e.message); }
try { args.Item(99); } catch (e) { out.WriteLine("Item: " + e.message); }
WScript.Sleep(1);
WScript.Quit(args.length > 0 ? parseInt(args.Item(0), 10) : 0);
out.WriteLine("not reached");
"""

READ = r"""
var input = WScript.StdIn;
WScript.StdOut.Write(input.Read(3) + "|" + input.ReadLine() + "|" + input.Read(2) + "|" + input.AtEndOfStream + "\n");
"""

CREATE = r"""
var names = ["Scripting.FileSystemObject", "No.Such.Object"], i, made;
for (i = 0; i < names.length; i++) {
  try {
    made = WScript.CreateObject(names[i]);
    WScript.StdOut.WriteLine(names[i] + ": " + typeof made);
  } catch (e) {
    WScript.StdOut.WriteLine(names[i] + ": " + (e.number < 0 ? e.number + 4294967296 : e.number).toString(16) + " " + e.message);
  }
}
"""

BROKEN = "var a = 1;\r\nvar b = a + 1;\r\n  missing.call();\r\n"
UNPARSABLE = "var a = 1;\r\nvar = 2;\r\n"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def host(*arguments, stdin=b""):
    return subprocess.run(["wine", "cscript.exe", *arguments], input=stdin, capture_output=True, timeout=120)


def run(folder):
    echo = folder / "echo.js"
    echo.write_text(ECHO, encoding="ascii")
    full = windows_path(echo)
    expected_head = f"echo.js|{full}|"
    # Host options with one or two slashes, any case; after the script, one
    # slash belongs to the script, two to the host.
    for options, script_arguments, status in [
        (["/E:JScript", "/NoLogo"], ["3", "two words"], 3),
        (["//e:jscript", "//nologo"], ["0"], 0),
        (["/NOLOGO"], ["5", "/x", "//nologo"], 5),
        (["//NoLogo", "/e:JSCRIPT"], [], 0),
    ]:
        answer = host(*options, full, *script_arguments, stdin=b"first\r\nsecond\n\nlast")
        out = answer.stdout.decode("cp437")
        shown = [a for a in script_arguments if a != "//nologo"]
        head = expected_head + "|".join([str(len(shown))] + shown)
        lines = out.split("\n")
        check(lines[0] == head, f"{options} {script_arguments}: first line {lines[0]!r}, expected {head!r}")
        check(lines[1:5] == ["[first]5\r", "[second]6\r", "[]0\r", "[last]4\r"], f"lines read: {lines[1:5]!r}")
        check(lines[5:9] == ["echo 12 \u00e9\r", "ReadLine: Input past end of file\r",
                             "StdOut.ReadLine: Bad file mode\r", "Item: Subscript out of range\r"],
              f"{options}: {lines[5:]!r}")
        check("not reached" not in out, "Quit did not end the script")
        check(answer.stderr.decode("cp437") == "to standard error\r\n", f"standard error {answer.stderr!r}")
        check(answer.returncode == status, f"{options} {script_arguments}: exit status {answer.returncode}")
    print("ok - command lines, arguments, StdIn/StdOut/StdErr, Echo, Quit")

    logo = host(full, "0")
    check(logo.stdout.startswith(b"Kesta test script host\r\n\r\necho.js|"), f"banner: {logo.stdout[:60]!r}")
    print("ok - without /NoLogo the banner comes first")

    read = folder / "read.js"
    read.write_text(READ, encoding="ascii")
    answer = host("//NoLogo", windows_path(read), stdin=b"abcdef\r\nxy")
    check(answer.stdout == b"abc|def|xy|true\n", f"Read: {answer.stdout!r}")
    print("ok - Read takes characters, ReadLine the rest of the line")

    for name, text, place, message in [
        ("broken.js", BROKEN, "(3, 3)", "Microsoft JScript runtime error: 'missing' is undefined"),
        ("unparsable.js", UNPARSABLE, "(2, 5)", "Microsoft JScript compilation error: Syntax error"),
    ]:
        script = folder / name
        script.write_text(text, encoding="ascii")
        answer = host("/E:JScript", "/NoLogo", windows_path(script))
        expected = f"{windows_path(script)}{place} {message}\r\n"
        check(answer.stderr.decode("cp437") == expected,
              f"{name}: standard error {answer.stderr!r}, expected {expected!r}")
        check(answer.stdout == b"" and answer.returncode == 1, f"{name}: {answer.stdout!r}, status {answer.returncode}")
    print("ok - script errors: file(line, column) source: text on standard error, status 1")

    missing = windows_path(folder / "missing.js")
    for arguments, message in [
        (["/X", full], 'Input Error: Unknown option "/X" specified.'),
        ([missing], f'Input Error: Can not find script file "{missing}".'),
    ]:
        answer = host("//NoLogo", *arguments)
        check(answer.stderr.decode("cp437") == message + "\r\n" and answer.returncode == 1,
              f"{arguments}: {answer.stderr!r}, status {answer.returncode}")
    print("ok - an unknown option and a missing script are input errors, status 1")


def run_create_object(folder):
    script = folder / "create.js"
    script.write_text(CREATE, encoding="ascii")
    answer = host("//NoLogo", windows_path(script))
    lines = answer.stdout.decode("cp437").splitlines()
    check(lines == ["Scripting.FileSystemObject: object",
                   'No.Such.Object: 800401f3 Could not create object named "No.Such.Object".'],
          f"CreateObject: {lines!r}, standard error {answer.stderr!r}")
    print("ok - WScript.CreateObject makes an object, or fails with its name and the creation's own HRESULT")


def run_disabled(folder):
    script = folder / "runs.js"
    script.write_text('WScript.StdOut.WriteLine("ran");\n', encoding="ascii")
    refusal = (SCRIPT_HOST_REFUSAL + "\r\n").encode("ascii")
    for root, kind, value, stream in [("HKLM", "REG_DWORD", "0", "stderr"), ("HKCU", "REG_DWORD", "0", "stdout"),
                                      ("HKCU", "REG_SZ", "0", "stderr")]:
        with ScriptHostSetting(root, kind, value):
            answer = subprocess.run(["wine", "cscript.exe", "//NoLogo", windows_path(script)], capture_output=True,
                                    timeout=120, env={**os.environ, "KESTA_SCRIPT_HOST_REFUSES_ON": stream})
        written = {"stdout": answer.stdout, "stderr": answer.stderr}
        check(answer.stdout + answer.stderr == refusal and written[stream] == refusal and answer.returncode == 1,
              f"{root} {kind} {value} on {stream}: {written!r}, status {answer.returncode}")
        print(f"ok - {root} Enabled = {value} ({kind}): the refusal on {stream}, status 1, nothing run")
    with ScriptHostSetting("HKLM", "REG_DWORD", "1"):
        answer = host("//NoLogo", windows_path(script))
    check(answer.stdout == b"ran\r\n", f"Enabled = 1: {answer.stdout!r} {answer.stderr!r}")
    print("ok - Enabled = 1 runs the script")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        run(pathlib.Path(directory))
        run_create_object(pathlib.Path(directory))
        run_disabled(pathlib.Path(directory))
