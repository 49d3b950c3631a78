"""A small W3C WebDriver client (plain HTTP + JSON) and a launcher for WebKitWebDriver."""
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request

from xvfb import START_TIMEOUT, kill_group, stop_process

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never proxy the loopback driver


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error, self.message = error, message


def request(url, method="GET", body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with _opener.open(req, timeout=timeout) as response:
            return json.load(response)["value"]
    except urllib.error.HTTPError as e:
        value = json.load(e)["value"]
        raise WebDriverError(value.get("error"), value.get("message")) from None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """WebKitWebDriver in its own process group, so that a client it launched can be ended with it."""

    def __init__(self, env, log_path):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                if request(self.url + "/status", timeout=2).get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("WebKitWebDriver did not start")
            time.sleep(0.05)

    def stop(self):
        stop_process(self.process)
        kill_group(self.process.pid)
        self.log.close()


# A new session starts the client and waits for its page: on a loaded machine that alone may take a minute.
SESSION_START_TIMEOUT = 120


class Session:
    def __init__(self, driver_url, capabilities, timeout=SESSION_START_TIMEOUT):
        value = request(driver_url + "/session", "POST", {"capabilities": capabilities}, timeout)
        self.id, self.capabilities = value["sessionId"], value["capabilities"]
        self.url = f"{driver_url}/session/{self.id}"

    def cmd(self, method, path="", body=None, timeout=60):
        return request(self.url + path, method, {} if method == "POST" and body is None else body, timeout)

    def execute(self, script, *args):
        """Runs `script` in the page; a returned promise is awaited."""
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_then_end(self, script, *args):
        """Runs `script`, after which the client ends (a quit, a restart). The driver may lose the client before it
        has the script's answer and then fails the call or drops the connection: that is the end asked for, so it
        is no error here. The caller waits for the end itself."""
        try:
            self.execute(script, *args)
        except (OSError, WebDriverError):
            pass

    def find(self, selector):
        """The WebDriver reference of the first element matching the CSS `selector`."""
        found = self.cmd("POST", "/element", {"using": "css selector", "value": selector})
        return found[ELEMENT]

    def click(self, selector):
        """Clicks the element as a user would: it must be shown and not covered, else a WebDriverError."""
        self.cmd("POST", f"/element/{self.find(selector)}/click")

    def quit(self):
        return self.cmd("DELETE")


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the key of an element reference (W3C WebDriver)


# Calls the page's bridge and reports the outcome as {"ok": value} or {"err": rejection value}.
INVOKE = """
const [name, args] = arguments;
return window.mavren.invoke(name, args).then((value) => ({ ok: value }), (error) => ({ err: error }));
"""


def ended(pid):
    """Whether the process has ended: gone, or a zombie waiting for its parent (it may go between two reads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def wait_for(predicate, timeout=60, what="condition"):
    """Polls `predicate` until it answers something true, which it returns; fails after `timeout` seconds (a bound
    for a state that never comes, not for one that a busy machine reaches late)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)
