"""A tour of the page as a user takes it: each area once, through the real client and WebDriver, on the
private PulseAudio daemon, the loopback identity provider and Xvfb of the other end-to-end tests, in each of
the page's two languages (the client's LANG and LANGUAGE choose it). Clicks are WebDriver element clicks, so
every control used must be shown and reachable in the area it belongs to. Texts are compared with the page's
own message table of the language, and a few words of each language are checked as they stand.

With MAVREN_E2E_SCREENSHOTS set to a folder, the tour runs at 1600 x 1000 and saves a picture of each area
there; MAVREN_E2E_THEME=dark asks GTK for its dark theme."""
import os
import re
import subprocess
import time
import unittest

from recording_e2e import MIC_HZ, PULSE_FIXTURE, SPEAKER_HZ, PulseFixture
from shell_e2e import CLIENT, Client
from signin_e2e import APP_ID, USER, Provider, install_browser, return_from_provider
from webdriver import wait_for
from xvfb import stop_process

RECORDING_ITEM = "#recordings li[data-id='{}']"
SCREENSHOTS = os.environ.get("MAVREN_E2E_SCREENSHOTS")
THEME = os.environ.get("MAVREN_E2E_THEME", "light")

# The page's text of a message key, from its own table (i18n.js), with "{name}" values filled in.
MESSAGE = "return import('/scripts/i18n.js').then((m) => m.t(arguments[0], arguments[1]))"

# Each language's words for a few things, as the user reads them.
WORDS = {
    "en": {"nav": "Record", "lang": "en", "paused": "Paused"},
    "zh": {"nav": "录音", "lang": "zh-CN", "paused": "已暂停"},
}


def seconds(clock):
    """"m:ss" (or "h:mm:ss") as seconds."""
    total = 0
    for part in clock.split(":"):
        total = total * 60 + int(part)
    return total


