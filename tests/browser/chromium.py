"""Headless Chromium from Debian, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: commands in on descriptor 3, answers and events
out on descriptor 4, each message JSON ended by a NUL byte)."""

import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

CHROMIUM = "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-proxy-server", "--remote-debugging-pipe"]


class BrowserError(Exception):
    pass


class Chromium:
    """One browser with a fresh profile. `events` collects every event of
    every session as (session id, method, params)."""

    def __init__(self, extra_flags=(), timeout=30):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="kesta-chromium-")
        self.events = []
        self._answers = {}
        self._next_id = 0
        self._changed = threading.Condition()
        self._write_lock = threading.Lock()
        to_browser, self._to_browser = os.pipe()
        self._from_browser, from_browser = os.pipe()

        def pipes_at_3_and_4():
            # Through descriptors of 10 and up, so that neither target is
            # overwritten before it has been copied.
            high_in = fcntl.fcntl(to_browser, fcntl.F_DUPFD, 10)
            high_out = fcntl.fcntl(from_browser, fcntl.F_DUPFD, 10)
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        self.log_path = os.path.join(self.profile, "chromium.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [CHROMIUM, *FLAGS, "--user-data-dir=" + self.profile, *extra_flags, "about:blank"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(3, 4), preexec_fn=pipes_at_3_and_4)
        os.close(to_browser)
        os.close(from_browser)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self._changed:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self.events.append((message.get("sessionId"), message["method"], message["params"]))
                        if message["method"] == "Target.attachedToTarget":
                            self.post("Network.enable", session=message["params"]["sessionId"])
                self._changed.notify_all()
        os.close(self._from_browser)
        with self._changed:
            self._changed.notify_all()

    def post(self, method, params=None, session=None):
        """Sends a command without waiting for its answer; returns its id."""
        with self._write_lock:
            self._next_id += 1
            message = {"id": self._next_id, "method": method, "params": params or {}}
            if session:
                message["sessionId"] = session
            os.write(self._to_browser, json.dumps(message).encode() + b"\0")
            return self._next_id

    def send(self, method, params=None, session=None):
        """The result of a command."""
        number = self.post(method, params, session)
        answer = self.wait_for(lambda: self._answers.get(number), "the answer to %s" % method)
        if "error" in answer:
            raise BrowserError("%s: %s" % (method, answer["error"]))
        return answer["result"]

    def wait_for(self, condition, what):
        """The first true value of `condition`, looked at whenever a message
        arrives; fails after `timeout` seconds."""
        deadline = time.monotonic() + self.timeout
        with self._changed:
            while True:
                value = condition()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise BrowserError("no %s from Chromium; its log:\n%s" % (what, self.log()))
                self._changed.wait(left)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()[-4000:]

    def open_page(self):
        """A new tab, attached; returns its session id. The network events of
        the page, and of frames of other sites that run apart from it, are
        collected."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.send("Network.enable", session=session)
        self.send("Page.enable", session=session)
        self.send("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": False, "flatten": True},
                  session=session)
        return session

    def close(self):
        if self.process.poll() is None:
            try:
                self.post("Browser.close")
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        os.close(self._to_browser)
        shutil.rmtree(self.profile, ignore_errors=True)
