// The library view: the header with its search, the tabs, the poster grid and the empty
// and offline screens.
import { For, Show, createEffect, createMemo, createSignal, onCleanup, onMount, untrack } from "solid-js";
import { SearchIcon, TvIcon, XIcon, formatRuntime } from "../shared/index.js";
import { parseChildren } from "../shared/episodes.js";
import { navigate } from "./router.js";
import { reloadPhoneMovies, retryPhone, setFilter, setSearch, store } from "./store.js";
import { OfflineNotice, titleOf } from "./bits.jsx";
import "./notices.css";
import "./cover.css";
import "./library.css";

const markSvg =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
  '<defs><linearGradient id="b" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#1E2233"/>' +
  '<stop offset="1" stop-color="#0D0F16"/></linearGradient><linearGradient id="r" x1="0" y1="0" x2="1" y2="0">' +
  '<stop offset="0" stop-color="#fff" stop-opacity=".9"/><stop offset="1" stop-color="#fff" stop-opacity="0"/>' +
  '</linearGradient></defs><rect width="64" height="64" rx="14" fill="url(#b)"/>' +
  '<g transform="rotate(-24 32 32)"><path d="M22 31.2 52.5 24.5v15L22 32.8z" fill="url(#r)"/>' +
  '<circle cx="22" cy="32" r="3" fill="#fff"/></g></svg>';
const markUrl = `data:image/svg+xml,${encodeURIComponent(markSvg)}`;

const searchDelayMs = 220;

export function PhoneHeader() {
  const [open, setOpen] = createSignal(store.search !== "");
  let timer = null;
  let field;
  const cancel = () => {
    clearTimeout(timer);
    timer = null;
  };
  const edit = (text) => {
    setSearch(text);
    cancel();
    timer = setTimeout(() => {
      timer = null;
      reloadPhoneMovies();
    }, searchDelayMs);
  };
  const toggle = () => {
    if (open()) {
      setOpen(false);
      if (store.search !== "") {
        cancel();
        setSearch("");
        reloadPhoneMovies();
      }
    } else {
      setOpen(true);
      field?.focus();
    }
  };
  onCleanup(cancel);
  const casting = () => !store.offline && Boolean(store.castState?.deviceName);
  return (
    <header class="phone-header">
      <div class="phone-header-bar">
        <img class="phone-mark" src={markUrl} alt="velmarin" width="28" height="28" />
        <span class="phone-name">Velmarin</span>
        <button type="button" class="icon-button" aria-label="Search titles" aria-expanded={open()} onClick={toggle}>
          <SearchIcon role="nav" />
        </button>
        <button type="button" class="icon-button" aria-label="Cast to TV" onClick={() => navigate("/remote")}>
          <TvIcon role="nav" />
          <Show when={casting()}>
            <span class="cast-dot" aria-hidden="true" />
          </Show>
        </button>
      </div>
      <Show when={open()}>
        <div class="search-row">
          <SearchIcon role="row" class="search-glyph" />
          <input
            ref={(el) => {
              field = el;
              requestAnimationFrame(() => el.focus());
            }}
            type="search"
            class="search-field"
            placeholder="Search titles…"
            autocapitalize="off"
            autocomplete="off"
            autocorrect="off"
            spellcheck={false}
            enterkeyhint="search"
            value={store.search}
            onInput={(e) => edit(e.currentTarget.value)}
          />
          <Show when={store.search !== ""}>
            <button type="button" class="icon-button small" aria-label="Clear search" onClick={() => edit("")}>
              <XIcon role="row" />
            </button>
          </Show>
        </div>
      </Show>
    </header>
  );
}

const tabs = [
  ["all", "All"],
  ["recent", "Recently added"],
  ["series", "Series"],
];

export function visibleMovies(movies, filter) {
  if (filter === "recent") return [...movies].sort((a, b) => (b.addedAt ?? 0) - (a.addedAt ?? 0));
  if (filter === "series") return movies.filter((m) => parseChildren(m.childrenJson) !== null);
  return movies;
}

