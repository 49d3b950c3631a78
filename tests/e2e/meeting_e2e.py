"""Meeting detection end to end on a sound server that another user shares (a system-wide server): that user's
meeting program records from the microphone and plays sound, yet only this user's program starts a recording."""
import os
import shutil
import subprocess
import tempfile
import unittest

from recording_e2e import PULSE_FIXTURE, PulseFixture
from shell_e2e import CLIENT, Client
from webdriver import wait_for
from xvfb import stop_process

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# Keeps every meeting://detected payload in window.__meetings.
LISTEN = """
window.__meetings = [];
window.mavren.listen('meeting://detected', (event) => window.__meetings.push(event.payload));
"""


class ForeignMeetingE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.assertTrue(os.access(PULSE_FIXTURE, os.X_OK), f"MAVREN_PULSE_FIXTURE is not a program: {PULSE_FIXTURE!r}")
        self.pulse = PulseFixture()
        self.addCleanup(self.pulse.stop)
        # The other user reaches the daemon's socket, which takes anonymous clients, and the programs.
        os.chmod(os.path.dirname(self.pulse.server[len("unix:"):]), 0o711)
        self.bin = tempfile.mkdtemp(prefix="mavren-meeting-e2e-")
        self.addCleanup(shutil.rmtree, self.bin, ignore_errors=True)
        os.chmod(self.bin, 0o755)
        for name in ("zoom", "slack"):  # catalog programs, as pacat copies
            shutil.copy("/usr/bin/pacat", os.path.join(self.bin, name))
        self.client = Client([], environment={"PULSE_SERVER": self.pulse.server})
        self.addCleanup(self.client.close)

    def run_program(self, name, args, user=()):
        argv = list(user) + [os.path.join(self.bin, name), "--server=" + self.pulse.server] + args
        process = subprocess.Popen(argv, env=dict(os.environ, HOME="/nonexistent"), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, process)

    def streams_of(self, user):
        """The kinds of stream ("source-outputs", "sink-inputs") that `user`'s programs have on the server."""
        kinds = []
        for kind in ("source-outputs", "sink-inputs"):
            listed = subprocess.run(["pactl", "--server=" + self.pulse.server, "list", kind], capture_output=True,
                                    text=True, check=True).stdout
            if f'application.process.user = "{user}"' in listed:
                kinds.append(kind)
        return kinds

    def test_another_users_meeting_starts_no_recording_of_this_user(self):
        session = self.client.session
        session.execute(LISTEN)
        self.assertEqual(self.client.invoke("meeting_set_config", {"config": {
            "enabled": True, "action": "auto_start", "mode": "mic", "autoStop": False}}), {"ok": None})

        # Another user's Zoom records from the microphone and plays sound.
        self.run_program("zoom", ["--record", "--device=vmic", "/dev/null"], NOBODY)
        self.run_program("zoom", ["--playback", "--device=vsink", "/dev/zero"], NOBODY)
        wait_for(lambda: self.streams_of("nobody") == ["source-outputs", "sink-inputs"], what="the other user's streams")

        # This user's Slack records: that is the meeting, though Zoom would rank before it.
        self.run_program("slack", ["--record", "--device=vmic", "/dev/null"])
        meetings = wait_for(lambda: session.execute("return window.__meetings.length ? window.__meetings : null"),
                            timeout=30, what="a meeting to be detected")
        self.assertEqual(meetings[0]["appId"], "slack", meetings)
        wait_for(lambda: session.execute("return document.querySelector('.recorder').dataset.state") == "recording",
                 timeout=20, what="the recording the meeting started")
        self.assertEqual([m["appId"] for m in session.execute("return window.__meetings")], ["slack"])


if __name__ == "__main__":
    unittest.main()
