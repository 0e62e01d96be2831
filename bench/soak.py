"""Soak benchmark of the remote control: mixed good traffic, slowloris and
connection churn against bench/soak_server (the program's server loop and
controller state with the instant fake connector), on 127.0.0.1 only.

Prints requests served, latency percentiles of the good traffic, and the
server's resident memory and open descriptors before the traffic, after a
warm-up and at the end, once every connection has been closed.

Run as: python3 soak.py <path of soak_server> [seconds, default 600]
"""

import http.client
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

PORT = 3014
WARM_UP = 30.0            # allocator pools and connection tables fill
QUIET = 8.0               # longer than the server's 5 s request-head and keep-alive limits
GOOD_CLIENTS = 4
SLOW_CLIENTS = 200
GOOD_PATHS = [("/next", 200), ("/previous", 200), ("/slide/3", 200), ("/first", 200), ("/last", 200),
              ("/nothing", 404), ("/slide/x", 404)]


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = []
        self.served = 0
        self.unexpected = {}
        self.cut_slowloris = 0
        self.churned = 0

    def good(self, seconds):
        with self.lock:
            self.served += 1
            self.latencies.append(seconds)

    def bad(self, what):
        with self.lock:
            self.unexpected[what] = self.unexpected.get(what, 0) + 1

    def add(self, field, count=1):
        with self.lock:
            setattr(self, field, getattr(self, field) + count)


def good_traffic(stop, tally):
    """Keep-alive clients that ask, wait for the answer and ask again."""
    while not stop.is_set():
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            for _ in range(100):
                if stop.is_set():
                    break
                path, expected = random.choice(GOOD_PATHS)
                started = time.perf_counter()
                connection.request("GET", path)
                response = connection.getresponse()
                response.read()
                if response.status == expected:
                    tally.good(time.perf_counter() - started)
                else:
                    tally.bad("status %d for %s" % (response.status, path))
        except (OSError, http.client.HTTPException) as error:
            tally.bad(type(error).__name__)
        finally:
            connection.close()


def slowloris(stop, tally):
    """Connections that send a request head one byte a second, never finishing it."""
    slow = []
    while not stop.is_set():
        while len(slow) < SLOW_CLIENTS and not stop.is_set():
            try:
                client = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                client.sendall(b"GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                slow.append(client)
            except OSError as error:
                tally.bad("slowloris connect: " + type(error).__name__)
                break
        still_open = []
        for client in slow:
            try:
                client.sendall(b"X")
                client.setblocking(False)
                try:
                    gone = client.recv(4096) == b""
                except BlockingIOError:
                    gone = False
                client.setblocking(True)
            except OSError:
                gone = True
            if gone:
                client.close()
                tally.add("cut_slowloris")
            else:
                still_open.append(client)
        slow = still_open
        stop.wait(1.0)
    for client in slow:
        client.close()


def churn(stop, tally):
    """Connections that end every way a client can end one."""
    ways = ["close at once", "reset at once", "half a request", "request, then leave", "garbage"]
    while not stop.is_set():
        way = random.choice(ways)
        try:
            client = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            if way == "reset at once":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif way == "half a request":
                client.sendall(b"GET /nex")
            elif way == "request, then leave":
                client.sendall(b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            elif way == "garbage":
                client.sendall(bytes(random.getrandbits(8) for _ in range(64)) + b"\r\n\r\n")
            client.close()
            tally.add("churned")
        except OSError as error:
            tally.bad("churn: " + type(error).__name__)
        stop.wait(0.005)


def wait_for_port(seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the soak server never listened on port %d" % PORT)


def answer_once():
    """Has the server answer one request before anything is counted: its
    reactor sets up what it keeps (descriptors included) with its first
    connection."""
    client = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    client.sendall(b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = b""
    while chunk := client.recv(4096):
        answer += chunk
    client.close()
    if not answer.startswith(b"HTTP/1.1 404"):
        raise SystemExit("the soak server did not answer: %r" % answer[:80])


def settled_descriptors(pid, seconds=10):
    """The server's descriptors once the count has stayed the same for half
    a second: the connections just closed are gone on its side too."""
    deadline = time.monotonic() + seconds
    count = descriptors(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = descriptors(pid)
        if now == count:
            return count
        count = now
    return count


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[int(fraction * (len(ordered) - 1))]


def main():
    server_path = sys.argv[1]
    duration = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0
    server = subprocess.Popen([server_path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for_port()
        answer_once()
        pid = server.pid
        before = (resident_kib(pid), settled_descriptors(pid))
        tally = Tally()
        stop = threading.Event()
        workers = [threading.Thread(target=good_traffic, args=(stop, tally)) for _ in range(GOOD_CLIENTS)]
        workers += [threading.Thread(target=slowloris, args=(stop, tally)),
                    threading.Thread(target=churn, args=(stop, tally))]
        started = time.monotonic()
        for worker in workers:
            worker.start()
        time.sleep(WARM_UP)
        warm = (resident_kib(pid), descriptors(pid))
        print("%5.0f s  RSS %d KiB, %d descriptors (under load)" % (time.monotonic() - started, *warm), flush=True)
        while time.monotonic() - started < duration:
            time.sleep(min(60.0, duration - (time.monotonic() - started)))
            print("%5.0f s  RSS %d KiB, %d descriptors, %d served (under load)"
                  % (time.monotonic() - started, resident_kib(pid), descriptors(pid), tally.served), flush=True)
        stop.set()
        for worker in workers:
            worker.join(60)
        time.sleep(QUIET)
        end = (resident_kib(pid), settled_descriptors(pid))
        elapsed = time.monotonic() - started

        print()
        print("duration                      %.0f s" % elapsed)
        print("good requests served          %d (%.0f per second)" % (tally.served, tally.served / elapsed))
        print("latency p50 / p99 / max       %.2f / %.2f / %.2f ms" % (
            percentile(tally.latencies, 0.5) * 1e3, percentile(tally.latencies, 0.99) * 1e3,
            max(tally.latencies) * 1e3))
        print("slowloris connections cut     %d" % tally.cut_slowloris)
        print("churned connections           %d" % tally.churned)
        print("unexpected outcomes           %s" % (tally.unexpected or "none"))
        print("RSS before / warm / end       %d / %d / %d KiB (growth after warm-up %+d KiB)"
              % (before[0], warm[0], end[0], end[0] - warm[0]))
        print("descriptors before / end      %d / %d" % (before[1], end[1]))
        return 0 if end[1] == before[1] and not tally.unexpected else 1
    finally:
        server.stdin.close()
        server.wait(30)


if __name__ == "__main__":
    sys.exit(main())
