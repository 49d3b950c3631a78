"""The tour's second half, under openbox with the stand-in tray host, in both languages: the choices the user
makes on the page hold where they are used and after a restart, and the states they leave reset. The source
chosen on the Record page is what the tray starts with, and the page shows the mode of a recording started
elsewhere; the close-to-tray switch, and closing main with it off; the widget's size switch, the import notice,
a cancelled upload taken off the queue, one rename form at a time and a shortcut field that takes only key
combinations."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from recording_e2e import MIC_HZ, SPEAKER_HZ, PulseFixture
from shell_e2e import visible_windows
from tour_e2e import RECORDING_ITEM, WORDS, TourE2E
from webdriver import WebDriverError, ended, wait_for
from window_e2e import ManagedClient, setting


class ChoicesTourE2E(TourE2E):
    language = "en"
    environment = {"LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB"}
    # The first half's cases stay in their own classes.
    test_record_then_the_library_and_its_upload_queue = None
    test_account_network_workspace_and_settings = None

    def start_client(self, prepare=None):
        environment = dict(self.environment, PULSE_SERVER=self.pulse.server)
        client = ManagedClient([], prepare=prepare, tray=True, environment=environment)
        self.addCleanup(client.close)
        self.client = client
        self.session = client.session
        wait_for(lambda: self.shown("#nav-record"), what="the first page")
        return client

    def setUp(self):
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        self.start_client()
        self.assertEqual(self.text("#nav-record"), WORDS[self.language]["nav"])

    def restart(self):
        """Quits the client and starts it again on the same data folder."""
        pid = self.client.pid()
        self.session.quit()
        self.client.session = None
        wait_for(lambda: ended(pid), what="the client to end")
        kept = os.path.join(tempfile.mkdtemp(prefix="mavren-e2e-kept-"), "data")
        self.addCleanup(shutil.rmtree, os.path.dirname(kept), True)
        shutil.copytree(self.client.data_folder, kept)
        self.client.close()
        self.start_client(lambda folders: shutil.copytree(kept, os.path.join(folders["data"], "ai.mavren.client")))

    def click(self, selector):
        """A click on an element of a list that may be drawn again meanwhile (the library hears of each
        compression): a stale element is found again."""
        def clicked():
            try:
                self.session.click(selector)
                return True
            except WebDriverError as error:
                if error.error != "stale element reference":
                    raise
                return False
        wait_for(clicked, what=f"a click on {selector}")

    def state(self):
        return self.page("return document.querySelector('.recorder').dataset.state")

    def shown_mode(self):
        """The mode the Record page shows: its value and the words the user reads."""
        return self.page("const m = document.getElementById('record-mode');"
                         "return [m.value, m.options[m.selectedIndex].textContent]")

    def mode_words(self, mode):
        return [mode, self.msg(f"mode.{mode}")]

    def defaults(self):
        return self.invoke("settings_get", {"key": "recording.defaults"})

    def tray(self, label):
        self.assertEqual(self.client.tray.command(f"click {label}"), f"clicked {label}")

    def wait_ended(self, what):
        wait_for(lambda: self.state() == "idle", timeout=30, what=what)
        wait_for(lambda: all(r["status"] != "recording" for r in self.invoke("recordings_list", {})), timeout=30,
                 what="the recording finished")

    def test_the_chosen_source_is_what_every_start_uses(self):
        self.go("record")
        self.pulse.tone("micfeed", MIC_HZ, 60)
        self.pulse.tone("vsink", SPEAKER_HZ, 60)
        self.assertEqual(self.shown_mode(), self.mode_words("both"))
        # System sound, chosen with the mouse; the clean-up switch turned off and on again with the keyboard.
        self.session.click("#record-mode option[value='mic']")
        wait_for(lambda: (self.defaults() or {}).get("mode") == "mic", what="the choice stored")
        self.keys("#record-processing", " ")
        wait_for(lambda: self.defaults().get("processing") is not None, what="no clean-up stored")
        self.keys("#record-processing", " ")
        wait_for(lambda: self.defaults().get("processing") is None, what="the clean-up stored")
        self.keys("#record-mode", "\ue015")  # the arrow down: the next source, system sound
        self.wait_until(self.defaults, lambda d: d == {"mode": "system"}, "system sound stored")

        # The tray starts with it, and the page shows it.
        self.tray(self.msg("shell.startRecording"))
        wait_for(lambda: self.state() == "recording", timeout=30, what="the tray's recording")
        started = self.invoke("recordings_list", {})[0]
        self.assertEqual(started["mode"], "system")
        self.assertEqual(self.shown_mode(), self.mode_words("system"))
        self.tray(self.msg("shell.stopRecording"))
        self.wait_ended("the tray's stop")

        # A recording started elsewhere with another mode (as a meeting detected by itself starts one): the page
        # shows its mode while it runs, and the choice again after it.
        other = self.invoke("recording_start", {"args": {"mode": "mic"}})
        wait_for(lambda: self.shown_mode() == self.mode_words("mic"), what="the running recording's mode")
        self.assertTrue(self.page("return document.getElementById('record-mode').disabled"))
        self.session.click("#record-stop")
        self.wait_ended("the page's stop")
        self.assertEqual(self.invoke("recordings_get", {"id": other})["mode"], "mic")
        self.assertEqual(self.shown_mode(), self.mode_words("system"))

        # The choice survives a restart, and the next start from the tray still uses it.
        self.restart()
        self.go("record")
        wait_for(lambda: self.shown_mode() == self.mode_words("system"), what="the choice after the restart")
        self.assertTrue(self.page("return document.getElementById('record-processing').checked"))
        self.tray(self.msg("shell.startRecording"))
        wait_for(lambda: self.state() == "recording", timeout=30, what="the tray's recording after the restart")
        modes = sorted(r["mode"] for r in self.invoke("recordings_list", {}) if r["status"] == "recording")
        self.assertEqual(modes, ["system"])
        self.tray(self.msg("shell.stopRecording"))
        self.wait_ended("the tray's stop after the restart")

    def quit_dialog(self):
        """The X window of the quit question, once shown."""
        title = self.msg("shell.quitTitle", product="Mavren.AI")
        env = self.client.env
        pid = self.client.pid()
        return wait_for(lambda: next((w for w in visible_windows(env, pid) if subprocess.run(
            ["xdotool", "getwindowname", w], env=env, capture_output=True, text=True).stdout.strip() == title), None),
            timeout=30, what="the quit question")

    def test_close_to_tray_switch_and_closing_main_with_it_off(self):
        self.go("settings")
        switch = "#close-to-tray"
        wait_for(lambda: self.page(f"return document.querySelector('{switch}').checked"), what="the default, on")
        # Off with the mouse; on and off again with the keyboard.
        self.session.click(switch)
        wait_for(lambda: setting(self.client.database(), "app.close-to-tray") == "false", what="off stored")
        self.keys(switch, " ")
        wait_for(lambda: setting(self.client.database(), "app.close-to-tray") == "true", what="on stored")
        self.keys(switch, " ")
        wait_for(lambda: setting(self.client.database(), "app.close-to-tray") == "false", what="off again")
        self.assertIsNone(self.problem("#close-to-tray-error"))

        # This machine has no file manager: the log folder that could not be opened is offered to copy.
        self.click("#open-logs")
        self.wait_problem("#open-logs-error", self.msg("error.shell.open_failed_path"), "the folder not opened")
        self.assertEqual(self.page("return document.querySelector('#open-logs-error .message-path').value"),
                         os.path.join(self.client.data_folder, "logs"))
        self.click("#open-logs-error .message-copy")
        self.wait_text("#open-logs-error .message-copy", lambda t: t == self.msg("message.copied"), "the path copied")

        # With it off, closing main while recording asks before quitting; cancelled, the recording goes on.
        self.pulse.tone("micfeed", MIC_HZ, 60)
        self.invoke("recording_start", {"args": {"mode": "mic"}})
        self.go("record")
        wait_for(lambda: self.state() == "recording", timeout=30, what="recording")
        self.session.click("#window-close")
        dialog = self.quit_dialog()
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog, "key", "Escape"], env=self.client.env,
                       check=True, timeout=30)
        wait_for(lambda: dialog not in visible_windows(self.client.env, self.client.pid()), what="the question gone")
        self.assertEqual(self.page("return document.visibilityState"), "visible")
        self.assertEqual(self.state(), "recording")
        self.session.click("#record-stop")
        self.wait_ended("the stop")

        # Idle, closing main quits the client instead of leaving it without a window.
        pid = self.client.pid()
        self.session.execute_then_end("setTimeout(() => document.getElementById('window-close').click(), 100)")
        wait_for(lambda: ended(pid), what="the client to end")

    def test_states_that_reset(self):
        # The network badge says what is true: a sign-in host whose name does not resolve is not "offline".
        self.invoke("net_start", {"url": "http://mavren-tour.invalid/"})
        self.wait_text("#network-state", lambda t: t == self.msg("network.unresolved"), "the unresolved name")
        # A discovery document answered 404 is the server's answer, not a server out of reach (the native text
        # of that failure, as the sign-in gives it).
        parts = self.page("return import('/scripts/i18n.js').then((m) => m.errorParts(arguments[0]))",
                          {"code": "network", "message": "发现文档返回 404"})
        self.assertEqual(parts["text"], self.msg("error.discovery_status", status=404))
        self.assertNotEqual(parts["text"], self.msg("error.network"))

        # The widget's size switch follows a change made on the widget while Settings is shown.
        self.go("settings")
        collapsed = "return document.getElementById('widget-collapsed').checked"
        self.assertFalse(self.page(collapsed))
        self.invoke("widget_set_collapsed", {"collapsed": True})
        wait_for(lambda: self.page(collapsed), what="the switch ticked with the widget made small")
        self.invoke("widget_set_collapsed", {"collapsed": False})
        wait_for(lambda: not self.page(collapsed), what="the switch unticked with the widget expanded")

        # A shortcut field takes key combinations only: a plain letter is not typed into it.
        field = "#settings-shortcuts .settings-row:nth-of-type(1) input"
        self.fill(field, "")
        self.keys(field, "a")
        self.keys(field, "Q")
        self.assertEqual(self.page(f"return document.querySelector(\"{field}\").value"), "")
        self.keys(field, "\ue009\ue008r\ue000")  # Control, Shift, R, release
        self.assertEqual(self.page(f"return document.querySelector(\"{field}\").value"), "Ctrl+Shift+R")
        self.keys(field, "\ue003")  # Backspace empties the (read-only) field
        self.assertEqual(self.page(f"return document.querySelector(\"{field}\").value"), "")

        # Two recordings: one rename form at a time.
        self.pulse.tone("micfeed", MIC_HZ, 60)
        ids = []
        for _ in range(2):
            ids.append(self.invoke("recording_start", {"args": {"mode": "mic"}}))
            self.invoke("recording_stop", {"id": ids[-1]})
        self.go("library")
        items = [RECORDING_ITEM.format(i) for i in ids]
        for item in items:
            wait_for(lambda: self.shown(f"{item} .rename"), what="the recording listed")
        self.click(f"{items[0]} .rename")
        wait_for(lambda: self.shown(f"{items[0]} .rename-input"), what="the first form")
        self.click(f"{items[1]} .rename")
        wait_for(lambda: self.shown(f"{items[1]} .rename-input"), what="the second form")
        self.assertEqual(self.page("return document.querySelectorAll('#recordings .rename-form').length"), 1)
        self.assertTrue(self.shown(f"{items[0]} .recording-title"))
        self.click(f"{items[1]} .rename-cancel")
        wait_for(lambda: self.page("return document.querySelectorAll('#recordings .rename-form').length") == 0,
                 what="no form open")

        # With no file manager, the file that could not be shown is offered to copy (once its MP3 is made, so
        # that the file stays the same).
        wait_for(lambda: self.page(f"const e = document.querySelector(\"{items[0]}\"); return e && e.dataset.file")
                 == "upload.mp3", timeout=60, what="the list showing the recording's MP3")
        shown = self.invoke("recordings_get", {"id": ids[0]})
        offered = lambda: self.page("const e = document.querySelector(arguments[0]);"
                                    "const p = e && !e.hidden && e.querySelector('.message-path');"
                                    "return p ? [e.querySelector('.message-text').textContent, p.value] : null",
                                    f"{items[0]} .recording-message")
        self.click(f"{items[0]} .reveal")
        got = wait_for(offered, what="the file not shown, with its path")
        self.assertEqual(got, [self.msg("error.shell.reveal_failed_path"), shown["mixedPath"] or shown["dir"]])

        # A cancelled upload can be taken off the queue; queued again, it is back.
        queued = "#upload-queue li[data-id='{}']".format(ids[0])
        wait_for(lambda: self.shown(f"{items[0]} .enqueue"), what="the queue button")
        self.click(f"{items[0]} .enqueue")
        self.wait_text(f"{queued} .upload-state", lambda t: t == self.msg("upload.state.pending"), "the queued upload")
        self.click(f"{queued} .upload-cancel")
        self.wait_text(f"{queued} .upload-remove", lambda t: t == self.msg("upload.remove"), "the removal offered")
        self.click(f"{queued} .upload-remove")
        self.wait_text("#upload-queue", lambda t: t == self.msg("upload.empty"), "the queue without it")
        self.go("record")
        self.go("library")
        self.wait_text("#upload-queue", lambda t: t == self.msg("upload.empty"), "the queue still without it")
        self.assertEqual(self.invoke("upload_list")[0]["state"], "cancelled")
        self.click(f"{items[0]} .enqueue")
        self.wait_text(f"{queued} .upload-state", lambda t: t == self.msg("upload.state.pending"), "queued again")

        # The import notice goes with the recording it names.
        sound = os.path.join(self.client.root, "home", "Tour import.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", sound, "synth", "1", "sine", "440"], check=True,
                       timeout=30)
        imported = self.import_with_the_dialog(sound)
        notice = "#import-notice .message-text"
        self.wait_text(notice, lambda t: t == self.msg("library.imported", title=imported["title"]),
                       "the import notice")
        item = RECORDING_ITEM.format(imported["id"])
        self.click(f"{item} .delete")
        time.sleep(0.7)  # a second click counts only after a pause
        self.click(f"{item} .delete")
        wait_for(lambda: not self.shown(item), what="the imported recording deleted")
        wait_for(lambda: not self.shown("#import-notice"), what="the notice gone with it")

    def import_with_the_dialog(self, path):
        """Imports `path` through the Import button and the system's file chooser, typed into with the keys;
        answers the new recording."""
        before = {r["id"] for r in self.invoke("recordings_list", {})}
        self.session.click("#record-import")
        title = self.msg("library.import_title")
        env = self.client.env
        pid = self.client.pid()
        chooser = wait_for(lambda: next((w for w in visible_windows(env, pid) if subprocess.run(
            ["xdotool", "getwindowname", w], env=env, capture_output=True, text=True).stdout.strip() == title), None),
            timeout=30, what="the file chooser")
        subprocess.run(["xdotool", "windowfocus", "--sync", chooser, "key", "ctrl+l", "sleep", "0.3",
                        "type", "--delay", "20", path], env=env, check=True, timeout=60)
        # The first Return may only take the completion offered for the typed path.
        def accepted():
            if chooser not in visible_windows(env, pid):
                return True
            subprocess.run(["xdotool", "windowfocus", "--sync", chooser, "key", "Return"], env=env, timeout=30)
            return False
        wait_for(accepted, what="the file chosen")
        new = lambda: next((r for r in self.invoke("recordings_list", {}) if r["id"] not in before), None)
        return self.wait_until(lambda: new() or self.problem("#import-notice"), lambda r: isinstance(r, dict),
                               "the imported recording", timeout=60)


class ChoicesTourChineseE2E(ChoicesTourE2E):
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}


if __name__ == "__main__":
    unittest.main()
