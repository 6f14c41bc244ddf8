// The desktop page's pure rules: error and cast texts, routes, the stream and phone links,
// labels, and the command table with its sample-mode answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  castErrorText,
  eventStreamUrl,
  initErrorText,
  notAnsweringText,
  lastSegment,
  parseRoute,
  phoneUrl,
  resolutionLabel,
  visibleTitles,
  reconcileById,
  announcementKey,
  coverUpdates,
  indexTitles,
  patchById,
  visibleTitleIndices,
  keptRows,
  rowsOnScreen,
  tileSrc,
  wallKeyTarget,
} from "../src/desktop/logic.js";
import { desktopCommands, sampleSource } from "../src/desktop/data-source.js";

test("initErrorText squeezes white space, names an unknown reason and cuts at 160 characters", () => {
  const cases = [
    ["disk  full\n\tnow ", "disk full now"],
    ["", "The reason is unknown."],
    [" \n ", "The reason is unknown."],
    [new Error("no such table: places"), "no such table: places"],
    [{ message: "locked" }, "locked"],
    [null, "The reason is unknown."],
    ["a".repeat(160), "a".repeat(160)],
    ["a".repeat(161), `${"a".repeat(159)}…`],
    ["é".repeat(200), `${"é".repeat(159)}…`],
  ];
  for (const [input, want] of cases) assert.equal(initErrorText(input), want, JSON.stringify(input));
});

test("castErrorText by kind, with the screen's short name", () => {
  const cases = [
    [{ kind: "deviceNotFound", id: "x" }, "Living Room TV · LG C3", "Living Room TV isn't answering. It may be asleep — try turning it on, or pick another screen."],
    [{ kind: "unsupported", message: "m" }, "Den", "Den can't play this file. Try watching it on your phone."],
    [{ kind: "unsupported", message: "m" }, null, "That screen can't play this file. Try watching it on your phone."],
    [{ kind: "serverNotRunning" }, "Den", "Velmarin's local server isn't running. Restart Velmarin."],
    [{ kind: "movieNotFound", id: 3 }, "Den", "That video is no longer in your library. Refresh your library, then try again."],
    [{ kind: "busy" }, "Den", "Something went wrong talking to Den. Try again, or pick another screen."],
    [new Error("plain"), "", "Something went wrong talking to That screen. Try again, or pick another screen."],
    [{ kind: "pairingRequired", device: "10.0.0.7" }, "Den", null],
  ];
  for (const [failure, name, want] of cases) assert.equal(castErrorText(failure, name), want, JSON.stringify(failure));
});

test("eventStreamUrl keeps the address and moves the desktop capability into the query", () => {
  const cases = [
    ["http://127.0.0.1:6601/#desktop=abc", "http://127.0.0.1:6601/api/sse?desktop=abc"],
    ["http://127.0.0.1:6601/x?y=1#a=1&desktop=c%2Bd", "http://127.0.0.1:6601/api/sse?desktop=c%2Bd"],
    ["http://127.0.0.1:6601/#access=abc", null],
    ["http://127.0.0.1:6601/#desktop=", null],
    ["ws://127.0.0.1:6601/#desktop=abc", null],
    ["not a url", null],
    [null, null],
  ];
  for (const [input, want] of cases) assert.equal(eventStreamUrl(input), want, String(input));
});

test("phoneUrl puts the access capability and a known phone route into the fragment", () => {
  const base = "http://192.168.1.8:6600/#access=k3y";
  const cases = [
    [base, "#/movie/12", "http://192.168.1.8:6600/#access=k3y&route=%2Fmovie%2F12"],
    [base, null, "http://192.168.1.8:6600/#access=k3y&route=%2Flibrary"],
    [base, "/remote", "http://192.168.1.8:6600/#access=k3y&route=%2Fremote"],
    [base, "#/movie/012", "http://192.168.1.8:6600/#access=k3y&route=%2Flibrary"],
    [base, "#/movie/0", "http://192.168.1.8:6600/#access=k3y&route=%2Flibrary"],
    [base, "#/settings", "http://192.168.1.8:6600/#access=k3y&route=%2Flibrary"],
    ["http://192.168.1.8:6600/#route=%2Fx&access=a%2Fb", "#/movie/3", "http://192.168.1.8:6600/#access=a%2Fb&route=%2Fmovie%2F3"],
    ["http://192.168.1.8:6600", "#/movie/12", ""],
    ["ftp://192.168.1.8/#access=k", null, ""],
    [null, null, ""],
  ];
  for (const [url, route, want] of cases) assert.equal(phoneUrl(url, route), want, `${url} ${route}`);
});

