// Times are checked in a zone west of UTC so that a date taken in UTC instead of local
// time shows up as the wrong day.
process.env.TZ = "America/New_York";

import { test } from "node:test";
import assert from "node:assert/strict";
import {
  formatRuntime, formatClock, formatSize, formatDate, episodeLabel, timeLeft, plural,
} from "../src/shared/format.js";

const cases = {
  formatRuntime: [
    [[10140], "2H49M"],
    [[45], "45S"],
    [[0.4], "1S"],
    [[59.4], "59S"],
    [[60], "1M"],
    [[89], "1M"],
    [[90], "2M"],
    [[3599], "1H00M"],
    [[3660], "1H01M"],
    [[36000], "10H00M"],
    [[0], ""],
    [[-5], ""],
    [[null], ""],
    [[undefined], ""],
    [[NaN], ""],
  ],
  formatClock: [
    [[3725], "1:02:05"],
    [[59.9], "00:59"],
    [[61], "01:01"],
    [[3599.99], "59:59"],
    [[3600], "1:00:00"],
    [[36000 + 61], "10:01:01"],
    [[0], "00:00"],
    [[-1], "00:00"],
    [[null], "00:00"],
  ],
  formatSize: [
    [[999999999], "1000 MB"],
    [[1e9], "1.0 GB"],
    [[24.6e9], "24.6 GB"],
    [[1.25e9], "1.3 GB"],
    [[14.16e9], "14.2 GB"],
    [[120e6], "120 MB"],
    [[1.4e6], "1 MB"],
    [[0], ""],
    [[-1], ""],
    [[undefined], ""],
  ],
  formatDate: [
    // 2026-07-02T02:00:00Z is still July 1st in New York.
    [[Date.UTC(2026, 6, 2, 2) / 1000], "2026-07-01"],
    [[Date.UTC(2026, 6, 2, 2)], "2026-07-01"],
    [[Date.UTC(2026, 6, 2, 12) / 1000], "2026-07-02"],
    [[Date.UTC(2026, 0, 5, 12)], "2026-01-05"],
    // The boundary: just below 10^12 still counts as seconds.
    [[1e12 - 1], "33658-09-26"],
    [[1e12], "2001-09-08"],
    [[0], "1969-12-31"],
    [[null], ""],
    [[undefined], ""],
  ],
  episodeLabel: [
    [[1], "EP01"],
    [[9], "EP09"],
    [[10], "EP10"],
    [[123], "EP123"],
  ],
  timeLeft: [
    [[600, 3000], "40:00 LEFT"],
    [[2086, 2890], "13:24 LEFT"],
    [[0, 3725], "1:02:05 LEFT"],
    [[3000, 3000], ""],
    [[3001, 3000], ""],
    [[undefined, 3000], ""],
    [[600, undefined], ""],
    [[null, null], ""],
  ],
  plural: [
    [[1, "title", "titles"], "1 title"],
    [[0, "title", "titles"], "0 titles"],
    [[2, "title is", "titles are"], "2 titles are"],
  ],
};

const fns = { formatRuntime, formatClock, formatSize, formatDate, episodeLabel, timeLeft, plural };

for (const [name, rows] of Object.entries(cases)) {
  test(name, () => {
    for (const [args, want] of rows) {
      assert.equal(fns[name](...args), want, `${name}(${args.map(String).join(", ")})`);
    }
  });
}
