"""End-to-end check of the page's native HTTP client: the page fetches from a loopback HTTPS server through the
client's own HTTP layer, within the https-only scope of its grant. The client trusts the server's throw-away
certificate because it runs in a private mount namespace in which that certificate is the system's bundle."""
import http.server
import os
import shutil
import tempfile
import unittest

from loopback_http import LoopbackHttpServer, can_trust_test_certificates, client_trusting, make_certificate
from shell_e2e import CLIENT, Client

# Runs the native client's calls as the page would: fetch, the head, then the body piece by piece.
FETCH = """
const [url] = arguments;
const call = (name, args) => window.mavren.invoke('plugin:http|' + name, args);
return (async () => {
  const rid = await call('fetch', { clientConfig: { method: 'GET', url, headers: [['X-E2E', 'yes']], data: null } });
  const head = await call('fetch_send', { rid });
  const bytes = [];
  for (;;) {
    const piece = await call('fetch_read_body', { rid });
    if (piece[piece.length - 1] === 1) break;
    bytes.push(...piece.slice(0, -1));
  }
  return { head, text: new TextDecoder().decode(new Uint8Array(bytes)) };
})();
"""

# fetch, then fetch_send: the first rejection, or the head.
SEND = """
const [url] = arguments;
const call = (name, args) => window.mavren.invoke('plugin:http|' + name, args);
return call('fetch', { clientConfig: { url } })
  .then((rid) => call('fetch_send', { rid }))
  .then((head) => ({ ok: head }), (error) => ({ err: error }));
"""


class Server:
    """A loopback HTTP(S) server that answers /hello, redirects /down to `down`, and keeps what it saw."""

    def __init__(self, context=None, down=""):
        self.seen = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.seen.append((self.path, dict(self.headers)))
                if self.path == "/down":
                    self.send_response(302)
                    self.send_header("Location", down)
                    self.end_headers()
                    return
                body = "hello 会议".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("X-Served", "e2e")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.loopback = LoopbackHttpServer(Handler, context)
        self.origin = self.loopback.origin

    def stop(self):
        self.loopback.stop()


class FetchE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        if not can_trust_test_certificates():
            self.skipTest("no private mount namespace here, so the client cannot be made to trust a test server")
        self.root = tempfile.mkdtemp(prefix="mavren-fetch-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        cert, context = make_certificate(self.root)
        self.plain = Server()
        self.addCleanup(self.plain.stop)
        self.server = Server(context, down=self.plain.origin + "/hello")
        self.addCleanup(self.server.stop)
        wrapper = client_trusting(self.root, cert, CLIENT)
        self.client = Client([], binary=wrapper)
        self.addCleanup(self.client.close)

    def test_the_page_fetches_https_natively_and_nothing_outside_its_scope(self):
        session = self.client.session
        url = self.server.origin + "/hello"
        answer = session.execute(FETCH, url)
        head = answer["head"]
        self.assertEqual((head["status"], head["statusText"], head["url"]), (200, "OK", url))
        self.assertIn(["X-Served", "e2e"], head["headers"])
        self.assertEqual(answer["text"], "hello 会议")
        path, headers = self.server.seen[-1]
        self.assertEqual((path, headers.get("X-E2E")), ("/hello", "yes"))
        self.assertIn("Mavren-Client/", headers.get("User-Agent", ""))

        # http is outside the scope, at the start and as a redirect hop; neither reaches the http server.
        plain = self.plain.origin + "/hello"
        refused = {"code": "http.url_not_allowed", "message": "url not allowed on the configured scope: " + plain}
        self.assertEqual(session.execute(SEND, plain), {"err": refused})
        self.assertEqual(session.execute(SEND, self.server.origin + "/down"), {"err": refused})
        self.assertEqual(self.server.seen[-1][0], "/down")
        self.assertEqual(self.plain.seen, [])


if __name__ == "__main__":
    unittest.main()
