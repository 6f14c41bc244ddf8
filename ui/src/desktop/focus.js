// Keyboard modality for the focus outline. WebKitGTK does not match :focus-visible on an
// element focused by script after a pointer click (the modal's focus moves), so the outline
// also follows this marker: set on Tab, cleared on a pointer press.
const KEYBOARD_CLASS = "keyboard-focus";

export function markKeyboardFocus(doc) {
  const root = doc.documentElement;
  doc.addEventListener(
    "keydown",
    (e) => {
      if (e.key === "Tab") root.classList.add(KEYBOARD_CLASS);
    },
    true,
  );
  doc.addEventListener("pointerdown", () => root.classList.remove(KEYBOARD_CLASS), true);
}

// After a route change the focus goes to the new view's heading or back link (the view
// names it with `claimRouteFocus` once it is in the document); back on the wall, to the tile
// that was opened. The first view of a start is not a change: the focus stays.
let routeFocusPending = false;
let openedTitle = null;

export function routeChanged() {
  routeFocusPending = true;
}

export function claimRouteFocus(el) {
  if (el && consumeRouteFocus()) focusSoon(el);
}

// Takes the pending focus move of a route change, for a view that places the focus itself.
export function consumeRouteFocus() {
  const pending = routeFocusPending;
  routeFocusPending = false;
  return pending;
}

// Focuses once the element is in the document (a ref runs before it is inserted).
// Typing in a field (the search, which switches to the library) keeps its focus.
export function focusSoon(el) {
  queueMicrotask(() => {
    if (el.isConnected && !document.activeElement?.matches?.("input, textarea")) el.focus({ preventScroll: true });
  });
}

export function noteOpenedTitle(id) {
  openedTitle = id;
}

// The id of the title opened from the wall, once.
export function takeOpenedTitle() {
  const id = openedTitle;
  openedTitle = null;
  return id;
}
