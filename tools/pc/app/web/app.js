// The app's page: first run and linking, the dashboard, the drives and one
// drive's view, all from the app's JSON API under /api/. Plain script, no
// framework and nothing inline, as the page's Content-Security-Policy asks.
"use strict";

(function () {
  // The characters of a Deck's link code: digits and capital letters without
  // I, L, O and U, 6 for the lookup and 12 for the secret.
  const CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const CODE_LENGTH = 18;
  const LOOKALIKES = { O: "the digit 0 (zero)", I: "the digit 1 (one)", L: "the digit 1 (one)" };
  const GAMES = { eut2: "Euro Truck Simulator 2", ats: "American Truck Simulator" };
  const GAME_SHORT = { eut2: "ETS2", ats: "ATS" };
  const PAGE_SIZE = 50;
  // The status asks the relay what waits, so it is read seldom; whether a
  // receive runs (one the schedule started, say) is local and read often.
  const STATUS_EVERY_MS = 30000;
  const RUNNING_EVERY_MS = 2000;
  const PROGRESS_EVERY_MS = 400;

  const $ = (id) => document.getElementById(id);
  const views = ["loading", "locked", "stopped", "first-run", "linked", "dashboard", "drive"];

  let status = null;
  let statusTimer = 0;
  let runningTimer = 0;
  let progressTimer = 0;
  let stopped = false;
  let drivesNext = null;
  let drivesLoading = false;
  let lastDay = null;
  let lastDayList = null;
  let drivesLoaded = false;
  let drivesScroll = 0;
  let shownDrive = null;
  // The first page of drives, asked for at start beside the status (which
  // waits for the relay), so that the list does not wait for the relay.
  let firstPage = null;

  // ---- Talking to the app ----------------------------------------------

  class ApiError extends Error {
    constructor(sentence, httpStatus) {
      super(sentence);
      this.httpStatus = httpStatus;
    }
  }

  // One request to the app; the answer's object when "ok", else an ApiError
  // whose message is the player's sentence.
  async function api(method, path, body) {
    const options = { method, credentials: "same-origin", headers: {} };
    if (method === "POST") {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body || {});
    }
    let response;
    try {
      response = await fetch(path, options);
    } catch (_) {
      throw new ApiError("Ferrolt does not answer any more. If you closed it, start it again.", 0);
    }
    let answer = null;
    try {
      answer = await response.json();
    } catch (_) {
      answer = null;
    }
    if (response.status === 403) {
      throw new ApiError("This page is not connected to Ferrolt any more. Start Ferrolt again to open it.", 403);
    }
    if (!answer || typeof answer !== "object") {
      throw new ApiError("Ferrolt gave an answer this page does not understand. Try again.", response.status);
    }
    if (answer.ok !== true) {
      throw new ApiError(answer.error || "That did not work, and Ferrolt did not say why.", response.status);
    }
    return answer;
  }

  // The launch secret arrives in the address's fragment; it is exchanged once
  // for the session cookie and then taken out of the address and history.
  async function startSession() {
    const secret = location.hash.length > 1 ? decodeURIComponent(location.hash.slice(1)) : "";
    if (!secret) return;
    history.replaceState(null, "", location.pathname + location.search);
    await api("POST", "/api/session", { secret });
  }

  // ---- Words and numbers ------------------------------------------------

  const numberFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const oneDecimal = new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const clockFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "long", day: "numeric", month: "long", year: "numeric" });
  const whenFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

  function plural(count, one, many) {
    return numberFormat.format(count) + " " + (count === 1 ? one : many);
  }

  function bytesText(bytes) {
    const value = Number(bytes) || 0;
    if (value < 1000) return plural(value, "byte", "bytes");
    const units = ["kB", "MB", "GB", "TB"];
    let scaled = value;
    let unit = -1;
    do {
      scaled /= 1000;
      unit += 1;
    } while (scaled >= 1000 && unit < units.length - 1);
    return (scaled < 10 ? oneDecimal.format(scaled) : numberFormat.format(scaled)) + " " + units[unit];
  }

  function distanceText(metres) {
    const km = (Number(metres) || 0) / 1000;
    return (km < 100 ? oneDecimal.format(km) : numberFormat.format(km)) + " km";
  }

  function durationText(seconds) {
    const minutes = Math.round((Number(seconds) || 0) / 60);
    if (minutes < 1) return "under a minute";
    if (minutes < 60) return minutes + " min";
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return rest === 0 ? hours + " h" : hours + " h " + rest + " min";
  }

  function moneyText(amount, currency) {
    try {
      return new Intl.NumberFormat(undefined, { style: "currency", currency: currency || "EUR", maximumFractionDigits: 0 }).format(amount || 0);
    } catch (_) {
      return numberFormat.format(amount || 0) + " " + (currency || "");
    }
  }

  function overLimitText(share) {
    if (share === null || share === undefined) return "no limits known";
    const percent = share * 100;
    if (percent === 0) return "never over the limit";
    return (percent < 10 ? oneDecimal.format(percent) : numberFormat.format(percent)) + " % over the limit";
  }

  function dayText(day) {
    const [year, month, date] = day.split("-").map(Number);
    const then = new Date(year, month - 1, date);
    const today = new Date();
    today.setHours(0, 0, 0, 0);
    const difference = Math.round((today - then) / 86400000);
    if (difference === 0) return "Today, " + dayFormat.format(then);
    if (difference === 1) return "Yesterday, " + dayFormat.format(then);
    return dayFormat.format(then);
  }

  function agoText(atMs) {
    const seconds = Math.max(0, (Date.now() - atMs) / 1000);
    if (seconds < 60) return "just now";
    if (seconds < 3600) return plural(Math.floor(seconds / 60), "minute", "minutes") + " ago";
    if (seconds < 86400) return plural(Math.floor(seconds / 3600), "hour", "hours") + " ago";
    return whenFormat.format(new Date(atMs));
  }

  // What a receive brought, as a sentence: pieces, bytes, photos, game logs.
  function receiveText(result) {
    if (!result.ok) return result.error || "The receive did not finish.";
    const applied = result.applied || 0;
    if (applied === 0 && !result.photos && !result.game_logs) return "Nothing new was waiting.";
    const parts = [plural(applied, "piece", "pieces") + " (" + bytesText(result.bytes) + ")"];
    if (result.photos) parts.push(plural(result.photos, "photo", "photos"));
    if (result.game_logs) parts.push(plural(result.game_logs, "game log", "game logs"));
    let text = "Received " + joinWords(parts) + ".";
    // The pieces refused: a list of them (seq and reason), or only their number.
    const refused = Array.isArray(result.refused) ? result.refused.length : Number(result.refused) || 0;
    if (refused) text += " " + plural(refused, "piece was", "pieces were") + " refused as damaged.";
    if (result.waiting) text += " " + plural(result.waiting, "piece still waits", "pieces still wait") + " at the relay.";
    return text;
  }

  function joinWords(parts) {
    if (parts.length <= 1) return parts.join("");
    return parts.slice(0, -1).join(", ") + " and " + parts[parts.length - 1];
  }

  // ---- Showing -----------------------------------------------------------

  function show(view) {
    for (const name of views) $("view-" + name).hidden = name !== view;
    $("top-actions").hidden = !(view === "dashboard" || view === "drive" || view === "linked" || view === "first-run");
    $("open-folder").hidden = !(view === "dashboard" || view === "drive");
  }

  function notice(text) {
    const element = $("page-notice");
    element.textContent = text || "";
    element.hidden = !text;
  }

  function setMessage(element, text, kind) {
    element.textContent = text || "";
    element.classList.toggle("error", kind === "error");
    element.classList.toggle("good", kind === "good");
  }

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  // Asks in a dialog; resolves true when the player confirms.
  function confirmWith(title, text, action) {
    const dialog = $("confirm");
    $("confirm-title").textContent = title;
    $("confirm-text").textContent = text;
    $("confirm-ok").textContent = action;
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
      dialog.returnValue = "";
      dialog.showModal();
    });
  }

  // ---- Status and the dashboard -----------------------------------------

  async function refreshStatus() {
    status = await api("GET", "/api/status");
    return status;
  }

  function showStatus() {
    if (!status) return;
    $("out-shown").textContent = status.out || "";
    $("out-dashboard").textContent = status.out || "";
    if (document.activeElement !== $("relay-input")) $("relay-input").value = status.relay || "";
    if (document.activeElement !== $("out-input") && !$("out-input").value) $("out-input").value = status.out || "";

    $("deck-text").textContent = status.linked
      ? "Linked to the Deck number " + status.device_id + "."
      : "No Deck is linked.";

    const last = status.last_receive;
    if (!last) {
      $("last-text").textContent = "Nothing was received yet.";
      $("last-detail").textContent = "";
    } else {
      $("last-text").textContent = receiveText(last);
      $("last-text").classList.toggle("error-text", !last.ok);
      $("last-detail").textContent = (last.ok ? "Finished " : "Tried ") + agoText(last.at_ms) + ".";
    }

    if (status.waiting) {
      const waiting = status.waiting;
      $("waiting-text").textContent = waiting.pieces
        ? plural(waiting.pieces, "piece waits", "pieces wait") + " to be received (" + bytesText(waiting.bytes) + ")" +
          // "photos" may be the photo switch (true/false) rather than a count.
          (typeof waiting.photos === "number" && waiting.photos > 0
            ? ", among them " + plural(waiting.photos, "photo", "photos") : "") + "."
        : "Nothing waits at the relay.";
    } else {
      $("waiting-text").textContent = status.relay_error || "Ferrolt could not ask the relay what waits.";
    }

    const schedule = status.schedule || { on: false, state: "" };
    $("schedule-switch").checked = !!schedule.on;
    $("schedule-state").textContent = scheduleText(schedule);
    const photos = status.photos;
    $("photos-switch").checked = photos === true;
    $("photos-switch").disabled = photos === null || photos === undefined;
    $("photos-state").textContent =
      photos === true ? "The Deck sends your screenshots with the drives."
        : photos === false ? "The Deck keeps your screenshots to itself."
          : "Ferrolt could not ask the relay whether screenshots are sent.";
  }

  // The app's own sentence for the schedule, else a plain one.
  function scheduleText(schedule) {
    if (schedule.state) return schedule.state;
    return schedule.on
      ? "Ferrolt fetches new drives every few minutes while you are logged in."
      : "Off: drives come only when you press “Receive now”.";
  }

  // Picks the view that fits the status; keeps the drive view when open.
  function route() {
    if (!status) return;
    if (!status.linked) {
      firstPage = null;  // asked before linking: no use after it
      stopProgress();
      $("first-run-title").textContent = status.first_run === false ? "Link a Deck" : "Welcome to Ferrolt";
      show("first-run");
      showStatus();
      showCodeHint();
      return;
    }
    if (!$("view-linked").hidden || shownDrive) return;
    openDashboard();
  }

  function openDashboard() {
    const fromLinking = !$("view-linked").hidden;
    shownDrive = null;
    show("dashboard");
    showStatus();
    // Straight after linking the Deck may have sent meanwhile: ask again.
    if (fromLinking) refreshStatus().then(showStatus, () => {});
    if (!drivesLoaded) loadDrives(true);
    else window.scrollTo(0, drivesScroll);
    if (status.receiving) followReceive();
  }

  function scheduleStatus() {
    clearTimeout(statusTimer);
    if (stopped) return;
    statusTimer = setTimeout(async () => {
      try {
        const wasLinked = status && status.linked;
        await refreshStatus();
        showStatus();
        if (status.receiving && !progressTimer) followReceive();
        if (wasLinked !== status.linked) route();
      } catch (error) {
        if (error.httpStatus === 403) return lockedOut(error.message);
        if (error.httpStatus === 0) notice(error.message);
      }
      scheduleStatus();
    }, STATUS_EVERY_MS);
  }

  // Notices a receive that started outside the page, while the dashboard shows.
  function watchRunning() {
    clearTimeout(runningTimer);
    if (stopped) return;
    runningTimer = setTimeout(async () => {
      if (!progressTimer && status && status.linked && !$("view-dashboard").hidden) {
        try {
          const answer = await api("GET", "/api/receive");
          if (answer.running && !progressTimer) followReceive();
        } catch (error) {
          if (error.httpStatus === 403) return lockedOut(error.message);
        }
      }
      watchRunning();
    }, RUNNING_EVERY_MS);
  }

  function lockedOut(text) {
    stopped = true;
    stopProgress();
    clearTimeout(statusTimer);
    clearTimeout(runningTimer);
    $("locked-text").textContent = text;
    show("locked");
  }

  // ---- First run: the folder, the relay, the code -----------------------

  // The code as typed: case and hyphens do not matter, spaces neither. The
  // hint names the first character that cannot be in a code.
  function checkCode(text) {
    const characters = [];
    for (const typed of text) {
      if (typed === "-" || typed === " ") continue;
      const c = typed.toUpperCase();
      if (!CODE_ALPHABET.includes(c) || c.length !== 1) {
        const named = /\p{L}/u.test(typed) ? "The letter " + c : "“" + typed + "”";
        const help = LOOKALIKES[c] ? ": it is probably " + LOOKALIKES[c] + "." : /\p{L}/u.test(typed)
          ? ". Compare the code with the one your Deck shows."
          : ". A code holds only digits, letters and hyphens.";
        return { ok: false, problem: named + " cannot be in a code" + help };
      }
      characters.push(c);
    }
    const code = characters.join("");
    if (code.length > CODE_LENGTH) {
      return { ok: false, problem: "That is longer than a code: a code has " + CODE_LENGTH + " characters, not counting hyphens." };
    }
    return { ok: code.length === CODE_LENGTH, code, count: code.length };
  }

  // The lookup, then the secret in groups of four, as the Deck shows it.
  function formattedCode(code) {
    return [code.slice(0, 6), code.slice(6, 10), code.slice(10, 14), code.slice(14)].join("-");
  }

  function showCodeHint() {
    const input = $("code");
    const hint = $("code-hint");
    const checked = checkCode(input.value);
    if (checked.problem) {
      hint.textContent = checked.problem;
      hint.classList.add("bad");
      input.setAttribute("aria-invalid", "true");
    } else {
      hint.classList.remove("bad");
      input.removeAttribute("aria-invalid");
      hint.textContent = checked.count === 0 ? "The code has 18 characters, like ABCDEF-GHJK-MNPQ-RSTV."
        : checked.ok ? "That looks like a whole code."
          : checked.count + " of " + CODE_LENGTH + " characters.";
    }
    return checked;
  }

  async function link(event) {
    event.preventDefault();
    const checked = showCodeHint();
    const message = $("link-message");
    if (!checked.ok) {
      setMessage(message, checked.problem || "The code has " + CODE_LENGTH + " characters: type all of them.", "error");
      $("code").focus();
      return;
    }
    const button = $("link-button");
    button.disabled = true;
    button.textContent = "Linking…";
    setMessage(message, "", null);
    try {
      await api("POST", "/api/link", { code: formattedCode(checked.code) });
      $("code").value = "";
      await refreshStatus();
      show("linked");
      $("to-dashboard").focus();
    } catch (error) {
      setMessage(message, error.message, "error");
      if (error.httpStatus === 403) lockedOut(error.message);
    } finally {
      button.disabled = false;
      button.textContent = "Link";
    }
  }

  async function saveSettings(event, member, input, messageElement, doneText) {
    event.preventDefault();
    const value = input.value.trim();
    if (!value) {
      setMessage(messageElement, "Type a " + (member === "out" ? "folder" : "relay address") + " first.", "error");
      return;
    }
    setMessage(messageElement, "Checking…", null);
    try {
      const answer = await api("POST", "/api/settings", { [member]: value });
      if (status) Object.assign(status, { out: answer.out, relay: answer.relay });
      input.value = answer[member] || value;
      showStatus();
      setMessage(messageElement, doneText, "good");
    } catch (error) {
      setMessage(messageElement, error.message, "error");
    }
  }

  // ---- Receiving -----------------------------------------------------------

  async function receiveNow() {
    const button = $("receive-now");
    button.disabled = true;
    setMessage($("receive-result"), "", null);
    try {
      await api("POST", "/api/receive", {});
      // Started now, or already running from the schedule: either way, follow it.
      followReceive();
    } catch (error) {
      button.disabled = false;
      setMessage($("receive-result"), error.message, "error");
    }
  }

  function followReceive() {
    stopProgress();
    $("receive-now").disabled = true;
    $("receive-progress").hidden = false;
    $("receive-progress-text").textContent = "Asking the relay what waits…";
    $("receive-bar").removeAttribute("value");
    const poll = async () => {
      let answer;
      try {
        answer = await api("GET", "/api/receive");
      } catch (error) {
        endReceive();
        setMessage($("receive-result"), error.message, "error");
        if (error.httpStatus === 403) lockedOut(error.message);
        return;
      }
      if (answer.running) {
        showProgress(answer);
        progressTimer = setTimeout(poll, PROGRESS_EVERY_MS);
        return;
      }
      endReceive();
      if (answer.result) {
        setMessage($("receive-result"), receiveText(answer.result), answer.result.ok ? "good" : "error");
      }
      try {
        await refreshStatus();
        showStatus();
      } catch (_) { /* the next status poll says what is wrong */ }
      loadDrives(true);
    };
    progressTimer = setTimeout(poll, 0);
  }

  function showProgress(answer) {
    const total = answer.total || 0;
    const done = answer.done || 0;
    const bar = $("receive-bar");
    if (total > 0) {
      bar.max = total;
      bar.value = done;
      $("receive-progress-text").textContent =
        "Receiving: " + numberFormat.format(done) + " of " + plural(total, "piece", "pieces") + ", " + bytesText(answer.bytes) + " so far.";
    } else {
      bar.removeAttribute("value");
      $("receive-progress-text").textContent = "Asking the relay what waits…";
    }
  }

  function endReceive() {
    stopProgress();
    $("receive-progress").hidden = true;
    $("receive-now").disabled = false;
  }

  function stopProgress() {
    clearTimeout(progressTimer);
    progressTimer = 0;
  }

  async function toggle(switchElement, path, member) {
    const wanted = switchElement.checked;
    switchElement.disabled = true;
    setMessage($("switch-message"), "", null);
    try {
      const answer = await api("POST", path, { on: wanted });
      if (member === "schedule") status.schedule = { on: answer.on, state: answer.state };
      else status.photos = answer.photos;
    } catch (error) {
      setMessage($("switch-message"), error.message, "error");
    }
    switchElement.disabled = false;
    showStatus();
  }

  // ---- The drives ----------------------------------------------------------

  // Loads the list in steps of PAGE_SIZE, newest first; `fresh` starts over.
  async function loadDrives(fresh) {
    if (drivesLoading) return;
    drivesLoading = true;
    const list = $("drive-list");
    try {
      let answer;
      if (fresh && firstPage) {
        answer = await firstPage;
      } else {
        const query = "/api/drives?limit=" + PAGE_SIZE + (!fresh && drivesNext ? "&before=" + encodeURIComponent(drivesNext) : "");
        answer = await api("GET", query);
      }
      firstPage = null;
      setMessage($("drives-message"), "", null);
      if (fresh) {
        list.replaceChildren();
        lastDay = null;
        lastDayList = null;
      }
      appendDrives(answer.drives || []);
      // For the benchmark: the frame that first shows the list, from navigation.
      if (!drivesLoaded) requestAnimationFrame(() => performance.mark("ferrolt:drives-shown"));
      drivesNext = answer.next || null;
      drivesLoaded = true;
      $("drives-empty").hidden = list.childElementCount > 0;
      $("drives-more").hidden = !drivesNext;
    } catch (error) {
      firstPage = null;
      setMessage($("drives-message"), error.message, "error");
    } finally {
      drivesLoading = false;
    }
  }

  function appendDrives(drives) {
    const fragment = document.createDocumentFragment();
    for (const drive of drives) {
      if (drive.day !== lastDay) {
        const day = element("section", "day");
        day.setAttribute("aria-label", dayText(drive.day));
        day.dataset.day = drive.day;
        day.append(element("h3", null, dayText(drive.day)));
        lastDayList = element("ol");
        day.append(lastDayList);
        fragment.append(day);
        lastDay = drive.day;
      }
      const item = element("li");
      item.append(driveRow(drive));
      lastDayList.append(item);
    }
    $("drive-list").append(fragment);
  }

  function cell(value, label, warn) {
    const made = element("span", "figure-cell" + (warn ? " warn" : ""));
    made.append(element("small", null, label), document.createTextNode(value));
    return made;
  }

  function driveRow(drive) {
    const row = element("button", "drive-row");
    row.type = "button";
    row.dataset.id = drive.id;
    const start = clockFormat.format(new Date(drive.start_ms));
    const harsh = drive.harsh_events || 0;
    row.setAttribute("aria-label", GAMES[drive.game] + ", " + start + ", " + distanceText(drive.distance_m) + ", " +
      durationText(drive.driving_s) + " driving, " + overLimitText(drive.over_limit_share) + ", " +
      plural(harsh, "harsh event", "harsh events") + ", income " + moneyText(drive.income, drive.currency));
    row.append(element("span", "time", start));
    const game = element("span", "game");
    game.append(element("span", "game-badge " + drive.game, GAME_SHORT[drive.game] || drive.game), document.createTextNode(GAMES[drive.game] || drive.game));
    row.append(game);
    row.append(cell(distanceText(drive.distance_m), "Distance"));
    row.append(cell(durationText(drive.driving_s), "Driving"));
    const share = drive.over_limit_share;
    row.append(cell(share === null || share === undefined ? "—" : overLimitText(share).replace(" over the limit", "").replace("never", "0 %"),
      "Over the limit", share > 0.05));
    row.append(cell(harsh === 0 ? "none" : numberFormat.format(harsh), "Harsh events", harsh > 0));
    row.append(cell(moneyText(drive.income, drive.currency), "Income"));
    row.addEventListener("click", () => openDrive(drive));
    return row;
  }

  // Loads the next step when the end of the list comes into sight.
  function watchListEnd() {
    if (!("IntersectionObserver" in window)) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting) && drivesNext && !$("view-dashboard").hidden) loadDrives(false);
    }, { rootMargin: "600px" });
    observer.observe($("drives-more"));
  }

  // ---- One drive -----------------------------------------------------------

  // The server's SVG, parsed by the HTML parser as it would be inline in a
  // page (the renderer writes it for report.html, without a namespace) and
  // taken into the page. Parsing into a separate document runs nothing; any
  // script or handler is dropped all the same, and the CSP forbids them too.
  function takeSvg(container, text, nothing) {
    container.replaceChildren();
    const parsed = new DOMParser().parseFromString(text || "", "text/html");
    const root = parsed.body.querySelector("svg");
    if (!root) {
      // Nothing to draw: the renderer's own sentence, if it gave one, else ours.
      container.append(element("p", "none", parsed.body.textContent.trim() || nothing));
      return null;
    }
    for (const unwanted of Array.from(root.querySelectorAll("script, foreignObject, style"))) unwanted.remove();
    for (const node of [root, ...root.querySelectorAll("*")]) {
      for (const attribute of Array.from(node.attributes)) {
        if (/^on/i.test(attribute.name) || attribute.name === "style" || /href$/i.test(attribute.name)) {
          node.removeAttribute(attribute.name);
        }
      }
    }
    const taken = document.importNode(root, true);
    container.append(taken);
    return taken;
  }

  function eventDot(kind) {
    const k = String(kind || "");
    const marker = /brake/.test(k) ? "mk-brake" : /accel/.test(k) ? "mk-accel" : /refuel/.test(k) ? "mk-refuel"
      : /deliver/.test(k) ? "mk-delivery" : /fine/.test(k) ? "mk-fine" : /job/.test(k) ? "mk-job" : "";
    return element("span", "dot " + marker);
  }

  async function openDrive(drive, fromHistory) {
    performance.mark("ferrolt:drive-open");
    drivesScroll = window.scrollY;
    shownDrive = drive.id;
    if (!fromHistory) history.pushState({ drive: drive.id }, "", location.pathname);
    show("drive");
    window.scrollTo(0, 0);
    $("drive-title").textContent = (GAMES[drive.game] || "A drive") + (drive.start_ms ? ", " + clockFormat.format(new Date(drive.start_ms)) : "");
    $("drive-subtitle").textContent = drive.day ? dayText(drive.day) : "";
    $("drive-figures").replaceChildren();
    $("drive-map").replaceChildren(element("p", "muted", "Drawing the route…"));
    $("drive-chart").replaceChildren();
    $("drive-events").replaceChildren();
    $("drive-map-count").textContent = "";
    $("drive-events-empty").hidden = true;
    setMessage($("drive-message"), "", null);
    let answer;
    try {
      answer = await api("GET", "/api/drives/" + encodeURIComponent(drive.id));
    } catch (error) {
      if (shownDrive !== drive.id) return;
      $("drive-map").replaceChildren();
      setMessage($("drive-message"), error.message, "error");
      return;
    }
    if (shownDrive !== drive.id) return;
    showDrive(answer);
  }

  function figure(label, value) {
    const group = element("div");
    group.append(element("dt", null, label), element("dd", null, value));
    return group;
  }

  function showDrive(answer) {
    const drive = answer.drive || {};
    $("drive-title").textContent = (GAMES[drive.game] || "A drive") + ", " + clockFormat.format(new Date(drive.start_ms));
    $("drive-subtitle").textContent = dayText(drive.day);
    $("drive-figures").replaceChildren(
      figure("Distance", distanceText(drive.distance_m)),
      figure("Driving time", durationText(drive.driving_s)),
      figure("Over the limit", overLimitText(drive.over_limit_share)),
      figure("Harsh events", drive.harsh_events ? numberFormat.format(drive.harsh_events) : "none"),
      figure("Income", moneyText(drive.income, drive.currency)));

    const map = takeSvg($("drive-map"), answer.map_svg, "No positions were recorded on this drive, so there is no map.");
    $("drive-legend").hidden = !map;
    // Drawn events are the map's elements of class "event-marker".
    const drawn = map ? map.querySelectorAll(".event-marker").length : 0;
    $("drive-map").dataset.drawnEvents = String(drawn);
    $("drive-map-count").textContent = drawn ? plural(drawn, "event is", "events are") + " marked on the map; point at one to read it." : "";
    takeSvg($("drive-chart"), answer.chart_svg, "Too few speeds were recorded on this drive for a chart.");

    const events = answer.events || [];
    const list = $("drive-events");
    const fragment = document.createDocumentFragment();
    for (const event of events) {
      const item = element("li");
      item.dataset.kind = event.kind || "";
      const at = new Date(event.at_ms);
      const time = element("time", null, clockFormat.format(at));
      time.dateTime = at.toISOString();
      const text = element("span");
      text.append(eventDot(event.kind), document.createTextNode(event.text || ""));
      item.append(time, text);
      fragment.append(item);
    }
    list.replaceChildren(fragment);
    $("drive-events-empty").hidden = events.length > 0;
    $("view-drive").dataset.loaded = drive.id || "";
    // For the benchmark: from the click to the frame that shows the view.
    requestAnimationFrame(() => performance.measure("ferrolt:drive-view", "ferrolt:drive-open"));
  }

  function backToDrives() {
    if (history.state && history.state.drive) history.back();
    else openDashboard();
  }

  // ---- Folder, unlink, quit -------------------------------------------------

  async function openFolder() {
    try {
      await api("POST", "/api/open-folder", {});
      notice("The folder with your drives is opening on your desktop.");
      setTimeout(() => notice(""), 5000);
    } catch (error) {
      notice(error.message);
    }
  }

  async function unlink() {
    const sure = await confirmWith("Unlink this Deck?",
      "Ferrolt forgets the link on this PC and stops receiving from this Deck. Your drives stay in their folder, and you can link this Deck or another one again at any time.",
      "Unlink");
    if (!sure) return;
    try {
      await api("POST", "/api/unlink", {});
      drivesLoaded = false;
      await refreshStatus();
      notice("This PC is no longer linked. Your drives are still in their folder.");
      route();
    } catch (error) {
      notice(error.message);
    }
  }

  async function quit() {
    const sure = await confirmWith("Quit Ferrolt?",
      "Ferrolt stops on this PC. " + (status && status.schedule && status.schedule.on
        ? "Automatic receiving goes on without it." : "Nothing is received until you start it again."),
      "Quit");
    if (!sure) return;
    try {
      await api("POST", "/api/quit", {});
    } catch (_) { /* it may close before it answers */ }
    stopped = true;
    stopProgress();
    clearTimeout(statusTimer);
    clearTimeout(runningTimer);
    notice("");
    show("stopped");
  }

  // ---- Start ---------------------------------------------------------------

  function wire() {
    $("code").addEventListener("input", () => {
      showCodeHint();
      setMessage($("link-message"), "", null);
    });
    $("link-form").addEventListener("submit", link);
    $("out-form").addEventListener("submit", (event) =>
      saveSettings(event, "out", $("out-input"), $("out-message"), "Your drives will go to this folder."));
    $("relay-form").addEventListener("submit", (event) =>
      saveSettings(event, "relay", $("relay-input"), $("relay-message"), "Ferrolt uses this relay from now on."));
    $("to-dashboard").addEventListener("click", openDashboard);
    $("receive-now").addEventListener("click", receiveNow);
    $("schedule-switch").addEventListener("change", () => toggle($("schedule-switch"), "/api/schedule", "schedule"));
    $("photos-switch").addEventListener("change", () => toggle($("photos-switch"), "/api/photos", "photos"));
    $("more-button").addEventListener("click", () => loadDrives(false));
    $("back").addEventListener("click", backToDrives);
    $("open-folder").addEventListener("click", openFolder);
    $("unlink").addEventListener("click", unlink);
    $("quit").addEventListener("click", quit);
    window.addEventListener("popstate", () => {
      if (stopped || !status || !status.linked) return;
      if (history.state && history.state.drive) {
        openDrive({ id: history.state.drive }, true);
      } else {
        openDashboard();
      }
    });
    watchListEnd();
  }

  // Exchanges a secret in the address, if any, reads the status and shows
  // what fits; at start, and again when an address with a secret is opened
  // in a page already showing (only its fragment changes then).
  async function begin() {
    try {
      await startSession();
      firstPage = api("GET", "/api/drives?limit=" + PAGE_SIZE);
      firstPage.catch(() => {});
      await refreshStatus();
    } catch (error) {
      if (error.httpStatus === 403 || error.httpStatus === 0) return lockedOut(error.message);
      $("locked-text").textContent = error.message;
      show("locked");
      return;
    }
    stopped = false;
    history.replaceState(null, "", location.pathname);
    route();
    scheduleStatus();
    watchRunning();
  }

  function start() {
    wire();
    window.addEventListener("hashchange", () => {
      if (location.hash.length > 1) begin();
    });
    begin();
  }

  document.addEventListener("DOMContentLoaded", start);
})();
