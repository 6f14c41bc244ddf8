import { test } from "node:test";
import assert from "node:assert/strict";
import { sampleMovies, samplePlaces, sampleDevices, sampleCastState } from "../src/shared/sample.js";
import { estimatePlayability } from "../src/shared/playability.js";
import { episodesOf, resumeEpisode, parseChildren } from "../src/shared/episodes.js";

const JULY_2 = Date.UTC(2026, 6, 2) / 1000;

test("sample titles follow their seeds", () => {
  sampleMovies.forEach((m, i) => {
    const name = m.title;
    assert.equal(m.id, i + 1, name);
    assert.equal(m.addedAt, JULY_2 - 86400 * i, `${name} addedAt`);
    assert.equal(m.path, `/Volumes/Movies/${m.relativePath}`, name);
    assert.ok(samplePlaces.some((p) => p.id === m.placeId), `${name} place`);
    if (m.childrenJson) {
      assert.equal(m.relativePath, `${name}.S01.1080P`);
      assert.equal(m.duration, null);
      assert.equal(m.videoCodec, "HEVC");
      assert.equal(m.sizeBytes, 24.6e9);
      const children = parseChildren(m.childrenJson);
      children.forEach((c, k) => assert.equal(c, `${name}.S01.1080P/EP${String(k + 1).padStart(2, "0")}.mkv`));
      assert.deepEqual(m.episodes.map((e) => e.n), children.map((_, k) => k + 1));
    } else {
      assert.equal(m.relativePath, `${name}.${m.year}.1080P.mkv`);
      assert.equal(m.sizeBytes, (m.duration / 60) * 120e6, `${name} size`);
      assert.equal(estimatePlayability(m), m.videoCodec === "HEVC" ? "transcode" : "remux", name);
    }
  });
});

test("the sample series resumes at its fourth episode", () => {
  const show = sampleMovies.find((m) => m.isSeries);
  const eps = episodesOf(show);
  assert.deepEqual(eps.filter((e) => e.watched).map((e) => e.n), [1, 2, 3]);
  assert.equal(resumeEpisode(show).n, 4);
  assert.equal(resumeEpisode(show).positionSecs, 2086);
  assert.equal(estimatePlayability(show), "transcode");
});

test("sample screens and cast state", () => {
  for (const d of sampleDevices) assert.ok(d.id.startsWith(`${d.protocol}:`), d.id);
  const chosen = sampleDevices.find((d) => d.id === sampleCastState.deviceId);
  assert.equal(chosen.protocol, "dlna");
  assert.equal(chosen.name.split(" · ")[0], sampleCastState.deviceName);
  const apple = sampleDevices.find((d) => d.protocol === "airplay");
  assert.equal(apple.online, false);
  assert.equal(apple.capabilities.volume, false);
});
