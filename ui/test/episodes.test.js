import { test } from "node:test";
import assert from "node:assert/strict";
import {
  parseChildren, episodesOf, resumeEpisode, resumePosition, withProgress, episodePath, shownAsFilm,
} from "../src/shared/episodes.js";

const series = (childrenJson, progress = [], extra = {}) => ({
  id: 7, path: "/media/Show", relativePath: "/Show", childrenJson, progress, ...extra,
});
const row = (episode, positionSecs, updatedAt) => ({ episode, positionSecs, updatedAt });
const three = JSON.stringify(["/S01/E01.mkv", "/S01/E02.mkv", "/E03.mkv"]);

test("parseChildren", () => {
  const rows = [
    [three, ["/S01/E01.mkv", "/S01/E02.mkv", "/E03.mkv"]],
    ["[]", []],
    [JSON.stringify(["/a.mkv", 3]), null],
    [JSON.stringify({ a: "/a.mkv" }), null],
    ['"/a.mkv"', null],
    ["not json", null],
    ["", null],
    [null, null],
    [undefined, null],
  ];
  for (const [input, want] of rows) assert.deepEqual(parseChildren(input), want, String(input));
});

test("episodesOf", () => {
  const rows = [
    ["single file", { id: 1, childrenJson: null, progress: [row(0, 50, 1)] }, null],
    ["number entry", series(JSON.stringify(["/a.mkv", 2])), null],
    ["not a list", series('{"x":1}'), null],
    ["unparsable", series("[/a.mkv"), null],
    [
      "children with rows",
      series(three, [row(2, 120, 5), row(0, 999, 9)]),
      [{ n: 1, title: "E01.mkv" }, { n: 2, title: "E02.mkv", positionSecs: 120 }, { n: 3, title: "E03.mkv" }],
    ],
    [
      "row of episode 0 marks nothing",
      series(JSON.stringify(["/a.mkv"]), [row(0, 300, 9)]),
      [{ n: 1, title: "a.mkv" }],
    ],
    [
      "entry without a slash",
      series(JSON.stringify(["plain.mkv"])),
      [{ n: 1, title: "plain.mkv" }],
    ],
    [
      "sample episodes keep their own position, others take the row's",
      series(three, [row(1, 10, 1), row(2, 20, 2)], {
        episodes: [{ n: 1, title: "One", positionSecs: 5 }, { n: 2, title: "Two" }, { n: 3, title: "Three" }],
      }),
      [{ n: 1, title: "One", positionSecs: 5 }, { n: 2, title: "Two", positionSecs: 20 }, { n: 3, title: "Three" }],
    ],
  ];
  for (const [name, movie, want] of rows) assert.deepEqual(episodesOf(movie), want, name);
});

test("resumeEpisode", () => {
  const rows = [
    ["single file", { childrenJson: null, progress: [row(0, 50, 1)] }, null],
    ["nothing started", series(three, [row(1, 0, 5)]), null],
    ["newest row wins", series(three, [row(1, 100, 10), row(3, 40, 30), row(2, 70, 20)]), 3],
    ["missing stamp counts as 0", series(three, [{ episode: 1, positionSecs: 9 }, row(2, 5, 1)]), 2],
    ["row for episode 0 ignored", series(three, [row(0, 500, 99), row(2, 5, 1)]), 2],
    [
      "sample position without a row",
      series(three, [], { episodes: [{ n: 1 }, { n: 2 }, { n: 3 }, { n: 4, positionSecs: 2086 }] }),
      4,
    ],
  ];
  for (const [name, movie, want] of rows) assert.equal(resumeEpisode(movie)?.n ?? null, want, name);
});

test("resumePosition", () => {
  const movie = series(three, [row(0, 30, 1), row(2, 80, 4), row(2, 0, 9), row(2, 95, 7), row(3, 12, 2)]);
  const rows = [
    [movie, 2, 95],
    [movie, 3, 12],
    [movie, 0, 30],
    [movie, 1, 0],
    [{ progress: undefined }, 0, 0],
  ];
  for (const [m, episode, want] of rows) assert.equal(resumePosition(m, episode), want, `episode ${episode}`);
  assert.equal(resumePosition({ progress: [row(0, 42, 1)] }), 42, "episode defaults to 0");
});

