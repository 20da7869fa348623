// Ferrolt's panel in the Quick Access menu: link the Deck to the PC, see what
// the Deck tool sees, send now, switch photos, install the game plugin and
// unlink. Every action is one call to the backend (main.py), which runs the
// plugin's own ferrolt-deck and answers with its JSON object or a sentence.
import {
  ButtonItem,
  PanelSection,
  PanelSectionRow,
  Spinner,
  ToggleField,
  staticClasses,
} from "@decky/ui";
import {
  addEventListener,
  callable,
  definePlugin,
  removeEventListener,
  useQuickAccessVisible,
} from "@decky/api";
import { useCallback, useEffect, useRef, useState } from "react";

type Failure = { ok: false; error: string };
type Answer<T> = ({ ok: true } & T) | Failure;

interface Installation {
  game: string;
  version: string;
  folder: string;
  installed: boolean;
  current: boolean;
}

interface Status {
  linked: boolean;
  pairing: { code: string; expires_ms: number } | null;
  plugins: Installation[];
  games_found: number;
  game_running: boolean;
  last_upload_ms: number | null;
  last_error: string | null;
  waiting_bytes: number;
  photos_off: boolean;
  photos_waiting: number;
}

const statusCall = callable<[], Answer<Status>>("status");
const pairStartCall = callable<[], Answer<{ code: string }>>("pair_start");
const pairPollCall = callable<[], Answer<{ linked: boolean }>>("pair_poll");
// The last sync run's answer with the pieces of every run added up.
type SyncAnswer = { ok: true; more: boolean; sent_total: number } | (Failure & { sent_total?: number });
const syncNowCall = callable<[], SyncAnswer>("sync_now");
const setPhotosCall = callable<[boolean], Answer<{ photos_off: boolean }>>("set_photos");
const installCall = callable<[], Answer<{ written: number }>>("install_plugin");
const unpairCall = callable<[], Answer<object>>("unpair");

// A call that cannot reach the backend still answers with a sentence.
async function ask<A extends { ok: boolean }>(call: () => Promise<A>): Promise<A | Failure> {
  try {
    const answer = await call();
    if (answer && typeof answer === "object" && typeof answer.ok === "boolean") return answer;
    return { ok: false, error: "The panel got no answer it can read from its backend." };
  } catch (error) {
    return { ok: false, error: `The panel could not reach its backend (${String(error)}). Reload Decky and try again.` };
  }
}

const POLL_INTERVAL_MS = 3000;

const gameNames: Record<string, string> = {
  eut2: "Euro Truck Simulator 2",
  ats: "American Truck Simulator",
};

function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return plural(bytes, "byte", "bytes");
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

