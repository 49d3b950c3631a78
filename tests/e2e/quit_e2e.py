"""The quit question under a real window manager (openbox on a private Xvfb), asked for again and again as a
hurried hand does: while a recording runs, further quit requests from the tray and from main's close button
bring the one open question forward instead of stacking more, whose buttons then answer the real pointer."""
import os
import time
import unittest

from recording_e2e import MIC_HZ, PULSE_FIXTURE, PulseFixture
from shell_e2e import CLIENT, FAKE_TRAY_HOST, visible_dialogs, wait_for
from webdriver import ended
from window_e2e import ManagedClient, recording_statuses


class QuitQuestionE2E(unittest.TestCase):
    environment = {"LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB"}

    def setUp(self):
        for program in (CLIENT, FAKE_TRAY_HOST, PULSE_FIXTURE):
            self.assertTrue(os.access(program, os.X_OK), f"not a program: {program!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        self.client = ManagedClient([], tray=True, environment=dict(self.environment, PULSE_SERVER=self.pulse.server))
        self.addCleanup(self.client.close)

    def dialogs(self):
        """The client's shown dialog windows."""
        return visible_dialogs(self.client.env, self.client.pid())

    def tray_quit(self):
        """The tray menu's last item, Quit, clicked."""
        label = self.client.tray.command("labels").split(" ", 1)[1].split("|")[-1]
        self.assertEqual(self.client.tray.command(f"click {label}"), f"clicked {label}")

    def one_question_after(self, *requests):
        """Makes the quit requests half a second apart and answers the one dialog they leave shown."""
        for request in requests:
            request()
            time.sleep(0.5)
        dialog = wait_for(self.dialogs, timeout=30, what="the quit question")[0]
        time.sleep(1)  # a second dialog, were one coming, has had its time to appear
        self.assertEqual(self.dialogs(), [dialog], "more than one quit question is shown")
        return dialog

    def press_button(self, dialog, cancel):
        """A click of the real pointer on the dialog's Cancel or Quit. The message dialog lays its two buttons
        out side by side along its bottom edge, Cancel on the left."""
        values = dict(line.split("=", 1) for line in self.client.xdotool("getwindowgeometry", "--shell", dialog).split())
        width, height = int(values["WIDTH"]), int(values["HEIGHT"])
        x = width // 4 if cancel else width * 3 // 4
        self.client.xdotool("mousemove", "--window", dialog, "--sync", x, height - 16, "click", "1")

    def screen_click(self, selector):
        """A click of the real pointer at the middle of the element in frameless `main`."""
        window = self.client.session.cmd("GET", "/window/rect")
        box = self.client.session.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                          "return [r.x + r.width / 2, r.y + r.height / 2].map(Math.round)", selector)
        self.client.xdotool("mousemove", "--sync", window["x"] + box[0], window["y"] + box[1], "click", "1")

    def statuses(self):
        return recording_statuses(self.client.database())

    def test_repeated_quit_requests_leave_one_question_that_answers_the_pointer(self):
        client = self.client
        session = client.session
        self.pulse.tone("micfeed", MIC_HZ, 60)
        self.assertEqual(client.invoke("recording_start", {"args": {"mode": "mic"}}).keys(), {"ok"})
        wait_for(lambda: self.statuses() == ["recording"], timeout=30, what="the recording")

        # Three Quit clicks in the tray: one question, whose visible Cancel closes it.
        dialog = self.one_question_after(self.tray_quit, self.tray_quit, self.tray_quit)
        self.press_button(dialog, cancel=True)
        wait_for(lambda: not self.dialogs(), what="the question closed by its Cancel")
        # Main takes the pointer again, and the recording goes on.
        self.screen_click("#nav-settings")
        wait_for(lambda: session.execute("return !document.getElementById('area-settings').hidden"),
                 what="Settings opened by the pointer")
        self.assertEqual(self.statuses(), ["recording"])

        # With close-to-tray off, main's close button asks; the tray's Quit clicks after it bring that question
        # forward. Its Quit stops the recording, which is saved, and ends the client.
        self.assertEqual(client.invoke("settings_set", {"key": "app.close-to-tray", "value": False}), {"ok": None})
        pid = client.pid()
        dialog = self.one_question_after(lambda: self.screen_click("#window-close"), self.tray_quit, self.tray_quit)
        self.press_button(dialog, cancel=False)
        wait_for(lambda: ended(pid), timeout=60, what="the client to end")
        client.session = None
        self.assertEqual(self.statuses(), ["ready"])


class QuitQuestionChineseE2E(QuitQuestionE2E):
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}


if __name__ == "__main__":
    unittest.main()
