// Hash routes: "#/library" (also every fragment that matches nothing else), "#/movie/{id}",
// "#/settings", "#/notices", "#/onboarding".
import { createSignal } from "solid-js";
import { parseRoute } from "./logic.js";
import { routeChanged } from "./focus.js";

const [route, setRoute] = createSignal(parseRoute(location.hash));
addEventListener("hashchange", () => {
  routeChanged();
  setRoute(parseRoute(location.hash));
});

export { route };

export function navigate(to) {
  if (location.hash !== `#${to}`) location.hash = to;
}
