"""End-to-end recording through the page: the real client records a private PulseAudio daemon's virtual
microphone and speaker while the test plays a tone into each, and the finished recording's files hold them."""
import ctypes
import math
import os
import select
import signal
import sqlite3
import subprocess
import time
import unittest
import wave
from array import array

from shell_e2e import CLIENT, Client, wait_for
from webdriver import ended
from xvfb import START_TIMEOUT

PULSE_FIXTURE = os.environ.get("MAVREN_PULSE_FIXTURE", "")
MIC_HZ = 440.0
SPEAKER_HZ = 1000.0

# Collects the recording events the page hears, in order.
LISTEN = """
window.__recording = [];
for (const name of ['recording://state', 'recording://level', 'recording://source', 'recordings://updated']) {
  window.mavren.listen(name, (e) => window.__recording.push([e.event, e.payload]));
}
"""


# The page's microphone meter, 0 to 1.
MIC_LEVEL = "return document.getElementById('level-box-mic').dataset.value || 0"


class PulseFixture:
    """The private daemon, run by the fixture program; stopped by closing its input, else by its PID."""

    def __init__(self):
        self.process = subprocess.Popen([PULSE_FIXTURE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self._line(START_TIMEOUT)
        if not first.startswith("server "):
            self.stop()
            raise RuntimeError(f"the PulseAudio fixture did not start: {first!r}")
        self.server = first[len("server "):]

    def _line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise RuntimeError("the PulseAudio fixture did not answer")
        return self.process.stdout.readline().strip()

    def tone(self, sink, hz, seconds):
        self.process.stdin.write(f"tone {sink} {hz} {seconds}\n")
        self.process.stdin.flush()
        answer = self._line(START_TIMEOUT)
        if answer != "ok":
            raise RuntimeError(answer)

    def kill(self):
        """The daemon killed: a sound server gone for good."""
        self.process.stdin.write("kill\n")
        self.process.stdin.flush()
        answer = self._line(START_TIMEOUT)
        if answer != "ok":
            raise RuntimeError(answer)

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=15)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        finally:
            self.process.stdout.close()


def seconds(clock):
    """"m:ss" (or "h:mm:ss") as seconds."""
    total = 0
    for part in clock.split(":"):
        total = total * 60 + int(part)
    return total


def tone_power(samples, hz, rate=16000):
    """Goertzel power of `hz` relative to the signal's total power (1.0: a pure tone at `hz`)."""
    coefficient = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    total = sum(x * x for x in samples)
    return 2 * power / (len(samples) * total) if total else 0.0


def median_tone_power(samples, hz, block=1600):
    powers = sorted(tone_power(samples[i:i + block], hz) for i in range(0, len(samples) - block + 1, block))
    return powers[len(powers) // 2]


def tone_seconds(samples, hz, block=1600, rate=16000):
    """How long `hz` dominates the signal, in seconds, counted in blocks where it holds over half the power."""
    blocks = range(0, len(samples) - block + 1, block)
    return sum(tone_power(samples[i:i + block], hz) > 0.5 for i in blocks) * block / rate


def read_track(path):
    with wave.open(path, "rb") as track:
        params = (track.getnchannels(), track.getsampwidth(), track.getframerate())
        frames = array("h", track.readframes(track.getnframes()))
    return params, frames


def read_mp3(path):
    """The MP3 decoded by the ffmpeg program to 16 kHz mono 16-bit samples."""
    run = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path,
                          "-f", "s16le", "-ac", "1", "-ar", "16000", "-"], capture_output=True, check=True)
    return array("h", run.stdout)


def recording_row(database, recording_id):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        return db.execute("SELECT status, mixed_path FROM recording WHERE id = ?", (recording_id,)).fetchone()