test("parseRoute reads the hash routes, and everything else is the library", () => {
  const cases = [
    ["", "library", null], ["#", "library", null], ["#/library", "library", null], ["#/nowhere", "library", null],
    ["#/movie/42", "detail", 42], ["#/movie/", "library", null], ["#/movie/4x", "library", null],
    ["#/settings", "settings", null], ["#/notices", "notices", null], ["#/onboarding", "onboarding", null],
  ];
  for (const [hash, name, id] of cases) assert.deepEqual(parseRoute(hash), { name, id }, hash);
});

test("labels: resolution, last path segment", () => {
  const res = [[3840, 2160, "4K"], [1920, 1080, "1080P"], [1920, 800, "720P"], [1280, 720, "720P"], [640, 360, "640 × 360"], [640, null, ""]];
  for (const [w, h, want] of res) assert.equal(resolutionLabel(w, h), want, `${w}x${h}`);
  const seg = [["/media/Films/", "Films"], ["C:\\Users\\me\\Videos", "Videos"], ["/", ""], ["", ""]];
  for (const [p, want] of seg) assert.equal(lastSegment(p), want, p);
});

test("visibleTitles: a null title is searched and sorted by its path, ties keep the list order", () => {
  const list = [
    { id: 1, title: "b", relativePath: "b.mkv", addedAt: 1, placeId: 1 },
    { id: 2, title: null, relativePath: "A.mkv", addedAt: 1, placeId: 2 },
    { id: 3, title: "B", relativePath: "B.mkv", addedAt: 2, placeId: 1, tags: ["x"] },
  ];
  const ids = (o) => visibleTitles(list, o).map((m) => m.id);
  assert.deepEqual(ids({ sort: "title" }), [2, 1, 3]);
  assert.deepEqual(ids({ sort: "recent" }), [3, 1, 2]);
  assert.deepEqual(ids({ search: " a.m " }), [2]);
  assert.deepEqual(ids({ folder: 1, tag: "x" }), [3]);
});

test("commands: argument keys, ok and error results, cast rejections kept as tagged values", async () => {
  const log = [];
  const answers = {
    query_movies: () => [],
    add_place: () => 3,
    list_places: () => Promise.reject("db locked"),
    cast_play: () => Promise.reject({ kind: "unsupported", message: "no casting" }),
    cast_stop: () => Promise.reject("socket closed"),
    remove_place: () => Promise.reject(new Error("no such place")),
  };
  const c = desktopCommands(async (command, args) => {
    log.push([command, args]);
    return answers[command]?.();
  });
  assert.deepEqual(await c.queryMovies(), { status: "ok", data: [] });
  assert.deepEqual(await c.addPlace("/m", null), { status: "ok", data: 3 });
  assert.deepEqual(await c.listPlaces(), { status: "error", error: "db locked" });
  assert.deepEqual(await c.removePlace(2), { status: "error", error: "no such place" });
  assert.deepEqual(await c.castPlay("d", 7, 2), { status: "error", error: { kind: "unsupported", message: "no casting" } });
  assert.deepEqual(await c.castStop("d"), { status: "error", error: { kind: "protocol", message: "socket closed" } });
  await c.playability(7);
  await c.setConfig("hw_accel", "off");
  assert.deepEqual(log, [
    ["query_movies", {}],
    ["add_place", { path: "/m", name: null }],
    ["list_places", {}],
    ["remove_place", { id: 2 }],
    ["cast_play", { deviceId: "d", movieId: 7, episode: 2 }],
    ["cast_stop", { deviceId: "d" }],
    ["playability", { movieId: 7, episode: 0 }],
    ["set_config", { key: "hw_accel", value: "off" }],
  ]);
});

