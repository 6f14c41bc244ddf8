// The in-page router over the URL fragment. Entries the page pushes carry
// {velmarin: true, depth}, so that back buttons never leave the page.
import { createSignal } from "solid-js";

export function parsePhoneRoute(hash) {
  const path = String(hash ?? "").replace(/^#/, "") || "/";
  if (path.startsWith("/movie/")) {
    const id = Number(path.slice("/movie/".length));
    if (Number.isSafeInteger(id) && id > 0) return { name: "detail", id };
  }
  if (path === "/remote") return { name: "remote" };
  return { name: "library" };
}

export const isPageState = (state) =>
  state !== null && typeof state === "object" && state.velmarin === true && Number.isInteger(state.depth);

const [route, setRoute] = createSignal(parsePhoneRoute(window.location.hash), {
  equals: (a, b) => a.name === b.name && a.id === b.id,
});
export { route };

export const rereadRoute = () => setRoute(parsePhoneRoute(window.location.hash));

export function navigate(path, replace = false) {
  if (window.location.hash === `#${path}`) return;
  const current = isPageState(history.state) ? history.state : { velmarin: true, depth: 0 };
  if (replace) history.replaceState(current, "", `#${path}`);
  else history.pushState({ velmarin: true, depth: current.depth + 1 }, "", `#${path}`);
  rereadRoute();
  window.scrollTo(0, 0);
}

export function goBack(fallback) {
  if (isPageState(history.state) && history.state.depth > 0) history.back();
  else navigate(fallback, true);
}
