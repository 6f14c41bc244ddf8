import { test } from "node:test";
import assert from "node:assert/strict";
import { estimatePlayability } from "../src/shared/playability.js";

test("estimatePlayability", () => {
  const rows = [
    [{ relativePath: "/a.mp4" }, "direct"],
    [{ relativePath: "/a.MP4", videoCodec: "h.264" }, "direct"],
    [{ relativePath: "/a.m4v" }, "direct"],
    [{ relativePath: "/a.mov" }, "direct"],
    [{ relativePath: "/a.webm", videoCodec: "VP9" }, "direct"],
    [{ relativePath: "/a.mkv", videoCodec: "H.264" }, "remux"],
    [{ relativePath: "/a.ts", videoCodec: "avc1" }, "remux"],
    [{ relativePath: "/a.mkv", videoCodec: "AVC" }, "remux"],
    [{ relativePath: "/a.mp4", videoCodec: "HEVC" }, "transcode"],
    [{ relativePath: "/a.mp4", videoCodec: "h.265" }, "transcode"],
    [{ relativePath: "/a.mkv" }, "transcode"],
    [{ relativePath: "/a.mkv", videoCodec: "VP9" }, "transcode"],
    [{ relativePath: "/noext", videoCodec: "H.264" }, "remux"],
    [{ relativePath: "/dir.mp4/file", videoCodec: "MPEG-2" }, "transcode"],
    [{ relativePath: "/Show", childrenJson: '["/e1.mp4"]', videoCodec: "H.264" }, "transcode"],
    [{ relativePath: "/a.mkv", videoCodec: "HEVC", playability: "direct" }, "direct"],
    [{ relativePath: "/Show", childrenJson: '["/e1.mkv"]', playability: "remux" }, "remux"],
    [{}, "transcode"],
  ];
  for (const [movie, want] of rows) assert.equal(estimatePlayability(movie), want, JSON.stringify(movie));
});
