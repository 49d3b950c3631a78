"""An ffmpeg that hangs, end to end: the real client is given a stand-in ffmpeg that answers "-version" and
then sleeps, and an import that goes through it. Quitting ends the client within seconds all the same, and
a client killed outright takes the stand-in, and what the stand-in started, along with it. Every service is
started here and stopped by its PID."""
import os
import signal
import subprocess
import unittest

from shell_e2e import CLIENT
from webdriver import ended, wait_for
from window_e2e import ManagedClient

# Each run of the stand-in beyond "-version" adds its pid and its child's pid to the file {pids}.
STAND_IN = """#!/bin/sh
if [ "$1" = -version ]; then echo 'ffmpeg version 9.9 Copyright (c) the stand-in'; exit 0; fi
sleep 600 &
echo "$$ $!" >> '{pids}'
wait
"""


def kill_left(pids_file):
    """Ends what a failed check left running of each run of the stand-in: only processes still in that run's
    process group."""
    try:
        with open(pids_file) as f:
            runs = [[int(p) for p in line.split()] for line in f if line.endswith("\n")]
    except (OSError, ValueError):
        return
    for program, child in runs:
        for pid in (program, child):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if fields[0] != "Z" and int(fields[2]) == program:
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                pass


def read_pids(path):
    try:
        with open(path) as f:
            line = f.readline()
    except OSError:
        return None
    return [int(p) for p in line.split()] if line.endswith("\n") else None


class HungFfmpegE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")

    def start_hung_import(self):
        """A client whose import hangs in the stand-in; answers the client, its pid and the stand-in's two pids."""
        client = ManagedClient([])
        self.addCleanup(client.close)
        # Taken while no ffmpeg runs: a child's guardian is a fork of the client, alike in /proc.
        pid = client.pid()
        pids = os.path.join(client.root, "pids")
        ffmpeg = os.path.join(client.root, "ffmpeg")
        with open(ffmpeg, "w") as f:
            f.write(STAND_IN.format(pids=pids))
        os.chmod(ffmpeg, 0o755)
        media = os.path.join(client.root, "talk.mkv")
        with open(media, "wb") as f:
            f.write(b"\x1a\x45\xdf\xa3" + bytes(4092))
        chosen = client.invoke("media_ffmpeg_set_path", {"path": ffmpeg})
        self.assertIn("ok", chosen, chosen)
        # Not awaited: the import hangs in the stand-in.
        client.session.execute("window.mavren.invoke('media_import_file', {path: arguments[0]}); return null;", media)
        self.addCleanup(kill_left, pids)
        program, child = wait_for(lambda: read_pids(pids), what="the stand-in to run")
        return client, pid, program, child

    def test_quitting_while_ffmpeg_hangs_ends_the_client_and_the_stand_in(self):
        client, pid, program, child = self.start_hung_import()
        # Without a tray, closing main quits; clicked after the script has answered.
        client.session.execute_then_end("setTimeout(() => document.getElementById('window-close').click(), 100)")
        wait_for(lambda: ended(pid), what="the client to end")
        wait_for(lambda: ended(program) and ended(child), what="the stand-in to end")

    def test_a_killed_client_takes_the_stand_in_and_its_child_along(self):
        client, pid, program, child = self.start_hung_import()
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: ended(program) and ended(child), what="the stand-in to end")


class LongDecodedImportE2E(unittest.TestCase):
    """A long file decoded in the process: quitting during its import ends the client within the quit flow's
    time and leaves no folder of it; the page answers while it decodes."""

    def test_quitting_during_a_long_decode_ends_the_client_and_leaves_nothing(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        client = ManagedClient([])
        self.addCleanup(client.close)
        pid = client.pid()
        media = os.path.join(client.root, "long.flac")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=10800", "-ac", "2", "-c:a", "flac", media],
                       check=True, timeout=300)
        client.session.execute("window.__progress = [];"
                               "window.mavren.listen('media://progress', (e) => window.__progress.push(e.payload));"
                               "window.mavren.invoke('media_import_file', {path: arguments[0]}); return null;", media)
        wait_for(lambda: client.session.execute("return window.__progress.length > 2"), what="the decode under way")
        # Page calls answer while it decodes.
        self.assertIn("ok", client.invoke("recordings_list"))
        recordings = os.path.join(client.data_folder, "recordings")
        self.assertEqual(len(os.listdir(recordings)), 1)
        client.session.execute_then_end("setTimeout(() => document.getElementById('window-close').click(), 100)")
        wait_for(lambda: ended(pid), timeout=10, what="the client to end")
        self.assertEqual(os.listdir(recordings), [])


if __name__ == "__main__":
    unittest.main()
