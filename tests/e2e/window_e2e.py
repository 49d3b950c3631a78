"""The main window and the floating widget under a real window manager (openbox on a private Xvfb): closing
`main` hides it to the tray, its placement survives a restart, a hidden window comes back where it was, the
frameless `main` is resized from its own edges and maximised from its title bar, and the widget shows the
recording while `main` is hidden, with its two sizes, ends it from its own stop button, and a click on its body
brings `main` forward or makes a small widget large again."""
import os
import shutil
import sqlite3
import subprocess
import time
import unittest

from recording_e2e import PULSE_FIXTURE, PulseFixture
from shell_e2e import APP_ID, CLIENT, FAKE_TRAY_HOST, Client, visible_windows, wait_for
from webdriver import ELEMENT, ended
from xvfb import Openbox


def seconds(clock):
    """"m:ss" (or "h:mm:ss") as seconds."""
    total = 0
    for part in clock.split(":"):
        total = total * 60 + int(part)
    return total


def recording_statuses(database):
    """The status of every recording in the store at `database`."""
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        return [row[0] for row in db.execute("SELECT status FROM recording")]


def setting(database, key):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        row = db.execute("SELECT value_json FROM setting WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


class ManagedClient(Client):
    """The client with openbox managing its windows; openbox adopts the windows that exist already, or, with
    `wm_first`, runs before the client starts (as on a desktop, where a window may start maximised)."""

    def __init__(self, args, prepare=None, tray=False, environment=None, wm_first=False):
        self.wm = None

        def start_wm(client):
            client.wm = Openbox(client.env)

        super().__init__(args, prepare, tray, environment, before_start=start_wm if wm_first else None)
        try:
            if not self.wm:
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

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True,
                              check=True, timeout=30).stdout

    def window_id(self, title):
        """The X window of the client's shown window named `title`."""
        pid = self.pid()
        return wait_for(lambda: next((w for w in visible_windows(self.env, pid)
                                      if self.xdotool("getwindowname", w).strip() == title), None),
                        what=f"the window {title}")

    def geometry(self, window):
        """(x, y, width, height) of the X window, as the X server has it."""
        values = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", window).split())
        return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def settles_at(self, window, wanted, what):
        try:
            wait_for(lambda: self.geometry(window) == wanted, what=what)
        except AssertionError:
            raise AssertionError(f"{what}: the window is at {self.geometry(window)}, not at {wanted}") from None

    def place_main(self, x, y, size=(1000, 680)):
        """Moves `main` to (x, y), resized to `size` unless it is None, and answers the bounds it saved."""
        rect = {"x": x, "y": y}
        if size:
            rect.update(width=size[0], height=size[1])
        self.session.cmd("POST", "/window/rect", rect)
        # The move and the resize may reach the client, and be saved, one after the other: wait for both.
        size_text = f'"w":{size[0]},"h":{size[1]}' if size else ""

        def saved():
            bounds = setting(self.database(), "window.main.bounds") or ""
            return bounds.startswith(f'{{"x":{x},"y":{y},') and size_text in bounds and bounds
        return wait_for(saved, what="the bounds saved")

    def close(self):
        super().close()
        if getattr(self, "wm", None):
            self.wm.stop()


