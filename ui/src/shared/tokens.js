// Design tokens as seen from scripts. The values live in shared.css; scripts refer to
// them through CSS variables so that a theme switch needs no re-render.

export const tokenNames = {
  color: [
    "page", "surface", "surface-hover", "border", "line-strong",
    "text", "text-secondary", "text-tertiary", "text-tertiary-strong",
    "beam", "beam-strong", "beam-ink", "beam-soft", "beam-line", "beam-border",
    "success", "success-soft", "success-border",
    "warning", "warning-soft", "warning-border",
    "error", "error-strong", "error-soft", "error-border",
    "control-border", "control-active", "button-start", "button-end", "button-ink", "button-glow",
    "black", "hairline", "hairline-strong",
    "poster-sheen", "poster-sheen-strong", "overlay", "overlay-strong", "episode-overlay", "scrim",
    "page-glow", "poster-glow", "shadow-modal", "shadow-menu", "shadow-now-bar",
    "cover-scrim", "cover-border", "qr-card", "qr-module", "qr-finder",
    "fact-surface", "drop-surface", "playback-surface", "menu-surface", "cast-ready-surface",
    "poster-title", "play-dot", "hover-border", "hover-border-strong", "knob",
    "title-shadow", "title-shadow-strong", "poster-placeholder", "art-fallback", "tile-1", "tile-2",
  ],
  motion: [
    "press", "touch", "state", "panel", "exit", "spinner", "skeleton",
    "ease-swift", "ease-breeze", "ease-glide",
  ],
  space: [
    "025", "050", "075", "100", "125", "150", "175", "200", "250", "300", "350", "400",
    "450", "500", "600", "700", "800", "900", "1000", "1200", "1400", "1600", "2000", "2400",
  ],
  radius: [
    "track", "skeleton", "badge", "select", "small", "back", "compact", "control",
    "media", "frame", "hero", "panel", "pill",
  ],
  "type-mono": ["9", "9-5", "10", "10-5", "11", "11-5", "12", "12-5"],
  icon: [
    "stroke", "stroke-notice", "stroke-emphasis",
    "nav-back", "desktop-back", "row-chevron", "inline", "tab", "lead", "hero", "skip",
  ],
};

// themeVars.color["poster-placeholder"] === "var(--color-poster-placeholder)"
export const themeVars = Object.freeze(
  Object.fromEntries(
    Object.entries(tokenNames).map(([group, names]) => [
      group,
      Object.freeze(Object.fromEntries(names.map((name) => [name, `var(--${group}-${name})`]))),
    ]),
  ),
);

// The same durations as --motion-panel and --motion-exit, for timers that wait for a
// transition to end.
export const motionMs = Object.freeze({ panel: 280, exit: 224 });

// Fixed colours for code that draws outside the stylesheets (QR code, canvas, inline art).
export const palette = Object.freeze({
  white: "#ffffff",
  black: "#000000",
  inkNight: "#17181f",
  artFallback: "#05060a",
  posterA: "#23273a",
  posterB: "#12141d",
  tileNight1: "#0e0f16",
  tileNight2: "#1c1e2e",
  beamLineDark: "rgba(201, 205, 255, 0.5)",
  btnGlowDark: "rgba(201, 205, 255, 0.28)",
  sheen11: "rgba(255, 255, 255, 0.11)",
  sheen12: "rgba(255, 255, 255, 0.12)",
  sheen13: "rgba(255, 255, 255, 0.13)",
  overlay50: "rgba(0, 0, 0, 0.5)",
  episode: "rgba(10, 11, 17, 0.62)",
  elev16: "rgba(8, 8, 16, 0.16)",
  elev20: "rgba(8, 8, 16, 0.2)",
  elev30: "rgba(8, 8, 16, 0.3)",
  coverScrim: "rgba(8, 8, 14, 0.52)",
  posterTitle: "rgba(255, 255, 255, 0.94)",
  coverEdge: "rgba(128, 128, 160, 0.14)",
  titleShadow: "rgba(0, 0, 0, 0.35)",
});

// Layout classes defined in shared.css: a row (flex, centred, 14 px gap, 20 px high)
// and an inline row (flex, centred, 1.45 em high).
export const layout = Object.freeze({ row: "vm-row", inlineRow: "vm-inline-row" });
