#!/usr/bin/env python3
"""The Linux menu entry of the app, through the built ferrolt-pc on fixture homes.

`ferrolt-pc app --install-launcher`, run from folders whose names hold the
characters a desktop entry must quote or escape, writes
<data>/applications/ferrolt.desktop and the icon in every hicolor size
($XDG_DATA_HOME when absolute, else ~/.local/share). The entry passes
desktop-file-validate, and started by GLib's launcher (gio launch, with a
stand-in at the program's path that records its arguments) it runs exactly
`<program> app` with the options given, paths made absolute.
`--remove-launcher` takes the files away and leaves the rest. Bad input is
refused with a sentence and writes nothing.

    launcher_test.py --pc FERROLT_PC --icons PNG_FOLDER --svg SVG
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def run(program, args, home, data_home=None, cwd=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8"}
    if data_home is not None:
        env["XDG_DATA_HOME"] = data_home
    return subprocess.run([program, *args], capture_output=True, env=env, cwd=cwd or home,
                          timeout=60)


def files_under(folder):
    found = set()
    for parent, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(parent, name), folder))
    return found


def launcher_files():
    files = {"applications/ferrolt.desktop", "icons/hicolor/scalable/apps/ferrolt.svg"}
    files.update("icons/hicolor/%dx%d/apps/ferrolt.png" % (size, size) for size in SIZES)
    return files


def entry_values(text):
    values = {}
    for line in text.splitlines()[1:]:
        if "=" in line:
            key, value = line.split("=", 1)
            values[key] = value
    return values


def exec_words(value):
    """The Exec value read as the desktop entry standard says: the string
    escapes, then quoted arguments with their backslash escapes, then %%."""
    unescaped, i = "", 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            unescaped += escapes[value[i + 1]]
            i += 2
        else:
            unescaped += value[i]
            i += 1
    words, word, quoted, started, i = [], "", False, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted:
            if c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
                word += unescaped[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                word += c
        elif c == '"':
            quoted = started = True
        elif c == " ":
            if started:
                words.append(word)
            word, started = "", False
        else:
            assert c not in "\"'\\><~|&;$*?#()`", "unquoted reserved character in " + value
            word += c
            started = True
        i += 1
    assert not quoted, "an open quote in " + value
    if started:
        words.append(word)
    return [w.replace("%%", "%") for w in words]


def png_size(path):
    data = open(path, "rb").read(24)
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


def launched_words(entry, program, home):
    """Starts the entry with GLib's launcher, a stand-in at the program's
    path recording what it was given; the words, or None without gio."""
    if not shutil.which("gio"):
        return None
    record = os.path.join(home, "launched")
    shutil.move(program, program + ".real")
    try:
        with open(program, "w") as stand_in:
            stand_in.write('#!/bin/sh\nfor a in "$0" "$@"; do printf "%%s\\0" "$a"; done >"%s.part"\n'
                           'mv "%s.part" "%s"\n' % (record, record, record))
        os.chmod(program, 0o755)
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        subprocess.run(["gio", "launch", entry], env=env, timeout=30, capture_output=True)
        deadline = time.monotonic() + 30  # a hang guard only
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not os.path.exists(record):
            return []
        words = open(record, "rb").read().decode().split("\0")[:-1]
        os.unlink(record)
        return words
    finally:
        shutil.move(program + ".real", program)


def install_from_folder(pc, icons, svg, folder_name):
    """Installs from a copy of the program in a folder of that name."""
    home = tempfile.mkdtemp(prefix="ferrolt-launcher-")
    try:
        folder = os.path.join(home, folder_name)
        os.makedirs(folder)
        program = os.path.join(folder, "ferrolt-pc")
        shutil.copy(pc, program)
        result = run(program, ["app", "--data", "ferrolt data", "--relay", "https://relay.example:8443",
                               "--install-launcher"], home)
        out = result.stdout.decode()
        label = repr(folder_name)
        if not check(result.returncode == 0, "%s: install ended with %d: %s" %
                     (label, result.returncode, result.stderr.decode())):
            return
        check("applications menu" in out and "{" not in out, "%s: install said %r" % (label, out))
        data_home = os.path.join(home, ".local", "share")
        check(files_under(data_home) == launcher_files(),
              "%s: the files are %s" % (label, sorted(files_under(data_home))))
        for size in SIZES:
            path = os.path.join(data_home, "icons/hicolor/%dx%d/apps/ferrolt.png" % (size, size))
            check(png_size(path) == (size, size), "%s: the %d px icon is %s" % (label, size, png_size(path)))
            check(open(path, "rb").read() == open(os.path.join(icons, "%d.png" % size), "rb").read(),
                  "%s: the %d px icon is not the build's" % (label, size))
        check(open(os.path.join(data_home, "icons/hicolor/scalable/apps/ferrolt.svg"), "rb").read() ==
              open(svg, "rb").read(), "%s: the scalable icon is not the SVG" % label)

        entry = os.path.join(data_home, "applications", "ferrolt.desktop")
        text = open(entry, encoding="utf-8").read()
        values = entry_values(text)
        check(text.startswith("[Desktop Entry]\n"), "%s: no [Desktop Entry] group" % label)
        for key, value in (("Type", "Application"), ("Name", "Ferrolt"), ("Icon", "ferrolt"),
                           ("Terminal", "false")):
            check(values.get(key) == value, "%s: %s=%s" % (label, key, values.get(key)))
        expected = [program, "app", "--data", os.path.join(home, "ferrolt data"), "--relay",
                    "https://relay.example:8443"]
        check(exec_words(values.get("Exec", "")) == expected,
              "%s: Exec=%s reads as %s" % (label, values.get("Exec"), exec_words(values.get("Exec", ""))))
        if shutil.which("desktop-file-validate"):
            valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            check(valid.returncode == 0 and not valid.stdout.strip(),
                  "%s: desktop-file-validate: %s" % (label, valid.stdout + valid.stderr))
        launched = launched_words(entry, program, home)
        if launched is not None:
            check(launched == expected, "%s: gio launch started %s" % (label, launched))

        # Removing takes the launcher's files and nothing else.
        neighbour = os.path.join(data_home, "applications", "other.desktop")
        open(neighbour, "w").write("[Desktop Entry]\nType=Application\nName=Other\nExec=true\n")
        removed = run(program, ["app", "--remove-launcher"], home)
        check(removed.returncode == 0 and "no longer" in removed.stdout.decode(),
              "%s: remove: %s %s" % (label, removed.stdout, removed.stderr))
        check(files_under(data_home) == {"applications/other.desktop"},
              "%s: after remove %s" % (label, sorted(files_under(data_home))))
        again = run(program, ["app", "--remove-launcher"], home)
        check(again.returncode == 0 and "nothing to remove" in again.stdout.decode(),
              "%s: a second remove said %s" % (label, again.stdout))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def data_home_choice(pc):
    """XDG_DATA_HOME when absolute; a relative one is ignored."""
    for data_home, expected in (("/ABS", "xdg"), ("relative/share", "home"), ("", "home")):
        home = tempfile.mkdtemp(prefix="ferrolt-launcher-")
        try:
            xdg = os.path.join(home, "xdg") if data_home == "/ABS" else data_home
            result = run(pc, ["app", "--install-launcher"], home, data_home=xdg)
            check(result.returncode == 0, "XDG_DATA_HOME=%r: %s" % (data_home, result.stderr))
            place = os.path.join(home, "xdg") if expected == "xdg" else os.path.join(home, ".local/share")
            check(os.path.exists(os.path.join(place, "applications/ferrolt.desktop")),
                  "XDG_DATA_HOME=%r: the entry is not under %s" % (data_home, place))
            check(not os.path.exists(os.path.join(home, "relative")),
                  "XDG_DATA_HOME=%r: a relative data folder was used" % data_home)
        finally:
            shutil.rmtree(home, ignore_errors=True)


def refusals(pc):
    """Each refused with a sentence, exit status as given, nothing written."""
    cases = (
        (["app", "--install-launcher", "--no-such", "x"], 2, "is not one of them", None),
        (["app", "--install-launcher", "--data"], 2, "is not one of them", None),
        (["app", "--install-launcher", "--remove-launcher"], 2, "cannot go together", None),
        (["app", "--remove-launcher", "--data", "d"], 2, "no other options", None),
        (["app", "--install-launcher"], 1, "control character", "line\nbreak"),
        (["app", "--install-launcher"], 1, "holds a '%'", "100%"),
    )
    for args, status, sentence, folder_name in cases:
        home = tempfile.mkdtemp(prefix="ferrolt-launcher-")
        try:
            program = pc
            if folder_name:
                os.makedirs(os.path.join(home, folder_name))
                program = os.path.join(home, folder_name, "ferrolt-pc")
                shutil.copy(pc, program)
            result = run(program, args, home)
            err = result.stderr.decode()
            label = "%s from %r" % (" ".join(args), folder_name)
            check(result.returncode == status, "%s ended with %d" % (label, result.returncode))
            check(sentence in err and "{" not in err, "%s said %r" % (label, err))
            check(not os.path.exists(os.path.join(home, ".local")), "%s wrote files" % label)
        finally:
            shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--pc", "--icons", "--svg"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    args.pc = os.path.abspath(args.pc)
    # Folder names with what a desktop entry quotes or escapes, and plain.
    for folder_name in ("bin", "Ferrolt PC", "J\u00f6rg's \"games\" $HOME `x` \\ ~ & (1) #;*?<>|"):
        install_from_folder(args.pc, args.icons, args.svg, folder_name)
    data_home_choice(args.pc)
    refusals(args.pc)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("ok: the menu entry installs, starts as written and goes away again")
    return 0


if __name__ == "__main__":
    sys.exit(main())
