// What both pages share: tokens, sample data, episode and playability functions,
// icons, formatters, the on-demand loader and the live event stream. Importing it also brings the shared
// stylesheet (theme tokens and the reset).
import "./shared.css";

export { themeVars, motionMs, palette, layout, tokenNames } from "./tokens.js";
export { samplePlaces, sampleMovies, sampleDevices, sampleServerUrl, sampleCastState } from "./sample.js";
export { estimatePlayability } from "./playability.js";
export { parseChildren, episodesOf, resumeEpisode, resumePosition, withProgress, episodePath, shownAsFilm } from "./episodes.js";
export { formatRuntime, formatClock, formatSize, formatDate, episodeLabel, timeLeft, plural } from "./format.js";
export { iconSize, iconOffset, iconLayout } from "./icon-metrics.js";
export { onDemand } from "./on-demand.js";
export { castAnswerGuard } from "./cast-answers.js";
export { eventStream } from "./event-stream.js";
export * from "./icons.jsx";
