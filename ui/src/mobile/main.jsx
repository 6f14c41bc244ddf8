import { Match, Switch, onCleanup, onMount, Show } from "solid-js";
import { render } from "solid-js/web";
import "../shared/index.js";
import "./app.css";
import "./controls.css";
import { takeAccessCapability } from "./access.js";
import { isPageState, rereadRoute, route } from "./router.js";
import { relinkPhone, retryPhone, setUnreachable, startPhone, store } from "./store.js";
import { PhonePosterGrid } from "./library.jsx";
import { PhoneDetailView } from "./detail.jsx";
import { PhoneRemoteView } from "./remote.jsx";
import { RefusedNotice, Spinner } from "./bits.jsx";

function PhoneApp() {
  const whenVisible = () => {
    if (document.visibilityState === "visible") retryPhone();
  };
  // The browser knows before any request fails (some engines never fail the event stream).
  const wentOffline = () => setUnreachable();
  onMount(() => {
    startPhone();
    window.addEventListener("online", whenVisible);
    window.addEventListener("offline", wentOffline);
    document.addEventListener("visibilitychange", whenVisible);
  });
  onCleanup(() => {
    window.removeEventListener("online", whenVisible);
    window.removeEventListener("offline", wentOffline);
    document.removeEventListener("visibilitychange", whenVisible);
  });
  return (
    <div class="phone">
      <Show
        when={store.ready}
        fallback={
          <p class="phone-status" role="status" aria-live="polite">
            <Spinner />
            Connecting to your library…
          </p>
        }
      >
        <Switch fallback={<PhonePosterGrid />}>
          <Match when={store.refused}>
            <div class="view">
              <RefusedNotice />
            </div>
          </Match>
          {/* A view of its own for every title: the player, its reporter and the view's
              state belong to one id (a same-tab link, back and forward). */}
          <Match when={route().name === "detail" && route().id} keyed>
            {(id) => <PhoneDetailView id={id} />}
          </Match>
          <Match when={route().name === "remote"}>
            <PhoneRemoteView />
          </Match>
        </Switch>
      </Show>
    </div>
  );
}

// Takes a capability from the fragment and marks the entry as the page's; true when a
// capability was taken.
function takeLink() {
  const taken = takeAccessCapability();
  if (!isPageState(history.state)) history.replaceState({ velmarin: true, depth: 0 }, "", window.location.href);
  return taken;
}

takeLink();
rereadRoute();
// A link opened in this tab later (a new code scanned after the app restarted) changes only
// the fragment: its capability is traded then too, and the data and event stream reloaded.
const followFragment = () => {
  const relinked = takeLink();
  rereadRoute();
  if (relinked) relinkPhone();
};
window.addEventListener("popstate", followFragment);
window.addEventListener("hashchange", followFragment);

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
render(() => <PhoneApp />, root);
