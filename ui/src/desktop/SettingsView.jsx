import { For, Show, createSignal, onCleanup, onMount } from "solid-js";
import { originOf, lastSegment, placeLabel } from "./logic.js";
import { useDesktop } from "./context.js";
import { navigate } from "./router.js";
import { BackLink } from "./MovieDetailView.jsx";
import { CloseButton, Modal } from "./Modal.jsx";
import { copyText } from "./PhoneQrDialog.jsx";
import "./SettingsView.css";

const COPIED_MS = 1500;

function Switch(props) {
  return (
    <button
      type="button"
      class="switch"
      role="switch"
      aria-label={props.label}
      aria-checked={props.on ? "true" : "false"}
      onClick={props.onToggle}
    >
      <span class="knob" />
    </button>
  );
}

function Section(props) {
  return (
    <section class="settings-section">
      <h2 class="settings-title">{props.title}</h2>
      <p class="settings-desc">{props.desc}</p>
      <div class="settings-card">{props.children}</div>
    </section>
  );
}

function Row(props) {
  return (
    <div class="settings-row">
      <div class="settings-row-text">
        <div class="settings-row-title">{props.title}</div>
        <Show when={props.sub}>
          <div class="settings-row-sub">{props.sub}</div>
        </Show>
      </div>
      {props.children}
    </div>
  );
}

export function SettingsView() {
  const store = useDesktop();
  const src = store.source;
  const [copied, setCopied] = createSignal(false);
  const [busy, setBusy] = createSignal(null);
  const [notice, setNotice] = createSignal(null);
  const [pending, setPending] = createSignal(null);
  const [checking, setChecking] = createSignal(false);
  const [hwAccel, setHwAccel] = createSignal(true);
  const [autoLaunch, setAutoLaunchState] = createSignal(false);
  const [version, setVersion] = createSignal("1.0.0");
  let copiedTimer = null;
  onCleanup(() => copiedTimer && clearTimeout(copiedTimer));

  const readHw = () => src.getConfig("hw_accel").then((v) => setHwAccel(v !== "off"), () => {});
  const readAuto = () => src.isAutoLaunchEnabled().then((v) => setAutoLaunchState(v === true), () => {});
  onMount(() => {
    store.readServerUrl();
    readHw();
    readAuto();
    src.appVersion().then((v) => setVersion(typeof v === "string" && v ? v : "1.0.0"), () => setVersion("1.0.0"));
  });

  const toggleHw = async () => {
    try {
      await src.setConfig("hw_accel", hwAccel() ? "off" : "on");
    } catch {
      // The switch stays as it was.
    }
    await readHw();
  };
  const toggleAuto = async () => {
    try {
      await src.setAutoLaunch(!autoLaunch());
    } catch {
      // The switch stays as it was.
    }
    await readAuto();
  };

  const add = async () => {
    if (busy()) return;
    setNotice(null);
    try {
      const path = await src.pickFolder();
      if (!path) return;
      setBusy("add");
      const name = lastSegment(path);
      await store.addFolder(path, name || null);
      setNotice({ tone: "ok", text: `${name || "Folder"} was added and the library was refreshed.` });
    } catch {
      setNotice({ tone: "error", text: "That folder couldn't be added. Check its permissions and try again." });
    } finally {
      setBusy(null);
    }
  };

  const rescan = async () => {
    if (busy()) return;
    setBusy("rescan");
    setNotice(null);
    try {
      await store.runRefresh();
      setNotice({ tone: "ok", text: store.refreshNotice() ?? "All media folders were rescanned." });
    } catch {
      setNotice({ tone: "error", text: "The library couldn't be rescanned. Try again in a moment." });
    } finally {
      setBusy(null);
    }
  };

  const pendingPlace = () => store.places().find((p) => p.id === pending()) ?? null;
  const remove = async () => {
    const place = pendingPlace();
    if (!place || busy()) return;
    setBusy("remove");
    setNotice(null);
    try {
      await store.removeFolder(place.id);
      setNotice({ tone: "ok", text: `${place.name || "The folder"} was removed from Velmarin. Files on disk were not changed.` });
      setPending(null);
    } catch {
      setNotice({ tone: "error", text: "That folder couldn't be removed from Velmarin." });
    } finally {
      setBusy(null);
    }
  };

  const copy = async () => {
    try {
      await copyText(store.readServerUrl().then((url) => url ?? ""));
      setCopied(true);
      if (copiedTimer) clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      // Clipboard failures are passed over.
    }
  };

  const check = async () => {
    setChecking(true);
    try {
      await src.checkUpdate();
    } catch {
      // The backend reports through its own dialogs.
    } finally {
      setChecking(false);
    }
  };

  const count = (place) => store.movies().filter((m) => m.placeId === place.id).length;

  return (
    <>
      <main class="main settings">
        <BackLink to="/library">Back to library</BackLink>
        <h1 class="page-title">Settings</h1>
        <Section title="Media folders" desc="Velmarin only reads these folders — it never touches your files">
          <Show when={notice()}>
            <p class="notice" classList={{ error: notice().tone === "error" }} role={notice().tone === "error" ? "alert" : "status"} aria-live="polite">
              {notice().text}
            </p>
          </Show>
          <For each={store.places()}>
            {(place) => (
              <div class="settings-row place-row">
                <div class="settings-row-text">
                  <div class="settings-row-title">{placeLabel(place) || place.path}</div>
                  <div class="settings-row-sub mono">{place.path}</div>
                </div>
                <span class="place-count mono">{count(place)} videos</span>
                <button type="button" class="btn-quiet small" disabled={busy() != null} onClick={() => setPending(place.id)}>
                  Remove
                </button>
              </div>
            )}
          </For>
          <div class="settings-buttons">
            <button type="button" class="btn-quiet" disabled={busy() != null} onClick={add}>
              {busy() === "add" ? "Adding…" : "+ Add folder"}
            </button>
            <button type="button" class="btn-quiet" disabled={busy() != null || store.places().length === 0} onClick={rescan}>
              {busy() === "rescan" ? "Rescanning…" : "Rescan all folders"}
            </button>
          </div>
        </Section>
        <Section title="Playback" desc="Velmarin plays your files as they are whenever it can, at full quality">
          <Row title="Use the graphics card when converting" sub="Faster and quieter than using the processor">
            <Switch label="Use the graphics card when converting" on={hwAccel()} onToggle={toggleHw} />
          </Row>
        </Section>
        <Section title="Network" desc="Phones and TVs reach your library at this address">
          <Row title="Local network address" sub={<span class="mono">{store.serverUrl() ? originOf(store.serverUrl()) || store.serverUrl() : "Starting…"}</span>}>
            <button type="button" class="btn-quiet small" onClick={copy}>
              {copied() ? "Copied" : "Copy access link"}
            </button>
          </Row>
        </Section>
        <Section
          title="Startup"
          desc="Velmarin keeps running in the background — closing the window just tucks it away; your library and casting stay live"
        >
          <Row title="Launch at login" sub="Starts in the background when you log in, so phones and TVs can always connect">
            <Switch label="Launch at login" on={autoLaunch()} onToggle={toggleAuto} />
          </Row>
        </Section>
        <Section title="About" desc="No account. Your files never leave your Wi-Fi.">
          <Row title={`Velmarin ${version()}`} sub="Automatic in-app updates">
            <button type="button" class="btn-quiet small" disabled={checking()} onClick={check}>
              {checking() ? "Checking…" : "Check for updates"}
            </button>
          </Row>
          <Row title="Open-source notices" sub="FFmpeg sidecar and bundled software licenses">
            <button type="button" class="btn-quiet small" onClick={() => navigate("/notices")}>
              View notices
            </button>
          </Row>
        </Section>
      </main>
      <Show when={pendingPlace()}>
        <Modal labelledBy="remove-folder-title" blocked={busy() === "remove"} onClose={() => setPending(null)}>
          {(close) => (
            <>
              <CloseButton disabled={busy() === "remove"} onClick={close} />
              <h2 class="modal-title" id="remove-folder-title">
                Remove {pendingPlace()?.name || "this folder"}?
              </h2>
              <p class="modal-text">
                Velmarin will forget this folder and its library entries. Your video files stay exactly where they are on disk.
              </p>
              <div class="modal-actions">
                <button type="button" class="btn-quiet" data-modal-focus disabled={busy() === "remove"} onClick={() => setPending(null)}>
                  Cancel
                </button>
                <button type="button" class="btn-danger" disabled={busy() === "remove"} onClick={remove}>
                  {busy() === "remove" ? "Removing…" : "Remove from Velmarin"}
                </button>
              </div>
            </>
          )}
        </Modal>
      </Show>
    </>
  );
}

