#!/usr/bin/env python3
"""The Windows installer that scripts/package-windows makes,
build-windows/kesta-slide-controller-<version>-x64.msi.

    installer_test.py tables SOURCE_FOLDER BUILD_FOLDER VERSION
    installer_test.py wine SOURCE_FOLDER BUILD_FOLDER VERSION

`tables` reads the package back with msiinfo: the product's name, version and
publisher, the icon Add or Remove Programs shows, the major-upgrade rows, and
the firewall actions (their netsh command lines, that they run deferred and
not impersonated, their conditions and their places in the sequence); and
checks that scripts/package-windows refuses bad arguments.

`wine` installs it with msiexec in a fresh Wine prefix of its own,
build-windows/installer-wine-prefix (its wineserver started first and stopped
at the end): the files, the Start-menu shortcut and the uninstall entry are
where they belong; the installed program drives the stand-in PowerPoint
through one GET /next; a newer build installed over it (made here with
scripts/package-windows --version) leaves one copy and one entry; msiexec /x
removes files, shortcut and entry. Wine has no firewall, so whether the rule
appears only Windows can show. Needs DISPLAY set to a virtual display
(scripts/test-windows).
"""

import os
import pathlib
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "program"))
from desktop import x_environment  # noqa: E402
import powerpoint  # noqa: E402
import wine_prefix  # noqa: E402
from powerpoint import StandIn, deck_file, wait_for, windows_path  # noqa: E402
from program_with_powerpoint_test import calls, get, position, wait_for_server  # noqa: E402

PRODUCT = "Kesta Slide Controller"
PUBLISHER = "The Kesta Slide Controller developers"
PROGRAM = "kesta-slide-controller.exe"
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
PRODUCTS = "HKLM\\Software\\Classes\\Installer\\Products"
# Custom action types (Windows Installer's CustomAction table).
EXE_NAMED_BY_PROPERTY, SET_PROPERTY = 50, 51
CONTINUE_ON_FAILURE, IN_SCRIPT, NO_IMPERSONATE = 0x40, 0x400, 0x800
SCHEDULING_BITS = 0x300


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def msi_path(build, version):
    msi = build / f"kesta-slide-controller-{version}-x64.msi"
    check(msi.is_file(), f"no {msi}: scripts/package-windows makes it (scripts/test-windows runs it)")
    return msi


def table(msi, name):
    """The rows of one table as dictionaries, read with msiinfo export."""
    text = subprocess.run(["msiinfo", "export", str(msi), name], check=True, capture_output=True, text=True,
                          timeout=60).stdout
    lines = text.split("\r\n") if "\r\n" in text else text.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def properties(msi):
    return {row["Property"]: row["Value"] for row in table(msi, "Property")}


def netsh_arguments(command):
    """A netsh command line's words: its verbs, then its name=value options."""
    words = shlex.split(command, posix=True)
    verbs = [word for word in words if "=" not in word]
    options = dict(word.split("=", 1) for word in words if "=" in word)
    check(len(options) == len([word for word in words if "=" in word]), f"an option repeats in {command!r}")
    return verbs, options


