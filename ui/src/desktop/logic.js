// Pure rules of the desktop page: texts, routes, links and the visible-titles pipeline.
// No reactive state and no DOM here, so that node's test runner can check them directly.
import { parseChildren } from "../shared/episodes.js";
import { formatRuntime, plural } from "../shared/format.js";

// The text of a rejection: the message of an error object, else the value as text.
export function messageOf(value) {
  if (value instanceof Error) return value.message;
  if (value && typeof value === "object" && typeof value.message === "string") return value.message;
  if (typeof value === "string") return value;
  if (value == null) return "";
  try {
    return typeof value === "object" ? JSON.stringify(value) : String(value);
  } catch {
    return String(value);
  }
}

const MAX_INIT_ERROR = 160;

export function initErrorText(failure) {
  const text = messageOf(failure).replace(/\s+/g, " ").trim();
  if (text === "") return "The reason is unknown.";
  const chars = Array.from(text);
  return chars.length > MAX_INIT_ERROR ? `${chars.slice(0, MAX_INIT_ERROR - 1).join("")}…` : text;
}

// The screen's short name: the part before " · " (a model suffix), or "That screen".
export function screenName(name) {
  if (typeof name !== "string" || name === "") return "That screen";
  const cut = name.indexOf(" · ");
  return cut === -1 ? name : name.slice(0, cut);
}

// One line of text for a cast failure, or null for a pairing request (the picker shows
// its pairing help instead).
export function castErrorText(failure, deviceName) {
  const screen = screenName(deviceName);
  switch (failure?.kind) {
    case "pairingRequired":
      return null;
    case "deviceNotFound":
      return `${screen} isn't answering. It may be asleep — try turning it on, or pick another screen.`;
    case "serverNotRunning":
      return "Velmarin's local server isn't running. Restart Velmarin.";
    case "movieNotFound":
      return "That video is no longer in your library. Refresh your library, then try again.";
    case "unsupported":
      return `${screen} can't play this file. Try watching it on your phone.`;
    default:
      return `Something went wrong talking to ${screen}. Try again, or pick another screen.`;
  }
}

// A cast command's rejection as the page keeps it: a tagged value stays, anything else
// becomes a protocol failure with its text.
export function castFailure(value) {
  if (value && typeof value === "object" && typeof value.kind === "string") return value;
  return { kind: "protocol", message: messageOf(value) };
}

