// The cast remote: sends a title to a television, follows the cast state and controls it.
import { Show } from "solid-js";
import { SquareIcon } from "../shared/index.js";
import { navigate } from "./router.js";
import { retryPhone, store } from "./store.js";
import { modeLabel } from "./texts.js";
import { BackButton, OfflineNotice, Spinner, reveal, titleOf } from "./bits.jsx";
import { createRemote } from "./remote-state.js";
import { ScreenPicker } from "./screen-picker.jsx";
import { SeekBar } from "./seek-bar.jsx";
import { Transport } from "./transport.jsx";
import "./cover.css";
import "./remote.css";

export function PhoneRemoteView() {
  const remote = createRemote();
  const { mode, pairing, scanning, pending, error, cast, hasTitle, castTitle, busy, deviceOnline } = remote;
  const { chooseScreen, pickScreen, stopCast } = remote;
  const shownTitle = () => cast().title || (castTitle() && titleOf(castTitle())) || "Now playing";

  return (
    <div class="view remote-view">
      {/* Without the computer (a request found nobody) nothing here is known or can be
          sent: say so, not that the TV is asleep, and stop counting. */}
      <Show
        when={!(store.offline && store.lost)}
        fallback={
          <>
            <div class="view-bar">
              <BackButton label="Back to library" />
            </div>
            <OfflineNotice busy={store.retrying} onRetry={retryPhone} />
          </>
        }
      >
        <Show
          when={mode() === "remote" && hasTitle()}
          fallback={
            <ScreenPicker
              mode={mode()}
              pairing={pairing()}
              error={error()}
              scanning={scanning()}
              devices={store.devices}
              pending={pending()}
              onPick={pickScreen}
              onChoose={chooseScreen}
            />
          }
        >
          <div class="remote-bar" aria-busy={busy()}>
            <BackButton label="Back to library" />
            <span class="status-dot" classList={{ on: deviceOnline() }} role="img" aria-label={deviceOnline() ? "TV online" : "TV offline"} />
            <span class="remote-device">Casting · {cast().deviceName}</span>
            <Show when={busy()}>
              <span class="spinner" role="img" aria-label="Sending command" />
            </Show>
          </div>
          <div class="remote-poster" style={castTitle()?.cover ? undefined : { background: "linear-gradient(160deg,#1E4D4A,#0E2422)" }}>
            <Show when={castTitle()?.cover}>
              <img src={castTitle().cover} alt="" decoding="async" />
            </Show>
            <span class="poster-title">{shownTitle()}</span>
          </div>
          <h1 class="remote-title">{shownTitle()}</h1>
          <p class="remote-mode">
            {cast().mode && cast().mode !== "direct" ? modeLabel(cast().mode) : "Original quality · no transcode"}
          </p>
          <SeekBar remote={remote} />
          <Transport remote={remote} />
          <div class="remote-row">
            <button type="button" class="button" disabled={busy()} onClick={chooseScreen}>
              Switch device
            </button>
            <button type="button" class="button" onClick={() => navigate("/library", true)}>
              Back to library
            </button>
          </div>
          <button type="button" class="button danger" disabled={busy()} onClick={stopCast}>
            <Show when={pending() === "stop"} fallback={<><SquareIcon role="row" />Stop casting</>}>
              <Spinner />
              Stopping…
            </Show>
          </button>
          <Show when={error()}>
            <p class="alert" role="alert" ref={reveal}>
              {error()}
            </p>
          </Show>
        </Show>
      </Show>
    </div>
  );
}
