"""Sign-in end to end: the page signs in against a loopback identity provider, the system browser is a
stand-in that records the addresses it is given, and the provider's redirect comes back as a second launch's
deep link."""
import base64
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler

from loopback_http import (CountingListener, LoopbackHttpServer, can_trust_test_certificates, client_trusting,
                           machine_ipv4, make_certificate)
from shell_e2e import CLIENT, Client
from webdriver import ended, wait_for

APP_ID = "e2e-app"
USER = "Ada Lovelace"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Provider:
    """Discovery, token and revocation endpoints on 127.0.0.1, over TLS when an ssl `context` is given; records
    the forms it is sent. `names` replaces addresses in its discovery document."""

    def __init__(self, context=None, names=None):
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
                self.reply(200, dict({"issuer": base, "authorization_endpoint": base + "/auth",
                                      "token_endpoint": base + "/token", "revocation_endpoint": base + "/revoke",
                                      "end_session_endpoint": base + "/session/end"}, **(names or {})))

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

        self.loopback = LoopbackHttpServer(Handler, context)
        self.base = self.loopback.origin

    def stop(self):
        self.loopback.stop()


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


def save_server(session, typed):
    """Types `typed` as the server address in the Account form and saves: the form's problem, or "saved" once it
    closed."""
    session.execute("const form = document.getElementById('account-server');"
                    "if (form.hidden) document.getElementById('account-server-change').click();"
                    "for (const [id, value] of [['account-endpoint', arguments[0]], ['account-app-id', arguments[1]]]) {"
                    "  const e = document.getElementById(id); e.value = value; e.dispatchEvent(new Event('input')); }"
                    "document.getElementById('account-server-save').click();", typed, APP_ID)
    return wait_for(lambda: session.execute(
        "const form = document.getElementById('account-server');"
        "if (form.hidden) return ['saved'];"
        "const e = document.getElementById('account-server-error');"
        "return e.hidden ? null : [e.querySelector('.message-text').textContent]"), what="the form's answer")[0]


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


def files_open_under(folder):
    """Whether any process holds a file below `folder` open."""
    prefix = os.path.realpath(folder) + os.sep
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(prefix):
                    return True
            except OSError:
                pass
    return False


class BrowserClientTest(unittest.TestCase):
    """The client with the loopback provider and a stand-in browser that notes each address it is given."""

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.provider = self.make_provider()
        self.addCleanup(self.provider.stop)
        self.record = None

        def prepare(folders):
            self.record = os.path.join(folders["home"], "opened.txt")
            install_browser(self.record)(folders)
        self.client = Client([], prepare=prepare, binary=self.client_binary())
        self.addCleanup(self.client.close)

    def make_provider(self):
        return Provider()

    def client_binary(self):
        return None

    def opened(self, count):
        def read():
            if not os.path.exists(self.record):
                return None
            with open(self.record) as f:
                lines = f.read().splitlines()
            return lines if len(lines) >= count else None
        return wait_for(read, what="the browser to be opened")[count - 1]

    def click_sign_in(self):
        """Sets up the provider as the sign-in server (a new start of the page configures the plugin), then
        clicks "Sign in"."""
        session = self.client.session
        session.execute("localStorage.setItem('mavren.account.endpoint', arguments[0]);"
                        "localStorage.setItem('mavren.account.appId', arguments[1]);",
                        self.provider.base + "/", APP_ID)
        session.cmd("POST", "/refresh", {})
        wait_for(lambda: (self.account_state() or [""])[0] == "signed-out", what="the signed-out page")
        session.execute("document.querySelector('.account-action').click()")

    def start_sign_in(self):
        """click_sign_in, then answers the address the browser was given."""
        self.click_sign_in()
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
        wait_for(lambda: ended(pid),
                 what="the first client to end")

        # The browser's redirect starts the client anew, with the same folders: the page completes it.
        callback = "mavren://auth/callback?" + urllib.parse.urlencode({"code": "code-1", "state": query["state"]})
        kept = self.client.root
        # The web engine's own processes outlive the client briefly, closing their stores: copied meanwhile,
        # a file of theirs can vanish mid-copy.
        copied = ("home", "data", "config", "cache")
        wait_for(lambda: not any(files_open_under(os.path.join(kept, name)) for name in copied),
                 what="the first client's processes to let go of its folders")

        def same_folders(folders):
            for name in copied:
                shutil.rmtree(folders[name])
                shutil.copytree(os.path.join(kept, name), folders[name], symlinks=True)
        second = Client([callback], prepare=same_folders)
        self.addCleanup(second.close)
        self.client = second
        wait_for(lambda: (self.account_state() or [""])[0] == "signed-in", what="the signed-in page")
        self.assertEqual(self.account_state(), ["signed-in", "Signed in as " + USER])
        self.assertEqual(self.provider.forms[0][1]["code"], "code-1")


