// The remote's state and commands: which screen is shown, what is cast and where it is,
// the command on its way and what the last one answered. Called from the remote view's
// body, so that its effects and timers end with the view.
import { createEffect, createMemo, createSignal, on, onCleanup, onMount, untrack } from "solid-js";
import { PhoneApi } from "./api.js";
import { navigate } from "./router.js";
import {
  castEventMark, castStateStamp, onCastState, receiveCommandAnswer, scanScreens, setPendingCast, setUnreachable, store,
} from "./store.js";
import { castEndedText, castFailureText } from "./texts.js";
import { estimatePosition as estimateAt, skipTarget } from "./remote-math.js";

export function createRemote() {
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
  // A title that ended because its screen could not play it says so, once: the state
  // that ended it carries the text, and only that moment shows it.
  createEffect(
    on(hasTitle, (now, before) => {
      if (!before || now) return;
      const failure = castEndedText(untrack(cast));
      if (untrack(mode) === "remote") {
        setMode("empty");
        setError(failure);
      } else if (failure) setError(failure);
    }),
  );
  // A cast started anywhere else (the desktop, another phone, this phone before) shows as
  // soon as its state arrives: the empty remote has nothing better to show. A screen the
  // last scan did not find is looked for, so that its status dot can tell.
  createEffect(
    on(
      () => cast()?.movieId ?? null,
      (id, before) => {
        if (id === null || id === before || untrack(pending) !== null) return;
        if (untrack(mode) === "empty") {
          setMode("remote");
          setError(null);
        }
        const screen = untrack(deviceId);
        if (screen && !untrack(scanning) && !store.devices.some((d) => d.id === screen)) scan();
      },
      { defer: true },
    ),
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
    if (!cast()?.playing || store.lost) return;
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
    // No answer at all: the computer is gone, not the TV.
    if (err instanceof TypeError) {
      setUnreachable();
      return;
    }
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

  // The position bar's drag: the knob follows the finger, and the seek goes out on release.
  const endDrag = () => {
    setDragging(false);
    setDragValue(null);
  };
  const drag = {
    start(value) {
      setDragging(true);
      setDragValue(value);
    },
    move: (value) => setDragValue(value),
    cancel: endDrag,
    drop(value) {
      endDrag();
      seekToFraction(value);
    },
  };

  return {
    mode, pairing, scanning, pending, error, cast, hasTitle, castTitle, duration, busy, deviceOnline,
    shownTime, percent, sliderValue, drag, chooseScreen, pickScreen, togglePlay, skipBy, stopCast,
  };
}
