"""End-to-end checks of the real client through WebKitWebDriver: each test starts its own Xvfb, D-Bus session,
driver and client (with a private data, config and runtime folder) and stops them by PID."""
import glob
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from webdriver import INVOKE, Driver, Session, WebDriverError, wait_for
from xvfb import DbusSession, Xvfb, _read_line, stop_process

CLIENT = os.environ.get("MAVREN_CLIENT", "")
FAKE_TRAY_HOST = os.environ.get("MAVREN_FAKE_TRAY_HOST", "")
APP_ID = "ai.mavren.client"


class TrayHost:
    """The stand-in tray host and notification daemon on the session bus of `env`."""

    def __init__(self, env):
        self.process = subprocess.Popen([FAKE_TRAY_HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        if _read_line(self.process.stdout, 20) != "ready":
            self.stop()
            raise RuntimeError("the fake tray host did not start")

    def command(self, line):
        """Sends one command line (`click <label>`, `labels`, `title`) and answers the host's reply line; the
        reports that came before it (items, notifications) are passed over."""
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        while True:
            reply = _read_line(self.process.stdout, 20)
            if reply is None or reply.split(" ", 1)[0] in ("clicked", "missing", "labels", "title"):
                return reply

    def stop(self):
        if self.process.stdin:
            self.process.stdin.close()
        stop_process(self.process)


def visible_windows(env, pid):
    """The ids of the shown X windows that the process `pid` owns."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", ""], env=env,
                           capture_output=True, text=True)
    return found.stdout.split()


def visible_dialogs(env, pid):
    """The ids of the shown dialog windows that the process `pid` owns."""
    return [w for w in visible_windows(env, pid) if "_NET_WM_WINDOW_TYPE_DIALOG" in subprocess.run(
        ["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True, text=True).stdout]


def close_start_failure_dialog(process, env):
    """Waits for the dialog that a failed start of `process` shows, checks that the process waits for it to be
    closed, and closes it with Escape. Answers the dialog's title."""
    window = wait_for(lambda: process.poll() is not None or visible_dialogs(env, process.pid), timeout=30,
                      what="a dialog")
    if window is True:
        raise AssertionError("the client ended without showing a dialog")
    time.sleep(0.5)
    if process.poll() is not None:
        raise AssertionError("the client ended without waiting for its dialog to be closed")
    title = subprocess.run(["xdotool", "getwindowname", window[0]], env=env, capture_output=True, text=True).stdout
    subprocess.run(["xdotool", "windowfocus", "--sync", window[0], "key", "Escape"], env=env, check=True, timeout=30)
    return title.strip()


# A normal start takes seconds even on a loaded machine; one that has not answered in a minute has stalled.
FIRST_START_TIMEOUT = 60


def client_pid(env):
    """The client's process: the driver starts it, so it is found by its program and runtime folder."""
    program = os.path.realpath(CLIENT)
    marker = ("XDG_RUNTIME_DIR=" + env["XDG_RUNTIME_DIR"]).encode()
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == program:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        return int(entry)
        except OSError:
            pass
    raise AssertionError("the client's process was not found")


def client_threads(env):
    """Each of the client's threads with its name, state and kernel wait channel (and stack where readable)."""
    try:
        pid = client_pid(env)
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except (AssertionError, OSError) as missing:
        return str(missing)
    lines = []
    for tid in tids:
        entry = []
        for name in ("comm", "wchan", "stack"):
            try:
                with open(f"/proc/{pid}/task/{tid}/{name}", errors="replace") as f:
                    entry.append(f.read().strip().replace("\n", " | "))
            except OSError:
                entry.append("?")
        lines.append(f"  {tid} " + " ".join(entry))
    return "\n".join(lines)


def start_client_session(env, log_path, capabilities):
    """Starts a driver and, through it, the client of `env`; answers (driver, session). Under many parallel
    end-to-end tests a start has been seen to stall for good (its client made its lock and an empty log, then
    nothing); such a start is told on standard error with where the client's threads stood, and the driver and
    client are started once more."""
    driver = Driver(env, log_path)
    try:
        return driver, Session(driver.url, capabilities, timeout=FIRST_START_TIMEOUT)
    except OSError as stalled:
        sys.stderr.write(f"the client's start did not answer within {FIRST_START_TIMEOUT} s ({stalled}); "
                         f"its threads:\n{client_threads(env)}\n")
    driver.stop()
    root, extension = os.path.splitext(log_path)
    driver = Driver(env, f"{root}-again{extension}")
    try:
        return driver, Session(driver.url, capabilities)
    except BaseException:
        driver.stop()
        raise


class Client:
    """The client under a WebDriver session, in an environment of its own; with `tray`, a tray host on its
    session bus. `prepare(folders)` may furnish the private folders (name -> path) before the client starts;
    `environment` adds variables to the client's environment (PULSE_SERVER names its sound server); `binary`
    is what the driver launches in place of the client (a wrapper that execs it); `screen` is the display's
    (width, height)."""

    def __init__(self, args, prepare=None, tray=False, environment=None, binary=None, screen=(1280, 800),
                 before_start=None):
        self.root = tempfile.mkdtemp(prefix="mavren-e2e-")
        folders = {name: os.path.join(self.root, name) for name in ("home", "data", "config", "cache", "run")}
        for path in folders.values():
            os.makedirs(path, mode=0o700)
        if prepare:
            prepare(folders)
        self.env = dict(os.environ)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(HOME=folders["home"], XDG_DATA_HOME=folders["data"], XDG_CONFIG_HOME=folders["config"],
                        XDG_CACHE_HOME=folders["cache"], XDG_RUNTIME_DIR=folders["run"], NO_AT_BRIDGE="1")
        self.env.update(environment or {})
        # No sound server unless a test names its own.
        self.env.setdefault("PULSE_SERVER", "unix:" + os.path.join(folders["run"], "no-sound-server"))
        self.data_folder = os.path.join(folders["data"], APP_ID)
        self.xvfb = self.bus = self.tray = self.driver = self.session = None
        try:
            self.xvfb = Xvfb(*screen)
            self.env["DISPLAY"] = self.xvfb.display
            self.bus = DbusSession(self.env)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            if tray:
                self.tray = TrayHost(self.env)
            if before_start:  # what must run on the display before the client does
                before_start(self)
            self.session = self.start_session({"alwaysMatch": {
                "browserName": "mavren-client",
                "webkitgtk:browserOptions": {"binary": binary or CLIENT, "args": ["--automation"] + args}}})
        except BaseException:
            self.close()
            raise

    def start_session(self, capabilities):
        self.driver, session = start_client_session(self.env, os.path.join(self.root, "driver.log"), capabilities)
        return session

    def invoke(self, name, args=None):
        return self.session.execute(INVOKE, name, {} if args is None else args)

    def log_text(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.data_folder, "**", "*.log*"), recursive=True)):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def pid(self):
        return client_pid(self.env)

    def close(self):
        if self.session:
            try:
                self.session.quit()
            except (OSError, WebDriverError):
                pass
        for service in (self.driver, self.tray, self.bus, self.xvfb):
            if service:
                service.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class ShellE2E(unittest.TestCase):
    args = []

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.client = Client(self.args)
        self.addCleanup(self.client.close)

    def test_session_reports_the_application(self):
        self.assertEqual(self.client.session.capabilities["browserName"], "mavren-client")
        self.assertIn(self.client.session.capabilities["browserVersion"], ("1", "1.0.0"))  # WebKit drops ".0.0"
        self.assertEqual(self.client.session.execute("return location.href"), "app://localhost/index.html")

    def test_main_window_follows_the_configuration_and_keeps_only_its_flags(self):
        session = self.client.session
        self.assertEqual(session.execute("return document.title !== undefined"), True)
        rect = session.cmd("GET", "/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (1200, 800))
        rect = session.cmd("POST", "/window/rect", {"width": 500, "height": 400})
        self.assertGreaterEqual((rect["width"], rect["height"]), (960, 640))
        session.quit()
        self.client.session = None
        state_file = os.path.join(self.client.env["XDG_CONFIG_HOME"], APP_ID, ".window-state.json")
        with open(wait_for(lambda: os.path.exists(state_file) and state_file, what="the window-state file")) as f:
            self.assertEqual(json.load(f), {"main": {"maximized": False, "visible": True, "fullscreen": False}})

    def test_settings_round_trip(self):
        value = {"b": [1, "中文", None], "a": {"y": True, "x": 1.5}}
        self.assertEqual(self.client.invoke("settings_set", {"key": "e2e.sample", "value": value}), {"ok": None})
        answer = self.client.session.execute(
            "return window.mavren.invoke('settings_get', {key: 'e2e.sample'}).then(JSON.stringify)")
        self.assertEqual(answer, '{"a":{"x":1.5,"y":true},"b":[1,"中文",null]}')
        self.assertEqual(self.client.invoke("settings_get", {"key": "e2e.never-written"}), {"ok": None})

    def test_rejections_reach_the_page_as_values(self):
        cases = [
            ("settings_gett", {"key": "a"}, "Command settings_gett not found"),
            ("Settings_get", {"key": "a"}, "Command Settings_get not found"),
            ("settings_get", {}, "invalid args `key` for command `settings_get`: "
                                 "command settings_get missing required key key"),
            ("settings_set", {"key": "a.b"}, "invalid args `value` for command `settings_set`: "
                                             "command settings_set missing required key value"),
        ]
        for name, args, text in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.client.invoke(name, args), {"err": text})
        bytes_call = self.client.session.execute(
            "return window.mavren.invoke('settings_get', new Uint8Array([1, 2])).then((v) => ({ok: v}), (e) => ({err: e}))")
        self.assertEqual(bytes_call, {"err": "invalid args `key` for command `settings_get`: command settings_get "
                                             "expected a value for key key but the IPC call used a bytes payload"})
        self.assertEqual(self.client.invoke("settings_get", {"key": "Bad Key"}),
                         {"err": {"code": "settings.bad_key", "message": "无效的设置键"}})

    def test_configure_user_agent_changes_the_page_user_agent(self):
        answer = self.client.invoke("configure_user_agent", {"base": " E2EPage/7\tMavren-Client/0.1  X/1 "})
        self.assertEqual(answer["ok"]["webview"], "E2EPage/7 X/1 Mavren-Client/1.0.0")
        self.assertEqual(answer["ok"]["token"], "Mavren-Client/1.0.0")
        self.assertTrue(answer["ok"]["http"].endswith(" Mavren-Client/1.0.0"), answer)
        self.assertEqual(self.client.session.execute("return navigator.userAgent"), "E2EPage/7 X/1 Mavren-Client/1.0.0")
        refused = self.client.invoke("configure_user_agent", {"base": "A/1\nB/2"})
        self.assertEqual(refused, {"err": {"code": "user_agent.invalid", "message": "Invalid base User-Agent"}})
        self.assertEqual(self.client.session.execute("return navigator.userAgent"), "E2EPage/7 X/1 Mavren-Client/1.0.0")

    def test_a_failed_start_returns_the_page_to_idle_with_the_error(self):
        session = self.client.session
        wait_for(lambda: session.execute("return !!document.getElementById('record-start')"), what="the page")
        session.execute("document.getElementById('record-start').click()")  # no sound server answers
        notice = wait_for(lambda: session.execute("return document.getElementById('record-notice').textContent"),
                          timeout=40, what="the start's error")
        self.assertTrue(notice.strip())
        wait_for(lambda: session.execute("return document.querySelector('.recorder').dataset.state") == "idle",
                 what="the idle screen")
        self.assertEqual(session.execute(
            "return [document.getElementById('record-status').textContent,"
            " document.getElementById('record-start').disabled]"), ["Ready to record", False])

    def test_database_is_migrated_at_start_up(self):
        self.client.session.execute("return 1")  # the page is up, so set-up has run
        self.assertEqual(stat.S_IMODE(os.stat(self.client.data_folder).st_mode), 0o700)
        database = os.path.join(self.client.data_folder, "mavren.db")
        self.assertTrue(os.path.isfile(database))
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 6)

    def test_second_launch_hands_over_a_deep_link_and_brings_main_forward(self):
        session = self.client.session
        session.execute("window.__links = []; "
                        "window.mavren.listen('deep-link://new-url', (e) => window.__links.push(e.payload));")
        url = "mavren://auth/callback?code=secret#part"
        second = subprocess.run([CLIENT, url], env=self.client.env, timeout=30,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(second.returncode, 0, second.stdout.decode(errors="replace"))
        line = wait_for(lambda: next((l for l in self.client.log_text().splitlines() if "收到深链:" in l), None),
                        what="the deep-link log record in:\n" + self.client.log_text())
        self.assertIn("收到深链:mavren://auth/callback", line)
        self.assertNotIn("secret", line)
        self.assertEqual(wait_for(lambda: session.execute("return window.__links"), what="the deep-link event"),
                         [[url]])
        self.assertEqual(session.execute("return [document.visibilityState, document.hasFocus()]"), ["visible", True])
        # Without arguments the running client is still brought forward and nothing is logged.
        self.assertEqual(subprocess.run([CLIENT], env=self.client.env, timeout=30).returncode, 0)
        self.assertEqual(self.client.log_text().count("收到深链:"), 1)

    def test_second_launch_that_cannot_hand_over_stays_out(self):
        self.client.session.execute("return 1")  # set-up has run
        database = os.path.join(self.client.data_folder, "mavren.db")
        with sqlite3.connect(database) as db:
            db.execute("INSERT INTO recording (id, mode, status, started_at, dir) "
                       "VALUES ('live', 'mic', 'recording', 1, '/nowhere/live')")
        first = self.client.pid()
        os.kill(first, signal.SIGSTOP)  # its main loop can no longer take a launch
        self.addCleanup(os.kill, first, signal.SIGCONT)
        second = subprocess.Popen([CLIENT], env=self.client.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.assertEqual(close_start_failure_dialog(second, self.client.env), "Mavren.AI")
            output, _ = second.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            second.kill()
            output, _ = second.communicate()
            self.fail("the second launch ran as a client:\n" + output.decode(errors="replace"))
        text = output.decode(errors="replace")
        self.assertNotEqual(second.returncode, 0, text)
        self.assertIn("another instance of the client is running but did not take this launch", text)
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
            self.assertEqual(db.execute("SELECT status FROM recording WHERE id = 'live'").fetchone()[0], "recording")


class HiddenStartE2E(unittest.TestCase):
    """"--hidden" hides the main window only when a tray icon exists to bring it back."""

    def test_main_stays_visible_without_a_tray(self):
        client = Client(["--hidden"])
        self.addCleanup(client.close)
        self.assertEqual(client.session.execute("return document.visibilityState"), "visible")

    def test_main_starts_hidden_with_a_tray(self):
        self.assertTrue(os.access(FAKE_TRAY_HOST, os.X_OK), f"MAVREN_FAKE_TRAY_HOST is not a program: {FAKE_TRAY_HOST!r}")
        client = Client(["--hidden"], tray=True)
        self.addCleanup(client.close)
        self.assertEqual(client.session.execute("return document.visibilityState"), "hidden")


class StartFailureE2E(unittest.TestCase):
    """A start that cannot go on tells why on standard error and, with a display, in a dialog the user closes;
    the message names the folder or file and the cause."""

    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.root = tempfile.mkdtemp(prefix="mavren-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        folders = {name: os.path.join(self.root, name) for name in ("home", "config", "cache", "run")}
        for path in folders.values():
            os.makedirs(path, mode=0o700)
        # The data folder's parent is a file: the application-data folder cannot be made.
        self.blocked = os.path.join(self.root, "data")
        with open(self.blocked, "w") as f:
            f.write("not a folder")
        self.env = dict(os.environ)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("DISPLAY", None)
        self.env.update(HOME=folders["home"], XDG_DATA_HOME=self.blocked, XDG_CONFIG_HOME=folders["config"],
                        XDG_CACHE_HOME=folders["cache"], XDG_RUNTIME_DIR=folders["run"], NO_AT_BRIDGE="1",
                        PULSE_SERVER="unix:" + os.path.join(folders["run"], "no-sound-server"))

    def start(self):
        return subprocess.Popen([CLIENT], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def test_with_a_display_the_message_waits_in_a_dialog(self):
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        self.env["DISPLAY"] = xvfb.display
        bus = DbusSession(self.env)
        self.addCleanup(bus.stop)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        data = os.path.join(self.root, "data-ok")
        database = os.path.join(data, APP_ID, "mavren.db")
        # The data folder cannot be made; the database cannot be opened (a folder stands in its place).
        # Each message names the folder or file, then the cause.
        # A data folder whose path is no UTF-8 text is refused before anything is made in it.
        undecodable = os.fsdecode(os.fsencode(self.root) + b"/data-\xff")
        cases = [("folder", self.blocked, lambda: None, f"构建 Mavren 客户端失败: {self.blocked}/{APP_ID}: "),
                 ("database", data, lambda: os.makedirs(database), f"构建 Mavren 客户端失败: {database}: "),
                 ("not UTF-8", undecodable, lambda: None, "构建 Mavren 客户端失败: the application-data folder \"")]
        for name, data_home, prepare, message in cases:
            with self.subTest(name):
                prepare()
                self.env["XDG_DATA_HOME"] = data_home
                client = self.start()
                self.addCleanup(stop_process, client)
                self.assertEqual(close_start_failure_dialog(client, self.env), "Mavren.AI")
                _, errors = client.communicate(timeout=30)
                self.assertEqual(client.returncode, 101)
                lines = errors.decode(errors="replace").splitlines()
                self.assertTrue(any(line.startswith(message) and len(line) > len(message) for line in lines), lines)

    def test_without_a_display_it_ends_at_once(self):
        client = self.start()
        self.addCleanup(stop_process, client)
        _, errors = client.communicate(timeout=30)
        self.assertEqual(client.returncode, 101)
        self.assertIn("构建 Mavren 客户端失败: cannot open a display", errors.decode(errors="replace").splitlines())


if __name__ == "__main__":
    unittest.main()
