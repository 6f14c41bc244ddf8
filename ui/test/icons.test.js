import { test } from "node:test";
import assert from "node:assert/strict";
import { glyphs, iconSize, iconOffset, iconLayout } from "../src/shared/icon-metrics.js";

test("iconSize", () => {
  const rows = [
    ["x", "nav", 32], // 18.5 / 0.582 = 31.8
    ["settings", "inline", 13], // 11.5 / 0.9147 = 12.57
    ["search", "nav", 22], // 22.24
    ["play", "tab", 26], // 26.43
    ["x", "tab", 30], // 37.8, capped
    ["chevron-left", "lead", 25], // 30.07, capped
    ["folder", "lead", 19], // 19.07
    ["check", "row", 19], // 18.71
    ["x", "row", 24], // 24.05, capped
    ["x", "inline", 20], // 19.76
    ["info", "inline", 13], // 12.55
    ["tv", "hero", null],
    ["tv", "skip", null],
    ["tv", undefined, null],
    ["nope", "nav", null],
  ];
  for (const [glyph, role, want] of rows) assert.equal(iconSize(glyph, role), want, `${glyph} ${role}`);
});

test("iconOffset", () => {
  assert.deepEqual(iconOffset("play"), { transform: "translate(-0.0415em, 0.0001em)" });
  for (const glyph of Object.keys(glyphs).filter((g) => g !== "play")) {
    assert.deepEqual(iconOffset(glyph), {}, glyph);
  }
  assert.deepEqual(iconOffset("unknown"), {});
});

test("iconLayout", () => {
  const rows = [
    [
      "role sets size, attributes default to it",
      ["x", "nav"],
      { width: 32, height: 32, style: { width: "32px", height: "32px", "font-size": "32px", flex: "none" } },
    ],
    [
      "caller's attributes and style win",
      ["settings", "inline", { width: 40, style: { flex: "1", color: "red" } }],
      { width: 40, height: 13, style: { width: "13px", height: "13px", "font-size": "13px", flex: "1", color: "red" } },
    ],
    [
      "play keeps its shift under the role size",
      ["play", "row"],
      {
        width: 17, height: 17,
        style: { width: "17px", height: "17px", "font-size": "17px", flex: "none", transform: "translate(-0.0415em, 0.0001em)" },
      },
    ],
    ["hero gets nothing from the script", ["tv", "hero"], { width: undefined, height: undefined, style: {} }],
    ["skip takes the caller's size only", ["skip-back", "skip", { width: 30, height: 30 }], { width: 30, height: 30, style: {} }],
  ];
  for (const [name, args, want] of rows) assert.deepEqual(iconLayout(...args), want, name);
});
