"""The Library with a large library: the first rows show at once, the rest come as the list is scrolled or its
button is pressed (with the keyboard too), a recording far down is brought into view on request, and every
row keeps its controls. And what a row tells (an action's message, the file prepared for upload) stays when
the list is read again."""
import os
import sqlite3
import subprocess
import unittest

from shell_e2e import CLIENT, Client
from webdriver import wait_for

COUNT = 250
PAGE_ROWS = 100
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
    def setUp(self):
        super().setUp()
        # Finished, already converted recordings, newest first by id order: r0000 is the newest.
        database = os.path.join(self.client.data_folder, "mavren.db")
        with sqlite3.connect(database, timeout=30) as db:
            db.executemany(
                "INSERT INTO recording (id, title, mode, status, started_at, ended_at, duration_ms, dir, mixed_path,"
                " size_bytes) VALUES (?, ?, 'mic', 'ready', ?, ?, 60000, ?, ?, 1000)",
                [(f"r{i:04}", f"Meeting {i}", 2_000_000_000 - i, 2_000_000_060 - i, f"/nowhere/r{i:04}",
                  f"/nowhere/r{i:04}/upload.mp3") for i in range(COUNT)])
        self.reload()

    def reload(self):
        """The page loaded again, showing the Library."""
        self.session.cmd("POST", "/refresh")
        wait_for(lambda: self.page("return !!document.querySelector('#nav-library')"), what="the page")
        self.session.click("#nav-library")

    def rows(self):
        return self.page("return [...document.querySelectorAll('#recordings li.recording-item')]"
                         ".map((li) => li.dataset.id)")

    def test_rows_come_a_page_at_a_time_and_a_far_recording_is_brought_into_view(self):
        first = wait_for(lambda: self.rows(), what="the first rows")
        self.assertEqual(first, [f"r{i:04}" for i in range(PAGE_ROWS)])
        # Each row has its controls.
        self.assertEqual(self.page("return document.querySelectorAll('#recordings li.recording-item .rename').length"),
                         PAGE_ROWS)
        # Scrolling to the end of the list brings the next rows.
        self.page("document.querySelector('#recordings li.more').scrollIntoView()")
        wait_for(lambda: len(self.rows()) == 2 * PAGE_ROWS, what="the next rows after scrolling")
        # The keyboard: the button at the end of the list, pressed with Enter, shows the rest.
        more = self.session.find("#recordings .more-recordings")
        self.session.cmd("POST", f"/element/{more}/value", {"text": "\ue007"})
        wait_for(lambda: len(self.rows()) == COUNT, what="every row")
        self.assertFalse(self.page("return !!document.querySelector('#recordings li.more')"))
        self.assertEqual(self.rows(), [f"r{i:04}" for i in range(COUNT)])

        # After a reload only the first rows are made; a recording far down is still brought forward.
        self.reload()
        wait_for(lambda: len(self.rows()) == PAGE_ROWS, what="the first rows again")
        self.client.invoke("shell_open_note", {"recordingId": f"r{COUNT - 1:04}"})
        wait_for(lambda: self.page(f"const e = document.querySelector(\"#recordings li[data-id='r{COUNT - 1:04}']\");"
                                   "return !!e && e.classList.contains('opened')"), what="the far recording opened")
        self.assertEqual(len(self.rows()), COUNT)
        # Its controls work: a rename through its own form.
        item = f"#recordings li[data-id='r{COUNT - 1:04}']"
        self.session.click(f"{item} .rename")
        self.page(f"const e = document.querySelector(\"{item} .rename-input\"); e.value = 'Far away';")
        self.session.click(f"{item} .rename-save")
        wait_for(lambda: self.page(f"const e = document.querySelector(\"{item} .recording-title\");"
                                   "return e && e.textContent") == "Far away", what="the new title")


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
        """Shows the Library, which reads its list again and makes its rows anew (the old ones are marked)."""
        wait_for(lambda: self.page("return !!document.querySelector('#nav-record')"), what="the page")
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


if __name__ == "__main__":
    unittest.main()
