import { For, Show, createSignal, onCleanup, onMount } from "solid-js";
import { FolderIcon } from "../shared/index.js";
import { useDesktop } from "./context.js";
import { navigate } from "./router.js";
import { claimRouteFocus, consumeRouteFocus, routeChanged } from "./focus.js";
import { lastSegment, messageOf } from "./logic.js";
import { markUrl } from "./mark.js";
import "./OnboardingView.css";

// How long a page drop waits for the shell's own drop event before it counts as unread.
const SHELL_DROP_WAIT_MS = 300;

const steps = [
  ["01", "Point it at a folder"],
  ["02", "Scan the code"],
  ["03", "Send it to the TV"],
];

export function OnboardingView() {
  const store = useDesktop();
  const [dragging, setDragging] = createSignal(false);
  const [error, setError] = createSignal(null);
  let handled = false;
  let dropTimer = null;
  let unlisten = null;
  let gone = false;

  // The library replaces this view as soon as the first place is listed, on the same
  // route: it takes the focus as after a route change, and the button that had it is gone.
  const add = async (path) => {
    routeChanged();
    try {
      await store.addFolder(path, lastSegment(path) || null);
    } catch (err) {
      consumeRouteFocus();
      throw err;
    }
    navigate("/library");
  };

  const choose = async () => {
    setError(null);
    try {
      const path = await store.source.pickFolder();
      if (path) await add(path);
    } catch (err) {
      setError(`Velmarin couldn't open that folder. ${messageOf(err)}`);
    }
  };

  onMount(() => {
    if (!store.source.onDragDrop) return;
    store.source
      .onDragDrop((event) => {
        if (event.type === "over") setDragging(true);
        else if (event.type === "leave") setDragging(false);
        else if (event.type === "drop") {
          setDragging(false);
          if (event.paths.length > 0) {
            handled = true;
            setError(null);
            add(event.paths[0]).catch((err) => setError(`Velmarin couldn't add that folder. ${messageOf(err)}`));
          }
        }
      })
      .then(
        (stop) => {
          if (gone) stop();
          else unlisten = stop;
        },
        () => {},
      );
  });
  onCleanup(() => {
    gone = true;
    if (dropTimer) clearTimeout(dropTimer);
    if (unlisten) unlisten();
  });

  const onDrop = (e) => {
    e.preventDefault();
    setDragging(false);
    handled = false;
    if (dropTimer) clearTimeout(dropTimer);
    dropTimer = setTimeout(() => {
      dropTimer = null;
      if (!handled) setError("Velmarin couldn’t read that drop. Use “Choose folder” instead.");
    }, SHELL_DROP_WAIT_MS);
  };

  return (
    <main class="onboarding">
      <img class="onboarding-mark" src={markUrl} alt="velmarin" />
      <p class="onboarding-kicker">Velmarin · Your private screening room</p>
      <h1 class="onboarding-title" tabindex="-1" ref={(el) => claimRouteFocus(el)}>Your movies, on every screen in the house — and nothing in the cloud.</h1>
      <p class="onboarding-lead">Three steps, no account. Only the folder asks anything of you.</p>
      {/* The role stays explicit: WebKit drops the list semantics of a list drawn without markers. */}
      <ol class="steps" role="list">
        <For each={steps}>
          {([n, text]) => (
            <li class="step">
              <span class="step-n mono" aria-hidden="true">
                {n}
              </span>
              <span>{text}</span>
            </li>
          )}
        </For>
      </ol>
      <div
        class="dropzone"
        attr:data-dragging={dragging() ? "" : undefined}
        onDragOver={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
      >
        <FolderIcon role="lead" />
        <p class="dropzone-title">Drop a folder. Your wall of posters, in seconds.</p>
        <p class="dropzone-text">
          Velmarin only reads. Nothing is copied, moved, renamed or uploaded, and you can drop the folder again later.
        </p>
        <button type="button" class="btn-primary" onClick={choose}>
          Choose folder
        </button>
      </div>
      <Show when={error()}>
        <p class="onboarding-error" role="alert">
          {error()}
        </p>
      </Show>
      <p class="onboarding-foot">No account. Your files never leave your Wi-Fi.</p>
    </main>
  );
}
