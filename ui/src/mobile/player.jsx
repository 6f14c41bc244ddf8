// LocalPlayer: the phone's own video element playing a file or an HLS stream, with the
// progress reporter that saves the resume position.
import { Show, createSignal, onCleanup, onMount } from "solid-js";
import { PlayIcon } from "../shared/index.js";
import { attachHls } from "./hls.js";
import { ProgressReporter } from "./progress.js";
import "./player.css";

function enterFullscreen(video) {
  try {
    if (typeof video.webkitEnterFullscreen === "function") video.webkitEnterFullscreen();
    else video.requestFullscreen?.().catch(() => {});
  } catch {
    // Refused: playback goes on inline.
  }
}

export function LocalPlayer(props) {
  let video;
  let gone = false;
  let detach = null;
  // What the element plays now: the source it was given, or the one a recovery put in its
  // place (the same element, which the browser already lets play without a tap).
  let current = { src: props.src, at: props.at };
  let attachment = 0;
  let started = false;
  const [needsTap, setNeedsTap] = createSignal(false);
  const reporter = new ProgressReporter((x) => props.onProgress(x));

  // The server's stream begins at `at`; a file reports its own time.
  const position = () => {
    const t = video?.currentTime ?? 0;
    if (props.hls) return current.at + t;
    return t === 0 ? current.at : t;
  };

  const tryPlay = () => {
    let attempt;
    try {
      attempt = video.play();
    } catch {
      setNeedsTap(true);
      return;
    }
    Promise.resolve(attempt).then(
      () => setNeedsTap(false),
      () => {
        if (!gone) setNeedsTap(true);
      },
    );
  };
  const fatalOf = (mine) => () => {
    if (!gone && mine === attachment) props.onFatal(position());
  };

  // A paused player fetches nothing, and a session nobody fetches from may be given to
  // another title: on resuming, ask whether the playlist is still there, so that a lost
  // session is replaced at once rather than when the buffer runs dry.
  const checkSession = () => {
    if (!props.hls) return;
    const fatal = fatalOf(attachment);
    fetch(current.src, { cache: "no-store", credentials: "same-origin" }).then(
      (res) => {
        if (res.status === 404) fatal();
      },
      () => {},
    );
  };

  const listeners = {
    ended: () => reporter.complete(),
    pause: () => (video.ended ? reporter.complete() : reporter.flush(position())),
    timeupdate: () => reporter.update(position()),
    loadedmetadata: () => {
      if (!props.hls && current.at > 0) video.currentTime = current.at;
    },
    play: () => {
      setNeedsTap(false);
      if (started) checkSession();
    },
    playing: () => {
      started = true;
    },
    error: () => fatalOf(attachment)(),
  };
  const onPageHide = () => reporter.flush(position());

  const attach = () => {
    const mine = ++attachment;
    const cancelled = () => gone || mine !== attachment;
    video.addEventListener("canplay", tryPlay, { once: true });
    if (props.hls) {
      attachHls(video, current.src, cancelled, fatalOf(mine)).then(
        (d) => {
          if (cancelled()) d();
          else detach = d;
        },
        fatalOf(mine),
      );
    } else {
      video.src = current.src;
    }
  };

  // Plays `src` from `at` in the same element, in place of what failed.
  const replace = (src, at) => {
    if (gone) return;
    current = { src, at };
    started = false;
    attachment += 1;
    video.removeEventListener("canplay", tryPlay);
    detach?.();
    detach = null;
    attach();
  };

  onMount(() => {
    props.control?.({ play: tryPlay, replace });
    window.addEventListener("pagehide", onPageHide);
    for (const [name, fn] of Object.entries(listeners)) video.addEventListener(name, fn);
    attach();
    if (props.fullscreen) enterFullscreen(video);
  });

  onCleanup(() => {
    reporter.flush(position());
    gone = true;
    window.removeEventListener("pagehide", onPageHide);
    for (const [name, fn] of Object.entries(listeners)) video.removeEventListener(name, fn);
    video.removeEventListener("canplay", tryPlay);
    detach?.();
    detach = null;
  });

  return (
    <div class="player">
      <video ref={video} controls autoplay playsinline webkit-playsinline="" preload="auto" />
      <Show when={needsTap()}>
        <button type="button" class="tap-to-play" onClick={tryPlay}>
          <PlayIcon role="lead" />
          Tap to play
        </button>
      </Show>
    </div>
  );
}
