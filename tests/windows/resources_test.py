#!/usr/bin/env python3
"""The resources of the built Windows program, read back from the .exe with
wrestool (icoutils) as Explorer reads them: the program icon in the six sizes
Windows picks from, each the project's icon at that size; the version
information with the product name and the project's version; and the
application manifest.

    resources_test.py PROGRAM.exe PROJECT_VERSION ICON_PNG
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

ICON_SIZES = [16, 24, 32, 48, 64, 256]
GROUP_ICON, VERSION, MANIFEST = 14, 16, 24
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def resource(program, kind, raw=True):
    extracted = subprocess.run(["wrestool", "-x", f"--type={kind}"] + (["--raw"] if raw else []) + [program],
                               capture_output=True, check=True, timeout=60).stdout
    check(extracted, f"no resource of type {kind} in {program}")
    return extracted


def check_icon(program, icon_png, workdir):
    group = resource(program, GROUP_ICON)
    reserved, kind, count = struct.unpack_from("<HHH", group)
    check((reserved, kind) == (0, 1), f"the icon group's header is {reserved}, {kind}")
    sizes = []
    for index in range(count):
        width, height = struct.unpack_from("<BB", group, 6 + 14 * index)
        sizes.append((width or 256, height or 256))
    check(sorted(sizes) == [(size, size) for size in ICON_SIZES], f"the icon group holds the sizes {sizes}")

    # The whole icon as a .ico file: each size is the project's icon drawn at that size.
    ico = os.path.join(workdir, "program.ico")
    with open(ico, "wb") as file:
        file.write(resource(program, GROUP_ICON, raw=False))
    for index in range(count):
        size = sizes[index][0]
        reference = os.path.join(workdir, f"reference-{size}.png")
        subprocess.run(["convert", icon_png, "-resize", f"{size}x{size}", reference], check=True, timeout=60)
        difference = image_difference(f"{ico}[{index}]", reference)
        check(difference < 0.02, f"the {size} x {size} icon differs from the project's icon by {difference}")
    print(f"icon group: {len(sizes)} sizes {sorted(size for size, _ in sizes)}, each the project's icon")


def image_difference(first, second):
    """Root mean square difference of two images' colours and alpha, 0 to 1."""
    compared = subprocess.run(["compare", "-metric", "RMSE", "-alpha", "on", first, second, "null:"],
                              capture_output=True, text=True, timeout=60)
    check(compared.returncode in (0, 1), f"compare failed: {compared.stderr}")
    return float(re.search(r"\(([0-9.e+-]+)\)", compared.stderr).group(1))


def check_version(program, version):
    info = resource(program, VERSION)
    fixed = info.find(struct.pack("<I", 0xFEEF04BD))
    check(fixed >= 0, "the version resource has no fixed file information")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", info, fixed + 8)
    numbers = tuple(int(part) for part in version.split("."))[:3]
    expected = (numbers[0] << 16 | numbers[1], numbers[2] << 16)
    check((file_ms, file_ls) == expected and (product_ms, product_ls) == expected,
          f"the fixed file and product versions are {file_ms:#x}.{file_ls:#x}, {product_ms:#x}.{product_ls:#x}")
    text = info.decode("utf-16-le", errors="replace")

    def value(key):
        found = re.search(key + r"\x00+([^\x00]*)\x00", text)
        check(found, f"the version resource has no {key}")
        return found.group(1)

    expected_strings = {
        "ProductName": "Kesta Slide Controller",
        "ProductVersion": version,
        "FileVersion": version,
        "OriginalFilename": "kesta-slide-controller.exe",
        "InternalName": "kesta-slide-controller",
    }
    for key, want in expected_strings.items():
        check(value(key) == want, f"{key} is {value(key)!r}, not {want!r}")
    check(value("FileDescription").startswith("Kesta Slide Controller"), "no file description")
    check("Kesta Slide Controller developers" in value("LegalCopyright"), "no copyright")
    print(f"version: {value('ProductName')!r} {value('ProductVersion')}, {value('FileDescription')!r}, "
          f"{value('LegalCopyright')!r}")


def check_manifest(program):
    manifest = ElementTree.fromstring(resource(program, MANIFEST))

    def every(name):
        return [element for element in manifest.iter() if element.tag.rsplit("}", 1)[-1] == name]

    levels = [element.get("level") for element in every("requestedExecutionLevel")]
    check(levels == ["asInvoker"], f"the requested execution levels are {levels}")
    awareness = [element.text.strip() for element in every("dpiAwareness")]
    check(awareness == ["PerMonitorV2, PerMonitor"], f"the DPI awareness is {awareness}")
    aware = [element.text.strip() for element in every("dpiAware")]
    check(aware == ["true/pm"], f"the older DPI awareness entry is {aware}")
    supported = {element.get("Id") for element in every("supportedOS")}
    check(supported == set(SUPPORTED_OS), f"the supported systems are {supported}")
    code_pages = [element.text.strip() for element in every("activeCodePage")]
    check(code_pages == ["UTF-8"], f"the active code page is {code_pages}")
    check(all(element.tag.startswith("{" + ASM_V3 + "}") for element in every("windowsSettings")),
          "windowsSettings outside the asm.v3 application element")
    print(f"manifest: asInvoker, {awareness[0]} (older systems: {aware[0]}), "
          f"{', '.join(SUPPORTED_OS[id] for id in sorted(supported, key=list(SUPPORTED_OS).index))}, "
          f"code page {code_pages[0]}")


def main():
    program, version, icon_png = sys.argv[1:4]
    try:
        with tempfile.TemporaryDirectory(prefix="kesta-resources-") as workdir:
            check_icon(program, icon_png, workdir)
        check_version(program, version)
        check_manifest(program)
    except (AssertionError, subprocess.SubprocessError, OSError, ElementTree.ParseError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