test("withProgress", () => {
  const movie = series(three, [row(3, 30, 1), row(1, 10, 1), row(2, 20, 1)]);
  const updated = withProgress(movie, 2, 250, 1000);
  assert.deepEqual(updated.progress, [row(1, 10, 1), row(2, 250, 1000), row(3, 30, 1)]);
  assert.deepEqual(movie.progress, [row(3, 30, 1), row(1, 10, 1), row(2, 20, 1)], "input left unchanged");
  assert.equal(updated.id, movie.id);

  const fresh = withProgress({ id: 2, progress: [] }, 0, 12.5, 77);
  assert.deepEqual(fresh.progress, [row(0, 12.5, 77)]);

  const before = Math.floor(Date.now() / 1000);
  const stamped = withProgress({ id: 3 }, 0, 1).progress[0].updatedAt;
  assert.ok(stamped >= before && stamped <= before + 2, `default time is now, got ${stamped}`);
});

test("episodePath", () => {
  const rows = [
    [series(three), 1, "/media/Show/S01/E01.mkv"],
    [series(three), 3, "/media/Show/E03.mkv"],
    [series(three), 4, null],
    [series(three), 0, null],
    [series(three), -1, null],
    [series(JSON.stringify(["E01.mkv"])), 1, "/media/Show/E01.mkv"],
    [{ ...series(JSON.stringify(["E01.mkv"])), path: "/media/Show/" }, 1, "/media/Show/E01.mkv"],
    [{ ...series(JSON.stringify(["/E01.mkv"])), path: "/media/Show/" }, 1, "/media/Show//E01.mkv"],
    [{ ...series(JSON.stringify(["E01.mkv"])), path: "C:\\Show\\" }, 1, "C:\\Show\\E01.mkv"],
    [series(JSON.stringify(["\\E01.mkv"])), 1, "/media/Show\\E01.mkv"],
    [series(JSON.stringify(["/a.mkv", 1])), 1, null],
    [series("oops"), 1, null],
    [{ path: "/film.mkv", childrenJson: null }, 1, null],
  ];
  for (const [movie, n, want] of rows) assert.equal(episodePath(movie, n), want, `${movie.childrenJson} #${n} in ${movie.path}`);
});

test("shownAsFilm: a series of one file shows as that film, anything else as it is", () => {
  const one = { id: 4, title: "Dune (2021)", path: "/films/Dune (2021)", childrenJson: '["Dune (2021) 1080p BluRay.mp4"]', progress: [] };
  const film = shownAsFilm(one);
  assert.equal(film.childrenJson, null);
  assert.equal(film.path, "/films/Dune (2021)/Dune (2021) 1080p BluRay.mp4");
  assert.equal(episodesOf(film), null, "no episode list");
  assert.equal(one.childrenJson, '["Dune (2021) 1080p BluRay.mp4"]', "the record given is left as it was");

  // A position saved for the episode shows as the film's; the newer of the two wins.
  const saved = (progress) => resumePosition(shownAsFilm({ ...one, progress }), 0);
  assert.equal(saved([{ episode: 1, positionSecs: 300, updatedAt: 10 }]), 300);
  assert.equal(saved([{ episode: 0, positionSecs: 40, updatedAt: 20 }, { episode: 1, positionSecs: 300, updatedAt: 10 }]), 40);
  assert.equal(saved([{ episode: 0, positionSecs: 40, updatedAt: 5 }, { episode: 1, positionSecs: 300, updatedAt: 10 }]), 300);

  const unchanged = [
    { ...one, childrenJson: '["a.mp4","b.mp4"]' },
    { ...one, childrenJson: null },
    { ...one, childrenJson: "not json" },
    { ...one, childrenJson: "[]" },
    null,
  ];
  for (const movie of unchanged) assert.equal(shownAsFilm(movie), movie, JSON.stringify(movie));
});
