#!/usr/bin/env python3
"""The Windows build's addresses, from GetAdaptersAddresses under Wine, on a
laptop whose network namespace has a LAN (a veth pair) holding a phone at
its far end, a full-tunnel VPN (a tun device, which Wine reports as "other")
and a virtual switch named as Hyper-V names its adapters: the row shows the
LAN address, the list marks the VPN and the switch, and the phone's GET /next
to the row's address answers 200.

    addresses_under_wine_test.py ADDRESS_HOST.exe PREFIX_FOLDER

Wine lists the adapters of the namespace in which its own services run, so
the test makes a prefix of its own in PREFIX_FOLDER (emptied first) with its
wineserver started inside the namespace, and stops only that server. Needs
root for the namespace; skipped with exit status 77 where the kernel refuses
namespaces, saying why.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "network"))
from address_namespaces_test import (SKIPPED, SWITCH_NOTE, VPN_NOTE, AddressHost, Network, check, has_row,  # noqa: E402
                                     laptop_behind_a_vpn, line_of, namespaces_refused, phone_get, report, url)

WINE_PREFIX_SCRIPT = Path(__file__).resolve().parent / "wine_prefix.py"


def in_namespace(laptop, prefix):
    return ["ip", "netns", "exec", laptop, "env", f"WINEPREFIX={prefix}"]


def run(program, prefix_folder):
    network = Network("wine")
    prefix = Path(prefix_folder).resolve()
    laptop = None
    try:
        # Made before Wine starts: its services keep the adapters they first saw.
        laptop, phone = laptop_behind_a_vpn(network, "vEthernet", "172.27.160.1/20")
        shutil.rmtree(prefix, ignore_errors=True)
        subprocess.run([*in_namespace(laptop, prefix), sys.executable, str(WINE_PREFIX_SCRIPT), "make"], check=True,
                       timeout=300)
        host = AddressHost(program, laptop, [*in_namespace(laptop, prefix), "wine", program])
        try:
            row, lines = host.wait_for(has_row, "a row")
            check(row == "192.168.50.10", f"behind the VPN the row shows {row!r}, not the LAN address")
            check(lines[0] == [url(row) + " \u2014 wlan0", None], f"the LAN is not first: {lines}")
            check(line_of(lines, "10.8.0.2")[1] == VPN_NOTE, f"the VPN is not marked: {lines}")
            check(line_of(lines, "172.27.160.1")[1] == SWITCH_NOTE, f"the switch is not marked: {lines}")
            answers = [(row, phone_get(phone, url(row)))]
            check(answers[0][1] == "200", f"the phone got {answers}")
            report("under Wine: LAN, a tun VPN holding the default route, a Hyper-V-named switch", row, lines,
                   answers)
        finally:
            host.close()
    finally:
        if laptop is not None and prefix.exists():
            subprocess.run([*in_namespace(laptop, prefix), "wineserver", "-k"], capture_output=True, timeout=60)
        network.close()
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    program, prefix_folder = os.path.abspath(sys.argv[1]), sys.argv[2]
    refused = namespaces_refused()
    if refused:
        print(f"SKIPPED: {refused}")
        return SKIPPED
    try:
        run(program, prefix_folder)
    except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print("the Windows build under Wine shows the LAN address and marks the VPN and the virtual switch")
    return 0


if __name__ == "__main__":
    sys.exit(main())
