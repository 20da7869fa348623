#!/usr/bin/env python3
"""The app's page in headless Chromium on a year of drives:

  - the dashboard, from navigation until the frame that shows the drive list
    (the page's "ferrolt:drives-shown" mark), budget 500 ms;
  - one drive's view, from the click until the frame that shows its map,
    chart and events (the page's "ferrolt:drive-view" measure), budget 300 ms.

    browser_figures.py BUILD_DIR [--year DIR] [--loads N] [--drives N]

The year is 365 day files of a two-hour drive each, made from the replay
generator (bench/report/long_drive.sh replayed into the built plugin once,
then each day's copy moved to its own day and session); --year keeps or
reuses it. The app is linked to a Deck through the relay's test build, as a
player's would be. Prints one line per figure with p50, p95 and the budget.
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "app_browser"))
from webdriver import Browser  # noqa: E402
from app_browser_test import App, World  # noqa: E402

DAY_MS = 86400000


def make_year(build, folder, days=365, hours=2):
    """Day files in the received layout, one two-hour drive each, the newest today."""
    work = tempfile.mkdtemp(prefix="ferrolt-year-")
    try:
        timeline = subprocess.run([os.path.join(SOURCE, "bench", "report", "long_drive.sh"), str(hours)],
                                  capture_output=True, text=True, check=True).stdout
        with open(os.path.join(work, "long.drive"), "w") as out:
            out.write(timeline)
        subprocess.run([os.path.join(build, "tests", "plugin", "ferrolt-replay-drive"), os.path.join(work, "long.drive"),
                        os.path.join(build, "plugin", "FerroltETS2.so")], env=dict(os.environ, HOME=work),
                       capture_output=True, check=True)
        logs = os.path.join(work, ".local", "share", "Ferrolt", "logs")
        source = [name for name in os.listdir(logs) if name.endswith(".jsonl") and len(name) == 26][0]
        with open(os.path.join(logs, source)) as handle:
            lines = [json.loads(line) for line in handle]
        native = os.path.join(folder, "native")
        os.makedirs(native, exist_ok=True)
        for day in range(days):
            shift = day * DAY_MS
            session = secrets.token_hex(16)
            first = lines[0]["t"] - shift
            name = "FerroltETS2-" + time.strftime("%Y%m%d", time.localtime(first / 1000)) + ".jsonl"
            with open(os.path.join(native, name), "w") as out:
                for record in lines:
                    moved = dict(record, t=record["t"] - shift)
                    if "session" in moved:
                        moved["session"] = session
                    out.write(json.dumps(moved, separators=(",", ":")) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def report(name, values, budget):
    p50, p95 = percentile(values, 0.5), percentile(values, 0.95)
    verdict = "within" if p95 <= budget else "OVER"
    print(f"{name}: p50 {p50:.0f} ms, p95 {p95:.0f} ms over {len(values)} runs; budget {budget} ms ({verdict})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--year", help="the year's output folder: made when missing, else reused")
    parser.add_argument("--loads", type=int, default=20)
    parser.add_argument("--drives", type=int, default=20)
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)

    root = tempfile.mkdtemp(prefix="ferrolt-bench-app-")
    year = arguments.year or os.path.join(root, "year")
    if not os.path.isdir(os.path.join(year, "native")):
        started = time.monotonic()
        make_year(build, year)
        print(f"made a year of drives in {year} ({time.monotonic() - started:.0f} s)")

    paths = argparse.Namespace(
        pc=os.path.join(build, "tools", "pc", "ferrolt-pc"), relay=os.path.join(build, "tools", "relay", "ferrolt-relay-testnet"),
        deck=os.path.join(build, "deck", "cli", "ferrolt-deck-testnet"), pki=os.path.join(build, "test-pki"))
    world = World(paths, root)
    world.start_relay()
    data = os.path.join(root, "pc-data")
    linked = subprocess.run([paths.pc, "link", world.pair_code(), "--data", data, "--relay", world.relay_url,
                             "--ca", world.ca], capture_output=True, text=True)
    if linked.returncode != 0:
        sys.exit("linking failed: " + linked.stdout + linked.stderr)
    # Rebuilding the index once is the first start's work, not the dashboard's.
    app = App([paths.pc, "app", "--no-browser", "--data", data, "--relay", world.relay_url, "--ca", world.ca,
               "--out", year], os.path.join(root, "app.out"))
    try:
        with Browser() as browser:
            browser.get(app.url)
            browser.wait_for(lambda: browser.find_all(".drive-row"), timeout=600, what="the first list")
            dashboard = []
            dashboard_api = []  # of which the app's answer to the first page
            status_api = []  # and its status, which asks the relay
            page_ready = []  # the page's files loaded and parsed
            for _ in range(arguments.loads):
                browser.get(app.base + "/")
                shown = browser.wait_for(lambda: browser.execute(
                    "const m = performance.getEntriesByName('ferrolt:drives-shown'); return m.length ? m[0].startTime : null"),
                    timeout=60, what="the drive list")
                dashboard.append(shown)
                page_ready.append(browser.execute(
                    "return performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd"))
                status_api.append(browser.execute(
                    "const r = performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/status'));"
                    "return r.length ? r[0].responseEnd - r[0].startTime : 0"))
                dashboard_api.append(browser.execute(
                    "const r = performance.getEntriesByType('resource').filter(e => e.name.includes('/api/drives?'));"
                    "return r.length ? r[0].responseEnd - r[0].startTime : 0"))
            rows = len(browser.find_all(".drive-row"))
            views = []
            view_api = []  # of which the app's answer with the drive
            for index in range(arguments.drives):
                # Spread over the first page and, once loaded, deeper ones.
                if index == arguments.drives // 2:
                    # As a player scrolls: the next step loads near the end.
                    browser.execute("window.scrollTo(0, document.documentElement.scrollHeight)")
                    browser.wait_for(lambda: len(browser.find_all(".drive-row")) > rows, what="older drives")
                    rows = len(browser.find_all(".drive-row"))
                row = browser.find_all(".drive-row")[(index * 7) % rows]
                drive_id = row.attribute("data-id")
                browser.execute("document.querySelector('.drive-row[data-id=\"' + arguments[0] + '\"]')"
                                ".scrollIntoView({block: 'center'})", drive_id)
                browser.execute("performance.clearMeasures('ferrolt:drive-view')")
                row.click()
                took = browser.wait_for(lambda: browser.execute(
                    "const m = performance.getEntriesByName('ferrolt:drive-view');"
                    "return m.length && document.getElementById('view-drive').dataset.loaded === arguments[0]"
                    " ? m[m.length - 1].duration : null", drive_id), timeout=60, what="the drive's view")
                views.append(took)
                view_api.append(browser.execute(
                    "const r = performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/drives/' +"
                    " encodeURIComponent(arguments[0]))); return r.length ? r[r.length - 1].responseEnd - r[r.length - 1].startTime : 0",
                    drive_id))
                browser.find("#back").click()
                browser.wait_for(lambda: browser.find("#view-dashboard").displayed, what="the list again")
            total = browser.execute("return document.querySelectorAll('.drive-row').length")
        print(f"a year of drives: {len(os.listdir(os.path.join(year, 'native')))} day files; {total} rows listed at the end")
        report("dashboard until the drive list shows", dashboard, 500)
        report("  of which the page's files loaded and parsed", page_ready, 500)
        report("  of which GET /api/drives (first page)", dashboard_api, 500)
        report("  beside GET /api/status (asks the relay)", status_api, 500)
        report("one drive's view", views, 300)
        report("  of which GET /api/drives/ID", view_api, 300)
    finally:
        app.stop()
        world.stop_relay()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
