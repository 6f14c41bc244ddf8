import { Match, Switch, onCleanup, onMount, Show } from "solid-js";
import { render } from "solid-js/web";
import "../shared/index.js";
import "./mobile.css";
import { takeAccessCapability } from "./access.js";
import { isPageState, rereadRoute, route } from "./router.js";
import { retryPhone, startPhone, store } from "./store.js";
import { PhonePosterGrid } from "./library.jsx";
import { PhoneDetailView } from "./detail.jsx";
import { PhoneRemoteView } from "./remote.jsx";
import { Spinner } from "./bits.jsx";

function PhoneApp() {
  const whenVisible = () => {
    if (document.visibilityState === "visible") retryPhone();
  };
  onMount(() => {
    startPhone();
    window.addEventListener("online", whenVisible);
    document.addEventListener("visibilitychange", whenVisible);
  });
  onCleanup(() => {
    window.removeEventListener("online", whenVisible);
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
          <Match when={route().name === "detail"}>
            <PhoneDetailView id={route().id} />
          </Match>
          <Match when={route().name === "remote"}>
            <PhoneRemoteView />
          </Match>
        </Switch>
      </Show>
    </div>
  );
}

takeAccessCapability();
if (!isPageState(history.state)) history.replaceState({ velmarin: true, depth: 0 }, "", window.location.href);
rereadRoute();
window.addEventListener("popstate", rereadRoute);
window.addEventListener("hashchange", rereadRoute);

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
render(() => <PhoneApp />, root);
