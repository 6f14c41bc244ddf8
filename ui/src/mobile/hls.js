// HLS in the phone's browser: natively where it plays HLS itself, else through hls.js,
// which is about half a megabyte and fetched only when a stream is about to play.
import { onDemand } from "../shared/on-demand.js";

const importHls = () => import("hls.js");

let attempts = 0;

// Browsers keep a failed module fetch in their module map, so a retry under the same URL
// fails again without asking the server. A retry therefore asks for the same chunk with a
// query suffix (the server ignores queries for its own files). The chunk's URL is the one
// the build wrote into `importHls`.
function freshHlsUrl(attempt) {
  const match = /import\(\s*["'`]([^"'`]+)["'`]/.exec(importHls.toString());
  if (!match) return null;
  const url = new URL(match[1], import.meta.url);
  url.searchParams.set("retry", String(attempt));
  return url.href;
}

export const loadHls = onDemand(() => {
  const attempt = attempts++;
  const url = attempt > 0 ? freshHlsUrl(attempt) : null;
  const load = url ? import(/* @vite-ignore */ url) : importHls();
  return load.then((m) => m.default);
});

export const hasNativeHls = (video) => video.canPlayType("application/vnd.apple.mpegurl") !== "";

const hasMediaSource = () => typeof window.MediaSource === "function" || typeof window.ManagedMediaSource === "function";

// Native HLS only where hls.js cannot run: Chromium reports native HLS but does not play
// an event playlist that ffmpeg is still writing, which hls.js plays everywhere it runs.
export const playsHlsNatively = (video) => hasNativeHls(video) && !hasMediaSource();

let probe = null;
const probeVideo = () => (probe ??= document.createElement("video"));

// Starts fetching hls.js where it will be needed; never fails.
export function preloadHls() {
  if (playsHlsNatively(probeVideo())) return Promise.resolve();
  return loadHls().then(
    () => {},
    () => {},
  );
}

// Plays `url` in `video`; resolves to a detach function. HLS sessions are event playlists
// without an end tag while ffmpeg still writes them, and players then start near the live
// edge: playback is started at the beginning instead, the stream itself begins at the
// chosen position.
export async function attachHls(video, url, cancelled, onFatal) {
  if (playsHlsNatively(video)) {
    const toStart = () => {
      if (video.currentTime > 0) video.currentTime = 0;
    };
    video.addEventListener("loadedmetadata", toStart, { once: true });
    video.src = url;
    return () => {
      video.removeEventListener("loadedmetadata", toStart);
      video.removeAttribute("src");
      video.load();
    };
  }
  const Hls = await loadHls();
  if (cancelled()) return () => {};
  if (Hls.isSupported()) {
    const hls = new Hls({ startPosition: 0 });
    hls.on(Hls.Events.ERROR, (_event, data) => {
      if (data?.fatal) onFatal(data);
    });
    hls.loadSource(url);
    hls.attachMedia(video);
    return () => hls.destroy();
  }
  video.src = url;
  return () => video.removeAttribute("src");
}