class RecordingE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        self.client = Client([], environment={"PULSE_SERVER": self.pulse.server})
        self.addCleanup(self.client.close)

    def page_events(self, name):
        return [payload for event, payload in self.client.session.execute("return window.__recording") if event == name]

    def click(self, element_id):
        self.client.session.execute(f"document.getElementById('{element_id}').click()")

    def wait_state(self, state):
        wait_for(lambda: self.client.session.execute(
            "return document.querySelector('.recorder').dataset.state") == state, timeout=20, what=f"state {state}")

    def test_record_both_sources_pause_resume_and_stop(self):
        session = self.client.session
        session.execute(LISTEN)
        self.pulse.tone("micfeed", MIC_HZ, 30)
        self.pulse.tone("vsink", SPEAKER_HZ, 30)
        # Both sources, without voice processing: noise suppression would take the steady tones for noise.
        session.execute("const m = document.getElementById('record-mode'); m.value = 'both';"
                        "m.dispatchEvent(new Event('change'));"
                        "const p = document.getElementById('record-processing'); p.checked = false;"
                        "p.dispatchEvent(new Event('change'))")
        self.click("record-start")
        self.wait_state("recording")
        recording_id = self.page_events("recording://state")[0]["sessionId"]

        levels = wait_for(lambda: {e["source"] for e in self.page_events("recording://level")} == {"mic", "system"}
                          and self.page_events("recording://level"), what="level events of both sources")
        self.assertTrue(all(e["sessionId"] == recording_id for e in levels))
        wait_for(lambda: float(session.execute(MIC_LEVEL)) > 0.05,
                 what="the microphone meter")
        time.sleep(1.5)

        self.click("record-pause")
        self.wait_state("paused")
        time.sleep(0.5)
        self.click("record-pause")  # the same button resumes
        self.wait_state("recording")
        time.sleep(1.5)
        self.click("record-stop")
        self.wait_state("idle")
        # The Library, read when it is shown, lists the recording as finished.
        self.click("nav-library")
        wait_for(lambda: session.execute(
            f"const li = document.querySelector('#recordings li[data-id=\"{recording_id}\"]');"
            "return li && li.dataset.status") == "ready", what="the stopped recording in the list as ready")

        states = [e["state"] for e in self.page_events("recording://state")]
        self.assertEqual(states, ["starting", "recording", "paused", "recording", "stopping", "idle"])
        self.assertEqual(self.page_events("recording://source"), [])

        # The background job compresses the mixed file to "upload.mp3", points the row at it, deletes
        # "mixed.wav" and tells the page, whose list then shows the MP3.
        folder = os.path.join(self.client.data_folder, "recordings", recording_id)
        wait_for(lambda: session.execute(
            f"const li = document.querySelector('#recordings li[data-id=\"{recording_id}\"]');"
            "return li && li.dataset.file") == "upload.mp3", timeout=30, what="the list showing the MP3")
        self.assertEqual(self.page_events("recordings://updated"), [recording_id])
        database = os.path.join(self.client.data_folder, "mavren.db")
        self.assertEqual(recording_row(database, recording_id), ("ready", os.path.join(folder, "upload.mp3")))
        self.assertFalse(os.path.exists(os.path.join(folder, "mixed.wav")))
        for name, hz in (("mic.wav", MIC_HZ), ("system.wav", SPEAKER_HZ), ("upload.mp3", None)):
            with self.subTest(track=name):
                if hz:
                    params, samples = read_track(os.path.join(folder, name))
                    self.assertEqual(params, (1, 2, 16000))
                else:
                    samples = read_mp3(os.path.join(folder, name))
                self.assertGreater(len(samples), 16000 * 2)  # about three seconds were recorded
                # The median 100 ms block, so that the silence before the first samples and the pause's gap
                # do not count.
                for tone, least in ((hz, 0.5),) if hz else ((MIC_HZ, 0.1), (SPEAKER_HZ, 0.1)):
                    self.assertGreater(median_tone_power(samples, tone), least, f"{tone} Hz in {name}")

    def test_a_page_loaded_again_takes_up_the_running_recording(self):
        # The shell loads the page again when its web process dies (the driver ends its session on such a
        # death, so the load is asked for here); the new page shows the recording under way and drives it.
        session = self.client.session
        wait_for(lambda: session.execute("return !!document.getElementById('record-mode')"), what="the recorder")
        self.pulse.tone("micfeed", MIC_HZ, 30)
        session.execute("const m = document.getElementById('record-mode'); m.value = 'mic';"
                        "m.dispatchEvent(new Event('change'))")
        self.click("record-start")
        self.wait_state("recording")
        clock = lambda: seconds(session.execute("return document.getElementById('record-elapsed').textContent"))
        wait_for(lambda: clock() >= 2, what="the clock past two seconds")

        def load_again(state):
            session.execute("window.__before = true")
            session.cmd("POST", "/refresh")
            wait_for(lambda: session.execute("return !window.__before && !!document.querySelector('.recorder') && "
                                             f"document.querySelector('.recorder').dataset.state === '{state}'"),
                     what=f"the page loaded again, showing the recording {state}")

        # The new page's clock goes on from the recording's time, not from zero.
        before = clock()
        load_again("recording")
        self.assertGreaterEqual(clock(), before)
        # Paused: the new page shows it paused, its clock held at the paused time.
        self.click("record-pause")
        self.wait_state("paused")
        held = clock()
        load_again("paused")
        self.assertLessEqual(abs(clock() - held), 1, (clock(), held))
        self.assertEqual(session.execute("return document.getElementById('record-pause').dataset.action"), "resume")
        self.click("record-pause")
        self.wait_state("recording")
        wait_for(lambda: clock() >= held + 1, what="the clock running again")
        self.click("record-stop")
        self.wait_state("idle")

    def test_closing_the_window_while_recording_finishes_the_recording(self):
        session = self.client.session
        session.execute(LISTEN)
        self.pulse.tone("micfeed", MIC_HZ, 30)
        session.execute("const m = document.getElementById('record-mode'); m.value = 'mic';"
                        "m.dispatchEvent(new Event('change'))")
        self.click("record-start")
        self.wait_state("recording")
        recording_id = self.page_events("recording://state")[0]["sessionId"]
        # The tone is being recorded before the window closes (a loaded machine may take a while to deliver).
        wait_for(lambda: float(session.execute(MIC_LEVEL)) > 0.05,
                 what="the microphone meter")
        time.sleep(1.5)
        # The only window closes: the client ends in order, and the recording with it.
        try:
            session.cmd("DELETE", "/window")
        except Exception:  # the driver may lose the client before it answers
            pass
        database = os.path.join(self.client.data_folder, "mavren.db")

        def status():
            row = recording_row(database, recording_id)
            return row if row and row[0] != "recording" else None

        final, _ = wait_for(status, timeout=30, what="the recording's final status")
        self.assertEqual(final, "ready")

        # The compression started at the finish may still replace the WAV by "upload.mp3" while the client
        # ends: read whichever file the row names once it is there.
        def audio():
            _, mixed = recording_row(database, recording_id)
            try:
                if mixed.endswith(".mp3"):
                    return read_mp3(mixed)
                params, samples = read_track(mixed)
                self.assertEqual(params, (1, 2, 16000))
                return samples
            except (OSError, EOFError, wave.Error, subprocess.CalledProcessError):
                return None

        samples = wait_for(audio, timeout=30, what="the recording's audio")
        # The second and a half recorded after the meter moved holds the tone; what came before the tone
        # reached the daemon may be silence, however long a loaded machine took.
        self.assertGreaterEqual(tone_seconds(samples, MIC_HZ), 1.0)


