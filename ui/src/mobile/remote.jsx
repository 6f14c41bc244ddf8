// The cast remote: sends a title to a television, follows the cast state and controls it.
import { For, Match, Show, Switch, createEffect, createMemo, createSignal, on, onCleanup, onMount, untrack } from "solid-js";
import { PauseIcon, PlayIcon, SkipBackIcon, SkipForwardIcon, SquareIcon, TvIcon, formatClock } from "../shared/index.js";
import { PhoneApi } from "./api.js";
import { goBack, navigate } from "./router.js";
import { castEventMark, castStateStamp, onCastState, receiveCommandAnswer, scanScreens, setPendingCast, store } from "./store.js";
import { castFailureText, modeLabel, protocolLabels } from "./texts.js";
import { estimatePosition as estimateAt, seekStep, skipTarget } from "./remote-math.js";
import { BackButton, Spinner, reveal, titleOf } from "./bits.jsx";
import "./notices.css";
import "./screen-picker.css";
import "./seek-bar.css";
import "./transport.css";
import "./cover.css";
import "./remote.css";

export function PhoneRemoteView() {
  const [mode, setMode] = createSignal("empty");
  const [pairing, setPairing] = createSignal(null);
  const [scanning, setScanning] = createSignal(false);
  const [tick, setTick] = createSignal(0);
  const [dragging, setDragging] = createSignal(false);
  const [dragValue, setDragValue] = createSignal(null);
  const [pending, setPending] = createSignal(null);
  const [error, setError] = createSignal(null);
  const [fetchedTitle, setFetchedTitle] = createSignal(null);
  const [stamp, setStamp] = createSignal(castStateStamp());
  onCleanup(onCastState(setStamp));

  const cast = () => store.castState;
  const deviceId = () => cast()?.deviceId ?? null;
  // A session that keeps its screen but has lost its title (played to its end, or stopped
  // on the TV) has nothing to control: it is the empty remote, as after "Stop casting".
  const hasTitle = () => cast()?.movieId != null;
  createEffect(
    on(hasTitle, (now, before) => {
      if (before && !now && untrack(mode) === "remote") {
        setMode("empty");
        setError(null);
      }
    }),
  );
  // A title waits only while this view shows it: one left behind must not be cast by a
  // later visit that was only meant to look.
  onCleanup(() => setPendingCast(null));

  // The movie named by the cast state: from the library, else asked for. The library's
  // copy may predate the probe that found the duration (the title view asks for it just
  // before a cast), so a copy without one is asked for too.
  const hasDuration = (movie) => typeof movie?.duration === "number" && movie.duration > 0;
  createEffect(() => {
    const id = cast()?.movieId;
    if (id == null || hasDuration(store.movies.find((m) => m.id === id))) return;
    if (untrack(fetchedTitle)?.id === id) return;
    PhoneApi.queryMovie(id).then(
      (movie) => {
        if (movie && cast()?.movieId === id) setFetchedTitle(movie);
      },
      () => {},
    );
  });
  const castTitle = createMemo(() => {
    const id = cast()?.movieId;
    if (id == null) return null;
    const listed = store.movies.find((m) => m.id === id);
    const fetched = fetchedTitle()?.id === id ? fetchedTitle() : null;
    if (listed && (hasDuration(listed) || !hasDuration(fetched))) return listed;
    return fetched ?? listed ?? null;
  });
  const duration = () => (typeof castTitle()?.duration === "number" && castTitle().duration > 0 ? castTitle().duration : 0);

  let lastEstimate = 0;
  const estimatePosition = () => {
    tick();
    if (dragging()) return lastEstimate;
    lastEstimate = estimateAt(cast(), stamp(), Date.now(), duration());
    return lastEstimate;
  };

  createEffect(() => {
    if (!cast()?.playing) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    onCleanup(() => clearInterval(timer));
  });

  // Sends one request and stores its answer (unless the event stream brought it already).
  async function send(request) {
    const mark = castEventMark();
    receiveCommandAnswer(await request(), mark);
  }

  async function runCommand(label, work) {
    if (pending() !== null) return;
    setPending(label);
    try {
      await work();
    } finally {
      setPending(null);
    }
  }

  const nameOf = (id) => store.devices.find((d) => d.id === id)?.name ?? (cast()?.deviceId === id ? cast()?.deviceName : "") ?? "";

  function castFailed(err, name) {
    if (err?.kind === "pairingRequired") {
      setPairing(err.device || name);
      setMode("pick");
      return;
    }
    setError(castFailureText(name));
  }

  async function castOnto(id, item, label = "play") {
    setError(null);
    let started = false;
    await runCommand(label, async () => {
      try {
        await send(() => PhoneApi.castPlay(id, item.movieId, item.episode ?? 0));
        setPendingCast(null);
        setMode("remote");
        started = true;
      } catch (err) {
        castFailed(err, nameOf(id));
      }
    });
    return started;
  }

  async function scan() {
    setScanning(true);
    try {
      await scanScreens();
    } finally {
      setScanning(false);
    }
  }
  const chooseScreen = () => {
    setError(null);
    setMode("pick");
    scan();
  };

  function pickScreen(screen) {
    if (pending() !== null) return;
    setPairing(null);
    const item =
      store.pendingCast ??
      (cast()?.movieId != null ? { movieId: cast().movieId, episode: cast().episode ?? 0 } : null);
    if (!item) {
      runCommand(`device:${screen.id}`, async () => {
        try {
          await send(() => PhoneApi.selectDevice(screen.id));
          navigate("/library", true);
        } catch (err) {
          castFailed(err, screen.name);
        }
      });
      return;
    }
    castOnto(screen.id, item, `device:${screen.id}`);
  }

  function togglePlay() {
    const state = cast();
    if (!state?.deviceId || state.movieId == null) return;
    setError(null);
    runCommand("toggle", async () => {
      try {
        await send(() =>
          state.playing
            ? PhoneApi.castPause(state.deviceId)
            : PhoneApi.castPlay(state.deviceId, state.movieId, state.episode ?? 0),
        );
      } catch (err) {
        castFailed(err, state.deviceName ?? "");
      }
    });
  }

  const seekTo = (target) =>
    runCommand("seek", async () => {
      try {
        await send(() => PhoneApi.castSeek(deviceId(), target));
      } catch (err) {
        castFailed(err, cast()?.deviceName ?? "");
      }
    });
  function skipBy(delta) {
    if (!deviceId()) return;
    seekTo(skipTarget(estimatePosition(), delta, duration()));
  }
  function seekToFraction(f) {
    if (!deviceId() || duration() <= 0) return;
    seekTo(f * duration());
  }
  function stopCast() {
    if (!deviceId()) return;
    runCommand("stop", async () => {
      try {
        await send(() => PhoneApi.castStop(deviceId()));
        setMode("empty");
        setError(null);
      } catch (err) {
        castFailed(err, cast()?.deviceName ?? "");
      }
    });
  }

  onMount(() => {
    if (store.pendingCast) {
      if (deviceId()) castOnto(deviceId(), store.pendingCast);
      else chooseScreen();
    } else {
      setMode(cast()?.movieId != null ? "remote" : "empty");
    }
  });

  const shownTime = () => (dragging() && dragValue() !== null ? dragValue() * duration() : estimatePosition());
  const percent = () => (duration() > 0 ? Math.min(100, (shownTime() / duration()) * 100) : 0);
  const sliderValue = () => (dragging() && dragValue() !== null ? dragValue() : duration() > 0 ? estimatePosition() / duration() : 0);
  const busy = () => pending() !== null;
  const deviceOnline = () => store.devices.some((d) => d.id === deviceId() && d.online);

  return (
    <div class="view remote-view">
      <Show
        when={mode() === "remote" && hasTitle()}
        fallback={
          <ScreenPicker
            mode={mode()}
            pairing={pairing()}
            error={error()}
            scanning={scanning()}
            devices={store.devices}
            pending={pending()}
            onPick={pickScreen}
            onChoose={chooseScreen}
          />
        }
      >
        <div class="remote-bar" aria-busy={busy()}>
          <BackButton label="Back to library" />
          <span class="status-dot" classList={{ on: deviceOnline() }} role="img" aria-label={deviceOnline() ? "TV online" : "TV offline"} />
          <span class="remote-device">Casting · {cast().deviceName}</span>
          <Show when={busy()}>
            <span class="spinner" role="img" aria-label="Sending command" />
          </Show>
        </div>
        <div class="remote-poster" style={castTitle()?.cover ? undefined : { background: "linear-gradient(160deg,#1E4D4A,#0E2422)" }}>
          <Show when={castTitle()?.cover}>
            <img src={castTitle().cover} alt="" decoding="async" />
          </Show>
          <span class="poster-title">{cast().title || (castTitle() && titleOf(castTitle())) || "Now playing"}</span>
        </div>
        <h1 class="remote-title">{cast().title || (castTitle() && titleOf(castTitle())) || "Now playing"}</h1>
        <p class="remote-mode">
          {cast().mode && cast().mode !== "direct" ? modeLabel(cast().mode) : "Original quality · no transcode"}
        </p>
        <div class="seek">
          <div class="seek-track" aria-hidden="true">
            <div class="seek-fill" style={{ width: `${percent()}%` }} />
            <div class="seek-knob" style={{ left: `${percent()}%` }} />
          </div>
          <input
            type="range"
            class="seek-input"
            min="0"
            max="1"
            step="0.001"
            aria-label="Playback position"
            aria-valuetext={formatClock(shownTime())}
            value={sliderValue()}
            disabled={duration() <= 0 || busy()}
            onPointerDown={(e) => {
              setDragging(true);
              setDragValue(Number(e.currentTarget.value));
            }}
            onInput={(e) => setDragValue(Number(e.currentTarget.value))}
            onChange={(e) => {
              const f = Number(e.currentTarget.value);
              setDragging(false);
              setDragValue(null);
              seekToFraction(f);
            }}
            onPointerCancel={() => {
              setDragging(false);
              setDragValue(null);
            }}
          />
          <div class="seek-times mono">
            <span>{formatClock(shownTime())}</span>
            <span>{duration() > 0 ? formatClock(duration()) : "--:--"}</span>
          </div>
        </div>
        <div class="transport">
          <button type="button" class="skip" aria-label="Rewind 15 seconds" disabled={busy()} onClick={() => skipBy(-seekStep)}>
            <SkipBackIcon role="skip" />
            <span class="skip-n">15</span>
          </button>
          <button type="button" class="toggle" aria-label={cast().playing ? "Pause" : "Play"} disabled={busy()} onClick={togglePlay}>
            <Switch>
              <Match when={pending() === "toggle"}>
                <Spinner />
              </Match>
              <Match when={cast().playing}>
                <PauseIcon role="tab" />
              </Match>
              <Match when={!cast().playing}>
                <PlayIcon role="tab" />
              </Match>
            </Switch>
          </button>
          <button type="button" class="skip" aria-label="Forward 15 seconds" disabled={busy()} onClick={() => skipBy(seekStep)}>
            <SkipForwardIcon role="skip" />
            <span class="skip-n">15</span>
          </button>
        </div>
        <div class="remote-row">
          <button type="button" class="button" disabled={busy()} onClick={chooseScreen}>
            Switch device
          </button>
          <button type="button" class="button" onClick={() => navigate("/library", true)}>
            Back to library
          </button>
        </div>
        <button type="button" class="button danger" disabled={busy()} onClick={stopCast}>
          <Show when={pending() === "stop"} fallback={<><SquareIcon role="row" />Stop casting</>}>
            <Spinner />
            Stopping…
          </Show>
        </button>
        <Show when={error()}>
          <p class="alert" role="alert" ref={reveal}>
            {error()}
          </p>
        </Show>
      </Show>
    </div>
  );
}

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
