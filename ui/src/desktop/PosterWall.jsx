import { For, createMemo, createSignal, onCleanup, onMount } from "solid-js";
import { PosterTile } from "./PosterTile.jsx";
import "./PosterWall.css";

// Rows rendered above and below the ones on screen, so that a scroll of a row or two
// shows tiles that are already laid out.
const MARGIN_ROWS = 2;

// The library wall as a window over the visible titles: only the rows on screen (plus a
// margin) exist as tiles; the space of the rows above and below is the grid's margin, so
// the page keeps the full height and its scroll bar. The window follows the page's scroll
// and size. `ids` are positions in `items` (the store's records, in the wall's order).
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
    () => {
      const { stride } = shape();
      const { top, height } = view();
      const total = rowCount();
      const shown = Math.ceil(height / stride) + 1;
      const end = Math.min(total, Math.max(0, Math.floor((top + height) / stride) + 1) + MARGIN_ROWS);
      const start = Math.max(0, Math.min(Math.floor(top / stride) - MARGIN_ROWS, total - shown - MARGIN_ROWS));
      return { start, end: Math.max(start, end) };
    },
    undefined,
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
  props.api?.({ scrollTo });

  // Tab and Shift+Tab step to the next tile even when it lies just outside the window.
  const onKeyDown = (e) => {
    if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
    const tile = e.target.closest?.(".poster");
    if (!tile || tile.parentElement !== grid) return;
    const at = first() + Array.prototype.indexOf.call(grid.children, tile);
    const next = at + (e.shiftKey ? -1 : 1);
    const rendered = first() + grid.children.length;
    if (next < 0 || next >= props.ids.length || (next >= first() && next < rendered)) return;
    e.preventDefault();
    const { stride } = shape();
    setView({ top: Math.floor(next / shape().cols) * stride - innerHeight / 2, height: innerHeight });
    grid.children[next - first()]?.focus();
    follow();
  };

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
        style={{
          "margin-top": `${rows().start * shape().stride}px`,
          "margin-bottom": `${(rowCount() - rows().end) * shape().stride}px`,
        }}
        onKeyDown={onKeyDown}
      >
        <For each={tiles()}>{(movie) => <PosterTile movie={movie} />}</For>
      </div>
    </div>
  );
}
