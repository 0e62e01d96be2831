#!/usr/bin/env python3
"""The addresses a phone should type, on real networks made in network
namespaces: a veth pair stands for the room's Wi-Fi, a namespace at its far
end for a phone. In the laptop's namespace the address host runs the remote
control (the server loop in front of the fake connector) with the address
watch the window reads; the phone sends GET /next to the address the "Local
IP:" row shows and must get 200.

    address_namespaces_test.py ADDRESS_HOST

Needs root (ip netns, veth, tun, bridges); all traffic stays inside the
namespaces. Where the kernel refuses namespaces, the test is skipped (exit
status 77) and says why. Prints each case's row, list and the phone's answer.
"""

import os
import subprocess
import sys
import time

SKIPPED = 77
PORT = 3002  # nothing else listens inside a namespace of its own
WATCH_MILLISECONDS = 100
WAIT_SECONDS = 20
UNABLE = "Unable to determine IP"
VPN_NOTE = "VPN: phones on your Wi-Fi cannot use this"
SWITCH_NOTE = "Virtual switch: for VMs and containers, not phones"
HOST_NAME = "kesta-laptop"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def ip(*arguments):
    done = subprocess.run(["ip", *arguments], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"ip {' '.join(arguments)}: {done.stderr.strip()}")


class Network:
    """Namespaces made for one case, deleted with everything in them."""

    def __init__(self, case):
        self.prefix = f"kesta-{os.getpid()}-{case}"
        self.made = []
        self.made_etc_netns = False

    def namespace(self, role):
        name = f"{self.prefix}-{role}"
        ip("netns", "add", name)
        self.made.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def link(self, laptop, laptop_side, laptop_address, phone, phone_address):
        """A veth pair from the laptop to a phone, each end with its address."""
        ip("link", "add", laptop_side, "netns", laptop, "type", "veth", "peer", "name", "eth0", "netns", phone)
        ip("-n", laptop, "addr", "add", laptop_address, "dev", laptop_side)
        ip("-n", laptop, "link", "set", laptop_side, "up")
        ip("-n", phone, "addr", "add", phone_address, "dev", "eth0")
        ip("-n", phone, "link", "set", "eth0", "up")

    def names(self, namespace, entries):
        """/etc/hosts as `ip netns exec` shows it inside `namespace`: here,
        what multicast DNS would answer on a real LAN."""
        folder = f"/etc/netns/{namespace}"
        self.made_etc_netns = self.made_etc_netns or not os.path.isdir("/etc/netns")
        os.makedirs(folder, exist_ok=True)
        with open(f"{folder}/hosts", "w") as hosts:
            hosts.write("127.0.0.1 localhost\n" + "".join(f"{address} {name}\n" for address, name in entries))

    def close(self):
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
            folder = f"/etc/netns/{name}"
            if os.path.isdir(folder):
                for entry in os.listdir(folder):
                    os.remove(os.path.join(folder, entry))
                os.rmdir(folder)
        if self.made_etc_netns and not os.listdir("/etc/netns"):
            os.rmdir("/etc/netns")


def vpn(laptop):
    """A full-tunnel VPN as OpenVPN sets one up: a TUN device whose two
    half-default routes outrank the LAN's default route."""
    ip("-n", laptop, "tuntap", "add", "dev", "tun0", "mode", "tun")
    ip("-n", laptop, "addr", "add", "10.8.0.2/24", "dev", "tun0")
    ip("-n", laptop, "link", "set", "tun0", "up")
    ip("-n", laptop, "route", "add", "0.0.0.0/1", "dev", "tun0")
    ip("-n", laptop, "route", "add", "128.0.0.0/1", "dev", "tun0")


def virtual_switch(laptop, name, address):
    """A bridge without ports, as Docker or Hyper-V makes for its machines."""
    ip("-n", laptop, "link", "add", name, "type", "bridge")
    ip("-n", laptop, "addr", "add", address, "dev", name)
    ip("-n", laptop, "link", "set", name, "up")


