// The application mark: a night tile with a light beam rising from a glowing point.
import { palette } from "../shared/index.js";

const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512">
<defs>
<linearGradient id="t" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${palette.tileNight1}"/><stop offset="1" stop-color="${palette.tileNight2}"/></linearGradient>
<linearGradient id="b" x1="0" y1="1" x2="1" y2="0"><stop offset="0" stop-color="#fff" stop-opacity=".95"/><stop offset="1" stop-color="#c9cdff" stop-opacity="0"/></linearGradient>
<radialGradient id="g" cx=".5" cy=".5" r=".5"><stop offset="0" stop-color="#fff" stop-opacity=".55"/><stop offset="1" stop-color="#fff" stop-opacity="0"/></radialGradient>
</defs>
<rect width="512" height="512" rx="115" fill="url(#t)"/>
<path d="M136 382 L420 118 L444 162 L148 394 Z" fill="url(#b)"/>
<circle cx="140" cy="386" r="72" fill="url(#g)"/>
<circle cx="140" cy="386" r="16" fill="#fff"/>
</svg>`;

export const markUrl = `data:image/svg+xml,${encodeURIComponent(svg)}`;
