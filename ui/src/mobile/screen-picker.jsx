// The screen picker of the remote, and its empty screen when nothing is casting.
import { For, Show } from "solid-js";
import { TvIcon } from "../shared/index.js";
import { navigate } from "./router.js";
import { store } from "./store.js";
import { protocolLabels } from "./texts.js";
import { BackButton, Spinner, reveal, titleOf } from "./bits.jsx";
import "./notices.css";
import "./screen-picker.css";

export function ScreenPicker(props) {
  const busy = () => props.pending !== null;
  const castName = () => store.castState?.deviceName;
  const pendingTitle = () => {
    const id = store.pendingCast?.movieId;
    const movie = id == null ? null : store.movies.find((m) => m.id === id);
    return movie ? titleOf(movie) : "your title";
  };
  return (
    <>
      <div class="view-bar">
        <BackButton label="Back to library" />
      </div>
      <Show
        when={props.mode === "pick"}
        fallback={
          <section class="cast-empty">
            <TvIcon role="hero" class="hero-icon" />
            <Show when={castName()}>
              <p class="cast-label" classList={{ err: Boolean(props.error) }}>
                {props.error ? "Cast didn't start" : busy() ? "Starting cast" : "Ready to cast"}
              </p>
            </Show>
            <h1>{castName() || "Nothing is casting yet"}</h1>
            <p class="muted">
              {busy()
                ? `Sending ${pendingTitle()} to this screen…`
                : props.error
                  ? "Your library and other titles are unchanged."
                  : "Head to your library and pick something to cast."}
            </p>
            <Show when={busy()}>
              <p class="status-line" role="status" aria-live="polite">
                <Spinner />
                Waiting for the TV…
              </p>
            </Show>
            <Show when={props.error}>
              <p class="alert" role="alert" ref={reveal}>
                {props.error}
              </p>
            </Show>
            <div class="remote-row">
              <button type="button" class="button" disabled={busy()} onClick={() => navigate("/library", true)}>
                Go to library
              </button>
              <button type="button" class="button" disabled={busy()} onClick={() => props.onChoose()}>
                {castName() ? "Switch screen" : "Choose a screen"}
              </button>
            </div>
          </section>
        }
      >
        <section class="picker">
          <h1>Cast to which screen?</h1>
          <p class="muted">Auto-discovered on your Wi-Fi. Pick one to start.</p>
          <Show when={props.pairing}>
            <p class="alert" role="alert" ref={reveal}>
              {props.pairing} requires pairing. On the TV, set AirPlay access to Everyone, or cast via DLNA.
            </p>
          </Show>
          <Show when={props.error && !props.pairing}>
            <p class="alert" role="alert" ref={reveal}>
              {props.error}
            </p>
          </Show>
          <Show
            when={props.devices.length > 0}
            fallback={
              <Show
                when={props.scanning}
                fallback={
                  <div class="no-screens">
                    <p>No screens found. Check Wi-Fi, then scan again.</p>
                    <button type="button" class="button" disabled={busy()} onClick={() => props.onChoose()}>
                      Scan again
                    </button>
                  </div>
                }
              >
                <p class="status-line" role="status" aria-live="polite">
                  <Spinner />
                  Looking for devices on your Wi-Fi…
                </p>
              </Show>
            }
          >
            <ul class="screens">
              <For each={props.devices}>
                {(device) => {
                  const label = () => protocolLabels[device.protocol] ?? String(device.protocol ?? "").toUpperCase();
                  return (
                    <li>
                      <button
                        type="button"
                        class="screen"
                        classList={{ current: store.castState?.deviceId === device.id }}
                        aria-label={[device.name, label(), device.online ? "online" : "offline"].join(", ")}
                        disabled={busy()}
                        onClick={() => props.onPick(device)}
                      >
                        <TvIcon role="lead" />
                        <span class="screen-name">{device.name}</span>
                        <span class="screen-kind mono">{label()}</span>
                        <Show when={props.pending === `device:${device.id}`} fallback={<Show when={device.online}><span class="online-dot" aria-hidden="true" /></Show>}>
                          <Spinner />
                        </Show>
                      </button>
                    </li>
                  );
                }}
              </For>
            </ul>
          </Show>
        </section>
      </Show>
    </>
  );
}