def laptop_behind_a_vpn(network, switch, switch_address):
    """A laptop with a virtual switch named `switch`, a LAN to a phone that
    holds the default route, and a full-tunnel VPN: (laptop, phone)."""
    laptop, phone = network.namespace("laptop"), network.namespace("phone")
    virtual_switch(laptop, switch, switch_address)
    network.link(laptop, "wlan0", "192.168.50.10/24", phone, "192.168.50.20/24")
    ip("-n", laptop, "route", "add", "default", "via", "192.168.50.20")
    vpn(laptop)
    return laptop, phone


class AddressHost:
    """The address host in the laptop's namespace, under a host name of its
    own; `command` is how to start it there (the program, or Wine with the
    program), followed by its arguments."""

    def __init__(self, program, laptop, command=None):
        if command is None:
            command = ["ip", "netns", "exec", laptop, "unshare", "--uts", "sh", "-c",
                       f'hostname {HOST_NAME} && exec "$0" "$@"', program]
        command = [*command, str(PORT), str(WATCH_MILLISECONDS)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def show(self):
        """(row, [(line, note or None)]) as the window would show them now."""
        self.process.stdin.write("show\n")
        self.process.stdin.flush()
        row, lines = None, []
        while True:
            text = self.process.stdout.readline()
            if not text:
                raise AssertionError(f"the address host ended: {self.process.stderr.read()}")
            word, _, rest = text.rstrip("\n").partition(" ")
            if word == "end":
                return row, lines
            if word == "row":
                row = rest
            elif word == "line":
                lines.append([rest, None])
            elif word == "note":
                lines[-1][1] = rest

    def wait_for(self, condition, what):
        """What the window shows once `condition` holds for it."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            row, lines = self.show()
            if condition(row, lines):
                return row, lines
            check(time.monotonic() < deadline, f"{what} within {WAIT_SECONDS} s; the window shows {row!r}, {lines}")
            time.sleep(0.05)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


PHONE = """
import sys, urllib.error, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=10) as answer:
        print(answer.status)
except urllib.error.HTTPError as answer:
    print(answer.code)
except OSError as failure:
    print(f"no answer: {failure}")
