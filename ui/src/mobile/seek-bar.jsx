// The remote's position bar: while a finger drags it, it shows where the finger is; the
// seek goes out when the finger lifts.
import { formatClock } from "../shared/index.js";
import "./seek-bar.css";

export function SeekBar(props) {
  const { percent, shownTime, sliderValue, duration, busy, drag } = props.remote;
  return (
    <div class="seek">
      <div class="seek-track" aria-hidden="true">
        <div class="seek-fill" style={{ width: `${percent()}%` }} />
        <div class="seek-knob" style={{ left: `${percent()}%` }} />
      </div>
      <input
        type="range"
        class="seek-input"
        min="0"
        max="1"
        step="0.001"
        aria-label="Playback position"
        aria-valuetext={formatClock(shownTime())}
        value={sliderValue()}
        disabled={duration() <= 0 || busy()}
        onPointerDown={(e) => drag.start(Number(e.currentTarget.value))}
        onInput={(e) => drag.move(Number(e.currentTarget.value))}
        onChange={(e) => drag.drop(Number(e.currentTarget.value))}
        onPointerCancel={() => drag.cancel()}
      />
      <div class="seek-times mono">
        <span>{formatClock(shownTime())}</span>
        <span>{duration() > 0 ? formatClock(duration()) : "--:--"}</span>
      </div>
    </div>
  );
}
