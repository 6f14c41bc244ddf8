import { Match, Show, Switch, createEffect, on, onMount } from "solid-js";
import { render } from "solid-js/web";
import "../shared/index.js";
import "./app.css";
import "./controls.css";
import { hasBridge, loadShell } from "./shell.js";
import { sampleSource, shellSource } from "./data-source.js";
import { createDesktopStore } from "./store.js";
import { DesktopContext } from "./context.js";
import { initTheme } from "./theme.js";
import { markKeyboardFocus } from "./focus.js";
import { route } from "./router.js";
import { markUrl } from "./mark.js";
import { LibraryView } from "./LibraryView.jsx";
import { MovieDetailView } from "./MovieDetailView.jsx";
import { SettingsView, NoticesView } from "./SettingsView.jsx";
import { OnboardingView } from "./OnboardingView.jsx";
import { CastPickerDialog } from "./CastPickerDialog.jsx";
import { PhoneQrDialog } from "./PhoneQrDialog.jsx";
import { NowPlayingBar } from "./NowPlayingBar.jsx";
import { TopBar } from "./TopBar.jsx";

// The shell learns each theme the page applies (the event is the shell's own, for the
// window's colour before the page paints).
const THEME_EVENT = "window:theme";
initTheme({
  onApplied: hasBridge()
    ? (theme) =>
        loadShell()
          .then((shell) => shell.invoke("plugin:event|emit", { event: THEME_EVENT, payload: theme }))
          .catch(() => {})
    : undefined,
});
markKeyboardFocus(document);

// Sample mode exactly when the shell's bridge is absent.
const store = createDesktopStore(hasBridge() ? shellSource(loadShell) : sampleSource());

function StartupScreen() {
  return (
    <div class="startup" aria-busy="true">
      <img class="startup-mark" src={markUrl} alt="velmarin" />
      <div class="startup-line">
        <span class="spinner" />
        <span>Starting Velmarin…</span>
      </div>
    </div>
  );
}

function StartupErrorScreen() {
  return (
    <div class="startup" role="alert">
      <img class="startup-mark" src={markUrl} alt="velmarin" />
      <h1 class="startup-title">Velmarin couldn't start</h1>
      <p class="startup-text">Your library didn't open. {store.initError()}</p>
      <button type="button" class="btn-primary" onClick={() => store.retryLoad()}>
        Try again
      </button>
      <p class="startup-note">Your videos are untouched — nothing was changed.</p>
    </div>
  );
}

function RouteView() {
  const r = route;
  const onboarding = () => r().name === "onboarding" || (r().name === "library" && store.places().length === 0);
  // Every view but the library (which restores its own offset) opens at its top; this runs
  // after the library has saved its offset on leaving.
  createEffect(
    on(
      () => `${r().name}/${r().id ?? ""}`,
      () => {
        if (r().name !== "library") window.scrollTo(0, 0);
      },
      { defer: true },
    ),
  );
  return (
    <>
    <Show when={!onboarding()}>
      <TopBar />
    </Show>
    <Switch fallback={<LibraryView />}>
      <Match when={onboarding()}>
        <OnboardingView />
      </Match>
      <Match when={r().name === "settings"}>
        <SettingsView />
      </Match>
      <Match when={r().name === "notices"}>
        <NoticesView />
      </Match>
      <Match when={r().name === "detail"}>
        <MovieDetailView id={r().id} />
      </Match>
    </Switch>
    </>
  );
}

function DesktopApp() {
  onMount(() => store.loadDesktop());
  return (
    <DesktopContext.Provider value={store}>
      <Switch fallback={<StartupScreen />}>
        <Match when={store.initError() != null}>
          <StartupErrorScreen />
        </Match>
        <Match when={store.ready()}>
          <div class="app" classList={{ "now-bar-space": store.castState()?.title != null || store.castEnded() != null }}>
            <RouteView />
          </div>
          <Show when={store.castOpen()}>
            <CastPickerDialog />
          </Show>
          <Show when={store.qrOpen()}>
            <PhoneQrDialog />
          </Show>
          <NowPlayingBar />
        </Match>
      </Switch>
    </DesktopContext.Provider>
  );
}

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
render(() => <DesktopApp />, root);
