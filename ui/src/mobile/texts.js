// User texts that depend on an answer of the server, kept apart from the views so that
// they can be checked without a browser.

const streamTexts = {
  busy: "Your computer is already preparing two videos. Stop one, or try again in a minute.",
  transcodeDisabled: "Your computer is set not to prepare files for phones. Turn that back on in Velmarin's settings.",
  notStreamable: "Your computer couldn't prepare this file for your phone.",
  movieNotFound: "That title isn't in your library anymore.",
  episodeNotFound: "That episode isn't in your library anymore. Rescan the folder and try again.",
  timeout: "Your computer is taking too long to prepare this file. Try again.",
  // ffmpeg gave up on the file: starting it again gives the same answer.
  spawn: "Your computer couldn't convert this file for your phone.",
};

export const missingEpisodeText = streamTexts.episodeNotFound;
export const streamStoppedText = "That stream stopped. Tap to restart.";

// The text for a failed start of local playback, by the error's kind.
export function streamErrorText(error) {
  let kind = error && typeof error === "object" ? error.kind : undefined;
  // The server's own failure, not the file's: another try may well work.
  if (kind === "spawn" && error.message === "internal error") kind = undefined;
  return (typeof kind === "string" && Object.hasOwn(streamTexts, kind) && streamTexts[kind]) ||
    "This wouldn't start on your phone. Try again in a moment.";
}

export function modeLabel(mode, target = "this screen") {
  if (mode === "remux") return `Repackaged for ${target}`;
  if (mode === "transcode") return `Converted for ${target}`;
  return "Plays as-is";
}

// The text for a cast command that failed, naming the screen that was tried (a device
// name such as "Living Room TV · LG C3" is cut at its first " · ").
export function castFailureText(screenName) {
  const screen = String(screenName ?? "").split(" · ")[0].trim() || "That TV";
  return `${screen} didn't answer. Wake it up, then try again.`;
}

// The text a cast state carries when it ended a cast its screen could not play; null
// for any other state.
export function castEndedText(state) {
  const text = state?.error;
  return typeof text === "string" && text.trim() !== "" ? text : null;
}

// The screen shown when the server refused this phone's access (its link is from an
// earlier run of the app): the computer is reachable, and only a new code lets it back in.
export const refusedHeading = "This link no longer works";
export const refusedText = "Scan the code in Velmarin on your computer to let this phone back in.";

export const protocolLabels = { dlna: "SMART TV", chromecast: "CHROMECAST", airplay: "AIRPLAY" };
