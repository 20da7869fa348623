"""The Ferrolt panel's backend: runs the plugin's own ferrolt-deck for the
panel, one command at a time, and keeps the sync timer in place.

Every method returns the tool's one JSON object, or {"ok": false, "error":
SENTENCE} when the tool could not give one (it crashed, hung, printed
something else, or is missing). Only the standard library is used: the
loader bundles its own Python, which has lacked some modules in the past.
"""

import asyncio
import json
import logging
import os
import subprocess

import decky

logger = getattr(decky, "logger", None) or logging.getLogger("ferrolt")

# The loader's own library folder, which must not reach the tool.
_LOADER_LIBRARY_VARIABLE = "LD_LIBRARY_PATH"

SERVICE_NAME = "ferrolt-sync.service"
TIMER_NAME = "ferrolt-sync.timer"
# Written into our stable folder by _uninstall; the next _main of the same
# plugin (an update installs it again at once) deletes it.
REMOVAL_MARKER = "removal-pending"


def _user_home():
    return getattr(decky, "DECKY_USER_HOME", None) or os.path.expanduser("~")


def _plugin_dir():
    return getattr(decky, "DECKY_PLUGIN_DIR", None) or os.path.dirname(os.path.abspath(__file__))


def _ferrolt_home():
    return os.path.join(_user_home(), ".local", "share", "ferrolt")


def _data_dir():
    # The same data folder as the ferrolt wrapper and the timer.
    return os.path.join(_ferrolt_home(), "data")


def _stable_dir():
    # A copy of the tool that stays in place while the loader replaces the
    # plugin's folder on an update; the timer this backend sets up runs it.
    return os.path.join(_ferrolt_home(), "decky")


def _unit_dir():
    # The player's session is not ours to ask for XDG_CONFIG_HOME: the
    # loader's environment is not the desktop's. SteamOS leaves it unset.
    return os.path.join(_user_home(), ".config", "systemd", "user")


def child_environment():
    """The tool's environment: the loader's library folder removed, and the
    user session's bus supplied for systemctl --user."""
    environment = dict(os.environ)
    environment.pop(_LOADER_LIBRARY_VARIABLE, None)
    uid = os.getuid()
    runtime = environment.get("XDG_RUNTIME_DIR") or f"/run/user/{uid}"
    environment["XDG_RUNTIME_DIR"] = runtime
    environment.setdefault("DBUS_SESSION_BUS_ADDRESS", f"unix:path={runtime}/bus")
    environment["HOME"] = _user_home()
    return environment


def failure(sentence):
    return {"ok": False, "error": sentence}


def _read_answer(command, returncode, stdout, stderr):
    """The tool's result from its exit status and output."""
    text = stdout.decode("utf-8", "replace").strip()
    if stderr:
        logger.info("ferrolt-deck %s said on stderr: %s", command, stderr.decode("utf-8", "replace")[:2000])
    if returncode < 0:
        logger.error("ferrolt-deck %s was ended by signal %d; output %r", command, -returncode, text[:500])
        return failure(
            f"Ferrolt stopped unexpectedly (signal {-returncode}). Try again; "
            "if it keeps happening, reinstall the plugin."
        )
    answer = None
    if text and "\n" not in text:
        try:
            answer = json.loads(text)
        except ValueError:
            answer = None
    if isinstance(answer, dict) and isinstance(answer.get("ok"), bool):
        if answer["ok"] and returncode == 0:
            return answer
        if not answer["ok"] and isinstance(answer.get("error"), str) and answer["error"]:
            return answer
    logger.error("ferrolt-deck %s exited %d with output %r", command, returncode, text[:500])
    if returncode != 0:
        return failure(
            f"Ferrolt stopped with an error (exit status {returncode}) and gave no answer "
            "the panel can read. Try again; if it keeps happening, reinstall the plugin."
        )
    return failure("Ferrolt gave an answer the panel cannot read. Try again; if it keeps happening, reinstall the plugin.")


async def run_program(arguments, timeout):
    """Runs a program to its end; gives (returncode, stdout, stderr), or None
    after killing it when it takes longer than `timeout` seconds."""
    process = await asyncio.create_subprocess_exec(
        *arguments,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_environment(),
        start_new_session=True,
    )
    try:
        stdout, stderr = await asyncio.wait_for(process.communicate(), timeout)
    except asyncio.TimeoutError:
        # Its own session: whatever it started dies with it.
        try:
            os.killpg(process.pid, 9)
        except ProcessLookupError:
            pass
        await process.wait()
        return None
    return process.returncode, stdout, stderr


def _unit_quoted(value):
    """One argument of an ExecStart line, as setup-deck quotes it."""
    if any(ord(character) < 32 or ord(character) == 127 for character in value):
        raise ValueError(f"a folder name holds a control character: {value}")
    value = value.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%").replace("$", "$$")
    return f'"{value}"'


def _unit_program(value):
    """The program of an ExecStart line, as setup-deck writes it."""
    if any(character in value for character in "\"'\\") or any(ord(c) < 32 or ord(c) == 127 for c in value):
        raise ValueError(f"systemd cannot run a program from this folder: {value}")
    return '"' + value.replace("%", "%%") + '"'


