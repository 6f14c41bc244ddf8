// The colour theme: a stored choice wins; without one the system preference decides and
// no attribute is set, so that the stylesheets follow the system on their own.
import { createSignal } from "solid-js";

const KEY = "velmarin-theme";
const QUERY = "(prefers-color-scheme: light)";
// Set once the theme is decided: until then the stylesheet leaves the window's colour.
const APPLIED_CLASS = "theme-applied";

function storedChoice() {
  try {
    const v = localStorage.getItem(KEY);
    return v === "light" || v === "dark" ? v : null;
  } catch {
    return null;
  }
}

const [theme, setTheme] = createSignal("dark");
let chosen = false;
let applied = () => {};

// `onApplied` (theme) runs whenever a theme takes effect: at start, on a switch and on a
// change of the system preference that the page follows. The shell keeps the page's colour
// from it, so that the next start shows the chosen theme from its first frame.
export function initTheme({ onApplied = () => {} } = {}) {
  applied = onApplied;
  const root = document.documentElement;
  const stored = storedChoice();
  if (stored) {
    chosen = true;
    root.setAttribute("data-theme", stored);
    root.classList.add(APPLIED_CLASS);
    setTheme(stored);
    applied(stored);
    return;
  }
  const media = globalThis.matchMedia?.(QUERY);
  root.classList.add(APPLIED_CLASS);
  setTheme(media?.matches ? "light" : "dark");
  applied(theme());
  media?.addEventListener?.("change", (e) => {
    if (chosen) return;
    setTheme(e.matches ? "light" : "dark");
    applied(theme());
  });
}

export function toggleTheme() {
  const next = theme() === "light" ? "dark" : "light";
  chosen = true;
  document.documentElement.setAttribute("data-theme", next);
  try {
    localStorage.setItem(KEY, next);
  } catch {
    // A page without storage keeps the choice for this run only.
  }
  setTheme(next);
  applied(next);
}

export { theme };
