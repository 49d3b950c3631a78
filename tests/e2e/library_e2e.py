"""The Library with a large library: only the rows in view are made, whether the list is scrolled, read again or
asked to show a recording far down, and every row keeps its controls; the upload queue likewise, with each task
under its recording's title. What a row tells (an action's message, the file prepared for upload) stays when the
list is read again. And the Library by hand, with the real pointer and keys: a delete takes two clicks with a
pause between (a double-click is not two), a rename starts with the old title selected and Escape gives it up,
a recording under way shows its running time, and a signed-out library says why it may look empty."""
import os
import shutil
import subprocess
import sqlite3
import time
import unittest

import input_method_e2e
from recording_e2e import MIC_HZ
from shell_e2e import CLIENT, Client
from tour_e2e import seconds
from webdriver import wait_for

COUNT = 5000
TASKS = 2000
# Rows a list may make at once: what its box shows and a few beyond, far fewer than it holds.
MOST_ROWS = 60
ITEM = "#recordings li[data-id='r1']"


class LibraryCase(unittest.TestCase):
    """A client of its own whose first page is up."""

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.client = Client([])
        self.addCleanup(self.client.close)
        self.session = self.client.session
        wait_for(lambda: self.page("return !!document.querySelector('#nav-library')"), what="the first page")

    def page(self, script, *args):
        return self.session.execute(script, *args)


