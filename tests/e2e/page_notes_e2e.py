"""What the page says while something goes on elsewhere, in each language: a refusal because the recorder was
busy goes once the recorder has moved on, the sign-in says it continues in the browser while that browser
takes its time, and the drop-down boxes of Settings hold their text in the middle."""
import re
import subprocess
import unittest

from tour_e2e import TourE2E
from webdriver import wait_for

# The notice under the recorder's buttons, and every refusal the page was told of.
LISTEN_ERRORS = """
window.__errors = [];
window.mavren.listen('recording://error', (e) => window.__errors.push(e.payload.code));
"""

# Two toggles at once, as two quick presses of the shortcut make them.
TWO_TOGGLES = """
const toggle = () => window.mavren.invoke('shell_dispatch', {action: 'toggle_recording'});
return Promise.all([toggle(), toggle()]).then(() => true);
"""


class PageNotesE2E(TourE2E):
    def state(self):
        return self.page("return document.querySelector('.recorder').dataset.state")

    def test_a_busy_refusal_goes_once_the_recorder_has_moved_on(self):
        self.go("record")
        self.page(LISTEN_ERRORS)
        # The two toggles both start when both find the recorder idle; one of them is then refused as busy.
        # Where the second came late enough to stop instead (told by a notification only), they go again.
        for _ in range(5):
            self.assertTrue(self.page(TWO_TOGGLES))
            wait_for(lambda: self.state() == "recording", timeout=30, what="the recording")
            if "recording.busy" in self.page("return window.__errors"):
                break
            self.session.click("#record-stop")
            wait_for(lambda: self.state() == "idle", timeout=30, what="the stop")
        else:
            self.skipTest("no toggle was refused as busy")
        self.picture("record-after-busy")
        wait_for(lambda: self.problem("#record-notice") is None, what="the busy notice gone")
        self.assertEqual(self.state(), "recording")

    def test_sign_in_says_it_continues_in_the_browser(self):
        self.set_up_sign_in()
        self.assertFalse(self.shown("#account-pending"))
        self.session.click(".account-action")
        self.wait_text("#account-pending", lambda t: t == self.msg("account.continue_in_browser"),
                       "where the sign-in goes on")
        self.assertTrue(self.shown("#account-pending"))
        self.picture("account-signing-in")
        wait_for(lambda: self.opened(1), what="the browser to be opened")

    def test_drop_down_text_sits_in_the_middle_of_its_box(self):
        self.go("settings")
        shown = self.page("return [...document.querySelectorAll('#area-settings select')]"
                          ".filter((s) => s.getClientRects().length > 0)"
                          ".map((s) => [s.id, s.selectedOptions[0] ? s.selectedOptions[0].textContent : ''])")
        # Text whose letters reach below the baseline has its ink low by nature: not measured.
        boxes = [(index, id) for index, (id, text) in enumerate(shown) if not re.search(r"[gjpqy,;()]", text)]
        self.assertTrue(boxes, f"no drop-down box in Settings to measure: {shown}")
        self.picture("settings")
        window = self.session.cmd("GET", "/window/rect")
        for index, id in boxes:
            with self.subTest(box=id):
                box = self.page("const s = [...document.querySelectorAll('#area-settings select')]"
                                ".filter((s) => s.getClientRects().length > 0)[arguments[0]];"
                                "s.scrollIntoView({block: 'center'}); const r = s.getBoundingClientRect();"
                                "return [r.x, r.y, r.width, r.height].map(Math.round)", index)
                # The text's rows: those with dark (or, in the dark theme, light) ink left of the arrow.
                rows = self.ink_rows((window["x"] + box[0] + 4, window["y"] + box[1] + 2, box[2] // 2, box[3] - 4))
                self.assertTrue(rows, "no text in the box")
                above, below = rows[0], (box[3] - 4) - 1 - rows[-1]
                self.assertLessEqual(abs(above - below), 1, f"the text's rows {rows[0]}..{rows[-1]} in {box[3]} px")

    def ink_rows(self, rect):
        """The rows of `rect` on the screen that hold pixels far from the row's most common colour."""
        x, y, width, height = rect
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{width}x{height}",
                              "-i", f"{self.client.env['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "gray", "-"], env=self.client.env, capture_output=True, check=True,
                             timeout=30).stdout
        background = max(set(raw), key=raw.count)
        return [row for row in range(height)
                if any(abs(v - background) > 96 for v in raw[row * width:(row + 1) * width])]


class PageNotesChineseE2E(PageNotesE2E):
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}


if __name__ == "__main__":
    unittest.main()