def check_tables(msi, version):
    props = properties(msi)
    check((props.get("ProductName"), props.get("ProductVersion"), props.get("Manufacturer")) ==
          (PRODUCT, version, PUBLISHER), f"name, version, publisher: {props}")
    check(props.get("ALLUSERS") == "1", f"not a per-machine package: ALLUSERS={props.get('ALLUSERS')!r}")
    icons = {row["Name"] for row in table(msi, "Icon")}
    check(props.get("ARPPRODUCTICON") in icons, f"ARPPRODUCTICON {props.get('ARPPRODUCTICON')!r} not in {icons}")
    print(f"{PRODUCT} {version} by {PUBLISHER}, per machine, icon {props['ARPPRODUCTICON']}")

    # A major upgrade: every older version with this UpgradeCode is found
    # and removed, a newer one stops the installation.
    rows = table(msi, "Upgrade")
    check({row["UpgradeCode"] for row in rows} == {props["UpgradeCode"]}, f"Upgrade rows {rows}")
    older = [row for row in rows if row["VersionMax"] == version and not row["VersionMin"]]
    check(len(older) == 1 and not int(older[0]["Attributes"]) & 2 and
          older[0]["ActionProperty"] in props["SecureCustomProperties"].split(";"),
          f"no row that removes older versions: {rows}")
    sequence = {row["Action"]: (int(row["Sequence"]), row["Condition"]) for row in table(msi, "InstallExecuteSequence")}
    check(sequence["InstallValidate"][0] < sequence["RemoveExistingProducts"][0] < sequence["InstallInitialize"][0],
          "RemoveExistingProducts is not between InstallValidate and InstallInitialize: the old copy must go "
          "before the new one is installed")
    print(f"major upgrade of {props['UpgradeCode']}, older copy removed first")

    actions = {row["Action"]: row for row in table(msi, "CustomAction")}
    deferred = {name: row for name, row in actions.items() if int(row["Type"]) & IN_SCRIPT}
    check(len(deferred) == 2, f"expected the two firewall actions in the script, found {list(deferred)}")
    by_verb = {}
    for name, row in deferred.items():
        kind = int(row["Type"])
        check(kind & 0x3f == EXE_NAMED_BY_PROPERTY and kind & NO_IMPERSONATE and not kind & SCHEDULING_BITS,
              f"{name}: type {kind} is not a deferred, not impersonated program run")
        check(kind & CONTINUE_ON_FAILURE, f"{name}: a failing netsh would stop the installation")
        setters = [other for other in actions.values()
                   if int(other["Type"]) & 0x3f == SET_PROPERTY and other["Source"] == row["Source"]]
        check([setter["Target"] for setter in setters] == ["[System64Folder]netsh.exe"],
              f"{name} runs the program named by {row['Source']}, set by {setters}")
        check(sequence[setters[0]["Action"]][0] < sequence["InstallInitialize"][0],
              f"{row['Source']} is set after the installation script starts")
        verbs, options = netsh_arguments(row["Target"])
        check(len(verbs) == 4 and verbs[:2] == ["advfirewall", "firewall"] and verbs[3] == "rule",
              f"{name} runs netsh {row['Target']!r}")
        by_verb[verbs[2]] = (name, options)
    check(set(by_verb) == {"add", "delete"}, f"expected an add rule and a delete rule, found {list(by_verb)}")
    program = f"[INSTALLDIR]{PROGRAM}"
    add_name, add = by_verb["add"]
    check(add == {"name": PRODUCT, "dir": "in", "action": "allow", "program": program, "protocol": "TCP",
                  "profile": add.get("profile"), "enable": "yes"},
          f"add rule options {add}")
    check(sorted(add["profile"].split(",")) == ["domain", "private"], f"profiles {add['profile']}")
    delete_name, delete = by_verb["delete"]
    check(delete == {"name": PRODUCT, "dir": "in", "program": program}, f"delete rule options {delete}")
    install_files, remove_files = sequence["InstallFiles"][0], sequence["RemoveFiles"][0]
    check(sequence[add_name] == (sequence[add_name][0], "NOT Installed") and
          install_files < sequence[add_name][0] < sequence["InstallFinalize"][0],
          f"{add_name} must run once the files are in, on install only: {sequence[add_name]}")
    check(sequence[delete_name] == (sequence[delete_name][0], 'REMOVE="ALL"') and
          sequence["InstallInitialize"][0] < sequence[delete_name][0] < remove_files,
          f"{delete_name} must run before the files go, on uninstall only: {sequence[delete_name]}")
    print(f"firewall: {add_name} on install ({add}), {delete_name} on uninstall ({delete}), "
          "deferred, as the system, netsh from System64Folder")


def check_refused_arguments(source):
    """scripts/package-windows refuses what it cannot package, before it
    touches the installer already in the folder."""
    cases = [(["--version", "1.2"], "the version must be MAJOR.MINOR.PATCH"),
             (["--version", "256.0.0"], "MAJOR and MINOR up to 255"),
             (["--version", "1.0.65536"], "PATCH up to 65535"),
             (["--version", "1.0.0-beta"], "the version must be MAJOR.MINOR.PATCH"),
             (["--version"], "--version needs a value"),
             (["--into"], "--into needs a folder"),
             (["--zip-only"], "unknown argument: --zip-only")]
    with tempfile.TemporaryDirectory() as folder:
        kept = pathlib.Path(folder) / "kesta-slide-controller-1.0.0-x64.msi"
        kept.write_bytes(b"an installer made before")
        for arguments, reason in cases:
            answer = subprocess.run([str(source / "scripts" / "package-windows"), "--into", folder, *arguments],
                                    capture_output=True, text=True, timeout=60,
                                    env=dict(os.environ, KESTA_SETUP_DONE="1"))
            check(answer.returncode == 2 and reason in answer.stderr and "usage:" in answer.stderr,
                  f"package-windows {arguments}: status {answer.returncode}, {answer.stderr!r}")
            check(kept.read_bytes() == b"an installer made before", f"package-windows {arguments} touched {kept}")
    print(f"package-windows refused {len(cases)} bad arguments and kept the installer there")


