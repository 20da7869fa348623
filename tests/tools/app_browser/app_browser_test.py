#!/usr/bin/env python3
"""The PC app as a player meets it: `ferrolt-pc app` on loopback, driven in
headless Chromium, against ferrolt-relay-testnet and a Deck (ferrolt-deck-testnet)
whose home holds drives replayed into the real plugin, a game log and a
screenshot.

    app_browser_test.py SCENARIO --build-paths...

Scenarios, each one CTest test:
  link-and-receive  first run, the code typed into the page, the Deck's
                    pair-poll, "Receive now" with progress, the received files
                    against the Deck's, the drives, one drive's view with its
                    markers, a receive that the schedule starts, the schedule
                    switch with a stand-in systemctl, "Open folder", unlink, quit
  link-failures     the code's alphabet as typed, a wrong code, an expired code
                    and a relay that is down, each with its own sentence
  windows           the first-run and receive flow with ferrolt-pc.exe under Wine

Screenshots go to --shots (under the build folder) for a person to look at.
A scenario that cannot run here (no Chromium, no Wine) exits with 77: skipped.
"""

import argparse
import glob
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from webdriver import Browser  # noqa: E402

SKIPPED = 77
# Hang guards only: nothing here depends on how fast the machine is.
START_DEADLINE_S = 60
STEP_DEADLINE_S = 90


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(condition, what, timeout=STEP_DEADLINE_S, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def run(command, env=None, cwd=None, timeout=STEP_DEADLINE_S):
    merged = dict(os.environ)
    merged.update(env or {})
    return subprocess.run(command, env=merged, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def json_line(result):
    lines = [line for line in result.stdout.splitlines() if line.strip()]
    check(lines, f"no output from the command: {result.stderr}")
    return json.loads(lines[-1])


def read_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


class World:
    """A relay on loopback, a Deck's data folder and home, and the app's folders."""

    def __init__(self, arguments, root):
        self.arguments = arguments
        self.root = root
        self.pki = arguments.pki
        self.ca = os.path.join(self.pki, "ca.pem")
        self.deck_home = os.path.join(root, "deck", "home")
        self.deck_data = os.path.join(root, "deck", "data")
        self.plugin_files = os.path.join(root, "deck", "plugin-files")
        for folder in (self.deck_home, self.deck_data, self.plugin_files):
            os.makedirs(folder, exist_ok=True)
        self.relay = None
        self.relay_url = None
        self.ssl = ssl.create_default_context(cafile=self.ca)

    # ---- The relay ----------------------------------------------------------
    def start_relay(self):
        out = open(os.path.join(self.root, "relay.out"), "w")
        self.relay_log = open(os.path.join(self.root, "relay.log"), "w")
        self.relay = subprocess.Popen(
            [self.arguments.relay, "--listen", "127.0.0.1:0", "--cert", os.path.join(self.pki, "server.pem"),
             "--key", os.path.join(self.pki, "server.key"), "--db", os.path.join(self.root, "relay.db"),
             "--test-control", "--link-rate", "0", "--request-rate", "0", "--max-connections-per-address", "0"],
            stdout=out, stderr=self.relay_log)

        def listening():
            with open(out.name) as handle:
                for line in handle:
                    if line.startswith("listening "):
                        return line.split()[1]
            check(self.relay.poll() is None, "the relay did not start: " + open(self.relay_log.name).read())
            return None

        self.relay_url = "https://" + wait_until(listening, "the relay's listening line", START_DEADLINE_S)

    def stop_relay(self):
        if self.relay and self.relay.poll() is None:
            self.relay.terminate()
            try:
                self.relay.wait(20)
            except subprocess.TimeoutExpired:
                self.relay.kill()
                self.relay.wait()

    def relay_control(self, method, path, body=None):
        request = urllib.request.Request(self.relay_url + path, method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.ssl, timeout=30) as answer:
            return answer.read()

    # ---- The Deck -----------------------------------------------------------
    def deck(self, command):
        result = run([self.arguments.deck, command, "--data", self.deck_data, "--plugin-files", self.plugin_files,
                      "--home", self.deck_home], env={"FERROLT_SERVICE_URL": self.relay_url})
        check(result.returncode == 0, f"ferrolt-deck {command} failed: {result.stdout} {result.stderr}")
        return json_line(result)

    def pair_code(self):
        code = self.deck("pair-start").get("code")
        check(code, "pair-start gave no code")
        return code

    def sync_all(self):
        for _ in range(40):
            if not self.deck("sync").get("more"):
                return
        raise Failure("the Deck still had more to send after 40 syncs")

    def native_logs(self):
        return os.path.join(self.deck_home, ".local", "share", "Ferrolt", "logs")

    def replay(self, drive):
        env = {"HOME": self.deck_home}
        result = subprocess.run([self.arguments.replay, os.path.join(self.arguments.drives, drive), self.arguments.plugin],
                                env={k: v for k, v in dict(os.environ, **env).items() if k != "XDG_DATA_HOME"},
                                capture_output=True, text=True, timeout=STEP_DEADLINE_S * 2)
        check(result.returncode == 0, f"replaying {drive} failed: {result.stderr}")

    def game_files(self):
        """A game log and a screenshot of a minute ago, as the Deck keeps them."""
        user_data = os.path.join(self.deck_home, ".local", "share", "Euro Truck Simulator 2")
        os.makedirs(os.path.join(user_data, "screenshot"), exist_ok=True)
        with open(os.path.join(user_data, "game.log.txt"), "w") as log:
            log.write("00:00:00.000 : [sys] Starting the game.\n00:00:04.880 : New profile selected: 'Driver'\n")
        stamp = time.strftime("%Y%m%d_%H%M%S", time.localtime(time.time() - 60))
        self.screenshot_name = f"ets2_{stamp}_00.png"
        shot = os.path.join(user_data, "screenshot", self.screenshot_name)
        with open(shot, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + os.urandom(300000))
        os.utime(shot, (time.time() - 60, time.time() - 60))
        return shot

    def deck_native_logs(self):
        return {os.path.basename(path): read_bytes(path)
                for path in glob.glob(os.path.join(self.native_logs(), "FerroltETS2-*.jsonl"))
                if len(os.path.basename(path)) == 26}

    def drawn_records(self):
        """How many records of the Deck's logs the map marks: harsh driving,
        refuelling, a job taken, a delivery and a fine."""
        count = 0
        for data in self.deck_native_logs().values():
            for line in data.decode().splitlines():
                record = json.loads(line)
                kind = record.get("type")
                if kind in ("harsh", "refuel"):
                    count += 1
                elif kind == "job" and record.get("active") is True:
                    count += 1
                elif kind == "gameplay" and record.get("id") in ("job.delivered", "player.fined"):
                    count += 1
        return count


class App:
    """`ferrolt-pc app --no-browser` and the address it prints."""

    def __init__(self, command, output_file, env=None, cwd=None):
        self.output_file = output_file
        merged = dict(os.environ)
        merged.update(env or {})
        self.process = subprocess.Popen(command, stdout=open(output_file, "w"), stderr=subprocess.STDOUT,
                                        env=merged, cwd=cwd)
        self.url = wait_until(self._address, "the app's listening line", START_DEADLINE_S * 2)
        self.base = self.url.split("#")[0].rstrip("/")

    def _address(self):
        with open(self.output_file, errors="replace") as handle:
            for line in handle:
                if line.startswith("app listening "):
                    return line.split()[2]
        check(self.process.poll() is None, "the app stopped: " + open(self.output_file, errors="replace").read())
        return None

    def wait_ended(self, timeout=START_DEADLINE_S):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the app did not stop after Quit")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---- What the page shows ----------------------------------------------------

def visible(browser, css):
    found = browser.find_all(css)
    return bool(found) and found[0].displayed


def text_of(browser, css):
    found = browser.find_all(css)
    return found[0].text if found else ""


def wait_text(browser, css, wanted, what=None, timeout=STEP_DEADLINE_S):
    return browser.wait_for(lambda: wanted in text_of(browser, css) and text_of(browser, css), timeout=timeout,
                            what=what or f"“{wanted}” in {css}")


def no_json_shown(browser):
    body = browser.find("body").text
    check("{\"" not in body and "\"ok\"" not in body, "the page shows JSON: " + body[:400])


def record_progress(browser):
    """Keeps every progress sentence the page shows, however briefly."""
    browser.execute("""
      window.__progress = [];
      const target = document.getElementById('receive-progress-text');
      new MutationObserver(() => window.__progress.push(target.textContent))
        .observe(target, {childList: true, characterData: true, subtree: true});
    """)


def type_code(browser, code):
    field = browser.find("#code")
    field.clear()
    field.send_keys(code)


def link_sentence(browser, code, what):
    """Types `code`, presses Link and gives the sentence the page shows."""
    type_code(browser, code)
    check(not text_of(browser, "#link-message"), "typing did not clear the last sentence")
    browser.find("#link-button").click()
    sentence = browser.wait_for(lambda: text_of(browser, "#link-message"), what=what)
    check(visible(browser, "#view-first-run"), f"{what}: the page left the first run")
    return sentence


def first_run(browser, app, shots, name):
    browser.get(app.url)
    browser.wait_for(lambda: visible(browser, "#view-first-run"), what="the first-run page")
    check("#" not in browser.url, f"the secret stays in the address: {browser.url}")
    check("Link your Deck" in browser.find("body").text, "the first run does not offer “Link your Deck”")
    browser.screenshot(os.path.join(shots, name))


def link_in_page(world, browser, app, shots, prefix):
    code = world.pair_code()
    first_run(browser, app, shots, prefix + "first-run.png")
    # As a player may type it: small letters, no hyphens.
    type_code(browser, code.replace("-", "").lower())
    wait_text(browser, "#code-hint", "whole code")
    browser.find("#link-button").click()
    browser.wait_for(lambda: visible(browser, "#view-linked") or text_of(browser, "#link-message"),
                     timeout=STEP_DEADLINE_S, what="the link's answer")
    check(visible(browser, "#view-linked"), "linking failed: " + text_of(browser, "#link-message"))
    check("Linked to your Deck" in text_of(browser, "#view-linked"), "no “Linked to your Deck”")
    browser.screenshot(os.path.join(shots, prefix + "linked.png"))
    polled = world.deck("pair-poll")
    check(polled.get("linked") is True, f"the Deck's pair-poll does not report the link: {polled}")


def hold_first_piece(world, delay_ms):
    """The relay holds back the next piece fetched, so that a receive stays
    in progress for a while (a hang guard's worth, not a measurement)."""
    world.relay_control("DELETE", "/test/rules")
    world.relay_control("POST", "/test/rules", {"method": "GET", "path": "/v1/pc/pieces/*", "times": 1,
                                                "action": {"delay_ms": delay_ms}})


def receive_now(world, browser):
    hold_first_piece(world, 4000)
    record_progress(browser)
    browser.find("#receive-now").click()
    wait_text(browser, "#receive-result", "Received", what="the receive's result")
    progress = browser.execute("return window.__progress")
    check(any("Receiving:" in text and " of " in text for text in progress),
          f"no progress was shown during the receive: {progress}")
    return text_of(browser, "#receive-result")


def drive_rows(browser):
    return browser.find_all(".drive-row")


def check_received_files(world, out):
    deck_logs = world.deck_native_logs()
    check(deck_logs, "the Deck holds no event log")
    for name, data in deck_logs.items():
        path = os.path.join(out, "native", name)
        check(os.path.exists(path), f"{name} was not received")
        check(read_bytes(path) == data, f"native/{name} differs from the Deck's")
    photo = os.path.join(out, "photos", "deck-" + world.screenshot_name)
    check(os.path.exists(photo), "the screenshot was not received")
    shot = os.path.join(world.deck_home, ".local", "share", "Euro Truck Simulator 2", "screenshot",
                        world.screenshot_name)
    check(read_bytes(photo) == read_bytes(shot), "the received screenshot differs from the Deck's")


def open_each_drive(browser, shots, shot_name):
    """Opens every listed drive; the markers its map draws, summed. The
    screenshot shows the drive with the most markers."""
    drawn = 0
    most = -1
    count = len(drive_rows(browser))
    for index in range(count):
        row = drive_rows(browser)[index]
        drive_id = row.attribute("data-id")
        row.click()
        browser.wait_for(lambda: browser.find("#view-drive").attribute("data-loaded") == drive_id
                         or text_of(browser, "#drive-message"), what="the drive's view")
        check(not text_of(browser, "#drive-message"), "the drive did not open: " + text_of(browser, "#drive-message"))
        check(browser.find_all("#drive-map svg"), "the drive's view has no map")
        check(browser.find_all("#drive-chart svg"), "the drive's view has no speed chart")
        check(browser.find_all("#drive-chart svg polyline"), "the speed chart draws no line")
        markers = int(browser.find("#drive-map").attribute("data-drawn-events") or 0)
        check(markers == len(browser.find_all("#drive-map svg .event-marker")), "the page miscounts the markers")
        drawn += markers
        no_json_shown(browser)
        if markers > most:
            most = markers
            # The whole view in one picture, then the usual window again.
            height = browser.execute("return document.documentElement.scrollHeight")
            browser.resize(browser.width, min(max(height, browser.height), 4000))
            browser.screenshot(os.path.join(shots, shot_name))
            browser.resize(browser.width, browser.height)
        browser.find("#back").click()
        browser.wait_for(lambda: visible(browser, "#view-dashboard"), what="the way back to the drives")
    return drawn


# ---- Scenarios ----------------------------------------------------------------

def quit_in_page(browser, app, program):
    """Quits from the page, confirmed: the page says so and the program ends cleanly."""
    browser.find("#quit").click()
    browser.find("#confirm-ok").click()
    browser.wait_for(lambda: visible(browser, "#view-stopped"), what="the page after quitting")
    check(app.wait_ended() == 0, program + " did not end cleanly after Quit")


def scenario_link_and_receive(arguments, root):
    world = World(arguments, root)
    world.start_relay()
    world.replay("evening_run.drive")
    world.game_files()

    pc_home = os.path.join(root, "pc-home")
    fakes = os.path.join(root, "fake-bin")
    os.makedirs(pc_home)
    os.makedirs(fakes)
    shutil.copy(arguments.fake_systemctl, os.path.join(fakes, "systemctl"))
    with open(os.path.join(fakes, "xdg-open"), "w") as opener:
        opener.write('#!/bin/sh\nprintf "%s\\n" "$*" >>"$(dirname "$0")/opened"\n')
    os.chmod(os.path.join(fakes, "xdg-open"), 0o755)
    units = os.path.join(pc_home, ".config", "systemd", "user")
    timer = os.path.join(units, "ferrolt-pc-receive.timer")
    data = os.path.join(root, "pc-data")
    out = os.path.join(root, "Ferrolt drives")
    env = {"HOME": pc_home, "PATH": fakes + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
           "XDG_CONFIG_HOME": os.path.join(pc_home, ".config"), "XDG_DATA_HOME": os.path.join(pc_home, ".local/share")}
    app = App([arguments.pc, "app", "--no-browser", "--data", data, "--relay", world.relay_url, "--ca", world.ca,
               "--out", out], os.path.join(root, "app.out"), env=env)
    shots = arguments.shots
    try:
        with Browser() as browser:
            link_in_page(world, browser, app, shots, "")
            check(os.path.exists(timer), "linking did not turn automatic receiving on (no timer)")

            world.sync_all()
            browser.find("#to-dashboard").click()
            browser.wait_for(lambda: visible(browser, "#view-dashboard"), what="the dashboard")
            wait_text(browser, "#waiting-text", "to be received", what="what waits at the relay")
            check("Linked" in text_of(browser, "#deck-text"), "the dashboard does not show the linked Deck")
            browser.screenshot(os.path.join(shots, "dashboard.png"))

            result = receive_now(world, browser)
            check("photo" in result, f"the result does not name the photo: {result}")
            browser.wait_for(lambda: drive_rows(browser), what="the drives after the receive")
            check_received_files(world, out)
            wait_text(browser, "#waiting-text", "Nothing waits", what="nothing left at the relay")
            check(browser.find_all(".day h3"), "the drives are not grouped by day")
            no_json_shown(browser)
            browser.execute("window.scrollTo(0, document.getElementById('drives-title').offsetTop - 90)")
            browser.screenshot(os.path.join(shots, "drive-list.png"))

            # A receive the schedule starts: the same command line, outside the app.
            world.replay("hard_braking.drive")
            world.sync_all()
            rows_before = len(drive_rows(browser))
            # Its first piece held at the relay long enough for the page to notice.
            hold_first_piece(world, 8000)
            scheduled = subprocess.Popen([arguments.pc, "receive", out, "--data", data, "--relay", world.relay_url,
                                          "--ca", world.ca], env=dict(os.environ, **env),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            browser.wait_for(lambda: visible(browser, "#receive-progress"), what="the scheduled receive in the page")
            check(browser.find("#receive-now").dom_property("disabled"), "“Receive now” stays open during a receive")
            scheduled.communicate(timeout=STEP_DEADLINE_S * 2)
            check(scheduled.returncode == 0, "the scheduled receive failed")
            browser.wait_for(lambda: not visible(browser, "#receive-progress"), what="the end of the scheduled receive")
            browser.wait_for(lambda: len(drive_rows(browser)) > rows_before,
                             what="the drive that the scheduled receive brought")
            check_received_files(world, out)

            drawn = open_each_drive(browser, shots, "drive.png")
            expected = world.drawn_records()
            check(drawn == expected, f"the maps draw {drawn} events, the records hold {expected}")

            # The schedule switch writes and removes the timer.
            calls = os.path.join(fakes, "calls")
            switch = browser.find("#schedule-switch")
            check(switch.dom_property("checked"), "automatic receiving is not on once linked")
            switch.click()
            browser.wait_for(lambda: not os.path.exists(timer), what="the timer's removal")
            browser.wait_for(lambda: not switch.dom_property("disabled"), what="the switch to settle")
            check(not switch.dom_property("checked"), "the switch does not show automatic receiving off")
            check("disable --now ferrolt-pc-receive.timer" in open(calls).read(), "the timer was not disabled")
            switch.click()
            browser.wait_for(lambda: os.path.exists(timer), what="the timer written again")
            browser.wait_for(lambda: switch.dom_property("checked") and not switch.dom_property("disabled"),
                             what="the switch on again")
            check(os.path.exists(os.path.join(fakes, "enabled")), "the timer was not enabled again")

            # "Open folder" opens the output folder in the file manager.
            browser.find("#open-folder").click()
            opened = os.path.join(fakes, "opened")
            browser.wait_for(lambda: os.path.exists(opened) and out in open(opened).read(), what="xdg-open of the folder")

            # Unlink: back to linking, the key and the drives kept.
            key_before = read_bytes(os.path.join(data, "key.json"))
            browser.find("#unlink").click()
            browser.find("#confirm-ok").click()
            browser.wait_for(lambda: visible(browser, "#view-first-run"), what="the linking page after unlinking")
            check(read_bytes(os.path.join(data, "key.json")) == key_before, "unlinking changed the key")
            check_received_files(world, out)

            # Quit: the page says so and the program ends.
            quit_in_page(browser, app, "the app")
    finally:
        app.stop()
        world.stop_relay()


def scenario_link_failures(arguments, root):
    world = World(arguments, root)
    world.start_relay()
    data = os.path.join(root, "pc-data")
    out = os.path.join(root, "out")
    shots = arguments.shots
    app = App([arguments.pc, "app", "--no-browser", "--data", data, "--relay", world.relay_url, "--ca", world.ca,
               "--out", out], os.path.join(root, "app.out"))
    try:
        with Browser() as browser:
            first_run(browser, app, shots, "failures-first-run.png")

            # The alphabet, as typed: each character that cannot be in a code is named.
            cases = [
                ("abcdef-ghjk-mnpq-rstv", "whole code", None),
                ("ABCDEFGHJKMNPQRSTV", "whole code", None),
                (" abcDEF ghjk-MNPQ rstv ", "whole code", None),
                ("ABCDEF-GHJK-MNPQ-RST", "17 of 18", None),
                ("ABCDEO", "The letter O cannot be in a code", "0"),
                ("abcdei", "The letter I cannot be in a code", "1"),
                ("ABCDEL", "The letter L cannot be in a code", "1"),
                ("ABCDEU", "The letter U cannot be in a code", None),
                ("ABC%", "“%” cannot be in a code", None),
                ("ABCDEF-GHJK-MNPQ-RSTV-W", "longer than a code", None),
            ]
            for typed, wanted, digit in cases:
                type_code(browser, typed)
                hint = wait_text(browser, "#code-hint", wanted, what=f"the hint for “{typed}”", timeout=10)
                if digit:
                    check(f"digit {digit}" in hint, f"the hint for {typed} does not suggest the digit: {hint}")

            # A wrong code: one that no Deck is waiting for.
            wrong = link_sentence(browser, "000000-0000-0000-0000", "the wrong code's sentence")
            check("code" in wrong, f"the sentence does not speak of the code: {wrong}")
            browser.screenshot(os.path.join(shots, "failures-wrong-code.png"))

            # An expired code: the Deck's code, more than ten minutes later.
            code = world.pair_code()
            world.relay_control("POST", "/test/clock", {"advance_ms": 11 * 60 * 1000})
            expired = link_sentence(browser, code, "the expired code's sentence")
            check("code" in expired, f"the sentence does not speak of the code: {expired}")
            check(not os.path.exists(os.path.join(data, "link.json")), "an expired code linked")

            # A relay that is down: refused, and said as such.
            world.stop_relay()
            down = link_sentence(browser, "ABCDEF-GHJK-MNPQ-RSTV", "the sentence for a relay that is down")
            check("relay" in down.lower(), f"the sentence does not name the relay: {down}")
            check(down not in (wrong, expired), "a relay that is down says the same as a wrong code")
            browser.screenshot(os.path.join(shots, "failures-relay-down.png"))
            no_json_shown(browser)
            print(f"wrong code: {wrong}\nexpired code: {expired}\nrelay down: {down}")

            # Without the session, or with a secret that is not this launch's,
            # the page says how to open the app and shows nothing else.
            for address in (app.base + "/", app.base + "/#" + "A" * 43):
                browser.delete_cookies()
                browser.get(address)
                browser.wait_for(lambda: visible(browser, "#view-locked"), what=f"the locked page at {address}")
                check("Start Ferrolt again" in text_of(browser, "#view-locked"), "the locked page does not say what to do")
                check(not visible(browser, "#view-first-run") and not visible(browser, "#view-dashboard"),
                      "the locked page shows more than it should")
                check("#" not in browser.url, f"the secret stays in the address: {browser.url}")
                no_json_shown(browser)
    finally:
        app.stop()
        world.stop_relay()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def scenario_windows(arguments, root):
    exe = os.path.join(arguments.windows_bin or "", "ferrolt-pc.exe")
    if not arguments.wine or not os.path.exists(arguments.wine):
        print("Wine (wine64) is not installed")
        return SKIPPED
    if not os.path.exists(exe):
        print("ferrolt-pc.exe was not built")
        return SKIPPED
    world = World(arguments, root)
    world.start_relay()
    world.replay("evening_run.drive")
    world.game_files()
    prefix = os.path.join(root, "prefix")
    os.makedirs(prefix)
    out = os.path.join(root, "windows-out")
    wine_env = {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "USER": "player", "LOGNAME": "player"}
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(name, None)
    app = App([arguments.wine, exe, "app", "--no-browser", "--relay", world.relay_url, "--ca", windows_path(world.ca),
               "--out", windows_path(out)], os.path.join(root, "app.out"), env=wine_env)
    task = os.path.join(prefix, "drive_c", "windows", "system32", "tasks", "Ferrolt receive")
    shots = arguments.shots
    try:
        with Browser() as browser:
            link_in_page(world, browser, app, shots, "windows-")
            browser.wait_for(lambda: os.path.exists(task), what="the scheduled task after linking")
            world.sync_all()
            browser.find("#to-dashboard").click()
            browser.wait_for(lambda: visible(browser, "#view-dashboard"), what="the dashboard")
            receive_now(world, browser)
            browser.wait_for(lambda: drive_rows(browser), what="the drives after the receive")
            check_received_files(world, out)
            browser.screenshot(os.path.join(shots, "windows-dashboard.png"))
            drawn = open_each_drive(browser, shots, "windows-drive.png")
            check(drawn == world.drawn_records(), f"the maps draw {drawn} events, the records hold {world.drawn_records()}")

            # The switch takes the task away. (Wine's schtasks /Query answers 0
            # for a task that does not exist, so the app goes on saying that it
            # is on, and turning it on again is checked on Linux only.)
            switch = browser.find("#schedule-switch")
            check(switch.dom_property("checked"), "automatic receiving is not on once linked")
            switch.click()
            browser.wait_for(lambda: not os.path.exists(task), what="the task's removal")
            browser.wait_for(lambda: not switch.dom_property("disabled"), what="the switch to settle")
            check(not text_of(browser, "#switch-message"), "turning it off failed: " + text_of(browser, "#switch-message"))

            quit_in_page(browser, app, "ferrolt-pc.exe")
    finally:
        app.stop()
        world.stop_relay()
        wineserver = os.path.join(os.path.dirname(arguments.wine), "wineserver")
        if os.path.exists(wineserver):
            run([wineserver, "-k"], env=wine_env)


SCENARIOS = {
    "link-and-receive": scenario_link_and_receive,
    "link-failures": scenario_link_failures,
    "windows": scenario_windows,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    for name in ("pc", "relay", "deck", "replay", "plugin", "drives", "pki", "shots", "fake-systemctl"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--wine", default="")
    parser.add_argument("--windows-bin", default="")
    arguments = parser.parse_args()

    reason = Browser.unavailable()
    if reason:
        print(reason)
        return SKIPPED
    os.makedirs(arguments.shots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="ferrolt-app-browser-")
    try:
        outcome = SCENARIOS[arguments.scenario](arguments, root)
        if outcome == SKIPPED:
            return SKIPPED
        print(f"{arguments.scenario}: passed; screenshots in {arguments.shots}")
        return 0
    except Exception as error:
        traceback.print_exc()
        for name in ("app.out", "relay.log"):
            path = os.path.join(root, name)
            if os.path.exists(path):
                print(f"--- {name} (last lines)")
                print("".join(open(path, errors="replace").readlines()[-40:]))
        print(f"FAILED: {error}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
