// The phone page on household journeys, in Chromium against the real LAN server: a big
// library over a slow link, a second title's link opened in the tab that plays the first,
// and the remote following a cast that another client started.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { launchPhoneBrowser, makeClip, newPhone, pausingRelay, phoneSkipReason, startTestd, tempDir } from './phone-support.js';

const skip = phoneSkipReason();
const opts = { skip: skip ?? false, timeout: 240000 };

let browser;
before(async () => {
  if (!skip) browser = await launchPhoneBrowser();
});
after(async () => {
  await browser?.close();
});

const linkOf = (server, route) => `${server.url}/#access=${server.control}${route ? `&route=${encodeURIComponent(route)}` : ''}`;
const offlineHeading = "Can't reach this computer — is Velmarin running?";

// A fresh phone's page and the script errors it raises; `prepare` may set up the phone's
// context first. The context is closed whatever happens.
async function onPhone(body, prepare) {
  const context = await newPhone(browser);
  try {
    if (prepare) await prepare(context);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await body(page, errors);
  } finally {
    await context.close();
  }
}

// A 3G-like link: Chromium's own throttling, 1.5 Mbit/s each way and 300 ms of latency.
async function throttle(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const bytesPerSecond = 1.5e6 / 8;
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 300, downloadThroughput: bytesPerSecond, uploadThroughput: bytesPerSecond,
  });
}

test('10,000 titles reach the grid over a 3G-like link; a film in a folder of its own shows as a film', opts, async () => {
  // Half of the library flat, half laid out one folder per film as library managers name
  // it. The scan goes by names only, so empty files do.
  const library = tempDir('velmarin-phone-big-');
  const count = 10000;
  for (let i = 0; i < count; i++) {
    const name = `Film ${String(i).padStart(5, '0')} (${1950 + (i % 70)})`;
    if (i % 2 === 0) writeFileSync(join(library, `${name}.mp4`), '');
    else {
      mkdirSync(join(library, name));
      writeFileSync(join(library, name, `${name} 1080p BluRay.mp4`), '');
    }
  }
  const server = await startTestd([library]);
  try {
    assert.equal(server.added, count);
    await onPhone(async (page, errors) => {
      await throttle(page);
      const started = Date.now();
      await page.goto(linkOf(server));
      await page.waitForFunction((n) => document.querySelectorAll('.grid .tile').length === n, count, { timeout: 120000, polling: 500 });
      console.log(`# 10,000 titles on the grid ${((Date.now() - started) / 1000).toFixed(1)} s after the link opened`);
      assert.equal(await page.getByText(offlineHeading).count(), 0);
      assert.equal(await page.locator('.grid .badge').count(), 0, 'no episode badge');
      assert.equal(await page.getByText('S1 · SERIES').count(), 0, 'no series line');
      await page.getByRole('button', { name: 'Series', exact: true }).click();
      await page.getByText('No series yet.').waitFor();
      assert.deepEqual(errors, []);
    });
  } finally {
    await server.stop();
    rmSync(library, { recursive: true, force: true });
  }
});

// ---- Two clips that play as they are, for the journeys below. ----

let server;
let library;
const titleA = 'Harbour Lights';
const titleB = 'Night Train';

async function clipsServer() {
  if (server) return server;
  library = tempDir('velmarin-phone-journeys-');
  makeClip(join(library, `${titleA}.mp4`), 'direct', 30);
  makeClip(join(library, `${titleB}.mp4`), 'direct', 30);
  server = await startTestd([library]);
  return server;
}
after(async () => {
  await server?.stop();
  if (library) rmSync(library, { recursive: true, force: true });
});

async function ids(page) {
  const list = await page.evaluate(() => fetch('/api/movies').then((r) => r.json()));
  return { a: list.find((m) => m.title === titleA).id, b: list.find((m) => m.title === titleB).id };
}
const savedPosition = (page, id) => page.evaluate((movieId) => fetch(`/api/movie/${movieId}`)
  .then((r) => r.json()).then((m) => m.progress.find((p) => p.episode === 0)?.positionSecs ?? null), id);
