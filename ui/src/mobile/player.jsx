// LocalPlayer: the phone's own video element playing a file or an HLS stream, with the
// progress reporter that saves the resume position.
import { Show, createSignal, onCleanup, onMount } from "solid-js";
import { PlayIcon } from "../shared/index.js";
import { attachHls } from "./hls.js";
import { ProgressReporter } from "./progress.js";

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
  const [needsTap, setNeedsTap] = createSignal(false);
  const reporter = new ProgressReporter((x) => props.onProgress(x));

  // The server's stream begins at `at`; a file reports its own time.
  const position = () => {
    const t = video?.currentTime ?? 0;
    if (props.hls) return props.at + t;
    return t === 0 ? props.at : t;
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
  const fatal = () => {
    if (!gone) props.onFatal(position());
  };

  const listeners = {
    ended: () => reporter.complete(),
    pause: () => (video.ended ? reporter.complete() : reporter.flush(position())),
    timeupdate: () => reporter.update(position()),
    loadedmetadata: () => {
      if (!props.hls && props.at > 0) video.currentTime = props.at;
    },
    play: () => setNeedsTap(false),
    error: fatal,
  };
  const onPageHide = () => reporter.flush(position());

  onMount(() => {
    props.control?.({ play: tryPlay });
    window.addEventListener("pagehide", onPageHide);
    for (const [name, fn] of Object.entries(listeners)) video.addEventListener(name, fn);
    video.addEventListener("canplay", tryPlay, { once: true });
    if (props.hls) {
      attachHls(video, props.src, () => gone, fatal).then(
        (d) => {
          if (gone) d();
          else detach = d;
        },
        fatal,
      );
    } else {
      video.src = props.src;
    }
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