// The libraries this build uses, with their own licences. ffmpeg is the system's program
// (Debian builds it with its GPL parts), run as a separate process.
const libraries = [
  ["Boost (Asio, Beast, URL)", "BSL-1.0"],
  ["GTK 3, GLib, WebKitGTK", "LGPL-2.1+ · BSD"],
  ["OpenSSL 3", "Apache-2.0"],
  ["SQLite", "Public domain"],
  ["libcurl", "curl (MIT-style)"],
  ["nghttp2, nlohmann-json, pugixml, Brotli", "MIT"],
  ["Avahi client", "LGPL-2.1+"],
  ["libayatana-appindicator", "LGPL-2.1 · LGPL-3"],
  ["SolidJS", "MIT"],
  ["hls.js", "Apache-2.0"],
  ["qr-code-styling, normalize.css", "MIT"],
];

// An address that opens in the system's browser (the shell hands web links over).
function WebLink(props) {
  return (
    <a class="mono notice-link" href={props.href} target="_blank" rel="noreferrer">
      {props.href}
    </a>
  );
}

export function NoticesView() {
  return (
    <>
      <main class="main settings">
        <BackLink to="/settings">Back to settings</BackLink>
        <h1 class="page-title">Open-source notices</h1>
        <section class="settings-card notice-card">
          <h2 class="settings-row-title">FFmpeg · GPL v2+</h2>
          <p class="settings-row-sub">
            Runs as a separate program — not linked into Velmarin. Velmarin uses the ffmpeg and ffprobe installed on your system (Debian's
            build, which includes GPL-licensed parts); an ffmpeg and ffprobe placed beside the Velmarin program are used instead.
          </p>
          <Row title="License text" sub={<WebLink href="https://ffmpeg.org/legal.html" />} />
          <Row
            title="Source and build flags"
            sub={
              <span class="mono">
                <WebLink href="https://ffmpeg.org/download.html" /> · Debian's ffmpeg source package
              </span>
            }
          />
        </section>
        <section class="settings-card notice-card">
          <h2 class="settings-row-title">Other software</h2>
          <p class="settings-row-sub">The libraries Velmarin is built with, and their licenses.</p>
          <For each={libraries}>{([name, licence]) => <Row title={name} sub={<span class="mono">{licence}</span>} />}</For>
        </section>
      </main>
    </>
  );
}