function agoText(ms: number, now: number): string {
  const minutes = Math.floor(Math.max(0, now - ms) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${plural(minutes, "minute", "minutes")} ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `${plural(hours, "hour", "hours")} ago`;
  return `${plural(Math.floor(hours / 24), "day", "days")} ago`;
}

function installationText(install: Installation): string {
  const name = gameNames[install.game] ?? install.game;
  const build = install.version === "proton" ? "Proton" : "Linux";
  const state = !install.installed ? "plugin not installed" : install.current ? "plugin current" : "plugin out of date";
  return `${name} (${build}): ${state}`;
}

// A line of text in the panel, marked for the tests and for reading aloud.
function Line(props: { id: string; text: string; role?: string }) {
  return (
    <PanelSectionRow>
      <div id={props.id} role={props.role} style={{ padding: "4px 0", whiteSpace: "normal", overflowWrap: "anywhere" }}>
        {props.text}
      </div>
    </PanelSectionRow>
  );
}

function Busy(props: { id: string; text: string }) {
  return (
    <PanelSectionRow>
      <div id={props.id} style={{ display: "flex", alignItems: "center", gap: "8px", padding: "4px 0" }}>
        <Spinner style={{ width: "20px", height: "20px" }} />
        <span>{props.text}</span>
      </div>
    </PanelSectionRow>
  );
}

type LinkStep =
  | { kind: "none" }
  | { kind: "starting" }
  | { kind: "waiting"; code: string }
  | { kind: "linked" }
  | { kind: "failed"; error: string };

// A loader too old to tell whether the menu is open counts as always open:
// the status is then read when the panel mounts.
const menuVisible: () => boolean = typeof useQuickAccessVisible === "function" ? useQuickAccessVisible : () => true;

function Content() {
  const visible = menuVisible();
  const [status, setStatus] = useState<Status | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [link, setLink] = useState<LinkStep>({ kind: "none" });
  const [syncing, setSyncing] = useState(false);
  const [syncSent, setSyncSent] = useState(0);
  const [syncResult, setSyncResult] = useState<string | null>(null);
  const [photosError, setPhotosError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [installResult, setInstallResult] = useState<string | null>(null);
  const [confirmUnlink, setConfirmUnlink] = useState(false);
  const [unlinkError, setUnlinkError] = useState<string | null>(null);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    const answer = await ask(statusCall);
    if (!mounted.current) return;
    if (answer.ok) {
      setStatus(answer);
      setStatusError(null);
      // A code started elsewhere (or before the menu closed) is still shown;
      // a link made elsewhere (the ferrolt command) ends the wait.
      if (answer.pairing && !answer.linked) {
        setLink((step) => (step.kind === "none" ? { kind: "waiting", code: answer.pairing!.code } : step));
      } else if (answer.linked) {
        setLink((step) => (step.kind === "waiting" || step.kind === "starting" ? { kind: "linked" } : step));
      }
    } else {
      setStatusError(answer.error);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The status is read again each time the Quick Access menu opens.
  useEffect(() => {
    if (visible) void refresh();
  }, [visible, refresh]);

  useEffect(() => {
    const listener = addEventListener<[number]>("sync_progress", (sent) => setSyncSent(sent));
    return () => removeEventListener("sync_progress", listener);
  }, []);

  // While a code waits, ask every few seconds whether the PC took it.
  useEffect(() => {
    if (link.kind !== "waiting" || !visible) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      const answer = await ask(pairPollCall);
      if (stopped || !mounted.current) return;
      if (!answer.ok) {
        setLink({ kind: "failed", error: answer.error });
      } else if (answer.linked) {
        setLink({ kind: "linked" });
        void refresh();
      } else {
        timer = setTimeout(poll, POLL_INTERVAL_MS);
      }
    };
    timer = setTimeout(poll, POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [link, visible, refresh]);

  const startLink = async () => {
    setLink({ kind: "starting" });
    const answer = await ask(pairStartCall);
    if (!mounted.current) return;
    setLink(answer.ok ? { kind: "waiting", code: answer.code } : { kind: "failed", error: answer.error });
  };

  const syncNow = async () => {
    setSyncing(true);
    setSyncSent(0);
    setSyncResult(null);
    const answer = await ask(syncNowCall);
    if (!mounted.current) return;
    setSyncing(false);
    const sent = ("sent_total" in answer ? answer.sent_total : 0) ?? 0;
    if (answer.ok) {
      setSyncSent(sent);
      setSyncResult(
        sent === 0
          ? "Nothing new to send: your PC has everything."
          : `Sent ${plural(sent, "piece", "pieces")}.` +
              (answer.more ? " More waits; the timer sends it next." : " Everything is on its way to your PC."),
      );
    } else {
      setSyncResult(sent > 0 ? `Sent ${plural(sent, "piece", "pieces")}, then: ${answer.error}` : answer.error);
    }
    void refresh();
  };

  const setPhotos = async (on: boolean) => {
    setPhotosError(null);
    const answer = await ask(() => setPhotosCall(on));
    if (!mounted.current) return;
    if (!answer.ok) setPhotosError(answer.error);
    void refresh();
  };

  const installPlugin = async () => {
    setInstalling(true);
    setInstallResult(null);
    const answer = await ask(installCall);
    if (!mounted.current) return;
    setInstalling(false);
    if (answer.ok) {
      setInstallResult(
        answer.written > 0
          ? `Installed the plugin into your games (${plural(answer.written, "file", "files")} written).`
          : "The plugin in your games is current.",
      );
    } else {
      // The tool's refusal (a game runs) is its own sentence.
      setInstallResult(`Not installed: ${answer.error}`);
    }
    void refresh();
  };

  const unlink = async () => {
    setConfirmUnlink(false);
    setUnlinkError(null);
    const answer = await ask(unpairCall);
    if (!mounted.current) return;
    if (answer.ok) {
      setLink({ kind: "none" });
      setSyncResult(null);
    } else {
      setUnlinkError(answer.error);
    }
    void refresh();
  };

  if (!status) {
    return (
      <PanelSection title="Ferrolt">
        {statusError ? <Line id="ferrolt-status-error" role="alert" text={statusError} /> : <Busy id="ferrolt-loading" text="Reading the status…" />}
        {statusError && (
          <PanelSectionRow>
            <ButtonItem layout="below" onClick={() => void refresh()}>
              Try again
            </ButtonItem>
          </PanelSectionRow>
        )}
      </PanelSection>
    );
  }

  const now = Date.now();
  const linked = status.linked;
  let lastSync = status.last_upload_ms === null ? "Nothing sent yet." : `Last sent ${agoText(status.last_upload_ms, now)}.`;
  if (status.last_error) lastSync += ` The last try failed: ${status.last_error}`;
  else if (status.last_upload_ms !== null) lastSync += " It went well.";

  return (
    <>
      {(!linked || link.kind === "linked") && (
        <PanelSection title="Link to your PC">
          {link.kind === "none" && (
            <>
              <Line id="ferrolt-link-intro" text="This Deck is not linked to your PC yet." />
              <PanelSectionRow>
                <ButtonItem layout="below" onClick={() => void startLink()}>
                  Link this Deck to your PC
                </ButtonItem>
              </PanelSectionRow>
            </>
          )}
          {link.kind === "starting" && <Busy id="ferrolt-link-starting" text="Getting a code…" />}
          {link.kind === "waiting" && (
            <>
              <PanelSectionRow>
                <div
                  id="ferrolt-code"
                  style={{ fontSize: "21px", fontWeight: "bold", fontFamily: "monospace", padding: "8px 0", textAlign: "center", overflowWrap: "anywhere" }}
                >
                  {link.code}
                </div>
              </PanelSectionRow>
              <Line id="ferrolt-code-hint" text="Type this code into Ferrolt on your PC" />
              <Busy id="ferrolt-link-waiting" text="Waiting for your PC…" />
            </>
          )}
          {link.kind === "linked" && <Line id="ferrolt-linked" role="status" text="Linked" />}
          {link.kind === "failed" && (
            <>
              <Line id="ferrolt-link-error" role="alert" text={link.error} />
              <PanelSectionRow>
                <ButtonItem layout="below" onClick={() => void startLink()}>
                  Get a new code
                </ButtonItem>
              </PanelSectionRow>
            </>
          )}
        </PanelSection>
      )}

      <PanelSection title="Status">
        {statusError && <Line id="ferrolt-status-error" role="alert" text={statusError} />}
        <Line id="ferrolt-link-state" text={linked ? "Linked to your PC." : "Not linked to a PC."} />
        <Line
          id="ferrolt-games"
          text={
            status.games_found === 0
              ? "Found no installation of Euro Truck Simulator 2 or American Truck Simulator."
              : `Found ${plural(status.games_found, "game installation", "game installations")}.`
          }
        />
        {status.plugins.map((install, index) => (
          <Line key={install.folder + install.version} id={`ferrolt-game-${index}`} text={installationText(install)} />
        ))}
        {status.game_running && <Line id="ferrolt-game-running" text="A game is running." />}
        <Line id="ferrolt-last-sync" text={lastSync} />
        <Line
          id="ferrolt-waiting"
          text={`Waiting to be sent: ${sizeText(status.waiting_bytes)} of trip records, ${plural(status.photos_waiting, "photo", "photos")}.`}
        />
      </PanelSection>

      <PanelSection title="Send">
        <PanelSectionRow>
          <ButtonItem layout="below" disabled={!linked || syncing} onClick={() => void syncNow()}>
            Sync now
          </ButtonItem>
        </PanelSectionRow>
        {syncing && <Busy id="ferrolt-sync-progress" text={`Sending… ${plural(syncSent, "piece", "pieces")} sent`} />}
        {!syncing && syncResult && <Line id="ferrolt-sync-result" role="status" text={syncResult} />}
        <PanelSectionRow>
          <ToggleField
            label="Send screenshots"
            description={status.photos_off ? "Screenshots stay on the Deck." : "Screenshots go to your PC too."}
            checked={!status.photos_off}
            onChange={(on: boolean) => void setPhotos(on)}
          />
        </PanelSectionRow>
        {photosError && <Line id="ferrolt-photos-error" role="alert" text={photosError} />}
      </PanelSection>

      <PanelSection title="Game plugin">
        <PanelSectionRow>
          <ButtonItem layout="below" disabled={installing} onClick={() => void installPlugin()}>
            Install or update the game plugin
          </ButtonItem>
        </PanelSectionRow>
        {installing && <Busy id="ferrolt-installing" text="Installing…" />}
        {installResult && <Line id="ferrolt-install-result" role="status" text={installResult} />}
      </PanelSection>

      {linked && (
        <PanelSection title="Unlink">
          {!confirmUnlink ? (
            <PanelSectionRow>
              <ButtonItem layout="below" onClick={() => setConfirmUnlink(true)}>
                Unlink this Deck
              </ButtonItem>
            </PanelSectionRow>
          ) : (
            <>
              <Line
                id="ferrolt-unlink-question"
                text="Unlink this Deck? It stops sending to your PC until you link it again."
              />
              <PanelSectionRow>
                <ButtonItem layout="below" onClick={() => void unlink()}>
                  Yes, unlink
                </ButtonItem>
              </PanelSectionRow>
              <PanelSectionRow>
                <ButtonItem layout="below" onClick={() => setConfirmUnlink(false)}>
                  Keep the link
                </ButtonItem>
              </PanelSectionRow>
            </>
          )}
          {unlinkError && <Line id="ferrolt-unlink-error" role="alert" text={unlinkError} />}
        </PanelSection>
      )}
    </>
  );
}

function Icon() {
  // A truck's outline, drawn here so the plugin needs no icon package.
  return (
    <svg width="1em" height="1em" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      <path d="M2 5h12v9h1V8h4l3 4v4h-2a2 2 0 0 1-4 0H9a2 2 0 0 1-4 0H2V5zm15 5v3h4l-2-3h-2zM7 15.5a.5.5 0 1 0 0 1 .5.5 0 0 0 0-1zm11 0a.5.5 0 1 0 0 1 .5.5 0 0 0 0-1z" />
    </svg>
  );
}

export default definePlugin(() => ({
  name: "Ferrolt",
  titleView: <div className={staticClasses.Title}>Ferrolt</div>,
  content: <Content />,
  icon: <Icon />,
}));