def sync_units(program, data, plugin_files, home):
    """The text of the service and the timer, the same that setup-deck writes."""
    exec_start = (
        f"{_unit_program(program)} sync --data {_unit_quoted(data)}"
        f" --plugin-files {_unit_quoted(plugin_files)} --home {_unit_quoted(home)}"
    )
    service = (
        "[Unit]\n"
        "Description=Ferrolt: send new trips and screenshots to your PC\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "Nice=19\n"
        "IOSchedulingClass=idle\n"
        "CPUSchedulingPolicy=idle\n"
        f"ExecStart={exec_start}\n"
    )
    timer = (
        "[Unit]\n"
        "Description=Ferrolt: send new trips a few minutes after login and every 15 minutes\n"
        "\n"
        "[Timer]\n"
        "OnStartupSec=5min\n"
        "OnActiveSec=5min\n"
        "OnUnitActiveSec=15min\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n"
    )
    return service, timer


def _read_file(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return None


def _write_file(path, content, mode=0o644):
    """Replaces `path` atomically, so a running copy of a program is kept intact."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".ferrolt-tmp"
    with open(temporary, "wb") as file:
        file.write(content)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


def _plugin_builds(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("FerroltETS2.")) if os.path.isdir(folder) else []


class Plugin:
    # Seconds a command may take before it is stopped: a sync run sends up to
    # 40 pieces, each request with a 60-second limit of its own.
    tool_timeout_seconds = 180
    sync_timeout_seconds = 900
    # A sync_now runs sync at most this often (40 pieces each) before it
    # leaves the rest to the timer.
    max_sync_runs = 100
    # How long after _uninstall the loader has to install the plugin again
    # (an update) before the timer counts as removed by the player.
    removal_check_seconds = 120

    _lock = None
    _lock_loop = None
    # The detached removal check that _uninstall started, if any.
    _removal_check = None

    @classmethod
    def _call_lock(cls):
        loop = asyncio.get_running_loop()
        if cls._lock is None or cls._lock_loop is not loop:
            cls._lock = asyncio.Lock()
            cls._lock_loop = loop
        return cls._lock

    @classmethod
    def _tool(cls):
        return os.path.join(_plugin_dir(), "bin", "ferrolt-deck")

    @classmethod
    async def _run_tool(cls, command, timeout=None):
        """One ferrolt-deck command with the wrapper's folders; the caller holds the lock."""
        timeout = timeout or cls.tool_timeout_seconds
        tool = cls._tool()
        arguments = [tool, command, "--data", _data_dir(), "--plugin-files", os.path.dirname(tool), "--home", _user_home()]
        try:
            finished = await run_program(arguments, timeout)
        except (FileNotFoundError, PermissionError) as error:
            logger.error("cannot start %s: %s", tool, error)
            return failure("The Ferrolt program is missing from the plugin's folder. Reinstall the plugin.")
        except OSError as error:
            logger.error("cannot start %s: %s", tool, error)
            return failure(f"Ferrolt could not be started: {error.strerror or error}.")
        if finished is None:
            logger.error("ferrolt-deck %s took longer than %s s and was stopped", command, timeout)
            return failure(f"Ferrolt did not finish within {timeout} seconds, so it was stopped. Try again in a moment.")
        return _read_answer(command, *finished)

    @classmethod
    async def _one_command(cls, command):
        async with cls._call_lock():
            return await cls._run_tool(command)

    async def status(self):
        return await Plugin._one_command("status")

    async def pair_start(self):
        return await Plugin._one_command("pair-start")

    async def pair_poll(self):
        return await Plugin._one_command("pair-poll")

    async def install_plugin(self):
        return await Plugin._one_command("install")

    async def unpair(self):
        return await Plugin._one_command("unpair")

    async def set_photos(self, on):
        if not isinstance(on, bool):
            return failure("Photos can only be switched on or off.")
        return await Plugin._one_command("photos-on" if on else "photos-off")

    async def sync_now(self):
        """Runs sync until nothing more waits; the panel hears "sync_progress"
        (pieces sent so far) after each run. The answer is the last run's,
        with "sent_total" and "runs" added."""
        async with Plugin._call_lock():
            total = 0
            runs = 0
            answer = {"ok": True, "more": False, "sent": 0}
            while runs < Plugin.max_sync_runs:
                answer = await Plugin._run_tool("sync", Plugin.sync_timeout_seconds)
                runs += 1
                if not answer.get("ok"):
                    break
                sent = answer.get("sent")
                total += sent if isinstance(sent, int) and not isinstance(sent, bool) else 0
                await Plugin._emit("sync_progress", total)
                if answer.get("more") is not True:
                    break
            return dict(answer, sent_total=total, runs=runs)

    @staticmethod
    async def _emit(event, *arguments):
        emit = getattr(decky, "emit", None)
        if emit is None:
            return
        try:
            await emit(event, *arguments)
        except Exception as error:  # the panel may be closed
            logger.info("could not tell the panel %s: %s", event, error)

    # --- The timer ---------------------------------------------------------

    @classmethod
    def _our_program(cls):
        return os.path.join(_stable_dir(), "bin", "ferrolt-deck")

    @classmethod
    def _timer_is_ours(cls):
        service = _read_file(os.path.join(_unit_dir(), SERVICE_NAME))
        try:
            program = _unit_program(cls._our_program()).encode()
        except ValueError:
            return False
        return service is not None and b"ExecStart=" + program + b" " in service

    @classmethod
    def _refresh_stable_copy(cls):
        """Copies the plugin's tool and plugin builds into the stable folder
        where they differ; gives whether anything was written."""
        source_bin = os.path.dirname(cls._tool())
        wanted = [(cls._tool(), cls._our_program(), 0o755)]
        for name in _plugin_builds(source_bin):
            wanted.append((os.path.join(source_bin, name), os.path.join(_stable_dir(), "plugin-files", name), 0o644))
        wrote = False
        for source, target, mode in wanted:
            content = _read_file(source)
            if content is None:
                raise OSError(f"cannot read {source}")
            if _read_file(target) != content:
                _write_file(target, content, mode)
                wrote = True
        return wrote

    @classmethod
    async def _systemctl(cls, *arguments):
        try:
            finished = await run_program(["systemctl", "--user", *arguments], 60)
        except OSError as error:
            logger.info("systemctl --user %s: %s", " ".join(arguments), error)
            return False
        if finished is None or finished[0] != 0:
            logger.info("systemctl --user %s failed: %s", " ".join(arguments), finished and finished[2][:500])
            return False
        return True

    @classmethod
    async def _ensure_timer(cls):
        """Sets up the sync timer when there is none (Decky came before
        setup-deck); keeps our copy of the tool current when the timer is ours.
        A timer of setup-deck's is left as it is."""
        unit_dir = _unit_dir()
        timer_path = os.path.join(unit_dir, TIMER_NAME)
        service_path = os.path.join(unit_dir, SERVICE_NAME)
        if os.path.exists(timer_path) and not cls._timer_is_ours():
            return "kept"
        home = _user_home()
        service, timer = sync_units(
            cls._our_program(), _data_dir(), os.path.join(_stable_dir(), "plugin-files"), home
        )
        copied = cls._refresh_stable_copy()
        os.makedirs(_data_dir(), mode=0o700, exist_ok=True)
        changed = False
        for path, text in ((service_path, service), (timer_path, timer)):
            if _read_file(path) != text.encode():
                _write_file(path, text.encode())
                changed = True
        if changed:
            await cls._systemctl("daemon-reload")
            if await cls._systemctl("enable", "--now", TIMER_NAME):
                logger.info("started the sync timer %s", timer_path)
            else:
                logger.warning("wrote %s, but systemctl --user could not start it", timer_path)
            return "written"
        return "updated" if copied else "current"

    async def _main(self):
        marker = os.path.join(_stable_dir(), REMOVAL_MARKER)
        if os.path.exists(marker):
            # Installed again right after _uninstall: that was an update.
            os.remove(marker)
            logger.info("the plugin came back after an update; the timer stays")
        try:
            async with Plugin._call_lock():
                outcome = await Plugin._ensure_timer()
            logger.info("sync timer: %s", outcome)
        except (OSError, ValueError) as error:
            logger.error("could not set up the sync timer: %s", error)

    async def _unload(self):
        pass

    async def _uninstall(self):
        """The loader calls this on a removal and also on an update, which
        installs the plugin again right after. So the removal of our timer is
        only scheduled: a detached check waits removal_check_seconds and takes
        the timer away only if the plugin's folder is still gone and no new
        _main has withdrawn the marker. A timer of setup-deck's is never
        touched."""
        if not Plugin._timer_is_ours():
            return
        stable = _stable_dir()
        marker = os.path.join(stable, REMOVAL_MARKER)
        try:
            _write_file(marker, (_plugin_dir() + "\n").encode(), 0o600)
        except OSError as error:
            logger.error("could not schedule the timer's removal: %s", error)
            return
        # The check outlives this process (its own session) and uses nothing
        # of the plugin's folder, which the loader deletes meanwhile.
        script = r"""
sleep "$1"
[ -e "$2" ] || exit 0
[ -e "$3/main.py" ] && exit 0
systemctl --user disable --now "$6" >/dev/null 2>&1
systemctl --user stop "$7" >/dev/null 2>&1
rm -f -- "$4/$6" "$4/$7" "$4/timers.target.wants/$6"
systemctl --user daemon-reload >/dev/null 2>&1
rm -rf -- "$5/bin" "$5/plugin-files" "$2"
rmdir -- "$5" 2>/dev/null
exit 0
"""
        arguments = ["/bin/sh", "-c", script, "ferrolt-removal-check", str(Plugin.removal_check_seconds),
                     marker, _plugin_dir(), _unit_dir(), stable, TIMER_NAME, SERVICE_NAME]
        Plugin._removal_check = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=child_environment(), start_new_session=True,
                         close_fds=True)
        logger.info("the timer goes in %s s unless the plugin is installed again", Plugin.removal_check_seconds)
