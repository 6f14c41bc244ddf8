// PhoneApi: the page's same-origin client of the LAN server. The access cookie rides along.
import { shownAsFilm } from "../shared/episodes.js";
import { accessTimeoutMs } from "./access.js";

// A screen scan listens for 3 s, then reads each renderer's description, one after another.
const scanTimeoutMs = 30000;

// "/media" and the absolute path with each segment encoded; the server maps it back.
export function mediaUrl(path) {
  const encoded = String(path).split("/").map(encodeURIComponent).join("/");
  return encoded.startsWith("/") ? `/media${encoded}` : `/media/${encoded}`;
}

// The record as the page shows it: its cover as a URL, a one-file series as its film.
const withCover = (movie) => shownAsFilm(movie && movie.cover ? { ...movie, cover: mediaUrl(movie.cover) } : movie);

// A 401 means the server no longer takes this phone's cookie (a new run of the app made new
// capabilities): retrying cannot help, so every answer is shown to the store's listener.
let refusalListener = () => {};
export const onAccessRefused = (listener) => {
  refusalListener = listener;
};
function noteRefusal(res) {
  if (res.status === 401) refusalListener();
}

// A GET with a limit on progress, not on the whole exchange: when packets are dropped
// silently a request never fails by itself, and the page would wait without a word; but a
// big list on a slow link takes longer than any fixed limit. So the answer's head must come
// within `limitMs`, and then no more than `limitMs` may pass without a byte of its body.
// `read` gets the answer and its body text and returns the result; running out of time
// throws like a network failure. Aborting `signal` (a newer request took this one's place)
// throws an AbortError.
export async function progressGet(url, read, { limitMs = accessTimeoutMs, signal = null, fetch = globalThis.fetch } = {}) {
  const abort = new AbortController();
  let timer = null;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => abort.abort(), limitMs);
  };
  const cancel = () => abort.abort();
  if (signal?.aborted) abort.abort();
  signal?.addEventListener("abort", cancel);
  arm();
  try {
    const res = await fetch(url, { credentials: "same-origin", signal: abort.signal });
    noteRefusal(res);
    arm();
    return read(res, await bodyText(res, arm));
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", cancel);
  }
}

// The body as text, calling `progress` at every piece that comes.
async function bodyText(res, progress) {
  const reader = res.body?.getReader?.();
  if (!reader) return res.text();
  const decoder = new TextDecoder();
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    progress();
    text += decoder.decode(value, { stream: true });
  }
  return text + decoder.decode();
}

function getJson(url, options) {
  return progressGet(
    url,
    (res, text) => {
      if (!res.ok) throw new Error(`${url} → ${res.status}`);
      return JSON.parse(text);
    },
    options,
  );
}

// A refusal throws the answer's JSON object, or {kind: fallbackKind, message: "HTTP {status}"}.
async function postJson(url, body, fallbackKind = "protocol") {
  const res = await fetch(url, {
    method: "POST",
    credentials: "same-origin",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  noteRefusal(res);
  if (!res.ok) {
    let error = null;
    try {
      error = await res.json();
    } catch {
      error = null;
    }
    throw error !== null && typeof error === "object" ? error : { kind: fallbackKind, message: `HTTP ${res.status}` };
  }
  return res.json();
}

export const PhoneApi = {
  // `signal` aborts a list that a newer one made moot.
  async queryMovies(search = "", signal = null) {
    const url = search.trim() === "" ? "/api/movies" : `/api/movies?search=${encodeURIComponent(search)}`;
    const list = await getJson(url, { signal });
    return list.map(withCover);
  },

  queryMovie(id) {
    const url = `/api/movie/${id}`;
    return progressGet(url, (res, text) => {
      if (res.status === 404) return null;
      if (!res.ok) throw new Error(`${url} → ${res.status}`);
      return withCover(JSON.parse(text));
    });
  },

  playability(id, episode = 0) {
    return getJson(episode > 0 ? `/api/playability/${id}?episode=${episode}` : `/api/playability/${id}`);
  },

  startStream(movieId, t = 0, episode = 0) {
    return postJson("/api/stream", { movieId, t, episode }, "spawn");
  },

  async discoverDevices() {
    const list = await getJson("/api/devices", { limitMs: scanTimeoutMs });
    return list.map((d) => ({ ...d, online: d.online === true }));
  },

  castState: () => getJson("/api/cast/state"),
  selectDevice: (deviceId) => postJson("/api/cast/select", { deviceId }),
  castPlay: (deviceId, movieId, episode = 0) => postJson("/api/cast/play", { deviceId, movieId, episode }),
  castPause: (deviceId) => postJson("/api/cast/pause", { deviceId }),
  castStop: (deviceId) => postJson("/api/cast/stop", { deviceId }),
  castSeek: (deviceId, positionSecs) => postJson("/api/cast/seek", { deviceId, positionSecs }),

  // Kept alive so that the last position survives the page going away; failures are
  // ignored (the next send carries a newer position).
  updateProgress(movieId, positionSecs, episode = 0) {
    try {
      fetch("/api/progress", {
        method: "POST",
        credentials: "same-origin",
        keepalive: true,
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ movieId, positionSecs, episode }),
      }).then(noteRefusal, () => {});
    } catch {
      // A browser that refuses the request outright: nothing to save.
    }
  },
};
