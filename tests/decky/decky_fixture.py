"""What the Decky plugin's tests and benchmark share: the relay on loopback,
a fixture home with a game and its event logs, a plugin folder whose
bin/ferrolt-deck is the test build of the tool, a stand-in for the loader's
`decky` module (its constants, logger and emit), and main.py loaded from the
plugin's sources as the loader loads it.

    with Relay(build) as relay, PluginFixture(build, relay) as fixture:
        plugin = fixture.plugin          # main.Plugin
        fixture.run(plugin.status(plugin))
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import types

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAIN_PY = os.path.join(SOURCE_DIR, "decky", "main.py")


class Relay:
    """ferrolt-relay-testnet on a free loopback port with the test certificates."""

    def __init__(self, build):
        self.build = build
        self.pki = os.path.join(build, "test-pki")
        self.process = None

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="ferrolt-decky-relay-")
        self.log = open(os.path.join(self.work, "relay.err"), "wb")
        self.process = subprocess.Popen(
            [os.path.join(self.build, "tools", "relay", "ferrolt-relay-testnet"), "--listen", "127.0.0.1:0",
             "--cert", os.path.join(self.pki, "server.pem"), "--key", os.path.join(self.pki, "server.key"),
             "--db", os.path.join(self.work, "relay.db"), "--link-rate", "0", "--request-rate", "0",
             "--max-connections-per-address", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log,
        )
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("listening "):
            self.__exit__()
            raise RuntimeError(f"the relay did not start: {line!r}")
        self.url = "https://" + line.split(" ", 1)[1]
        return self

    def __exit__(self, *exc):
        if self.process:
            if self.process.poll() is None:
                self.process.terminate()
                self.process.wait(30)
            self.process.stdout.close()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)
        return False


def event_log_lines(day, count):
    return "".join(json.dumps({"type": "sample", "day": day, "n": n, "speed": 20.5 + n}) + "\n" for n in range(count))


class PluginFixture:
    """A home, a plugin folder and main.py loaded against a `decky` stand-in."""

    def __init__(self, build, relay=None, tool=None):
        self.build = build
        self.relay = relay
        self.tool = tool or os.path.join(build, "deck", "cli", "ferrolt-deck-testnet")

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="ferrolt-decky-")
        os.chmod(self.work, 0o755)
        self.home = os.path.join(self.work, "home")
        self.plugin_dir = os.path.join(self.work, "homebrew", "plugins", "Ferrolt")
        self.bin = os.path.join(self.plugin_dir, "bin")
        os.makedirs(self.bin)
        self.game = os.path.join(self.home, ".local/share/Steam/steamapps/common/Euro Truck Simulator 2")
        os.makedirs(os.path.join(self.game, "bin", "linux_x64"))
        self.logs = os.path.join(self.home, ".local/share/Ferrolt/logs")
        os.makedirs(self.logs)
        self.use_tool(self.tool)
        shutil.copy(os.path.join(self.build, "plugin", "FerroltETS2.so"), self.bin)
        self.data = os.path.join(self.home, ".local/share/ferrolt/data")
        self.unit_dir = os.path.join(self.home, ".config/systemd/user")
        # The test process is the loader's plugin process: its environment is
        # what the backend passes on.
        self.saved_environment = dict(os.environ)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "LD_LIBRARY_PATH"):
            os.environ.pop(name, None)
        os.environ["ASAN_OPTIONS"] = "detect_leaks=0"
        if self.relay:
            os.environ["FERROLT_SERVICE_URL"] = self.relay.url
        self.events = []
        self.plugin = self.load_main()
        return self

    def __exit__(self, *exc):
        os.environ.clear()
        os.environ.update(self.saved_environment)
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def use_tool(self, program):
        """bin/ferrolt-deck becomes a copy of `program`."""
        target = os.path.join(self.bin, "ferrolt-deck")
        shutil.copy(program, target + ".tmp")
        os.chmod(target + ".tmp", 0o755)
        os.replace(target + ".tmp", target)

    def use_script(self, text):
        path = os.path.join(self.work, "stand-in-tool")
        with open(path, "w") as file:
            file.write(text)
        self.use_tool(path)

    def decky_module(self):
        """The loader's module `decky`, as far as the backend uses it."""
        import logging
        import types

        module = types.ModuleType("decky")
        module.HOME = self.home
        module.USER = "deck"
        module.DECKY_USER = "deck"
        module.DECKY_USER_HOME = self.home
        module.DECKY_HOME = os.path.join(self.work, "homebrew")
        module.DECKY_PLUGIN_DIR = self.plugin_dir
        module.DECKY_PLUGIN_NAME = "Ferrolt"
        module.DECKY_PLUGIN_VERSION = "0.0.0"
        module.DECKY_PLUGIN_AUTHOR = "Ferrolt"
        for name, folder in (("SETTINGS", "settings"), ("RUNTIME", "data"), ("LOG", "logs")):
            path = os.path.join(self.work, "homebrew", folder, "Ferrolt")
            os.makedirs(path, exist_ok=True)
            setattr(module, f"DECKY_PLUGIN_{name}_DIR", path)
        logger = logging.getLogger(f"decky-{id(self)}")
        handler = logging.FileHandler(os.path.join(module.DECKY_PLUGIN_LOG_DIR, "plugin.log"))
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        module.logger = logger
        events = self.events

        async def emit(event, *arguments):
            events.append((event, *arguments))
            listener = getattr(module, "listener", None)
            if listener:
                waiting = listener(event, *arguments)
                if waiting is not None:
                    await waiting

        module.emit = emit
        return module

    def load_main(self, path=MAIN_PY):
        self.decky = self.decky_module()
        sys.modules["decky"] = self.decky
        # A fresh module for each fixture, so that no state of the backend's
        # class carries over from one test to the next.
        name = f"ferrolt_decky_main_{id(self)}"
        module = types.ModuleType(name)
        module.__file__ = str(path)
        sys.modules[name] = module
        with open(path, encoding="utf-8") as source:
            exec(compile(source.read(), str(path), "exec"), module.__dict__)
        self.main = module
        return module.Plugin

    def run(self, coroutine):
        return asyncio.run(coroutine)

    def call(self, method, *arguments):
        """A call from the frontend: the loader passes the class as self."""
        plugin = self.plugin
        return self.run(getattr(plugin, method)(plugin, *arguments))

    def write_event_logs(self, days, lines=20):
        """One event log per day, as the plugin writes them; gives their paths."""
        paths = []
        for index in range(days):
            day = f"2026{1 + index // 28:02d}{1 + index % 28:02d}"
            path = os.path.join(self.logs, f"FerroltETS2-{day}.jsonl")
            with open(path, "w") as file:
                file.write(event_log_lines(day, lines))
            paths.append(path)
        return paths

    def write_screenshot(self, size=200_000):
        folder = os.path.join(self.home, ".local/share/Euro Truck Simulator 2/screenshot")
        os.makedirs(folder, exist_ok=True)
        stamp = time.strftime("%Y%m%d_%H%M%S", time.localtime(time.time() - 60))
        path = os.path.join(folder, f"ets2_{stamp}_00.png")
        with open(path, "wb") as file:
            file.write(b"\x89PNG\r\n\x1a\n" + os.urandom(size))
        old = time.time() - 60
        os.utime(path, (old, old))
        return path

    def pc(self, *arguments):
        """ferrolt-pc with a PC data folder of this fixture; gives its JSON line."""
        pc_data = os.path.join(self.work, "pc-data")
        command = [os.path.join(self.build, "tools", "pc", "ferrolt-pc"), *arguments, "--data", pc_data,
                   "--relay", self.relay.url, "--ca", os.path.join(self.relay.pki, "ca.pem")]
        run = subprocess.run(command, capture_output=True, timeout=120)
        line = run.stdout.decode(errors="replace").strip()
        try:
            return json.loads(line)
        except ValueError:
            raise AssertionError(f"ferrolt-pc {' '.join(arguments)} printed {line!r} ({run.stderr[-500:]!r})")