def restart(test, first, change=None, from_tray=False, wm_first=False):
    """Quits `first` (from its tray menu, or by ending its driver's session) and starts a second client on a
    copy of its data and config folders, after `change(database)`."""
    pid = first.pid()
    if from_tray:
        test.assertEqual(first.tray.command("click Quit"), "clicked Quit")
    else:
        first.session.quit()
    first.session = None
    wait_for(lambda: ended(pid),
             what="the first client to end")
    kept = os.path.join(first.root, "kept")
    shutil.copytree(first.data_folder, os.path.join(kept, "data"))
    config = os.path.join(first.root, "config", APP_ID)
    if os.path.isdir(config):
        shutil.copytree(config, os.path.join(kept, "config"))
    if change:
        change(os.path.join(kept, "data", "mavren.db"))

    def restore(folders):
        for name in ("data", "config"):
            if os.path.isdir(os.path.join(kept, name)):
                shutil.copytree(os.path.join(kept, name), os.path.join(folders[name], APP_ID))

    second = ManagedClient([], prepare=restore, wm_first=wm_first)
    test.addCleanup(second.close)
    return second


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
        client.session.execute_then_end("setTimeout(() => document.getElementById('window-close').click(), 100)")
        wait_for(lambda: ended(pid),
                 what="the client to end")

    def test_title_bar_controls_maximise_restore_and_minimise(self):
        client = ManagedClient([])
        self.addCleanup(client.close)
        self.assertEqual(client.invoke("plugin:window|is_maximized"), {"ok": False})
        client.click("window-maximize")
        wait_for(lambda: client.invoke("plugin:window|is_maximized") == {"ok": True}, what="maximised")
        wait_for(lambda: client.session.execute("return document.getElementById('window-maximize').dataset.tip")
                 == "Restore", what="the restore icon")
        client.click("window-maximize")
        wait_for(lambda: client.invoke("plugin:window|is_maximized") == {"ok": False}, what="restored")
        self.assertEqual(client.invoke("plugin:window|start_dragging"), {"ok": None})
        client.click("window-minimize")
        wait_for(lambda: client.visibility() == "hidden", what="minimised")

    def test_main_hidden_to_the_tray_comes_back_where_it_was(self):
        client = ManagedClient([], tray=True)
        self.addCleanup(client.close)
        window = client.window_id("Mavren.AI")
        # At its first size of 1200 x 800 the window does not fit the 800 pixels of the screen below y 40: the
        # window manager pulls it up as it shows it, which is no place of the user's. At 1000 x 680 it fits and
        # comes back exactly.
        for size, comes_back in ((None, False), ((1000, 680), True)):
            with self.subTest(size=size):
                bounds = client.place_main(60, 40, size)
                placed = client.geometry(window)
                client.click("window-close")
                wait_for(lambda: client.visibility() == "hidden", what="main hidden to the tray")
                self.assertEqual(client.invoke("shell_show_main"), {"ok": None})
                wait_for(lambda: client.visibility() == "visible", what="main shown again")
                if comes_back:
                    client.settles_at(window, placed, "main shown again")
                else:
                    wait_for(lambda: client.geometry(window)[1] != placed[1], what="main pulled onto the screen")
                    client.invoke("settings_get", {"key": "window.main.bounds"})  # the client has caught up
                self.assertEqual(setting(client.database(), "window.main.bounds"), bounds)

    def test_the_quit_question_shows_main_where_it_was(self):
        client = ManagedClient([], tray=True)
        self.addCleanup(client.close)
        window = client.window_id("Mavren.AI")
        bounds = client.place_main(60, 40)
        placed = client.geometry(window)
        client.click("window-close")
        wait_for(lambda: client.visibility() == "hidden", what="main hidden to the tray")
        with sqlite3.connect(client.database()) as db:  # an upload under way makes quitting ask first
            db.execute("INSERT INTO recording (id, mode, status, started_at, dir) "
                       "VALUES ('sent', 'mic', 'ready', 1, '/nowhere/sent')")
            db.execute("INSERT INTO upload_task (recording_id, state, updated_at) VALUES ('sent', 'uploading', 1)")
        self.assertEqual(client.tray.command("click Quit"), "clicked Quit")
        wait_for(lambda: client.visibility() == "visible", what="main shown with the question")
        client.settles_at(window, placed, "main shown with the question")
        self.assertEqual(setting(client.database(), "window.main.bounds"), bounds)

    def test_main_hidden_during_a_recording_comes_back_where_it_was_whatever_shows_it(self):
        pulse = PulseFixture()
        self.addCleanup(pulse.stop)
        client = ManagedClient([], tray=True, environment={"PULSE_SERVER": pulse.server}, wm_first=True)
        self.addCleanup(client.close)
        window = client.window_id("Mavren.AI")
        # Never moved by the user: its place is the one the window manager gave it.
        placed = client.geometry(window)
        self.assertEqual(client.invoke("recording_start", {"args": {"mode": "mic"}}).keys(), {"ok"})

        def tray(item):  # the menu's first item opens main, its last quits
            label = client.tray.command("labels").split(" ", 1)[1].split("|")[item]
            self.assertEqual(client.tray.command(f"click {label}"), f"clicked {label}")

        # The tray's Quit last: with the recording running it shows main with its question.
        ways = [("the page", lambda: self.assertEqual(client.invoke("shell_show_main"), {"ok": None})),
                ("the tray's Open", lambda: tray(0)), ("the tray's Quit", lambda: tray(-1))]
        for way, show in ways:
            with self.subTest(way):
                client.click("window-close")
                wait_for(lambda: client.visibility() == "hidden", what="main hidden to the tray")
                show()
                wait_for(lambda: client.visibility() == "visible", what=f"main shown by {way}")
                client.settles_at(window, placed, f"main shown by {way}")
        self.assertIsNone(setting(client.database(), "window.main.bounds"))

    def test_edges_and_corners_resize_main_with_the_pointer(self):
        client = ManagedClient([])
        self.addCleanup(client.close)
        window = client.window_id("Mavren.AI")
        client.session.cmd("POST", "/window/rect", {"x": 100, "y": 50, "width": 1000, "height": 680})
        wait_for(lambda: client.geometry(window)[2:] == (1000, 680), what="main at 1000 x 680")
        # Where the press lands (a fraction of the width and height, or pixels from the far side), how far the
        # pointer goes, and how x, y, width and height change.
        cases = [
            ("right edge", (-2, 0.5), (80, 0), (0, 0, 80, 0)),
            ("bottom-left corner", (2, -2), (-40, 50), (-40, 0, 40, 50)),
            ("top edge", (0.5, 1), (0, -30), (0, -30, 0, 30)),
        ]
        for name, (px, py), (dx, dy), change in cases:
            with self.subTest(name):
                x, y, w, h = before = client.geometry(window)
                at_x = x + (int(w * px) if isinstance(px, float) else px % w)
                at_y = y + (int(h * py) if isinstance(py, float) else py % h)
                # At a hand's pace: the window manager takes the pointer over once the press has reached the client.
                client.xdotool("mousemove", "--sync", at_x, at_y, "mousedown", 1, "sleep", 0.3, "mousemove", "--sync",
                               at_x + dx // 2, at_y + dy // 2, "sleep", 0.1, "mousemove", "--sync", at_x + dx,
                               at_y + dy, "sleep", 0.3, "mouseup", 1)
                wanted = tuple(a + b for a, b in zip(before, change))
                client.settles_at(window, wanted, f"main after dragging its {name}")

    def test_double_click_on_the_title_bar_maximises_and_restores(self):
        client = ManagedClient([])
        self.addCleanup(client.close)
        window = client.window_id("Mavren.AI")
        # A quick double click, and one at a hand's pace whose first press still holds the button when the page
        # asks to move the window.
        paces = {"quick": ["click", "--repeat", 2, "--delay", 80, 1],
                 "held": ["mousedown", 1, "sleep", 0.15, "mouseup", 1, "sleep", 0.05, "mousedown", 1, "sleep", 0.1,
                          "mouseup", 1]}
        for pace, clicks in paces.items():
            for maximized in (True, False):
                with self.subTest(pace=pace, maximized=maximized):
                    x, y, w, _ = client.geometry(window)
                    # On the bar's free middle, away from its buttons and the resize edge along the top.
                    client.xdotool("mousemove", "--sync", x + w // 2, y + 15, *clicks)
                    wait_for(lambda: client.invoke("plugin:window|is_maximized") == {"ok": maximized},
                             what="maximised" if maximized else "restored")

    def test_bounds_survive_a_restart(self):
        first = ManagedClient([])
        self.addCleanup(first.close)
        wanted = {"x": 137, "y": 91, "width": 1000, "height": 680}
        first.session.cmd("POST", "/window/rect", wanted)
        # The move and the resize may reach the client, and be saved, one after the other: wait for both.
        def saved():
            bounds = setting(first.database(), "window.main.bounds") or ""
            return bounds.startswith('{"x":137,') and '"w":1000,"h":680' in bounds and bounds
        bounds = wait_for(saved, what="the bounds saved")
        rect = first.session.cmd("GET", "/window/rect")
        second = restart(self, first)
        again = wait_for(lambda: second.session.cmd("GET", "/window/rect"), what="the window's rectangle")
        self.assertEqual((again["x"], again["y"], again["width"], again["height"]),
                         (rect["x"], rect["y"], rect["width"], rect["height"]))
        self.assertEqual(setting(second.database(), "window.main.bounds"), bounds)

    def test_after_a_maximised_quit_restoring_gives_the_last_normal_bounds(self):
        first = ManagedClient([], tray=True)
        self.addCleanup(first.close)
        bounds = first.place_main(70, 50, (1100, 720))
        placed = first.geometry(first.window_id("Mavren.AI"))
        first.click("window-maximize")
        wait_for(lambda: first.invoke("plugin:window|is_maximized") == {"ok": True}, what="maximised")
        second = restart(self, first, from_tray=True, wm_first=True)
        window = second.window_id("Mavren.AI")
        wait_for(lambda: second.invoke("plugin:window|is_maximized") == {"ok": True}, what="maximised again")
        second.click("window-maximize")
        wait_for(lambda: second.invoke("plugin:window|is_maximized") == {"ok": False}, what="restored")
        second.settles_at(window, placed, "main restored")
        # The window manager's own restore and the kept bounds arrive as separate moves and resizes, each saved.
        wait_for(lambda: setting(second.database(), "window.main.bounds") == bounds, what="the normal bounds saved")

    def test_bounds_larger_than_the_screen_are_fitted_to_it(self):
        first = ManagedClient([])
        self.addCleanup(first.close)
        first.place_main(60, 40)

        def enlarge(database):
            with sqlite3.connect(database) as db:
                db.execute("UPDATE setting SET value_json = ? WHERE key = 'window.main.bounds'",
                           ('{"x":30,"y":20,"w":5000,"h":4000}',))

        second = restart(self, first, enlarge)
        window = second.window_id("Mavren.AI")
        width, height = (int(v) for v in second.xdotool("getdisplaygeometry").split())
        second.settles_at(window, (0, 0, width, height), "main fitted to the screen")


class WidgetE2E(unittest.TestCase):
    environment = {"LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB"}

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        self.client = ManagedClient([], tray=True, environment=dict(self.environment, PULSE_SERVER=self.pulse.server))
        self.addCleanup(self.client.close)

    def recording_statuses(self):
        return recording_statuses(self.client.database())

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
        wait_for(lambda: session.execute("return !!document.getElementById('widget')"), what="the widget's page")
        return main, size

    def test_a_click_on_the_widget_grows_it_or_brings_main_forward(self):
        client = self.client
        session = client.session
        main, size = self.record_behind_the_widget()

        # Its own button makes it small, and the bubble comes where that button was: the window keeps its
        # corner, so the button lies inside the bubble's square.
        button = session.execute("const r = document.getElementById('widget-collapse').getBoundingClientRect();"
                                 "return [r.left, r.top, r.right, r.bottom]")
        self.press("#widget-collapse", 0, 0)
        wait_for(lambda: size() == [56, 56, "visible"], what="the collapsed widget")
        self.assertTrue(button[0] >= 0 and button[1] >= 0 and button[2] <= 56 and button[3] <= 56, button)
        self.assertEqual(setting(client.database(), "widget.collapsed"), "true")
        # The bubble holds no button; a click at its centre, the natural way to open it, makes it large, and
        # the pointer then rests on no stop button.
        self.assertEqual(session.execute("return [...document.querySelectorAll('button')]"
                                         ".filter((b) => b.getClientRects().length > 0).map((b) => b.id)"), [])
        self.press("#widget", 0, 0)
        wait_for(lambda: size()[:2] == [360, 64], what="the widget expanded again")
        self.assertEqual(setting(client.database(), "widget.collapsed"), "false")
        under = session.execute("const e = document.elementFromPoint(28, 28); return (e.closest('button') || e).id")
        self.assertNotEqual(under, "widget-stop")
        self.assertEqual(self.recording_statuses(), ["recording"])

        # A click on the large widget's body brings main forward; the recording goes on.
        self.press("#widget-status", 0, 0)
        session.cmd("POST", "/window", {"handle": main})
        wait_for(lambda: client.visibility() == "visible", what="main brought forward")
        self.assertEqual(self.recording_statuses(), ["recording"])
        client.click("record-stop")
        wait_for(lambda: self.recording_statuses()[0] != "recording", timeout=30, what="the recording ended")

    def test_the_widget_clock_leaves_paused_time_out_as_the_main_page_does(self):
        client = self.client
        session = client.session
        main, _ = self.record_behind_the_widget()
        widget = session.cmd("GET", "/window")
        clock = lambda: seconds(session.execute("return document.getElementById('widget-elapsed').textContent"))
        wait_for(lambda: clock() >= 1, what="the widget's clock running")
        # Paused and resumed from the keyboard (the global shortcut), while the widget's page is loaded. Held
        # down past the keyboard's repeat delay at first, as a slow hand does: it pauses once.
        state = lambda: session.execute("return document.getElementById('widget').dataset.state")
        session.execute("window.__states = [];"
                        "window.mavren.listen('recording://state', (e) => window.__states.push(e.payload.state))")
        client.xdotool("keydown", "ctrl+shift+p", "sleep", 1.5, "keyup", "ctrl+shift+p")
        wait_for(lambda: state() == "paused", what="the paused recording")
        held = clock()
        time.sleep(3)  # paused time that neither clock may count
        self.assertEqual(clock(), held)
        self.assertEqual(session.execute("return window.__states"), ["paused"])
        client.xdotool("key", "ctrl+shift+p")
        wait_for(lambda: state() == "recording", what="the resumed recording")
        wait_for(lambda: clock() >= held + 1, what="the widget's clock running again")
        client.xdotool("key", "ctrl+shift+p")
        wait_for(lambda: state() == "paused", what="the recording paused again")
        on_widget = clock()
        session.cmd("POST", "/window", {"handle": main})
        on_main = seconds(session.execute("return document.getElementById('record-elapsed').textContent"))
        self.assertLessEqual(abs(on_widget - on_main), 1, (on_widget, on_main))
        session.cmd("POST", "/window", {"handle": widget})
        self.assertEqual(self.recording_statuses(), ["recording"])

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

    def test_a_sound_server_gone_for_good_is_told_on_the_widget_and_the_page(self):
        client = self.client
        session = client.session
        main, _ = self.record_behind_the_widget()
        killed = time.time()
        self.pulse.kill()
        # The time the sound stopped, as the client saw it: a few seconds after the kill at most.
        near = {time.strftime("%H:%M:%S", time.localtime(killed + s)) for s in range(0, 6)}
        told = lambda text: any(t in text for t in near)

        widget = lambda: session.execute("const w = document.getElementById('widget');"
                                         "return [w.dataset.lost, w.textContent]")
        # The client gives the source up after its retries (about 15 s).
        _, text = wait_for(lambda: widget()[0] == "true" and widget(), timeout=60, what="the widget telling the loss")
        self.assertTrue(told(text), (text, near))

        session.cmd("POST", "/window", {"handle": main})
        page = lambda: session.execute("const r = document.querySelector('.recorder');"
                                       "return r ? [r.dataset.capturing,"
                                       "document.getElementById('level-warning-mic').textContent] : [null, '']")
        capturing, warning = page()
        self.assertEqual(capturing, "none")
        self.assertTrue(told(warning), (warning, near))
        # A page loaded again says the same: the client keeps since when.
        session.execute("window.__before_reload = true; location.reload()")
        reloaded = lambda: not session.execute("return window.__before_reload === true") and page()
        capturing, warning = wait_for(lambda: (lambda p: p and p[0] == "none" and p)(reloaded()),
                                      what="the loss after a reload")
        self.assertTrue(told(warning), (warning, near))

        client.click("record-stop")
        wait_for(lambda: self.recording_statuses() and self.recording_statuses()[0] != "recording", timeout=30,
                 what="the recording ended")

    def test_the_widget_comes_back_where_the_user_moved_it(self):
        client = self.client
        session = client.session
        main = session.cmd("GET", "/window")
        self.assertEqual(client.invoke("recording_start", {"args": {"mode": "mic"}}).keys(), {"ok"})
        client.click("window-close")
        wait_for(lambda: client.visibility() == "hidden", what="main hidden to the tray")
        widget = wait_for(lambda: [h for h in session.cmd("GET", "/window/handles") if h != main],
                          what="the widget window")[0]
        session.cmd("POST", "/window", {"handle": widget})
        size = lambda: session.execute("return [window.innerWidth, window.innerHeight, document.visibilityState]")
        wait_for(lambda: size() == [360, 64, "visible"], what="the expanded widget shown")
        self.assertEqual(client.invoke("widget_set_collapsed", {"collapsed": True}), {"ok": None})
        wait_for(lambda: size()[:2] == [56, 56], what="the collapsed widget")
        self.assertEqual(client.invoke("widget_set_collapsed", {"collapsed": False}), {"ok": None})
        wait_for(lambda: size()[:2] == [360, 64], what="the widget expanded again")

        window = client.window_id("Mavren")
        placed_first = setting(client.database(), "widget.position")
        client.xdotool("windowmove", "--sync", window, 300, 200)
        moved = wait_for(lambda: setting(client.database(), "widget.position") != placed_first
                         and setting(client.database(), "widget.position"), what="the widget's new position saved")
        placed = client.geometry(window)
        client.click("widget-stop")
        wait_for(lambda: self.recording_statuses() and self.recording_statuses()[0] != "recording", timeout=30,
                 what="the recording ended")
        wait_for(lambda: size()[2] == "hidden", what="the widget hidden after the recording")

        self.assertEqual(client.invoke("recording_start", {"args": {"mode": "mic"}}).keys(), {"ok"})
        wait_for(lambda: size()[2] == "visible", timeout=20, what="the widget shown for the next recording")
        client.settles_at(window, placed, "the widget at the next recording")
        self.assertEqual(setting(client.database(), "widget.position"), moved)


    def test_a_stop_from_the_widget_flashes_saved_as_one_from_the_tray_does(self):
        session = self.client.session
        _, size = self.record_behind_the_widget()
        view = "const v = document.getElementById('widget'); return [v.dataset.mode, " \
               "document.getElementById('widget-status').textContent]"
        wait_for(lambda: session.execute(view)[0] == "recording", what="the widget's recording")
        self.press("#widget-stop", 0, 0)
        mode, status = wait_for(lambda: session.execute(view)[0] != "recording" and session.execute(view),
                                timeout=30, what="the widget after its stop")
        self.assertEqual(mode, "saved")
        self.assertNotEqual(status, "")
        self.assertEqual(size()[2], "visible")
        self.assertFalse(session.execute("return document.getElementById('widget-open').hidden"))
        self.assertEqual(self.recording_statuses(), ["ready"])
        wait_for(lambda: size()[2] == "hidden", what="the widget hidden once the flash is over")

    def widget_desktop(self, window):
        """The widget's _NET_WM_DESKTOP: 0xFFFFFFFF is every workspace."""
        out = subprocess.run(["xprop", "-id", window, "_NET_WM_DESKTOP"], env=self.client.env, capture_output=True,
                             text=True).stdout
        return int(out.split("=")[1]) if "=" in out else None

    def test_the_widget_is_on_every_workspace_each_time_it_is_shown(self):
        client = self.client
        session = client.session
        _, size = self.record_behind_the_widget()
        window = client.window_id("Mavren")
        for show in range(3):
            with self.subTest(show=show):
                wait_for(lambda: self.widget_desktop(window) == 0xFFFFFFFF, what="the widget on every workspace")
                # On the second workspace the recording's widget is still there.
                client.xdotool("set_desktop", 1)
                wait_for(lambda: window in visible_windows(client.env, client.pid()),
                         what="the widget shown on the second workspace")
                client.xdotool("set_desktop", 0)
                self.press("#widget-stop", 0, 0)
                wait_for(lambda: "recording" not in self.recording_statuses(), timeout=30, what="the recording ended")
                wait_for(lambda: size()[2] == "hidden", what="the widget hidden after the recording")
                self.assertEqual(client.invoke("recording_start", {"args": {"mode": "mic"}}).keys(), {"ok"})
                wait_for(lambda: size()[2] == "visible", timeout=20, what="the widget shown for the next recording")
                wait_for(lambda: session.execute("return document.getElementById('widget').dataset.state")
                         == "recording", timeout=20, what="the widget's recording")

    def drag_widget(self, window, grip, to, follows):
        """Drags the widget with the real pointer by the point `grip` (from its corner) to the screen point `to`,
        at a hand's pace: the button is held, the pointer resting there, until the window manager has the
        window follow it (`follows(geometry)`), however late the page's request for the move reaches it."""
        x, y, _, _ = self.client.geometry(window)
        self.client.xdotool("mousemove", "--sync", x + grip[0], y + grip[1], "mousedown", 1, "sleep", 0.3,
                            "mousemove", "--sync", x + grip[0] + 10, y + grip[1], "sleep", 0.2)

        def followed():
            self.client.xdotool("mousemove", "--sync", to[0], to[1] - 1, "sleep", 0.1, "mousemove", "--sync", *to)
            return follows(self.client.geometry(window))
        try:
            wait_for(followed, what="the widget following the pointer")
            time.sleep(1)  # a drag that pauses is no drag that ended: nothing is pulled back meanwhile
            self.assertTrue(follows(self.client.geometry(window)), "the widget was moved while still dragged")
        finally:
            self.client.xdotool("mouseup", 1)

    def test_a_dragged_widget_keeps_its_stop_button_on_the_screen(self):
        client = self.client
        session = client.session
        _, size = self.record_behind_the_widget()
        window = client.window_id("Mavren")
        width, height = (int(v) for v in client.xdotool("getdisplaygeometry").split())
        # Held by its status text, left of the middle.
        grip = [round(v) for v in session.execute(
            "const r = document.getElementById('widget-status').getBoundingClientRect();"
            "return [r.left + 8, r.top + r.height / 2]")]
        # Pushed past the bottom-right corner: pulled back until its stop button end is on the screen.
        self.drag_widget(window, grip, (width - 1, height - 1), lambda g: g[0] > width - 360 and g[1] > height - 64)
        client.settles_at(window, (width - 360, height - 64, 360, 64), "the widget pulled back onto the screen")
        wait_for(lambda: setting(client.database(), "widget.position") == f'{{"x":{width - 360},"y":{height - 64}}}',
                 what="the pulled-back position saved")
        self.assertEqual(session.execute("const r = document.getElementById('widget-stop').getBoundingClientRect();"
                                         "return r.right <= window.innerWidth"), True)

        # Partly over the left edge with its stop button in reach: left there; shown again for the next
        # recording, it is whole again, the margin from that edge.
        self.drag_widget(window, grip, (0, height // 2), lambda g: g[0] < 0)
        left = client.geometry(window)
        time.sleep(1)  # past the moment a pull-back would come
        self.assertEqual(client.geometry(window), left)
        self.press("#widget-stop", 0, 0)
        wait_for(lambda: "recording" not in self.recording_statuses(), timeout=30, what="the recording ended")
        wait_for(lambda: size()[2] == "hidden", what="the widget hidden after the recording")
        self.assertEqual(client.invoke("recording_start", {"args": {"mode": "mic"}}).keys(), {"ok"})
        wait_for(lambda: size()[2] == "visible", timeout=20, what="the widget shown for the next recording")
        client.settles_at(window, (24, left[1], 360, 64), "the widget at the margin from the left edge")


class WidgetChineseE2E(WidgetE2E):
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}


if __name__ == "__main__":
    unittest.main()