test("sample mode answers from working copies", async () => {
  const src = sampleSource();
  assert.equal((await src.listPlaces()).length, 2);
  assert.equal(await src.addPlace("/x", null), 3);
  await src.removePlace(1);
  assert.deepEqual((await src.listPlaces()).map((p) => p.id), [2, 3]);
  assert.deepEqual(await src.queryMovies(), [], "the sample titles of place 1 went with it");
  await assert.rejects(src.selectDevice("airplay:192.168.1.42:7000"), (e) => e.kind === "pairingRequired" && e.device === "Apple TV 4K");
  const chosen = await src.selectDevice("chromecast:192.168.1.31:8009");
  assert.equal(chosen.deviceName, "Bedroom Chromecast");
  assert.equal((await src.selectDevice("dlna:http://192.168.1.20:8200/rootDesc.xml")).deviceName, "Living Room TV");
  const stopped = await src.castStop();
  assert.deepEqual([stopped.deviceId, stopped.title, stopped.episode, stopped.playing, stopped.volume], [null, null, 0, false, 0.6]);
  assert.equal(await src.playability(999), "transcode");
  assert.equal(await src.pickFolder(), "/Volumes/Movies");
  const fresh = sampleSource();
  assert.equal((await fresh.queryMovies()).length, 12, "each source starts from the sample data");
});

test("reconcileById: unchanged records keep their objects, changed ones (nested lists too) and new ones are the new objects", () => {
  const a = { id: 1, title: "A", progress: [{ episode: 0, positionSecs: 5 }] };
  const b = { id: 2, title: "B", progress: [{ episode: 1, positionSecs: 9 }] };
  const c = { id: 3, title: "C", progress: [], tags: ["x"] };
  const next = [
    { id: 3, title: "C", progress: [], tags: ["x"] },
    { id: 2, title: "B", progress: [{ episode: 1, positionSecs: 10 }] },
    { id: 1, title: "A", progress: [{ episode: 0, positionSecs: 5 }], cover: null },
    { id: 4, title: "D" },
  ];
  const out = reconcileById([a, b, c], next);
  assert.equal(out[0], c, "same fields: the previous object");
  assert.equal(out[1], next[1], "a changed position inside the progress list");
  assert.equal(out[2], next[2], "an added field");
  assert.equal(out[3], next[3], "a new record");
  assert.deepEqual(out.map((m) => m.id), [3, 2, 1, 4], "the reload's order; nothing of the old list left over");
  assert.equal(reconcileById([a], [{ ...a, progress: [{ positionSecs: 5, episode: 0 }] }])[0], a, "key order does not count");
});

test("the wall keeps the rows near the screen mounted, and rows it has while they are close", () => {
  // Rows of 300 px, a screen of 800 px, 100 rows, margin 2, slack 2.
  const screen = (top) => rowsOnScreen(top, 800, 300, 100);
  assert.deepEqual(screen(0), { first: 0, last: 3 });
  assert.deepEqual(screen(29700), { first: 99, last: 100 });
  const cases = [
    ["first cut: rows 10 to 12 on screen", null, 3000, { start: 8, end: 15 }],
    ["a step down keeps the rows above within the slack", { start: 8, end: 15 }, 3300, { start: 8, end: 16 }],
    ["further down the rows beyond the slack go", { start: 8, end: 16 }, 4500, { start: 11, end: 20 }],
    ["back up: the rows kept are not made again", { start: 11, end: 20 }, 3900, { start: 11, end: 20 }],
    ["a jump away starts from the margin alone", { start: 11, end: 20 }, 15000, { start: 48, end: 55 }],
    ["the top of the wall", { start: 3, end: 9 }, 0, { start: 0, end: 7 }],
    ["the end of the wall", { start: 90, end: 100 }, 29700, { start: 95, end: 100 }],
  ];
  for (const [name, prev, top, want] of cases) assert.deepEqual(keptRows(prev, screen(top), 100, 2, 2), want, name);
});

test("wall keys move by tile and by row, Home and End to the ends, nothing off the wall", () => {
  // 10 titles in rows of 4: 0-3, 4-7, 8-9.
  const cases = [
    ["ArrowRight", 0, 1],
    ["ArrowRight", 9, null],
    ["ArrowLeft", 4, 3],
    ["ArrowLeft", 0, null],
    ["ArrowDown", 1, 5],
    ["ArrowDown", 6, 9],
    ["ArrowDown", 8, null],
    ["ArrowUp", 9, 5],
    ["ArrowUp", 2, null],
    ["Home", 7, 0],
    ["End", 2, 9],
    ["Enter", 2, null],
    ["a", 2, null],
  ];
  for (const [key, from, want] of cases) assert.equal(wallKeyTarget(key, from, 10, 4), want, `${key} from ${from}`);
  assert.equal(wallKeyTarget("Home", 0, 0, 4), null);
});

