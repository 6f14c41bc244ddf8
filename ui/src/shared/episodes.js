// Episode and resume helpers over a Movie record (see the catalog's JSON form):
// `childrenJson` is a JSON list of episode paths relative to the series folder,
// `progress` a list of {episode, positionSecs, updatedAt}; episode 0 is the movie itself.

const rowsOf = (movie) => (Array.isArray(movie?.progress) ? movie.progress : []);
const positive = (v) => typeof v === "number" && v > 0;

// The episode paths of a series, or null when there is no list or it is not a list of texts.
export function parseChildren(childrenJson) {
  if (typeof childrenJson !== "string" || childrenJson === "") return null;
  let list;
  try {
    list = JSON.parse(childrenJson);
  } catch {
    return null;
  }
  if (!Array.isArray(list) || !list.every((entry) => typeof entry === "string")) return null;
  return list;
}

function rowsByEpisode(movie) {
  const rows = new Map();
  for (const row of rowsOf(movie)) {
    if (typeof row?.episode === "number" && row.episode > 0) rows.set(row.episode, row);
  }
  return rows;
}

// [{n, title, positionSecs?, ...}] for a series, or null for a single-file title.
export function episodesOf(movie) {
  const rows = rowsByEpisode(movie);
  if (Array.isArray(movie?.episodes)) {
    return movie.episodes.map((ep) => {
      const row = rows.get(ep.n);
      return ep.positionSecs == null && row ? { ...ep, positionSecs: row.positionSecs } : { ...ep };
    });
  }
  const list = parseChildren(movie?.childrenJson);
  if (!list) return null;
  return list.map((entry, k) => {
    const n = k + 1;
    const ep = { n, title: entry.slice(entry.lastIndexOf("/") + 1) };
    const row = rows.get(n);
    if (row) ep.positionSecs = row.positionSecs;
    return ep;
  });
}

const stampOf = (row) => (typeof row?.updatedAt === "number" ? row.updatedAt : 0);

// The episode to resume: the most recently watched one with a saved position.
export function resumeEpisode(movie) {
  const rows = rowsByEpisode(movie);
  const started = (episodesOf(movie) ?? []).filter((ep) => positive(ep.positionSecs));
  started.sort((a, b) => stampOf(rows.get(b.n)) - stampOf(rows.get(a.n)));
  return started[0] ?? null;
}

export function resumePosition(movie, episode = 0) {
  const rows = rowsOf(movie)
    .filter((row) => row?.episode === episode && positive(row.positionSecs))
    .sort((a, b) => stampOf(b) - stampOf(a));
  return rows.length > 0 ? rows[0].positionSecs : 0;
}

export function withProgress(movie, episode, positionSecs, updatedAt = Math.floor(Date.now() / 1000)) {
  const progress = rowsOf(movie)
    .filter((row) => row?.episode !== episode)
    .concat([{ episode, positionSecs, updatedAt }])
    .sort((a, b) => a.episode - b.episode);
  return { ...movie, progress };
}

// The absolute file of episode n (from 1) of a series, or null.
export function episodePath(movie, n) {
  if (typeof n !== "number" || n < 1) return null;
  const list = parseChildren(movie?.childrenJson);
  if (!list) return null;
  const entry = list[n - 1];
  if (entry === undefined) return null;
  const base = movie.path ?? "";
  const joined = /[/\\]$/.test(base) || /^[/\\]/.test(entry);
  return joined ? base + entry : `${base}/${entry}`;
}

// A series folder holding one file is a film laid out in a folder of its own (the default
// naming of common library managers), and both pages show it as that film. Only the shown
// record changes: the catalog row stays a series, the server takes episode 0 of it for that
// same file, and a position saved under episode 1 shows as the film's (the newer one wins).
export function shownAsFilm(movie) {
  const list = parseChildren(movie?.childrenJson);
  if (!list || list.length !== 1) return movie;
  const saved = rowsOf(movie)
    .filter((row) => row?.episode === 0 || row?.episode === 1)
    .sort((a, b) => stampOf(b) - stampOf(a));
  const film = { ...movie, childrenJson: null, path: episodePath(movie, 1), progress: saved.length > 0 ? [{ ...saved[0], episode: 0 }] : [] };
  if (film.isSeries) film.isSeries = false;
  delete film.episodes;
  return film;
}
