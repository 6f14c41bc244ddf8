// The title view: one title with its episodes, local playback and the way to the remote.
import { For, Match, Show, Switch, createEffect, createMemo, createSignal, on, onCleanup, untrack } from "solid-js";
import { InfoIcon, PlayIcon, TvIcon, XIcon, episodeLabel, formatClock, formatRuntime } from "../shared/index.js";
import { episodePath, episodesOf, resumeEpisode, resumePosition, withProgress } from "../shared/episodes.js";
import { PhoneApi, mediaUrl } from "./api.js";
import { preloadHls } from "./hls.js";
import { navigate } from "./router.js";
import { setOffline, setPendingCast, setUnreachable, store } from "./store.js";
import { missingEpisodeText, streamErrorText, streamStoppedText } from "./texts.js";
import { BackButton, OfflineNotice, Spinner, reveal, titleOf } from "./bits.jsx";
import { LocalPlayer } from "./player.jsx";
import "./cover.css";
import "./detail.css";

const nowSecs = () => Math.floor(Date.now() / 1000);
// A position under a second (a pause right after the start) reads as 00:00: nothing to
// resume from.
const resumable = (x) => typeof x === "number" && x >= 1;

// A full table makes room once one of its sessions has gone 15 s without a fetch (a title
// left, a player long paused): a "busy" answer is asked again for that long before it is
// shown.
const busyRetryMs = 2000;
const busyPatienceMs = 20000;
const wait = (ms) => new Promise((done) => setTimeout(done, ms));

export function PhoneDetailView(props) {
  const [title, setTitle] = createSignal(null);
  const [load, setLoad] = createSignal("loading"); // loading | ok | missing | failed
  const [refetching, setRefetching] = createSignal(false);
  let loadNumber = 0;
  const fetchTitle = async () => {
    const number = ++loadNumber;
    setRefetching(true);
    try {
      const movie = await PhoneApi.queryMovie(props.id);
      if (number !== loadNumber) return;
      setOffline(false);
      setTitle(movie);
      setLoad(movie ? "ok" : "missing");
    } catch {
      if (number !== loadNumber) return;
      setUnreachable();
      setLoad("failed");
    } finally {
      if (number === loadNumber) setRefetching(false);
    }
  };
  createEffect(on(() => props.id, () => {
    setLoad("loading");
    setTitle(null);
    fetchTitle();
  }));

  return (
    <div class="view detail">
      <div class="view-bar">
        <BackButton />
      </div>
      <Switch>
        <Match when={load() === "ok" && title()}>
          <TitleBody title={title()} />
        </Match>
        <Match when={load() === "missing"}>
          <p class="notice-line">We couldn't find that title.</p>
        </Match>
        <Match when={load() === "failed"}>
          <OfflineNotice busy={refetching()} onRetry={fetchTitle} />
        </Match>
      </Switch>
    </div>
  );
}

