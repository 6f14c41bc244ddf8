// The desktop commands the page invokes, and the data source that the views read: the
// window shell when its bridge is present, else the built-in sample data.
import { shownAsFilm } from "../shared/episodes.js";
import { estimatePlayability } from "../shared/playability.js";
import { sampleCastState, sampleDevices, sampleMovies, samplePlaces, sampleServerUrl } from "../shared/sample.js";
import { castFailure, messageOf } from "./logic.js";

const CAST_COMMANDS = new Set(["select_device", "cast_play", "cast_pause", "cast_stop"]);

// Each entry resolves to {status: "ok", data} or {status: "error", error} and never throws.
export function desktopCommands(invoke) {
  const call = async (command, args = {}) => {
    try {
      return { status: "ok", data: await invoke(command, args) };
    } catch (value) {
      return { status: "error", error: CAST_COMMANDS.has(command) ? castFailure(value) : messageOf(value) };
    }
  };
  return {
    appVersion: () => call("app_version"),
    checkUpdate: () => call("check_update"),
    isAutoLaunchEnabled: () => call("is_auto_launch_enabled"),
    setAutoLaunch: (enabled) => call("set_auto_launch", { enabled }),
    addPlace: (path, name) => call("add_place", { path, name: name ?? null }),
    removePlace: (id) => call("remove_place", { id }),
    listPlaces: () => call("list_places"),
    refreshLibrary: () => call("refresh_library"),
    queryMovies: () => call("query_movies"),
    queryMovie: (id) => call("query_movie", { id }),
    playability: (movieId) => call("playability", { movieId, episode: 0 }),
    getConfig: (key) => call("get_config", { key }),
    setConfig: (key, value) => call("set_config", { key, value }),
    serverUrl: () => call("server_url"),
    serverLocalUrl: () => call("server_local_url"),
    discoverDevices: () => call("discover_devices"),
    castState: () => call("cast_state"),
    selectDevice: (deviceId) => call("select_device", { deviceId }),
    castPlay: (deviceId, movieId, episode) => call("cast_play", { deviceId, movieId, episode }),
    castPause: (deviceId) => call("cast_pause", { deviceId }),
    castStop: (deviceId) => call("cast_stop", { deviceId }),
  };
}

const FOLDER_DIALOG = { directory: true, multiple: false, title: "Choose a folder with your videos" };

// An "error" result becomes a thrown failure: an Error with the text, or the CastError
// object itself for the cast commands.
async function unwrap(pending) {
  const result = await pending;
  if (result.status === "ok") return result.data;
  throw typeof result.error === "object" ? result.error : new Error(result.error);
}

// The bridge-backed source; `shell` resolves to the shell's page interface module.
export function shellSource(loadShell) {
  let commands = null;
  const ready = async () => {
    const shell = await loadShell();
    commands ??= desktopCommands(shell.invoke);
    return { shell, commands };
  };
  const run = (name, ...args) => unwrap(ready().then(({ commands: c }) => c[name](...args)));
  const withAsset = async (movie) => {
    if (!movie || !movie.cover) return movie;
    const { shell } = await ready();
    return { ...movie, cover: shell.convertFileSrc(movie.cover) };
  };
  return {
    sample: false,
    appVersion: () => run("appVersion"),
    checkUpdate: () => run("checkUpdate"),
    isAutoLaunchEnabled: () => run("isAutoLaunchEnabled"),
    setAutoLaunch: (enabled) => run("setAutoLaunch", enabled),
    addPlace: (path, name) => run("addPlace", path, name),
    removePlace: (id) => run("removePlace", id),
    listPlaces: () => run("listPlaces"),
    refreshLibrary: () => run("refreshLibrary"),
    queryMovies: async () => {
      const list = await run("queryMovies");
      const { shell } = await ready();
      return (Array.isArray(list) ? list : []).map((m) => shownAsFilm(m && m.cover ? { ...m, cover: shell.convertFileSrc(m.cover) } : m));
    },
    queryMovie: async (id) => withAsset(shownAsFilm(await run("queryMovie", id))),
    playability: (movieId) => run("playability", movieId),
    getConfig: (key) => run("getConfig", key),
    setConfig: (key, value) => run("setConfig", key, value),
    serverUrl: () => run("serverUrl"),
    serverLocalUrl: () => run("serverLocalUrl"),
    discoverDevices: () => run("discoverDevices"),
    castState: () => run("castState"),
    selectDevice: (id) => run("selectDevice", id),
    castPlay: (deviceId, movieId, episode) => run("castPlay", deviceId, movieId, episode),
    castPause: (deviceId) => run("castPause", deviceId),
    castStop: (deviceId) => run("castStop", deviceId),
    pickFolder: async () => {
      const { shell } = await ready();
      const answer = await shell.open(FOLDER_DIALOG);
      return typeof answer === "string" ? answer : null;
    },
    listen: async (event, handler) => (await ready()).shell.listen(event, handler),
    onDragDrop: async (handler) => (await ready()).shell.getCurrentWebview().onDragDropEvent(handler),
  };
}

