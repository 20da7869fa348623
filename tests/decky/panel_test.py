#!/usr/bin/env python3
"""The Decky panel as a player meets it: the built dist/index.js from the
plugin zip in headless Chromium, on a test page with React from npm as the
loader's globals, stand-ins for the @decky/ui components, and the loader's
API bridged to main.py in this process, which runs the real test build of
ferrolt-deck against ferrolt-relay-testnet on loopback. The link flow with
the PC's ferrolt-pc, an expired code, "Sync now" with its progress, the
status read again when the menu opens, photos, the game plugin with a game
running, and unlinking after a confirmation. Screenshots go to SCREENSHOTS.

    panel_test.py BUILD_DIR ZIP NODE_MODULES SCREENSHOTS
"""

import asyncio
import json
import os
import subprocess
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
import decky_fixture  # noqa: E402
import webdriver  # noqa: E402

SKIP = 77


def main():
    build, zip_path, node_modules, screenshots = (os.path.abspath(argument) for argument in sys.argv[1:5])
    reason = webdriver.Browser.unavailable()
    if reason:
        print(f"SKIP: {reason}")
        return SKIP
    os.makedirs(screenshots, exist_ok=True)
    with decky_fixture.Relay(build) as relay, decky_fixture.PluginFixture(build, relay) as fixture, \
            decky_fixture.PanelServer(fixture, zip_path, node_modules) as server, \
            webdriver.Browser(width=360, height=900) as browser:
        run_panel(fixture, server, browser, screenshots)
    print("all checks passed")
    return 0


