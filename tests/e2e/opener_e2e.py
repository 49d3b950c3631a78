"""End-to-end check of the page's URL opener: http and https addresses on any port reach the desktop's
default handler (a stand-in browser registered in the private session), other schemes are refused."""
import os
import unittest

from gate_e2e import install_browser
from shell_e2e import CLIENT, Client
from webdriver import wait_for


class OpenerE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.client = Client([], prepare=install_browser)
        self.addCleanup(self.client.close)
        self.opened = os.path.join(self.client.env["HOME"], "opened")

    def test_open_url_hands_http_and_https_on_any_port_to_the_desktop(self):
        refused = "mailto:someone@example.invalid"
        self.assertEqual(self.client.invoke("plugin:opener|open_url", {"url": refused}),
                         {"err": {"code": "opener.url_not_allowed", "message": "Not allowed to open url " + refused}})
        address = "https://example.invalid:8443/meeting?id=1"
        self.assertEqual(self.client.invoke("plugin:opener|open_url", {"url": address}), {"ok": None})
        wait_for(lambda: os.path.exists(self.opened), what="the desktop's handler to get the address")
        with open(self.opened) as f:
            self.assertEqual(f.read().splitlines(), [address])


if __name__ == "__main__":
    unittest.main()
