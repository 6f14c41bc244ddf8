// Which episode of a series "Resume … on TV" plays.

// A position this close to an episode's end counts as watched: the credits are no place
// to resume, and the TV would stop at once.
export const END_MARGIN_SECS = 10;

const saved = (ep) => typeof ep.positionSecs === "number" && ep.positionSecs > 0;

// Watched to its end: marked so, or saved within the end margin of a known length. An
// episode without a length is never taken as finished by its position alone.
export function finished(ep) {
  if (ep.watched === true) return true;
  return saved(ep) && typeof ep.lengthSecs === "number" && ep.lengthSecs > 0 && ep.positionSecs >= ep.lengthSecs - END_MARGIN_SECS;
}

// The first episode started and not finished, else the one after the last finished
// episode; null when nothing was watched or the last episode was finished.
export function resumedEpisode(episodes) {
  if (!Array.isArray(episodes)) return null;
  const ordered = [...episodes].sort((a, b) => a.n - b.n);
  const open = ordered.find((ep) => saved(ep) && !finished(ep));
  if (open) return open;
  const last = ordered.findLastIndex(finished);
  return last >= 0 ? ordered[last + 1] ?? null : null;
}
