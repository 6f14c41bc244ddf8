// Optical sizing of the icon glyphs. Each glyph is drawn on a 24-unit box but fills a
// different part of it (`long`: its longest extent as a fraction of the box), so a
// role's target size is divided by it to make glyphs look equally large.

// long, and the measured visual centre (cx, cy) as fractions of the box.
export const glyphs = Object.freeze({
  search: { long: 0.832, cx: 0.5, cy: 0.5 },
  settings: { long: 0.9147, cx: 0.5, cy: 0.5 },
  "qr-code": { long: 0.833, cx: 0.5, cy: 0.5 },
  sun: { long: 0.916, cx: 0.5, cy: 0.5 },
  moon: { long: 0.8325, cx: 0.5, cy: 0.5 },
  tv: { long: 0.916, cx: 0.5, cy: 0.5 },
  x: { long: 0.582, cx: 0.5, cy: 0.5 },
  "chevron-left": { long: 0.582, cx: 0.5, cy: 0.5 },
  "chevron-down": { long: 0.582, cx: 0.5, cy: 0.5 },
  play: { long: 0.8324, cx: 0.5415, cy: 0.5001 },
  pause: { long: 0.832, cx: 0.5, cy: 0.5 },
  square: { long: 0.832, cx: 0.5, cy: 0.5 },
  check: { long: 0.7482, cx: 0.5, cy: 0.5 },
  copy: { long: 0.917, cx: 0.5, cy: 0.5 },
  folder: { long: 0.9175, cx: 0.5, cy: 0.5 },
  "skip-back": { long: 0.832, cx: 0.5, cy: 0.5 },
  "skip-forward": { long: 0.832, cx: 0.5, cy: 0.5 },
  "wifi-off": { long: 0.9161, cx: 0.5, cy: 0.5 },
  info: { long: 0.9162, cx: 0.5, cy: 0.5 },
});

// Target and cap in px per role; `hero` and `skip` are sized by the stylesheets.
export const roles = Object.freeze({
  nav: { target: 18.5, cap: 32 },
  tab: { target: 22, cap: 30 },
  lead: { target: 17.5, cap: 25 },
  row: { target: 14, cap: 24 },
  inline: { target: 11.5, cap: 20 },
});

// Size in px, or null for a role without a script size or an unknown glyph.
export function iconSize(glyph, role) {
  const g = glyphs[glyph];
  const r = roles[role];
  if (!g || !r) return null;
  return Math.round(Math.min(r.target / g.long, r.cap));
}

const NEVER_SHIFTED = new Set(["check", "folder"]);
const CENTRE_TOLERANCE = 0.006;

// Rounded to 4 places: the centres are measured to that precision.
const em = (v) => `${Number(v.toFixed(4))}em`;

// The style that moves a glyph's visual centre onto the box centre ({} when none).
export function iconOffset(glyph) {
  const g = glyphs[glyph];
  if (!g || NEVER_SHIFTED.has(glyph)) return {};
  const dx = g.cx - 0.5;
  const dy = g.cy - 0.5;
  if (Math.abs(dx) <= CENTRE_TOLERANCE && Math.abs(dy) <= CENTRE_TOLERANCE) return {};
  return { transform: `translate(${em(-dx)}, ${em(dy)})` };
}

// Attributes and style of one icon: the role's size (when it has one), the centring
// shift, then the caller's style over both.
export function iconLayout(glyph, role, { width, height, style } = {}) {
  const size = iconSize(glyph, role);
  const base = size == null
    ? {}
    : { width: `${size}px`, height: `${size}px`, "font-size": `${size}px`, flex: "none" };
  return {
    width: width ?? size ?? undefined,
    height: height ?? size ?? undefined,
    style: { ...base, ...iconOffset(glyph), ...(style ?? {}) },
  };
}
