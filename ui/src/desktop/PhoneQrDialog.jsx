import { Show, createEffect, createSignal, onCleanup, onMount } from "solid-js";
import QRCodeStyling from "qr-code-styling";
import { CheckIcon, CopyIcon, palette } from "../shared/index.js";
import { useDesktop } from "./context.js";
import { CloseButton, Modal } from "./Modal.jsx";
import { originOf, phoneUrl } from "./logic.js";
import "./PhoneQrDialog.css";

const NOT_STARTED_MS = 20000;
const COPIED_MS = 1500;
const QR_PX = 168;
const QR_LABEL = "QR code to open Velmarin on your phone";

const qrOptions = (data) => ({
  width: QR_PX,
  height: QR_PX,
  type: "canvas",
  data,
  margin: 6,
  qrOptions: { errorCorrectionLevel: "M" },
  dotsOptions: { type: "rounded", color: palette.inkNight },
  backgroundOptions: { color: palette.white },
  cornersSquareOptions: { type: "extra-rounded", color: palette.inkNight },
  cornersDotOptions: { type: "dot", color: palette.inkNight },
});

// `text` may be a promise (a link read afresh at the click): a clipboard that takes a
// promised text keeps the click's permission while the read runs.
export async function copyText(text) {
  if (typeof text !== "string" && typeof ClipboardItem === "function" && navigator.clipboard.write) {
    const blob = Promise.resolve(text).then((t) => new Blob([t], { type: "text/plain" }));
    try {
      await navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
      return;
    } catch {
      // Written as plain text below.
    }
  }
  await navigator.clipboard.writeText(await text);
}

export function PhoneQrDialog() {
  const store = useDesktop();
  const [copied, setCopied] = createSignal(false);
  const [notStarted, setNotStarted] = createSignal(false);
  const link = () => phoneUrl(store.serverUrl(), store.qrRoute());
  let frame;
  let qr = null;
  let drawn = "";
  let copiedTimer = null;

  const timer = setTimeout(() => setNotStarted(true), NOT_STARTED_MS);
  onCleanup(() => {
    clearTimeout(timer);
    if (copiedTimer) clearTimeout(copiedTimer);
  });

  // The code holds the secret access link: its name says what it is for, and a screen
  // reader does not read the link aloud (the address shows as text beside it).
  const nameCanvas = () => {
    const canvas = frame?.querySelector("canvas");
    if (!canvas || !drawn) return;
    canvas.setAttribute("role", "img");
    canvas.setAttribute("aria-label", QR_LABEL);
  };
  onMount(() => {
    store.readServerUrl();
    createEffect(() => {
      const data = link();
      if (!data || data === drawn) return;
      drawn = data;
      if (!qr) {
        qr = new QRCodeStyling(qrOptions(data));
        qr.append(frame);
      } else {
        qr.update({ data });
      }
      nameCanvas();
    });
    // The library draws its canvas when it gets to it: each one it adds is named too.
    const observer = new MutationObserver(nameCanvas);
    observer.observe(frame, { childList: true, subtree: true });
    onCleanup(() => observer.disconnect());
  });

  const copy = async () => {
    if (!link()) return;
    const route = store.qrRoute();
    try {
      await copyText(store.readServerUrl().then((url) => phoneUrl(url, route) || link()));
      setCopied(true);
      if (copiedTimer) clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      // Without clipboard access the link stays readable in the dialog.
    }
  };

  return (
    <Modal labelledBy="qr-title" width="360px" onClose={() => store.setQrOpen(false)}>
      {(close) => (
        <>
          <CloseButton onClick={close} />
          <h2 class="modal-title" id="qr-title">
            Watch on your phone
          </h2>
          <p class="modal-text">Point your camera at the code. Your library opens in the browser. No app, no account.</p>
          <div class="qr-frame">
            <div class="qr-code" ref={frame} classList={{ hidden: !link() }} />
            <Show when={!link()}>
              <div class="qr-wait">
                <Show when={notStarted()} fallback={<><span class="spinner" /><span>Waiting for the local server…</span></>}>
                  <span>Velmarin's local server hasn't started. Restarting Velmarin usually fixes it.</span>
                </Show>
              </div>
            </Show>
          </div>
          <button type="button" class="copy-link" title="Copy link" disabled={!link()} onClick={copy}>
            <span class="mono">{link() ? originOf(link()) : "Starting…"}</span>
            <Show when={copied()} fallback={<CopyIcon role="row" />}>
              <CheckIcon role="row" />
            </Show>
          </button>
          <p class="note center">Same Wi-Fi only. Nothing leaves your home.</p>
        </>
      )}
    </Modal>
  );
}
