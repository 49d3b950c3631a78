"""End-to-end: the disk under the recordings fills while the real client records. The page hears of the failed
write at once, the recording stops by itself, and what the track holds is kept."""
import ctypes
import errno
import os
import shutil
import sqlite3
import unittest

from recording_e2e import LISTEN, MIC_HZ, PULSE_FIXTURE, PulseFixture, read_track, tone_seconds
from shell_e2e import CLIENT, Client, wait_for

CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18
MNT_DETACH = 2
_libc = ctypes.CDLL(None, use_errno=True)


def _call(what, result):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"{what}: {errno.errorcode.get(code, code)} {os.strerror(code)}")


def mount_small_tmpfs(path, size):
    """Mounts a tmpfs of `size` at `path` in a mount namespace of this process's own (the client, started
    later by the driver, inherits it). Raises OSError naming the step and the errno where it cannot be made."""
    _call("unshare(CLONE_NEWNS)", _libc.unshare(CLONE_NEWNS))
    _call("making / private", _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None))
    os.makedirs(path, exist_ok=True)
    _call("mounting a tmpfs", _libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, f"size={size}".encode()))


def start_on_a_small_disk(test, size):
    """Sets up `test` with a PulseAudio fixture (test.pulse) and a client (test.client) whose recordings folder
    (test.recordings) is a tmpfs of `size`; skips the test where no small file system can be made."""
    test.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
    test.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
    test.pulse = PulseFixture()
    test.addCleanup(test.pulse.stop)
    test.recordings = None

    def prepare(folders):
        test.recordings = os.path.join(folders["data"], "ai.mavren.client", "recordings")
        try:
            mount_small_tmpfs(test.recordings, size)
        except OSError as e:
            shutil.rmtree(os.path.dirname(folders["data"]), ignore_errors=True)
            test.skipTest(f"no small file system can be made here: {e}")

    test.client = Client([], prepare=prepare, environment={"PULSE_SERVER": test.pulse.server})
    test.addCleanup(test.client.close)
    test.addCleanup(lambda: _libc.umount2(test.recordings.encode(), MNT_DETACH))


class FullDiskE2E(unittest.TestCase):
    def setUp(self):
        start_on_a_small_disk(self, "192k")

    def test_a_recording_that_fills_the_disk_stops_itself_and_keeps_its_track(self):
        session = self.client.session
        session.execute(LISTEN)
        self.pulse.tone("micfeed", MIC_HZ, 60)
        session.execute("const m = document.getElementById('record-mode'); m.value = 'mic';"
                        "m.dispatchEvent(new Event('change'))")
        session.execute("document.getElementById('record-start').click()")

        def events(name):
            return [p for e, p in session.execute("return window.__recording") if e == name]

        # 192 kB hold about six seconds of 16 kHz audio; nobody presses stop.
        failed = wait_for(lambda: [e for e in events("recording://source") if e["type"] == "track_failed"],
                          timeout=60, what="the failed track write")[0]
        recording_id = events("recording://state")[0]["sessionId"]
        self.assertEqual((failed["sessionId"], failed["source"]), (recording_id, "mic"))
        self.assertIn("No space left on device", failed["message"])
        notice = wait_for(lambda: session.execute(
            "const n = document.getElementById('record-notice'); return !n.hidden && n.textContent"),
            what="the notice of the failed write")
        self.assertIn(failed["message"], notice)

        # The recording stops by itself and the page comes back to idle (a failed engine stop included).
        wait_for(lambda: session.execute("return document.querySelector('.recorder').dataset.state") == "idle",
                 timeout=60, what="the page back to idle")
        self.assertEqual([e["state"] for e in events("recording://state")][-2:], ["stopping", "idle"])
        self.assertIn(failed["message"], session.execute("return document.getElementById('record-notice').textContent"))

        database = os.path.join(self.client.data_folder, "mavren.db")

        def final_row():
            with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
                row = db.execute("SELECT status, duration_ms, mixed_path FROM recording WHERE id = ?",
                                 (recording_id,)).fetchone()
            return row if row and row[0] not in ("recording", "finalizing") else None

        status, duration_ms, mixed_path = wait_for(final_row, timeout=60, what="the recording's final status")
        folder = os.path.join(self.recordings, recording_id)
        track = os.path.join(folder, "mic.wav")
        self.assertIn(status, ("ready", "recovering"))
        self.assertFalse(os.path.exists(os.path.join(folder, "mixed.wav")))
        # The track as written, its header repaired to its data: seconds of the tone, not nothing.
        params, samples = read_track(track)
        self.assertEqual(params, (1, 2, 16000))
        self.assertEqual(len(samples), (os.path.getsize(track) - 44) // 2)
        self.assertGreater(len(samples), 16000 * 3)
        self.assertGreaterEqual(tone_seconds(samples, MIC_HZ), 1.0)
        if status == "ready":
            self.assertEqual(duration_ms, len(samples) * 1000 // 16000)
            self.assertEqual(mixed_path, track)


if __name__ == "__main__":
    unittest.main()
