#!/usr/bin/env python3
"""The Windows installer under Wine, as the profile "Jörg", without admin.

scripts/package-pc-windows makes the MSI of this tree's ferrolt-pc.exe, and
scripts/pc-windows-msi an older one (0.0.1, of the unstripped program). The
older one installs per user into %LOCALAPPDATA%\\Programs\\Ferrolt with the
Start menu entry "Ferrolt" (ferrolt-pc.exe app) and an entry under installed
apps; what the entry runs serves the app's page, and the installed program
makes its key and sets up the scheduled receive. The newer MSI then replaces
it in place (one entry, the newer program), the older one is refused over
it, and uninstalling takes away the program, the entry and the task
"Ferrolt receive" while the data folder and the received drives stay, byte
for byte.

    msi_test.py --wine W --wineserver S --source DIR --build DIR

Exits 77 (skipped) with the reason when Wine, wixl or ferrolt-pc.exe is
missing.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

SKIP = 77
USER = "J\u00f6rg"
TASK = "Ferrolt receive"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


class Wine:
    def __init__(self, wine, wineserver, root):
        self.wine = wine
        self.wineserver = wineserver
        self.root = root
        self.prefix = os.path.join(root, "prefix")
        home = os.path.join(root, "home")
        os.makedirs(home)
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        # The menu builder would write Linux menu entries into HOME: off, and
        # HOME is the test's own all the same.
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", HOME=home, USER=USER,
                        LOGNAME=USER, WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=")

    def run(self, *args):
        """A Windows program's exit status and output. Output goes through a
        file: the prefix's background processes would hold a pipe open."""
        out_path = os.path.join(self.root, "wine.out")
        with open(out_path, "wb") as out:
            status = subprocess.run(["timeout", "-k", "5", "150", self.wine, *args],
                                    stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                    stdin=subprocess.DEVNULL).returncode
        with open(out_path, "rb") as out:
            return status, out.read().decode("utf-8", "replace")

    def start(self, *args):
        """A Windows program left running, its output going to a file."""
        out_path = os.path.join(self.root, "started.out")
        with open(out_path, "wb") as out:
            process = subprocess.Popen([self.wine, *args], stdout=out, stderr=subprocess.STDOUT,
                                       env=self.env, stdin=subprocess.DEVNULL)
        return process, out_path

    def msiexec(self, *args):
        return self.run("msiexec", *args, "/qn")

    def stop(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, check=False)

    def user_folder(self, *parts):
        return os.path.join(self.prefix, "drive_c", "users", USER, *parts)

    def installed_apps(self):
        """DisplayName -> DisplayVersion of the entries under installed apps,
        for the user and for the machine (Wine keeps a per-user MSI's there)."""
        apps = []
        for root in ("HKCU", "HKLM"):
            status, text = self.run("reg", "query", root + "\\" + UNINSTALL_KEY, "/s")
            entry = {}
            for line in text.splitlines() + ["HKEY_END"]:
                if line.startswith("HKEY_"):
                    if entry.get("DisplayName"):
                        apps.append((entry["DisplayName"], entry.get("DisplayVersion", "")))
                    entry = {}
                    continue
                fields = line.strip().split(None, 2)
                if len(fields) == 3 and fields[1].startswith("REG_"):
                    entry[fields[0]] = fields[2]
        return [version for name, version in apps if name == "Ferrolt"]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def shortcut_fields(path):
    """The target and the strings of a shell link (.lnk): its LinkInfo's
    local path and its StringData (description, working folder, arguments)."""
    data = open(path, "rb").read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    offset = 0x4C
    fields = {}
    if flags & 0x1:  # a target ID list
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    if flags & 0x2:  # LinkInfo, with the target's local path
        size, _, _, _, base = struct.unpack_from("<IIIII", data, offset)
        end = data.index(b"\0", offset + base)
        fields["target"] = data[offset + base:end].decode("cp1252")
        offset += size
    unicode_strings = bool(flags & 0x80)
    for bit, name in ((0x4, "description"), (0x8, "relative_path"), (0x10, "working_folder"),
                      (0x20, "arguments"), (0x40, "icon")):
        if not flags & bit:
            continue
        count = struct.unpack_from("<H", data, offset)[0]
        offset += 2
        width = 2 if unicode_strings else 1
        raw = data[offset:offset + count * width]
        # Wine counts the string's closing NUL too.
        fields[name] = raw.decode("utf-16-le" if unicode_strings else "cp1252").rstrip("\0")
        offset += count * width
    return fields


