"""Typing into the page under the X input method, which the toolkit picks by itself for a Chinese locale
when no input-method framework runs (and which an English session can ask for with GTK_IM_MODULE=xim): the
window must go on drawing after a text field took the focus. The tour's client, under openbox, with a real
pointer and real key presses (xdotool); what the user sees is read off the screen."""
import os
import shutil
import subprocess
import tempfile
import unittest

from tour_e2e import TourE2E
from webdriver import wait_for
from xvfb import Openbox


def private_locales(*names):
    """A folder of compiled locales (for LOCPATH), so that the client runs in a locale this machine may lack."""
    folder = tempfile.mkdtemp(prefix="mavren-locales-")
    for name in names:
        language, charset = name.split(".")
        subprocess.run(["localedef", "-i", language, "-f", charset, os.path.join(folder, name)], check=True,
                       capture_output=True, timeout=120)
    return folder


class InputMethodE2E(TourE2E):
    language = "en"
    environment = {"LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB", "GTK_IM_MODULE": "xim"}

    def setUp(self):
        super().setUp()
        self.wm = Openbox(self.client.env)
        self.addCleanup(self.wm.stop)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.client.env, check=True, timeout=30)

    def screen(self, rect):
        """The screen's pixels in `rect` (x, y, width, height), as the user sees them."""
        x, y, width, height = rect
        return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{width}x{height}",
                               "-i", f"{self.client.env['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
                               "-pix_fmt", "rgb24", "-"], env=self.client.env, capture_output=True, check=True,
                              timeout=30).stdout

    def on_screen(self, selector):
        """The element's rectangle on the screen (the window is frameless: its page starts at its corner)."""
        window = self.session.cmd("GET", "/window/rect")
        box = self.page("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [r.x, r.y, r.width, r.height].map(Math.round)", selector)
        return (window["x"] + box[0], window["y"] + box[1], box[2], box[3])

    def test_typing_into_a_field_keeps_the_window_drawing(self):
        self.go("account")
        field = self.on_screen("#account-endpoint")
        # The pointer's click gives the field the focus, and with it the input method.
        self.xdotool("mousemove", field[0] + 20, field[1] + field[3] // 2, "click", "1")
        wait_for(lambda: self.page("return document.activeElement.id") == "account-endpoint", what="the focus")
        empty = self.screen(field)
        self.xdotool("type", "--delay", "50", "tour")
        wait_for(lambda: self.page("return document.getElementById('account-endpoint').value") == "tour",
                 what="the typed text in the field")
        try:
            wait_for(lambda: self.screen(field) != empty, what="the typed text on the screen")
        except AssertionError:
            self.fail("the window stopped drawing: the field is typed into but the screen still shows it empty")
        # The rest of the page draws too: another area replaces this one on the screen.
        area = self.on_screen("#area-account")
        shown = self.screen(area)
        self.session.click("#nav-settings")
        wait_for(lambda: self.screen(area) != shown, what="the next area on the screen")


class InputMethodChineseE2E(InputMethodE2E):
    """zh_CN with no input-method framework: the toolkit chooses the X input method itself."""
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}

    @classmethod
    def setUpClass(cls):
        folder = private_locales("zh_CN.UTF-8")
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        cls.environment = dict(cls.environment, LOCPATH=folder)


if __name__ == "__main__":
    unittest.main()