const clock = (x) => `${String(Math.floor(x / 60)).padStart(2, '0')}:${String(Math.floor(x % 60)).padStart(2, '0')}`;
const playing = (page, seconds) => page.waitForFunction((s) => {
  const v = document.querySelector('video');
  return v && !v.paused && v.currentTime > s;
}, seconds, { timeout: 30000 });

test('same tab: a link to title B while A plays opens B, and each title keeps its own position', opts, async () => {
  const s = await clipsServer();
  await onPhone(async (page, errors) => {
    await page.goto(linkOf(s));
    await page.locator('.grid .tile').first().waitFor();
    const { a, b } = await ids(page);
    const posts = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/progress')) posts.push(JSON.parse(r.postData()));
    });

    await page.goto(linkOf(s, `/movie/${a}`));
    await page.getByRole('heading', { name: titleA }).waitFor();
    await page.getByRole('button', { name: /^Play$/ }).click();
    await playing(page, 3);
    assert.match(await page.locator('video').getAttribute('src'), /Harbour%20Lights\.mp4$/);

    // The second link, opened in the same tab: only the fragment changes.
    await page.goto(linkOf(s, `/movie/${b}`));
    await page.getByRole('heading', { name: titleB }).waitFor();
    assert.equal(await page.getByRole('heading', { name: titleA }).count(), 0, "A's heading is gone");
    assert.equal(await page.locator('video').count(), 0, "A's video is gone");
    // A's last position went to A, and nothing to B.
    const lastA = posts.filter((p) => p.movieId === a).at(-1);
    assert.ok(lastA && lastA.positionSecs >= 3, JSON.stringify(posts));
    await page.waitForFunction(async ([id, x]) => {
      const m = await fetch(`/api/movie/${id}`).then((r) => r.json());
      return m.progress.some((p) => p.episode === 0 && p.positionSecs === x);
    }, [a, lastA.positionSecs]);
    assert.equal(await savedPosition(page, b), null, 'no position on B');
    assert.deepEqual(posts.filter((p) => p.movieId === b), []);

    // B plays its own file; back to A (history) keeps B's position on B and A's on A.
    await page.getByRole('button', { name: /^Play$/ }).click();
    await playing(page, 2);
    assert.match(await page.locator('video').getAttribute('src'), /Night%20Train\.mp4$/);
    await page.goBack();
    await page.getByRole('heading', { name: titleA }).waitFor();
    assert.equal(await page.locator('video').count(), 0);
    const lastB = posts.filter((p) => p.movieId === b).at(-1);
    assert.ok(lastB && lastB.positionSecs >= 2, JSON.stringify(posts));
    await page.waitForFunction(async ([id, x]) => {
      const m = await fetch(`/api/movie/${id}`).then((r) => r.json());
      return m.progress.some((p) => p.episode === 0 && p.positionSecs === x);
    }, [b, lastB.positionSecs]);
    assert.equal(await savedPosition(page, a), lastA.positionSecs, "B's player never wrote to A");
    // A's view is A's: it offers to resume where A stopped.
    await page.getByRole('button', { name: `Resume ${clock(lastA.positionSecs)}` }).waitFor();
    // Forward again: B's view, resuming B.
    await page.goForward();
    await page.getByRole('heading', { name: titleB }).waitFor();
    await page.getByRole('button', { name: `Resume ${clock(lastB.positionSecs)}` }).waitFor();
    assert.deepEqual(errors, []);
  });
});

test('a list request that a newer one superseded is aborted, and its time running out shows no offline screen', opts, async () => {
  const s = await clipsServer();
  await onPhone(async (page, errors) => {
    await page.goto(linkOf(s));
    await page.locator('.grid .tile').nth(1).waitFor();
    // The search for "Night" never answers; clearing the search asks for the whole list.
    let held = 0;
    await page.route((url) => url.pathname === '/api/movies' && url.searchParams.get('search') === 'Night', () => { held += 1; });
    const failed = [];
    page.on('requestfailed', (r) => failed.push(new URL(r.url()).search));
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.getByRole('button', { name: 'Search titles' }).click();
    await page.getByPlaceholder('Search titles…').fill('Night');
    await page.clock.runFor(220);
    for (let i = 0; i < 250 && held === 0; i++) await page.waitForTimeout(20);
    assert.equal(held, 1);
    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.clock.runFor(220);
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 2);
    for (let i = 0; i < 250 && failed.length === 0; i++) await page.waitForTimeout(20);
    assert.deepEqual(failed, ['?search=Night'], 'the older request is aborted');
    await page.clock.runFor(9000);
    await page.waitForTimeout(200);
    assert.equal(await page.getByText(offlineHeading).count(), 0);
    assert.equal(await page.locator('.grid .tile').count(), 2);
    assert.deepEqual(errors, []);
  });
});