class Prefix:
    """A fresh Wine prefix of the test's own, with its wineserver."""

    def __init__(self, folder, build):
        self.folder = folder
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        os.environ["WINEPREFIX"] = str(folder)
        os.environ["WINEDEBUG"] = "-all"
        # No Mono or Gecko prompts; no menu entries of the Unix desktop for
        # the shortcuts the installer makes.
        os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
        wine_prefix.make()
        powerpoint.install(build)

    def run(self, *arguments):
        # No pipes: a Wine service that this starts would hold them open.
        return subprocess.run(["wine", *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=300).returncode

    def drive_c(self):
        return self.folder / "drive_c"

    def unix_path(self, windows):
        check(windows[:3].upper() == "C:\\", f"{windows!r} is not on drive C:")
        return self.drive_c().joinpath(*windows[3:].rstrip("\\").split("\\"))

    def registry(self, key):
        """{subkey: {value name: data}} of a key and everything below it."""
        answer = subprocess.run(["wine", "reg", "query", key, "/s"], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=120)
        keys, current = {}, None
        for line in answer.stdout.splitlines():
            if line.startswith("HKEY_"):
                current = keys.setdefault(line.split("\\", 1)[1], {})
            elif line.startswith("    ") and current is not None:
                parts = line.strip().split("    ", 2)
                current[parts[0]] = parts[2] if len(parts) == 3 else ""
        return keys

    def stop(self):
        subprocess.run(["wineserver", "-k"], timeout=60)


def packed_guid(guid):
    """A product code as Windows Installer writes it in its own keys."""
    hexes = guid.strip("{}").replace("-", "")
    return hexes[:8][::-1] + hexes[8:12][::-1] + hexes[12:16][::-1] + "".join(
        hexes[i + 1] + hexes[i] for i in range(16, 32, 2))


def shell_link(path):
    """The target, working folder and icon of a .lnk file (the shell link
    format: a header, an optional item list, the link information with the
    target's local path, then counted strings)."""
    data = path.read_bytes()
    check(data[:4] == b"L\0\0\0", f"{path} is not a shell link")
    flags, = struct.unpack_from("<I", data, 0x14)
    offset = 0x4C
    if flags & 0x1:
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    target = None
    if flags & 0x2:
        size, _, info_flags, _, local_base = struct.unpack_from("<IIIII", data, offset)
        if info_flags & 0x1:
            start = offset + local_base
            target = data[start:data.index(b"\0", start)].decode("latin-1")
        offset += size
    strings = {}
    for bit, name in [(0x4, "description"), (0x8, "relative path"), (0x10, "working folder"),
                      (0x20, "arguments"), (0x40, "icon")]:
        if flags & bit:
            count, = struct.unpack_from("<H", data, offset)
            # Wine counts the terminating NUL too.
            strings[name] = data[offset + 2:offset + 2 + 2 * count].decode("utf-16-le").rstrip("\0")
            offset += 2 + 2 * count
    return target, strings


def install_log(prefix, msi, option, log):
    status = prefix.run("msiexec", option, windows_path(msi), "/qn", "/l*v", windows_path(log))
    text = log.read_bytes().decode("utf-16" if log.read_bytes()[:2] == b"\xff\xfe" else "utf-8", errors="replace")
    check(status == 0, f"msiexec {option} {msi.name} ended with {status}; its log:\n{text}")
    return text


def logged_property(log, name):
    prefix = f"Property(S): {name} = "
    values = [line[len(prefix):] for line in log.splitlines() if line.startswith(prefix)]
    check(values, f"the installer's log does not say {name}")
    return values[-1]


def entries(prefix):
    return {key.rsplit("\\", 1)[1]: values for key, values in prefix.registry(UNINSTALL).items()
            if values.get("DisplayName") == PRODUCT}


def check_installed(prefix, msi, version, staging, log, icon):
    """One copy of `version`, the one `msi` carries: its files, shortcut,
    uninstall entry and product registration."""
    code = properties(msi)["ProductCode"]
    folder = logged_property(log, "INSTALLDIR")
    check(folder.lower() == logged_property(log, "ProgramFiles64Folder").lower() + PRODUCT.lower() + "\\",
          f"installed to {folder}")
    installed = prefix.unix_path(folder)
    expected = sorted(path.relative_to(staging) for path in staging.rglob("*") if path.is_file())
    found = sorted(path.relative_to(installed) for path in installed.rglob("*") if path.is_file())
    check(found == expected, f"{folder} holds {found}, not {expected}")
    for name in expected:
        check((installed / name).read_bytes() == (staging / name).read_bytes(), f"{name} differs from the package's")
    check([path.name for path in installed.parent.iterdir() if path.name.lower().startswith("kesta")] ==
          [installed.name], f"Program Files holds {sorted(installed.parent.iterdir())}")

    menu = prefix.unix_path(logged_property(log, "ProgramMenuFolder"))
    links = sorted(path.name for path in menu.rglob("*.lnk") if "kesta" in path.name.lower())
    check(links == [f"{PRODUCT}.lnk"], f"Start-menu shortcuts: {links}")
    target, strings = shell_link(menu / links[0])
    check(target.lower() == folder.lower() + PROGRAM, f"the shortcut starts {target!r}")
    check(strings.get("working folder", "").lower() == folder.lower(), f"the shortcut's working folder: {strings}")

    found_entries = entries(prefix)
    check(list(found_entries) == [code], f"uninstall entries {list(found_entries)}, expected only {code}")
    entry = found_entries[code]
    check((entry.get("DisplayVersion"), entry.get("Publisher")) == (version, PUBLISHER), f"uninstall entry {entry}")
    product = next((values for key, values in prefix.registry(f"{PRODUCTS}\\{packed_guid(code)}").items()
                    if key.endswith(packed_guid(code))), {})
    check(product.get("ProductName") == PRODUCT, f"product registration {product}")
    # The icon Add or Remove Programs shows, and the shortcut's.
    for where, path in [("Add or Remove Programs", product.get("ProductIcon", "")),
                        ("the shortcut", strings.get("icon", ""))]:
        check(path and prefix.unix_path(path).is_file() and prefix.unix_path(path).read_bytes() == icon.read_bytes(),
              f"the icon of {where}, {path!r}, is not the program's")
    print(f"{version}: {len(found)} files in {folder}, shortcut {menu.name}\\{links[0]} -> {target}, "
          f"uninstall entry {code} with version, publisher and icon")
    return code, folder, menu / links[0]


def check_program(installed_folder):
    """The installed program, started from where it was installed, with one
    GET /next."""
    deck = {"slides": [{"shapes": [["title", "One"]]}, {"shapes": [["title", "Two"]]}]}
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        stand_in = StandIn(folder / "channel", deck_file(folder / "talk.pptx", deck))
        process = subprocess.Popen(["wine", installed_folder + PROGRAM], cwd=folder,
                                   env=x_environment(os.environ["DISPLAY"]), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: position(stand_in) == 1, "the installed program starting the show", 120)
            wait_for_server()
            done = len(calls(stand_in))
            status, body = get("/next")
            check((status, body) == (200, ""), f"/next answered {status} {body!r}")
            check(position(stand_in) == 2 and calls(stand_in)[done:] == ["View.Next()"],
                  f"/next left the show on {position(stand_in)} after {calls(stand_in)[done:]}")
            print("the installed program started the show and GET /next moved it to slide 2")
        finally:
            process.terminate()
            process.wait(timeout=60)
            stand_in.stop()


def run_wine(source, build, version):
    msi = msi_path(build, version)
    icon = build / "resources" / "kesta-slide-controller.ico"
    work = build / "installer-test"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    # The newer build: the same program under the next version.
    major, minor, patch = (int(part) for part in version.split("."))
    newer_version = f"{major}.{minor}.{patch + 1}"
    subprocess.run([str(source / "scripts" / "package-windows"), "--version", newer_version, "--into", str(work)],
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, KESTA_SETUP_DONE="1"), timeout=300)
    newer = msi_path(work, newer_version)
    staging = build / "package" / "kesta-slide-controller"

    prefix = Prefix(build / "installer-wine-prefix", build)
    try:
        log = install_log(prefix, msi, "/i", work / "install.log")
        code, folder, link = check_installed(prefix, msi, version, staging, log, icon)
        check_program(folder)

        log = install_log(prefix, newer, "/i", work / "upgrade.log")
        newer_code, folder, link = check_installed(prefix, newer, newer_version, work / "package" /
                                                      "kesta-slide-controller", log, icon)
        check(newer_code != code, "the newer build has the same product code")
        print(f"{newer_version} over {version}: one copy, one entry")

        install_log(prefix, newer, "/x", work / "uninstall.log")
        installed = prefix.unix_path(folder)
        check(not installed.exists(), f"{installed} is still there: {sorted(installed.rglob('*'))}")
        check(not link.exists(), f"the shortcut {link} is still there")
        check(not entries(prefix), f"uninstall entries left: {entries(prefix)}")
        check(not prefix.registry(f"{PRODUCTS}\\{packed_guid(newer_code)}"), "the product registration is left")
        print("msiexec /x removed the files, the shortcut and the entry")
    finally:
        prefix.stop()
    shutil.rmtree(prefix.folder, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] not in ("tables", "wine"):
        sys.exit("usage: installer_test.py tables|wine SOURCE_FOLDER BUILD_FOLDER VERSION")
    source_folder, build_folder, version_ = pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]).resolve(), sys.argv[4]
    if sys.argv[1] == "tables":
        check_tables(msi_path(build_folder, version_), version_)
        check_refused_arguments(source_folder)
    else:
        run_wine(source_folder, build_folder, version_)
