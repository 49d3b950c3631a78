"""Typing into the page under the X input method, which the toolkit picks by itself for a Chinese locale
when no input-method framework runs (and which an English session can ask for with GTK_IM_MODULE=xim): the
window must go on drawing after a text field took the focus; and through an input-method framework (IBus with
its pinyin engine), with which Chinese is typed. The tour's client, under openbox, with a real pointer and real
key presses (xdotool); what the user sees is read off the screen."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from recording_e2e import MIC_HZ
from tour_e2e import RECORDING_ITEM, TourE2E
from webdriver import wait_for
from xvfb import Openbox, stop_process

IBUS_CONFIG = "/usr/libexec/ibus-memconf"  # settings kept in memory: the test writes nothing to dconf


def private_locales(*names):
    """A folder of compiled locales (for LOCPATH), so that the client runs in a locale this machine may lack."""
    folder = tempfile.mkdtemp(prefix="mavren-locales-")
    for name in names:
        language, charset = name.split(".")
        subprocess.run(["localedef", "-i", language, "-f", charset, os.path.join(folder, name)], check=True,
                       capture_output=True, timeout=120)
    return folder


def ibus_missing(engine):
    """What this machine lacks to type through IBus with `engine` in a GTK 3 program, or None."""
    if not shutil.which("ibus-daemon") or not shutil.which("ibus") or not os.access(IBUS_CONFIG, os.X_OK):
        return "IBus is not installed (ibus)"

    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()
    if not any('"ibus"' in read(cache) for cache in glob.glob("/usr/lib/*/gtk-3.0/3.0.0/immodules.cache")):
        return "GTK 3 has no IBus input-method module (ibus-gtk3)"
    if not any(f"<name>{engine}</name>" in read(component)
               for component in glob.glob("/usr/share/ibus/component/*.xml")):
        return f"the IBus engine {engine} is not installed"
    return None


class OnScreenE2E(TourE2E):
    """The tour's client under openbox, driven with xdotool and read off the screen."""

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

    def click_on_screen(self, selector):
        """A click of the real pointer into the element, near its left end."""
        box = self.on_screen(selector)
        self.xdotool("mousemove", box[0] + min(20, box[2] // 2), box[1] + box[3] // 2, "click", "1")

    def assert_drawn(self, rect, before, what):
        """The screen in `rect` no longer shows `before`: the window drew what changed there."""
        try:
            wait_for(lambda: self.screen(rect) != before, what=what)
        except AssertionError:
            self.fail(f"the window stopped drawing: the screen does not show {what}")


class InputMethodE2E(OnScreenE2E):
    language = "en"
    environment = {"LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB", "GTK_IM_MODULE": "xim"}

    def test_typing_into_a_field_keeps_the_window_drawing(self):
        self.go("account")
        field = self.on_screen("#account-endpoint")
        # The pointer's click gives the field the focus, and with it the input method.
        self.click_on_screen("#account-endpoint")
        wait_for(lambda: self.page("return document.activeElement.id") == "account-endpoint", what="the focus")
        empty = self.screen(field)
        self.xdotool("type", "--delay", "50", "tour")
        wait_for(lambda: self.page("return document.getElementById('account-endpoint').value") == "tour",
                 what="the typed text in the field")
        self.assert_drawn(field, empty, "the typed text in the field")
        # The rest of the page draws too: another area replaces this one on the screen.
        area = self.on_screen("#area-account")
        shown = self.screen(area)
        self.session.click("#nav-settings")
        self.assert_drawn(area, shown, "the next area")


class InputMethodChineseE2E(InputMethodE2E):
    """zh_CN with no input-method framework: the toolkit chooses the X input method itself."""
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}

    @classmethod
    def setUpClass(cls):
        folder = private_locales("zh_CN.UTF-8")
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        cls.environment = dict(cls.environment, LOCPATH=folder)


class InputMethodIBusE2E(OnScreenE2E):
    """zh_CN with IBus and its pinyin engine, as a Chinese user types: "nihao" and a space give 你好. The
    shortcut fields record pressed keys, and no input method writes into them."""
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN", "GTK_IM_MODULE": "ibus"}
    engine = "libpinyin"

    @classmethod
    def setUpClass(cls):
        missing = ibus_missing(cls.engine)
        if missing:
            raise unittest.SkipTest(missing)
        InputMethodChineseE2E.setUpClass.__func__(cls)

    def before_start(self, client):
        """The framework's daemon on the client's display (it finds the daemon through the address file the
        daemon writes under the private config folder), with the engine chosen."""
        env = dict(client.env, GSETTINGS_BACKEND="memory")
        daemon = subprocess.Popen(["ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                                   f"--config={IBUS_CONFIG}"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, daemon)

        def engine():
            """Asks for the engine (the tool's answer says nothing: it fails setting a keyboard layout where the
            engine gives none) and answers whether the daemon has it."""
            self.assertIsNone(daemon.poll(), "ibus-daemon ended")
            subprocess.run(["ibus", "engine", self.engine], env=env, capture_output=True, timeout=30)
            return subprocess.run(["ibus", "engine"], env=env, capture_output=True, text=True,
                                  timeout=30).stdout.strip() == self.engine
        wait_for(engine, what="the IBus engine")

    def test_chinese_is_typed_and_the_shortcut_fields_take_no_composed_text(self):
        self.pulse.tone("micfeed", MIC_HZ, 30)
        recording = self.invoke("recording_start", {"args": {"mode": "mic"}})
        self.invoke("recording_stop", {"id": recording})
        item = RECORDING_ITEM.format(recording)
        self.go("library")
        wait_for(lambda: self.shown(f"{item} .rename"), what="the recording listed")
        self.click_on_screen(f"{item} .rename")
        field = f"{item} .rename-input"
        wait_for(lambda: self.page("return document.activeElement.matches(arguments[0])", field), what="the form")
        self.page("document.activeElement.select()")
        box = self.on_screen(field)
        before = self.screen(box)
        self.xdotool("type", "--delay", "50", "nihao")
        self.xdotool("key", "space")
        self.wait_until(lambda: self.page("return document.querySelector(arguments[0]).value", field),
                        lambda value: value == "你好", "the composed text in the field")
        self.assert_drawn(box, before, "the composed text in the field")
        self.xdotool("key", "Return")
        wait_for(lambda: self.invoke("recordings_get", {"id": recording})["title"] == "你好", what="the new title")

        # A shortcut field: what the engine composes is never written into it, and the keys of a combination
        # are recorded.
        self.go("settings")
        shortcut = "#settings-shortcuts .settings-row:nth-of-type(1) input"
        self.page("const e = document.querySelector(arguments[0]); window.__typed = [];"
                  "for (const name of ['beforeinput', 'input'])"
                  "  e.addEventListener(name, (event) => window.__typed.push(event.type + ' ' + (event.data || '')))",
                  shortcut)
        self.click_on_screen(shortcut)
        wait_for(lambda: self.page("return document.activeElement.matches(arguments[0])", shortcut),
                 what="the shortcut field's focus")
        self.xdotool("type", "--delay", "50", "nihao")
        self.xdotool("key", "space", "ctrl+shift+F9")
        self.wait_until(lambda: self.page("return document.querySelector(arguments[0]).value", shortcut),
                        lambda value: value == "Ctrl+Shift+F9", "the recorded combination")
        self.assertEqual(self.page("return window.__typed"), [])


if __name__ == "__main__":
    unittest.main()