test('after "Try again" the titles show while the cast state is still on its way, with no empty library between', opts, async () => {
  const s = await clipsServer();
  await onPhone(async (page, errors) => {
    await page.goto(linkOf(s));
    await page.locator('.grid .tile').nth(1).waitFor();
    const refuseList = (route) => route.abort();
    const listUrl = (url) => url.pathname === '/api/movies' && !url.search;
    await page.route(listUrl, refuseList);
    await page.reload();
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/cast/state', async (route) => { await held; await route.continue(); });
    await page.evaluate(() => {
      window.__sawEmpty = false;
      new MutationObserver(() => {
        if (document.body.innerText.includes('No titles in Velmarin.')) window.__sawEmpty = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // The list is refused up to the tap: the page also asks again by itself when its event
    // stream brings something, which must not take the tap's place here.
    await page.unroute(listUrl, refuseList);
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 2);
    release();
    assert.equal(await page.evaluate(() => window.__sawEmpty), false);
    assert.deepEqual(errors, []);
  });
});

// The page's event stream, fed by the test: the stream stays open, and what the server
// would send for a cast started by another client arrives when the test pushes it. The
// moment of each push is noted in the page's clock.
const heldEventStream = `(() => {
  const realFetch = window.fetch.bind(window);
  const streams = [];
  window.__events = {
    push(text) {
      const s = streams.at(-1);
      s.pushedAt = performance.now();
      s.controller.enqueue(new TextEncoder().encode(text));
    },
    get count() { return streams.length; },
  };
  window.fetch = (input, init) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    if (url.pathname !== '/api/sse') return realFetch(input, init);
    const s = {};
    const body = new ReadableStream({ start: (c) => { s.controller = c; } });
    streams.push(s);
    init?.signal?.addEventListener('abort', () => { try { s.controller.error(new DOMException('aborted', 'AbortError')); } catch {} });
    return Promise.resolve(new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } }));
  };
})();`;

// Resolves, in the page, to the milliseconds from the last push to the moment the page
// shows every one of `texts`.
const shownAfterPush = (page, texts) => page.evaluate((wanted) => new Promise((done) => {
  const check = () => {
    const text = document.body.innerText;
    if (!wanted.every((t) => text.includes(t))) return false;
    done(performance.now() - window.__pushedAt);
    return true;
  };
  if (check()) return;
  const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
}), texts);

test('the remote shows a cast started by another client within a second, and the offline state without the computer', opts, async () => {
  const s = await clipsServer();
  await onPhone(async (page, errors) => {
    await page.goto(linkOf(s, '/remote'));
    await page.getByText('Nothing is casting yet').waitFor();
    await page.waitForFunction(() => window.__events.count > 0);
    const { a } = await ids(page);

    const cast = {
      type: 'cast', deviceId: 'dlna:http://10.0.0.5:8200/desc.xml', deviceName: 'Living Room TV', movieId: a, episode: 0,
      title: 'Harbour Lights', playing: true, positionSecs: 12, volume: 1, mode: 'direct',
    };
    const shown = shownAfterPush(page, ['Casting · Living Room TV', titleA]);
    await page.evaluate((text) => { window.__events.push(text); window.__pushedAt = performance.now(); }, `data: ${JSON.stringify(cast)}\n\n`);
    const ms = await shown;
    assert.ok(ms < 1000, `shown ${ms} ms after the event`);
    await page.getByRole('heading', { name: titleA }).waitFor();

    // The cast ends on the TV, then another starts: the remote follows both.
    await page.evaluate((text) => window.__events.push(text), `data: ${JSON.stringify({ ...cast, movieId: null, title: null, playing: false })}\n\n`);
    await page.getByText('Ready to cast').waitFor();
    const again = shownAfterPush(page, ['Casting · Living Room TV', 'Evening News']);
    await page.evaluate((text) => { window.__events.push(text); window.__pushedAt = performance.now(); },
      `data: ${JSON.stringify({ ...cast, title: 'Evening News' })}\n\n`);
    assert.ok((await again) < 1000);

    // The computer gone: a tap finds nobody, and the remote says so instead of blaming the TV.
    await page.route('**/api/cast/**', (route) => route.abort('connectionrefused'));
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('heading', { name: offlineHeading }).waitFor();
    assert.equal(await page.getByText("didn't answer").count(), 0);
    await page.unroute('**/api/cast/**');
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByText('Nothing is casting yet').waitFor();
    assert.deepEqual(errors, []);
  }, (context) => context.addInitScript(heldEventStream));
});

test('a list caught by a 10 s stall of the link comes back by itself once the link does, without a tap', opts, async () => {
  const s = await clipsServer();
  const relay = await pausingRelay(s.port);
  try {
    await onPhone(async (page, errors) => {
      await page.goto(`${relay.url}/#access=${s.control}`);
      await page.locator('.grid .tile').nth(1).waitFor();
      relay.pause();
      const stalled = Date.now();
      await page.getByRole('button', { name: 'Search titles' }).click();
      await page.getByPlaceholder('Search titles…').fill('Night');
      // The list's time runs out during the stall; the event stream stays open through it.
      await page.getByRole('heading', { name: offlineHeading }).waitFor({ timeout: 30000 });
      await page.waitForTimeout(Math.max(0, stalled + 10000 - Date.now()));
      relay.resume();
      const back = Date.now();
      await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1, null, { timeout: 8000, polling: 100 });
      console.log(`# the grid is back ${((Date.now() - back) / 1000).toFixed(1)} s after the link`);
      assert.equal(await page.getByText(offlineHeading).count(), 0);
      assert.match(await page.locator('.grid .tile').first().textContent(), /Night Train/);
      assert.deepEqual(errors, []);
    });
  } finally {
    await relay.close();
  }
});

// Headless tabs are never hidden by the browser: the page is told so as a background tab is.
const hideableTab = `(() => {
  let hidden = false;
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
  window.__setHidden = (value) => {
    hidden = value;
    document.dispatchEvent(new Event('visibilitychange'));
  };
})();`;

// The browser allows six connections to one computer, and every scan of the code opens a tab.
test('seven tabs, six of them hidden: the seventh shows the grid and opens a title; a hidden tab shown again catches up', opts, async () => {
  await clipsServer();
  const own = await startTestd([library]);
  const context = await newPhone(browser);
  try {
    await context.addInitScript(hideableTab);
    const errors = [];
    const tab = async () => {
      const page = await context.newPage();
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(linkOf(own));
      await page.locator('.grid .tile').nth(1).waitFor({ timeout: 15000 });
      return page;
    };
    const hidden = [];
    for (let i = 0; i < 6; i++) {
      const page = await tab();
      await page.evaluate(() => window.__setHidden(true));
      hidden.push(page);
    }
    const seventh = await tab();
    const tile = (page, name) => page.locator('.grid .tile-title').getByText(name, { exact: true });
    await tile(seventh, titleA).click();
    await seventh.getByRole('heading', { name: titleA }).waitFor({ timeout: 15000 });
    await seventh.goBack();
    await seventh.locator('.grid .tile').nth(1).waitFor();

    // A change announced while the first tab is hidden reaches the visible one only.
    const renamed = `${titleA} Redux`;
    const sql = spawnSync('sqlite3', ['-cmd', '.timeout 5000', join(own.dataDir, 'library.db'),
      `UPDATE movie SET title = '${renamed}' WHERE title = '${titleA}'`], { encoding: 'utf8' });
    assert.equal(sql.status, 0, sql.stderr);
    own.signal('SIGUSR1');
    await tile(seventh, renamed).waitFor({ timeout: 10000 });
    const first = hidden[0];
    assert.equal(await tile(first, renamed).count(), 0, 'a hidden tab has no stream');
    assert.equal(await tile(first, titleA).count(), 1);
    await first.evaluate(() => window.__setHidden(false));
    await tile(first, renamed).waitFor({ timeout: 10000 });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await own.stop();
  }
});