class TourE2E(unittest.TestCase):
    language = "en"
    environment = {"LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB"}

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.opened_file = None
        self.folders = None

        def prepare(folders):
            self.folders = folders
            self.opened_file = os.path.join(folders["home"], "opened.txt")
            install_browser(self.opened_file)(folders)
        environment = dict(self.environment, PULSE_SERVER=self.pulse.server)
        if THEME == "dark":
            environment["GTK_THEME"] = "Adwaita:dark"
        screen = (1600, 1000) if SCREENSHOTS else (1280, 800)
        self.client = Client([], prepare=prepare, environment=environment, screen=screen,
                             before_start=self.before_start)
        self.addCleanup(self.client.close)
        self.session = self.client.session
        if SCREENSHOTS:
            self.session.cmd("POST", "/window/rect", {"x": 0, "y": 0, "width": 1600, "height": 1000})
        wait_for(lambda: self.shown("#nav-record"), what="the first page")
        # The page speaks the client's language.
        self.assertEqual(self.text("#nav-record"), WORDS[self.language]["nav"])
        self.assertEqual(self.page("return document.documentElement.lang"), WORDS[self.language]["lang"])

    def before_start(self, client):
        """What must run on the client's display and bus before it starts (nothing here)."""

    # The page as the user sees it.

    def page(self, script, *args):
        return self.session.execute(script, *args)

    def msg(self, key, **values):
        text = self.page(MESSAGE, key, values)
        self.assertNotEqual(text, key, f"no text for {key}")
        return text

    def size(self, count):
        """A byte count as the page writes sizes (its own formatter, whose unit words are in its table)."""
        kib = 1024
        text = self.page("return import('/scripts/dom.js').then((m) => m.fileSize(arguments[0]))", count)
        unit, n = ("size.kb", max(1, int(count / kib + 0.5))) if count < kib * kib else ("size.mb", f"{count / kib / kib:.1f}")
        self.assertEqual(text, self.msg(unit, n=n))
        return text

    def text(self, selector):
        return self.page("const e = document.querySelector(arguments[0]); return e && e.textContent", selector)

    def shown(self, selector):
        """The element exists and takes room on the page (neither it nor an ancestor is hidden)."""
        return self.page("const e = document.querySelector(arguments[0]);"
                         "return !!e && e.getClientRects().length > 0", selector)

    def wait_until(self, read, predicate, what, timeout=20):
        """Polls `read()` until `predicate` holds for its value, which it answers; fails naming the last one."""
        seen = []

        def matching():
            seen[:] = [read()]
            return [seen[0]] if predicate(seen[0]) else None
        try:
            return wait_for(matching, timeout=timeout, what=what)[0]
        except AssertionError:
            self.fail(f"timed out waiting for {what}; the page shows {seen[0]!r}")

    def wait_text(self, selector, predicate, what, timeout=20):
        return self.wait_until(lambda: self.text(selector), lambda t: t is not None and predicate(t), what, timeout)

    def problem(self, slot):
        """The text of a message slot's message, or None while it is hidden."""
        return self.page("const e = document.querySelector(arguments[0]);"
                         "return e && !e.hidden ? e.querySelector('.message-text').textContent : null", slot)

    def wait_problem(self, slot, text, what, timeout=20):
        self.wait_until(lambda: self.problem(slot), lambda t: t == text, what, timeout)

    def go(self, area):
        wait_for(lambda: self.shown(f"#nav-{area}"), what="the navigation")
        self.session.click(f"#nav-{area}")
        wait_for(lambda: self.shown(f"#area-{area}"), what=f"the {area} area")
        self.assertEqual(self.page("return [...document.querySelectorAll('.area')].filter((a) => !a.hidden)"
                                   ".map((a) => a.id)"), [f"area-{area}"])

    def fill(self, selector, value):
        self.page("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                  "e.dispatchEvent(new Event('input'))", selector, value)

    def keys(self, selector, text):
        """Types `text` into the element as key presses (WebDriver key codes for modifiers)."""
        self.session.cmd("POST", f"/element/{self.session.find(selector)}/value", {"text": text})

    def invoke(self, name, args=None):
        answer = self.client.invoke(name, args)
        self.assertIn("ok", answer, f"{name}: {answer}")
        return answer["ok"]

    def picture(self, name):
        """Saves the display as <folder>/<language>-<theme>-<name>.png when pictures are asked for (through
        ffmpeg's X11 grabber: the engine's own snapshot waits for a compositor)."""
        if not SCREENSHOTS:
            return
        time.sleep(0.3)  # let transitions settle
        os.makedirs(SCREENSHOTS, exist_ok=True)
        target = os.path.join(SCREENSHOTS, f"{self.language}-{THEME}-{name}.png")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1600x1000",
                        "-i", self.client.env["DISPLAY"], "-frames:v", "1", target], check=True, timeout=30)

    # The areas.

    def record(self):
        """Records a few seconds of both sources with a pause; answers the recording's id."""
        self.go("record")
        self.pulse.tone("micfeed", MIC_HZ, 40)
        self.page("const m = document.getElementById('record-mode'); m.value = 'both';"
                  "m.dispatchEvent(new Event('change'))")
        self.assertEqual(self.text("#record-elapsed"), "0:00")
        self.assertEqual(self.text("#record-pause"), self.msg("record.pause"))
        self.picture("record")
        self.session.click("#record-start")

        def state():
            return self.page("return document.querySelector('.recorder').dataset.state")
        wait_for(lambda: state() == "recording", what="the recording state")
        self.assertEqual(self.text("#record-status"), self.msg("record.state.recording"))

        def level(source):
            return float(self.page(f"return document.getElementById('level-box-{source}').dataset.value || 0"))
        wait_for(lambda: level("mic") > 0.05, what="the mic level to move")
        # Nothing plays into the speaker yet: its silence is told beside its meter while recording goes on.
        silent = self.msg("source.source_silent")
        self.wait_text("#level-warning-system", lambda t: t == silent, "the speaker's silence warning", timeout=30)
        self.picture("record-running")
        self.pulse.tone("vsink", SPEAKER_HZ, 40)
        wait_for(lambda: level("system") > 0.05, what="the system level to move")
        wait_for(lambda: self.text("#level-warning-system") == "", what="the warning to go with the sound")
        self.wait_text("#record-elapsed", lambda t: seconds(t) >= 2, "two seconds on the clock")

        # One button pauses and resumes, and says which it will do; paused meters drop.
        self.session.click("#record-pause")
        wait_for(lambda: state() == "paused", what="the paused state")
        self.assertEqual(self.text("#record-status"), WORDS[self.language]["paused"])
        self.assertEqual(self.text("#record-pause"), self.msg("record.resume"))
        wait_for(lambda: level("mic") == 0 and level("system") == 0, what="the meters to drop")
        held = self.text("#record-elapsed")
        time.sleep(1.2)  # the clock must not move while paused
        self.assertEqual(self.text("#record-elapsed"), held)
        self.assertEqual((level("mic"), level("system")), (0, 0))
        self.session.click("#record-pause")
        wait_for(lambda: state() == "recording", what="the resumed state")
        self.assertEqual(self.text("#record-pause"), self.msg("record.pause"))
        self.wait_text("#record-elapsed", lambda t: seconds(t) > seconds(held), "the clock to run again")

        # After the stop the clock starts from nothing again.
        self.session.click("#record-stop")
        wait_for(lambda: state() == "idle", what="the idle state")
        self.assertEqual(self.text("#record-status"), self.msg("record.state.idle"))
        self.wait_text("#record-elapsed", lambda t: t == "0:00", "the clock reset")
        self.assertEqual((self.text("#level-warning-mic"), self.text("#level-warning-system")), ("", ""))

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
        ready = self.msg("library.status.ready")
        meta = self.wait_text(f"{item} .recording-meta", lambda t: t.startswith(ready + " ·"), "the recording listed")
        self.assertNotIn("ready", meta)  # a word for the user, not the stored value
        # Its date once, in the page's one format.
        started = self.invoke("recordings_get", {"id": recording_id})["startedAt"]
        date = self.page("return import('/scripts/i18n.js').then((m) => m.formatDate(arguments[0]))", started)
        self.assertEqual(meta.count(date), 1, meta)
        self.assertEqual(len(re.findall(r"\d{4}", meta)), 1, meta)

        # An empty title is refused next to the recording in the page's words, with nothing more to open; a
        # good one clears the message.
        self.session.click(f"{item} .rename")
        self.fill(f"{item} .rename-input", "   ")
        self.session.click(f"{item} .rename-save")
        problem = f"{item} .recording-message"
        bad_title = self.msg("error.recording.bad_title")
        self.wait_problem(problem, bad_title, "the rename's error")
        self.assertFalse(self.shown(f"{problem} details"))
        self.session.click(f"{problem} .message-dismiss")
        self.assertIsNone(self.problem(problem))
        self.session.click(f"{item} .rename-save")
        self.wait_problem(problem, bad_title, "the rename's error again")
        # The compression started at the stop finishes while the form is open, and the library hears of it:
        # the form and what was typed stay.
        wait_for(lambda: (self.invoke("recordings_get", {"id": recording_id})["mixedPath"] or "").endswith(
            "/upload.mp3"), timeout=60, what="the recording's MP3")
        self.assertEqual(self.page(f"return document.querySelector(\"{item} .rename-input\").value"), "   ")
        self.fill(f"{item} .rename-input", " 巡检 Tour meeting ")
        self.session.click(f"{item} .rename-save")
        self.wait_text(f"{item} .recording-title", lambda t: t == "巡检 Tour meeting", "the new title")
        self.assertFalse(self.shown(problem))
        # The list held back while the form was open is shown now, with the size of what it measures.
        wait_for(lambda: self.page(f"return document.querySelector(\"{item}\").dataset.file") == "upload.mp3",
                 what="the list showing the MP3")
        size = self.invoke("recordings_get", {"id": recording_id})["sizeBytes"]
        self.assertIn(self.msg("library.size.mp3", size=self.size(size)),
                      self.text(f"{item} .recording-meta"))
        self.assertEqual(self.invoke("recordings_get", {"id": recording_id})["title"], "巡检 Tour meeting")
        self.picture("library")

        # The shell's "open note" (the widget's Open after a save) brings the library and the recording forward.
        self.go("record")
        self.invoke("shell_open_note", {"recordingId": recording_id})
        wait_for(lambda: self.shown("#area-library"), what="the library brought forward")
        wait_for(lambda: self.page(f"return document.querySelector(\"{item}\").classList.contains('opened')"),
                 what="the recording marked as opened")

        # Prepare for upload: the MP3 the service would take, then the upload queue.
        self.session.click(f"{item} .prepare")
        upload = self.invoke("media_prepare_upload", {"recordingId": recording_id})
        prepared = self.msg("library.prepared", name=upload["name"],
                            size=self.size(upload["sizeBytes"]))
        self.wait_text(f"{item} .recording-prepared", lambda t: t == prepared, "the prepared upload", timeout=60)
        queued = "#upload-queue li[data-id='{}']".format(recording_id)
        self.assertEqual(self.text("#upload-queue"), self.msg("upload.empty"))
        self.session.click(f"{item} .enqueue")
        # Queued: it says that it waits for the service, and can be called off and queued again.
        pending = self.msg("upload.state.pending")
        self.wait_text(f"{queued} .upload-state", lambda t: t == pending, "the queued upload")
        self.assertEqual(self.text(f"{queued} .recording-title"), "巡检 Tour meeting")
        self.session.click(f"{queued} .upload-cancel")
        self.wait_text(f"{queued} .upload-state", lambda t: t == self.msg("upload.state.cancelled"), "the cancelled upload")
        self.assertEqual(self.invoke("upload_list")[0]["state"], "cancelled")
        self.session.click(f"{queued} .upload-retry")
        self.wait_text(f"{queued} .upload-state", lambda t: t == pending, "the upload queued again")
        # The page's upload driver needs the service's upload addresses, which no loopback server gives: its
        # steps are taken through the bridge, and the queue shows each one when the area is shown again.
        self.invoke("upload_update", {"recordingId": recording_id, "patch": {"state": "uploading", "progress": 0.4}})
        self.go("library")
        self.wait_text(f"{queued} .upload-state", lambda t: t == self.msg("upload.state.uploading"), "the upload")
        self.assertAlmostEqual(self.page(f"return document.querySelector(\"{queued} .upload-progress\").value"), 0.4)
        self.invoke("upload_update", {"recordingId": recording_id,
                                      "patch": {"state": "failed", "progress": 0.4, "lastError": "连接中断"}})
        self.go("library")
        self.wait_text(f"{queued} .upload-state", lambda t: t == self.msg("upload.state.failed"), "the failed upload")
        self.assertEqual(self.page(f"return document.querySelector(\"{queued} .upload-error pre\").textContent"),
                         "连接中断")
        self.picture("library-queue")
        self.session.click(f"{queued} .upload-retry")
        self.wait_text(f"{queued} .upload-state", lambda t: t == pending, "the upload queued again")

        # Deleting takes a second click; then the library and the queue say they are empty.
        self.session.click(f"{item} .delete")
        self.assertEqual(self.text(f"{item} .delete"), self.msg("library.delete_confirm"))
        self.assertEqual(len(self.invoke("recordings_list", {})), 1)
        time.sleep(0.7)  # a second click counts only after a pause
        self.session.click(f"{item} .delete")
        self.wait_text("#recordings", lambda t: t == self.msg("library.empty_signed_out"), "the empty library")
        self.wait_text("#upload-queue", lambda t: t == self.msg("upload.empty"), "the empty queue")
        self.assertEqual(self.invoke("recordings_list", {}), [])

    def import_error(self):
        """A file ffmpeg cannot read: the page's words for the code, the tool's own output as a detail."""
        broken = os.path.join(self.folders["home"], "broken.mp3")
        with open(broken, "wb") as f:
            f.write(b"\xff\xfb" + b"not really audio" * 64)
        answer = self.client.invoke("media_import_file", {"path": broken})
        self.assertIn("err", answer)
        code, message = answer["err"]["code"], answer["err"]["message"]
        # The text names the file and ffmpeg's own last word on it, which this ffmpeg gives as "<file>: <cause>".
        parts = self.page("return import('/scripts/i18n.js').then((m) => m.errorParts(arguments[0], arguments[1]))",
                          answer["err"], {"file": broken})
        self.assertEqual(code, "media.run")
        cause = message.split(" | ")[-1]
        self.assertTrue(cause.startswith(broken + ": "), message)
        self.assertEqual(parts["text"], self.msg("error.media.run_file", file=broken, cause=cause[len(broken) + 2:]))
        self.assertTrue(parts["detail"] and parts["detail"] in message and parts["detail"] != message, parts)

    def set_up_sign_in(self):
        """The Account area offers to set up the sign-in server; a bad address is refused beside the form, and a
        good one is taken and probed."""
        self.go("account")
        self.assertTrue(self.shown("#account-server"))
        self.assertFalse(self.shown(".account-action"))
        self.picture("account-setup")
        self.fill("#account-endpoint", "ftp://example.invalid")
        self.fill("#account-app-id", APP_ID)
        self.session.click("#account-server-save")
        self.wait_problem("#account-server-error", self.msg("account.server_bad_address"), "the refused address")
        # Typing again is the next action on the form: the message goes.
        self.fill("#account-endpoint", self.provider.base + "/")
        self.assertIsNone(self.problem("#account-server-error"))
        self.session.click("#account-server-save")
        wait_for(lambda: not self.shown("#account-server"), what="the form to close")
        self.wait_text(".account-status", lambda t: t == self.msg("account.signed_out"), "the sign-in offer")
        self.assertFalse(self.page("return document.querySelector('.account-action').disabled"))
        self.assertEqual(self.page("return localStorage.getItem('mavren.account.endpoint')"), self.provider.base + "/")
        self.network(online=True)

    def sign_in(self):
        """Signs in through the stand-in browser and a second launch."""
        self.go("account")
        self.session.click(".account-action")
        address = wait_for(lambda: self.opened(1), what="the browser to be opened")
        self.assertEqual(return_from_provider(self.client, address)["client_id"], APP_ID)
        self.wait_text(".account-status", lambda t: t == self.msg("account.signed_in_as", name=USER), "the user")
        self.assertEqual(self.text(".account-action"), self.msg("account.sign_out"))
        self.picture("account")

    def sign_out(self):
        self.go("account")
        self.session.click(".account-action")
        self.wait_text(".account-status", lambda t: t == self.msg("account.signed_out"), "the signed-out page")
        self.assertTrue(wait_for(lambda: self.opened(2), what="the provider's sign-out page"))
        self.assertEqual(self.invoke("plugin:logto|is_authenticated"), False)
        # Signing out closed the workspace, which says again what signing in gives.
        self.go("workspace")
        self.wait_text("#workspace-status", lambda t: t == self.msg("workspace.closed"), "the workspace closed")
        self.assertTrue(self.shown(".workspace-benefit"))
        self.assertFalse(self.shown("#workspace-query"))

    def opened(self, count):
        if not os.path.exists(self.opened_file):
            return None
        with open(self.opened_file) as f:
            lines = f.read().splitlines()
        return lines[count - 1] if len(lines) >= count else None

    def workspace_before_sign_in(self):
        """Nobody signed in: no workspace, no field to open one for any id, and the area says what signing in
        gives."""
        self.go("workspace")
        self.assertEqual(self.text("#workspace-status"), self.msg("workspace.closed"))
        self.assertEqual(self.text(".workspace-benefit"), self.msg("workspace.benefit"))
        self.assertFalse(self.page("return !!document.getElementById('workspace-user')"))
        self.assertFalse(self.page("return [...document.querySelectorAll('#workspace button')].some("
                                   "(b) => b.getClientRects().length > 0)"))
        self.picture("workspace-signed-out")

    def workspace(self):
        """The signed-in user's workspace: search, browse by kind, an offline edit and its failed replay."""
        self.go("workspace")
        self.wait_text("#workspace-status", lambda t: t == self.msg("workspace.open"), "the user's workspace")
        self.assertEqual(self.page("return document.getElementById('workspace').dataset.user"), "u-1")
        session_id = self.page("return document.getElementById('workspace').dataset.session")
        # The cloud's objects, as the page's sync would store them (and its cached responses, never browsed).
        self.invoke("cache_upsert", {"items": [
            {"kind": "doc", "id": "d1", "title": "季度预算会议纪要", "payload": {}},
            {"kind": "doc", "id": "d2", "title": "Roadmap", "payload": {}},
            {"kind": "http", "id": "h1", "title": "cached answer", "payload": {}}]})

        self.fill("#workspace-query", "预算")
        self.session.click("#workspace-search")
        wait_for(lambda: self.page("return [...document.querySelectorAll('#workspace-hits li[data-key]')]"
                                   ".map((li) => li.dataset.key)") == ["doc/d1"], what="the search hit")
        # The kinds found are offered to browse; there is no free text field for them.
        self.assertEqual(self.page("return document.getElementById('workspace-kind').tagName"), "SELECT")
        wait_for(lambda: self.page("return [...document.getElementById('workspace-kind').options].map((o) => o.value)")
                 == ["doc"], what="the kinds present")
        self.fill("#workspace-query", "nothing like this")
        self.session.click("#workspace-search")
        self.wait_text("#workspace-hits", lambda t: t == self.msg("workspace.nothing_found"), "the empty search")

        # An offline edit waits in the outbox; a failed replay offers retry, with the service's words to open.
        self.assertEqual(self.text("#workspace-outbox"), self.msg("workspace.outbox_empty"))
        self.page("document.getElementById('workspace-kind').dispatchEvent(new Event('change'))")
        self.wait_text("#workspace-items li[data-id='d2']", lambda t: "Roadmap" in t, "the cached item")
        self.session.click("#workspace-items li[data-id='d2'] .workspace-edit")
        wait_for(lambda: self.shown("#workspace-items .workspace-edit-title"), what="the edit form")
        self.fill("#workspace-items .workspace-edit-title", "Roadmap 2027")
        self.session.click("#workspace-items .workspace-save")
        entry = "#workspace-outbox li[data-seq]"
        waiting = self.msg("workspace.waiting")
        self.wait_text(f"{entry} .workspace-entry-state", lambda t: t == waiting, "the queued edit")
        seq = int(self.page(f"return document.querySelector(\"{entry}\").dataset.seq"))
        self.invoke("outbox_fail", {"session": session_id, "seq": seq, "error": "409 conflict"})
        self.page("document.getElementById('workspace-kind').dispatchEvent(new Event('change'))")
        self.wait_text(f"{entry} .workspace-entry-state", lambda t: t == self.msg("workspace.sync_failed"), "the failure")
        self.assertEqual(self.text(f"{entry} .workspace-entry-detail pre"), "409 conflict")
        self.picture("workspace")
        self.session.click(f"{entry} .workspace-retry")
        self.wait_text(f"{entry} .workspace-entry-state", lambda t: t == waiting, "the retried edit")
        self.assertEqual(self.invoke("outbox_count"), 1)

    def settings(self):
        self.go("settings")
        # The content uses a wide window's width instead of stopping at a fixed narrow column.
        width = self.page("return document.getElementById('area-settings').getBoundingClientRect().width")
        room = self.page("return document.querySelector('.content').clientWidth")
        self.assertGreater(width, 900)
        self.assertGreater(width, room * 0.8)
        # Meeting detection follows its switch.
        self.assertFalse(self.invoke("meeting_get_config")["enabled"])
        self.session.click("#meeting-enabled")
        wait_for(lambda: self.invoke("meeting_get_config")["enabled"], what="detection to be enabled")
        # The programs to add are the user's own that a person sees or hears, offered by name, sorted, with
        # none chosen: a program with a window is there; a helper without one, and the client, are not.
        # gcr-viewer (which the keyring brings) is a GTK program: its windows name their process.
        shown_file = os.path.join(self.folders["home"], "shown.txt")
        with open(shown_file, "w") as f:
            f.write("Tour\n")
        windowed = subprocess.Popen(["gcr-viewer", shown_file], env=self.client.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, windowed)
        helper = subprocess.Popen(["sleep", "300"])
        self.addCleanup(stop_process, helper)
        wait_for(lambda: any(row["name"] == "gcr-viewer" for row in self.invoke("meeting_running_programs")),
                 what="the program's window")
        self.session.click("#meeting-programs-refresh")
        options = wait_for(lambda: self.page("const s = document.getElementById('meeting-programs');"
                                             "const v = [...s.options].map((o) => o.value);"
                                             "return v.includes('gcr-viewer') && v"),
                           what="the refreshed program list")
        self.assertEqual(options[0], "")
        self.assertEqual(self.page("return document.getElementById('meeting-programs').value"), "")
        names = options[1:]
        self.assertEqual(names, sorted(names, key=str.lower))
        for absent in ("sleep", os.path.basename(CLIENT), "WebKitWebProcess", "Xvfb", "dbus-daemon", "pulseaudio"):
            self.assertNotIn(absent, names)
        stop_process(windowed)  # its window would stand in the pictures
        self.session.click("#meeting-custom-add")
        self.wait_problem("#meeting-apps-notice", self.msg("meeting.choose_first"), "the missing choice")

        # Pressed keys are written as an accelerator; a plain letter is not typed. A shortcut without a modifier
        # (pasted in) is refused beside its field in the page's words; good ones are saved.
        row = "#settings-shortcuts .settings-row:nth-of-type({}) "
        self.fill(row.format(1) + "input", "")
        self.keys(row.format(1) + "input", "\ue009\ue008\ue039\ue000")  # Control, Shift, F9, release
        self.assertEqual(self.page(f"return document.querySelector(\"{row.format(1)}input\").value"), "Ctrl+Shift+F9")
        self.fill(row.format(2) + "input", "")
        self.keys(row.format(2) + "input", "A")
        self.assertEqual(self.page(f"return document.querySelector(\"{row.format(2)}input\").value"), "")
        self.fill(row.format(2) + "input", "A")
        self.session.click(".shortcut-save")
        self.wait_problem(row.format(2) + ".settings-error", self.msg("shortcut.error.needs_modifier"),
                          "the shortcut's error")
        self.assertIsNone(self.problem(row.format(1) + ".settings-error"))
        self.picture("settings")
        self.fill(row.format(2) + "input", "Ctrl+Shift+F10")
        self.assertIsNone(self.problem(row.format(2) + ".settings-error"))  # gone with the next edit
        # Ctrl+Alt+F3 would be saved and never fire: X switches to a text console first.
        self.fill(row.format(1) + "input", "Ctrl+Alt+F3")
        self.session.click(".shortcut-save")
        self.wait_problem(row.format(1) + ".settings-error", self.msg("shortcut.error.reserved"),
                          "the console switch's error")
        self.fill(row.format(1) + "input", "Ctrl+Shift+F9")
        self.session.click(".shortcut-save")
        self.wait_text(".settings-status", lambda t: t == self.msg("shortcut.saved"), "the saved shortcuts")
        self.assertEqual(self.invoke("shortcuts_get"),
                         {"toggleRecording": "CommandOrControl+Shift+F9", "togglePause": "CommandOrControl+Shift+F10"})

        # ffmpeg: the one this machine has; a path can be typed or chosen with the system's chooser.
        status = self.invoke("media_ffmpeg_status")
        self.assertIsNotNone(status["location"])
        self.wait_text("#media-status", lambda t: t == self.msg(f"ffmpeg.found.{status['location']['source']}",
                       version=status["location"]["version"], path=status["location"]["path"]), "the ffmpeg status")
        self.assertEqual(self.text("#media-settings .media-path-browse"), self.msg("ffmpeg.browse"))

        # The widget's size switch follows a collapse made on the widget (the same command the widget sends).
        self.assertFalse(self.page("return document.getElementById('widget-collapsed').checked"))
        self.invoke("widget_set_collapsed", {"collapsed": True})
        self.go("record")
        self.go("settings")
        wait_for(lambda: self.page("return document.getElementById('widget-collapsed').checked"),
                 what="the switch to follow the widget")

        # Start with the system: the switch writes the desktop's autostart entry and removes it again.
        entry = os.path.join(self.folders["config"], "autostart", "ai.mavren.client.desktop")
        self.assertFalse(self.page("return document.getElementById('autostart').checked"))
        self.session.click("#autostart")
        wait_for(lambda: os.path.exists(entry), what="the autostart entry")
        self.assertTrue(self.invoke("plugin:autostart|is_enabled"))
        self.session.click("#autostart")
        wait_for(lambda: not os.path.exists(entry), what="the autostart entry removed")
        self.assertIsNone(self.problem("#autostart-error"))

        # This build has no update source: the check is not offered, and the page says why.
        self.assertFalse(self.invoke("updater_status")["configured"])
        self.assertTrue(self.page("return document.querySelector('.update-check').disabled"))
        self.wait_text(".update-status .message-text", lambda t: t == self.msg("update.not_set_up"), "the reason")
        self.picture("settings-lower")

    def quoted_names(self):
        """Chinese texts set a name (an application, a title, a file) in Chinese quotes, with no space around."""
        if self.language != "zh":
            return
        names = "\\{(app|title|file|kind)\\}"
        loose = self.page("return import('/scripts/messages-zh.js').then((m) => Object.entries(m.default)"
                          ".filter(([, v]) => new RegExp(arguments[0]).test(v)).map(([k]) => k))",
                          f"\\s[“”]|[“”]\\s|[\\u4e00-\\u9fff] ?{names}|{names} ?[\\u4e00-\\u9fff]")
        self.assertEqual(loose, [])

    def missing_devices(self):
        """A start without the microphone, then without any output device: the Record page says which is
        missing in its own words, with no native text beside them."""
        self.go("record")
        for module, mode, key in (("module-remap-source", "mic", "error.audio.no_mic"),  # monitors are left
                                  ("module-null-sink", "system", "error.audio.no_output")):
            subprocess.run(["pactl", "--server", self.pulse.server, "unload-module", module], check=True,
                           capture_output=True, timeout=30)
            self.page("const m = document.getElementById('record-mode'); m.value = arguments[0];"
                      "m.dispatchEvent(new Event('change'))", mode)
            self.session.click("#record-start")
            self.wait_problem("#record-notice", self.msg(key), f"the missing device ({mode})")
            self.assertFalse(self.shown("#record-notice details"))
            self.session.click("#record-notice .message-dismiss")

    def network(self, online):
        wanted = self.msg("network.online" if online else "network.offline")
        self.wait_text("#network-state", lambda t: t == wanted, f"the network state {wanted}", timeout=40)

    # The tour.

    def test_record_then_the_library_and_its_upload_queue(self):
        self.library(self.record())
        self.import_error()

    def test_account_network_workspace_and_settings(self):
        self.quoted_names()
        self.workspace_before_sign_in()
        self.set_up_sign_in()
        self.sign_in()
        self.workspace()
        self.sign_out()
        self.settings()
        # The service goes away: the next failed request the page reports makes the probe look again.
        self.provider.stop()
        self.invoke("net_report_failure")
        self.network(online=False)
        self.missing_devices()


class TourChineseE2E(TourE2E):
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}




if __name__ == "__main__":
    unittest.main()
