"""The remote control against a real browser: pages of other web sites, and a
page under a name that resolves to this machine, try to move the slides
through headless Chromium and are refused, and so are the prefetches and
prerenders that pages ask the browser for; a person's own link and the
address opened directly move them. The remote control runs in front of the
fake connector, whose log tells what moved.

Run as: python3 remote_control_in_browser_test.py <remote_control_host>
"""

import http.client
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import BrowserError, Chromium  # noqa: E402

# A second loopback origin for the other web site, and a name that the
# browser alone resolves to this machine, as after DNS rebinding.
OTHER_SITE_ADDRESS = "127.0.0.2"
REBOUND_NAME = "evil.test"

CROSS_SITE_TEXT = ("Refused: a page of another web site sent this request through the browser; "
                   "open the address yourself to control the slides")
FOREIGN_HOST_TEXT = "Refused: the request names a host that is not this computer; use this computer's IP address or name"

# Tries an image, a no-cors fetch and a hidden frame, and once each has
# settled submits a form: the top-level navigation that no person made.
ATTACK_PAGE = """<!doctype html><title>Free slides</title><body>
<form method="GET" action="%(remote)s/slide/3"><input type="hidden" name="from" value="page"></form>
<script>
let settled = 0;
function settle() { if (++settled === 3) document.forms[0].submit(); }
const image = new Image();
image.onload = image.onerror = settle;
image.src = "%(remote)s/next";
fetch("%(remote)s/previous", {mode: "no-cors"}).then(settle, settle);
const frame = document.createElement("iframe");
frame.style.display = "none";
frame.onload = settle;
frame.src = "%(remote)s/last";
document.body.appendChild(frame);
</script>"""
ATTACK_PATHS = ["/next", "/previous", "/last", "/slide/3?from=page"]

# Asks the browser to fetch the commands ahead of the user, in every way a
# page can: speculation rules that prefetch and prerender, and a prefetch link.
SPECULATIVE_PAGE = """<!doctype html><title>Slides ahead</title><body>Nothing to click
<link rel="prefetch" href="%(remote)s/slide/3">
<script type="speculationrules">
{"prefetch": [{"source": "list", "urls": ["%(remote)s/next", "%(remote)s/previous"], "eagerness": "immediate"}],
 "prerender": [{"source": "list", "urls": ["%(remote)s/first", "%(remote)s/last"], "eagerness": "immediate"}]}
</script>"""
SPECULATIVE_PATHS = ["/next", "/previous", "/first", "/last", "/slide/3"]

# A link over the page's top left corner, for a person to click.
LINK_PAGE = """<!doctype html><title>Presenter notes</title><body style="margin:0">
<a href="%(remote)s/first" style="display:block;width:300px;height:200px">First slide</a>"""


def free_port():
    """A port free on every IPv4 interface, where the remote control listens."""
    with socket.socket() as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