function Tile(props) {
  const episodes = () => parseChildren(props.movie.childrenJson);
  return (
    <button type="button" class="tile" onClick={() => navigate(`/movie/${props.movie.id}`)}>
      <span class="poster" style={props.movie.cover ? undefined : { background: "linear-gradient(160deg,#2B3568,#141B3C)" }}>
        <Show when={props.movie.cover}>
          <img src={props.movie.cover} alt="" loading="lazy" decoding="async" width="400" height="600" sizes="calc(50vw - 25px)" />
        </Show>
        <span class="poster-title">{titleOf(props.movie)}</span>
        <Show when={episodes()}>
          <span class="badge">{episodes().length} eps</span>
        </Show>
      </span>
      <span class="tile-title">{titleOf(props.movie)}</span>
      <span class="tile-meta">{props.movie.childrenJson != null ? "S1 · SERIES" : formatRuntime(props.movie.duration)}</span>
    </button>
  );
}

let savedScroll = 0;
// Tiles drawn: a first screenful at once, the rest a batch per frame, so that a library of
// thousands paints at once. A return to the grid draws as many as before at once, so that
// the remembered scroll position exists.
const firstBatch = 40;
const batch = 400;
let drawnBefore = firstBatch;

export function PhonePosterGrid() {
  const list = createMemo(() => visibleMovies(store.movies, store.filter));
  const [drawn, setDrawn] = createSignal(drawnBefore);
  let frame = 0;
  createEffect(() => {
    const total = list().length;
    cancelAnimationFrame(frame);
    const grow = () => {
      if (untrack(drawn) >= total) return;
      setDrawn((n) => n + batch);
      frame = requestAnimationFrame(grow);
    };
    frame = requestAnimationFrame(grow);
  });
  const tiles = createMemo(() => {
    const all = list();
    return all.length > drawn() ? all.slice(0, drawn()) : all;
  });
  onMount(() => {
    const y = savedScroll;
    requestAnimationFrame(() => window.scrollTo(0, y));
  });
  onCleanup(() => {
    cancelAnimationFrame(frame);
    savedScroll = window.scrollY;
    drawnBefore = Math.max(firstBatch, drawn());
  });
  const clearSearch = () => {
    setSearch("");
    reloadPhoneMovies();
  };
  return (
    <div class="view library">
      <PhoneHeader />
      <Show when={!store.offline} fallback={<OfflineNotice busy={store.retrying} onRetry={retryPhone} />}>
        <nav class="tabs" aria-label="Library">
          <For each={tabs}>
            {([key, label]) => (
              <button
                type="button"
                class="tab"
                classList={{ active: store.filter === key }}
                aria-pressed={store.filter === key}
                onClick={() => setFilter(key)}
              >
                {label}
              </button>
            )}
          </For>
        </nav>
        <Show when={list().length > 0} fallback={<EmptyLibrary onClear={clearSearch} />}>
          <div class="grid">
            <For each={tiles()}>{(movie) => <Tile movie={movie} />}</For>
          </div>
        </Show>
      </Show>
    </div>
  );
}

function EmptyLibrary(props) {
  const searched = () => store.search.trim();
  return (
    <section class="empty">
      <Show
        when={searched()}
        fallback={
          <Show
            when={store.movies.length > 0 && store.filter === "series"}
            fallback={
              <>
                <h2>No titles in Velmarin.</h2>
                <p>Add a folder on your computer. Its videos will appear here.</p>
              </>
            }
          >
            <h2>No series yet.</h2>
            <p>A folder of numbered episodes becomes a series automatically.</p>
            <button type="button" class="button" onClick={() => setFilter("all")}>
              Show everything
            </button>
          </Show>
        }
      >
        <h2>No matches for “{searched()}”.</h2>
        <p>Try a word from the title or the file name.</p>
        <button type="button" class="button" onClick={() => props.onClear()}>
          Clear search
        </button>
      </Show>
    </section>
  );
}