def snapshot(folder):
    """Every file under the folder with its bytes."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, folder)] = file.read()
    return files


def main():
    parser = argparse.ArgumentParser()
    for option in ("--wine", "--wineserver", "--source", "--build"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    exe = os.path.join(args.build, "windows", "bin", "ferrolt-pc.exe")
    for missing, reason in ((not args.wine or not os.path.exists(args.wine), "Wine is not installed"),
                            (not shutil.which("wixl"), "wixl (Debian's wixl) is not installed"),
                            (not os.path.exists(exe), "ferrolt-pc.exe was not built")):
        if missing:
            print("skipped: " + reason)
            return SKIP

    root = tempfile.mkdtemp(prefix="ferrolt-msi-")
    wine = Wine(args.wine, args.wineserver, root)
    try:
        return run_cases(args, exe, root, wine)
    finally:
        wine.stop()
        shutil.rmtree(root, ignore_errors=True)


def run_cases(args, exe, root, wine):
    version = next(line.split("=", 1)[1].strip()
                   for line in open(os.path.join(args.build, "CMakeCache.txt"), encoding="utf-8")
                   if line.startswith("CMAKE_PROJECT_VERSION:STATIC="))
    dist = os.path.join(root, "dist")
    os.makedirs(dist)
    name = "ferrolt-pc-%s-windows-x86_64" % version
    packaged = subprocess.run([os.path.join(args.source, "scripts", "package-pc-windows"),
                               args.build, dist], capture_output=True, text=True)
    print(packaged.stdout + packaged.stderr, end="")
    newer_msi = os.path.join(dist, name + ".msi")
    if not check(packaged.returncode == 0 and os.path.exists(newer_msi), "package made no MSI"):
        return 1
    with zipfile.ZipFile(os.path.join(dist, name + ".zip")) as archive:
        shipped_exe = archive.read(name + "/ferrolt-pc.exe")
    older_msi = os.path.join(root, "ferrolt-pc-0.0.1.msi")
    made = subprocess.run([os.path.join(args.source, "scripts", "pc-windows-msi"), exe, "0.0.1",
                           older_msi], capture_output=True, text=True)
    if not check(made.returncode == 0, "the older MSI was not made: " + made.stderr):
        return 1

    program_folder = wine.user_folder("AppData", "Local", "Programs", "Ferrolt")
    program = os.path.join(program_folder, "ferrolt-pc.exe")
    program_windows = "C:\\users\\%s\\AppData\\Local\\Programs\\Ferrolt\\ferrolt-pc.exe" % USER
    shortcut = wine.user_folder("AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                                "Programs", "Ferrolt.lnk")
    data = wine.user_folder("AppData", "Local", "Ferrolt", "pc")
    definition = wine.user_folder("AppData", "Local", "Ferrolt", "schedule", "ferrolt-receive.xml")
    documents = wine.user_folder("Documents", "Ferrolt")
    task = os.path.join(wine.prefix, "drive_c", "windows", "system32", "tasks", TASK)

    # The older version, installed per user.
    status, out = wine.msiexec("/i", windows_path(older_msi))
    if not check(status == 0, "msiexec /i of the older MSI ended with %d: %s" % (status, out)):
        return 1
    check(os.path.exists(program), "no ferrolt-pc.exe in %LOCALAPPDATA%\\Programs\\Ferrolt")
    readme = os.path.join(program_folder, "README.txt")
    check(os.path.exists(readme) and b"\r\n" in open(readme, "rb").read(),
          "no README.txt with CRLF line ends beside the program")
    check(wine.installed_apps() == ["0.0.1"],
          "installed apps list %s, not Ferrolt 0.0.1" % wine.installed_apps())
    shortcut_ok = False
    if check(os.path.exists(shortcut), "no Start menu entry Ferrolt"):
        fields = shortcut_fields(shortcut)
        shortcut_ok = check(fields.get("target") == program_windows,
                            "the entry starts %s" % fields.get("target"))
        shortcut_ok &= check(fields.get("arguments") == "app",
                             "the entry's arguments are %r" % fields.get("arguments"))

    # What the Start menu entry runs serves the app's page (without a browser here).
    if shortcut_ok:
        process, out_path = wine.start(program_windows, "app", "--no-browser")
        try:
            deadline = time.monotonic() + 90  # a hang guard only: Wine starts slowly
            address = None
            while address is None and time.monotonic() < deadline and process.poll() is None:
                found = re.search(r"app listening (http://127\.0\.0\.1:\d+/)#",
                                  open(out_path, encoding="utf-8", errors="replace").read())
                address = found.group(1) if found else None
                time.sleep(0.2)
            if check(address, "the installed app did not start: %s" % open(out_path).read()):
                # Straight to loopback, whatever proxy the environment names.
                direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                with direct.open(address, timeout=30) as page:
                    check(page.status == 200 and page.headers.get_content_type() == "text/html",
                          "the installed app's page answered %d" % page.status)
        finally:
            process.kill()
            process.wait()

    # The installed program starts, makes its key and puts the receive on a schedule.
    status, out = wine.run(program_windows, "key")
    check(status == 0 and '"ok":true' in out, "the installed ferrolt-pc.exe key: %s" % out)
    os.makedirs(os.path.join(documents, "ets2-steam"))
    with open(os.path.join(documents, "ets2-steam", "FerroltETS2-20261218.jsonl"), "w") as drive:
        drive.write('{"t":1797000000000,"type":"gameplay","event":"job.delivered"}\n')
    with open(os.path.join(data, "link.json"), "w") as link:
        link.write('{"device_id":7,"pc_token":"kept"}\n')
    kept = {"data": snapshot(data), "documents": snapshot(documents)}
    check("key.json" in kept["data"], "no key.json in %LOCALAPPDATA%\\Ferrolt\\pc")

    # The Linux menu entry's flags point a Windows player to the installer.
    status, out = wine.run(program_windows, "app", "--install-launcher")
    check(status == 1 and "installer puts Ferrolt in the Start menu" in out,
          "app --install-launcher on Windows ended with %d: %s" % (status, out))

    def set_up_schedule():
        status, out = wine.run(program_windows, "setup", "C:\\users\\%s\\Documents\\Ferrolt" % USER,
                               "--relay", "https://127.0.0.1:9")
        check(status == 0 and os.path.exists(task), "setup did not register the task: %s" % out)

    set_up_schedule()

    # The newer version replaces the older one in place.
    status, out = wine.msiexec("/i", windows_path(newer_msi))
    check(status == 0, "msiexec /i of the newer MSI ended with %d: %s" % (status, out))
    check(wine.installed_apps() == [version],
          "after the upgrade installed apps list %s, not Ferrolt %s alone" %
          (wine.installed_apps(), version))
    check(os.path.exists(program) and open(program, "rb").read() == shipped_exe,
          "the upgrade did not put the newer ferrolt-pc.exe in place")
    check(os.path.exists(shortcut), "the upgrade lost the Start menu entry")
    # Windows Installer tells the older version's removal that it is an
    # upgrade, so the task stays; Wine's does not, so it is set up again here.
    if not os.path.exists(task):
        set_up_schedule()

    # An older version does not go over a newer one.
    status, out = wine.msiexec("/i", windows_path(older_msi))
    check(status != 0, "the older MSI installed over the newer one")
    check(wine.installed_apps() == [version], "after the refused downgrade installed apps list %s"
          % wine.installed_apps())

    # Uninstalling takes the program, the entry and the task, and keeps the rest.
    status, out = wine.msiexec("/x", windows_path(newer_msi))
    check(status == 0, "msiexec /x ended with %d: %s" % (status, out))
    check(not os.path.exists(program_folder), "the program's folder is still there")
    check(not os.path.exists(shortcut), "the Start menu entry is still there")
    check(not os.path.exists(task), "the task %s is still registered" % TASK)
    check(not os.path.exists(definition), "the task's definition is still there")
    check(wine.installed_apps() == [], "installed apps still list Ferrolt %s" % wine.installed_apps())
    check(snapshot(data) == kept["data"], "the data folder changed on uninstall")
    check(snapshot(documents) == kept["documents"], "the received drives changed on uninstall")

    if failures:
        print("%d failed" % len(failures))
        return 1
    print("ok: installed, started, upgraded in place and uninstalled; key, link and drives kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
