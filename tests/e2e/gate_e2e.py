"""End-to-end checks of the command gate: pages of another origin reach nothing of the client, and the main
window never leaves for them. A loopback HTTP server plays the other origin; a stand-in browser, registered as
the private session's handler of http addresses, records what the client's opener hands it."""
import http.server
import os
import unittest

from loopback_http import LoopbackHttpServer
from shell_e2e import CLIENT, Client
from webdriver import wait_for

# Tries the client's commands from the foreign page and reports every outcome back to its own server.
FOREIGN_PAGE = b"""<!doctype html><html><body><script>
(async () => {
  const outcomes = [typeof window.mavren];
  for (const name of ['recordings_list', 'plugin:window|close', 'plugin:opener|open_url']) {
    try {
      const r = await fetch('ipc://localhost/' + encodeURIComponent(name), { method: 'POST', body: '{}' });
      outcomes.push(name + ' answered ' + r.status);
    } catch (e) { outcomes.push(name + ' failed'); }
  }
  await fetch('/log', { method: 'POST', body: JSON.stringify(outcomes) });
})();
</script></body></html>"""


class ForeignServer:
    """http://127.0.0.1:<port>/frame.html, recording every request it gets."""

    def __init__(self):
        self.requests = []
        self.reports = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append("GET " + self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(FOREIGN_PAGE)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.requests.append("POST " + self.path)
                server.reports.append(body.decode())
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.loopback = LoopbackHttpServer(Handler)
        self.origin = self.loopback.origin
        self.url = self.origin + "/frame.html"

    def stop(self):
        self.loopback.stop()


def install_browser(folders):
    """Makes the session's http(s) handler a script that appends each address it is given to <home>/opened."""
    script = os.path.join(folders["home"], "browser.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + os.path.join(folders["home"], "opened") + '"\n')
    os.chmod(script, 0o700)
    os.makedirs(os.path.join(folders["data"], "applications"))
    with open(os.path.join(folders["data"], "applications", "e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=E2E browser\nExec=" + script + " %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(folders["config"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                "x-scheme-handler/https=e2e-browser.desktop\n")


class GateE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.foreign = ForeignServer()
        self.addCleanup(self.foreign.stop)
        self.client = Client([], prepare=install_browser)
        self.addCleanup(self.client.close)
        self.opened = os.path.join(self.client.env["HOME"], "opened")

    def test_a_foreign_frame_reaches_nothing_and_main_never_leaves_for_it(self):
        session = self.client.session
        # The page's own call works.
        self.assertIn("ok", self.client.invoke("recordings_list", {}))
        # The foreign page in a frame of the application's page: the page's policy keeps it from loading, so
        # it neither runs nor reports; the violation is the page's signal that the frame was refused.
        violation = session.execute("""
            const url = arguments[0];
            return new Promise((resolve) => {
              document.addEventListener('securitypolicyviolation',
                                        (e) => resolve(e.effectiveDirective + ' ' + e.blockedURI), { once: true });
              const frame = document.createElement('iframe');
              frame.src = url;
              document.body.appendChild(frame);
            });""", self.foreign.url)
        self.assertEqual(violation, "frame-src " + self.foreign.origin)  # a foreign address is reported by its origin
        # Taking main elsewhere hands the address to the opener, which judges it by its scope (every http and
        # https address, on any port); main stays on its page.
        away = "https://example.invalid/away?x=1"
        for address in (self.foreign.url, away):
            session.execute("location.href = arguments[0]", address)

        def opened():
            if not os.path.exists(self.opened):
                return None
            with open(self.opened) as f:
                lines = f.read().splitlines()
            return lines if len(lines) == 2 else None
        try:
            lines = wait_for(opened, what="the opener to hand both addresses on")
        except AssertionError:
            self.fail("the addresses were not opened; the client's log:\n" + self.client.log_text())
        self.assertEqual(sorted(lines), sorted([self.foreign.url, away]))
        self.assertEqual(session.execute("return location.href"), "app://localhost/index.html")
        self.assertIn("ok", self.client.invoke("recordings_list", {}))
        self.assertEqual(self.foreign.requests, [])
        self.assertEqual(self.foreign.reports, [])


if __name__ == "__main__":
    unittest.main()
