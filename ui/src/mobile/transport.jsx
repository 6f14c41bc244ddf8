// The remote's transport: skip back, play or pause, skip forward.
import { Match, Switch } from "solid-js";
import { PauseIcon, PlayIcon, SkipBackIcon, SkipForwardIcon } from "../shared/index.js";
import { seekStep } from "./remote-math.js";
import { Spinner } from "./bits.jsx";
import "./transport.css";

export function Transport(props) {
  const { cast, busy, pending, skipBy, togglePlay } = props.remote;
  return (
    <div class="transport">
      <button type="button" class="skip" aria-label="Rewind 15 seconds" disabled={busy()} onClick={() => skipBy(-seekStep)}>
        <SkipBackIcon role="skip" />
        <span class="skip-n">15</span>
      </button>
      <button type="button" class="toggle" aria-label={cast().playing ? "Pause" : "Play"} disabled={busy()} onClick={togglePlay}>
        <Switch>
          <Match when={pending() === "toggle"}>
            <Spinner />
          </Match>
          <Match when={cast().playing}>
            <PauseIcon role="tab" />
          </Match>
          <Match when={!cast().playing}>
            <PlayIcon role="tab" />
          </Match>
        </Switch>
      </button>
      <button type="button" class="skip" aria-label="Forward 15 seconds" disabled={busy()} onClick={() => skipBy(seekStep)}>
        <SkipForwardIcon role="skip" />
        <span class="skip-n">15</span>
      </button>
    </div>
  );
}
