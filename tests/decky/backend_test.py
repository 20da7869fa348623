#!/usr/bin/env python3
"""The Decky plugin's backend (decky/main.py) with real programs: the test
build of ferrolt-deck against ferrolt-relay-testnet on loopback, ferrolt-pc
on the PC side, a fixture home, and a stand-in for the loader's `decky`
module only. Then stand-in tools that fail in each way a real one can, the
environment the tool gets, one call at a time, and the sync timer across an
update and a removal of the plugin.

    backend_test.py BUILD_DIR [unittest arguments]
"""

import asyncio
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decky_fixture  # noqa: E402

BUILD = None


class LinkAndSyncTest(unittest.TestCase):
    """The whole life of a link through the backend's methods."""

    def test_link_status_sync_photos_install_unpair(self):
        with decky_fixture.Relay(BUILD) as relay, decky_fixture.PluginFixture(BUILD, relay) as fixture:
            logs = fixture.write_event_logs(45)
            photo = fixture.write_screenshot()

            status = fixture.call("status")
            self.assertIs(status["ok"], True, status)
            self.assertIs(status["linked"], False)
            self.assertEqual(status["games_found"], 1)

            started = fixture.call("pair_start")
            self.assertIs(started["ok"], True, started)
            self.assertIsNotNone(fixture.call("status")["pairing"])
            self.assertEqual(fixture.call("pair_poll"), {"linked": False, "ok": True})
            linked = fixture.pc("link", started["code"])
            self.assertIs(linked["ok"], True, linked)
            self.assertEqual(fixture.call("pair_poll"), {"linked": True, "ok": True})

            status = fixture.call("status")
            self.assertIs(status["linked"], True)
            self.assertGreater(status["waiting_bytes"], 0)
            self.assertEqual(status["photos_waiting"], 1)

            # 46 pieces: two sync runs, the first one full.
            result = fixture.call("sync_now")
            self.assertEqual((result["ok"], result["more"], result["sent_total"], result["runs"]), (True, False, 46, 2), result)
            self.assertEqual(fixture.events, [("sync_progress", 40), ("sync_progress", 46)])
            received = os.path.join(fixture.work, "received")
            answer = fixture.pc("receive", received)
            self.assertIs(answer["ok"], True, answer)
            for path in logs:
                with open(path, "rb") as deck_file, open(os.path.join(received, "native", os.path.basename(path)), "rb") as pc_file:
                    self.assertEqual(deck_file.read(), pc_file.read(), path)
            with open(photo, "rb") as deck_file, open(os.path.join(received, "photos", "deck-" + os.path.basename(photo)), "rb") as pc_file:
                self.assertEqual(deck_file.read(), pc_file.read())
            status = fixture.call("status")
            self.assertEqual((status["waiting_bytes"], status["photos_waiting"], status["last_error"]), (0, 0, None))
            self.assertIsNotNone(status["last_upload_ms"])
            again = fixture.call("sync_now")
            self.assertEqual((again["ok"], again["sent_total"], again["runs"]), (True, 0, 1), again)

            self.assertEqual(fixture.call("set_photos", False), {"ok": True, "photos_off": True})
            self.assertIs(fixture.call("status")["photos_off"], True)
            self.assertEqual(fixture.call("set_photos", True), {"ok": True, "photos_off": False})
            self.assertEqual(fixture.call("set_photos", "off")["ok"], False)
            self.assertIs(fixture.call("status")["photos_off"], False)

            self.assertEqual(fixture.call("install_plugin"), {"ok": True, "written": 1})
            self.assertEqual(fixture.call("install_plugin"), {"ok": True, "written": 0})
            self.assertIs(fixture.call("status")["plugins"][0]["current"], True)
            # A game that runs: the tool's refusal comes through as its sentence.
            game = subprocess.Popen(["bash", "-c", "sleep 60; exit 0", "eurotrucks2"], start_new_session=True,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                refused = fixture.call("install_plugin")
            finally:
                os.killpg(game.pid, 9)
                game.wait()
            self.assertEqual(refused, {"ok": False, "error": "Close the game first: the plugin is put in place while it is closed."})

            self.assertIs(fixture.call("unpair")["ok"], True)
            self.assertIs(fixture.call("status")["linked"], False)
            # The panel and the wrapper share the data folder.
            self.assertTrue(os.path.isfile(os.path.join(fixture.data, "config.json")))


class FaultTest(unittest.TestCase):
    """A tool that fails becomes a sentence, never an exception or raw output."""

    def setUp(self):
        self.fixture = decky_fixture.PluginFixture(BUILD).__enter__()
        self.addCleanup(self.fixture.__exit__, None, None, None)

    def test_each_failure_becomes_a_sentence(self):
        lock_sentence = "Another Ferrolt command is running; try again in a moment."
        cases = [
            ("exits 1 saying nothing", "exit 1", "exit status 1"),
            ("prints junk", "echo 'Segmentation fault (core dumped)'", "cannot read"),
            ("prints two lines", "echo '{\"ok\":true}'; echo '{\"ok\":true}'", "cannot read"),
            ("prints JSON that is not an answer", "echo '[1,2]'", "cannot read"),
            ("claims success with exit 1", "echo '{\"ok\":true}'; exit 1", "exit status 1"),
            ("fails without a sentence", "echo '{\"ok\":false}'; exit 1", "exit status 1"),
            ("crashes", "kill -SEGV $$", "stopped unexpectedly (signal 11)"),
            ("prints junk then crashes", "printf 'partial {\"ok'; kill -ABRT $$", "stopped unexpectedly (signal 6)"),
            ("waits for another run", f"echo '{{\"error\":\"{lock_sentence}\",\"ok\":false}}'; exit 1", lock_sentence),
        ]
        for what, body, sentence in cases:
            with self.subTest(what):
                self.fixture.use_script(f"#!/bin/sh\n{body}\n")
                answer = self.fixture.call("status")
                self.assertEqual(set(answer), {"ok", "error"}, answer)
                self.assertIs(answer["ok"], False)
                self.assertIn(sentence, answer["error"])
                self.assertNotIn("{", answer["error"])

    def test_a_hanging_tool_is_stopped_with_its_children(self):
        marker = os.path.join(self.fixture.work, "child.pid")
        self.fixture.use_script(f"#!/bin/sh\nsleep 600 &\necho $! >{marker}\nwait\n")
        self.fixture.plugin.tool_timeout_seconds = 2
        answer = self.fixture.call("pair_poll")
        self.assertEqual(answer, {"ok": False, "error": "Ferrolt did not finish within 2 seconds, so it was stopped. Try again in a moment."})
        # On a machine so loaded that the script had not started its child
        # within the limit, there is no child to look for.
        written = open(marker).read().strip() if os.path.exists(marker) else ""
        if written:
            child = int(written)
            deadline = time.monotonic() + 30
            while os.path.exists(f"/proc/{child}") and not open(f"/proc/{child}/stat").read().split(") ")[1].startswith("Z"):
                self.assertLess(time.monotonic(), deadline, "the tool's child outlived the timeout")
                time.sleep(0.05)
        # The next call runs normally.
        self.fixture.use_script("#!/bin/sh\necho '{\"ok\":true,\"linked\":false}'\n")
        self.assertEqual(self.fixture.call("pair_poll"), {"ok": True, "linked": False})

    def test_the_tools_lock_sentence_comes_through_and_status_needs_no_lock(self):
        import fcntl

        self.fixture.use_tool(os.path.join(BUILD, "deck", "cli", "ferrolt-deck"))
        os.makedirs(self.fixture.data, exist_ok=True)
        # Another Ferrolt command (the timer's sync) holds the data folder.
        with open(os.path.join(self.fixture.data, "lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.assertIs(self.fixture.call("status")["ok"], True)
            busy = {"ok": False, "error": "Another Ferrolt command is running; try again in a moment."}
            self.assertEqual(self.fixture.call("set_photos", False), busy)
            self.assertEqual(self.fixture.call("sync_now"), dict(busy, sent_total=0, runs=1))
        self.assertEqual(self.fixture.call("set_photos", False), {"ok": True, "photos_off": True})

    def test_a_missing_tool(self):
        os.remove(os.path.join(self.fixture.bin, "ferrolt-deck"))
        answer = self.fixture.call("sync_now")
        self.assertIs(answer["ok"], False)
        self.assertIn("missing", answer["error"])

    def test_sync_stops_at_the_first_failure_and_counts_what_went(self):
        counter = os.path.join(self.fixture.work, "runs")
        self.fixture.use_script(
            "#!/bin/sh\n"
            f"n=$(cat {counter} 2>/dev/null || echo 0); n=$((n + 1)); echo $n >{counter}\n"
            "if [ $n -lt 3 ]; then echo '{\"more\":true,\"ok\":true,\"sent\":40}'; exit 0; fi\n"
            "echo '{\"error\":\"Could not reach the service.\",\"ok\":false}'; exit 1\n"
        )
        answer = self.fixture.call("sync_now")
        self.assertEqual(answer, {"ok": False, "error": "Could not reach the service.", "sent_total": 80, "runs": 3})
        self.assertEqual(self.fixture.events, [("sync_progress", 40), ("sync_progress", 80)])

    def test_the_tool_gets_the_wrappers_folders_and_a_clean_environment(self):
        record = os.path.join(self.fixture.work, "record")
        self.fixture.use_script(
            "#!/bin/sh\n"
            f"printf '%s\\n' \"$@\" >{record}.arguments\n"
            f"env >{record}.environment\n"
            "echo '{\"ok\":true}'\n"
        )
        # The loader's PyInstaller folder, and a plugin process without a session.
        os.environ["LD_LIBRARY_PATH"] = "/tmp/_MEI123456"
        os.environ.pop("XDG_RUNTIME_DIR", None)
        os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.assertEqual(self.fixture.call("status"), {"ok": True})
        with open(record + ".arguments") as file:
            arguments = file.read().splitlines()
        self.assertEqual(arguments, ["status", "--data", self.fixture.data, "--plugin-files", self.fixture.bin,
                                     "--home", self.fixture.home])
        with open(record + ".environment") as file:
            environment = dict(line.split("=", 1) for line in file.read().splitlines() if "=" in line)
        self.assertNotIn("LD_LIBRARY_PATH", environment)
        runtime = f"/run/user/{os.getuid()}"
        self.assertEqual(environment["XDG_RUNTIME_DIR"], runtime)
        self.assertEqual(environment["DBUS_SESSION_BUS_ADDRESS"], f"unix:path={runtime}/bus")
        self.assertEqual(environment["HOME"], self.fixture.home)
        # A session's own values are kept.
        os.environ["XDG_RUNTIME_DIR"] = "/run/user/4242"
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/elsewhere/bus"
        self.fixture.call("status")
        with open(record + ".environment") as file:
            environment = dict(line.split("=", 1) for line in file.read().splitlines() if "=" in line)
        self.assertEqual((environment["XDG_RUNTIME_DIR"], environment["DBUS_SESSION_BUS_ADDRESS"]),
                         ("/run/user/4242", "unix:path=/elsewhere/bus"))

    def test_one_call_at_a_time(self):
        journal = os.path.join(self.fixture.work, "journal")
        self.fixture.use_script(
            "#!/bin/sh\n"
            f"echo \"start $1\" >>{journal}\n"
            "sleep 0.3\n"
            f"echo \"end $1\" >>{journal}\n"
            "echo '{\"more\":false,\"ok\":true,\"sent\":0}'\n"
        )
        plugin = self.fixture.plugin

        async def together():
            return await asyncio.gather(plugin.status(plugin), plugin.sync_now(plugin), plugin.pair_poll(plugin),
                                        plugin.set_photos(plugin, True))

        answers = self.fixture.run(together())
        self.assertTrue(all(answer["ok"] for answer in answers), answers)
        with open(journal) as file:
            lines = file.read().splitlines()
        self.assertEqual(len(lines), 8, lines)
        for index in range(0, 8, 2):
            self.assertEqual((lines[index].split()[0], lines[index + 1].split()[0]), ("start", "end"), lines)
            self.assertEqual(lines[index].split()[1], lines[index + 1].split()[1], lines)


SYSTEMCTL = """#!/bin/sh
echo "$*" >>"$(dirname "$0")/calls"
case "$*" in
  "--user daemon-reload"|"--user enable --now ferrolt-sync.timer"|"--user disable --now ferrolt-sync.timer"|"--user stop ferrolt-sync.service"|"--user show-environment") exit 0 ;;
esac
exit 1
"""


class TimerTest(unittest.TestCase):
    """The sync timer when Decky came first, across an update and a removal."""

    def setUp(self):
        self.fixture = decky_fixture.PluginFixture(BUILD, tool=os.path.join(BUILD, "deck", "cli", "ferrolt-deck")).__enter__()
        self.addCleanup(self.fixture.__exit__, None, None, None)
        self.fakes = os.path.join(self.fixture.work, "fake-bin")
        os.makedirs(self.fakes)
        with open(os.path.join(self.fakes, "systemctl"), "w") as file:
            file.write(SYSTEMCTL)
        os.chmod(os.path.join(self.fakes, "systemctl"), 0o755)
        os.environ["PATH"] = self.fakes + ":/usr/bin:/bin"
        self.stable = os.path.join(self.fixture.home, ".local/share/ferrolt/decky")
        self.plugin = self.fixture.plugin
        self.plugin.removal_check_seconds = 1

    def calls(self):
        try:
            with open(os.path.join(self.fakes, "calls")) as file:
                return file.read().splitlines()
        except FileNotFoundError:
            return []

    def unit(self, name):
        with open(os.path.join(self.fixture.unit_dir, name)) as file:
            return file.read()

    def setup_deck_units(self):
        """The units that the bundle's setup-deck writes for this home: its own
        writer, run without the rest of setup-deck (which refuses root)."""
        setup_deck = os.path.join(decky_fixture.SOURCE_DIR, "bundle", "setup-deck")
        script = (
            # Everything before the call of main (and the exit after it).
            "source <(sed '/^main \"$@\"$/,$d' \"$1\")\n"
            # Its program is not copied here, so systemd's verdict is not asked.
            "verify_units() { :; }\n"
            'target=$HOME/.local/share/ferrolt data=$target/data unit_dir=$HOME/.config/systemd/user changed=0\n'
            "write_units\n"
        )
        run = subprocess.run(["bash", "-c", script, "setup-deck", setup_deck], capture_output=True, text=True,
                             env={"HOME": self.fixture.home, "PATH": os.environ["PATH"]})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("Wrote the systemd user service and timer", run.stdout)

    def test_decky_first_sets_up_the_timer_that_setup_deck_writes(self):
        self.fixture.call("_main")
        program = os.path.join(self.stable, "bin", "ferrolt-deck")
        with open(program, "rb") as copy, open(os.path.join(self.fixture.bin, "ferrolt-deck"), "rb") as original:
            self.assertEqual(copy.read(), original.read())
        self.assertTrue(os.access(program, os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(self.stable, "plugin-files", "FerroltETS2.so")))
        self.assertIn(f'ExecStart="{program}" sync --data "{self.fixture.data}"', self.unit("ferrolt-sync.service"))
        self.assertEqual(self.calls(), ["--user daemon-reload", "--user enable --now ferrolt-sync.timer"])
        if shutil.which("systemd-analyze"):
            units = [os.path.join(self.fixture.unit_dir, name) for name in ("ferrolt-sync.service", "ferrolt-sync.timer")]
            verdict = subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True)
            self.assertFalse(verdict.returncode != 0 and "ferrolt-sync" in verdict.stdout + verdict.stderr,
                             verdict.stdout + verdict.stderr)
        ours = (self.unit("ferrolt-sync.service"), self.unit("ferrolt-sync.timer"))
        # The same units as setup-deck's, but for the program's folder.
        os.remove(os.path.join(self.fixture.unit_dir, "ferrolt-sync.timer"))
        os.remove(os.path.join(self.fixture.unit_dir, "ferrolt-sync.service"))
        self.setup_deck_units()
        theirs = (self.unit("ferrolt-sync.service"), self.unit("ferrolt-sync.timer"))
        self.assertEqual(ours[1], theirs[1])
        self.assertEqual(ours[0].replace("/ferrolt/decky/", "/ferrolt/"), theirs[0])

        # setup-deck's timer is left alone by the next start, and by a removal.
        calls = len(self.calls())
        self.fixture.call("_main")
        self.assertEqual(theirs, (self.unit("ferrolt-sync.service"), self.unit("ferrolt-sync.timer")))
        self.fixture.call("_uninstall")
        self.assertIsNone(getattr(self.plugin, "_removal_check", None))
        self.assertEqual(len(self.calls()), calls)

    def test_a_second_start_changes_nothing_and_an_update_refreshes_the_copy(self):
        self.fixture.call("_main")
        calls = len(self.calls())
        service = self.unit("ferrolt-sync.service")
        self.fixture.call("_main")
        self.assertEqual(len(self.calls()), calls)
        # A new tool in the plugin's folder reaches the timer's copy.
        self.fixture.use_script("#!/bin/sh\necho '{\"ok\":true}'\n")
        self.fixture.call("_main")
        with open(os.path.join(self.stable, "bin", "ferrolt-deck"), "rb") as copy:
            self.assertTrue(copy.read().startswith(b"#!/bin/sh"))
        self.assertEqual(self.unit("ferrolt-sync.service"), service)
        self.assertEqual(len(self.calls()), calls)

    def test_an_update_keeps_the_timer_and_a_removal_takes_it(self):
        for case in ("update", "removal"):
            with self.subTest(case):
                self.fixture.call("_main")
                self.fixture.call("_uninstall")
                check = self.plugin._removal_check
                self.assertIsNotNone(check)
                # The loader deletes the plugin's folder; an update puts it back and starts it.
                moved = self.fixture.plugin_dir + ".old"
                os.rename(self.fixture.plugin_dir, moved)
                if case == "update":
                    os.rename(moved, self.fixture.plugin_dir)
                    self.fixture.call("_main")
                self.assertEqual(check.wait(60), 0)
                if case == "update":
                    self.assertTrue(os.path.exists(os.path.join(self.fixture.unit_dir, "ferrolt-sync.timer")))
                    self.assertTrue(os.path.exists(os.path.join(self.stable, "bin", "ferrolt-deck")))
                    self.assertNotIn("--user disable --now ferrolt-sync.timer", self.calls())
                else:
                    self.assertFalse(os.path.exists(os.path.join(self.fixture.unit_dir, "ferrolt-sync.timer")))
                    self.assertFalse(os.path.exists(os.path.join(self.fixture.unit_dir, "ferrolt-sync.service")))
                    self.assertFalse(os.path.exists(self.stable))
                    self.assertIn("--user disable --now ferrolt-sync.timer", self.calls())
                    # The data folder stays, as with setup-deck --remove.
                    self.assertTrue(os.path.isdir(self.fixture.data))
                    os.rename(moved, self.fixture.plugin_dir)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