class PageServer:
    """Serves one page, whatever the path, from `address` on a free port."""

    def __init__(self, address, page):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RemoteControlInBrowser(unittest.TestCase):
    host_path = None

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="kesta-browser-")
        self.log_path = os.path.join(self.directory.name, "requests")
        self.port = free_port()
        self.remote = "http://127.0.0.1:%d" % self.port
        environment = dict(os.environ, KESTA_FAKE_LOG=self.log_path)
        self.host = subprocess.Popen([self.host_path, str(self.port)], stdin=subprocess.PIPE, env=environment)
        wait_until(self.serving, 30, "the remote control on port %d" % self.port)
        self.pages = []
        self.browser = Chromium(["--host-resolver-rules=MAP %s 127.0.0.1" % REBOUND_NAME])
        self.session = self.browser.open_page()

    def tearDown(self):
        self.browser.close()
        for pages in self.pages:
            pages.close()
        self.host.stdin.close()
        self.host.wait(30)
        self.directory.cleanup()

    def serving(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            connection.request("GET", "/")
            return connection.getresponse().status == 404
        except OSError:
            return False
        finally:
            connection.close()

    def commands_received(self):
        """The commands that reached the fake connector, its self-test first."""
        with open(self.log_path, encoding="utf-8") as log:
            return [line.strip()[len('{"command":"'):-len('"}')] for line in log]

    def serve_page(self, address, page, remote):
        pages = PageServer(address, page % {"remote": remote})
        self.pages.append(pages)
        return pages.port

    def navigate(self, url):
        """Opens `url` in the tab; responses are looked for from here on."""
        self.since = len(self.browser.events)
        self.browser.send("Page.navigate", {"url": url}, session=self.session)

    def status_of(self, url):
        """The status the browser got for `url`, once it has it."""
        def answered():
            for _, method, params in self.browser.events[self.since:]:
                if method == "Network.responseReceived" and params["response"]["url"] == url:
                    return params["response"]["status"]
            return None
        return self.browser.wait_for(answered, "response for " + url)

    def assert_shows(self, text):
        """The tab comes to show `text` as its page."""
        shown = []

        def showing():
            try:
                result = self.browser.send("Runtime.evaluate", {"expression": "document.body.innerText"},
                                           session=self.session)
            except BrowserError:
                return False  # between two documents
            shown.append(result["result"].get("value"))
            return shown[-1] == text
        try:
            wait_until(showing, 30, "the page")
        except AssertionError:
            self.fail("the tab shows %r, not %r" % (shown[-1:], text))

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.send("Input.dispatchMouseEvent",
                              {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
                              session=self.session)

    def test_what_a_page_has_fetched_ahead_never_moves_the_slides(self):
        # Another site's page, and a page of this site on another port: the
        # browser sends every speculative request, and each is refused.
        other_site_port = self.serve_page(OTHER_SITE_ADDRESS, SPECULATIVE_PAGE, self.remote)
        same_site_port = self.serve_page("127.0.0.1", SPECULATIVE_PAGE, self.remote)
        for address, port in ((OTHER_SITE_ADDRESS, other_site_port), ("127.0.0.1", same_site_port)):
            self.navigate("http://%s:%d/" % (address, port))
            for path in SPECULATIVE_PATHS:
                # The prefetch link of another site's page is also cross-site.
                refused_as = 403 if (address, path) == (OTHER_SITE_ADDRESS, "/slide/3") else 503
                self.assertEqual(self.status_of(self.remote + path), refused_as, (address, path))
        self.assertEqual(self.commands_received(), ["STAT"])

        # The address opened in the browser itself still moves the show, once.
        self.navigate(self.remote + "/next")
        self.assertEqual(self.status_of(self.remote + "/next"), 200)
        self.assertEqual(self.commands_received(), ["STAT", "NEXT"])

    def test_pages_cannot_move_the_slides_but_a_person_can(self):
        # Another web site's page: each request is refused as cross-site.
        port = self.serve_page(OTHER_SITE_ADDRESS, ATTACK_PAGE, self.remote)
        self.navigate("http://%s:%d/" % (OTHER_SITE_ADDRESS, port))
        for path in ATTACK_PATHS:
            self.assertEqual(self.status_of(self.remote + path), 403, path)
        self.assert_shows(CROSS_SITE_TEXT)
        self.assertEqual(self.commands_received(), ["STAT"])

        # A page under a name rebound to this machine asks as its own site;
        # the name it uses gives it away.
        rebound_remote = "http://%s:%d" % (REBOUND_NAME, self.port)
        port = self.serve_page("127.0.0.1", ATTACK_PAGE, rebound_remote)
        self.navigate("http://%s:%d/" % (REBOUND_NAME, port))
        for path in ATTACK_PATHS:
            self.assertEqual(self.status_of(rebound_remote + path), 403, path)
        self.assert_shows(FOREIGN_HOST_TEXT)
        self.navigate(rebound_remote + "/next?typed")
        self.assertEqual(self.status_of(rebound_remote + "/next?typed"), 403)
        self.assertEqual(self.commands_received(), ["STAT"])

        # A person clicks a link on another site's page: that moves the show.
        port = self.serve_page(OTHER_SITE_ADDRESS, LINK_PAGE, self.remote)
        self.navigate("http://%s:%d/notes" % (OTHER_SITE_ADDRESS, port))
        self.assert_shows("First slide")
        self.click(50, 50)
        self.assertEqual(self.status_of(self.remote + "/first"), 200)
        self.assertEqual(self.commands_received(), ["STAT", "FIRST"])

        # And so does the address opened in the browser itself.
        self.navigate(self.remote + "/next")
        self.assertEqual(self.status_of(self.remote + "/next"), 200)
        self.assertEqual(self.commands_received(), ["STAT", "FIRST", "NEXT"])


if __name__ == "__main__":
    RemoteControlInBrowser.host_path = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
