"""The page's layout as the tour's user meets it, in each language: a meeting prompt floats over the page
instead of pushing it down, and the title bar's maximise button tells what it does now, in a tip the page
draws (the toolkit's tooltip kept its old text), with no hover look left from before the window changed."""
import unittest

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


class LayoutChineseE2E(LayoutE2E):
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}


if __name__ == "__main__":
    unittest.main()
