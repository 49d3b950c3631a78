"""A recording cut short by a crash, end to end: the real client records from a private PulseAudio daemon, is
killed with SIGKILL, starts again, offers the recording for recovery, and saving it through the page's prompt
gives a playable recording. Every service is started here and stopped by its PID."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import wave

from shell_e2e import APP_ID, CLIENT, start_client_session
from webdriver import INVOKE, WebDriverError, wait_for
from xvfb import DbusSession, Xvfb, stop_process


class PulseAudio:
    """A private PulseAudio daemon: a speaker sink (the default output) and a virtual microphone fed through a
    second null sink (the default input)."""

    def __init__(self, folder):
        self.folder = folder
        self.server = f"unix:{folder}/native"
        env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder)
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
             "--use-pid-file=no", f"--log-target=file:{folder}/pulse.log",
             "-L", f"module-native-protocol-unix socket={folder}/native auth-anonymous=1",
             "-L", "module-null-sink sink_name=vsink rate=48000 channels=2 "
                   "sink_properties=device.description=Virtual_Speaker",
             "-L", "module-null-sink sink_name=micfeed rate=48000 channels=1 "
                   "sink_properties=device.description=Mic_Feed",
             "-L", "module-remap-source master=micfeed.monitor source_name=vmic "
                   "source_properties=device.description=Virtual_Mic"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.pactl("info") is not None, what="the PulseAudio daemon")
        self.pactl("set-default-sink", "vsink")
        self.pactl("set-default-source", "vmic")

    def pactl(self, *args):
        done = subprocess.run(["pactl", f"--server={self.server}", *args], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        return done.stdout if done.returncode == 0 else None

    def play(self, sink, frequency, seconds, channels):
        """Plays a sine into `sink` through sox and pacat; answers the player (stopped by stop_process())."""
        path = os.path.join(self.folder, f"tone-{sink}.raw")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", str(channels), "-b", "16", "-e", "signed", path,
                        "synth", str(seconds), "sine", str(frequency), "vol", "0.5"], check=True)
        return subprocess.Popen(["pacat", f"--server={self.server}", f"--device={sink}", "--rate=48000",
                                 f"--channels={channels}", "--format=s16le", "--latency-msec=100", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        stop_process(self.process)


def parent_of(pid):
    """The parent's PID of `pid`, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class RecoverE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.root = tempfile.mkdtemp(prefix="mavren-recover-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        folders = {name: os.path.join(self.root, name) for name in ("home", "data", "config", "cache", "run", "pulse")}
        for path in folders.values():
            os.makedirs(path, mode=0o700)
        self.env = dict(os.environ)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(HOME=folders["home"], XDG_DATA_HOME=folders["data"], XDG_CONFIG_HOME=folders["config"],
                        XDG_CACHE_HOME=folders["cache"], XDG_RUNTIME_DIR=folders["run"], NO_AT_BRIDGE="1")
        self.data_folder = os.path.join(folders["data"], APP_ID)
        self.pulse = PulseAudio(folders["pulse"])
        self.addCleanup(self.pulse.stop)
        self.env["PULSE_SERVER"] = self.pulse.server
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.env["DISPLAY"] = self.xvfb.display
        self.bus = DbusSession(self.env)
        self.addCleanup(self.bus.stop)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address

    def start_client(self, log_name):
        """A driver and a session that launches the client; both are ended at clean-up."""
        driver, session = start_client_session(self.env, os.path.join(self.root, log_name), {"alwaysMatch": {
            "browserName": "mavren-client",
            "webkitgtk:browserOptions": {"binary": CLIENT, "args": ["--automation"]}}})
        self.addCleanup(driver.stop)
        self.addCleanup(self.quit, session)
        return driver, session

    @staticmethod
    def quit(session):
        try:
            session.quit()
        except (OSError, WebDriverError):
            pass

    def client_pids(self):
        """The client processes of this test: its program, with this test's data folder in the environment. The
        client forks a guardian for each program it runs (ffmpeg and the like), which is the client's program too."""
        program = os.path.realpath(CLIENT)
        marker = f"XDG_DATA_HOME={self.env['XDG_DATA_HOME']}".encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath(f"/proc/{entry}/exe") != program:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                continue
        return pids

    def test_a_recording_killed_mid_way_is_offered_and_saved_as_a_playable_recording(self):
        players = [self.pulse.play("vsink", 1000, 30, 2), self.pulse.play("micfeed", 440, 30, 1)]
        for player in players:
            self.addCleanup(stop_process, player)

        driver, session = self.start_client("driver-1.log")
        started = session.execute(INVOKE, "recording_start", {"args": {"mode": "both"}})
        self.assertIn("ok", started, started)
        recording_id = started["ok"]
        folder = os.path.join(self.data_folder, "recordings", recording_id)
        # Let both tracks grow past a header flush, then kill the client without warning.
        wait_for(lambda: all(os.path.exists(os.path.join(folder, name)) and
                             os.path.getsize(os.path.join(folder, name)) > 44 + 2 * 16000 * 2
                             for name in ("mic.wav", "system.wav")), what="two seconds of both tracks")
        # The client itself, not a guardian it forked: the one whose parent is no client process.
        pids = self.client_pids()
        main = [pid for pid in pids if parent_of(pid) not in pids]
        self.assertEqual(len(main), 1, pids)
        os.kill(main[0], signal.SIGKILL)
        wait_for(lambda: not self.client_pids(), what="the client to die")
        self.quit(session)
        driver.stop()

        driver, session = self.start_client("driver-2.log")
        recovering = session.execute(INVOKE, "recordings_list_recovering", {})["ok"]
        self.assertEqual([r["id"] for r in recovering], [recording_id])
        self.assertEqual(recovering[0]["status"], "recovering")
        self.assertEqual(recovering[0]["error"], "应用上次异常退出,录音未正常结束")
        # Before it is saved it is listed with the length its tracks hold (the longer of the two).
        longest = max(os.path.getsize(os.path.join(folder, name)) for name in ("mic.wav", "system.wav"))
        self.assertEqual(recovering[0]["durationMs"], (longest - 44) // 2 * 1000 // 16000)
        self.assertGreaterEqual(recovering[0]["durationMs"], 2000)

        # The page offers it once: in the prompt, with that length, and not again in the list below it.
        save = f"#recovery .recovery-item[data-id='{recording_id}'] .recover-save"
        wait_for(lambda: session.execute(f"return document.querySelector(\"{save}\") !== null"),
                 what="the recovery prompt")
        length = session.execute("return import('/scripts/dom.js').then((m) => m.formatDuration(arguments[0]))",
                                 recovering[0]["durationMs"])
        meta = session.execute(f"return document.querySelector(\"#recovery .recovery-item[data-id='{recording_id}']"
                               " .recovery-meta\").textContent")
        self.assertTrue(meta.endswith(" · " + length), meta)
        session.execute("document.getElementById('nav-library').click()")  # the list is read when shown
        wait_for(lambda: session.execute("return !!document.querySelector('#recordings li')"), what="the list")
        self.assertFalse(session.execute(f"return !!document.querySelector(\"#recordings li[data-id='{recording_id}']\")"))
        session.execute(f"document.querySelector(\"{save}\").click()")
        recording = wait_for(lambda: next((r for r in session.execute(INVOKE, "recordings_list", {})["ok"]
                                           if r["id"] == recording_id and r["status"] == "ready"), None),
                             what="the saved recording")
        wait_for(lambda: session.execute("return document.getElementById('recovery').hidden"),
                 what="the prompt to close")
        self.assertEqual(session.execute(INVOKE, "recordings_list_recovering", {}), {"ok": []})

        self.assertEqual([t["source"] for t in recording["tracks"]], ["mic", "system"])
        self.assertGreaterEqual(recording["durationMs"], 2000)
        self.assertIsNone(recording["error"])
        mixed = recording["mixedPath"]
        self.assertEqual(mixed, os.path.join(folder, "mixed.wav"))
        with wave.open(mixed) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 16000))
            self.assertGreaterEqual(w.getnframes() * 1000 // 16000, 2000)
            samples = w.readframes(w.getnframes())
        self.assertEqual(recording["sizeBytes"], os.path.getsize(mixed))
        self.assertTrue(any(b != 0 for b in samples[16000 * 2:]), "the mixed recording is silent")
        # An independent reader plays it back.
        probe = subprocess.run(["sox", mixed, "-n", "stat"], stderr=subprocess.PIPE, text=True)
        self.assertEqual(probe.returncode, 0, probe.stderr)


if __name__ == "__main__":
    unittest.main()
