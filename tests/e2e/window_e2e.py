"""The main window and the floating widget under a real window manager (openbox on a private Xvfb): closing
`main` hides it to the tray, its placement survives a restart, and the widget shows the recording while `main`
is hidden, with its two sizes, ends it from its own stop button, and a click on its body brings `main` forward
or makes a small widget large again."""
import os
import shutil
import sqlite3
import time
import unittest

from recording_e2e import PULSE_FIXTURE, PulseFixture
from shell_e2e import CLIENT, FAKE_TRAY_HOST, Client, wait_for
from webdriver import ELEMENT
from xvfb import Openbox


def setting(database, key):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        row = db.execute("SELECT value_json FROM setting WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


class ManagedClient(Client):
    """The client with openbox managing its windows; openbox adopts the windows that exist already."""

    def __init__(self, args, prepare=None, tray=False, environment=None):
        super().__init__(args, prepare, tray, environment)
        try:
            self.wm = Openbox(self.env)
            # The page's modules may still be loading when the session starts.
            wait_for(lambda: self.session.execute("return document.readyState === 'complete' && "
                                                  "!!document.getElementById('title-bar')"), what="the page")
        except BaseException:
            self.close()
            raise

    def database(self):
        return os.path.join(self.data_folder, "mavren.db")

    def visibility(self):
        return self.session.execute("return document.visibilityState")

    def click(self, element_id):
        self.session.execute(f"document.getElementById('{element_id}').click()")

    def close(self):
        super().close()
        if getattr(self, "wm", None):
            self.wm.stop()


class MainWindowE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(FAKE_TRAY_HOST, os.X_OK), f"MAVREN_FAKE_TRAY_HOST is not a program: {FAKE_TRAY_HOST!r}")

    def test_close_hides_main_to_the_tray_and_the_page_brings_it_back(self):
        client = ManagedClient([], tray=True)
        self.addCleanup(client.close)
        wait_for(lambda: client.visibility() == "visible", what="main shown")
        client.click("window-close")
        wait_for(lambda: client.visibility() == "hidden", what="main hidden to the tray")
        self.assertEqual(setting(client.database(), "app.hidden-notice-shown"), "true")
        self.assertEqual(client.invoke("shell_show_main"), {"ok": None})
        wait_for(lambda: client.visibility() == "visible", what="main shown again")

    def test_close_without_a_tray_ends_the_client(self):
        client = ManagedClient([])
        self.addCleanup(client.close)
        pid = client.pid()
        # Clicked after the script has answered: the client ends, and the driver's session with it.
        client.session.execute("setTimeout(() => document.getElementById('window-close').click(), 100)")
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z",
                 what="the client to end")

    def test_title_bar_controls_maximise_restore_and_minimise(self):
        client = ManagedClient([])
        self.addCleanup(client.close)
        self.assertEqual(client.invoke("plugin:window|is_maximized"), {"ok": False})
        client.click("window-maximize")
        wait_for(lambda: client.invoke("plugin:window|is_maximized") == {"ok": True}, what="maximised")
        wait_for(lambda: client.session.execute("return document.getElementById('window-maximize').title")
                 == "Restore", what="the restore icon")
        client.click("window-maximize")
        wait_for(lambda: client.invoke("plugin:window|is_maximized") == {"ok": False}, what="restored")
        self.assertEqual(client.invoke("plugin:window|start_dragging"), {"ok": None})
        client.click("window-minimize")
        wait_for(lambda: client.visibility() == "hidden", what="minimised")

    def test_bounds_survive_a_restart(self):
        first = ManagedClient([])
        self.addCleanup(first.close)
        wanted = {"x": 137, "y": 91, "width": 1000, "height": 680}
        first.session.cmd("POST", "/window/rect", wanted)
        bounds = wait_for(lambda: (setting(first.database(), "window.main.bounds") or "").startswith('{"x":137,')
                          and setting(first.database(), "window.main.bounds"), what="the bounds saved")
        self.assertIn('"w":1000,"h":680', bounds)
        rect = first.session.cmd("GET", "/window/rect")
        pid = first.pid()
        first.session.quit()
        first.session = None
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z",
                 what="the first client to end")
        kept = os.path.join(first.root, "kept")
        shutil.copytree(first.data_folder, kept)

        def restore(folders):
            shutil.copytree(kept, os.path.join(folders["data"], "ai.mavren.client"))

        second = ManagedClient([], prepare=restore)
        self.addCleanup(second.close)
        again = wait_for(lambda: second.session.cmd("GET", "/window/rect"), what="the window's rectangle")
        self.assertEqual((again["x"], again["y"], again["width"], again["height"]),
                         (rect["x"], rect["y"], rect["width"], rect["height"]))
        self.assertEqual(setting(second.database(), "window.main.bounds"), bounds)


