// PhoneApi: the page's same-origin client of the LAN server. The access cookie rides along.
import { accessTimeoutMs } from "./access.js";

// A screen scan listens for 3 s, then reads each renderer's description, one after another.
const scanTimeoutMs = 30000;

// "/media" and the absolute path with each segment encoded; the server maps it back.
export function mediaUrl(path) {
  const encoded = String(path).split("/").map(encodeURIComponent).join("/");
  return encoded.startsWith("/") ? `/media${encoded}` : `/media/${encoded}`;
}

const withCover = (movie) => (movie && movie.cover ? { ...movie, cover: mediaUrl(movie.cover) } : movie);

// A 401 means the server no longer takes this phone's cookie (a new run of the app made new
// capabilities): retrying cannot help, so every answer is shown to the store's listener.
let refusalListener = () => {};
export const onAccessRefused = (listener) => {
  refusalListener = listener;
};
function noteRefusal(res) {
  if (res.status === 401) refusalListener();
}

// A GET with a time limit on the whole exchange, body included: when packets are dropped
// silently a request never fails by itself, and the page would wait without a word.
// `read` gets the answer and returns the result; a time-out throws like a network failure.
async function timedGet(url, read, limitMs = accessTimeoutMs) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limitMs);
  try {
    const res = await fetch(url, { credentials: "same-origin", signal: abort.signal });
    noteRefusal(res);
    return await read(res);
  } finally {
    clearTimeout(timer);
  }
}

function getJson(url, limitMs) {
  return timedGet(
    url,
    (res) => {
      if (!res.ok) throw new Error(`${url} → ${res.status}`);
      return res.json();
    },
    limitMs,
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
  async queryMovies(search = "") {
    const url = search.trim() === "" ? "/api/movies" : `/api/movies?search=${encodeURIComponent(search)}`;
    const list = await getJson(url);
    return list.map(withCover);
  },

  queryMovie(id) {
    const url = `/api/movie/${id}`;
    return timedGet(url, async (res) => {
      if (res.status === 404) return null;
      if (!res.ok) throw new Error(`${url} → ${res.status}`);
      return withCover(await res.json());
    });
  },

  playability(id, episode = 0) {
    return getJson(episode > 0 ? `/api/playability/${id}?episode=${episode}` : `/api/playability/${id}`);
  },

  startStream(movieId, t = 0, episode = 0) {
    return postJson("/api/stream", { movieId, t, episode }, "spawn");
  },

  async discoverDevices() {
    const list = await getJson("/api/devices", scanTimeoutMs);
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
