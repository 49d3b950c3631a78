"""The page in one language, as the tour's user reads it in each of the two: the catalog's generic words in the
page's language and product names as they stand, shortcuts written as the keys are labelled while the stored
value keeps the portable syntax, Chinese punctuation in Chinese texts, and English text in a Latin face."""
import unittest

from tour_e2e import TourE2E
from webdriver import wait_for

# How far `text` rises above the baseline in the element's own font, and in the same size of another family:
# a CJK face centres an ellipsis's dots on the line, a Latin face sets them on the baseline.
MEASURE = """
const [selector, text, family] = arguments;
const style = getComputedStyle(document.querySelector(selector));
const context = document.createElement('canvas').getContext('2d');
context.font = style.font;
const own = context.measureText(text).actualBoundingBoxAscent;
context.font = `${style.fontSize} "${family}"`;
return [own, context.measureText(text).actualBoundingBoxAscent];
"""


class LanguageE2E(TourE2E):
    def test_one_language(self):
        # Each language in its own faces: the English ellipsis sits on the baseline, the Chinese one is centred.
        own, cjk = self.page(MEASURE, "#record-import", "\u2026", "WenQuanYi Micro Hei")
        if self.language == "en":
            self.assertLess(own, cjk, "the English ellipsis comes from the CJK face")
        else:
            self.assertEqual(own, cjk, "the Chinese ellipsis does not come from the CJK face")
        # Chinese texts use Chinese punctuation (an address keeps its "://", an IPv6 one its "::").
        if self.language == "zh":
            ascii_marks = self.page("return import('/scripts/messages-zh.js').then((m) => Object.entries("
                                    "m.default).filter(([, v]) => /[\\u4e00-\\u9fff]/.test(v) &&"
                                    " /[,?;!()]|(?<!:):(?![\\/:])|\\.\\.\\./.test(v)).map(([k]) => k))")
            self.assertEqual(ascii_marks, [])

        self.go("settings")
        # The catalog: its generic entry in the page's words, product names as they stand.
        label = lambda id: self.page("const b = document.getElementById(arguments[0]);"
                                     "return b && b.closest('li').textContent.trim()", f"meeting-app-{id}")
        wait_for(lambda: label("browser"), what="the meeting applications")
        self.assertEqual(label("browser"), self.msg("catalog.browser"))
        self.assertEqual(label("zoom"), "Zoom")
        if self.language == "zh":
            self.assertEqual(label("browser"), "浏览器")

        # The stored defaults are shown as the keys are labelled; keys pressed are stored portably.
        row = "#settings-shortcuts .settings-row:nth-of-type({}) input"
        value = lambda n: self.page("return document.querySelector(arguments[0]).value", row.format(n))
        wait_for(lambda: value(1) == "Ctrl+Shift+R", what="the recording shortcut shown")
        self.assertEqual(value(2), "Ctrl+Shift+P")
        self.assertEqual(self.invoke("shortcuts_get")["toggleRecording"], "CommandOrControl+Shift+R")
        self.fill(row.format(1), "")
        self.keys(row.format(1), "\ue009\ue008\ue039\ue000")  # Control, Shift, F9, release
        self.assertEqual(value(1), "Ctrl+Shift+F9")
        self.session.click(".shortcut-save")
        self.wait_text(".settings-status", lambda t: t == self.msg("shortcut.saved"), "the saved shortcuts")
        self.assertEqual(self.invoke("shortcuts_get"),
                         {"toggleRecording": "CommandOrControl+Shift+F9", "togglePause": "CommandOrControl+Shift+P"})
        self.assertEqual(value(1), "Ctrl+Shift+F9")


class LanguageChineseE2E(LanguageE2E):
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}


if __name__ == "__main__":
    unittest.main()