class PlainEndpointsE2E(BrowserClientTest):
    """A provider reached over https whose discovery document names plain-http token and revocation endpoints:
    the sign-in stops with the page's address error, and the plain endpoints never see a connection."""

    def setUp(self):
        if not can_trust_test_certificates():
            self.skipTest("no private mount namespace here, so the client cannot be made to trust a test server")
        self.root = tempfile.mkdtemp(prefix="mavren-signin-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.cert, self.context = make_certificate(self.root)
        self.plain = CountingListener()
        self.addCleanup(self.plain.stop)
        super().setUp()

    def make_provider(self):
        return Provider(self.context, {"token_endpoint": self.plain.origin + "/oidc/token",
                                       "revocation_endpoint": self.plain.origin + "/oidc/revoke"})

    def client_binary(self):
        return client_trusting(self.root, self.cert, CLIENT)

    def test_no_secret_goes_to_a_plain_endpoint(self):
        self.assertTrue(self.provider.base.startswith("https://"))
        self.click_sign_in()
        read = ("const e = document.querySelector('.account-error');"
                "return e && !e.hidden ? [e.querySelector('.message-text').textContent,"
                " (e.querySelector('pre') || {}).textContent || ''] : null")
        shown = wait_for(lambda: self.client.session.execute(read), what="the sign-in error")
        self.assertEqual(shown, ["The address is not valid.",
                                 "发现文档的 token_endpoint 不是 https 地址:" + self.plain.origin + "/oidc/token"])
        self.assertEqual(self.account_state(), ["signed-out", "Signed out"])
        self.assertFalse(os.path.exists(self.record), "the browser was opened")
        # Every later command finds the document refused again: nothing was cached.
        refused = self.client.invoke("plugin:logto|sign_in", {"options": {"redirectUri": "mavren://auth/callback"}})
        self.assertEqual(refused["err"]["code"], "invalid_url")
        self.assertEqual(self.plain.connections, 0)
        self.assertEqual(self.provider.forms, [])


class PlainElsewhereE2E(BrowserClientTest):
    """A plain-http server on another computer (this machine's address outside loopback stands for it): the
    Account form refuses the backslash spelling that once led there, a provider on this computer whose document
    names it has the sign-in refused by the native side, told in the page's words, and it receives nothing."""

    def setUp(self):
        address = machine_ipv4()
        if not address:
            self.skipTest("this machine has no IPv4 address outside loopback")
        self.elsewhere = CountingListener(address)
        self.addCleanup(self.elsewhere.stop)
        super().setUp()

    def make_provider(self):
        return Provider(names={"token_endpoint": self.elsewhere.origin + "/oidc/token"})

    def test_nothing_goes_in_clear_to_another_computer(self):
        session = self.client.session
        wait_for(lambda: session.execute("return document.getElementById('account-server') !== null"),
                 what="the form")
        typed = "http://127.0.0.1\\@" + self.elsewhere.origin[len("http://"):]
        self.assertEqual(save_server(session, typed),
                         "A server address holds no backslash (\\): programs read it in different ways, so it could "
                         "lead to another server than the one it seems to name. Use / instead.")
        # Given to the native side all the same, it is refused there, naming the address.
        refused = self.client.invoke("plugin:logto|configure", {"config": {"endpoint": typed, "appId": APP_ID}})
        self.assertEqual(refused, {"err": {"code": "invalid_url", "message": "URL 无效:明文 http 只能发往本机:" + typed}})

        self.click_sign_in()
        read = ("const e = document.querySelector('.account-error');"
                "return e && !e.hidden ? [e.querySelector('.message-text').textContent,"
                " (e.querySelector('pre') || {}).textContent || ''] : null")
        shown = wait_for(lambda: session.execute(read), what="the sign-in error")
        self.assertEqual(shown, [
            "Plain http:// is only used for a sign-in server on this computer (localhost, 127.x.x.x or ::1), and this "
            "address leads to another one. Use https://.",
            "发现文档的 token_endpoint 是发往其他主机的明文 http 地址:" + self.elsewhere.origin + "/oidc/token"])
        self.assertEqual(self.account_state(), ["signed-out", "Signed out"])
        self.assertFalse(os.path.exists(self.record), "the browser was opened")
        self.assertEqual(self.elsewhere.connections, 0)
        self.assertEqual(self.provider.forms, [])


class AccountAddressE2E(unittest.TestCase):
    """The Account area takes plain http for this computer only, and https when no scheme is typed."""

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.client = Client([])
        self.addCleanup(self.client.close)

    def page(self, script, *args):
        return self.client.session.execute(script, *args)

    def save(self, typed):
        return save_server(self.client.session, typed)

    def test_plain_http_only_for_this_computer(self):
        wait_for(lambda: self.page("return document.getElementById('account-server') !== null"), what="the form")
        plain = ("A plain http:// address is only accepted for a server on this computer (localhost, 127.x.x.x or "
                 "::1): over the network, anyone on the way could read the sign-in and choose whose workspace "
                 "opens. Use https://.")
        cases = [
            ("http://auth.example.invalid", plain, None),
            ("HTTP://10.0.0.5:3001", plain, None),
            ("http://127.example.invalid", plain, None),
            ("ftp://auth.example.invalid", "The server address must start with https:// or http://.", None),
            ("auth.example.invalid/tenant", "saved", "https://auth.example.invalid/tenant"),
            ("localhost:3001", "saved", "https://localhost:3001"),
            ("http://localhost:3001", "saved", "http://localhost:3001"),
            ("http://127.0.0.2:3001", "saved", "http://127.0.0.2:3001"),
            ("http://[::1]:3001", "saved", "http://[::1]:3001"),
            ("https://auth.example.invalid", "saved", "https://auth.example.invalid"),
            # What is kept, and sent to the native side, is the form the rule judged.
            ("HTTP://LocalHost:3001/", "saved", "http://localhost:3001/"),
            ("http://127.1:3001", "saved", "http://127.0.0.1:3001"),
            ("http://0x7f000001/tenant", "saved", "http://127.0.0.1/tenant"),
            ("http://127.0.0.1:1@10.0.0.5:3001", plain, None),
        ]
        for typed, answer, kept in cases:
            self.assertEqual(self.save(typed), answer, typed)
            if kept:
                self.assertEqual(self.page("return localStorage.getItem('mavren.account.endpoint')"), kept, typed)

        # An address kept from before the rule is not used at the next start: the form asks for another.
        self.page("localStorage.setItem('mavren.account.endpoint', 'http://auth.example.invalid')")
        self.client.session.cmd("POST", "/refresh", {})
        shown = wait_for(lambda: self.page(
            "const form = document.getElementById('account-server');"
            "const e = document.getElementById('account-server-error');"
            "return form && !form.hidden && !e.hidden ? [document.getElementById('account-endpoint').value,"
            " e.querySelector('.message-text').textContent] : null"), what="the form asking again")
        self.assertEqual(shown, ["http://auth.example.invalid", plain])


if __name__ == "__main__":
    unittest.main()
