"""The page's layout as the tour's user meets it, in each language: a meeting prompt floats over the page
instead of pushing it down, and the title bar's maximise button tells what it does now, in a tip the page
draws (the toolkit's tooltip kept its old text), with no hover look left from before the window changed. The
widget made small with its own button, clicked with the pointer, becomes a bubble where that button was."""
import subprocess
import unittest

from shell_e2e import visible_windows
from tour_e2e import TourE2E
from webdriver import wait_for
from xvfb import Openbox

TOP = "return Math.round(document.getElementById(arguments[0]).getBoundingClientRect().top)"


class LayoutE2E(TourE2E):
    def setUp(self):
        super().setUp()
        self.wm = Openbox(self.client.env)  # maximising needs a window manager
        self.addCleanup(self.wm.stop)

    def test_prompt_and_title_bar(self):
        # A prompt shown (as a detected meeting shows it) moves nothing on the page.
        self.go("record")
        before = self.page(TOP, "area-record")
        self.page("const b = document.getElementById('meeting-prompt'); b.hidden = false;"
                  "b.querySelector('.meeting-prompt-text').textContent = arguments[0]",
                  self.msg("meeting.detected", app=self.msg("catalog.browser")))
        self.assertTrue(self.shown("#meeting-prompt"))
        self.assertEqual(self.page(TOP, "area-record"), before)
        self.page("document.getElementById('meeting-prompt').hidden = true")

        # Maximised, the button offers to restore, in the page's own tip.
        button = "#window-maximize"
        tip = lambda: self.page("const b = document.querySelector(arguments[0]);"
                                "return [b.dataset.tip, b.getAttribute('aria-label'), b.hasAttribute('title')]", button)
        self.assertEqual(tip(), [self.msg("window.maximize")] * 2 + [False])
        self.session.click(button)
        wait_for(lambda: tip()[0] == self.msg("window.restore"), what="the restore tip")
        self.assertEqual(tip(), [self.msg("window.restore")] * 2 + [False])
        # The window changed under the pointer: no button looks hovered until the pointer moves.
        wait_for(lambda: self.page("return document.getElementById('title-bar').classList.contains('stale')"),
                 what="the bar's hover look withdrawn")
        self.session.click(button)
        wait_for(lambda: tip()[0] == self.msg("window.maximize"), what="the maximise tip")

    def test_error_boxes_and_the_program_adder(self):
        # A failure told beside a shortcut field, with the native words folded away: the row keeps its height
        # and the next row its place; opened, the details take room as asked.
        self.go("settings")
        rows = "#settings-shortcuts .settings-row"
        tops = lambda: self.page("return [...document.querySelectorAll(arguments[0])]"
                                 ".map((r) => Math.round(r.getBoundingClientRect().top))", rows)
        before = tops()
        self.page("return import('/scripts/dom.js').then((m) => m.say(document.querySelector(arguments[0]),"
                  "arguments[1], 'error', 'what the native side said'))", f"{rows} .settings-error",
                  self.msg("shortcut.error.invalid"))
        self.assertTrue(self.shown(f"{rows} .settings-error summary"))
        self.assertEqual(tops(), before)
        self.session.click(f"{rows} .settings-error summary")
        wait_for(lambda: tops()[1] > before[1], what="the opened details taking room")
        # The program adder: its buttons stand on the line of its fields, as tall as they are.
        edges = self.page("return ['#meeting-programs', '#meeting-custom-name', '#meeting-programs-refresh',"
                          " '#meeting-custom-add'].map((s) => { const r = document.querySelector(s)"
                          ".getBoundingClientRect(); return [Math.round(r.top), Math.round(r.bottom)]; })")
        self.assertEqual(edges, [edges[0]] * 4)

    def test_the_collapsed_widget_lands_where_its_collapse_button_was(self):
        main = self.session.cmd("GET", "/window")
        # Openbox stacks an undecorated window the size of the screen as a full-screen one, over the widget.
        self.session.cmd("POST", "/window/rect", {"x": 0, "y": 0, "width": 1200, "height": 760})
        self.invoke("widget_set_policy", {"policy": "always"})
        self.invoke("recording_start", {"args": {"mode": "mic"}})
        widget = wait_for(lambda: [h for h in self.session.cmd("GET", "/window/handles") if h != main],
                          what="the widget")[0]
        self.session.cmd("POST", "/window", {"handle": widget})
        wait_for(lambda: self.shown("#widget-collapse")
                 and self.page("return [innerWidth, innerHeight]") == [360, 64], what="the expanded widget")
        env = self.client.env
        pid = self.client.pid()

        def place(size):
            """The widget's X window of that size, where the X server has it: [x, y]."""
            for window in visible_windows(env, pid):
                shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                       capture_output=True, text=True).stdout
                values = dict(line.split("=", 1) for line in shell.split())
                if [int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))] == size:
                    return [int(values["X"]), int(values["Y"])]
            return None
        x, y = wait_for(lambda: place([360, 64]), what="the expanded widget on the screen")
        self.picture("widget")
        box = self.page("const r = document.getElementById('widget-collapse').getBoundingClientRect();"
                        "return [r.left + r.width / 2, r.top + r.height / 2].map(Math.round)")
        button = [x + box[0], y + box[1]]
        subprocess.run(["xdotool", "mousemove", *map(str, button), "click", "1"], env=env, check=True, timeout=30)
        bubble = wait_for(lambda: place([56, 56]), what="the bubble on the screen")
        self.picture("widget-collapsed")
        self.assertTrue(bubble[0] <= button[0] < bubble[0] + 56 and bubble[1] <= button[1] < bubble[1] + 56,
                        f"the collapse button was at {button}, the bubble is at {bubble} (56 x 56)")


class LayoutChineseE2E(LayoutE2E):
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}


if __name__ == "__main__":
    unittest.main()
