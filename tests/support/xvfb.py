"""A private X display (Xvfb) and a private D-Bus session bus for tests, each started and stopped by its PID."""
import os
import select
import signal
import subprocess
import time

# How long a service may take to come up: Xvfb alone took up to 16 s at a load average of 50 on 8 cores. The
# bound only ends a start that never succeeds.
START_TIMEOUT = 60


def stop_process(process, timeout=5):
    """Ends `process` (SIGTERM, then SIGKILL after `timeout` seconds) and waits for it."""
    if process is None:
        return
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout:
        process.stdout.close()


def _read_line(stream, timeout):
    """One line from a pipe within `timeout` seconds, or None."""
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return None
        data += chunk
    return data.decode().strip()


class Xvfb:
    """Xvfb on the first free display number; `display` is the value for DISPLAY. It never resets: by default
    the server starts over when its last client goes, and a client that connects meanwhile is refused."""

    def __init__(self, width=1280, height=800):
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        number = _read_line(self.process.stdout, START_TIMEOUT)
        if number is None:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self):
        stop_process(self.process)


class DbusSession:
    """A session bus of its own; `address` is the value for DBUS_SESSION_BUS_ADDRESS."""

    def __init__(self, env=None):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.address = _read_line(self.process.stdout, START_TIMEOUT)
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        stop_process(self.process)


class Openbox:
    """The openbox window manager on the display of `env`, ready once it announces its desktops."""

    def __init__(self, env):
        self.process = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + START_TIMEOUT
        while subprocess.run(["xdotool", "get_num_desktops"], env=env, capture_output=True).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("openbox did not start")
            time.sleep(0.05)

    def stop(self):
        stop_process(self.process)


def kill_group(pid):
    """Ends what is left of a process group that a test started (by the leader's PID)."""
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