def unfinished_rows(database):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        return db.execute("SELECT id, status FROM recording WHERE status IN "
                          "('recording', 'finalizing', 'recovering')").fetchall()


class MainThreadStopped:
    """The client's main thread stopped alone (ptrace's interrupt), as a main loop that hangs: its other threads
    run on, and a signal sent to the process is taken by one of them."""

    PTRACE_SEIZE = 0x4206
    PTRACE_INTERRUPT = 0x4207
    WALL = 0x40000000

    def __init__(self, pid):
        self.pid = pid
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        for request in (self.PTRACE_SEIZE, self.PTRACE_INTERRUPT):
            if libc.ptrace(request, pid, None, None) != 0:
                raise OSError(ctypes.get_errno(), f"ptrace {request:#x} of {pid}")
        os.waitpid(pid, self.WALL)  # the stop is reported to the tracer

    def release(self):
        """Once the client has ended: takes the tracer's report of its end, so its parent can reap it."""
        try:
            while os.waitpid(self.pid, self.WALL)[0] == self.pid and not ended(self.pid):
                pass
        except ChildProcessError:
            pass


class SessionEndE2E(unittest.TestCase):
    """A logout, a shutdown or a closed terminal ends the client by a signal: each is an orderly quit that
    saves the running recording, so the next start has nothing to recover."""

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)

    def start_recording(self):
        """A client recording the microphone, once levels arrive; answers the client and the recording's id."""
        client = Client([], environment={"PULSE_SERVER": self.pulse.server})
        self.addCleanup(client.close)
        session = client.session
        session.execute(LISTEN)
        self.pulse.tone("micfeed", MIC_HZ, 30)
        session.execute("const m = document.getElementById('record-mode'); m.value = 'mic';"
                        "m.dispatchEvent(new Event('change'))")
        session.execute("document.getElementById('record-start').click()")
        wait_for(lambda: [p for e, p in session.execute("return window.__recording")
                          if e == "recording://level"], what="levels of the recording")
        recording_id = [p for e, p in session.execute("return window.__recording")
                        if e == "recording://state"][0]["sessionId"]
        return client, recording_id

    def hold_database(self, client):
        """Takes the database's write lock from a second connection, so that the client's orderly end waits on
        it (each of its writes for the store's busy time-out)."""
        holder = sqlite3.connect(os.path.join(client.data_folder, "mavren.db"), isolation_level=None, timeout=60)
        holder.execute("BEGIN EXCLUSIVE")
        self.addCleanup(holder.close)

    def begin_hung_end(self):
        """A recording client sent SIGTERM while its database is held: its orderly end has begun and waits."""
        client, _ = self.start_recording()
        self.hold_database(client)
        pid = client.pid()
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: "收到结束信号" in client.log_text(), what="the orderly end to begin")
        return client, pid

    def test_each_end_signal_stops_and_saves_the_recording(self):
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                client, recording_id = self.start_recording()
                time.sleep(1.0)
                pid = client.pid()
                os.kill(pid, signo)
                wait_for(lambda: ended(pid), what="the client to end")
                database = os.path.join(client.data_folder, "mavren.db")
                self.assertEqual(recording_row(database, recording_id)[0], "ready")
                self.assertEqual(unfinished_rows(database), [])
                client.session = None  # gone with the client
                client.close()

    def test_a_second_signal_ends_at_once(self):
        client, pid = self.begin_hung_end()
        self.assertFalse(ended(pid), "the orderly end did not wait on the database")
        second = time.monotonic()
        os.kill(pid, signal.SIGINT)
        wait_for(lambda: ended(pid), timeout=20, what="the client to end")
        self.assertLess(time.monotonic() - second, 3.0)
        client.session = None

    def test_a_hung_main_loop_neither_keeps_the_end_nor_loses_the_recording(self):
        for second_signal in (False, True):
            with self.subTest(second_signal=second_signal):
                client, recording_id = self.start_recording()
                time.sleep(1.0)
                pid = client.pid()
                stopped = MainThreadStopped(pid)
                sent = time.monotonic()
                os.kill(pid, signal.SIGTERM)
                wait_for(lambda: "收到结束信号" in client.log_text(), what="the orderly end to begin")
                if second_signal:
                    sent = time.monotonic()
                    os.kill(pid, signal.SIGTERM)
                wait_for(lambda: ended(pid), timeout=30, what="the client to end")
                # At once after a second signal; else once the recording is saved, within the end's limit (8 s).
                self.assertLess(time.monotonic() - sent, 3.0 if second_signal else 9.5)
                stopped.release()
                if not second_signal:
                    database = os.path.join(client.data_folder, "mavren.db")
                    self.assertEqual(recording_row(database, recording_id)[0], "ready")
                client.session = None  # gone with the client
                client.close()

    def test_an_orderly_end_that_hangs_is_cut_short(self):
        client, pid = self.begin_hung_end()
        began = time.monotonic()
        wait_for(lambda: ended(pid), timeout=60, what="the client to end")
        # About 8 s after the signal, while its stop still waits on the database (which alone takes two busy
        # time-outs of 5 s).
        self.assertLess(time.monotonic() - began, 9.5)
        client.session = None


if __name__ == "__main__":
    unittest.main()