"""


def phone_get(phone, url):
    """What the phone gets for GET `url`: the status, or why none came."""
    done = subprocess.run(["ip", "netns", "exec", phone, sys.executable, "-c", PHONE, url], capture_output=True,
                          text=True, timeout=60)
    return done.stdout.strip() or done.stderr.strip()


def url(host):
    return f"http://{host}:{PORT}/next"


def line_of(lines, address):
    found = [line for line in lines if line[0].startswith(url(address) + " \u2014 ")]
    check(found, f"no line for {address} in {lines}")
    return found[0]


def report(case, row, lines, answers):
    print(f"--- {case}")
    print(f"row: {row}")
    for line, note in lines:
        print(f"list: {line}" + (f"  [{note}]" if note else ""))
    for address, answer in answers:
        print(f"phone: GET {url(address)} -> {answer}")


def has_row(row, lines):
    return row is not None and bool(lines) or row == UNABLE


def case_plain_lan(host_program, network):
    laptop, phone = network.namespace("laptop"), network.namespace("phone")
    network.link(laptop, "wlan0", "192.168.50.10/24", phone, "192.168.50.20/24")
    ip("-n", laptop, "route", "add", "default", "via", "192.168.50.20")
    network.names(laptop, [("192.168.50.10", f"{HOST_NAME}.local")])
    network.names(phone, [("192.168.50.10", f"{HOST_NAME}.local")])
    host = AddressHost(host_program, laptop)
    try:
        # The name is looked up in the watch's first round.
        row, lines = host.wait_for(lambda row, lines: any(f"{HOST_NAME}.local" in line for line, _ in lines),
                                   "the machine's name listed")
        check(row == "192.168.50.10", f"the row shows {row!r}, not the LAN address")
        check(lines[0] == [url("192.168.50.10") + " \u2014 wlan0", None], f"the row's address is not first: {lines}")
        check(lines[1] == [url(f"{HOST_NAME}.local") + " \u2014 wlan0, by this computer's name", None],
              f"the name does not follow its address: {lines}")
        check(lines[-1] == [url("127.0.0.1") + " \u2014 lo", "This computer only"], f"loopback is not last: {lines}")
        answers = [(row, phone_get(phone, url(row))), (f"{HOST_NAME}.local", phone_get(phone, url(f"{HOST_NAME}.local")))]
        check(all(answer == "200" for _, answer in answers), f"the phone got {answers}")
        report("plain LAN with a default route", row, lines, answers)
    finally:
        host.close()


def case_vpn(host_program, network):
    """The VPN comes up while the program runs: the list follows, the row stays."""
    laptop, phone = network.namespace("laptop"), network.namespace("phone")
    network.link(laptop, "wlan0", "192.168.50.10/24", phone, "192.168.50.20/24")
    ip("-n", laptop, "route", "add", "default", "via", "192.168.50.20")
    host = AddressHost(host_program, laptop)
    try:
        before = host.wait_for(has_row, "a row")
        check(before[0] == "192.168.50.10", f"before the VPN the row shows {before[0]!r}")
        vpn(laptop)
        row, lines = host.wait_for(lambda row, lines: any("10.8.0.2" in line for line, _ in lines),
                                   "the VPN's address listed once it came up")
        check(row == "192.168.50.10", f"behind the VPN the row shows {row!r}, not the LAN address")
        check(lines[0][0] == url("192.168.50.10") + " \u2014 wlan0", f"the LAN is not first: {lines}")
        check(line_of(lines, "10.8.0.2") == [url("10.8.0.2") + " \u2014 tun0", VPN_NOTE], f"the VPN is not marked: {lines}")
        answers = [(row, phone_get(phone, url(row))), ("10.8.0.2", phone_get(phone, url("10.8.0.2")))]
        check(answers[0][1] == "200", f"the phone got {answers}")
        check(answers[1][1] != "200", f"a phone on the Wi-Fi reached the VPN's address: {answers}")
        report("LAN plus a tun VPN holding the default route", row, lines, answers)
    finally:
        host.close()


def case_no_default_route(host_program, network):
    laptop, phone = network.namespace("laptop"), network.namespace("phone")
    network.link(laptop, "wlan0", "192.168.50.10/24", phone, "192.168.50.20/24")
    host = AddressHost(host_program, laptop)
    try:
        row, lines = host.wait_for(has_row, "a row")
        check(row == "192.168.50.10", f"without a default route the row shows {row!r}")
        answers = [(row, phone_get(phone, url(row)))]
        check(answers[0][1] == "200", f"the phone got {answers}")
        report("LAN without a default route", row, lines, answers)
        # The list follows the server to another port, and the phone with it.
        host.process.stdin.write("port 3003\n")
        row, lines = host.wait_for(lambda row, lines: lines and ":3003/" in lines[0][0], "the list on the new port")
        moved = f"http://{row}:3003/next"
        check(lines[0][0] == moved + " \u2014 wlan0", f"after the port change the list is {lines}")
        answer = phone_get(phone, moved)
        check(answer == "200", f"the phone got {answer} from {moved}")
        print(f"after the port changed to 3003: list: {lines[0][0]}; phone: GET {moved} -> {answer}")
    finally:
        host.close()


def case_container_bridge(host_program, network):
    laptop, phone = network.namespace("laptop"), network.namespace("phone")
    # The bridge comes first in the system's order, as docker0 often does.
    virtual_switch(laptop, "docker0", "172.17.0.1/16")
    network.link(laptop, "wlan0", "192.168.50.10/24", phone, "192.168.50.20/24")
    ip("-n", laptop, "route", "add", "default", "via", "192.168.50.20")
    host = AddressHost(host_program, laptop)
    try:
        row, lines = host.wait_for(lambda row, lines: any("172.17.0.1" in line for line, _ in lines), "the bridge")
        check(row == "192.168.50.10", f"beside the bridge the row shows {row!r}")
        bridge = line_of(lines, "172.17.0.1")
        check(bridge == [url("172.17.0.1") + " \u2014 docker0", SWITCH_NOTE], f"the bridge is not marked: {lines}")
        after_bridge = lines[lines.index(bridge) + 1:]
        check(all(note == "This computer only" for _, note in after_bridge), f"the bridge is not listed last: {lines}")
        answers = [(row, phone_get(phone, url(row)))]
        check(answers[0][1] == "200", f"the phone got {answers}")
        report("LAN plus a bridge without ports (docker0)", row, lines, answers)
    finally:
        host.close()


def case_two_lans(host_program, network):
    laptop = network.namespace("laptop")
    wifi_phone, cable_phone = network.namespace("phone"), network.namespace("phone2")
    network.link(laptop, "wlan0", "192.168.50.10/24", wifi_phone, "192.168.50.20/24")
    network.link(laptop, "eth1", "10.20.0.5/24", cable_phone, "10.20.0.6/24")
    ip("-n", laptop, "route", "add", "default", "via", "10.20.0.6")
    host = AddressHost(host_program, laptop)
    try:
        row, lines = host.wait_for(lambda row, lines: len(lines) >= 3, "both LANs")
        check(row == "10.20.0.5", f"the row shows {row!r}, not the LAN of the default route")
        check([line for line, _ in lines[:2]] == [url("10.20.0.5") + " \u2014 eth1", url("192.168.50.10") + " \u2014 wlan0"],
              f"the two LANs are not listed first, the row's first: {lines}")
        check(lines[0][1] is None and lines[1][1] is None, f"a LAN is marked: {lines}")
        answers = [("192.168.50.10", phone_get(wifi_phone, url("192.168.50.10"))),
                   ("10.20.0.5", phone_get(cable_phone, url("10.20.0.5")))]
        check(all(answer == "200" for _, answer in answers), f"the phones got {answers}")
        report("two LANs, a phone on each", row, lines, answers)
    finally:
        host.close()


def case_loopback_only(host_program, network):
    laptop = network.namespace("laptop")
    host = AddressHost(host_program, laptop)
    try:
        row, lines = host.wait_for(has_row, "a row")
        check(row == UNABLE, f"with loopback only the row shows {row!r}")
        check(lines == [[url("127.0.0.1") + " \u2014 lo", "This computer only"]], f"the list is {lines}")
        report("loopback only", row, lines, [])
    finally:
        host.close()


CASES = [case_plain_lan, case_vpn, case_no_default_route, case_container_bridge, case_two_lans, case_loopback_only]


def namespaces_refused():
    """Why this kernel or user cannot make the networks, or None."""
    if os.geteuid() != 0:
        return "not root: network namespaces, veth pairs and tun devices need CAP_NET_ADMIN"
    probe = Network("probe")
    try:
        probe.namespace("laptop")
        ip("-n", probe.made[0], "link", "add", "probe0", "type", "veth", "peer", "name", "probe1")
        ip("-n", probe.made[0], "tuntap", "add", "dev", "probe2", "mode", "tun")
        ip("-n", probe.made[0], "link", "add", "probe3", "type", "bridge")
    except (RuntimeError, OSError) as refused:
        return f"the kernel refuses: {refused}"
    finally:
        probe.close()
    return None


def main():
    host_program = sys.argv[1]
    refused = namespaces_refused()
    if refused:
        print(f"SKIPPED: {refused}")
        return SKIPPED
    failed = []
    for case in CASES:
        network = Network(case.__name__.removeprefix("case_").replace("_", "-")[:12])
        try:
            case(host_program, network)
        except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as failure:
            print(f"FAILED {case.__name__}: {failure}", file=sys.stderr)
            failed.append(case.__name__)
        finally:
            network.close()
    if failed:
        print(f"FAILED: {', '.join(failed)}", file=sys.stderr)
        return 1
    print("every case: the row shows an address the phone reaches, the list shows every address, each marked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
