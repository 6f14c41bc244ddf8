import { createSignal, onCleanup, onMount } from "solid-js";
import { XIcon, motionMs } from "../shared/index.js";
import "./Modal.css";

// Open dialogs, newest last: only the topmost answers keys.
const stack = [];

const FOCUSABLE = [
  "button:not([disabled])",
  "[href]",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

export const reducedMotion = () => globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;

export function Modal(props) {
  const [closing, setClosing] = createSignal(false);
  let dialog;
  let timer = null;
  const returnTo = document.activeElement;

  const requestClose = () => {
    if (closing() || props.blocked) return;
    if (reducedMotion()) {
      props.onClose();
      return;
    }
    setClosing(true);
    timer = setTimeout(() => {
      timer = null;
      props.onClose();
    }, motionMs.exit);
  };

  const focusables = () =>
    [...dialog.querySelectorAll(FOCUSABLE)].filter((el) => el === document.activeElement || el.getClientRects().length > 0);

  const onKey = (e) => {
    if (stack[stack.length - 1] !== entry) return;
    if (e.key === "Escape") {
      e.preventDefault();
      requestClose();
      return;
    }
    if (e.key !== "Tab") return;
    const list = focusables();
    const active = document.activeElement;
    const first = list[0];
    const last = list[list.length - 1];
    let target = null;
    if (list.length === 0 || !dialog.contains(active)) target = (e.shiftKey ? last : first) ?? dialog;
    else if (active === dialog) target = dialog.querySelector("[data-modal-focus]") ?? (e.shiftKey ? last : first) ?? dialog;
    else if (e.shiftKey && active === first) target = last;
    else if (!e.shiftKey && active === last) target = first;
    if (target) {
      e.preventDefault();
      target.focus();
    }
  };

  const entry = { requestClose };

  onMount(() => {
    stack.push(entry);
    document.addEventListener("keydown", onKey);
    const marked = dialog.querySelector("[data-modal-focus]");
    if (marked && (marked.tagName === "INPUT" || marked.tagName === "TEXTAREA")) marked.focus();
    else dialog.focus();
  });
  onCleanup(() => {
    if (timer) clearTimeout(timer);
    document.removeEventListener("keydown", onKey);
    const at = stack.indexOf(entry);
    if (at !== -1) stack.splice(at, 1);
    if (returnTo && returnTo.isConnected && typeof returnTo.focus === "function") returnTo.focus();
  });

  return (
    <div
      class="modal-backdrop"
      classList={{ closing: closing() }}
      onClick={(e) => {
        if (e.target === e.currentTarget) requestClose();
      }}
    >
      <div
        ref={dialog}
        class="modal"
        role="dialog"
        aria-modal="true"
        tabindex="-1"
        aria-labelledby={props.labelledBy}
        style={{ width: props.width ?? "400px" }}
      >
        {typeof props.children === "function" ? props.children(requestClose) : props.children}
      </div>
    </div>
  );
}

export function CloseButton(props) {
  return (
    <button type="button" class="modal-close" title="Close" aria-label="Close" disabled={props.disabled} onClick={props.onClick}>
      <XIcon role="row" />
    </button>
  );
}