test("tiles ask the shell's asset scheme for the tile-sized rendition, other addresses as they are", () => {
  const cases = [
    ["asset://localhost/%2Fhome%2Fu%2Fcover%2F12.jpg", "asset://localhost/%2Fhome%2Fu%2Fcover%2F12.jpg?tile"],
    ["asset://localhost/%2Fx.jpg?tile", "asset://localhost/%2Fx.jpg?tile"],
    ["http://asset.localhost/%2Fx.jpg", "http://asset.localhost/%2Fx.jpg"],
    ["", null],
    [null, null],
  ];
  for (const [cover, want] of cases) assert.equal(tileSrc(cover), want, String(cover));
});

test("announcements: the same one by either route has one key; only an update-only one is a cover announcement", () => {
  const cases = [
    // [summary, cover ids]
    [{ added: [], removed: [], updated: [4, 5] }, [4, 5]],
    [{ type: "refresh", added: [], removed: [], updated: [4, 5] }, [4, 5]],
    [{ updated: [4] }, [4]],
    [{ added: [1], removed: [], updated: [4] }, null],
    [{ added: [], removed: [2], updated: [4] }, null],
    [{ added: [], removed: [], updated: [] }, null],
    [{ added: [], removed: [], updated: ["4"] }, null],
    [{ added: [], removed: [], updated: [4.5] }, null],
    [{}, null],
    [null, null],
  ];
  for (const [summary, ids] of cases) assert.deepEqual(coverUpdates(summary), ids, JSON.stringify(summary));
  assert.equal(announcementKey({ added: [], removed: [], updated: [4, 5] }), announcementKey({ type: "refresh", added: [], removed: [], updated: [4, 5] }));
  assert.notEqual(announcementKey({ updated: [4, 5] }), announcementKey({ updated: [4, 6] }));
  assert.equal(announcementKey(null), null);
});

test("patchById: replaces by id, keeps unchanged objects, shares the wall's order while the records keep their place", () => {
  const list = [1, 2, 3].map((id) => ({ id, title: `T${id}`, addedAt: id, cover: null }));
  const before = visibleTitleIndices(indexTitles(list), { sort: "recent" });
  const covered = patchById(list, [{ ...list[1], cover: "/c/2.jpg" }]);
  assert.deepEqual(covered.map((m) => m.cover), [null, "/c/2.jpg", null]);
  assert.equal(covered[0], list[0]);
  assert.equal(covered[2], list[2]);
  // The same order object: the wall keeps its positions and sorts nothing.
  assert.equal(visibleTitleIndices(indexTitles(covered), { sort: "recent" }), before);

  // A record that moves on the wall gets an order of its own.
  const renamed = patchById(covered, [{ ...covered[0], addedAt: 10 }]);
  assert.deepEqual(visibleTitleIndices(indexTitles(renamed), { sort: "recent" }), [0, 2, 1]);
  assert.deepEqual(before, [2, 1, 0]);

  assert.equal(patchById(list, [{ ...list[0] }]), list, "nothing changed: the same list");
  assert.equal(patchById(list, [{ id: 9, title: "new" }]), null, "an id the list does not hold");
});

test("notAnsweringText names the places that did not answer as the places list does, and is null when all did", () => {
  const places = [{ path: "/mnt/nas/Films", name: "NAS films" }, { path: "/media/u/Elements", name: null }];
  const cases = [
    [{ added: [], removed: [], updated: [] }, null],
    [{ notAnswering: 0, notAnsweringPlaces: [] }, null],
    [{ notAnswering: 1, notAnsweringPlaces: ["/mnt/nas/Films"] }, "Not answering: NAS films. Its titles are kept as they were."],
    [
      { notAnswering: 2, notAnsweringPlaces: ["/mnt/nas/Films", "/media/u/Elements"] },
      "Not answering: NAS films, Elements. Their titles are kept as they were.",
    ],
    [{ notAnswering: 1, notAnsweringPlaces: ["/srv/gone"] }, "Not answering: gone. Its titles are kept as they were."],
    [{ notAnswering: 2 }, "Not answering: 2 folders. Their titles are kept as they were."],
    [null, null],
  ];
  for (const [summary, want] of cases) assert.equal(notAnsweringText(summary, places), want, JSON.stringify(summary));
});
