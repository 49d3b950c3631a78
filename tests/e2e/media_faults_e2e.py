"""End to end through the real client and the real ffmpeg, under faults: a conversion to MP3 cut short by a
full disk keeps the recording's WAV (and so does the next start, finding what such a run left); a long
import sends its progress at a pace the window can take; without ffmpeg, a file that holds no audio is
refused instead of kept. Every service is started here and stopped by its PID."""
import os
import sqlite3
import subprocess
import time
import unittest

from full_disk_e2e import start_on_a_small_disk
from recording_e2e import LISTEN, MIC_HZ, read_track
from shell_e2e import CLIENT, Client
from webdriver import ended, wait_for


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-nostdin", "-loglevel", "error", *args], check=True, timeout=300)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


# The page's collection of media progress events.
LISTEN_PROGRESS = """
window.__progress = [];
window.mavren.listen('media://progress', (e) => window.__progress.push(e.payload));
"""


class FullDiskConversionE2E(unittest.TestCase):
    """A mic recording on a small file system, stopped while its WAV still fits but its MP3 no longer does."""

    def setUp(self):
        start_on_a_small_disk(self, "448k")

    def row(self, recording_id):
        database = os.path.join(self.client.data_folder, "mavren.db")
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
            return db.execute("SELECT status, duration_ms, mixed_path FROM recording WHERE id = ?",
                              (recording_id,)).fetchone()

    def warnings(self, words):
        return [line for line in self.client.log_text().splitlines() if words in line]

    def restart(self):
        """Quits the client and starts it again on the same folders (and the same small file system)."""
        pid = self.client.pid()
        self.client.session.quit()
        self.client.session = None
        wait_for(lambda: ended(pid), what="the client to end")
        self.client.driver.stop()
        self.client.session = self.client.start_session({"alwaysMatch": {
            "browserName": "mavren-client",
            "webkitgtk:browserOptions": {"binary": CLIENT, "args": ["--automation"]}}})

    def test_a_conversion_cut_short_by_a_full_disk_keeps_the_wav(self):
        session = self.client.session
        wait_for(lambda: session.execute("return !!document.getElementById('record-start')"), what="the page")
        session.execute(LISTEN)
        self.pulse.tone("micfeed", MIC_HZ, 120)
        session.execute("const m = document.getElementById('record-mode'); m.value = 'mic';"
                        "m.dispatchEvent(new Event('change'))")
        session.execute("document.getElementById('record-start').click()")
        # An MP3 takes an eighth of its WAV: about 50 kB for the 400 kB that fill the disk to here.
        wait_for(lambda: free_bytes(self.recordings) < 40 * 1024, what="the disk nearly full")
        session.execute("document.getElementById('record-stop').click()")
        recording_id = wait_for(lambda: next((p["sessionId"] for e, p in session.execute("return window.__recording")
                                              if e == "recording://state"), None), what="the recording's id")
        folder = os.path.join(self.recordings, recording_id)
        wav = os.path.join(folder, "mic.wav")
        mp3 = os.path.join(folder, "upload.mp3")

        # The conversion after the stop fails with ffmpeg's reason and leaves the recording as it was.
        failed = wait_for(lambda: self.warnings(f"录音 {recording_id} 转码 mp3 失败"), what="the conversion's failure")
        self.assertIn("No space left on device", failed[0])
        status, duration_ms, mixed_path = self.row(recording_id)
        self.assertEqual((status, mixed_path), ("ready", wav))
        params, samples = read_track(wav)
        self.assertEqual(params, (1, 2, 16000))
        self.assertGreater(len(samples), 16000 * 8)
        self.assertEqual(duration_ms, len(samples) * 1000 // 16000)
        self.assertEqual(sorted(os.listdir(folder)), ["mic.wav"])

        # A prepare for upload fails the same way and changes nothing either.
        prepared = self.client.invoke("media_prepare_upload", {"recordingId": recording_id})
        self.assertEqual(prepared["err"]["code"], "media.run", prepared)
        self.assertIn("No space left on device", prepared["err"]["message"])
        self.assertEqual(sorted(os.listdir(folder)), ["mic.wav"])

        # What such a run left before a crash, newer than the WAV: the next start's sweep does not take it for
        # a conversion.
        whole = os.path.join(self.client.root, "whole.mp3")
        ffmpeg("-i", wav, "-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k", whole)
        with open(whole, "rb") as f:
            cut = f.read()
        self.assertGreater(len(cut), free_bytes(self.recordings), "the whole MP3 would fit")
        with open(mp3, "wb") as f:
            f.write(cut[:len(cut) // 4])
        later = os.stat(wav).st_mtime + 10
        os.utime(mp3, (later, later))
        with open(wav, "rb") as f:
            wav_bytes = f.read()
        self.restart()
        swept = wait_for(lambda: self.warnings(f"补转录音 {recording_id} 失败"), what="the sweep's failure")
        self.assertIn("No space left on device", swept[0])
        self.assertEqual(self.row(recording_id), ("ready", duration_ms, wav))
        with open(wav, "rb") as f:
            self.assertEqual(f.read(), wav_bytes)
        self.assertEqual(sorted(os.listdir(folder)), ["mic.wav"])


class LongImportProgressE2E(unittest.TestCase):
    """A twenty-minute MP3 decoded in the process: about one progress event per 100 ms of the import."""

    def test_a_long_import_sends_at_most_one_progress_event_per_100_ms(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        client = Client([])
        self.addCleanup(client.close)
        media = os.path.join(client.root, "long.mp3")
        # About 46,000 packets, each of which the decoder reports.
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1200", "-ac", "1", "-c:a",
               "libmp3lame", "-b:a", "32k", media)
        session = client.session
        wait_for(lambda: session.execute("return !!window.mavren"), what="the page")
        session.execute(LISTEN_PROGRESS)
        started = time.monotonic()
        answer = client.invoke("media_import_file", {"path": media})
        elapsed = time.monotonic() - started
        self.assertIn("ok", answer, answer)
        self.assertAlmostEqual(answer["ok"]["durationMs"], 1200000, delta=200)
        task = answer["ok"]["id"]
        last = wait_for(lambda: (lambda p: p and p[-1]["ratio"] == 1 and p)(
            [p for p in session.execute("return window.__progress") if p["taskId"] == task]), what="the last event")
        self.assertEqual(last[-1], {"taskId": task, "phase": "import", "ratio": 1})
        self.assertLessEqual(len(last), elapsed / 0.1 + 5, f"{len(last)} events in {elapsed:.1f} s")


class NoAudioImportE2E(unittest.TestCase):
    """No ffmpeg anywhere the client looks: its search path holds every program of this one's but ffmpeg."""

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        environment = {}

        def prepare(folders):
            programs = os.path.join(os.path.dirname(folders["data"]), "bin")
            os.makedirs(programs)
            for folder in os.environ["PATH"].split(os.pathsep):
                try:
                    names = os.listdir(folder)
                except OSError:
                    continue
                for name in names:
                    link = os.path.join(programs, name)
                    if not name.startswith(("ffmpeg", "ffprobe")) and not os.path.lexists(link):
                        os.symlink(os.path.join(folder, name), link)
            environment["PATH"] = programs

        self.client = Client([], prepare=prepare, environment=environment)
        self.addCleanup(self.client.close)

    def test_files_without_audio_are_refused_and_real_audio_is_imported(self):
        client = self.client
        status = client.invoke("media_ffmpeg_status")
        self.assertIsNone(status["ok"]["location"], status)
        sources = os.path.join(client.root, "sources")
        os.makedirs(sources)
        files = {name: os.path.join(sources, name)
                 for name in ("empty.ogg", "notes.opus", "notes.ogg", "theora.ogg", "voice.ogg")}
        open(files["empty.ogg"], "wb").close()
        for name in ("notes.opus", "notes.ogg"):
            with open(files[name], "w") as f:
                f.write("Minutes of the meeting, not a recording.\n")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=2", "-an", "-c:v", "libtheora",
               files["theora.ogg"])
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2.5", "-ac", "2", "-c:a",
               "libvorbis", files["voice.ogg"])

        recordings = os.path.join(client.data_folder, "recordings")
        for name in ("empty.ogg", "notes.opus", "notes.ogg", "theora.ogg"):
            with self.subTest(name=name):
                answer = client.invoke("media_import_file", {"path": files[name]})
                self.assertEqual(answer, {"err": {"code": "import.no_audio", "message": "这个文件没有音频"}})
                self.assertEqual(os.listdir(recordings) if os.path.isdir(recordings) else [], [])
        with sqlite3.connect(f"file:{os.path.join(client.data_folder, 'mavren.db')}?mode=ro", uri=True) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM recording").fetchone(), (0,))

        # Real audio without ffmpeg: decoded in the process, with its length.
        answer = client.invoke("media_import_file", {"path": files["voice.ogg"]})
        self.assertIn("ok", answer, answer)
        self.assertEqual((answer["ok"]["status"], answer["ok"]["title"]), ("ready", "voice"))
        self.assertAlmostEqual(answer["ok"]["durationMs"], 2500, delta=30)
        self.assertEqual(os.path.basename(answer["ok"]["mixedPath"]), "audio.wav")


if __name__ == "__main__":
    unittest.main()