class WidgetE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        self.client = ManagedClient([], tray=True, environment={"PULSE_SERVER": self.pulse.server})
        self.addCleanup(self.client.close)

    def recording_statuses(self):
        with sqlite3.connect(f"file:{self.client.database()}?mode=ro", uri=True) as db:
            return [row[0] for row in db.execute("SELECT status FROM recording")]

    def press(self, selector, dx, dy):
        """A mouse click at (dx, dy) from the centre of the element, as the user's pointer makes it."""
        ref = self.client.session.find(selector)
        self.client.session.cmd("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {ELEMENT: ref}, "x": dx, "y": dy},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})

    def record_behind_the_widget(self):
        """Starts a recording and hides main to the tray; the session is left in the shown widget's page.
        Answers main's window handle and a function giving the widget's [width, height, visibility]."""
        client = self.client
        session = client.session
        main = session.cmd("GET", "/window")
        session.execute("const m = document.getElementById('record-mode'); m.value = 'mic';"
                        "m.dispatchEvent(new Event('change'))")
        client.click("record-start")
        wait_for(lambda: session.execute("return document.querySelector('.recorder').dataset.state")
                 == "recording", timeout=20, what="recording")
        client.click("window-close")
        wait_for(lambda: client.visibility() == "hidden", what="main hidden to the tray")
        widget = wait_for(lambda: [h for h in session.cmd("GET", "/window/handles") if h != main],
                          what="the widget window")[0]
        # From here on the test stays in the widget's page, so that nothing brings main forward.
        session.cmd("POST", "/window", {"handle": widget})
        self.assertEqual(session.execute("return location.pathname"), "/widget")
        size = lambda: session.execute("return [window.innerWidth, window.innerHeight, document.visibilityState]")
        wait_for(lambda: size() == [360, 64, "visible"], what="the expanded widget shown")
        return main, size

    def test_a_click_on_the_widget_grows_it_or_brings_main_forward(self):
        client = self.client
        session = client.session
        main, size = self.record_behind_the_widget()

        # Its own button makes it small; a click on the small widget (above its stop button) makes it large.
        client.click("widget-collapse")
        wait_for(lambda: size() == [56, 56, "visible"], what="the collapsed widget")
        self.assertEqual(setting(client.database(), "widget.collapsed"), "true")
        self.press("#widget", 0, -20)
        wait_for(lambda: size()[:2] == [360, 64], what="the widget expanded again")
        self.assertEqual(setting(client.database(), "widget.collapsed"), "false")
        self.assertEqual(self.recording_statuses(), ["recording"])

        # A click on the large widget's body brings main forward; the recording goes on.
        self.press("#widget-status", 0, 0)
        session.cmd("POST", "/window", {"handle": main})
        wait_for(lambda: client.visibility() == "visible", what="main brought forward")
        self.assertEqual(self.recording_statuses(), ["recording"])
        client.click("record-stop")
        wait_for(lambda: self.recording_statuses()[0] != "recording", timeout=30, what="the recording ended")

    def test_the_widget_shows_the_recording_while_main_is_hidden_and_stops_it(self):
        client = self.client
        session = client.session
        _, size = self.record_behind_the_widget()
        wait_for(lambda: session.execute("return document.getElementById('widget').dataset.state") == "recording",
                 what="the widget's recording state")

        self.assertEqual(client.invoke("widget_set_collapsed", {"collapsed": True}), {"ok": None})
        wait_for(lambda: size() == [56, 56, "visible"], what="the collapsed widget")
        self.assertEqual(client.invoke("widget_set_collapsed", {"collapsed": False}), {"ok": None})
        wait_for(lambda: size()[:2] == [360, 64], what="the widget expanded again")

        self.assertEqual(self.recording_statuses(), ["recording"])
        client.click("widget-stop")
        wait_for(lambda: self.recording_statuses() and self.recording_statuses()[0] != "recording", timeout=30,
                 what="the recording ended")
        wait_for(lambda: size()[2] == "hidden", what="the widget hidden after the recording")
        self.assertEqual(len(self.recording_statuses()), 1)


if __name__ == "__main__":
    unittest.main()
