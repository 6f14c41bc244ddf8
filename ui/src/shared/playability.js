// A guess at how a title will play when no backend can be asked (sample mode): the
// same three answers as the server's decision, from the file name and the codec label.

const DIRECT_EXTENSIONS = new Set(["mp4", "m4v", "mov", "webm"]);

export function estimatePlayability(movie) {
  if (movie?.playability) return movie.playability;
  if (movie?.childrenJson) return "transcode";
  const codec = String(movie?.videoCodec ?? "").toUpperCase();
  if (codec.includes("HEVC") || codec.includes("H.265")) return "transcode";
  const name = String(movie?.relativePath ?? "");
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
  if (DIRECT_EXTENSIONS.has(ext)) return "direct";
  if (codec.includes("H.264") || codec.includes("AVC")) return "remux";
  return "transcode";
}