const clone = (v) => (v == null ? v : structuredClone(v));
const shortName = (name) => (typeof name === "string" ? name.split(" · ")[0] : null);

// The sample-mode source: working copies of the sample data that the operations change.
export function sampleSource() {
  let places = clone(samplePlaces);
  let movies = clone(sampleMovies);
  let cast = clone(sampleCastState);
  const deviceOf = (id) => sampleDevices.find((d) => d.id === id) ?? null;
  const requirePairing = (id) => {
    const d = deviceOf(id);
    if (d && d.protocol === "airplay" && !d.online) throw { kind: "pairingRequired", device: d.name };
    return d;
  };
  return {
    sample: true,
    appVersion: async () => {
      throw new Error("no backend in sample mode");
    },
    checkUpdate: async () => false,
    isAutoLaunchEnabled: async () => false,
    setAutoLaunch: async () => null,
    addPlace: async (path, name) => {
      const id = places.reduce((max, p) => Math.max(max, p.id), 0) + 1;
      places = [...places, { id, path, name: name ?? null }];
      return id;
    },
    removePlace: async (id) => {
      places = places.filter((p) => p.id !== id);
      movies = movies.filter((m) => m.placeId !== id);
      return null;
    },
    listPlaces: async () => clone(places),
    refreshLibrary: async () => null,
    queryMovies: async () => movies.slice(),
    queryMovie: async (id) => movies.find((m) => m.id === id) ?? null,
    playability: async (id) => {
      const m = movies.find((x) => x.id === id);
      return m ? estimatePlayability(m) : "transcode";
    },
    getConfig: async () => null,
    setConfig: async () => null,
    serverUrl: async () => sampleServerUrl,
    serverLocalUrl: async () => sampleServerUrl,
    discoverDevices: async () => clone(sampleDevices),
    castState: async () => clone(cast),
    selectDevice: async (id) => {
      requirePairing(id);
      cast = { ...cast, deviceId: id, deviceName: shortName(deviceOf(id)?.name) };
      return clone(cast);
    },
    castPlay: async (deviceId, movieId, episode) => {
      const d = requirePairing(deviceId);
      const m = movies.find((x) => x.id === movieId);
      cast = {
        ...cast,
        deviceId,
        deviceName: d ? shortName(d.name) : cast.deviceName,
        movieId,
        episode: episode ?? 0,
        title: m ? m.title : null,
        playing: true,
        positionSecs: 0,
      };
      return clone(cast);
    },
    castPause: async () => {
      cast = { ...cast, playing: false };
      return clone(cast);
    },
    castStop: async () => {
      cast = { ...cast, deviceId: null, deviceName: null, movieId: null, title: null, episode: 0, playing: false, positionSecs: 0 };
      return clone(cast);
    },
    pickFolder: async () => "/Volumes/Movies",
    listen: null,
    onDragDrop: null,
  };
}
