// The phone link carries the control capability in its fragment. It is held in memory
// only, taken out of the address bar at once, and traded for the HttpOnly access cookie.

const capabilityPattern = /^[A-Za-z0-9_-]{43}$/;
const accessTimeoutMs = 8000;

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

export function takeAccessCapability(loc = window.location, hist = window.history) {
  const found = parseAccessFragment(loc.hash);
  if (!found) return;
  capability = found.capability;
  hist.replaceState(hist.state, "", loc.pathname + loc.search + found.fragment);
}

async function runAccessCheck() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), accessTimeoutMs);
  try {
    if (capability) {
      const traded = await fetch("/api/access", {
        method: "POST",
        cache: "no-store",
        credentials: "same-origin",
        headers: { authorization: `Bearer ${capability}` },
        signal: abort.signal,
      });
      if (!traded.ok) return false;
      capability = null;
    }
    const probe = await fetch("/api/movies?limit=1", { credentials: "same-origin", signal: abort.signal });
    return probe.ok;
  } catch {
    return false;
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