function TitleBody(props) {
  const [local, setLocal] = createSignal(new Map());
  const effective = createMemo(() => {
    let movie = props.title;
    for (const entry of local().values()) {
      if (entry.movieId === movie.id) movie = withProgress(movie, entry.episode, entry.positionSecs, entry.updatedAt);
    }
    return movie;
  });
  const episodes = createMemo(() => episodesOf(effective()));
  const [selected, setSelected] = createSignal(null);
  const current = createMemo(() => {
    const list = episodes();
    if (!list || list.length === 0) return null;
    const picked = selected() !== null ? list.find((ep) => ep.n === selected()) : null;
    if (picked) return picked;
    const resume = resumeEpisode(effective());
    return (resume && list.find((ep) => ep.n === resume.n)) || list[0];
  });
  const target = createMemo(() => ({ movieId: props.title.id, episode: current()?.n ?? 0 }), undefined, {
    equals: (a, b) => a.movieId === b.movieId && a.episode === b.episode,
  });

  // {state: "loading" | "ok" | "failed", value}
  const [playability, setPlayability] = createSignal({ state: "loading" });
  let playabilityNumber = 0;
  const fetchPlayability = async (t) => {
    const number = ++playabilityNumber;
    setPlayability({ state: "loading" });
    try {
      const value = await PhoneApi.playability(t.movieId, t.episode);
      if (number === playabilityNumber) setPlayability({ state: "ok", value });
    } catch {
      if (number === playabilityNumber) setPlayability({ state: "failed" });
    }
  };
  createEffect(on(target, (t) => fetchPlayability(t)));

  const [source, setSource] = createSignal(null);
  const [phase, setPhase] = createSignal(null); // null | "starting" | "reconnecting"
  const [notice, setNotice] = createSignal(null);
  const [autoplay, setAutoplay] = createSignal(null);
  let reconnects = 0;
  let alive = true;
  onCleanup(() => {
    alive = false;
  });
  const showNotice = (text) => setNotice({ text, tone: "err", where: "play" });

  // startStream, asked again while the answer is "busy" and the view is open; none once the
  // view has gone.
  async function startWhenFree(movieId, at, n) {
    const since = Date.now();
    for (;;) {
      try {
        return await PhoneApi.startStream(movieId, at, n);
      } catch (error) {
        if (error?.kind !== "busy" || Date.now() - since + busyRetryMs > busyPatienceMs) throw error;
      }
      await wait(busyRetryMs);
      if (!alive) return null;
    }
  }

  const fileOf = (movie, n) => (n === 0 ? movie.path : episodePath(movie, n));

  async function playHere(movie, mode, episode) {
    if (phase()) return;
    setNotice(null);
    reconnects = 0;
    if (episode) setSelected(episode.n);
    const ep = episode ?? current();
    const n = ep ? ep.n : 0;
    const start = ep ? ep.positionSecs ?? 0 : resumePosition(effective(), 0);
    const file = fileOf(movie, n);
    if (!file) {
      showNotice(missingEpisodeText);
      return;
    }
    if (mode === "direct") {
      setSource({ movieId: movie.id, src: mediaUrl(file), hls: false, at: start, episode: n, fullscreen: true });
      return;
    }
    setSource(null);
    setPhase("starting");
    try {
      const [info] = await Promise.all([startWhenFree(movie.id, start, n), preloadHls()]);
      if (alive && info) setSource({ movieId: movie.id, src: info.playlistUrl, hls: true, at: start, episode: n, fullscreen: false });
    } catch (error) {
      showNotice(streamErrorText(error));
    } finally {
      setPhase(null);
    }
  }

  // The player's own recovery: the running player gets the new source in its element, so
  // that it plays on where it was without another tap (browsers that want a tap before a
  // video plays ask it once per element).
  async function reconnectHere(movie, mode, position, n) {
    if (phase() || !alive) return;
    reconnects += 1;
    if (reconnects >= 2) {
      setSource(null);
      showNotice(streamStoppedText);
      return;
    }
    setPhase("reconnecting");
    try {
      let src;
      if (mode === "direct") {
        const file = fileOf(movie, n);
        if (!file) throw { kind: "episodeNotFound" };
        src = mediaUrl(file);
      } else {
        const info = await startWhenFree(movie.id, position, n);
        if (!info) return;
        src = info.playlistUrl;
      }
      if (alive && player) player.replace(src, position);
    } catch (error) {
      setSource(null);
      showNotice(streamErrorText(error));
    } finally {
      setPhase(null);
    }
  }

  // An episode tapped starts as soon as its playability is known.
  createEffect(() => {
    const wanted = autoplay();
    const ep = current();
    const pb = playability();
    if (wanted === null || !ep || ep.n !== wanted || pb.state !== "ok") return;
    setAutoplay(null);
    untrack(() => playHere(props.title, pb.value, ep));
  });

  const tapEpisode = (ep) => {
    if (phase()) return;
    setSource(null);
    setNotice(null);
    setSelected(ep.n);
    setAutoplay(ep.n);
  };

  // A position belongs to the title and episode of the source that played it, whatever the
  // view shows by the time it is reported (a flush on leaving comes after the change).
  const reported = (movieId, episode, positionSecs) => {
    const next = new Map(local());
    next.set(`${movieId}:${episode}`, { movieId, episode, positionSecs, updatedAt: nowSecs() });
    setLocal(next);
    PhoneApi.updateProgress(movieId, positionSecs, episode);
  };

  const castLabel = () => (store.castState?.deviceName ? `Cast to ${store.castState.deviceName}` : "Cast to a TV");
  const castHere = () => {
    setNotice(null);
    setPendingCast({ ...target() });
    navigate("/remote");
  };

  const info = () => {
    const m = props.title;
    const series = m.childrenJson != null;
    const first = [series ? "Series" : "Movie", series ? `${episodes()?.length ?? 0} episodes` : formatRuntime(m.duration)]
      .filter((part) => part)
      .join(" · ");
    const second = [m.container, m.videoCodec].filter((part) => part).join(" · ");
    return { first, second };
  };

  const playLabel = () => {
    const ep = current();
    if (ep) {
      const label = episodeLabel(ep.n);
      return resumable(ep.positionSecs) ? `Resume ${label} · ${formatClock(ep.positionSecs)}` : `Play ${label}`;
    }
    const at = resumePosition(effective(), 0);
    return resumable(at) ? `Resume ${formatClock(at)}` : "Play";
  };
  // The player of the running source, while one is mounted.
  let player = null;
  const tapPlay = () => {
    const pb = playability();
    if (pb.state === "failed") fetchPlayability(target());
    else if (pb.state !== "ok") return;
    // The title already plays here: a tap resumes it where it is, never restarts its stream.
    else if (source()?.movieId === target().movieId && source().episode === target().episode && player) player.play();
    else playHere(props.title, pb.value);
  };

  return (
    <article class="title-view">
      <Show when={source() || phase()}>
        <div class="player-frame" ref={reveal}>
          <Show when={source()} keyed>
            {(s) => (
              <LocalPlayer
                {...s}
                control={(c) => {
                  player = c;
                }}
                onProgress={(x) => reported(s.movieId, s.episode, x)}
                onFatal={(x) => {
                  const pb = playability();
                  if (pb.state === "ok") reconnectHere(props.title, pb.value, x, s.episode);
                }}
              />
            )}
          </Show>
          <Show when={phase()}>
            <p class="player-status" role="status" aria-live="polite">
              <Spinner />
              {phase() === "starting" ? "Preparing this file… the first play takes a few seconds." : "Reconnecting…"}
            </p>
          </Show>
        </div>
      </Show>
      <div class="title-head" classList={{ compact: Boolean(source() || phase()) }}>
        <Show when={!source() && !phase()}>
          <div class="title-poster" style={props.title.cover ? undefined : { background: "linear-gradient(165deg,#23486A,#0D1B2E)" }}>
            <Show when={props.title.cover}>
              <img src={props.title.cover} alt="" decoding="async" />
            </Show>
            <span class="poster-title">{titleOf(props.title)}</span>
          </div>
        </Show>
        <div class="title-info">
          <h1>{titleOf(props.title)}</h1>
          <p class="info-line">{info().first}</p>
          <Show when={info().second}>
            <p class="info-line mono">{info().second}</p>
          </Show>
        </div>
      </div>

      <Show when={episodes()}>
        <section class="episodes" aria-labelledby="season-heading">
          <h2 id="season-heading">Season 1</h2>
          <For each={episodes()}>
            {(ep) => (
              <button
                type="button"
                class="episode"
                aria-pressed={current()?.n === ep.n}
                disabled={Boolean(phase())}
                onClick={() => tapEpisode(ep)}
              >
                <span class="episode-label">{episodeLabel(ep.n)}</span>
                <span class="episode-title">{ep.title || episodeLabel(ep.n)}</span>
                <Show when={resumable(ep.positionSecs)}>
                  <span class="episode-at">{formatClock(ep.positionSecs)}</span>
                </Show>
              </button>
            )}
          </For>
        </section>
      </Show>

      <div class="actions">
        <button type="button" class="button cast" onClick={castHere}>
          <TvIcon role="lead" />
          {castLabel()}
        </button>
        <button type="button" class="button primary play" disabled={Boolean(phase()) || playability().state === "loading"} onClick={tapPlay}>
          <Switch>
            <Match when={phase()}>
              <Spinner />
              {phase() === "starting" ? "Preparing…" : "Reconnecting…"}
            </Match>
            <Match when={playability().state === "loading"}>
              <Spinner />
              Checking playback…
            </Match>
            <Match when={playability().state === "failed"}>Couldn't check playback · Try again</Match>
            <Match when={playability().state === "ok"}>
              <PlayIcon role="lead" />
              {playLabel()}
            </Match>
          </Switch>
        </button>
        <Show when={notice()?.where === "play"}>
          <div class="notice" role="alert" ref={reveal}>
            <InfoIcon role="row" />
            <span class="notice-text">{notice().text}</span>
            <button type="button" class="icon-button small" aria-label="Dismiss" onClick={() => setNotice(null)}>
              <XIcon role="row" />
            </button>
          </div>
        </Show>
        <p class="caption">Plays on this phone</p>
        <Show when={playability().state === "ok" && playability().value !== "direct"}>
          <p class="caption mono">
            {[props.title.container, props.title.videoCodec, "Converted for your phone"].filter((part) => part).join(" · ")}
          </p>
        </Show>
      </div>
    </article>
  );
}
