"""The shell plugins' commands as the real page calls them through window.mavren.invoke: start with the system,
the launch's deep links, notifications, and the app, path, event and window queries."""
import os
import shlex
import signal
import unittest

from shell_e2e import APP_ID, CLIENT, FAKE_TRAY_HOST, Client
from webdriver import wait_for
from xvfb import _read_line


def unavailable(key):
    return {"err": {"code": "plugin.unavailable", "message": key + " is not available in this client"}}


def exec_arguments(entry_text):
    """The Exec= line of a desktop entry, split as the desktop does (string escapes, then quoting)."""
    line = next(l for l in entry_text.splitlines() if l.startswith("Exec="))[len("Exec="):]
    return shlex.split(line.replace("\\\\", "\\"))


class AutostartE2E(unittest.TestCase):
    def test_enable_writes_an_entry_that_starts_hidden_and_disable_removes_it(self):
        self.assertTrue(os.access(FAKE_TRAY_HOST, os.X_OK), f"MAVREN_FAKE_TRAY_HOST is not a program: {FAKE_TRAY_HOST!r}")
        client = Client([])
        self.addCleanup(client.close)
        entry = os.path.join(client.env["XDG_CONFIG_HOME"], "autostart", APP_ID + ".desktop")
        self.assertEqual(client.invoke("plugin:autostart|is_enabled"), {"ok": False})
        self.assertEqual(client.invoke("plugin:autostart|enable"), {"ok": None})
        self.assertEqual(client.invoke("plugin:autostart|is_enabled"), {"ok": True})
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("[Desktop Entry]\n", text)
        self.assertIn("\nType=Application\n", text)
        program, *args = exec_arguments(text)
        self.assertEqual(program, os.path.realpath(CLIENT))
        self.assertEqual(args, ["--hidden"])
        self.assertEqual([name for name in os.listdir(os.path.dirname(entry))], [APP_ID + ".desktop"])

        # The entry's own arguments start the client without a window, where a tray can bring it back.
        hidden = Client(args, tray=True)
        self.addCleanup(hidden.close)
        self.assertEqual(hidden.session.execute("return document.visibilityState"), "hidden")

        self.assertEqual(client.invoke("plugin:autostart|disable"), {"ok": None})
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(client.invoke("plugin:autostart|is_enabled"), {"ok": False})


class DeepLinkE2E(unittest.TestCase):
    def test_the_launchs_own_address_is_current(self):
        url = "mavren://auth/callback?code=first#x"
        client = Client([url])
        self.addCleanup(client.close)
        self.assertEqual(client.invoke("plugin:deep-link|get_current"), {"ok": [url]})

    def test_a_launch_without_an_address_has_none(self):
        client = Client(["--not-a-link"])
        self.addCleanup(client.close)
        self.assertEqual(client.invoke("plugin:deep-link|get_current"), {"ok": None})


class NotificationE2E(unittest.TestCase):
    def test_notify_reaches_the_notification_service(self):
        client = Client([], tray=True)
        self.addCleanup(client.close)
        self.assertEqual(client.invoke("plugin:notification|is_permission_granted"), {"ok": True})
        self.assertEqual(client.invoke("plugin:notification|request_permission"), {"ok": "granted"})
        self.assertEqual(client.invoke("plugin:notification|notify",
                                       {"options": {"title": "会议已保存", "body": "E2E body"}}), {"ok": None})
        line = _read_line(client.tray.process.stdout, 20)
        while line is not None and not line.startswith("notify "):
            line = _read_line(client.tray.process.stdout, 20)
        self.assertEqual(line, "notify 会议已保存|E2E body")
        self.assertEqual(client.invoke("plugin:notification|get_active"), unavailable("plugin:notification|get_active"))


def children(pid):
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.add(int(entry))
        except (OSError, ValueError):
            pass  # gone between the listing and the reading
    return found