class LargeLibraryE2E(LibraryCase):
    """Thousands of finished recordings, newest first by id order (r0000 is the newest), and upload tasks for
    many of them in every state."""

    def setUp(self):
        super().setUp()
        database = os.path.join(self.client.data_folder, "mavren.db")
        states = ["pending", "uploading", "processing", "done", "failed", "cancelled"]
        with sqlite3.connect(database, timeout=30) as db:
            db.executemany(
                "INSERT INTO recording (id, title, mode, status, started_at, ended_at, duration_ms, dir, mixed_path,"
                " size_bytes) VALUES (?, ?, 'mic', 'ready', ?, ?, 60000, ?, ?, 1000)",
                [(f"r{i:04}", f"Meeting {i}", 2_000_000_000 - i, 2_000_000_060 - i, f"/nowhere/r{i:04}",
                  f"/nowhere/r{i:04}/upload.mp3") for i in range(COUNT)])
            # Tasks changed in the reverse order of their recordings: the queue's order is not the list's.
            db.executemany("INSERT INTO upload_task (recording_id, state, progress, updated_at) VALUES (?, ?, 0.5, ?)",
                           [(f"r{i:04}", states[i % len(states)], 1_000 + i) for i in range(0, 2 * TASKS, 2)])
        self.reload()

    def reload(self):
        """The page loaded again, showing the Library."""
        self.session.cmd("POST", "/refresh")
        wait_for(lambda: self.page("return !!document.querySelector('#nav-library')"), what="the page")
        self.session.click("#nav-library")

    def made(self, selector="#recordings"):
        """The ids of the list's rows, in their order, and how many elements the list holds in all."""
        return self.page("const list = document.querySelector(arguments[0]);"
                         "return [[...list.querySelectorAll(':scope > li[data-id]')].map((li) => li.dataset.id),"
                         "        list.getElementsByTagName('*').length]", selector)

    def in_view(self, selector, list_selector="#recordings"):
        """The element is seen whole: within its list's box and within the window."""
        return self.page("const e = document.querySelector(arguments[0]);"
                         "if (!e) return false;"
                         "const r = e.getBoundingClientRect();"
                         "const box = document.querySelector(arguments[1]).getBoundingClientRect();"
                         "return r.height > 0 && r.top >= Math.max(box.top, 0) - 1 &&"
                         "  r.bottom <= Math.min(box.bottom, innerHeight) + 1", selector, list_selector)

    def assert_bounded(self, selector="#recordings"):
        ids, elements = self.made(selector)
        self.assertLessEqual(len(ids), MOST_ROWS, f"{selector} made {len(ids)} rows")
        self.assertLessEqual(elements, MOST_ROWS * 40, f"{selector} holds {elements} elements")
        return ids

    def scroll(self, selector, where):
        """Scrolls the list's box: "end", or a fraction of its height."""
        self.page("const list = document.querySelector(arguments[0]);"
                  "list.scrollTop = arguments[1] === 'end' ? list.scrollHeight : list.scrollHeight * arguments[1]",
                  selector, where)

    def test_only_the_rows_in_view_are_made_however_the_list_is_reached(self):
        first = wait_for(lambda: self.made()[0], what="the first rows")
        self.assertEqual(first, [f"r{i:04}" for i in range(len(first))])
        self.assert_bounded()
        # Each row has its controls.
        self.assertEqual(self.page("return document.querySelectorAll('#recordings li.recording-item .rename')"
                                   ".length"), len(first))

        # Scrolled through to the end, the list still makes only what is in view: the last rows, in order.
        for where in (0.25, 0.5, 0.75, "end"):
            self.scroll("#recordings", where)
            if where != "end":
                wait_for(lambda: first[0] not in self.made()[0], what=f"rows made at {where} of the list")
        last = f"r{COUNT - 1:04}"
        wait_for(lambda: self.in_view(f"#recordings li[data-id='{last}']"), what="the last row in view")
        ids = self.assert_bounded()
        self.assertEqual(ids, [f"r{i:04}" for i in range(COUNT - len(ids), COUNT)])

        # The list read again, a row in view changed meanwhile: that row shows its new title in place, the view
        # stays where it was, and the list stays as small.
        changed = f"r{COUNT - 3:04}"
        with sqlite3.connect(os.path.join(self.client.data_folder, "mavren.db"), timeout=30) as db:
            db.execute("UPDATE recording SET title = 'Changed meanwhile' WHERE id = ?", (changed,))
        self.page("window.__mavrenEmit('recordings://updated', arguments[0])", changed)
        title = f"#recordings li[data-id='{changed}'] .recording-title"
        wait_for(lambda: self.page("const e = document.querySelector(arguments[0]); return e && e.textContent",
                                   title) == "Changed meanwhile", what="the changed row")
        self.assertTrue(self.in_view(f"#recordings li[data-id='{last}']"))
        self.assert_bounded()

        # Back at the top, the tray's "open" of the oldest recording brings its row into the list's view, and
        # only the rows around it are made.
        self.scroll("#recordings", 0)
        wait_for(lambda: self.made()[0][0] == "r0000", what="the top of the list again")
        self.client.invoke("shell_open_note", {"recordingId": last})
        item = f"#recordings li[data-id='{last}']"
        wait_for(lambda: self.page("const e = document.querySelector(arguments[0]);"
                                   "return !!e && e.classList.contains('opened')", item), what="the oldest opened")
        wait_for(lambda: self.in_view(item), what="the oldest recording in view")
        self.assertNotIn("r0000", self.assert_bounded())
        # Its controls work: a rename through its own form.
        self.session.click(f"{item} .rename")
        self.page(f"const e = document.querySelector(\"{item} .rename-input\"); e.value = 'Far away';")
        self.session.click(f"{item} .rename-save")
        wait_for(lambda: self.page(f"const e = document.querySelector(\"{item} .recording-title\");"
                                   "return e && e.textContent") == "Far away", what="the new title")

        # The upload queue: every task is listed, most recently changed first, under its recording's title, and
        # only those in view are made, at its start and at its end.
        def titles():
            return self.page("return [...document.querySelectorAll('#upload-queue > li[data-id]')].map((li) =>"
                             " [li.dataset.id, li.querySelector('.recording-title').textContent])")
        newest = 2 * (TASKS - 1)
        shown = wait_for(titles, what="the upload queue")
        self.assertEqual(shown[0], [f"r{newest:04}", f"Meeting {newest}"])
        self.assertEqual(shown, [[f"r{i:04}", f"Meeting {i}"] for i in range(newest, newest - 2 * len(shown), -2)])
        self.assert_bounded("#upload-queue")
        self.page("document.querySelector('#upload-queue').scrollIntoView({block: 'end'})")
        self.scroll("#upload-queue", "end")
        wait_for(lambda: self.in_view("#upload-queue li[data-id='r0000']", "#upload-queue"),
                 what="the queue's last task in view")
        shown = titles()
        self.assertEqual(shown[-1], ["r0000", "Meeting 0"])
        self.assertEqual(shown, [[f"r{i:04}", f"Meeting {i}"] for i in range(2 * (len(shown) - 1), -1, -2)])
        self.assert_bounded("#upload-queue")


