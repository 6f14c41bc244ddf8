// PhoneStore and the connection: loading, retrying, the event stream and reloads.
import { createStore, reconcile } from "solid-js/store";
import { castAnswerGuard } from "../shared/index.js";
import { PhoneApi } from "./api.js";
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
  retrying: false,
});

export { store };

export const setOffline = (value) => setStore("offline", value);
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
// Only the latest reload may replace the list: a slow older answer is dropped.
export async function reloadPhoneMovies() {
  const number = ++reloadNumber;
  try {
    const movies = await PhoneApi.queryMovies(store.search);
    setOffline(false);
    if (number === reloadNumber) setMovies(movies);
  } catch {
    setOffline(true);
  }
}

export async function resyncPhone() {
  try {
    receiveCastState(await PhoneApi.castState());
  } catch {
    // The previous state stays.
  }
  await reloadPhoneMovies();
}

const restartDelayMs = 1000;
const selfReconnectWindowMs = 5000;
let events = null;
let lastRestart = -Infinity;

export function openPhoneEvents() {
  if (events) return;
  const source = new EventSource("/api/sse");
  events = source;
  source.onopen = () => setOffline(false);
  source.onmessage = (event) => {
    setOffline(false);
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (message?.type === "refresh") reloadPhoneMovies();
    else if (message?.type === "cast") receiveCastEvent(message);
  };
  source.onerror = () => {
    setOffline(true);
    // The browser reconnects by itself; let it, unless that has been failing since the
    // last restart for a while or the source gave up.
    const reconnecting = source.readyState === EventSource.CONNECTING;
    if (reconnecting && Date.now() - lastRestart < selfReconnectWindowMs) return;
    lastRestart = Date.now();
    source.close();
    if (events === source) events = null;
    setTimeout(() => {
      openPhoneEvents();
      resyncPhone();
    }, restartDelayMs);
  };
}

export async function loadPhone() {
  if (!(await checkAccess())) {
    setOffline(true);
    return;
  }
  let movies;
  try {
    movies = await PhoneApi.queryMovies("");
  } catch {
    setOffline(true);
    return;
  }
  setOffline(false);
  let castState = null;
  try {
    castState = await PhoneApi.castState();
  } catch {
    castState = null;
  }
  setMovies(movies);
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

export async function retryPhone() {
  if (store.retrying) return;
  setStore("retrying", true);
  resetAccessCheck();
  try {
    await loadPhone();
  } finally {
    setStore("retrying", false);
  }
}
