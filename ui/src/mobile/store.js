// PhoneStore and the connection: loading, retrying, the event stream and reloads.
import { createStore, reconcile } from "solid-js/store";
import { castAnswerGuard, eventStream } from "../shared/index.js";
import { FetchEventSource } from "../shared/event-stream.js";
import { PhoneApi, onAccessRefused } from "./api.js";
import { checkAccess, resetAccessCheck } from "./access.js";

const [store, setStore] = createStore({
  movies: [],
  search: "",
  filter: "all",
  devices: [],
  castState: null,
  pendingCast: null,
  ready: false,
  offline: false,
  refused: false,
  retrying: false,
  // Offline because a request found nobody, not only because the event stream dropped
  // (which it also does when the server merely closed it, and is reopened a second later).
  lost: false,
});

export { store };

// Once per spell without the computer the event stream is replaced on a failed request, so
// that its reopening tells when the link is back.
let renewed = false;
export const setOffline = (value) => {
  if (!value) renewed = false;
  setStore(value ? { offline: true } : { offline: false, lost: false });
};
export const setUnreachable = () => setStore({ offline: true, lost: true });
export const setSearch = (text) => setStore("search", text);
export const setFilter = (filter) => setStore("filter", filter);
export const setMovies = (list) => setStore("movies", reconcile(list, { key: "id" }));
// A state replaces the last one whole (a resync's extra keys ride along, stale ones go).
export const setCastState = (state) => setStore("castState", state === null ? null : reconcile(state));
export const setPendingCast = (item) =>
  setStore("pendingCast", typeof item === "number" ? { movieId: item, episode: 0 } : item);

let stateStamp = Date.now();
const castStateListeners = new Set();
// Remembers when the cast state arrived, for the remote's position estimate.
export function receiveCastState(state) {
  stateStamp = Date.now();
  setCastState(state);
  for (const listener of castStateListeners) listener(stateStamp);
}
export const castStateStamp = () => stateStamp;

const answers = castAnswerGuard();
export const castEventMark = answers.mark;
function receiveCastEvent(message) {
  answers.event(message);
  receiveCastState(message);
}
// A command's answer, for a command sent when castEventMark() gave `mark`.
export function receiveCommandAnswer(answer, mark) {
  if (answers.fresh(answer, mark)) receiveCastState(answer);
}
export function onCastState(listener) {
  castStateListeners.add(listener);
  return () => castStateListeners.delete(listener);
}

export async function scanScreens() {
  let devices = [];
  try {
    devices = await PhoneApi.discoverDevices();
  } catch {
    devices = [];
  }
  setStore("devices", reconcile(devices, { key: "id" }));
}

let reloadNumber = 0;
let reloadAbort = null;
// Only the latest list request counts: a newer one aborts the older, whose failure then
// says nothing about the connection, and a slow older answer never replaces a newer list.
function supersedingList() {
  reloadAbort?.abort();
  const abort = new AbortController();
  reloadAbort = abort;
  const number = ++reloadNumber;
  return { signal: abort.signal, latest: () => number === reloadNumber };
}

export async function reloadPhoneMovies() {
  const { signal, latest } = supersedingList();
  try {
    const movies = await PhoneApi.queryMovies(store.search, signal);
    if (!latest()) return;
    setOffline(false);
    setMovies(movies);
  } catch {
    if (latest()) {
      setUnreachable();
      suspectLink();
    }
  }
}

// The stream brought something: the link works. "Can't reach" shown for a request that
// found nobody stays until a list arrives, which is asked for now, once at a time.
let listRetry = null;
function linkAlive() {
  if (!store.lost) {
    setOffline(false);
    return;
  }
  if (store.refused) return;
  listRetry ??= reloadPhoneMovies().finally(() => {
    listRetry = null;
  });
}

function suspectLink() {
  if (renewed) return;
  renewed = true;
  events.renew();
}

// A tab in the background holds none of the browser's few connections to one computer
// (six, and every scan of the code opens a tab): its stream closes while it is hidden, and
// the page loads anew when it is shown again.
const pageHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

export async function resyncPhone() {
  try {
    receiveCastState(await PhoneApi.castState());
  } catch {
    // The previous state stays.
  }
  if (!store.refused) await reloadPhoneMovies();
}

// The stream resyncs after every reconnection; that resync is also what tells a refused
// cookie (401) from a network failure, which the stream itself cannot see.
const events = eventStream({
  resolve: () => (store.refused || pageHidden() ? null : "/api/sse"),
  onMessage(event) {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (message?.type === "refresh") reloadPhoneMovies();
    else if (message?.type === "cast") receiveCastEvent(message);
  },
  onResync: resyncPhone,
  onAlive: linkAlive,
  onDown: () => setOffline(true),
  // It shows the keep-alives, so that a stream gone silent is replaced.
  EventSource: FetchEventSource,
});

const closePhoneEvents = () => events.close();

// A refused cookie ends every automatic retry: only the page becoming visible,
// coming back online or a new link try again.
onAccessRefused(() => {
  setStore({ refused: true, offline: true });
  closePhoneEvents();
});

export function openPhoneEvents() {
  if (!store.refused && !pageHidden()) events.open("/api/sse");
}

if (typeof document !== "undefined" && document.addEventListener) {
  document.addEventListener("visibilitychange", () => {
    if (pageHidden()) closePhoneEvents();
  });
}

let loadNumber = 0;
// Loads the library and the cast state and opens the event stream. The list asked for is
// that of the current search, so that a reload after a wake-up keeps what the field shows.
// A newer load (a new link) makes an older one's results moot.
export async function loadPhone() {
  const number = ++loadNumber;
  const current = () => number === loadNumber;
  const access = await checkAccess();
  if (!current()) return;
  if (access !== "ok") {
    setStore({ offline: true, lost: true, refused: access === "refused" });
    return;
  }
  const list = supersedingList();
  // A list overtaken by a newer request (a search, a refresh) leaves the grid and the
  // connection state to that one; the load goes on with the cast state and the stream.
  let movies = null;
  try {
    movies = await PhoneApi.queryMovies(store.search, list.signal);
  } catch {
    if (list.latest()) {
      // The stream goes on (or opens): it tells when the link is back, and the list is
      // asked for again then.
      if (current()) {
        setUnreachable();
        suspectLink();
        openPhoneEvents();
      }
      return;
    }
  }
  if (!current()) return;
  // The list shows as the offline screen goes: the cast state may take its time, and an
  // empty grid meanwhile would say the library has no titles.
  if (movies !== null && list.latest()) {
    setMovies(movies);
    setStore({ offline: false, lost: false, refused: false });
  } else {
    setStore("refused", false);
  }
  let castState = null;
  try {
    castState = await PhoneApi.castState();
  } catch {
    castState = null;
  }
  if (!current() || store.refused) return;
  receiveCastState(castState);
  if (castState?.deviceId) scanScreens();
  openPhoneEvents();
}

export async function startPhone() {
  try {
    await loadPhone();
  } finally {
    setStore("ready", true);
  }
}

let attemptNumber = 0;
async function reconnect() {
  const number = ++attemptNumber;
  setStore("retrying", true);
  resetAccessCheck();
  try {
    await loadPhone();
  } finally {
    if (number === attemptNumber) setStore("retrying", false);
  }
}

export function retryPhone() {
  if (store.retrying) return Promise.resolve();
  return reconnect();
}

// A new link in the same tab: the capability it brought has been taken; trade it even while
// another attempt runs, and reopen the event stream under the new cookie.
export function relinkPhone() {
  closePhoneEvents();
  return reconnect();
}