def run_panel(fixture, server, browser, screenshots):
    shot_number = [0]

    def shot(name):
        shot_number[0] += 1
        browser.screenshot(os.path.join(screenshots, f"{shot_number[0]:02d}-{name}.png"))

    def text(css):
        found = browser.find_all(css)
        return found[0].text if found else None

    def wait_text(css, wanted, what=None):
        # Generous: only a guard against a hang, on a loaded machine.
        return browser.wait_for(lambda: (text(css) or "").find(wanted) >= 0 and text(css), timeout=120,
                                what=what or f"{css} to say {wanted!r} (it says {text(css)!r})")

    def close_menu():
        browser.execute("window.setQuickAccessVisible(false)")
        browser.wait_for(lambda: browser.execute("return window.panelSawVisible") is False, timeout=120,
                         what="the panel to see the menu closed")

    def button(label):
        def find():
            for element in browser.find_all("button"):
                if element.text == label:
                    return element
            return None
        return browser.wait_for(find, timeout=120, what=f"the button {label!r}")

    logs = fixture.write_event_logs(45)
    fixture.write_screenshot()

    browser.get(server.url)
    browser.wait_for(lambda: browser.execute("return window.pluginName || window.pluginError"), timeout=120,
                     what="the plugin to load")
    assert browser.execute("return window.pluginError") is None, browser.execute("return window.pluginError")
    assert browser.execute("return window.connectedAs") == {"version": 2, "name": "Ferrolt"}
    wait_text("#ferrolt-link-state", "Not linked to a PC.")
    wait_text("#ferrolt-games", "Found 1 game installation.")
    wait_text("#ferrolt-game-0", "Euro Truck Simulator 2 (Linux): plugin not installed")
    wait_text("#ferrolt-waiting", "1 photo")
    assert text(".qam-title") == "Ferrolt"
    shot("not-linked")

    # Linking: the code in large letters with a spinner, until the PC answers.
    button("Link this Deck to your PC").click()
    code = wait_text("#ferrolt-code", "-")
    assert text("#ferrolt-code-hint") == "Type this code into Ferrolt on your PC"
    assert browser.find_all("#ferrolt-link-waiting .qam-spinner")
    size = browser.execute("return parseFloat(getComputedStyle(document.getElementById('ferrolt-code')).fontSize)")
    assert size >= 20, size
    shot("code")

    # The code expires before the PC takes it: the panel offers a new one.
    # The menu closes meanwhile, and the state is aged under the backend's
    # lock, so that no poll of the tool writes its own copy back over it.
    close_menu()

    async def age_the_code():
        async with fixture.plugin._call_lock():
            state_path = os.path.join(fixture.data, "state.json")
            with open(state_path) as file:
                state = json.load(file)
            state["pairing"]["created_ms"] -= 11 * 60 * 1000
            with open(state_path, "w") as file:
                json.dump(state, file)

    server.run(age_the_code())
    browser.execute("window.setQuickAccessVisible(true)")
    wait_text("#ferrolt-link-error", "The code expired. Start the link again.")
    shot("code-expired")
    button("Get a new code").click()
    new_code = browser.wait_for(lambda: (text("#ferrolt-code") or "") not in ("", code) and text("#ferrolt-code"),
                                timeout=120, what="a new code")
    answer = fixture.pc("link", new_code)
    assert answer["ok"] is True, answer
    wait_text("#ferrolt-linked", "Linked")
    wait_text("#ferrolt-link-state", "Linked to your PC.")
    shot("linked")

    # "Sync now": the progress shows while sync runs again; the backend holds
    # after the first run until the test has seen it on the page.
    release = threading.Event()

    def hold_after_first_run(event, *arguments):
        if event == "sync_progress" and arguments[0] == 40:
            return asyncio.get_running_loop().run_in_executor(None, release.wait, 120)
        return None

    fixture.decky.listener = hold_after_first_run
    button("Sync now").click()
    wait_text("#ferrolt-sync-progress", "Sending… 40 pieces sent")
    assert button("Sync now").dom_property("disabled") is True
    shot("sync-progress")
    release.set()
    wait_text("#ferrolt-sync-result", "Sent 46 pieces. Everything is on its way to your PC.")
    wait_text("#ferrolt-waiting", "Waiting to be sent: 0 bytes of trip records, 0 photos.")
    wait_text("#ferrolt-last-sync", "It went well.")
    assert text("#ferrolt-last-sync").startswith("Last sent "), text("#ferrolt-last-sync")
    shot("synced")
    received = os.path.join(fixture.work, "received")
    answer = fixture.pc("receive", received)
    assert answer["applied"] == 46, answer
    for path in logs:
        with open(path, "rb") as deck_file, open(os.path.join(received, "native", os.path.basename(path)), "rb") as pc_file:
            assert deck_file.read() == pc_file.read(), path

    # The status is read again when the menu opens.
    close_menu()
    with open(logs[0], "a") as file:
        file.write(decky_fixture.event_log_lines("more", 1))
    calls = len(server.calls)
    browser.execute("window.setQuickAccessVisible(true)")
    wait_text("#ferrolt-waiting", "Waiting to be sent: ")
    browser.wait_for(lambda: "bytes of trip records, 0 photos" in text("#ferrolt-waiting") and
                     not text("#ferrolt-waiting").startswith("Waiting to be sent: 0 bytes"),
                     timeout=120, what="the new log line in the status")
    assert "status" in server.calls[calls:], server.calls[calls:]

    # Photos off and on.
    switch = browser.find(".qam-toggle input")
    assert switch.dom_property("checked") is True
    switch.click()
    browser.wait_for(lambda: not browser.find(".qam-toggle input").dom_property("checked"), timeout=120, what="photos off")
    wait_text(".qam-toggle .qam-description", "Screenshots stay on the Deck.")
    assert server.run(fixture.plugin.status(fixture.plugin))["photos_off"] is True
    shot("photos-off")
    browser.find(".qam-toggle input").click()
    wait_text(".qam-toggle .qam-description", "Screenshots go to your PC too.")

    # The game plugin: refused while a game runs, then installed.
    game = subprocess.Popen(["bash", "-c", "sleep 120; exit 0", "eurotrucks2"], start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        button("Install or update the game plugin").click()
        wait_text("#ferrolt-install-result",
                  "Not installed: Close the game first: the plugin is put in place while it is closed.")
        wait_text("#ferrolt-game-running", "A game is running.")
        shot("install-refused")
    finally:
        os.killpg(game.pid, 9)
        game.wait()
    button("Install or update the game plugin").click()
    wait_text("#ferrolt-install-result", "Installed the plugin into your games (1 file written).")
    wait_text("#ferrolt-game-0", "Euro Truck Simulator 2 (Linux): plugin current")
    shot("installed")

    # Unlinking asks first; keeping the link changes nothing.
    button("Unlink this Deck").click()
    wait_text("#ferrolt-unlink-question", "Unlink this Deck?")
    shot("unlink-question")
    calls = len(server.calls)
    button("Keep the link").click()
    button("Unlink this Deck")
    assert "unpair" not in server.calls[calls:]
    assert server.run(fixture.plugin.status(fixture.plugin))["linked"] is True
    button("Unlink this Deck").click()
    button("Yes, unlink").click()
    wait_text("#ferrolt-link-state", "Not linked to a PC.")
    button("Link this Deck to your PC")
    assert server.run(fixture.plugin.status(fixture.plugin))["linked"] is False
    shot("unlinked")
    assert browser.execute("return window.toasts.length") == 0


if __name__ == "__main__":
    sys.exit(main())