class RowStateE2E(LibraryCase):
    """One finished recording whose MP3 exists, in a library listed anew whenever the area is shown."""

    def setUp(self):
        super().setUp()
        folder = os.path.join(self.client.data_folder, "recordings", "r1")
        os.makedirs(folder)
        self.mp3 = os.path.join(folder, "upload.mp3")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                        "-ar", "16000", "-ac", "1", self.mp3], check=True, timeout=60)
        with sqlite3.connect(os.path.join(self.client.data_folder, "mavren.db"), timeout=30) as db:
            db.execute("INSERT INTO recording (id, title, mode, status, started_at, ended_at, duration_ms, dir,"
                       " mixed_path, size_bytes) VALUES ('r1', 'Weekly', 'mic', 'ready', 2000000000, 2000001000,"
                       " 1000, ?, ?, ?)", (folder, self.mp3, os.path.getsize(self.mp3)))
        self.session.cmd("POST", "/refresh")
        self.show_library()

    def show_library(self):
        """Shows the Library, which reads its list again; the recording changed meanwhile, so its row is made
        anew (the old ones are marked)."""
        wait_for(lambda: self.page("return !!document.querySelector('#nav-record')"), what="the page")
        with sqlite3.connect(os.path.join(self.client.data_folder, "mavren.db"), timeout=30) as db:
            db.execute("UPDATE recording SET ended_at = ended_at + 1 WHERE id = 'r1'")
        self.session.click("#nav-record")
        self.page("for (const row of document.querySelectorAll('#recordings li')) row.dataset.old = 'yes'")
        self.session.click("#nav-library")
        wait_for(lambda: self.page("const e = document.querySelector(arguments[0]);"
                                   "return !!e && !e.dataset.old && !!e.querySelector('.reveal')", ITEM),
                 what="the recording's new row")

    def told(self):
        """The row's message and its prepared file's line, as shown."""
        return self.page("const row = document.querySelector(arguments[0]);"
                         "const m = row.querySelector('.recording-message');"
                         "return [m.hidden ? null : m.querySelector('.message-text').textContent,"
                         "        row.querySelector('.recording-prepared').textContent]", ITEM)

    def test_a_rows_message_and_prepared_file_stay_when_the_list_is_read_again(self):
        self.session.click(f"{ITEM} .prepare")
        wait_for(lambda: "Weekly.mp3" in self.told()[1], what="the prepared file")
        # No file manager runs here: the file cannot be shown, and the row says so, with its path to copy.
        self.session.click(f"{ITEM} .reveal")
        wait_for(lambda: self.told()[0], what="the reveal's message")
        told = self.told()
        self.show_library()
        self.assertEqual(self.told(), told)
        self.assertEqual(self.page(f"return document.querySelector(\"{ITEM} .message-path\").value"), self.mp3)


