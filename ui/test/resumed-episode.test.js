import { test } from "node:test";
import assert from "node:assert/strict";
import { resumedEpisode } from "../src/desktop/resumed-episode.js";
import { episodesOf } from "../src/shared/episodes.js";

test("resumedEpisode: the first started and unfinished episode, else the one after the last finished", () => {
  const ep = (n, positionSecs, lengthSecs, extra = {}) => ({ n, positionSecs, lengthSecs, ...extra });
  const cases = [
    ["nothing watched", [ep(1), ep(2)], null],
    ["saved positions out of order", [ep(4, 9), ep(2, 1), ep(1, 0)], 2],
    ["first watched to its end resumes the second", [ep(1, 238, 240), ep(2), ep(3)], 2],
    ["exactly at the end margin is watched", [ep(1, 230, 240), ep(2)], 2],
    ["just before the end margin is resumed", [ep(1, 229.9, 240), ep(2)], 1],
    ["a half-watched episode before a finished one", [ep(1, 100, 240), ep(2, 239, 240), ep(3)], 1],
    ["finished ones before a started one", [ep(1, 240, 240), ep(2, 236, 240), ep(3, 50, 240), ep(4)], 3],
    ["the next after the last finished, skipping unseen ones", [ep(1, 240, 240), ep(2), ep(3, 235, 240), ep(4)], 4],
    ["marked watched without a position", [ep(1, undefined, 240, { watched: true }), ep(2)], 2],
    ["every episode finished", [ep(1, 240, 240), ep(2, 239, 240)], null],
    // Without a length the end cannot be told: the saved position is resumed.
    ["no length known", [ep(1, 238), ep(2)], 1],
  ];
  for (const [name, episodes, want] of cases) assert.equal(resumedEpisode(episodes)?.n ?? null, want, name);
  assert.equal(resumedEpisode(null), null);
});

test("resumedEpisode over a catalog series record", () => {
  const series = {
    childrenJson: JSON.stringify(["S01E01.mkv", "S01E02.mkv", "S01E03.mkv"]),
    progress: [{ episode: 2, positionSecs: 61, updatedAt: 5 }],
  };
  assert.equal(resumedEpisode(episodesOf(series)).n, 2);
  assert.equal(resumedEpisode(episodesOf({ ...series, progress: [] })), null);
});
