"""Sign-in end to end: the page signs in against a loopback identity provider, the system browser is a
stand-in that records the addresses it is given, and the provider's redirect comes back as a second launch's
deep link."""
import base64
import json
import os
import shutil
import stat
import subprocess
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from shell_e2e import CLIENT, Client
from webdriver import wait_for

APP_ID = "e2e-app"
USER = "Ada Lovelace"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Provider:
    """Discovery, token and revocation endpoints on 127.0.0.1; records the forms it is sent."""

    def __init__(self):
        self.forms = []
        provider = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path != "/oidc/.well-known/openid-configuration":
                    return self.reply(404, {})
                base = provider.base + "/oidc"
                self.reply(200, {"issuer": base, "authorization_endpoint": base + "/auth",
                                 "token_endpoint": base + "/token", "revocation_endpoint": base + "/revoke",
                                 "end_session_endpoint": base + "/session/end"})

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
                provider.forms.append((self.path, form))
                if self.path == "/oidc/revoke":
                    return self.reply(200, {})
                claims = {"iss": provider.base + "/oidc", "aud": APP_ID, "exp": int(time.time()) + 3600,
                          "sub": "u-1", "name": USER}
                id_token = b64url(b'{"alg":"RS256"}') + "." + b64url(json.dumps(claims).encode()) + ".sig"
                self.reply(200, {"access_token": "at-1", "refresh_token": "rt-1", "id_token": id_token,
                                 "expires_in": 3600, "token_type": "Bearer"})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def install_browser(record):
    """A desktop entry that takes web addresses and appends each to `record`, made the default handler."""
    def prepare(folders):
        script = os.path.join(folders["home"], "browser.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
        os.chmod(script, stat.S_IRWXU)
        apps = os.path.join(folders["data"], "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "e2e-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=E2E browser\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(folders["config"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                    "x-scheme-handler/https=e2e-browser.desktop\n")
    return prepare


def return_from_provider(client, address, code="code-1"):
    """What the provider's page does once the user signed in at `address`: sends the browser to the redirect
    address, which the desktop hands to a second launch of the client."""
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(address).query))
    callback = "mavren://auth/callback?" + urllib.parse.urlencode({"code": code, "state": query["state"]})
    second = subprocess.run([CLIENT, callback], env=client.env, timeout=30,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if second.returncode != 0:
        raise AssertionError(second.stdout.decode(errors="replace"))
    return query


class BrowserClientTest(unittest.TestCase):
    """The client with the loopback provider and a stand-in browser that notes each address it is given."""

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.record = None

        def prepare(folders):
            self.record = os.path.join(folders["home"], "opened.txt")
            install_browser(self.record)(folders)
        self.client = Client([], prepare=prepare)
        self.addCleanup(self.client.close)

    def opened(self, count):
        def read():
            if not os.path.exists(self.record):
                return None
            with open(self.record) as f:
                lines = f.read().splitlines()
            return lines if len(lines) >= count else None
        return wait_for(read, what="the browser to be opened")[count - 1]

    def start_sign_in(self):
        """Sets up the provider as the sign-in server (a new start of the page configures the plugin), then
        clicks "Sign in": answers the address the browser was given."""
        session = self.client.session
        session.execute("localStorage.setItem('mavren.account.endpoint', arguments[0]);"
                        "localStorage.setItem('mavren.account.appId', arguments[1]);",
                        self.provider.base + "/", APP_ID)
        session.cmd("POST", "/refresh", {})
        wait_for(lambda: (self.account_state() or [""])[0] == "signed-out", what="the signed-out page")
        session.execute("document.querySelector('.account-action').click()")
        return self.opened(1)

    def account_state(self):
        return self.client.session.execute(
            "const box = document.querySelector('.account');"
            "return box && box.dataset.state ? [box.dataset.state, box.querySelector('.account-status').textContent]"
            " : null")


class SignInE2E(BrowserClientTest):
    def test_sign_in_through_the_browser_and_a_second_launch_then_sign_out(self):
        session = self.client.session
        address = urllib.parse.urlsplit(self.start_sign_in())
        self.assertEqual(self.account_state(), ["signed-out", "Signed out"])
        self.assertEqual(f"{address.scheme}://{address.netloc}{address.path}", self.provider.base + "/oidc/auth")
        query = dict(urllib.parse.parse_qsl(address.query))
        self.assertEqual((query["client_id"], query["redirect_uri"], query["code_challenge_method"]),
                         (APP_ID, "mavren://auth/callback", "S256"))

        return_from_provider(self.client, self.opened(1))
        wait_for(lambda: (self.account_state() or [""])[0] == "signed-in", what="the signed-in page")
        self.assertEqual(self.account_state(), ["signed-in", "Signed in as " + USER])
        self.assertEqual(self.client.invoke("plugin:logto|is_authenticated"), {"ok": True})
        claims = self.client.invoke("plugin:logto|get_id_token_claims")["ok"]
        self.assertEqual((claims["name"], claims["aud"]), (USER, APP_ID))
        path, form = self.provider.forms[0]
        self.assertEqual((path, form["code"], form["grant_type"]), ("/oidc/token", "code-1", "authorization_code"))
        token_file = os.path.join(self.client.data_folder, "auth", "logto.json")
        self.assertTrue(os.path.exists(token_file))

        session.execute("document.querySelector('.account-action').click()")
        wait_for(lambda: (self.account_state() or [""])[0] == "signed-out", what="the signed-out page")
        self.assertEqual(self.opened(2), self.provider.base + "/oidc/session/end?client_id=e2e-app"
                         "&post_logout_redirect_uri=mavren%3A%2F%2Fauth%2Fsigned-out")
        self.assertEqual(self.provider.forms[-1], ("/oidc/revoke", {"client_id": APP_ID, "token": "rt-1"}))
        self.assertFalse(os.path.exists(token_file))
        self.assertEqual(self.client.invoke("plugin:logto|is_authenticated"), {"ok": False})

    def test_a_callback_that_starts_the_client_completes_the_sign_in(self):
        # A sign-in begun in one run of the client, which then ends (the user quit it meanwhile).
        session = self.client.session
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.start_sign_in()).query))
        pid = self.client.pid()
        session.quit()
        self.client.session = None
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z",
                 what="the first client to end")

        # The browser's redirect starts the client anew, with the same folders: the page completes it.
        callback = "mavren://auth/callback?" + urllib.parse.urlencode({"code": "code-1", "state": query["state"]})
        kept = self.client.root

        def same_folders(folders):
            for name in ("home", "data", "config", "cache"):
                shutil.rmtree(folders[name])
                shutil.copytree(os.path.join(kept, name), folders[name], symlinks=True)
        second = Client([callback], prepare=same_folders)
        self.addCleanup(second.close)
        self.client = second
        wait_for(lambda: (self.account_state() or [""])[0] == "signed-in", what="the signed-in page")
        self.assertEqual(self.account_state(), ["signed-in", "Signed in as " + USER])
        self.assertEqual(self.provider.forms[0][1]["code"], "code-1")


if __name__ == "__main__":
    unittest.main()
