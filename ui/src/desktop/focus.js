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
