// A stand-in for the window shell's page bridge, in its real shape
// (window.__VELMARIN_BRIDGE__: invoke, listen, convertFileSrc), installed before the page's
// scripts run. It answers each command from a per-test table and logs every call.
//
// Table entries: command -> answer, where an answer is {ok: value}, {err: value}, or a list
// of such answers used in turn (the last one repeats). {hold: true} never settles; `delay`
// (ms) settles an answer later; `gate` (a name) settles it when the test calls
// window.__open(name). window.__settled counts the answers settled.
import { readFileSync } from 'node:fs';
import { launchBrowser, serveStatic } from './support/browser.js';

// The version the shell reports: the project's own, read where the build takes it from.
export const appVersion = (() => {
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /^project\(velmarin VERSION (\S+)/m.exec(cmake);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
})();

export function installBridge(table) {
  const calls = [];
  const listeners = new Map();
  const used = new Map();
  window.__calls = calls;
  window.__emit = (event, payload) => {
    for (const handler of listeners.get(event) ?? []) handler({ event, payload });
  };
  window.__listeners = (event) => (listeners.get(event) ?? []).length;
  window.__setAnswer = (command, answer) => {
    table[command] = answer;
    used.delete(command);
  };
  const answerOf = (command) => {
    let a = table[command];
    if (Array.isArray(a)) {
      const n = used.get(command) ?? 0;
      used.set(command, n + 1);
      a = a[Math.min(n, a.length - 1)];
    }
    return a;
  };
  const gates = new Map();
  window.__open = (name) => gates.get(name)?.();
  window.__settled = 0;
  window.__VELMARIN_BRIDGE__ = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
      const a = answerOf(command);
      if (a === undefined) return Promise.reject(`Command ${command} not found`);
      if (a.hold) return new Promise(() => {});
      const settle = () => {
        window.__settled += 1;
        return 'err' in a ? Promise.reject(a.err) : Promise.resolve(a.ok);
      };
      if (a.gate) return new Promise((r) => gates.set(a.gate, r)).then(settle);
      return a.delay ? new Promise((r) => setTimeout(r, a.delay)).then(settle) : settle();
    },
    listen(event, handler) {
      calls.push({ listen: event });
      const list = listeners.get(event) ?? [];
      list.push(handler);
      listeners.set(event, list);
      return Promise.resolve(() => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler)));
    },
    convertFileSrc: (path) => `http://asset.localhost/${encodeURIComponent(path)}`,
  };
}

// Counts the event streams the page opens, by URL.
export function countStreams() {
  const Real = window.EventSource;
  window.__streams = [];
  window.__streamObjects = [];
  window.EventSource = class extends Real {
    constructor(url, init) {
      super(url, init);
      window.__streams.push(String(url));
      window.__streamObjects.push(this);
    }
  };
}

export const movie = (id, fields = {}) => ({
  id,
  title: `Title ${id}`,
  relativePath: `Title ${id}.mkv`,
  path: `/media/Title ${id}.mkv`,
  placeId: 1,
  duration: 3600,
  cover: null,
  childrenJson: null,
  addedAt: 1700000000 + id,
  container: 'mkv',
  videoCodec: 'h264',
  audioCodec: 'aac',
  width: 1920,
  height: 1080,
  playability: null,
  progress: [],
  ...fields,
});

export const idleCast = { deviceId: null, deviceName: null, movieId: null, episode: 0, title: null, playing: false, positionSecs: 0, volume: 1, mode: null };

// A working backend: one place, the given movies, a running server.
export function baseTable(overrides = {}) {
  return {
    list_places: { ok: [{ id: 1, path: '/media', name: 'Media' }] },
    query_movies: { ok: [movie(1), movie(2)] },
    query_movie: { ok: null },
    playability: { ok: 'direct' },
    server_url: { ok: 'http://127.0.0.1:6600/#access=phonecap' },
    server_local_url: { ok: null },
    cast_state: { ok: idleCast },
    discover_devices: { ok: [] },
    app_version: { ok: appVersion },
    get_config: { ok: null },
    is_auto_launch_enabled: { ok: false },
    refresh_library: { ok: { added: [], removed: [], updated: [] } },
    ...overrides,
  };
}

// One browser and one static site for a test file.
export async function desktopSession() {
  const site = await serveStatic();
  const browser = await launchBrowser();
  const own = new Set();
  return {
    site,
    browser,
    // A fresh page; `table` installs the stub bridge (no table: sample mode).
    async open({ table = null, hash = '', clock = false, reducedMotion = false, colorScheme = 'dark', origin = null } = {}) {
      // A fake clock belongs to a whole browser context: a page that moves time gets a
      // context of its own.
      const context = clock ? await launchBrowser() : browser;
      if (clock) own.add(context);
      const page = await context.newPage();
      if (clock) {
        const close = page.close.bind(page);
        page.close = async () => {
          await close();
          own.delete(context);
          await context.close();
        };
      }
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      page.errors = errors;
      await page.emulateMedia({ colorScheme, reducedMotion: reducedMotion ? 'reduce' : 'no-preference' });
      if (clock) await page.clock.install({ time: new Date('2026-07-01T12:00:00Z') });
      await page.addInitScript(countStreams);
      if (table) await page.addInitScript(installBridge, table);
      await page.goto(`${origin ?? site.url}/index.html${hash}`);
      // From here on the page's timers run only when the test moves the clock. The clock
      // flows until then, so a loaded machine may need a later stop (under a second).
      if (clock) {
        for (const margin of [300, 600, 900]) {
          try {
            await page.clock.pauseAt((await page.evaluate(() => Date.now())) + margin);
            break;
          } catch (err) {
            if (margin === 900 || !/past/.test(err.message)) throw err;
          }
        }
      }
      return page;
    },
    async close() {
      // Contexts of pages that a failed test left open would keep the process alive.
      for (const context of own) await context.close();
      await browser.close();
      await site.close();
    },
  };
}

export const calls = (page) => page.evaluate(() => window.__calls);
export const commandCalls = async (page, command) => (await calls(page)).filter((c) => c.command === command);
