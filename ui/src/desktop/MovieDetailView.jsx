import { For, Show, createEffect, createSignal, on } from "solid-js";
import {
  CheckIcon,
  ChevronLeftIcon,
  PauseIcon,
  PlayIcon,
  episodeLabel,
  episodesOf,
  formatDate,
  formatRuntime,
  formatSize,
  timeLeft,
} from "../shared/index.js";
import { useDesktop } from "./context.js";
import { navigate } from "./router.js";
import { claimRouteFocus } from "./focus.js";
import { factsLine, messageOf, resolutionLabel } from "./logic.js";
import { resumedEpisode } from "./resumed-episode.js";
import "./cover.css";
import "./MovieDetailView.css";

const FALLBACK_ART = "linear-gradient(165deg,#23486A,#0D1B2E)";

function BackLink(props) {
  return (
    <a
      ref={(el) => claimRouteFocus(el)}
      class="back-link"
      href={`#${props.to}`}
      onClick={(e) => {
        e.preventDefault();
        navigate(props.to);
      }}
    >
      <ChevronLeftIcon role="inline" />
      {props.children}
    </a>
  );
}
export { BackLink };

export function MovieDetailView(props) {
  const store = useDesktop();
  // undefined while loading, null when the title is gone, {error} when the read failed.
  const [movie, setMovie] = createSignal(undefined);
  const [busy, setBusy] = createSignal(false);

  createEffect(
    on(
      () => props.id,
      (id) => {
        setMovie(undefined);
        store.source.queryMovie(id).then(
          (m) => props.id === id && setMovie(m ?? null),
          (err) => props.id === id && setMovie({ error: messageOf(err) }),
        );
        store.source.playability(id).catch(() => {});
      },
    ),
  );

  return (
    <>
      <main class="main">
        <Show when={movie() !== undefined}>
          <Show when={movie() && !movie().error} fallback={<Missing error={movie()?.error} />}>
            <Detail movie={movie()} busy={busy} setBusy={setBusy} />
          </Show>
        </Show>
      </main>
    </>
  );
}

function Missing(props) {
  return (
    <div class="detail-missing">
      <BackLink to="/library">Back to library</BackLink>
      <p>{props.error ? `We couldn't load that title. ${props.error}` : "We couldn't find that title."}</p>
    </div>
  );
}

