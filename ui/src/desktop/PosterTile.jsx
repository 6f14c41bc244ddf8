import { Show, createSignal, onMount } from "solid-js";
import { PlayIcon, formatRuntime, themeVars } from "../shared/index.js";
import { displayTitle, episodeCount, isSeries } from "./logic.js";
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
  onMount(() => {
    if (img && img.complete && img.naturalWidth > 0) setLoaded(true);
  });
  return (
    <button type="button" class="poster" title={title()} onClick={() => navigate(`/movie/${movie().id}`)}>
      <div class="poster-art" style={{ background: movie().gradient ?? themeVars.color["poster-placeholder"] }}>
        <Show when={movie().cover}>
          <img
            ref={img}
            class="poster-img"
            classList={{ shown: loaded() }}
            src={movie().cover}
            alt=""
            loading="lazy"
            onLoad={() => setLoaded(true)}
          />
        </Show>
        <Show when={!movie().cover || !loaded()}>
          <span class="poster-art-title">{title()}</span>
        </Show>
        <Show when={eps() > 0}>
          <span class="poster-badge">{eps()} eps</span>
        </Show>
        <span class="poster-play" aria-hidden="true">
          <PlayIcon role="inline" />
        </span>
      </div>
      <span class="poster-title" title={title()}>
        {title()}
      </span>
      <span class="poster-line">{line()}</span>
    </button>
  );
}
