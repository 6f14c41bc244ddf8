// Display formatters shared by both pages. Every function takes a possibly missing
// value and returns text; none throws.

const present = (v) => typeof v === "number" && Number.isFinite(v);
const pad2 = (n) => String(n).padStart(2, "0");

export function formatRuntime(seconds) {
  if (!present(seconds) || seconds <= 0) return "";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))}S`;
  const m = Math.round(seconds / 60);
  const h = Math.floor(m / 60);
  return h > 0 ? `${h}H${pad2(m % 60)}M` : `${m}M`;
}

export function formatClock(seconds) {
  if (!present(seconds) || seconds <= 0) return "00:00";
  const total = Math.floor(seconds);
  const h = Math.floor(total / 3600);
  const mm = pad2(Math.floor((total % 3600) / 60));
  const ss = pad2(total % 60);
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

const GB = 1e9;
const MB = 1e6;

export function formatSize(bytes) {
  if (!present(bytes) || bytes <= 0) return "";
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  return `${Math.round(bytes / MB)} MB`;
}

// Values below 10^12 are Unix seconds, larger ones milliseconds; shown as the local date.
export function formatDate(time) {
  if (!present(time)) return "";
  const d = new Date(time < 1e12 ? time * 1000 : time);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function episodeLabel(n) {
  return `EP${pad2(n)}`;
}

export function timeLeft(position, length) {
  if (!present(position) || !present(length) || length <= position) return "";
  return `${formatClock(length - position)} LEFT`;
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
