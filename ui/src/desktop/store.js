// The desktop page's state shared by every view, and the data layer under it: the
// start-up load, the URL poll, the live event stream, the scan listener, refreshes and
// the cast position ticker.
import { createSignal } from "solid-js";
import { announcementKey, castErrorText, coverUpdates, eventStreamUrl, initErrorText, notAnsweringText, patchById, reconcileById } from "./logic.js";
import { castAnswerGuard, eventStream } from "../shared/index.js";

const POLL_MS = 1000;
const POLL_TICKS = 30;
const TICK_MS = 1000;
const SEEN_MS = 5000;
const RELOAD_GAP_MS = 1000;
// Above this many titles in one announcement a reload is cheaper than reading each.
const MAX_PATCH_IDS = 200;
// The shell's word that the machine's LAN address changed.
export const LAN_ADDRESS_EVENT = "server:lan-address";

export function createDesktopStore(source, env = {}) {
  const now = env.now ?? (() => Date.now());
  const EventSourceImpl = env.EventSource ?? globalThis.EventSource;

  const [places, setPlaces] = createSignal([]);
  const [search, setSearch] = createSignal("");
  const [filter, setFilter] = createSignal("all");
  const [scan, setScan] = createSignal(null);
  // What the last refresh of this window could not reach, as one line.
  const [refreshNotice, setRefreshNotice] = createSignal(null);
  const [devices, setDevices] = createSignal([]);
  const [castState, setCastState] = createSignal(null);
  const [castPosition, setCastPosition] = createSignal(0);
  const [castError, setCastError] = createSignal(null);
  // A cast that its screen could not play, told once by the now-playing bar: the title
  // it was, and the text the ending state carried.
  const [castEnded, setCastEnded] = createSignal(null);
  const [serverUrl, setServerUrl] = createSignal(null);
  const [castOpen, setCastOpenRaw] = createSignal(false);
  const [pendingCast, setPendingCast] = createSignal(null);
  const [qrOpen, setQrOpenRaw] = createSignal(false);
  const [qrRoute, setQrRoute] = createSignal(null);
  const [ready, setReady] = createSignal(false);
  const [initError, setInitError] = createSignal(null);

  let serverLocalUrl = null;
  let refreshListening = false;
  let addressListening = false;
  let scanListening = null;
  let passThrough = false;
  let pollTimer = null;
  let ticker = null;

  // The list is plain records. A reload keeps the previous object of every record whose id
  // and fields are unchanged, so the wall (keyed by record identity) rebuilds only the
  // tiles of records that changed; pipelines read the records without any proxy between.
  const [movieList, setMovieList] = createSignal([]);
  const movies = movieList;
  const plainMovies = movieList;
  const setMovies = (list) => setMovieList((old) => reconcileById(old, Array.isArray(list) ? list : []));
  const clearCastError = () => setCastError(null);
  const setCastOpen = (open) => {
    setCastOpenRaw(open);
    if (!open) {
      setCastError(null);
      setPendingCast(null);
    }
  };
  const setQrOpen = (open, route = null) => {
    setQrRoute(open ? route : null);
    setQrOpenRaw(open);
  };

  // Reloads coalesce: one runs, and at most one more is queued behind it for every call
  // made meanwhile (a refresh raises the window event, the stream event and its own).
  let reloading = null;
  let queued = null;
  const loadOnce = async () => {
    setMovies(await source.queryMovies());
  };
  function reloadMovies() {
    if (!reloading) {
      reloading = loadOnce().finally(() => {
        reloading = null;
      });
      return reloading;
    }
    if (!queued) {
      queued = reloading
        .catch(() => {})
        .then(() => {
          queued = null;
          return reloadMovies();
        });
    }
    return queued;
  }

  // Announcements of library changes. Each arrives twice, as the window event and as the
  // event stream's message: one seen in the last SEEN_MS counts once. The cover backfill's
  // (only `updated` ids) are applied by reading those titles alone, since a reload of
  // 100,000 titles holds the page for most of a second and they come every second while
  // covers are made; any other one reloads the list, at most once per RELOAD_GAP_MS.
  const seen = new Map();
  let lastReloadAt = -Infinity;
  let reloadTimer = null;
  let pendingIds = new Set();
  let patching = null;

  function announced(summary) {
    const key = announcementKey(summary);
    const t = now();
    for (const [k, at] of seen) if (t - at >= SEEN_MS) seen.delete(k);
    if (key !== null) {
      if (seen.has(key)) return;
      seen.set(key, t);
    }
    const ids = coverUpdates(summary);
    if (ids && ids.length <= MAX_PATCH_IDS) {
      for (const id of ids) pendingIds.add(id);
      patching ??= Promise.resolve().then(applyUpdates);
      return;
    }
    throttledReload();
  }

  function throttledReload() {
    if (reloadTimer !== null) return;
    const wait = Math.max(0, lastReloadAt + RELOAD_GAP_MS - now());
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      lastReloadAt = now();
      reloadMovies().catch(() => {});
    }, wait);
  }

  // Reads the announced titles and puts them in place of their records; a title that is
  // gone or not listed yet means the list changed otherwise: it is reloaded instead.
  async function applyUpdates() {
    const ids = [...pendingIds];
    pendingIds = new Set();
    try {
      const records = await Promise.all(ids.map((id) => source.queryMovie(id)));
      // A reload under way answers with the list as it was when it started: the records
      // read here go over it.
      if (reloading) await reloading.catch(() => {});
      const next = patchById(movieList(), records.filter((m) => m != null));
      if (next === null || records.some((m) => m == null)) throttledReload();
      else setMovieList(next);
    } catch {
      throttledReload();
    } finally {
      patching = null;
      if (pendingIds.size > 0) patching = Promise.resolve().then(applyUpdates);
    }
  }

  function castTicker(state) {
    if (ticker) {
      clearInterval(ticker);
      ticker = null;
    }
    const base = typeof state?.positionSecs === "number" ? state.positionSecs : 0;
    const start = now();
    setCastPosition(base);
    if (state?.playing === true && base > 0 && castStarting() === null) {
      ticker = setInterval(() => setCastPosition(Math.max(base, base + (now() - start) / 1000)), TICK_MS);
    }
  }

  // A play the screen has not confirmed yet: the answer says playing from the resume point
  // before the TV has loaded anything. Nothing in the state tells the two apart, so the
  // start holds until a state of the same title shows the position moving while it plays.
  const [castStarting, setCastStarting] = createSignal(null);
  const positionOf = (state) => (typeof state?.positionSecs === "number" ? state.positionSecs : 0);
  const sameTitle = (a, b) => a != null && b != null && a.movieId === b.movieId && (a.episode ?? 0) === (b.episode ?? 0);
  function followStart(state, commanded) {
    const before = castState();
    if (commanded) {
      const started = state?.playing === true && state.movieId != null && !(before?.playing === true && sameTitle(before, state));
      if (started) setCastStarting({ movieId: state.movieId, episode: state.episode ?? 0, base: positionOf(state) });
      else if (state?.playing !== true || !sameTitle(castStarting(), state)) setCastStarting(null);
      return;
    }
    const start = castStarting();
    if (start === null) return;
    if (state?.title == null || !sameTitle(start, state)) setCastStarting(null);
    else if (state.playing === true && Math.abs(positionOf(state) - start.base) >= 0.5) setCastStarting(null);
  }

  function applyCastState(state, commanded = false) {
    followStart(state, commanded);
    setCastState(state);
    castTicker(state);
    setCastError(null);
    setCastEnded(null);
  }

  const answers = castAnswerGuard();
  // A command's answer, for a command sent when `answers.mark()` gave `mark`.
  function applyCommandAnswer(state, mark) {
    if (answers.fresh(state, mark)) applyCastState(state, true);
    else setCastError(null);
  }

  // The phone link is read each time it is shown, and when the shell says the machine's
  // address changed: one read at load would keep the address of a network since gone.
  let urlReads = 0;
  async function readServerUrl() {
    const mine = ++urlReads;
    try {
      const url = await source.serverUrl();
      if (mine === urlReads) setServerUrl(url ?? null);
    } catch {
      // The last link stays.
    }
    return serverUrl();
  }

  function storeLocalUrl(url) {
    if (url == null || url === serverLocalUrl) return;
    serverLocalUrl = url;
    openEventStream(url);
  }

  function pollServerUrls() {
    if (pollTimer) return;
    if (serverUrl() != null && serverLocalUrl != null) return;
    let ticks = 0;
    const stop = () => {
      clearInterval(pollTimer);
      pollTimer = null;
    };
    pollTimer = setInterval(async () => {
      ticks += 1;
      if (ticks > POLL_TICKS) return stop();
      const asks = [];
      if (serverUrl() == null) asks.push(source.serverUrl().then((u) => u != null && setServerUrl(u), () => {}));
      if (serverLocalUrl == null) asks.push(source.serverLocalUrl().then(storeLocalUrl, () => {}));
      await Promise.all(asks);
      if (serverUrl() != null && serverLocalUrl != null && pollTimer) stop();
    }, POLL_MS);
  }

  function onStreamMessage(event) {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (message?.type === "refresh") announced(message);
    else if (message?.type === "cast") {
      answers.event(message);
      const before = castState();
      applyCastState(message);
      if (typeof message.error === "string" && message.error.trim() !== "" && message.title == null) {
        setCastEnded({ title: before?.title ?? null, deviceName: message.deviceName ?? null, text: message.error });
      }
      if (message.resync === true) reloadMovies().catch(() => {});
    }
  }

  // After a reconnection: what the stream said in between is lost, so the state is read again.
  async function resync() {
    reloadMovies().catch(() => {});
    const mark = answers.mark();
    try {
      const state = await source.castState();
      if (state && answers.fresh(state, mark)) applyCastState(state);
    } catch {
      // The last state stays until the stream's next message.
    }
  }

  // A failed stream asks the shell for the local URL again: the server may have moved.
  const events = eventStream({
    resolve: async () => {
      const local = await source.serverLocalUrl();
      if (local == null) return null;
      serverLocalUrl = local;
      return eventStreamUrl(local);
    },
    onMessage: onStreamMessage,
    onResync: resync,
    EventSource: EventSourceImpl,
    now,
  });

  function openEventStream(localUrl) {
    if (source.sample || !EventSourceImpl) return;
    const url = eventStreamUrl(localUrl);
    if (url) events.open(url);
  }

  // The scan-progress listener, registered once; a failed registration is tried again.
  function scanListener() {
    if (!source.listen) return Promise.resolve();
    scanListening ??= source
      .listen("library:scan-progress", (event) => {
        if (passThrough) setScan(event?.payload ?? null);
      })
      .catch((err) => {
        scanListening = null;
        throw err;
      });
    return scanListening;
  }

  // The banner's text until the scan's first progress event.
  const scanStart = (list) => ({ found: 0, path: list.length > 1 ? "all media folders" : list[0]?.path ?? "/Volumes/Movies" });

  // The scan state is set before anything else changes and stays until the reloaded list
  // has arrived, so the empty state never shows between the steps. Adding a folder passes
  // the new places, which are set only once the scan state is.
  async function runRefresh(nextPlaces) {
    const begin = () => {
      setScan(scanStart(nextPlaces ?? places()));
      if (nextPlaces) setPlaces(nextPlaces);
    };
    if (source.sample) {
      begin();
      try {
        await source.refreshLibrary();
        await reloadMovies();
      } finally {
        setScan(null);
      }
      return;
    }
    try {
      await scanListener();
    } catch (err) {
      if (nextPlaces) setPlaces(nextPlaces);
      throw err;
    }
    begin();
    passThrough = true;
    let failure = null;
    setRefreshNotice(null);
    try {
      setRefreshNotice(notAnsweringText(await source.refreshLibrary(), places()));
    } catch (err) {
      failure = err;
    } finally {
      passThrough = false;
    }
    try {
      await reloadMovies();
    } finally {
      setScan(null);
    }
    if (failure) throw failure;
  }

  async function loadDesktop() {
    setInitError(null);
    try {
      const [p, m, u, l, c] = await Promise.allSettled([
        source.listPlaces(),
        source.queryMovies(),
        source.serverUrl(),
        source.serverLocalUrl(),
        source.castState(),
      ]);
      if (p.status === "fulfilled") setPlaces(p.value ?? []);
      if (m.status === "fulfilled") setMovies(m.value ?? []);
      if (u.status === "fulfilled" && u.value != null) setServerUrl(u.value);
      if (l.status === "fulfilled") storeLocalUrl(l.value);
      if (c.status === "fulfilled" && c.value) applyCastState(c.value);
      if (p.status === "rejected") setInitError(initErrorText(p.reason));
      else if (m.status === "rejected") setInitError(initErrorText(m.reason));
      pollServerUrls();
      if (source.listen) {
        if (!refreshListening) {
          refreshListening = true;
          try {
            await source.listen("library:refresh", (event) => announced(event?.payload));
          } catch (err) {
            refreshListening = false;
            throw err;
          }
        }
        if (!addressListening) {
          addressListening = true;
          source.listen(LAN_ADDRESS_EVENT, () => readServerUrl()).catch(() => {
            addressListening = false;
          });
        }
        await scanListener().catch(() => {});
      }
    } catch (err) {
      setInitError(initErrorText(err));
    } finally {
      setReady(true);
    }
  }

  function retryLoad() {
    setInitError(null);
    setReady(false);
    return loadDesktop();
  }

  async function addFolder(path, name) {
    await source.addPlace(path, name);
    const list = (await source.listPlaces()) ?? [];
    await runRefresh(list);
  }

  async function removeFolder(id) {
    await source.removePlace(id);
    setPlaces((await source.listPlaces()) ?? []);
    await reloadMovies();
  }

  async function discoverScreens() {
    setDevices((await source.discoverDevices()) ?? []);
  }

  async function selectScreen(id) {
    try {
      const mark = answers.mark();
      applyCommandAnswer(await source.selectDevice(id), mark);
    } catch (err) {
      setCastError(castErrorText(err, devices().find((d) => d.id === id)?.name));
      throw err;
    }
  }

  // Runs one cast command; the answer becomes the state, a failure one line of text.
  async function castAction(run) {
    try {
      const mark = answers.mark();
      applyCommandAnswer(await run(), mark);
      return true;
    } catch (err) {
      setCastError(castErrorText(err, castState()?.deviceName));
      return false;
    }
  }

  const setCastErrorFor = (failure, name) => setCastError(castErrorText(failure, name));

  return {
    source,
    setCastErrorFor,
    places,
    movies,
    plainMovies,
    search,
    setSearch,
    filter,
    setFilter,
    scan,
    refreshNotice,
    devices,
    castState,
    castPosition,
    castStarting,
    castError,
    clearCastError,
    castEnded,
    dismissCastEnded: () => setCastEnded(null),
    serverUrl,
    readServerUrl,
    castOpen,
    setCastOpen,
    pendingCast,
    setPendingCast,
    qrOpen,
    qrRoute,
    setQrOpen,
    ready,
    initError,
    reloadMovies,
    runRefresh,
    addFolder,
    removeFolder,
    discoverScreens,
    selectScreen,
    applyCastState,
    applyCommandAnswer,
    castEventMark: () => answers.mark(),
    castAction,
    retryLoad,
    loadDesktop,
  };
}
