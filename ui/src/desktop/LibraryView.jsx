import { For, Match, Show, Switch, createEffect, createMemo, createSignal, onCleanup, onMount } from "solid-js";
import { ChevronDownIcon, SearchIcon, plural } from "../shared/index.js";
import { useDesktop } from "./context.js";
import { navigate } from "./router.js";
import { consumeRouteFocus, focusSoon, takeOpenedTitle } from "./focus.js";
import { PosterWall } from "./PosterWall.jsx";
import {
  lastSegment,
  placeLabel,
  scanName,
  sortButtonLabel,
  sortButtonText,
  sortLabels,
  indexTitles,
  warmTitleIndex,
  visibleTitleIndices,
} from "./logic.js";
import "./LibraryView.css";

// The wall's scroll offset, kept across visits of the library for the page's life.
let savedScroll = 0;
// How long the search must rest before the number of its results is announced.
const RESULTS_DELAY_MS = 500;

const chips = [
  ["all", "All"],
  ["recent", "Recently added"],
  ["series", "Series"],
];

function ScanBanner(props) {
  return (
    <div class="scan-banner" role="status">
      <span class="spinner" />
      <span class="scan-text">
        Scanning {scanName(props.scan.path)} — {props.scan.found} <span class="mono scan-path">{props.scan.path}</span>
      </span>
    </div>
  );
}

export function LibraryView() {
  const store = useDesktop();
  const [folder, setFolder] = createSignal(null);
  const [tag, setTag] = createSignal(null);
  const [sort, setSort] = createSignal("recent");
  const [menu, setMenu] = createSignal(null);
  const buttons = {};
  let toolRow;

  let wall = null;
  let heading;

  // Made once per load of the list; each search, filter or sort change then filters a
  // ready order. The wall maps the positions back to the store's records, so that its
  // tiles follow changes of their fields.
  const titleIndex = createMemo(() => indexTitles(store.plainMovies()));
  createEffect(() => {
    const index = titleIndex();
    warmTitleIndex(index, () => titleIndex() === index);
  });
  const visible = createMemo(() =>
    visibleTitleIndices(titleIndex(), { search: store.search(), folder: folder(), tag: tag(), chip: store.filter(), sort: sort() }),
  );
  // Read out once the typing pauses, not at every key.
  const [results, setResults] = createSignal("");
  let resultsTimer = null;
  createEffect(() => {
    const term = store.search().trim();
    const count = visible().length;
    clearTimeout(resultsTimer);
    if (term === "") setResults("");
    else resultsTimer = setTimeout(() => setResults(`${plural(count, "title matches", "titles match")} “${term}”.`), RESULTS_DELAY_MS);
  });
  onCleanup(() => clearTimeout(resultsTimer));
  const hasSeries = createMemo(() => store.plainMovies().some((m) => typeof m.childrenJson === "string" && m.childrenJson !== ""));
  const tags = createMemo(() => {
    const all = new Set();
    for (const m of store.plainMovies()) if (Array.isArray(m.tags)) for (const t of m.tags) all.add(t);
    return [...all].sort((a, b) => a.localeCompare(b));
  });
  const selectedPlace = () => store.places().find((p) => p.id === folder()) ?? null;

  const closeMenu = (refocus) => {
    const open = menu();
    setMenu(null);
    if (refocus && open) buttons[open]?.focus();
  };
  const toggleMenu = (name) => setMenu(menu() === name ? null : name);
  const choose = (fn) => {
    fn();
    closeMenu(true);
  };

  const onPointerDown = (e) => {
    if (menu() && toolRow && !toolRow.contains(e.target)) closeMenu(false);
  };
  const onKeyDown = (e) => {
    if (e.key === "Escape" && menu()) {
      e.preventDefault();
      closeMenu(true);
    }
  };

  onMount(() => {
    document.addEventListener("pointerdown", onPointerDown);
    document.addEventListener("keydown", onKeyDown);
    if (wall) wall.scrollTo(savedScroll);
    else window.scrollTo(0, savedScroll);
    if (consumeRouteFocus() && !document.activeElement?.matches?.("input, textarea")) {
      const opened = takeOpenedTitle();
      if (opened == null || !wall) focusSoon(heading);
      else
        wall.focusMovie(opened).then((done) => {
          // A title that left the wall meanwhile: the view's heading.
          if (!done) focusSoon(heading);
        });
    }
  });
  onCleanup(() => {
    savedScroll = window.scrollY;
    document.removeEventListener("pointerdown", onPointerDown);
    document.removeEventListener("keydown", onKeyDown);
  });

  const addFolder = async () => {
    try {
      const path = await store.source.pickFolder();
      if (path) await store.addFolder(path, lastSegment(path) || null);
    } catch {
      // Reported by the settings view; the menu has no place for it.
    }
  };

  const clearFilters = () => {
    setFolder(null);
    setTag(null);
    store.setFilter("all");
  };

  const menuButton = (name, controls, text, highlighted) => (
    <button
      type="button"
      ref={(el) => (buttons[name] = el)}
      class="tool-btn"
      classList={{ active: highlighted() }}
      aria-controls={controls}
      aria-expanded={menu() === name ? "true" : "false"}
      onClick={() => toggleMenu(name)}
    >
      <span class="tool-btn-text">{text()}</span>
      <ChevronDownIcon role="inline" />
    </button>
  );

  return (
    <>
      <main class="main library">
        <h1 class="visually-hidden" tabindex="-1" ref={heading}>
          Library
        </h1>
        <p class="visually-hidden" role="status" aria-live="polite">
          {results()}
        </p>
        <Show when={store.scan()}>
          <ScanBanner scan={store.scan()} />
        </Show>
        <Show when={!store.scan() && store.refreshNotice()}>
          <p class="refresh-notice" role="status">
            {store.refreshNotice()}
          </p>
        </Show>
        <div class="tool-row" ref={toolRow}>
          <div class="chips">
            <For each={chips.filter(([key]) => key !== "series" || hasSeries())}>
              {([key, label]) => (
                <button
                  type="button"
                  class="chip"
                  aria-pressed={store.filter() === key ? "true" : "false"}
                  onClick={() => {
                    store.setFilter(key);
                    if (key === "recent") setSort("recent");
                  }}
                >
                  {label}
                </button>
              )}
            </For>
          </div>
          <div class="menu-anchor">
            {menuButton("folders", "folder-filter-options", () => (selectedPlace() && placeLabel(selectedPlace())) || "Folders", () => folder() != null)}
            <Show when={menu() === "folders"}>
              <div class="menu" id="folder-filter-options" role="group" aria-label="Filter by folder">
                <Show
                  when={store.places().length > 0}
                  fallback={<div class="menu-note">No folders added</div>}
                >
                  <button type="button" class="menu-item" aria-pressed={folder() == null ? "true" : "false"} onClick={() => choose(() => setFolder(null))}>
                    All folders
                  </button>
                  <For each={store.places()}>
                    {(place) => (
                      <button
                        type="button"
                        class="menu-item"
                        title={place.path}
                        aria-pressed={folder() === place.id ? "true" : "false"}
                        onClick={() => choose(() => setFolder(place.id))}
                      >
                        {placeLabel(place) || place.path}
                      </button>
                    )}
                  </For>
                </Show>
                <div class="menu-sep" role="separator" />
                <button type="button" class="menu-item" onClick={() => choose(addFolder)}>
                  Add folder…
                </button>
              </div>
            </Show>
          </div>
          <Show when={tags().length > 0}>
            <div class="menu-anchor">
              {menuButton("tags", "tag-filter-options", () => tag() ?? "Tags", () => tag() != null)}
              <Show when={menu() === "tags"}>
                <div class="menu" id="tag-filter-options" role="group" aria-label="Filter by tag">
                  <button type="button" class="menu-item" aria-pressed={tag() == null ? "true" : "false"} onClick={() => choose(() => setTag(null))}>
                    All tags
                  </button>
                  <For each={tags()}>
                    {(t) => (
                      <button type="button" class="menu-item" aria-pressed={tag() === t ? "true" : "false"} onClick={() => choose(() => setTag(t))}>
                        {t}
                      </button>
                    )}
                  </For>
                </div>
              </Show>
            </div>
          </Show>
          <div class="tool-gap" />
          <div class="menu-anchor">
            <button
              type="button"
              ref={(el) => (buttons.sort = el)}
              class="tool-btn sort-btn"
              aria-controls="sort-options"
              aria-expanded={menu() === "sort" ? "true" : "false"}
              aria-label={sortButtonLabel(visible().length, sort())}
              onClick={() => toggleMenu("sort")}
            >
              <span class="tool-btn-text">{sortButtonText(visible().length, sort())}</span>
              <ChevronDownIcon role="inline" />
            </button>
            <Show when={menu() === "sort"}>
              <div class="menu menu-right" id="sort-options" role="group" aria-label="Sort titles">
                <For each={Object.keys(sortLabels)}>
                  {(key) => (
                    <button
                      type="button"
                      class="menu-item"
                      aria-pressed={sort() === key ? "true" : "false"}
                      onClick={() =>
                        choose(() => {
                          setSort(key);
                          if (key !== "recent") store.setFilter("all");
                        })
                      }
                    >
                      {sortLabels[key]}
                    </button>
                  )}
                </For>
              </div>
            </Show>
          </div>
        </div>
        <Show when={visible().length > 0} fallback={<EmptyState clear={clearFilters} folder={folder()} />}>
          <PosterWall ids={visible()} items={store.movies()} api={(api) => (wall = api)} />
        </Show>
      </main>
    </>
  );
}