function Detail(props) {
  const store = useDesktop();
  const m = () => props.movie;
  const episodes = () => episodesOf(m());
  const resumed = () => resumedEpisode(episodes());
  const cs = () => store.castState();
  const casting = () => cs()?.movieId === m().id && cs()?.title != null;
  const playing = () => casting() && cs()?.playing === true;
  const title = () => m().title ?? m().relativePath;

  const facts = () =>
    [
      ["Duration", formatRuntime(m().duration)],
      ["Container", (m().container ?? "").toUpperCase()],
      ["Video", (m().videoCodec ?? "").toUpperCase()],
      ["Resolution", m().resolution || resolutionLabel(m().width, m().height)],
    ].filter(([, v]) => v);

  const mainText = () => {
    if (casting()) return playing() ? "Pause on TV" : "Resume on TV";
    return resumed() ? `Resume ${episodeLabel(resumed().n)} on TV` : "Play on TV";
  };

  const fail = () => store.setCastOpen(true);
  const mainAction = async () => {
    if (props.busy()) return;
    const state = cs();
    if (state?.deviceId == null) {
      store.setPendingCast({ movieId: m().id, episode: resumed()?.n ?? 0 });
      store.setCastOpen(true);
      return;
    }
    props.setBusy(true);
    let ok;
    if (casting() && state.playing) ok = await store.castAction(() => store.source.castPause(state.deviceId));
    else if (casting()) ok = await store.castAction(() => store.source.castPlay(state.deviceId, state.movieId, state.episode ?? 0));
    else ok = await store.castAction(() => store.source.castPlay(state.deviceId, m().id, resumed()?.n ?? 0));
    props.setBusy(false);
    if (!ok) fail();
  };
  const stop = async () => {
    const state = cs();
    if (props.busy() || state?.deviceId == null) return;
    props.setBusy(true);
    const ok = await store.castAction(() => store.source.castStop(state.deviceId));
    props.setBusy(false);
    if (!ok) fail();
  };

  // A cover file that cannot be read shows the placeholder art, not a broken image.
  const [unreadableCover, setUnreadableCover] = createSignal(null);

  const source = () => {
    let text = m().relativePath ?? "";
    const size = formatSize(m().sizeBytes);
    if (size) text += ` · ${size}`;
    if (m().addedAt != null) text += ` · Added ${formatDate(m().addedAt)}`;
    return text;
  };

  return (
    <div class="detail">
      <div class="detail-art" style={{ background: m().gradient ?? FALLBACK_ART }}>
        <Show when={m().cover && m().cover !== unreadableCover()} fallback={<span class="detail-art-title">{title()}</span>}>
          <img class="detail-img" src={m().cover} alt="" onError={() => setUnreadableCover(m().cover)} />
        </Show>
      </div>
      <div class="detail-body">
        <BackLink to="/library">Back to library</BackLink>
        <h1 class="detail-title">{title()}</h1>
        <p class="detail-facts">{factsLine(m(), episodes())}</p>
        <Show when={Array.isArray(m().tags) && m().tags.length > 0}>
          <div class="detail-tags">
            <For each={m().tags}>{(t) => <span class="tag">{t}</span>}</For>
          </div>
        </Show>
        <Show when={m().synopsis}>
          <p class="detail-synopsis">{m().synopsis}</p>
        </Show>
        <div class="detail-actions">
          <button type="button" class="btn-primary" disabled={props.busy()} onClick={mainAction}>
            <Show when={!props.busy()} fallback={<span class="spinner" />}>
              <Show when={playing()} fallback={<PlayIcon role="row" />}>
                <PauseIcon role="row" />
              </Show>
            </Show>
            {mainText()}
          </button>
          <button type="button" class="btn-quiet" onClick={() => store.setQrOpen(true, `#/movie/${m().id}`)}>
            Watch on your phone
          </button>
          <Show when={casting()}>
            <button type="button" class="btn-quiet" disabled={props.busy()} onClick={stop}>
              Stop casting
            </button>
          </Show>
        </div>
        <Show when={casting()}>
          <div class="cast-panel" role="status">
            <div class="cast-panel-head">Casting · {cs().deviceName ?? "TV"}</div>
            <div class="cast-panel-text">
              {cs().mode === "transcode"
                ? "Transcoded on demand for this screen. Pause, seek, volume and stop always stay available."
                : "Plays at full quality, without transcoding. Pause, seek, volume and stop always stay available."}
            </div>
          </div>
        </Show>
        <Show when={facts().length > 0}>
          <dl class="facts">
            <For each={facts()}>
              {([k, v]) => (
                <div class="fact">
                  <dt>{k}</dt>
                  <dd>{v}</dd>
                </div>
              )}
            </For>
          </dl>
        </Show>
        <Show when={episodes()}>
          <section class="episodes">
            <h2 class="episodes-title">Season 1 · {episodes().length} episodes</h2>
            <p class="episodes-note">
              {`${resumed() ? `Play on TV picks up at ${episodeLabel(resumed().n)}.` : "Play on TV starts this series."} Choosing a single episode here isn't available yet.`}
            </p>
            <ol class="episode-list">
              <For each={episodes()}>
                {(ep) => (
                  <li class="episode" classList={{ progress: typeof ep.positionSecs === "number" && ep.positionSecs > 0 }}>
                    <span class="episode-label mono">{episodeLabel(ep.n)}</span>
                    <Show when={ep.watched}>
                      <CheckIcon role="inline" class="episode-watched" />
                    </Show>
                    <span class="episode-title">{ep.title || episodeLabel(ep.n)}</span>
                    <Show when={ep.positionSecs != null && ep.lengthSecs != null && timeLeft(ep.positionSecs, ep.lengthSecs)}>
                      <span class="episode-left mono">{timeLeft(ep.positionSecs, ep.lengthSecs)}</span>
                    </Show>
                    <span class="episode-length mono">{formatRuntime(ep.lengthSecs)}</span>
                  </li>
                )}
              </For>
            </ol>
          </section>
        </Show>
        <p class="detail-source">
          <span class="detail-source-label">Source file</span> <span class="mono">{source()}</span>
        </p>
      </div>
    </div>
  );
}
