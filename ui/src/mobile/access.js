// The phone link carries the control capability in its fragment. It is held in memory
// only, taken out of the address bar at once, and traded for the HttpOnly access cookie.

const capabilityPattern = /^[A-Za-z0-9_-]{43}$/;
// Also the limit of every list and state request (api.js).
export const accessTimeoutMs = 8000;

let capability = null;
let accessCheck = null;

// The start route a link may ask for; anything else opens the library.
export function allowedRoute(route) {
  if (route === "/library" || route === "/remote") return route;
  if (typeof route === "string" && /^\/movie\/[1-9]\d*$/.test(route)) return route;
  return "/library";
}

// Reads {capability, fragment} from a fragment text, or null when it holds no valid capability.
export function parseAccessFragment(hash) {
  const pairs = new URLSearchParams(String(hash ?? "").replace(/^#/, ""));
  const access = pairs.get("access");
  if (access === null || !capabilityPattern.test(access)) return null;
  return { capability: access, fragment: `#${allowedRoute(pairs.get("route"))}` };
}

// Takes a valid capability out of the address bar; true when there was one. Runs at start and
// on every fragment change: a new link opened in a tab that already shows the page changes
// only the fragment, and must let the phone back in after the app restarted.
export function takeAccessCapability(loc = window.location, hist = window.history) {
  const found = parseAccessFragment(loc.hash);
  if (!found) return false;
  capability = found.capability;
  hist.replaceState(hist.state, "", loc.pathname + loc.search + found.fragment);
  return true;
}

// "ok", "refused" (the server answered 401: this link or cookie is not valid any more) or
// "unreachable" (network failure, time-out, any other answer).
async function runAccessCheck() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), accessTimeoutMs);
  const verdict = (res) => (res.ok ? "ok" : res.status === 401 ? "refused" : "unreachable");
  try {
    if (capability) {
      const traded = await fetch("/api/access", {
        method: "POST",
        cache: "no-store",
        credentials: "same-origin",
        headers: { authorization: `Bearer ${capability}` },
        signal: abort.signal,
      });
      if (!traded.ok) return verdict(traded);
      capability = null;
    }
    const probe = await fetch("/api/movies?limit=1", { credentials: "same-origin", signal: abort.signal });
    return verdict(probe);
  } catch {
    return "unreachable";
  } finally {
    clearTimeout(timer);
  }
}

// One check per page load, shared by every caller until it is reset.
export function checkAccess() {
  accessCheck ??= runAccessCheck();
  return accessCheck;
}

export function resetAccessCheck() {
  accessCheck = null;
}
