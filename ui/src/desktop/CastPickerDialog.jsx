import { For, Match, Show, Switch, createSignal, onMount } from "solid-js";
import { TvIcon } from "../shared/index.js";
import { useDesktop } from "./context.js";
import { CloseButton, Modal } from "./Modal.jsx";
import "./CastPickerDialog.css";


const kindLabels = { dlna: "SMART TV", chromecast: "CHROMECAST", airplay: "AIRPLAY" };

export const kindLabel = (device) => {
  const label = kindLabels[device.protocol] ?? String(device.protocol ?? "").toUpperCase();
  return device.note ? `${label} · ${device.note}` : label;
};

export function CastPickerDialog() {
  const store = useDesktop();
  const [scanning, setScanning] = createSignal(true);
  const [pairing, setPairing] = createSignal(null);
  const [selecting, setSelecting] = createSignal(null);

  // The opening scan keeps an error that the view which opened the picker has just set
  // (its text is shown here); "Scan again" starts clean.
  const scan = async (clear) => {
    setScanning(true);
    setPairing(null);
    if (clear) store.clearCastError();
    try {
      await store.discoverScreens();
    } catch {
      // The list keeps what it had.
    } finally {
      setScanning(false);
    }
  };
  const scanAgain = () => scan(true);
  onMount(() => scan(false));

  const select = async (device, close) => {
    if (selecting() != null) return;
    setPairing(null);
    setSelecting(device.id);
    try {
      await store.selectScreen(device.id);
      const pending = store.pendingCast();
      if (pending) {
        let state;
        const mark = store.castEventMark();
        try {
          state = await store.source.castPlay(device.id, pending.movieId, pending.episode);
        } catch (err) {
          if (err?.kind === "pairingRequired") throw err;
          store.setCastErrorFor(err, device.name);
          return;
        }
        store.applyCommandAnswer(state, mark);
        store.setPendingCast(null);
        close();
      }
    } catch (err) {
      if (err?.kind === "pairingRequired") setPairing(err.device || device.name);
      else store.setCastErrorFor(err, device.name);
    } finally {
      setSelecting(null);
    }
  };

  return (
    <Modal labelledBy="cast-title" onClose={() => store.setCastOpen(false)}>
      {(close) => (
        <>
          <CloseButton onClick={close} />
          <h2 class="modal-title" id="cast-title">
            Cast to which screen?
          </h2>
          <Show when={store.castError()}>
            <div class="alert" role="alert">
              <span>{store.castError()}</span>
              <button type="button" class="btn-link" onClick={() => store.clearCastError()}>
                Dismiss
              </button>
            </div>
          </Show>
          <p class="picker-status" aria-live="polite">
            <Show when={scanning()} fallback={"Auto-discovered on your Wi-Fi. Pick one to start."}>
              <span class="spinner" /> Finding screens on your Wi-Fi…
            </Show>
          </p>
          <div class="screens">
            <For each={store.devices()}>
              {(device) => (
                <button
                  type="button"
                  class="screen"
                  classList={{ current: store.castState()?.deviceId === device.id }}
                  disabled={selecting() != null}
                  aria-busy={selecting() === device.id ? "true" : "false"}
                  aria-label={[device.name, kindLabel(device), device.online ? "online" : "offline"].join(", ")}
                  onClick={() => select(device, close)}
                >
                  <TvIcon role="lead" />
                  <span class="screen-text">
                    <b class="screen-name">{device.name}</b>
                    <span class="screen-kind mono">{kindLabel(device)}</span>
                  </span>
                  <Show when={selecting() === device.id} fallback={<Show when={device.online}><span class="status-dot on" /></Show>}>
                    <span class="screen-busy">
                      Selecting… <span class="spinner" />
                    </span>
                  </Show>
                </button>
              )}
            </For>
            <Show when={scanning() && store.devices().length === 0}>
              <div class="screen placeholder" aria-hidden="true" />
              <div class="screen placeholder" aria-hidden="true" />
            </Show>
          </div>
          <Show when={store.devices().length === 0}>
            <Show
              when={scanning()}
              fallback={
                <div class="picker-empty">
                  <p>No screens found. Check that the TV is awake and on the same Wi-Fi.</p>
                  <button type="button" class="btn-quiet" onClick={scanAgain}>
                    Scan again
                  </button>
                </div>
              }
            >
              <p class="picker-empty">This can take a few seconds on a local network.</p>
            </Show>
          </Show>
          <div class="picker-foot">
            <Switch
              fallback={
                <p class="note">
                  Your TV plays straight from this computer at full quality. Once it's playing, your phone can take over the remote anytime.
                </p>
              }
            >
              <Match when={pairing()}>
                <div class="pairing">
                  <h3 class="pairing-title">{pairing()} requires pairing</h3>
                  <p>
                    This TV is set to require a pairing code. Velmarin speaks classic AirPlay, which that setting blocks. On the TV, set AirPlay
                    access to Everyone — or cast via DLNA, which the same TV almost always speaks.
                  </p>
                  <div class="pairing-actions">
                    <Show when={store.devices().find((d) => d.protocol === "dlna")}>
                      {(dlna) => (
                        <button type="button" class="btn-primary" disabled={selecting() != null} onClick={() => select(dlna(), close)}>
                          Cast via DLNA
                        </button>
                      )}
                    </Show>
                    <button type="button" class="btn-quiet" onClick={close}>
                      Cancel
                    </button>
                  </div>
                </div>
              </Match>
              <Match when={store.castState()?.deviceName}>
                <div class="ready-note">
                  <span class="ready-label">Ready to cast to</span> <b>{store.castState().deviceName}</b>
                  <p>Pick something to watch, then press Play on TV.</p>
                  <button type="button" class="btn-quiet" onClick={close}>
                    Pick a title
                  </button>
                </div>
              </Match>
            </Switch>
          </div>
        </>
      )}
    </Modal>
  );
}

