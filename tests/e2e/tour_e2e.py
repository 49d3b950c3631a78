"""A tour of the page as a user takes it: each area once, through the real client and WebDriver, on the
private PulseAudio daemon, the loopback identity provider and Xvfb of the other end-to-end tests. Clicks are
WebDriver element clicks, so every control used must be shown and reachable in the area it belongs to."""
import os
import re
import subprocess
import time
import unittest
import urllib.parse

from recording_e2e import MIC_HZ, PULSE_FIXTURE, SPEAKER_HZ, PulseFixture
from shell_e2e import CLIENT, Client
from signin_e2e import APP_ID, USER, Provider, install_browser
from webdriver import wait_for

RECORDING_ITEM = "#recordings li[data-id='{}']"


def seconds(clock):
    """"m:ss" (or "h:mm:ss") as seconds."""
    total = 0
    for part in clock.split(":"):
        total = total * 60 + int(part)
    return total


class TourE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.opened_file = None

        def prepare(folders):
            self.opened_file = os.path.join(folders["home"], "opened.txt")
            install_browser(self.opened_file)(folders)
        self.client = Client([], prepare=prepare, environment={"PULSE_SERVER": self.pulse.server})
        self.addCleanup(self.client.close)
        self.session = self.client.session

    # The page as the user sees it.

    def page(self, script, *args):
        return self.session.execute(script, *args)

    def text(self, selector):
        return self.page("const e = document.querySelector(arguments[0]); return e && e.textContent", selector)

    def shown(self, selector):
        """The element exists and takes room on the page (neither it nor an ancestor is hidden)."""
        return self.page("const e = document.querySelector(arguments[0]);"
                         "return !!e && e.getClientRects().length > 0", selector)

    def wait_text(self, selector, predicate, what, timeout=20):
        seen = []

        def matching():
            seen[:] = [self.text(selector)]
            return seen[0] if seen[0] is not None and predicate(seen[0]) else None
        try:
            return wait_for(matching, timeout=timeout, what=what)
        except AssertionError:
            self.fail(f"timed out waiting for {what}; {selector} shows {seen[0]!r}")

    def go(self, area):
        wait_for(lambda: self.shown(f"#nav-{area}"), what="the navigation")
        self.session.click(f"#nav-{area}")
        wait_for(lambda: self.shown(f"#area-{area}"), what=f"the {area} area")
        self.assertEqual(self.page("return [...document.querySelectorAll('.area')].filter((a) => !a.hidden)"
                                   ".map((a) => a.id)"), [f"area-{area}"])

    def fill(self, selector, value):
        self.page("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                  "e.dispatchEvent(new Event('input'))", selector, value)

    def invoke(self, name, args=None):
        answer = self.client.invoke(name, args)
        self.assertIn("ok", answer, f"{name}: {answer}")
        return answer["ok"]

    # The areas.

    def record(self):
        """Records a few seconds of both sources with a pause; answers the recording's id."""
        self.go("record")
        self.pulse.tone("micfeed", MIC_HZ, 30)
        self.pulse.tone("vsink", SPEAKER_HZ, 30)
        self.page("const m = document.getElementById('record-mode'); m.value = 'both';"
                  "m.dispatchEvent(new Event('change'))")
        self.assertEqual(self.text("#record-elapsed"), "0:00")
        self.session.click("#record-start")
        def state():
            return self.page("return document.querySelector('.recorder').dataset.state")
        wait_for(lambda: state() == "recording", what="the recording state")
        self.assertEqual(self.text("#record-status"), "Recording")
        for source in ("mic", "system"):
            wait_for(lambda: self.page(f"return document.getElementById('level-{source}').value") > 0.05,
                     what=f"the {source} level to move")
        self.wait_text("#record-elapsed", lambda t: seconds(t) >= 2, "two seconds on the clock")

        self.session.click("#record-pause")
        wait_for(lambda: state() == "paused", what="the paused state")
        self.assertEqual(self.text("#record-status"), "Paused")
        held = self.text("#record-elapsed")
        time.sleep(1.2)  # the clock must not move while paused
        self.assertEqual(self.text("#record-elapsed"), held)
        self.session.click("#record-resume")
        wait_for(lambda: state() == "recording", what="the resumed state")
        self.wait_text("#record-elapsed", lambda t: seconds(t) > seconds(held), "the clock to run again")

        self.session.click("#record-stop")
        wait_for(lambda: state() == "idle", what="the idle state")
        self.assertEqual(self.text("#record-status"), "Ready to record")
        def finished():
            rows = self.invoke("recordings_list", {})
            return rows if rows and rows[0]["status"] == "ready" else None
        recordings = wait_for(finished, what="the finished recording")
        self.assertEqual(len(recordings), 1)
        self.assertGreaterEqual(recordings[0]["durationMs"], 2000)
        return recordings[0]["id"]

    def library(self, recording_id):
        item = RECORDING_ITEM.format(recording_id)
        self.go("library")
        meta = self.wait_text(f"{item} .recording-meta", lambda t: t.startswith("Ready ·"), "the recording listed")
        self.assertNotIn("ready", meta)  # a word for the user, not the stored value

        # An empty title is refused next to the recording; a good one clears the message.
        self.session.click(f"{item} .rename")
        self.fill(f"{item} .rename-input", "   ")
        self.session.click(f"{item} .rename-save")
        problem = f"{item} .recording-message"
        self.wait_text(problem, lambda t: t == "标题不能为空且不超过 200 个字符", "the rename's error")
        self.assertTrue(self.shown(problem))
        # The compression started at the stop finishes while the form is open, and the library hears of it:
        # the form and what was typed stay.
        wait_for(lambda: (self.invoke("recordings_get", {"id": recording_id})["mixedPath"] or "").endswith(
            "/upload.mp3"), timeout=60, what="the recording's MP3")
        self.assertEqual(self.page(f"return document.querySelector(\"{item} .rename-input\").value"), "   ")
        self.fill(f"{item} .rename-input", " 巡检 Tour meeting ")
        self.session.click(f"{item} .rename-save")
        self.wait_text(f"{item} .recording-title", lambda t: t == "巡检 Tour meeting", "the new title")
        self.assertFalse(self.shown(problem))
        # The list held back while the form was open is shown now.
        wait_for(lambda: self.page(f"return document.querySelector(\"{item}\").dataset.file") == "upload.mp3",
                 what="the list showing the MP3")
        self.assertEqual(self.invoke("recordings_get", {"id": recording_id})["title"], "巡检 Tour meeting")

        # The shell's "open note" (the widget's Open after a save) brings the library and the recording forward.
        self.go("record")
        self.invoke("shell_open_note", {"recordingId": recording_id})
        wait_for(lambda: self.shown("#area-library"), what="the library brought forward")
        wait_for(lambda: self.page(f"return document.querySelector(\"{item}\").classList.contains('opened')"),
                 what="the recording marked as opened")

        # Prepare for upload: the MP3 the service would take, then the upload queue.
        self.session.click(f"{item} .prepare")
        prepared = self.wait_text(f"{item} .recording-prepared", lambda t: t.startswith("Ready to upload:"),
                                  "the prepared upload", timeout=60)
        upload = self.invoke("media_prepare_upload", {"recordingId": recording_id})
        self.assertEqual(prepared, f"Ready to upload: {upload['name']} ({upload['sizeBytes'] / 1048576:.1f} MB)")
        queued = "#upload-queue li[data-id='{}']".format(recording_id)
        self.assertEqual(self.text("#upload-queue"), "Nothing waiting to upload")
        self.session.click(f"{item} .enqueue")
        self.wait_text(f"{queued} .upload-state", lambda t: t == "Waiting to upload", "the queued upload")
        self.assertEqual(self.text(f"{queued} .recording-title"), "巡检 Tour meeting")
        # The page's upload driver needs the service's upload addresses, which no loopback server gives: its
        # steps are taken through the bridge, and the queue shows each one when the area is shown again.
        self.invoke("upload_update", {"recordingId": recording_id, "patch": {"state": "uploading", "progress": 0.4}})
        self.go("library")
        self.wait_text(f"{queued} .upload-state", lambda t: t == "Uploading", "the upload under way")
        self.assertAlmostEqual(self.page(f"return document.querySelector(\"{queued} .upload-progress\").value"), 0.4)
        self.invoke("upload_update", {"recordingId": recording_id,
                                      "patch": {"state": "failed", "progress": 0.4, "lastError": "连接中断"}})
        self.go("library")
        self.wait_text(f"{queued} .upload-state", lambda t: t == "Upload failed: 连接中断", "the failed upload")
        self.session.click(f"{queued} .upload-retry")
        self.wait_text(f"{queued} .upload-state", lambda t: t == "Waiting to upload", "the upload queued again")

        # Deleting takes a second click; then the library and the queue say they are empty.
        self.session.click(f"{item} .delete")
        self.assertEqual(self.text(f"{item} .delete"), "Click again to delete")
        self.assertEqual(len(self.invoke("recordings_list", {})), 1)
        self.session.click(f"{item} .delete")
        self.wait_text("#recordings", lambda t: t == "No recordings yet", "the empty library")
        self.wait_text("#upload-queue", lambda t: t == "Nothing waiting to upload", "the empty queue")
        self.assertEqual(self.invoke("recordings_list", {}), [])

    def account(self):
        """Signs in through the stand-in browser and a second launch, then out."""
        self.go("account")
        self.session.click(".account-action")
        address = wait_for(lambda: self.opened(1), what="the browser to be opened")
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(address).query))
        self.assertEqual(query["client_id"], APP_ID)
        callback = "mavren://auth/callback?" + urllib.parse.urlencode({"code": "code-1", "state": query["state"]})
        second = subprocess.run([CLIENT, callback], env=self.client.env, timeout=30,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(second.returncode, 0, second.stdout.decode(errors="replace"))
        self.wait_text(".account-status", lambda t: t == "Signed in as " + USER, "the signed-in user")
        self.assertEqual(self.text(".account-action"), "Sign out")
        # Signing in opened the user's own workspace; signing out closes it.
        self.wait_text("#workspace-status", lambda t: t == "Workspace of u-1", "the user's workspace")
        self.session.click(".account-action")
        self.wait_text(".account-status", lambda t: t == "Signed out", "the signed-out page")
        self.wait_text("#workspace-status", lambda t: t == "No workspace open", "the workspace closed")
        self.assertTrue(wait_for(lambda: self.opened(2), what="the provider's sign-out page"))
        self.assertEqual(self.invoke("plugin:logto|is_authenticated"), False)

    def opened(self, count):
        if not os.path.exists(self.opened_file):
            return None
        with open(self.opened_file) as f:
            lines = f.read().splitlines()
        return lines[count - 1] if len(lines) >= count else None

    def workspace(self):
        self.go("workspace")
        self.fill("#workspace-user", "tour-user")
        self.session.click("#workspace-open")
        self.wait_text("#workspace-status", lambda t: t == "Workspace of tour-user", "the open workspace")
        session_id = self.page("return document.getElementById('workspace').dataset.session")
        # The cloud's objects, as the page's sync would store them.
        self.invoke("cache_upsert", {"items": [
            {"kind": "doc", "id": "d1", "title": "季度预算会议纪要", "payload": {}},
            {"kind": "doc", "id": "d2", "title": "Roadmap", "payload": {}}]})

        self.fill("#workspace-query", "预算")
        self.session.click("#workspace-search")
        wait_for(lambda: self.page("return [...document.querySelectorAll('#workspace-hits li[data-key]')]"
                                   ".map((li) => li.dataset.key)") == ["doc/d1"], what="the search hit")
        self.fill("#workspace-query", "nothing like this")
        self.session.click("#workspace-search")
        self.wait_text("#workspace-hits", lambda t: t == "Nothing found", "the empty search")

        # An offline edit waits in the outbox; a failed replay offers retry.
        self.assertEqual(self.text("#workspace-outbox"), "Nothing waiting to sync")
        self.page("document.getElementById('workspace-kind').dispatchEvent(new Event('change'))")
        self.wait_text("#workspace-items li[data-id='d2']", lambda t: "Roadmap" in t, "the cached item")
        self.session.click("#workspace-items li[data-id='d2'] .workspace-edit")
        wait_for(lambda: self.shown("#workspace-items .workspace-edit-title"), what="the edit form")
        self.fill("#workspace-items .workspace-edit-title", "Roadmap 2027")
        self.session.click("#workspace-items .workspace-save")
        entry = "#workspace-outbox li[data-seq]"
        self.wait_text(f"{entry} .workspace-entry-state", lambda t: t == "Waiting to sync", "the queued edit")
        seq = int(self.page(f"return document.querySelector(\"{entry}\").dataset.seq"))
        self.invoke("outbox_fail", {"session": session_id, "seq": seq, "error": "409 conflict"})
        self.page("document.getElementById('workspace-kind').dispatchEvent(new Event('change'))")
        self.wait_text(f"{entry} .workspace-entry-state", lambda t: t == "Sync failed: 409 conflict", "the failure")
        self.session.click(f"{entry} .workspace-retry")
        self.wait_text(f"{entry} .workspace-entry-state", lambda t: t == "Waiting to sync", "the retried edit")
        self.assertEqual(self.invoke("outbox_count"), 1)

    def settings(self):
        self.go("settings")
        # Meeting detection follows its switch.
        self.assertFalse(self.invoke("meeting_get_config")["enabled"])
        self.session.click("#meeting-enabled")
        wait_for(lambda: self.invoke("meeting_get_config")["enabled"], what="detection to be enabled")

        # A shortcut without a modifier is refused beside its field; good ones are saved.
        row = "#settings-shortcuts .settings-row:nth-of-type({}) "
        self.fill(row.format(1) + "input", "Ctrl+Shift+F9")
        self.fill(row.format(2) + "input", "A")
        self.session.click(".shortcut-save")
        self.wait_text(row.format(2) + ".settings-error", bool, "the shortcut's error")
        self.assertFalse(self.shown(row.format(1) + ".settings-error"))
        self.fill(row.format(2) + "input", "Ctrl+Shift+F10")
        self.session.click(".shortcut-save")
        self.wait_text(".settings-status", lambda t: t == "Shortcuts saved.", "the saved shortcuts")
        self.assertFalse(self.shown(row.format(2) + ".settings-error"))
        self.assertEqual(self.invoke("shortcuts_get"),
                         {"toggleRecording": "Ctrl+Shift+F9", "togglePause": "Ctrl+Shift+F10"})

        # ffmpeg: the one this machine has.
        status = self.invoke("media_ffmpeg_status")
        self.assertIsNotNone(status["location"])
        self.wait_text("#media-status", lambda t: t.startswith(f"ffmpeg {status['location']['version']} from "),
                       "the ffmpeg status")
        self.assertIn(status["location"]["path"], self.text("#media-status"))

        # The update source cannot be reached (this build has none it may use): the check says why, beside it.
        self.session.click(".update-check")
        expected = self.client.invoke("updater_check")
        self.assertIn("err", expected)
        self.wait_text(".update-status", lambda t: t == expected["err"]["message"], "the update check's error",
                       timeout=60)
        self.assertEqual(self.page("return document.querySelector('.update-status').dataset.kind"), "error")
        self.assertTrue(self.page("return document.querySelector('#shell-settings') !== null"))

    def network(self, online):
        wanted = "Online" if online else "Offline"
        self.wait_text("#network-state", lambda t: t == wanted, f"the network state {wanted}", timeout=40)

    # The tour.

    def test_record_then_the_library_and_its_upload_queue(self):
        self.library(self.record())

    def test_account_network_workspace_and_settings(self):
        # The deployment's service (here the loopback identity provider), then a new start of the page.
        wait_for(lambda: self.shown("#network-state"), what="the first page")
        self.page("localStorage.setItem('mavren.account.endpoint', arguments[0]);"
                  "localStorage.setItem('mavren.account.appId', arguments[1]);", self.provider.base + "/", APP_ID)
        self.session.cmd("POST", "/refresh", {})
        wait_for(lambda: self.page("const box = document.querySelector('.account');"
                                   "return box && box.dataset.state") == "signed-out", what="the page after the refresh")
        self.network(online=True)
        self.account()
        self.workspace()
        self.settings()
        # The service goes away: the next failed request the page reports makes the probe look again.
        self.provider.stop()
        self.invoke("net_report_failure")
        self.network(online=False)


if __name__ == "__main__":
    unittest.main()
