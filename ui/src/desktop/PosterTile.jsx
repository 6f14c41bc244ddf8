import { Show, createSignal, onMount } from "solid-js";
import { PlayIcon, formatRuntime, themeVars } from "../shared/index.js";
import { displayTitle, episodeCount, isSeries, tileSrc } from "./logic.js";
import { noteOpenedTitle } from "./focus.js";
import { navigate } from "./router.js";
import "./cover.css";
import "./PosterTile.css";

export function PosterTile(props) {
  const [loaded, setLoaded] = createSignal(false);
  const movie = () => props.movie;
  const title = () => displayTitle(movie());
  const eps = () => episodeCount(movie());
  const line = () =>
    isSeries(movie())
      ? "S1 · Series"
      : [movie().year != null ? String(movie().year) : "", formatRuntime(movie().duration)].filter((p) => p !== "").join(" · ");
  let img;
  // Shown once decoded, off the frame: the title stays on the art until the image can paint.
  const show = () => {
    if (!img || img.naturalWidth === 0) return;
    const shown = () => setLoaded(true);
    if (typeof img.decode === "function") img.decode().then(shown, shown);
    else shown();
  };
  onMount(() => {
    if (img && img.complete) show();
  });
  const open = () => {
    noteOpenedTitle(movie().id);
    navigate(`/movie/${movie().id}`);
  };
  return (
    // Named by its title line, described by the episode badge and the facts line: the title
    // written on the art and the tooltip would repeat the name.
    <button
      type="button"
      class="poster"
      title={title()}
      aria-labelledby={`poster-title-${movie().id}`}
      aria-describedby={eps() > 0 ? `poster-eps-${movie().id} poster-line-${movie().id}` : `poster-line-${movie().id}`}
      tabindex={props.tabStop === false ? -1 : 0}
      onClick={open}
    >
      <div class="poster-art" style={{ background: movie().gradient ?? themeVars.color["poster-placeholder"] }}>
        <Show when={movie().cover}>
          <img
            ref={img}
            class="poster-img"
            classList={{ shown: loaded() }}
            src={tileSrc(movie().cover)}
            alt=""
            loading="lazy"
            decoding="async"
            onLoad={show}
          />
        </Show>
        <Show when={!movie().cover || !loaded()}>
          <span class="poster-art-title" aria-hidden="true">
            {title()}
          </span>
        </Show>
        <Show when={eps() > 0}>
          <span class="poster-badge" id={`poster-eps-${movie().id}`}>
            {eps()} eps
          </span>
        </Show>
        <span class="poster-play" aria-hidden="true">
          <PlayIcon role="inline" />
        </span>
      </div>
      <span class="poster-title" id={`poster-title-${movie().id}`} title={title()}>
        {title()}
      </span>
      <span class="poster-line" id={`poster-line-${movie().id}`}>
        {line()}
      </span>
    </button>
  );
}
