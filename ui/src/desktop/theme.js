// The colour theme: a stored choice wins; without one the system preference decides and
// no attribute is set, so that the stylesheets follow the system on their own.
import { createSignal } from "solid-js";

const KEY = "velmarin-theme";
const QUERY = "(prefers-color-scheme: light)";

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

export function initTheme() {
  const stored = storedChoice();
  if (stored) {
    chosen = true;
    document.documentElement.setAttribute("data-theme", stored);
    setTheme(stored);
    return;
  }
  const media = globalThis.matchMedia?.(QUERY);
  setTheme(media?.matches ? "light" : "dark");
  media?.addEventListener?.("change", (e) => {
    if (!chosen) setTheme(e.matches ? "light" : "dark");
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
}

export { theme };