class ListInPartsE2E(LibraryCase):
    """A library longer than one part of the list: the page's list, which comes in parts, is the list the command
    answers whole to a call that does not take parts."""

    def test_the_list_in_parts_is_the_whole_list(self):
        folder = os.path.join(self.client.data_folder, "recordings")
        rows, tracks = [], []
        for i in range(1100):
            rid = f"p{i:04}"
            here = os.path.join(folder, rid)
            mixed = [None, os.path.join(here, "upload.mp3"), f"/elsewhere/{rid}.mp3"][i % 3]
            rows.append((rid, f"会议 {i} \"引号\"", 2_000_000_000 - i, here, mixed, "磁盘已满\n" if i % 7 == 0 else None,
                         "folder-1" if i % 2 else None))
            for source in ["mic", "system"][: i % 3]:
                tracks.append((rid, source, os.path.join(here, f"{source}.wav") if i % 5 else f"/other/{source}.wav"))
        with sqlite3.connect(os.path.join(self.client.data_folder, "mavren.db"), timeout=30) as db:
            db.executemany("INSERT INTO recording (id, title, mode, status, started_at, ended_at, duration_ms, dir,"
                           " mixed_path, size_bytes, error, folder_id)"
                           " VALUES (?, ?, 'both', 'ready', ?, NULL, 60000, ?, ?, 1000, ?, ?)", rows)
            db.executemany("INSERT INTO recording_track (recording_id, source, path, sample_rate, samples)"
                           " VALUES (?, ?, ?, 16000, 960000)", tracks)
        in_parts = self.page("return window.mavren.invoke('recordings_list', {})")
        whole = self.page("return fetch('ipc://localhost/recordings_list', {method: 'POST', body: '{}'})"
                          ".then((r) => r.json())")
        self.assertEqual(len(in_parts), 1100)
        self.assertEqual(whole, {"ok": in_parts})
        self.assertEqual(in_parts[1]["tracks"], [{"source": "mic", "path": os.path.join(folder, "p0001", "mic.wav"),
                                                 "sampleRate": 16000, "samples": 960000}])
        # A call that takes parts is answered with their number.
        numbered = self.page("return fetch('ipc://localhost/recordings_list', {method: 'POST', body: '{}',"
                             " headers: {'Mavren-Call': '999999'}}).then((r) => r.json())")
        self.assertEqual(numbered, {"parts": 3})

