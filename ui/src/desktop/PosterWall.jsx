import { For, createMemo, createSignal, onCleanup, onMount } from "solid-js";
import { PosterTile } from "./PosterTile.jsx";
import { keptRows, rowsOnScreen, wallKeyTarget } from "./logic.js";
import "./PosterWall.css";

// Rows kept beyond the ones on screen: at least MARGIN_ROWS, so that a scroll of a row or
// two shows tiles that are already laid out, and up to MARGIN_ROWS + SLACK_ROWS, so that
// a scroll back and forth keeps its rows (and their decoded covers) instead of making them
// again.
const MARGIN_ROWS = 2;
const SLACK_ROWS = 2;
// Frames a focus request waits for its tile's row to be mounted.
const FOCUS_FRAMES = 10;

export function PosterWall(props) {
  let frame;
  let grid;
  // Column count, row stride (tile height plus the row gap) and the gap, read from the
  // laid-out grid; the first values only have to be close until the first tile exists.
  const [shape, setShape] = createSignal({ cols: 1, stride: 300, gap: 18 }, { equals: (a, b) => a.cols === b.cols && a.stride === b.stride && a.gap === b.gap });
  // The part of the wall on screen: its top relative to the first row and its height.
  const [view, setView] = createSignal({ top: 0, height: typeof innerHeight === "number" ? innerHeight : 800 }, { equals: (a, b) => a.top === b.top && a.height === b.height });

  const rowCount = () => Math.ceil(props.ids.length / shape().cols);
  const rows = createMemo(
    (prev) => {
      const { stride } = shape();
      const { top, height } = view();
      const total = rowCount();
      const screen = rowsOnScreen(top, height, stride, total);
      return keptRows(prev, screen, total, MARGIN_ROWS, SLACK_ROWS);
    },
    { start: 0, end: 0 },
    { equals: (a, b) => a.start === b.start && a.end === b.end },
  );
  const first = () => rows().start * shape().cols;
  const tiles = createMemo(() => {
    const { cols } = shape();
    const items = props.items;
    return props.ids.slice(rows().start * cols, rows().end * cols).map((i) => items[i]);
  });

  const measure = () => {
    if (!grid) return;
    const style = getComputedStyle(grid);
    const tracks = style.gridTemplateColumns.split(" ").filter((t) => t !== "");
    const cols = Math.max(1, tracks.length);
    const gap = parseFloat(style.rowGap) || 0;
    const tile = grid.firstElementChild?.getBoundingClientRect().height;
    const width = parseFloat(tracks[0]) || 148;
    const height = tile > 0 ? tile : width * 1.5 + 48;
    setShape({ cols, stride: height + gap, gap });
  };
  // Where the screen is over the wall, from the frame's place on the page.
  const follow = () => {
    if (!frame || !grid) return;
    const pad = parseFloat(getComputedStyle(grid).paddingTop) || 0;
    setView({ top: -frame.getBoundingClientRect().top - pad, height: innerHeight });
  };
  const layout = () => {
    measure();
    follow();
    // The first window was cut with estimated sizes: measure again on real tiles.
    measure();
    follow();
  };
  // Restores a page scroll offset: the full height first, then the window at that place.
  const scrollTo = (y) => {
    layout();
    window.scrollTo(0, y);
    follow();
  };
  // The wall is one tab stop: the tile of `cursor` (a position in `ids`) takes the Tab, or,
  // while that one is not mounted, the first tile on screen. Arrows, Home and End move it.
  const [cursor, setCursor] = createSignal(0);
  const tabStop = createMemo(() => {
    const at = cursor();
    const { start, end } = rows();
    const { cols } = shape();
    if (at >= start * cols && at < Math.min(end * cols, props.ids.length)) return at;
    const { top, height } = view();
    const screen = rowsOnScreen(top, height, shape().stride, rowCount());
    return Math.min(props.ids.length - 1, Math.max(start, screen.first) * cols);
  });
  // The mounted tile at `at` (a position in `ids`), or null while its row is not mounted.
  const tileAt = (at) => {
    const cell = at >= first() ? grid?.children[at - first()] : null;
    const tile = cell?.querySelector(".poster");
    return tile && Number(cell.dataset.at) === at ? tile : null;
  };
  // Scrolls the page so that the tile at `at` is on screen below the sticky top bar (with
  // `partly`, only when none of it shows), then focuses it.
  const reveal = (at, partly = false) => {
    const { cols, stride, gap } = shape();
    const pad = parseFloat(getComputedStyle(grid).paddingTop) || 0;
    const bar = document.querySelector(".topbar")?.getBoundingClientRect().bottom ?? 0;
    const rowTop = frame.getBoundingClientRect().top + scrollY + pad + Math.floor(at / cols) * stride;
    const rowBottom = rowTop + stride - gap;
    const hidden = rowBottom <= scrollY + bar || rowTop >= scrollY + innerHeight;
    if (partly && !hidden) {
      // On screen already: the offset stays.
    } else if (at < cols) {
      // The first row: the whole head of the page, with its tool row.
      if (scrollY > 0 && rowTop < scrollY + bar + gap) window.scrollTo(0, 0);
    } else if (rowTop < scrollY + bar + gap) window.scrollTo(0, Math.max(0, rowTop - bar - gap));
    else if (rowBottom > scrollY + innerHeight - gap) window.scrollTo(0, rowBottom - innerHeight + gap);
    follow();
    setCursor(at);
    tileAt(at)?.focus({ preventScroll: true });
  };
  // The position in `ids` of the tile an event came from, or -1 for no tile of this wall.
  const positionOf = (target) => {
    const cell = target.closest?.(".poster")?.parentElement;
    return cell && cell.parentElement === grid ? Number(cell.dataset.at) : -1;
  };
  const onKeyDown = (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const at = positionOf(e.target);
    if (at < 0) return;
    const next = wallKeyTarget(e.key, at, props.ids.length, shape().cols);
    if (next == null) {
      if (e.key.startsWith("Arrow")) e.preventDefault();
      return;
    }
    e.preventDefault();
    document.documentElement.classList.add("keyboard-focus");
    reveal(next);
  };
  const onFocusIn = (e) => {
    const at = positionOf(e.target);
    if (at >= 0) setCursor(at);
  };
  // Focuses the tile of the record `id` (back from its detail view), keeping the scroll
  // offset when the tile is on screen already. The wall is measured first, and the tile's
  // row is mounted only once the scroll has moved the window onto it: the focus waits for
  // it, a few frames at most. Resolves to whether the tile took the focus.
  const focusMovie = (id) => {
    const at = props.ids.findIndex((i) => props.items[i]?.id === id);
    if (at < 0) return Promise.resolve(false);
    layout();
    reveal(at, true);
    return new Promise((resolve) => {
      let frames = 0;
      const attempt = () => {
        const tile = tileAt(at);
        if (tile) {
          setCursor(at);
          tile.focus({ preventScroll: true });
          return resolve(true);
        }
        if (++frames > FOCUS_FRAMES) return resolve(false);
        follow();
        requestAnimationFrame(attempt);
      };
      queueMicrotask(attempt);
    });
  };
  props.api?.({ scrollTo, focusMovie });

  // Scroll events come once a frame, before it is painted: the window moves in that frame.
  const onScroll = () => follow();
  const onResize = () => layout();
  let width = 0;
  const observer = new ResizeObserver((entries) => {
    const w = entries[entries.length - 1].contentRect.width;
    if (w === width) return;
    width = w;
    layout();
  });

  onMount(() => {
    addEventListener("scroll", onScroll, { passive: true });
    addEventListener("resize", onResize);
    observer.observe(frame);
    layout();
  });
  onCleanup(() => {
    removeEventListener("scroll", onScroll);
    removeEventListener("resize", onResize);
    observer.disconnect();
  });

  return (
    <div class="wall-frame" ref={frame}>
      <div
        class="wall"
        ref={grid}
        role="list"
        aria-label="Titles"
        style={{
          "margin-top": `${rows().start * shape().stride}px`,
          "margin-bottom": `${(rowCount() - rows().end) * shape().stride}px`,
        }}
        onKeyDown={onKeyDown}
        onFocusIn={onFocusIn}
      >
        <For each={tiles()}>
          {(movie, i) => (
            // Only a window of the list is in the document: each item says where it stands.
            <div class="poster-cell" role="listitem" data-at={first() + i()} aria-posinset={first() + i() + 1} aria-setsize={props.ids.length}>
              <PosterTile movie={movie} tabStop={first() + i() === tabStop()} />
            </div>
          )}
        </For>
      </div>
    </div>
  );
}