def kill_if_running(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class ProcessE2E(unittest.TestCase):
    def test_restart_runs_the_orderly_end_and_starts_the_program_again_in_place(self):
        client = Client([])
        self.addCleanup(client.close)
        client.session.execute("return 1")
        pid = client.pid()
        before = wait_for(lambda: children(pid), what="the web engine's processes")
        state_file = os.path.join(client.env["XDG_CONFIG_HOME"], APP_ID, ".window-state.json")
        self.assertFalse(os.path.exists(state_file))
        # The call never settles: the process is replaced under it, so the script returns before it is made.
        client.session.execute_then_end("setTimeout(() => window.mavren.invoke('plugin:process|restart'), 300)")
        self.addCleanup(kill_if_running, pid)
        wait_for(lambda: os.path.exists(state_file), what="the window state saved by the orderly end")
        # Same process, a new run of the program: its web engine's processes are new ones.
        wait_for(lambda: children(pid) - before, timeout=40, what="the restarted client's web engine")

        def program():
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read().split(b"\0")[0].decode()
        # The command line reads empty for the moment the program's image is being replaced.
        running = wait_for(program, what="the process's command line")
        self.assertEqual(os.path.realpath(running), os.path.realpath(CLIENT))


class PageQueriesE2E(unittest.TestCase):
    def setUp(self):
        self.client = Client([])
        self.addCleanup(self.client.close)

    def test_app_and_path(self):
        invoke = self.client.invoke
        self.assertEqual(invoke("plugin:app|version"), {"ok": "1.0.0"})
        self.assertEqual(invoke("plugin:app|name"), {"ok": "Mavren.AI"})
        self.assertEqual(invoke("plugin:app|identifier"), {"ok": APP_ID})
        self.assertRegex(invoke("plugin:app|shell_version")["ok"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(invoke("plugin:path|join", {"paths": ["a", "b", "../c.wav"]}), {"ok": "a/c.wav"})
        self.assertEqual(invoke("plugin:path|resolve_directory", {"directory": 14, "path": "recordings"}),
                         {"ok": os.path.join(self.client.data_folder, "recordings")})
        self.assertEqual(invoke("plugin:menu|new"), unavailable("plugin:menu|new"))

    def test_event_listen_calls_the_pages_callback_until_unlisten(self):
        session = self.client.session
        session.execute("window.__heard = []; window._9001 = (e) => window.__heard.push(e);")
        listened = self.client.invoke("plugin:event|listen", {"event": "e2e/ping", "target": {"kind": "Any"},
                                                              "handler": 9001})
        event_id = listened["ok"]
        self.assertEqual(self.client.invoke("plugin:event|emit", {"event": "e2e/ping", "payload": {"n": 1}}),
                         {"ok": None})
        heard = wait_for(lambda: session.execute("return window.__heard"), what="the event callback")
        self.assertEqual(heard, [{"event": "e2e/ping", "id": event_id, "payload": {"n": 1}}])
        self.assertEqual(self.client.invoke("plugin:event|unlisten", {"event": "e2e/ping", "eventId": event_id}),
                         {"ok": None})
        # The bridge's own listeners still hear the next one; the unlistened callback does not.
        session.execute("window.__bridge = []; window.mavren.listen('e2e/ping', (e) => window.__bridge.push(e.payload));")
        self.client.invoke("plugin:event|emit", {"event": "e2e/ping", "payload": 2})
        wait_for(lambda: session.execute("return window.__bridge.length"), what="the bridge listener")
        self.assertEqual(session.execute("return window.__heard.length"), 1)

    def test_window_queries_on_the_calling_window(self):
        invoke = self.client.invoke
        self.assertEqual(invoke("plugin:window|title"), {"ok": "Mavren.AI"})
        self.assertEqual(invoke("plugin:window|is_visible"), {"ok": True})
        self.assertEqual(invoke("plugin:window|is_decorated"), {"ok": False})
        self.assertEqual(invoke("plugin:window|inner_size"), {"ok": {"width": 1200, "height": 800}})
        self.assertEqual(invoke("plugin:window|scale_factor"), {"ok": 1.0})
        self.assertEqual(invoke("plugin:window|get_all_windows")["ok"][0], "main")
        monitors = invoke("plugin:window|available_monitors")["ok"]
        self.assertEqual(len(monitors), 1)
        self.assertEqual(monitors[0]["size"], {"width": 1280, "height": 800})  # the Xvfb screen
        self.assertEqual(invoke("plugin:window|primary_monitor")["ok"]["size"], monitors[0]["size"])
        self.assertEqual(invoke("plugin:window|current_monitor")["ok"]["position"], {"x": 0, "y": 0})
        self.assertIn(invoke("plugin:window|theme")["ok"], ("light", "dark"))
        self.assertEqual(invoke("plugin:webview|get_all_webviews")["ok"][0], {"label": "main", "windowLabel": "main"})
        self.assertEqual(invoke("plugin:window|activity_name"), unavailable("plugin:window|activity_name"))


if __name__ == "__main__":
    unittest.main()
