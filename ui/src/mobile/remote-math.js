// Position arithmetic of the cast remote, free of the page so that it runs under a fake clock.

export const seekStep = 15;

// Where the cast is now: the last reported position, moved on by the time since that
// report while it plays, and never past the duration when one is known.
export function estimatePosition(castState, stateStampMs, nowMs, durationSecs) {
  let position = typeof castState?.positionSecs === "number" ? castState.positionSecs : 0;
  if (castState?.playing && position > 0) position += Math.max(0, (nowMs - stateStampMs) / 1000);
  if (durationSecs > 0) position = Math.min(position, durationSecs);
  return position;
}

// The seek target of a skip: not below 0 and not past the duration (no upper bound when
// the duration is unknown).
export function skipTarget(estimate, delta, durationSecs) {
  let target = Math.max(0, estimate + delta);
  if (durationSecs > 0) target = Math.min(target, durationSecs);
  return target;
}
