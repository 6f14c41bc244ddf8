import { onDemand } from "../shared/index.js";

// hls.js is about half a megabyte: fetched only for a stream in a browser without
// native HLS, once per page.
export const loadHls = onDemand(() => import("hls.js").then((m) => m.default));

export const nativeHls = (video) => video.canPlayType("application/vnd.apple.mpegurl") !== "";
