import { Show } from "solid-js";
import { MoonIcon, QrCodeIcon, SearchIcon, SettingsIcon, SunIcon } from "../shared/index.js";
import { useDesktop } from "./context.js";
import { navigate, route } from "./router.js";
import { theme, toggleTheme } from "./theme.js";
import { markUrl } from "./mark.js";
import "./TopBar.css";

export function TopBar() {
  const store = useDesktop();
  const device = () => store.castState()?.deviceName ?? null;
  const chosen = () => store.castState()?.deviceId != null;
  const light = () => theme() === "light";
  return (
    <header class="topbar">
      <button type="button" class="topbar-mark" title="Library" aria-label="Open library" onClick={() => navigate("/library")}>
        <img src={markUrl} alt="velmarin" />
      </button>
      <label class="search">
        <SearchIcon role="row" />
        <input
          type="search"
          placeholder="Search titles…"
          aria-label="Search titles"
          value={store.search()}
          onInput={(e) => {
            store.setSearch(e.currentTarget.value);
            if (route().name !== "library") navigate("/library");
          }}
        />
      </label>
      <div class="topbar-gap" />
      <button
        type="button"
        class="cast-pill"
        title="Cast to a screen"
        aria-label={device() ? `Casting device: ${device()}` : "Choose a TV to cast to"}
        onClick={() => store.setCastOpen(true)}
      >
        <span class="status-dot" classList={{ on: chosen() }} />
        <span class="cast-pill-text">{device() ?? "Cast"}</span>
      </button>
      <button type="button" class="icon-btn" title="Watch on your phone" aria-label="Watch on your phone" onClick={() => store.setQrOpen(true, null)}>
        <QrCodeIcon role="nav" />
      </button>
      <button
        type="button"
        class="icon-btn"
        title={light() ? "Switch to dark theme" : "Switch to light theme"}
        aria-label={light() ? "Switch to dark theme" : "Switch to light theme"}
        onClick={toggleTheme}
      >
        <Show when={light()} fallback={<SunIcon role="nav" />}>
          <MoonIcon role="nav" />
        </Show>
      </button>
      <button
        type="button"
        class="icon-btn"
        classList={{ active: route().name === "settings" }}
        title="Settings"
        aria-label="Open settings"
        onClick={() => navigate("/settings")}
      >
        <SettingsIcon role="nav" />
      </button>
    </header>
  );
}
