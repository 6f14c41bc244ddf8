// The page side of the window shell: commands, events, asset URLs, the folder dialog and
// drag-and-drop, over the bridge object that the shell injects into its own page. Loaded
// on demand by the desktop page, and only when that bridge is present.

const BRIDGE = "__VELMARIN_BRIDGE__";

function bridge() {
  const b = globalThis[BRIDGE];
  if (b == null) throw new Error("the window shell's page bridge is not available");
  return b;
}

export function isShell() {
  return globalThis[BRIDGE] != null;
}

// Calls a desktop command; resolves with its JSON result, rejects with the shell's
// rejection value unchanged (a text, or a tagged object for the cast commands).
export async function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

// Listens to an application event; resolves with a function that stops listening.
// The handler receives {event, payload}.
export async function listen(event, handler) {
  const unlisten = await bridge().listen(event, handler);
  if (typeof unlisten !== "function") throw new Error(`listen ${event}: the shell returned no unlisten function`);
  return unlisten;
}

// The asset-protocol URL under which the shell serves a local file (only inside its scope).
export function convertFileSrc(path) {
  return bridge().convertFileSrc(path);
}

// Opens the system's file dialog. Resolves with the chosen path (a list with `multiple`),
// or null when the user cancels.
export async function open({ directory = false, multiple = false, title } = {}) {
  const options = { directory, multiple };
  if (title !== undefined) options.title = title;
  const answer = await invoke("plugin:dialog|open", { options });
  return answer ?? null;
}

const DRAG_DROP_EVENT = "webview:drag-drop";
const DRAG_KINDS = new Set(["enter", "over", "drop", "leave"]);

// The current webview's drag-and-drop of files: the handler receives
// {type: "enter"|"over"|"drop"|"leave", paths, position}; events of any other shape are
// dropped here so that views need not check them.
export function getCurrentWebview() {
  return {
    onDragDropEvent(handler) {
      return listen(DRAG_DROP_EVENT, (event) => {
        const p = event?.payload;
        if (!p || !DRAG_KINDS.has(p.type)) return;
        handler({
          type: p.type,
          paths: Array.isArray(p.paths) ? p.paths.filter((x) => typeof x === "string") : [],
          position: p.position ?? null,
        });
      });
    },
  };
}