class LibraryByHandE2E(input_method_e2e.OnScreenE2E):
    """The tour's client under openbox, the Library driven with the real pointer and keys."""

    def add_recording(self, rid, title, started, owner=None):
        """A finished recording with a folder of its own (answered), written into the client's database."""
        folder = os.path.join(self.client.data_folder, "recordings", rid)
        os.makedirs(folder)
        with sqlite3.connect(os.path.join(self.client.data_folder, "mavren.db"), timeout=30) as db:
            db.execute("INSERT INTO recording (id, title, mode, status, started_at, ended_at, duration_ms, dir, owner)"
                       " VALUES (?, ?, 'mic', 'ready', ?, ?, 60000, ?, ?)",
                       (rid, title, started, started + 60, folder, owner))
        return folder

    def relist(self):
        """The Library shown again, which reads its list again."""
        self.go("record")
        self.go("library")

    def test_delete_rename_and_what_the_list_tells(self):
        # Signed out with only another account's recording: the list is empty, and says why it may be.
        self.add_recording("theirs", "Their meeting", 1_999_000_000, owner="someone")
        self.go("library")
        self.wait_text("#recordings", lambda t: t == self.msg("library.empty_signed_out"), "the signed-out list")
        self.picture("library-signed-out")

        kept = self.add_recording("keep", "Daily", 2_000_000_100)
        gone = self.add_recording("gone", "Weekly", 2_000_000_000)
        self.relist()
        delete = "#recordings li[data-id='gone'] .delete"
        wait_for(lambda: self.shown(delete), what="the recording listed")
        box = self.on_screen(delete)
        x, y = box[0] + box[2] // 2, box[1] + box[3] // 2

        # A double-click asks, and deletes nothing.
        self.xdotool("mousemove", x, y, "click", "--repeat", "2", "--delay", "120", "1")
        self.wait_text(delete, lambda t: t == self.msg("library.delete_confirm"), "the question")
        self.picture("library-delete-question")
        time.sleep(1)  # what the second click would have deleted would be gone by now
        self.assertTrue(self.shown("#recordings li[data-id='gone']"))
        self.assertTrue(os.path.isdir(gone))
        # Left alone, the question lapses: the button is plain Delete again, and a single click asks anew.
        self.wait_text(delete, lambda t: t == self.msg("common.delete"), "plain Delete again", timeout=10)
        self.assertTrue(os.path.isdir(gone))
        self.xdotool("click", "1")
        self.wait_text(delete, lambda t: t == self.msg("library.delete_confirm"), "the question again")
        # A click after a pause answers it.
        self.xdotool("sleep", "0.7", "click", "1")
        wait_for(lambda: not self.shown("#recordings li[data-id='gone']"), what="the row deleted")
        wait_for(lambda: not os.path.exists(gone), what="the folder deleted")
        self.assertTrue(os.path.isdir(kept))

        # Rename: the old title is selected, so that typing replaces it; Escape gives the rename up.
        item = "#recordings li[data-id='keep']"
        self.click_on_screen(f"{item} .rename")
        field = f"{item} .rename-input"
        wait_for(lambda: self.page("return document.activeElement.matches(arguments[0])", field), what="the form")
        self.assertEqual(self.page("const e = document.activeElement;"
                                   "return [e.selectionStart, e.selectionEnd, e.value]"), [0, 5, "Daily"])
        self.picture("library-rename")
        self.xdotool("type", "--delay", "50", "Standup")
        self.wait_until(lambda: self.page("return document.querySelector(arguments[0]).value", field),
                        lambda value: value == "Standup", "the typed title in place of the old one")
        self.xdotool("key", "Escape")
        wait_for(lambda: not self.shown(field), what="the form given up")
        self.assertEqual(self.text(f"{item} .recording-title"), "Daily")
        self.assertEqual(self.invoke("recordings_get", {"id": "keep"})["title"], "Daily")
        # Entered again, the form selects the old title once more; Enter saves what was typed.
        self.click_on_screen(f"{item} .rename")
        wait_for(lambda: self.page("return document.activeElement.matches(arguments[0])", field), what="the form")
        self.xdotool("type", "--delay", "50", "Standup")
        self.xdotool("key", "Return")
        wait_for(lambda: self.invoke("recordings_get", {"id": "keep"})["title"] == "Standup", what="the new title")

        # A recording under way shows the time it has run, which goes on.
        self.pulse.tone("micfeed", MIC_HZ, 30)
        running = self.invoke("recording_start", {"args": {"mode": "mic"}})
        self.addCleanup(lambda: self.client.invoke("recording_stop", {"id": running}))
        meta = f"#recordings li[data-id='{running}'] .recording-meta"
        under_way = self.msg("library.status.recording") + " \u00b7 "

        def clock(text):
            return text.startswith(under_way) and text.split(" \u00b7 ")[1].replace(":", "").isdigit()
        first = self.wait_text(meta, clock, "the running time")
        self.assertNotIn(self.msg("library.length_unknown"), first)
        self.wait_text(meta, lambda t: clock(t) and seconds(t.split(" \u00b7 ")[1])
                       >= seconds(first.split(" \u00b7 ")[1]) + 2, "the running time going on")
        self.picture("library-running")


class LibraryByHandChineseE2E(LibraryByHandE2E):
    language = "zh"
    environment = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "zh_CN"}

    @classmethod
    def setUpClass(cls):
        folder = input_method_e2e.private_locales("zh_CN.UTF-8")
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        cls.environment = dict(cls.environment, LOCPATH=folder)


if __name__ == "__main__":
    unittest.main()
