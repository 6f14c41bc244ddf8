// The scripts refer to tokens by name (themeVars); the values live in the stylesheets.
// These checks catch a token that a script names but no stylesheet defines, and a colour
// that is neither a dark and light pair nor one value for both.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { themeVars, motionMs, tokenNames } from "../src/shared/tokens.js";

const shared = readFileSync(new URL("../src/shared/shared.css", import.meta.url), "utf8");
const desktop = readFileSync(new URL("../src/desktop/app.css", import.meta.url), "utf8");

// Custom properties declared in the first block whose line starts with `selector`.
function declared(css, selector) {
  const start = css.indexOf(`\n${selector} {`);
  assert.notEqual(start, -1, `no block for ${selector}`);
  const open = css.indexOf("{", start);
  const body = css.slice(open + 1, css.indexOf("}", open));
  return new Map([...body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

// Every top-level `:root` block: the colours and the fixed tokens.
const rootTokens = new Map(
  [...shared.matchAll(/\n:root \{/g)].flatMap((m) => [...declared(shared.slice(m.index), ":root")]),
);
// A colour is `var(--if-dark, A) var(--if-light, B)`, or one value for both themes.
const dark = new Map();
const light = new Map();
const malformed = [];
for (const [prop, value] of rootTokens) {
  if (!prop.startsWith("--color-")) continue;
  const pair = /^var\(--if-dark, (.+)\) var\(--if-light, (.+)\)$/.exec(value);
  if (!pair && value.includes("--if-")) malformed.push(`${prop}: ${value}`);
  dark.set(prop, pair ? pair[1] : value);
  light.set(prop, pair ? pair[2] : value);
}
const fixed = new Map([...rootTokens].filter(([prop]) => !prop.startsWith("--color-")));

test("every themeVars reference is defined for both themes", () => {
  for (const [group, names] of Object.entries(themeVars)) {
    for (const [name, ref] of Object.entries(names)) {
      const prop = `--${group}-${name}`;
      assert.equal(ref, `var(${prop})`);
      if (group === "color") {
        assert.ok(dark.has(prop), `${prop} missing from the dark theme`);
        assert.ok(light.has(prop), `${prop} missing from the light theme`);
      } else {
        assert.ok(fixed.has(prop), `${prop} is not defined`);
      }
    }
  }
  assert.equal(themeVars.color["poster-placeholder"], "var(--color-poster-placeholder)");
});

test("every colour is a dark and light pair or one value, and has a themeVars name", () => {
  assert.deepEqual(malformed, []);
  for (const prop of dark.keys()) {
    assert.ok(tokenNames.color.includes(prop.slice("--color-".length)), `${prop} has no themeVars name`);
  }
});

test("the fixed tokens carry their values", () => {
  const rows = [
    ["--color-page", dark, "oklch(16.5% .014 275)"],
    ["--color-page", light, "oklch(97% .007 95)"],
    ["--color-beam", dark, "oklch(88% .06 285)"],
    ["--color-beam", light, "oklch(52% .17 278)"],
    ["--color-button-start", dark, "#fff"],
    ["--color-button-end", light, "oklch(46% .155 278)"],
    ["--space-100", fixed, "4px"],
    ["--space-025", fixed, "1px"],
    ["--space-2400", fixed, "96px"],
    ["--radius-pill", fixed, "999px"],
    ["--icon-hero", fixed, "40px"],
    ["--icon-skip", fixed, "30px"],
    ["--motion-ease-swift", fixed, "cubic-bezier(.15, .8, .18, 1)"],
  ];
  for (const [prop, block, want] of rows) assert.equal(block.get(prop), want, prop);
  for (const n of tokenNames.space) assert.equal(fixed.get(`--space-${n}`), `${Number(n) / 25}px`, `--space-${n}`);
});

test("motionMs matches the motion tokens", () => {
  assert.equal(fixed.get("--motion-panel"), `${motionMs.panel / 1000}s`);
  assert.equal(fixed.get("--motion-exit"), `${motionMs.exit / 1000}s`);
});

test("desktop aliases point at defined tokens", () => {
  const aliases = declared(desktop, ":root");
  for (const alias of ["--void", "--room", "--wall", "--line", "--ink", "--dim", "--mute", "--beam", "--ok", "--warn", "--err"]) {
    const value = aliases.get(alias);
    assert.ok(value, `${alias} missing`);
    const target = /^var\((--[\w-]+)\)$/.exec(value)?.[1];
    assert.ok(target && dark.has(target), `${alias} points at ${value}`);
  }
});

// sRGB channels (0..1) of an "oklch(L% C H)", "#rrggbb" or "rgba(r, g, b, a)" token, with
// its alpha.
function colour(text) {
  let m = /^oklch\(([\d.]+)%\s+([\d.]+)\s+([\d.]+)(?:\s*\/\s*([\d.]+))?\)$/.exec(text);
  if (m) {
    const [l, c, h] = [Number(m[1]) / 100, Number(m[2]), (Number(m[3]) * Math.PI) / 180];
    const a = c * Math.cos(h);
    const b = c * Math.sin(h);
    const lms = [l + 0.3963377774 * a + 0.2158037573 * b, l - 0.1055613458 * a - 0.0638541728 * b, l - 0.0894841775 * a - 1.291485548 * b].map((v) => v ** 3);
    const linear = [
      4.0767416621 * lms[0] - 3.3077115913 * lms[1] + 0.2309699292 * lms[2],
      -1.2684380046 * lms[0] + 2.6097574011 * lms[1] - 0.3413193965 * lms[2],
      -0.0041960863 * lms[0] - 0.7034186147 * lms[1] + 1.707614701 * lms[2],
    ].map((v) => Math.min(1, Math.max(0, v)));
    return { rgb: linear.map((v) => (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055)), alpha: m[4] ? Number(m[4]) : 1 };
  }
  m = /^#([\da-f]{2})([\da-f]{2})([\da-f]{2})$/i.exec(text);
  if (m) return { rgb: m.slice(1).map((h) => parseInt(h, 16) / 255), alpha: 1 };
  m = /^rgba\((\d+),\s*(\d+),\s*(\d+),\s*([\d.]+)\)$/.exec(text);
  assert.ok(m, `cannot read the colour ${text}`);
  return { rgb: m.slice(1, 4).map((v) => Number(v) / 255), alpha: Number(m[4]) };
}

const over = (top, bottom) => top.rgb.map((c, i) => c * top.alpha + bottom[i] * (1 - top.alpha));
const luminance = (rgb) => {
  const l = rgb.map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
};
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

test("small text reads at 4.5:1 or more in both themes", () => {
  for (const [name, theme] of [["dark", dark], ["light", light]]) {
    const tok = (prop) => colour(theme.get(prop));
    // The year and runtime under a tile, the detail's facts and source line, menus and rows.
    for (const text of ["--color-text-secondary", "--color-text-tertiary", "--color-text-tertiary-strong"]) {
      for (const ground of ["--color-page", "--color-surface", "--color-surface-hover", "--color-fact-surface", "--color-menu-surface"]) {
        const page = tok("--color-page").rgb;
        const under = over(tok(ground), page);
        const ratio = contrast(over(tok(text), under), under);
        assert.ok(ratio >= 4.5, `${name}: ${text} on ${ground} is ${ratio.toFixed(2)}:1`);
      }
    }
    // The title written on a tile without a cover: on its band, over every placeholder stop.
    const stops = [...theme.get("--color-poster-placeholder").matchAll(/#[\da-f]{6}/gi)].map((m) => colour(m[0]).rgb);
    assert.equal(stops.length, 2);
    for (const stop of stops) {
      const band = over(tok("--color-episode-overlay"), stop);
      const ratio = contrast(over(tok("--color-poster-title"), band), band);
      assert.ok(ratio >= 4.5, `${name}: the placeholder title is ${ratio.toFixed(2)}:1`);
    }
  }
  const cover = readFileSync(new URL("../src/desktop/cover.css", import.meta.url), "utf8");
  assert.match(cover, /\.poster-art-title \{[^}]*background: var\(--color-episode-overlay\)/);
});

test("the font stack names a CJK family that Linux desktops install", () => {
  const body = /\nbody \{[^}]*font-family: ([^;]+);/.exec(desktop)?.[1] ?? "";
  assert.match(body, /"Noto Sans CJK SC"/);
});
