"""A small WebDriver client for the browser tests: headless Chromium driven
through chromedriver over plain HTTP, with the standard library only.

    with Browser() as browser:
        browser.get("http://127.0.0.1:8080/")
        browser.find("#code").send_keys("ABCDEF")
        browser.wait_for(lambda: "Linked" in browser.find("h1").text)
        browser.screenshot("build/.../first-run.png")

Chromium is found on PATH (chromium, chromium-browser, google-chrome) or
in FERROLT_CHROMIUM; chromedriver likewise or in FERROLT_CHROMEDRIVER.
`Browser.unavailable()` says why the tests must skip, or None.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

_ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def _find_program(setting, names):
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium_path():
    return _find_program("FERROLT_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])


def chromedriver_path():
    return _find_program("FERROLT_CHROMEDRIVER", ["chromedriver"])


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebDriverError(Exception):
    pass


class Element:
    def __init__(self, browser, element_id):
        self.browser = browser
        self.id = element_id

    def _call(self, method, path, body=None):
        return self.browser._call(method, f"/element/{self.id}{path}", body)

    def click(self):
        self._call("POST", "/click", {})
        return self

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})
        return self

    def clear(self):
        self._call("POST", "/clear", {})
        return self

    @property
    def text(self):
        return self._call("GET", "/text")

    def attribute(self, name):
        return self._call("GET", f"/attribute/{name}")

    def dom_property(self, name):
        return self._call("GET", f"/property/{name}")

    @property
    def displayed(self):
        return self._call("GET", "/displayed")


class Browser:
    """One headless Chromium session; a context manager that always quits."""

    def __init__(self, width=1280, height=900, extra_arguments=()):
        self.width = width
        self.height = height
        self.extra_arguments = list(extra_arguments)
        self.driver = None
        self.session = None
        self.profile = None

    @staticmethod
    def unavailable():
        if not chromium_path():
            return "chromium is not installed"
        if not chromedriver_path():
            return "chromedriver is not installed (package chromium-driver)"
        return None

    def __enter__(self):
        reason = self.unavailable()
        if reason:
            raise WebDriverError(reason)
        port = _free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.driver = subprocess.Popen(
            [chromedriver_path(), f"--port={port}"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 30
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    self._stop_driver()
                    raise WebDriverError("chromedriver did not start")
                time.sleep(0.05)
        self.profile = tempfile.mkdtemp(prefix="ferrolt-chromium-")
        arguments = [
            "--headless=new",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-dev-shm-usage",
            f"--user-data-dir={self.profile}",
            f"--window-size={self.width},{self.height}",
        ] + self.extra_arguments
        # Chromium refuses to start as root with its sandbox; players are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            arguments.append("--no-sandbox")
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "browserName": "chrome",
                    "goog:chromeOptions": {"binary": chromium_path(), "args": arguments},
                }
            }
        }
        try:
            answer = self._request("POST", "/session", capabilities)
        except Exception:
            self._stop_driver()
            raise
        self.session = answer["value"]["sessionId"]
        return self

    def __exit__(self, *exc):
        self.quit()
        return False

    def quit(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}")
            except Exception:
                pass
            self.session = None
        self._stop_driver()
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None

    def _stop_driver(self):
        if self.driver and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()

    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            self.base + path,
            data=data,
            method=method,
            headers={"Content-Type": "application/json; charset=utf-8"},
        )
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                return json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            try:
                value = json.loads(error.read()).get("value", {})
                message = f"{value.get('error')}: {value.get('message')}"
            except Exception:
                message = str(error)
            raise WebDriverError(message) from None

    def _call(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)["value"]

    def get(self, url):
        self._call("POST", "/url", {"url": url})

    @property
    def url(self):
        return self._call("GET", "/url")

    def find(self, css):
        value = self._call("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, value[_ELEMENT])

    def find_all(self, css):
        values = self._call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, value[_ELEMENT]) for value in values]

    def execute(self, script, *arguments):
        """Runs `script` as a function body in the page; `return` gives its value."""
        return self._call("POST", "/execute/sync", {"script": script, "args": list(arguments)})

    def execute_async(self, script, *arguments):
        """As execute; the script calls arguments[arguments.length - 1](value) when done."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(arguments)})

    def wait_for(self, condition, timeout=30, interval=0.05, what="the condition"):
        """Polls `condition` until it gives a true value, which is returned."""
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = condition()
                if value:
                    return value
            except WebDriverError as error:
                last_error = error
            if time.monotonic() > deadline:
                suffix = f" (last error: {last_error})" if last_error else ""
                raise TimeoutError(f"timed out after {timeout} s waiting for {what}{suffix}")
            time.sleep(interval)

    def delete_cookies(self):
        self._call("DELETE", "/cookie")

    def resize(self, width, height):
        """Sets the window's size, e.g. tall enough for a whole page in a screenshot."""
        self._call("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "wb") as out:
            out.write(base64.b64decode(self._call("GET", "/screenshot")))
        return path
