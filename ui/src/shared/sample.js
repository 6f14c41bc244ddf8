// Built-in sample data, shown only when a page runs without its backend (a browser
// opening the desktop page from the LAN server). Nothing here reaches a backend.

export const samplePlaces = [
  { id: 1, path: "/Volumes/Movies", name: "Movies" },
  { id: 2, path: "/home/sam/Downloads", name: "Downloads" },
];

// title, background gradient, year, runtime in minutes, HEVC, the one series
const seeds = [
  ["Harbor Lights", "linear-gradient(160deg,#2B3568,#141B3C)", 2023, 118, false, false],
  ["The Long Fjord", "linear-gradient(160deg,#1E4D4A,#0E2422)", 2024, null, true, true],
  ["Paper Comets", "linear-gradient(160deg,#5A3A6E,#21142E)", 2021, 104, false, false],
  ["Salt and Static", "linear-gradient(160deg,#6B4A2A,#2A1A0E)", 2022, 131, true, false],
  ["Glasshouse", "linear-gradient(160deg,#2F5D3A,#112417)", 2019, 97, false, false],
  ["Northbound Night", "linear-gradient(160deg,#23486A,#0D1B2E)", 2020, 142, false, false],
  ["Quiet Engines", "linear-gradient(160deg,#4A4F5E,#1A1C24)", 2018, 109, false, false],
  ["A Map of Rain", "linear-gradient(160deg,#3B5F7A,#142431)", 2025, 115, false, false],
  ["Copper Valley", "linear-gradient(160deg,#7A4B3A,#2B1711)", 2017, 126, false, false],
  ["Lanterns Over Oslo", "linear-gradient(160deg,#5E3550,#22111D)", 2023, 101, false, false],
  ["Small Hours", "linear-gradient(160deg,#2E3B55,#10151F)", 2016, 93, false, false],
  ["Tidewater", "linear-gradient(160deg,#2A5C66,#0F2327)", 2024, 122, false, false],
];

const FIRST_ADDED = Date.UTC(2026, 6, 2) / 1000; // 2026-07-02T00:00:00Z
const DAY = 86400;
const GB = 1e9;
const MB = 1e6;

const episodeTitles = [
  "The Ferry at Dawn", "Low Tide", "A Letter from Bergen", "The Lighthouse Keeper",
  "Fog Line", "What the Nets Found", "Winter Crossing", "Home Waters",
];
const episodeLengths = [2940, 2815, 3010, 2890, 2760, 2985, 2870, 3320];

function sampleSeries(base) {
  const folder = `${base.title}.S01.1080P`;
  const children = episodeTitles.map((_, i) => `${folder}/EP${String(i + 1).padStart(2, "0")}.mkv`);
  return {
    ...base,
    relativePath: folder,
    duration: null,
    childrenJson: JSON.stringify(children),
    isSeries: true,
    audioLang: "Norwegian",
    tags: ["Mystery", "Nordic", "In progress"],
    synopsis: "A ferry captain returns to her island town and starts to ask why the harbour records stop in 1987.",
    episodes: episodeTitles.map((title, i) => {
      const ep = { n: i + 1, title, lengthSecs: episodeLengths[i] };
      if (i < 3) ep.watched = true;
      if (i === 3) ep.positionSecs = 2086;
      return ep;
    }),
    sizeBytes: 24.6 * GB,
  };
}

export const sampleMovies = seeds.map(([title, gradient, year, minutes, hevc, series], i) => {
  const base = {
    id: i + 1,
    title,
    placeId: 1,
    cover: null,
    addedAt: FIRST_ADDED - DAY * i,
    container: "MKV",
    videoCodec: hevc || series ? "HEVC" : "H.264",
    resolution: "1080P",
    progress: [],
    gradient,
    year,
  };
  const movie = series
    ? sampleSeries(base)
    : {
        ...base,
        relativePath: `${title}.${year}.1080P.mkv`,
        duration: minutes * 60,
        childrenJson: null,
        sizeBytes: (minutes ?? 120) * 120 * MB,
      };
  movie.path = `/Volumes/Movies/${movie.relativePath}`;
  return movie;
});

export const sampleDevices = [
  {
    id: "dlna:http://192.168.1.20:8200/rootDesc.xml",
    name: "Living Room TV · LG C3",
    protocol: "dlna",
    address: "http://192.168.1.20:8200/rootDesc.xml",
    capabilities: { pause: true, seek: true, volume: true },
    online: true,
    note: "Frequent",
  },
  {
    id: "chromecast:192.168.1.31:8009",
    name: "Bedroom Chromecast",
    protocol: "chromecast",
    address: "192.168.1.31:8009",
    capabilities: { pause: true, seek: true, volume: true },
    online: true,
  },
  {
    id: "airplay:192.168.1.42:7000",
    name: "Apple TV 4K",
    protocol: "airplay",
    address: "192.168.1.42:7000",
    capabilities: { pause: true, seek: true, volume: false },
    online: false,
  },
];

export const sampleServerUrl = "http://192.168.1.8:6600";

export const sampleCastState = {
  deviceId: sampleDevices[0].id,
  deviceName: "Living Room TV",
  movieId: null,
  episode: 0,
  title: null,
  playing: false,
  positionSecs: 0,
  volume: 0.6,
  mode: null,
};
