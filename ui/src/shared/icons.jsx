// The icon set: one component per glyph on a 24-unit box, stroked with the icon tokens.
// Props: role (sizes nav, tab, lead, row, inline; hero and skip are sized by CSS),
// optional width, height, style and class.
import { iconLayout } from "./icon-metrics.js";

// Eight rounded teeth around a ring, generated rather than hand-drawn so that they stay
// symmetric.
const gearPath = (() => {
  const teeth = 8;
  const outer = 10.9;
  const inner = 8.2;
  const point = (r, a) => `${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`;
  const step = (2 * Math.PI) / teeth;
  let d = "";
  for (let i = 0; i < teeth; i++) {
    const a = i * step - Math.PI / 2;
    const parts = [
      point(inner, a - step * 0.5),
      point(inner, a - step * 0.22),
      point(outer, a - step * 0.14),
      point(outer, a + step * 0.14),
      point(inner, a + step * 0.22),
    ];
    d += `${i === 0 ? "M" : "L"}${parts.join("L")}`;
  }
  return `${d}Z`;
})();

const rays = () =>
  Array.from({ length: 8 }, (_, i) => {
    const a = (i * Math.PI) / 4;
    const c = Math.cos(a);
    const s = Math.sin(a);
    return <line x1={12 + 7 * c} y1={12 + 7 * s} x2={12 + 11 * c} y2={12 + 11 * s} />;
  });

const drawings = {
  search: [true, () => [<circle cx="10.5" cy="10.5" r="6.5" />, <path d="M15.3 15.3 20 20" />]],
  settings: [false, () => [<path d={gearPath} />, <circle cx="12" cy="12" r="3" />]],
  "qr-code": [false, () => [
    <rect x="3" y="3" width="7" height="7" rx="1" />,
    <rect x="14" y="3" width="7" height="7" rx="1" />,
    <rect x="3" y="14" width="7" height="7" rx="1" />,
    <path d="M14 14h3v3h-3zM18 18h3v3h-3zM14 20h1M20 14h1" />,
  ]],
  sun: [false, () => [<circle cx="12" cy="12" r="4" />, ...rays()]],
  moon: [false, () => [<path d="M20.5 14.2A8.6 8.6 0 1 1 9.8 3.5a6.8 6.8 0 0 0 10.7 10.7z" />]],
  tv: [false, () => [<rect x="1" y="4" width="22" height="13" rx="2" />, <path d="M8 21h8" />]],
  x: [false, () => [<path d="M5 5l14 14M19 5 5 19" />]],
  "chevron-left": [true, () => [<path d="M15 5l-7 7 7 7" />]],
  "chevron-down": [false, () => [<path d="M5 9l7 7 7-7" />]],
  play: [true, () => [<path d="M7 4l13 8-13 8z" />]],
  pause: [false, () => [<rect x="5" y="2" width="4.5" height="20" rx="1" />, <rect x="14.5" y="2" width="4.5" height="20" rx="1" />]],
  square: [false, () => [<rect x="2" y="2" width="20" height="20" rx="3.5" />]],
  check: [true, () => [<path d="M4 12.5l5.5 5.5L20 6.5" />]],
  copy: [true, () => [
    <rect x="8" y="8" width="13" height="13" rx="2.5" />,
    <path d="M16 8V5.5A2.5 2.5 0 0 0 13.5 3h-8A2.5 2.5 0 0 0 3 5.5v8A2.5 2.5 0 0 0 5.5 16H8" />,
  ]],
  folder: [false, () => [<path d="M1 6.5a2 2 0 0 1 2-2h5.5l2.2 2.6H21a2 2 0 0 1 2 2v9.4a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2z" />]],
  "skip-back": [false, () => [<path d="M11 5 2 12l9 7zM22 5l-9 7 9 7z" />]],
  "skip-forward": [false, () => [<path d="M13 5l9 7-9 7zM2 5l9 7-9 7z" />]],
  "wifi-off": [false, () => [
    <path d="M4.5 12.3a10.6 10.6 0 0 1 15 0M8.2 16a5.3 5.3 0 0 1 7.6 0" />,
    <circle cx="12" cy="19.6" r="0.9" fill="currentColor" />,
    <path d="M1 1l22 22" />,
  ]],
  info: [false, () => [<circle cx="12" cy="12" r="11" />, <path d="M12 11v6" />, <circle cx="12" cy="7.3" r="0.9" fill="currentColor" />]],
};

function makeIcon(name) {
  const [scaled, body] = drawings[name];
  return (props) => {
    const layout = () => iconLayout(name, props.role, props);
    return (
      <svg
        viewBox="0 0 24 24"
        width={layout().width}
        height={layout().height}
        style={layout().style}
        class={props.class ? `vm-icon ${props.class}` : "vm-icon"}
        data-icon={name}
        fill="none"
        stroke="currentColor"
        stroke-linecap="round"
        stroke-linejoin="round"
        aria-hidden="true"
        focusable="false"
      >
        {scaled ? <g transform="translate(12 12) scale(1.2) translate(-12 -12)">{body()}</g> : body()}
      </svg>
    );
  };
}

export const SearchIcon = makeIcon("search");
export const SettingsIcon = makeIcon("settings");
export const QrCodeIcon = makeIcon("qr-code");
export const SunIcon = makeIcon("sun");
export const MoonIcon = makeIcon("moon");
export const TvIcon = makeIcon("tv");
export const XIcon = makeIcon("x");
export const ChevronLeftIcon = makeIcon("chevron-left");
export const ChevronDownIcon = makeIcon("chevron-down");
export const PlayIcon = makeIcon("play");
export const PauseIcon = makeIcon("pause");
export const SquareIcon = makeIcon("square");
export const CheckIcon = makeIcon("check");
export const CopyIcon = makeIcon("copy");
export const FolderIcon = makeIcon("folder");
export const SkipBackIcon = makeIcon("skip-back");
export const SkipForwardIcon = makeIcon("skip-forward");
export const WifiOffIcon = makeIcon("wifi-off");
export const InfoIcon = makeIcon("info");