class PanelServer:
    """The panel's test page on loopback: the page and its stand-ins, React
    from npm, the built dist/index.js from the plugin zip, and a bridge that
    runs each call of the page in main.py on one event loop, as the loader's
    plugin process does. Events that main.py emits are kept in order for the
    page to fetch."""

    PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "panel-page")

    def __init__(self, fixture, zip_path, node_modules):
        self.fixture = fixture
        self.zip_path = zip_path
        self.node_modules = node_modules
        self.calls = []

    def __enter__(self):
        import http.server
        import threading
        import zipfile

        with zipfile.ZipFile(self.zip_path) as archive:
            script = archive.read("Ferrolt/dist/index.js")
        react = os.path.join(self.node_modules, "react", "umd", "react.production.min.js")
        react_dom = os.path.join(self.node_modules, "react-dom", "umd", "react-dom.production.min.js")
        files = {
            "/": (os.path.join(self.PAGE_DIR, "index.html"), "text/html; charset=utf-8"),
            "/standins.js": (os.path.join(self.PAGE_DIR, "standins.js"), "text/javascript"),
            "/react.js": (react, "text/javascript"),
            "/react-dom.js": (react_dom, "text/javascript"),
        }
        contents = {path: (open(name, "rb").read(), kind) for path, (name, kind) in files.items()}
        contents["/index.js"] = (script, "text/javascript")

        self.loop = asyncio.new_event_loop()
        self.loop_thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.loop_thread.start()
        server = self
        plugin = self.fixture.plugin

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def answer(self, body, kind="application/json"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/events":
                    after = int(query.partition("=")[2] or 0)
                    self.answer(json.dumps(server.fixture.events[after:]).encode())
                elif path in contents:
                    self.answer(*contents[path])
                else:
                    self.send_error(404)

            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                method, arguments = request["method"], request.get("args", [])
                server.calls.append(method)
                # As the loader: names starting with "_" cannot be called.
                if method.startswith("_") or not hasattr(plugin, method):
                    self.answer(json.dumps({"exception": f"no method {method}"}).encode())
                    return
                future = asyncio.run_coroutine_threadsafe(getattr(plugin, method)(plugin, *arguments), server.loop)
                try:
                    body = {"result": future.result(600)}
                except Exception as error:
                    body = {"exception": repr(error)}
                self.answer(json.dumps(body).encode())

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.server_thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.server_thread.start()
        return self

    def run(self, coroutine):
        """Runs a coroutine on the bridge's loop, from the test's thread."""
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(600)

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.loop_thread.join(30)
        self.loop.close()
        return False
