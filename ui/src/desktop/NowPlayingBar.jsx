import { Show, createEffect, createSignal, on } from "solid-js";
import { PauseIcon, PlayIcon, SquareIcon, formatClock, themeVars } from "../shared/index.js";
import { useDesktop } from "./context.js";
import { navigate } from "./router.js";
import "./NowPlayingBar.css";

export function positionText(position, duration) {
  if (typeof duration === "number" && duration > 0) {
    return `${formatClock(Math.min(position, duration))} / ${formatClock(duration)}`;
  }
  return formatClock(position);
}

export function NowPlayingBar() {
  const store = useDesktop();
  const [busy, setBusy] = createSignal(null);
  const cs = () => store.castState();
  // A cast that ended because its screen could not play it stays in view, with why,
  // until dismissed or the next state.
  const ended = () => (cs()?.title == null ? store.castEnded() : null);
  const shown = () => cs()?.title != null || ended() != null;
  const record = () => store.movies().find((m) => m.id === cs()?.movieId) ?? null;
  let bar;

  // Dismiss hands the focus back to where it was when the notice came, or, when that was
  // in the bar (whose controls the notice replaced) or nowhere, to the view's heading.
  let returnTo = null;
  createEffect(
    on(ended, (end) => {
      if (!end) return;
      const active = document.activeElement;
      returnTo = active && active !== document.body && !bar?.contains(active) ? active : null;
    }),
  );
  const viewHeading = () => {
    const heading = document.querySelector(".detail-title, main h1, h1");
    if (heading && !heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
    return heading;
  };
  const dismiss = () => {
    const target = returnTo?.isConnected && !returnTo.closest("[inert]") ? returnTo : viewHeading();
    returnTo = null;
    store.dismissCastEnded();
    target?.focus({ preventScroll: true });
  };

  const toggle = async () => {
    const s = cs();
    if (busy() || s?.deviceId == null || (!s.playing && s.movieId == null)) return;
    setBusy("toggle");
    await store.castAction(() => (s.playing ? store.source.castPause(s.deviceId) : store.source.castPlay(s.deviceId, s.movieId, s.episode ?? 0)));
    setBusy(null);
  };
  const stop = async () => {
    const s = cs();
    if (busy() || s?.deviceId == null) return;
    setBusy("stop");
    await store.castAction(() => store.source.castStop(s.deviceId));
    setBusy(null);
  };

  return (
    <div class="now-bar" ref={bar} classList={{ shown: shown() }} aria-hidden={shown() ? "false" : "true"} inert={!shown()}>
      <Show when={ended()}>
        {(end) => (
          <>
            <div class="now-text ended">
              <span class="now-title">
                {end().title ?? "Cast"}
                {end().deviceName ? ` · ${end().deviceName}` : ""}
              </span>
            </div>
            <p class="now-error" role="alert">
              {end().text}
            </p>
            <button type="button" class="btn-quiet small" onClick={dismiss}>
              Dismiss
            </button>
          </>
        )}
      </Show>
      <Show when={cs()?.title != null}>
        <button
          type="button"
          class="now-cover"
          aria-label={`Open ${cs().title}`}
          disabled={cs().movieId == null}
          style={{ background: record()?.gradient ?? themeVars.color["poster-placeholder"] }}
          onClick={() => navigate(`/movie/${cs().movieId}`)}
        >
          <Show when={record()?.cover}>
            <img src={record().cover} alt="" />
          </Show>
        </button>
        <div class="now-text">
          <span class="now-title">
            {cs().title}
            {cs().deviceName ? ` · ${cs().deviceName}` : ""}
          </span>
          <Show when={!(store.castError() && !store.castOpen())}>
            <Show when={!store.castStarting()} fallback={<span class="now-position">Starting…</span>}>
              <span class="now-position mono">{positionText(store.castPosition(), record()?.duration)}</span>
            </Show>
          </Show>
        </div>
        <Show
          when={store.castError() && !store.castOpen()}
          fallback={
            <div class="now-controls">
              <button
                type="button"
                class="icon-btn round"
                aria-label={cs().playing ? "Pause" : "Resume"}
                disabled={busy() != null}
                onClick={toggle}
              >
                <Show when={busy() !== "toggle"} fallback={<span class="spinner" />}>
                  <Show when={cs().playing} fallback={<PlayIcon role="row" />}>
                    <PauseIcon role="row" />
                  </Show>
                </Show>
              </button>
              <button type="button" class="icon-btn round" aria-label="Stop" disabled={busy() != null} onClick={stop}>
                <Show when={busy() !== "stop"} fallback={<span class="spinner" />}>
                  <SquareIcon role="row" />
                </Show>
              </button>
            </div>
          }
        >
          <p class="now-error" role="alert">
            {store.castError()}
          </p>
          <button type="button" class="btn-quiet small" disabled={busy() != null} onClick={stop}>
            Stop
          </button>
        </Show>
      </Show>
    </div>
  );
}
