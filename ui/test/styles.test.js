// The scripts refer to tokens by name (themeVars); the values live in the stylesheets.
// These checks catch a token that a script names but no stylesheet defines, and a theme
// block that drifted from its twin.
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

const dark = declared(shared, ':root,\n:root[data-theme="dark"]');
const light = declared(shared, ':root[data-theme="light"]');
const lightMedia = declared(shared.slice(shared.indexOf("@media (prefers-color-scheme: light)")), "  :root");
const fixed = declared(shared, ":root");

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

test("themes declare the same colours, and the preference rule repeats the light theme", () => {
  assert.deepEqual([...dark.keys()].sort(), [...light.keys()].sort());
  assert.deepEqual(lightMedia, light);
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