function parseUrl(text) {
  if (typeof text !== "string" || text === "") return null;
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

const httpish = (url) => url.protocol === "http:" || url.protocol === "https:";
const fragmentPairs = (url) => new URLSearchParams(url.hash.replace(/^#/, ""));

// "http://127.0.0.1:{port}/#desktop={cap}" -> "http://127.0.0.1:{port}/api/sse?desktop={cap}".
export function eventStreamUrl(serverLocalUrl) {
  const url = parseUrl(serverLocalUrl);
  if (!url || !httpish(url)) return null;
  const desktop = fragmentPairs(url).get("desktop");
  if (!desktop) return null;
  url.hash = "";
  url.pathname = "/api/sse";
  url.search = new URLSearchParams([["desktop", desktop]]).toString();
  return url.toString();
}

const PHONE_ROUTE = /^\/movie\/[1-9][0-9]*$/;

// The link the phone-link dialog shows: the LAN address with the access capability and
// the phone route in its fragment, or "" when there is none to give.
export function phoneUrl(serverUrl, qrRoute) {
  const url = parseUrl(serverUrl);
  if (!url || !httpish(url)) return "";
  const access = fragmentPairs(url).get("access");
  if (!access) return "";
  let route = typeof qrRoute === "string" && qrRoute !== "" ? qrRoute.replace(/^#/, "") : "/library";
  if (route !== "/library" && route !== "/remote" && !PHONE_ROUTE.test(route)) route = "/library";
  url.hash = new URLSearchParams([["access", access], ["route", route]]).toString();
  return url.toString();
}

// The scheme, host and port of a link, for display.
export function originOf(text) {
  const url = parseUrl(text);
  return url && httpish(url) ? url.origin : "";
}

export function parseRoute(hash) {
  const route = typeof hash === "string" ? hash.replace(/^#/, "") : "";
  if (route.startsWith("/movie/")) {
    const rest = route.slice("/movie/".length);
    if (/^[0-9]+$/.test(rest)) return { name: "detail", id: Number(rest) };
  }
  if (route === "/settings") return { name: "settings", id: null };
  if (route === "/notices") return { name: "notices", id: null };
  if (route === "/onboarding") return { name: "onboarding", id: null };
  return { name: "library", id: null };
}

// The last non-empty segment of a path split at "/" or "\", or "" when there is none.
export function lastSegment(path) {
  if (typeof path !== "string") return "";
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

export const placeLabel = (place) => place?.name || lastSegment(place?.path) || "";

// The one line a refresh shows when places did not answer in time (kept as they were),
// named as the places list names them; null when every place answered.
export function notAnsweringText(summary, places = []) {
  const count = Number(summary?.notAnswering ?? 0);
  if (!(count > 0)) return null;
  const paths = Array.isArray(summary?.notAnsweringPlaces) ? summary.notAnsweringPlaces : [];
  const names = paths.map((path) => placeLabel(places.find((p) => p?.path === path) ?? { path }));
  const who = names.length > 0 ? names.join(", ") : plural(count, "folder", "folders");
  return `Not answering: ${who}. ${names.length === 1 || count === 1 ? "Its titles are" : "Their titles are"} kept as they were.`;
}

export const isSeries = (movie) => movie?.isSeries === true || (typeof movie?.childrenJson === "string" && movie.childrenJson !== "");

// The number of episodes a series lists, or 0 when the list is missing or unreadable.
export function episodeCount(movie) {
  const list = parseChildren(movie?.childrenJson);
  return list ? list.length : 0;
}

function sameValue(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) if (!Object.prototype.hasOwnProperty.call(b, k) || !sameValue(a[k], b[k])) return false;
  return true;
}

// A reloaded list with the previous object kept for every record whose id and fields are
// unchanged (so its tile is kept); new and changed records are the new objects.
export function reconcileById(previous, next) {
  if (previous.length === 0) return next;
  const byId = new Map();
  for (const m of previous) if (m && m.id != null) byId.set(m.id, m);
  return next.map((m) => {
    const old = m && m.id != null ? byId.get(m.id) : undefined;
    return old !== undefined && sameValue(old, m) ? old : m;
  });
}

const idList = (v) => (Array.isArray(v) ? v : []);

// One announcement of a library change, as text: the window event and the event stream's
// message of the same announcement give the same key. Null for a payload that is no object.
export function announcementKey(summary) {
  if (!summary || typeof summary !== "object") return null;
  return JSON.stringify([idList(summary.added), idList(summary.removed), idList(summary.updated)]);
}

// The ids of an announcement that only updates titles (what the cover backfill sends), or
// null for any other.
export function coverUpdates(summary) {
  if (!summary || typeof summary !== "object") return null;
  const { added, removed, updated } = summary;
  if (idList(added).length > 0 || idList(removed).length > 0) return null;
  if (!Array.isArray(updated) || updated.length === 0 || !updated.every(Number.isSafeInteger)) return null;
  return updated;
}

// The fields that place a record on the wall: search, filters and sort keys.
const placingFields = ["title", "relativePath", "addedAt", "year", "duration", "placeId", "tags", "childrenJson"];

// The list with `records` in place of those of the same id (an unchanged one keeps the old
// object); the same list when nothing changed, null when an id is not in the list. When the
// records keep their place on the wall, the new list shares the old one's index, so that
// the wall does not sort the whole list again for a cover.
export function patchById(list, records) {
  const byId = new Map();
  for (const m of records) if (m && m.id != null) byId.set(m.id, m);
  if (byId.size === 0) return list;
  let found = 0;
  let changed = false;
  let placed = true;
  const next = list.map((old) => {
    const m = old && old.id != null ? byId.get(old.id) : undefined;
    if (m === undefined) return old;
    found += 1;
    if (sameValue(old, m)) return old;
    changed = true;
    if (placingFields.some((f) => !sameValue(old[f], m[f]))) placed = false;
    return m;
  });
  if (found < byId.size) return null;
  if (!changed) return list;
  const index = indexes.get(list);
  if (placed && index) indexes.set(next, { ...index, movies: next });
  return next;
}

// Tiles show the trimmed title, or the file's path when that is empty.
export function displayTitle(movie) {
  const title = typeof movie?.title === "string" ? movie.title.trim() : "";
  return title !== "" ? title : movie?.relativePath ?? "";
}

// Search and sort read the title, or the path when there is no title.
export const searchText = (movie) => (movie?.title ?? movie?.relativePath ?? "");

export function resolutionLabel(width, height) {
  if (typeof width !== "number" || typeof height !== "number") return "";
  if (height >= 2160) return "4K";
  if (height >= 1080) return "1080P";
  if (height >= 720) return "720P";
  return `${width} × ${height}`;
}

export const sortLabels = {
  recent: "By date added",
  title: "By title",
  year: "By year",
  runtime: "By runtime",
};

const number = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// One collator for every title sort: case and accents do not count.
let collator = null;
const titleCollator = () => (collator ??= new Intl.Collator(undefined, { sensitivity: "base" }));

// The order of the whole list under one sort key, as positions in the list. Equal keys
// keep the list's order.
function sortOrder(movies, key) {
  const order = Array.from(movies, (_, i) => i);
  if (key === "title") {
    const c = titleCollator();
    const keys = movies.map(searchText);
    return order.sort((a, b) => c.compare(keys[a], keys[b]) || a - b);
  }
  const field = key === "year" ? "year" : key === "runtime" ? "duration" : "addedAt";
  const keys = Float64Array.from(movies, (m) => number(m[field]));
  return order.sort((a, b) => keys[b] - keys[a] || a - b);
}

// Kept per list object, so that the library view, mounted again on each visit, finds the
// work of the same load done. Lists are never changed in place.
const indexes = new WeakMap();

// What the wall's pipeline needs of one loaded list, made once per load on first use: the
// search texts in lower case and, per sort key, the order of the whole list. Each change
// of search, filter or sort is then one pass over a ready order, with no comparisons.
export function indexTitles(movies) {
  let index = indexes.get(movies);
  if (!index) indexes.set(movies, (index = makeIndex(movies)));
  return index;
}

function makeIndex(movies) {
  let lower = null;
  const orders = new Map();
  return {
    movies,
    // Made on the first search, so that a reload without one does not pay for it.
    lower() {
      return (lower ??= movies.map((m) => searchText(m).toLowerCase()));
    },
    order(key) {
      const k = key in sortLabels ? key : "recent";
      if (!orders.has(k)) orders.set(k, sortOrder(movies, k));
      return orders.get(k);
    },
  };
}

// Up to this size the title order is made ahead, in one idle moment after a load (about
// 20 ms at 10,000 titles); above it, that one task would delay a keystroke noticeably.
const warmOrderLimit = 20000;

// Readies the title sort before it is asked for, in idle time: the collator's first use
// loads its locale data (tens of milliseconds, whatever the size), and small lists get
// their title order. Stops when `current()` says the list was replaced.
export function warmTitleIndex(index, current, idle = globalThis.requestIdleCallback ?? ((f) => setTimeout(f, 50))) {
  idle(() => {
    if (!current()) return;
    titleCollator().compare("a", "b");
    if (index.movies.length <= warmOrderLimit) idle(() => current() && index.order("title"));
  });
}

const isSeriesRecord = (m) => typeof m.childrenJson === "string" && m.childrenJson !== "";

// The library wall's titles as positions in the indexed list: search, folder, tag and chip
// filters, in the sort key's order.
export function visibleTitleIndices(index, { search = "", folder = null, tag = null, chip = "all", sort = "recent" } = {}) {
  const order = index.order(sort);
  const needle = search.trim().toLowerCase();
  const series = chip === "series";
  if (needle === "" && folder == null && tag == null && !series) return order;
  const { movies } = index;
  const lower = needle !== "" ? index.lower() : null;
  const out = [];
  for (const i of order) {
    const m = movies[i];
    if (needle !== "" && !lower[i].includes(needle)) continue;
    if (folder != null && m.placeId !== folder) continue;
    if (tag != null && !(Array.isArray(m.tags) && m.tags.includes(tag))) continue;
    if (series && !isSeriesRecord(m)) continue;
    out.push(i);
  }
  return out;
}

// The same as records, for callers that hold a plain list.
export function visibleTitles(movies, options) {
  return visibleTitleIndices(indexTitles(movies), options).map((i) => movies[i]);
}

export function sortButtonText(count, sort) {
  return `${plural(count, "title", "titles")} · ${sortLabels[sort]}`;
}

export function sortButtonLabel(count, sort) {
  return `${plural(count, "title", "titles")}. Sort ${sortLabels[sort]}`;
}

// The detail view's facts line.
export function factsLine(movie, episodes) {
  const parts = [
    movie.year != null ? String(movie.year) : "",
    isSeries(movie) ? "Series" : "Movie",
    episodes ? `${episodes.length} episodes` : formatRuntime(movie.duration),
    movie.audioLang ?? "",
  ];
  return parts.filter((p) => p !== "").join(" · ");
}

// The scan banner's folder name: the last segment of the path, else the whole path.
export const scanName = (path) => lastSegment(path) || (path ?? "");

// The wall's rows on screen, [first, last), for a view `top` px below the first row's top.
export function rowsOnScreen(top, height, stride, total) {
  const clamp = (n) => Math.max(0, Math.min(total, n));
  return { first: clamp(Math.floor(top / stride)), last: clamp(Math.floor((top + height) / stride) + 1) };
}

// The rows the wall keeps mounted: the rows on screen with at least `margin` more on each
// side; rows already mounted stay while they are within `margin + slack` of the screen, so
// a scroll back never mounts a row again. A jump away starts from the margin alone.
export function keptRows(prev, screen, total, margin, slack) {
  const needStart = Math.max(0, screen.first - margin);
  const needEnd = Math.min(total, screen.last + margin);
  if (!prev || prev.end <= needStart || prev.start >= needEnd) return { start: needStart, end: Math.max(needStart, needEnd) };
  const start = Math.min(needStart, Math.max(prev.start, Math.max(0, screen.first - margin - slack)));
  const end = Math.max(needEnd, Math.min(prev.end, Math.min(total, screen.last + margin + slack)));
  return { start, end };
}

// Where a key moves the wall's focus: by tile (Left, Right), by row (Up, Down), to the first
// or last title (Home, End). Null for another key or a move off the wall.
export function wallKeyTarget(key, index, count, cols) {
  if (count <= 0) return null;
  const last = count - 1;
  switch (key) {
    case "ArrowLeft":
      return index > 0 ? index - 1 : null;
    case "ArrowRight":
      return index < last ? index + 1 : null;
    case "ArrowUp":
      return index - cols >= 0 ? index - cols : null;
    case "ArrowDown":
      // From a row above the last, Down reaches the last row even where it is shorter.
      return Math.floor(index / cols) < Math.floor(last / cols) ? Math.min(last, index + cols) : null;
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return null;
  }
}

// The image a wall tile shows: for a cover of the shell's asset scheme, its tile-sized
// rendition (the shell makes it once from the full cover); any other address as it is.
export function tileSrc(cover) {
  if (typeof cover !== "string" || cover === "") return null;
  return cover.startsWith("asset://") && !cover.includes("?") ? `${cover}?tile` : cover;
}