function EmptyState(props) {
  const store = useDesktop();
  const term = () => store.search().trim();
  return (
    <Switch>
      <Match when={store.scan()}>{null}</Match>
      <Match when={store.movies().length === 0}>
        <div class="empty">
          <h2 class="empty-title">No videos in your folders.</h2>
          <p class="empty-text">Velmarin only picks up video files. Rescan after adding some, or point it at a different folder.</p>
          <div class="empty-actions">
            <button type="button" class="btn-primary" onClick={() => store.runRefresh().catch(() => {})}>
              Rescan
            </button>
            <button type="button" class="btn-quiet" onClick={() => navigate("/settings")}>
              Add a folder →
            </button>
          </div>
        </div>
      </Match>
      <Match when={term() !== ""}>
        <div class="empty">
          <SearchIcon role="lead" />
          <h2 class="empty-title">Nothing matches “{term()}”.</h2>
          <p class="empty-text">Search looks at titles only. Try a shorter word.</p>
          <div class="empty-actions">
            <button type="button" class="btn-quiet" onClick={() => store.setSearch("")}>
              Clear search
            </button>
          </div>
        </div>
      </Match>
      <Match when={true}>
        <div class="empty">
          <h2 class="empty-title">Nothing here with these filters on.</h2>
          <p class="empty-text">{plural(store.movies().length, "title is", "titles are")} waiting behind them.</p>
          <div class="empty-actions">
            <button type="button" class="btn-quiet" onClick={props.clear}>
              {props.folder != null ? "Show all folders" : "Show all titles"}
            </button>
          </div>
        </div>
      </Match>
    </Switch>
  );
}
