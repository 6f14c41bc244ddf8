// The phone page in Chromium emulating a phone, against the real LAN server over a
// library of clips made by ffmpeg: access from the link, routes, search, playback on the
// phone (file, native HLS and hls.js), reconnects, the event stream, the offline screen,
// and the cast remote (its routes answered through page.route).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  launchPhoneBrowser, makeClip, newPhone, phoneSkipReason, startTestd, tempDir, withoutMediaSource, withoutNativeHls,
} from './phone-support.js';
import { overflowsSideways, placement, smallTapTargets, textContrast } from './support/layout.js';

const skip = phoneSkipReason();
const opts = { skip: skip ?? false, timeout: 90000 };

let server;
let browser;
let library;
const titles = { direct: 'Harbour Lights', remux: 'Night Train', transcode: 'Glacier <b>Bold & co' };

before(async () => {
  if (skip) return;
  library = tempDir('velmarin-phone-lib-');
  makeClip(join(library, `${titles.direct}.mp4`), 'direct', 6);
  makeClip(join(library, `${titles.remux}.mkv`), 'remux', 40);
  makeClip(join(library, `${titles.transcode}.mkv`), 'transcode', 3);
  mkdirSync(join(library, 'Coast Walk'));
  makeClip(join(library, 'Coast Walk', 'Coast Walk E01.mp4'), 'direct', 2);
  makeClip(join(library, 'Coast Walk', 'Coast Walk E02.mp4'), 'direct', 2);
  server = await startTestd([library]);
  assert.equal(server.added, 4);
  browser = await launchPhoneBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (library) rmSync(library, { recursive: true, force: true });
});

const offlineHeading = "Can't reach this computer — is Velmarin running?";
const refusedHeading = 'This link no longer works';
const refusedLine = 'Scan the code in Velmarin on your computer to let this phone back in.';
const link = (route) => `${server.url}/#access=${server.control}${route ? `&route=${encodeURIComponent(route)}` : ''}`;
const tile = (page, title) => page.locator('.grid .tile', { hasText: title });

// A phone that has opened the link once (so it holds the access cookie).
async function pairedPhone(options = {}) {
  const context = await newPhone(browser, options);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(link());
  await tile(page, titles.direct).waitFor();
  return { context, page, errors };
}

async function movieId(page, title) {
  const list = await page.evaluate(() => fetch('/api/movies').then((r) => r.json()));
  return list.find((m) => m.title === title).id;
}

test('the link trades its capability for the cookie and leaves the address bar', opts, async () => {
  const context = await newPhone(browser);
  const page = await context.newPage();
  const access = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/access')) access.push(r.headers().authorization); });
  try {
    await page.goto(link('/movie/012'));
    await tile(page, titles.direct).waitFor();
    assert.equal(new URL(page.url()).hash, '#/library', 'a route with a leading zero opens the library');
    assert.ok(!page.url().includes(server.control));
    assert.deepEqual(access, [`Bearer ${server.control}`]);
    // The capability is nowhere the page keeps it.
    assert.equal(await page.evaluate(() => JSON.stringify(history.state) + JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + document.cookie), '{"velmarin":true,"depth":0}{}{}');

    // A later visit of the same phone works from the cookie alone, on every fragment.
    const fragments = [
      ['', 'library'], ['#/movie/0', 'library'], ['#/movie/abc', 'library'], ['#/settings', 'library'],
      ['#/remote', 'remote'],
    ];
    for (const [fragment, view] of fragments) {
      await page.goto(`${server.url}/${fragment}`);
      await page.reload();
      const shown = view === 'library' ? tile(page, titles.direct) : page.getByText('Nothing is casting yet');
      await shown.waitFor();
    }
    assert.equal(access.length, 1, 'no second exchange without a capability');

    // With no in-page history the back button replaces the entry instead of leaving the page.
    await page.getByRole('button', { name: 'Back to library' }).click();
    await tile(page, titles.direct).waitFor();
    assert.equal(new URL(page.url()).hash, '#/library');

    // A title from the grid; back returns to the grid through the browser history.
    await tile(page, titles.remux).click();
    await page.getByRole('heading', { name: titles.remux }).waitFor();
    await page.getByRole('button', { name: 'Library' }).click();
    await tile(page, titles.remux).waitFor();
  } finally {
    await context.close();
  }
});

test('a capability of 42 characters is ignored, and the offline screen retries', opts, async () => {
  const context = await newPhone(browser);
  const page = await context.newPage();
  let exchanges = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/access')) exchanges += 1; });
  try {
    const short = server.control.slice(0, 42);
    await page.goto(`${server.url}/#access=${short}`);
    // Without a cookie the server refuses the phone: the computer is reachable, and the
    // screen says so and how to get back in, with nothing to tap that cannot help.
    await page.getByRole('heading', { name: refusedHeading }).waitFor();
    await page.getByText(refusedLine).waitFor();
    assert.equal(await page.getByText(offlineHeading).count(), 0, 'not the offline heading');
    assert.equal(await page.getByRole('button').count(), 0, 'no button that asks again with the same cookie');
    assert.equal(exchanges, 0);
    assert.equal(new URL(page.url()).hash, `#access=${short}`, 'the fragment stays');

    // The real link, then the server unreachable: offline, and "Try again" recovers.
    await page.goto('about:blank');
    await page.goto(link());
    await tile(page, titles.direct).waitFor();
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/movies**', (route) => route.abort());
    await page.reload();
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    await page.getByText('Open Velmarin on your computer and stay on the same Wi-Fi, then try again.').waitFor();
    await page.unroute('**/api/movies**');
    await page.route((url) => url.pathname === '/api/movies' && url.search === '?limit=1', async (route) => {
      await held;
      await route.continue();
    });
    await page.getByRole('button', { name: 'Try again' }).click();
    const busy = page.getByRole('button', { name: 'Reconnecting…' });
    await busy.waitFor();
    assert.ok(await busy.isDisabled());
    release();
    await tile(page, titles.direct).waitFor();
  } finally {
    await context.close();
  }
});

// The app restarted on the same port: its new capabilities refuse the old cookie.
test('after the app restarts the refused phone stops retrying, and the new link in the same tab lets it back in', opts, async () => {
  const first = await startTestd([library]);
  let second = null;
  const context = await newPhone(browser);
  const page = await context.newPage();
  const asked = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/')) asked.push(`${r.method()} ${url.pathname}${url.search}`);
  });
  const count = (from, request) => asked.slice(from).filter((a) => a === request).length;
  // Page time moves only in steps, with real time between them for the requests.
  const pass = async (ms) => {
    for (let t = 0; t < ms; t += 500) {
      await page.clock.runFor(500);
      await page.waitForTimeout(50);
    }
  };
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.goto(`${first.url}/#access=${first.control}`);
    await tile(page, titles.direct).waitFor();
    await page.evaluate(() => { window.samePage = true; });
    await first.stop();
    second = await startTestd([library], { port: first.port });

    // In 20 s: the stream's restart meets the refusal, and nothing is asked after that.
    const before = asked.length;
    await pass(20000);
    await page.getByText(refusedLine).waitFor();
    assert.ok(count(before, 'GET /api/sse') <= 2, JSON.stringify(asked.slice(before)));
    assert.ok(count(before, 'GET /api/cast/state') <= 1, JSON.stringify(asked.slice(before)));
    assert.ok(count(before, 'GET /api/movies') <= 1, JSON.stringify(asked.slice(before)));
    const settled = asked.length;
    await pass(10000);
    assert.deepEqual(asked.slice(settled), [], 'no retry loop');

    // Waking up and coming online each ask once, and stay refused.
    const tries = [
      ['visibilitychange', () => page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))],
      ['online', () => page.evaluate(() => window.dispatchEvent(new Event('online')))],
    ];
    for (const [what, run] of tries) {
      const from = asked.length;
      await run();
      for (let i = 0; i < 200 && asked.length === from; i++) await page.waitForTimeout(20);
      await pass(2000);
      assert.deepEqual(asked.slice(from), ['GET /api/movies?limit=1'], what);
      await page.getByRole('heading', { name: refusedHeading }).waitFor();
      await page.getByText(refusedLine).waitFor();
      assert.equal(await page.getByText(offlineHeading).count(), 0, what);
    }

    // The new code opened in the same tab changes only the fragment: no reload.
    const from = asked.length;
    await page.goto(`${second.url}/#access=${second.control}`);
    await tile(page, titles.direct).waitFor();
    assert.equal(await page.evaluate(() => window.samePage), true, 'the same page, not a reload');
    assert.equal(new URL(page.url()).hash, '#/library');
    assert.ok(!page.url().includes(second.control));
    assert.deepEqual(asked.slice(from, from + 2), ['POST /api/access', 'GET /api/movies?limit=1']);
    await pass(1000);
    for (let i = 0; i < 100 && !asked.slice(from).includes('GET /api/sse'); i++) await page.waitForTimeout(20);
    assert.ok(asked.slice(from).includes('GET /api/sse'), 'the event stream is open again');
    assert.equal(await page.getByText(refusedLine).count(), 0);
    assert.equal(await page.getByText(offlineHeading).count(), 0);
  } finally {
    await context.close();
    await first.stop();
    await second?.stop();
  }
});

test('search waits for the typing to stop, drops slow older answers and treats spaces as no search', opts, async () => {
  const { context, page, errors } = await pairedPhone();
  try {
    const searches = [];
    let releaseSlow;
    const slow = new Promise((r) => { releaseSlow = r; });
    await page.route('**/api/movies*', async (route) => {
      const url = new URL(route.request().url());
      if (url.searchParams.get('limit')) return route.continue();
      searches.push(url.searchParams.has('search') ? url.searchParams.get('search') : null);
      if (url.searchParams.get('search') === 'Gl') await slow;
      return route.continue();
    });
    // Page time moves only when the test moves it; the page's list requests are counted
    // as it makes them.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.evaluate(() => {
      const fetch = window.fetch;
      window.__listed = 0;
      window.fetch = (url, init) => {
        if (/^\/api\/movies(\?search=|$)/.test(String(url))) window.__listed += 1;
        return fetch(url, init);
      };
    });
    const listed = () => page.evaluate(() => window.__listed);
    const field = page.getByPlaceholder('Search titles…');
    await page.getByRole('button', { name: 'Search titles' }).click();
    await field.press('G');
    await page.clock.runFor(200);
    await field.press('l');
    await page.clock.runFor(219);
    assert.equal(await listed(), 0, 'each letter starts the wait again');
    await page.clock.runFor(1);
    assert.equal(await listed(), 1, 'one request 220 ms after the last letter');
    for (let i = 0; i < 250 && searches.length === 0; i++) await page.waitForTimeout(20);
    assert.deepEqual(searches, ['Gl'], 'two letters: one request');

    // A newer search answers first; the older answer must not replace it.
    await field.fill('Night');
    await page.clock.runFor(220);
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    await tile(page, titles.remux).waitFor();
    releaseSlow();
    await page.waitForTimeout(400);
    assert.deepEqual(await page.locator('.grid .tile-title').allTextContents(), [titles.remux]);

    await field.fill('zzz');
    await page.clock.runFor(220);
    await page.getByText('No matches for “zzz”.').waitFor();
    await field.fill('   ');
    await page.clock.runFor(220);
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 4);
    assert.equal(searches.at(-1), null, 'spaces only ask for the whole library');

    // Titles are text, never markup.
    await field.fill('Glacier');
    await page.clock.runFor(220);
    await tile(page, titles.transcode).waitFor();
    assert.equal(await page.locator('.grid b').count(), 0);
    assert.equal(await tile(page, titles.transcode).locator('.tile-title').textContent(), titles.transcode);

    // The series tab keeps the folder of episodes.
    await page.getByRole('button', { name: 'Search titles' }).click();
    await page.getByRole('button', { name: 'Series', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    assert.match(await tile(page, 'Coast Walk').textContent(), /2 eps.*S1 · SERIES/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a reload after waking up or coming back online keeps the search', opts, async () => {
  const context = await newPhone(browser);
  const page = await context.newPage();
  const lists = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/api/movies' && !url.searchParams.has('limit')) lists.push(url.searchParams.get('search'));
  });
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.goto(link());
    await tile(page, titles.direct).waitFor();
    await page.getByRole('button', { name: 'Search titles' }).click();
    await page.getByPlaceholder('Search titles…').fill('harbour');
    await page.clock.runFor(220);
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    for (const [target, event] of [['document', 'visibilitychange'], ['window', 'online']]) {
      const from = lists.length;
      // The reload asks for the list, then for the cast state, then shows the list.
      const settled = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/cast/state');
      await page.evaluate(([t, e]) => (t === 'window' ? window : document).dispatchEvent(new Event(e)), [target, event]);
      await settled;
      await page.waitForTimeout(100);
      assert.deepEqual(lists.slice(from), ['harbour'], event);
      assert.deepEqual(await page.locator('.grid .tile-title').allTextContents(), [titles.direct], event);
      assert.equal(await page.getByPlaceholder('Search titles…').inputValue(), 'harbour');
    }
  } finally {
    await context.close();
  }
});

test('a lost network shows the offline screen within the time limit, and the page recovers', opts, async () => {
  const { context, page, errors } = await pairedPhone();
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    // Packets dropped with the interface up: requests go out and nothing ever answers.
    let lost = true;
    let unanswered = 0;
    await page.route('**/api/**', (route) => {
      if (!lost) return route.continue();
      unanswered += 1;
    });
    await page.getByRole('button', { name: 'Search titles' }).click();
    await page.getByPlaceholder('Search titles…').fill('Night');
    await page.clock.runFor(220);
    for (let i = 0; i < 250 && unanswered === 0; i++) await page.waitForTimeout(20);
    assert.equal(unanswered, 1, 'the search was sent');
    await page.clock.runFor(7000);
    await page.waitForTimeout(100);
    assert.equal(await page.getByText(offlineHeading).count(), 0, 'a slow answer is waited for');
    await page.clock.runFor(1000);
    await page.getByRole('heading', { name: offlineHeading }).waitFor();

    // The network is back: "Try again" brings the search's list.
    lost = false;
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    await tile(page, titles.remux).waitFor();

    // The browser saying it is offline is enough, before any request fails; coming back
    // online reloads.
    await context.setOffline(true);
    await page.getByRole('heading', { name: offlineHeading }).waitFor();
    await context.setOffline(false);
    await tile(page, titles.remux).waitFor();
    assert.equal(await page.getByText(offlineHeading).count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Local playback cases. Chromium reports native HLS and has Media Source Extensions (it
// must get hls.js); an iPhone has native HLS only; many Android browsers have no native HLS.
const playCases = [
  { kind: 'direct', browser: 'Chromium', nativeHls: false },
  { kind: 'remux', browser: 'Chromium', nativeHls: false },
  { kind: 'remux', browser: 'no Media Source', nativeHls: true, init: withoutMediaSource },
  { kind: 'transcode', browser: 'no native HLS', nativeHls: false, init: withoutNativeHls },
];

for (const c of playCases) {
  test(`play here: ${c.kind} in ${c.browser}`, { ...opts, timeout: 150000 }, async () => {
    const context = await newPhone(browser);
    if (c.init) await context.addInitScript(c.init);
    const page = await context.newPage();
    try {
      await page.goto(link());
      await tile(page, titles[c.kind]).waitFor();
      const id = await movieId(page, titles[c.kind]);
      const resumeAt = c.kind === 'remux' ? 12 : 0;
      const saved = await page.evaluate(([movieId, positionSecs]) => fetch('/api/progress', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ movieId, positionSecs }),
      }).then((r) => r.status), [id, resumeAt]);
      assert.equal(saved, 204);

      const posted = [];
      const streams = [];
      const hlsChunks = [];
      page.on('request', (r) => {
        const url = new URL(r.url());
        if (url.pathname === '/api/progress') posted.push(JSON.parse(r.postData()));
        if (url.pathname === '/api/stream') streams.push(JSON.parse(r.postData()));
        if (/^\/assets\/hls-/.test(url.pathname)) hlsChunks.push(url.search);
      });
      // A running ffmpeg's playlist has no end tag yet: hls.js would start at its live edge.
      // (Chromium's own HLS does not play such a playlist at all, so it gets the finished one.)
      if (!c.nativeHls) {
        await page.route('**/stream/*/master.m3u8', async (route) => {
          const res = await route.fetch();
          await route.fulfill({ response: res, body: (await res.text()).replace('#EXT-X-ENDLIST', '') });
        });
      } else {
        // Hold the answer until ffmpeg has finished it (slower on a loaded machine).
        await page.route('**/stream/*/master.m3u8', async (route) => {
          for (const end = Date.now() + 60000; ;) {
            const res = await route.fetch();
            const body = await res.text();
            if (res.status() !== 200 || body.includes('#EXT-X-ENDLIST') || Date.now() > end) return route.fulfill({ response: res, body });
            await new Promise((r) => setTimeout(r, 100));
          }
        });
      }
      // The first fetch of hls.js fails: the retry must not be served from the failed entry.
      let failedChunk = false;
      await page.route('**/assets/hls-*.js*', (route) => {
        if (failedChunk) return route.continue();
        failedChunk = true;
        return route.abort();
      });

      // The stream's answer waits until "Preparing…" has been seen (a reused session answers at once).
      let answerStream;
      const streamHeld = new Promise((r) => { answerStream = r; });
      await page.route('**/api/stream', async (route) => { await streamHeld; await route.continue(); });

      await tile(page, titles[c.kind]).click();
      const play = page.locator('.button.play');
      await play.filter({ hasText: resumeAt ? 'Resume 00:12' : /^Play$/ }).waitFor();
      await play.click();
      if (c.kind !== 'direct') {
        await page.getByText('Preparing this file… the first play takes a few seconds.').waitFor();
        await play.filter({ hasText: 'Preparing…' }).waitFor();
        answerStream();
      }
      const video = page.locator('video');
      // A stream first waits for its session (and native HLS for the held playlist): on a
      // loaded machine that takes long. A timeout says where the element stood.
      await page.waitForFunction(() => { const v = document.querySelector('video'); return v && v.currentTime > 1.2 && !v.paused; }, null, { timeout: c.kind === 'direct' ? 60000 : 120000 })
        .catch(async (e) => {
          const state = await video.evaluate((v) => ({
            currentTime: v.currentTime, paused: v.paused, readyState: v.readyState, networkState: v.networkState,
            error: v.error && v.error.code, src: v.currentSrc,
            buffered: Array.from({ length: v.buffered.length }, (_, i) => [v.buffered.start(i), v.buffered.end(i)]),
          })).catch(() => null);
          throw new Error(`${e.message}; video: ${JSON.stringify(state)}; requests: ${JSON.stringify({ streams, hlsChunks })}`);
        });
      const src = await video.evaluate((v) => v.currentSrc);
      if (c.kind === 'direct') {
        assert.match(new URL(src).pathname, /^\/media\/.*Harbour%20Lights\.mp4$/);
      } else {
        assert.deepEqual(streams, [{ movieId: id, t: resumeAt, episode: 0 }]);
        if (c.nativeHls) assert.match(new URL(src).pathname, /^\/stream\/[^/]+\/master\.m3u8$/);
        else assert.equal(src.startsWith('blob:'), true, 'hls.js feeds the element');
        // The stream begins at the resume point; the player starts at its beginning.
        assert.ok(await video.evaluate((v) => v.currentTime) < 5, 'starts near 0, not at the live edge');
        assert.deepEqual(hlsChunks, c.nativeHls ? [] : ['', '?retry=1']);
      }
      if (c.kind === 'direct') {
        assert.equal(await page.evaluate(() => document.fullscreenElement?.tagName), 'VIDEO', 'a file plays full screen');
        await page.evaluate(() => document.exitFullscreen());
      } else {
        assert.equal(await page.evaluate(() => document.fullscreenElement), null, 'a stream plays inline');
      }
      // The play button while the title plays here resumes it; it never restarts the stream.
      await video.evaluate((v) => { v.dataset.first = 'yes'; v.pause(); });
      const started = streams.length;
      await play.click();
      await page.waitForFunction(() => { const v = document.querySelector('video'); return v?.dataset.first === 'yes' && !v.paused; });
      assert.equal(streams.length, started, 'no new stream');
      const shown = await video.evaluate((v) => v.currentTime);
      await page.getByRole('button', { name: 'Library' }).click();
      await tile(page, titles[c.kind]).waitFor();
      await page.waitForTimeout(300);
      assert.ok(posted.length >= 2, JSON.stringify(posted));
      for (const p of posted) {
        assert.equal(p.movieId, id);
        assert.ok(p.positionSecs >= resumeAt && p.positionSecs < resumeAt + 40, JSON.stringify(posted));
      }
      // The last position is the stream's start plus the player's time.
      assert.ok(Math.abs(posted.at(-1).positionSecs - (resumeAt + shown)) < 2, JSON.stringify({ posted, shown }));
      const stored = await page.evaluate((movieId) => fetch(`/api/movie/${movieId}`).then((r) => r.json()), id);
      assert.ok(Math.abs(stored.progress[0].positionSecs - posted.at(-1).positionSecs) < 1e-6);
    } finally {
      await context.close();
    }
  });
}

test('two fatal stream errors in one play end with the restart notice', opts, async () => {
  const context = await newPhone(browser);
  await context.addInitScript(withoutNativeHls);
  const page = await context.newPage();
  try {
    await page.goto(link());
    await tile(page, titles.remux).click();
    const play = page.locator('.button.play');
    await play.filter({ hasText: /^(Play|Resume)/ }).waitFor();
    const streams = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/stream')) streams.push(r.postData()); });
    await page.route('**/stream/*/*.m4s', (route) => route.abort());
    // hls.js retries a segment for about half a minute before it gives up: run its timers fast.
    await page.clock.install();
    await play.click();
    const notice = page.getByText('That stream stopped. Tap to restart.');
    for (let i = 0; i < 60 && !(await notice.isVisible()); i++) {
      await page.clock.runFor(2000);
      await page.waitForTimeout(50);
    }
    await notice.waitFor({ timeout: 1000 });
    assert.equal(streams.length, 2, 'one reconnect per play');
    assert.equal(await page.locator('video').count(), 0);
    assert.equal(await play.isDisabled(), false, 'the play button stays usable');
  } finally {
    await context.close();
  }
});

const castState = (fields = {}) => ({
  deviceId: null, deviceName: null, movieId: null, episode: 0, title: null,
  playing: false, positionSecs: 0, volume: 1, mode: null, ...fields,
});
const sseBody = (...events) => `${events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('')}retry: 600000\n\n`;

test('a stream closed by the server is reopened after one second and resynchronised', opts, async () => {
  const context = await newPhone(browser);
  const page = await context.newPage();
  try {
    await page.goto(link());
    await tile(page, titles.direct).waitFor();
    let streams = 0;
    let stateAsks = 0;
    await page.route('**/api/sse', (route) => {
      streams += 1;
      return route.fulfill({
        contentType: 'text/event-stream',
        body: streams === 1 ? sseBody({ type: 'cast', ...castState({ deviceId: 'dlna:x', deviceName: 'Den TV' }) }) : sseBody(),
      });
    });
    await page.route('**/api/cast/state', (route) => { stateAsks += 1; return route.fulfill({ json: castState() }); });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.reload();
    // The message's state arrives (the remote shows its screen), then the stream ends.
    await page.goto(`${server.url}/#/remote`);
    await page.getByRole('heading', { name: 'Den TV' }).waitFor();
    assert.equal(streams, 1);
    const asksBefore = stateAsks;
    await page.clock.runFor(990);
    await page.waitForTimeout(100);
    assert.equal(streams, 1, 'not before a second');
    await page.clock.runFor(20);
    for (let i = 0; i < 250 && streams < 2; i++) await page.waitForTimeout(20);
    assert.equal(streams, 2);
    for (let i = 0; i < 250 && stateAsks === asksBefore; i++) await page.waitForTimeout(20);
    assert.equal(stateAsks, asksBefore + 1, 'the cast state is asked again');
  } finally {
    await context.close();
  }
});

// ---- The cast remote, its routes answered here. ----

const living = { id: 'dlna:http://10.0.0.5:8200/desc.xml', name: 'Living Room TV', protocol: 'dlna', address: 'http://10.0.0.5:8200/desc.xml', capabilities: { pause: true, seek: true, volume: true }, online: true };
const bedroom = { id: 'chromecast:10.0.0.7:8009', name: 'Bedroom <i>Cast</i>', protocol: 'chromecast', address: '10.0.0.7:8009', capabilities: { pause: true, seek: true, volume: true }, online: true };

// A phone whose cast routes answer from `cast.state`; `cast.fail` makes the next command
// answer with that status and body. Returns the commands sent.
async function remotePhone(initial, { events = [], eventDelayMs = 0, route = '', phone = {} } = {}) {
  const { context, page, errors } = await pairedPhone(phone);
  const cast = { state: initial, fail: null, commands: [] };
  // The stream stays open (unanswered), or first delivers `events` once and ends.
  let streams = 0;
  await page.route('**/api/sse', async (r) => {
    streams += 1;
    if (streams > 1 || events.length === 0) return;
    await new Promise((done) => setTimeout(done, eventDelayMs));
    await r.fulfill({ contentType: 'text/event-stream', body: sseBody(...events) }).catch(() => {});
  });
  await page.route('**/api/cast/state', (route) => route.fulfill({ json: cast.state }));
  await page.route('**/api/devices', (route) => route.fulfill({ json: [living, bedroom] }));
  await page.route('**/api/cast/*', async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    if (name === 'state') return route.fallback();
    const body = JSON.parse(route.request().postData() ?? '{}');
    cast.commands.push([name, body]);
    if (cast.fail) {
      const { status, body: answer } = cast.fail;
      cast.fail = null;
      return route.fulfill({ status, body: typeof answer === 'string' ? answer : JSON.stringify(answer), contentType: 'application/json' });
    }
    const device = [living, bedroom].find((d) => d.id === body.deviceId);
    const next = { ...cast.state, deviceId: body.deviceId, deviceName: device?.name ?? cast.state.deviceName };
    if (name === 'play') Object.assign(next, { movieId: body.movieId, episode: body.episode, playing: true, title: null, mode: 'remux' });
    if (name === 'pause') next.playing = false;
    if (name === 'seek') next.positionSecs = body.positionSecs;
    if (name === 'stop') Object.assign(next, { movieId: null, title: null, playing: false, positionSecs: 0, mode: null });
    cast.state = next;
    return route.fulfill({ json: next });
  });
  if (route) await page.goto(`${server.url}/#${route}`);
  await page.reload();
  if (!route) await tile(page, titles.direct).waitFor();
  return { context, page, errors, cast };
}

test('the remote follows live state, plays, pauses, skips within bounds and stops', opts, async () => {
  const probe = await pairedPhone();
  const id = await movieId(probe.page, titles.remux);
  // The playability answer probes the clip, which gives the title its 40 s duration.
  const duration = await probe.page.evaluate((movieId) => fetch(`/api/playability/${movieId}`)
    .then(() => fetch(`/api/movie/${movieId}`)).then((r) => r.json()).then((m) => m.duration), id);
  assert.ok(Math.abs(duration - 40) < 0.5, String(duration));
  await probe.context.close();
  const playingAt10 = castState({ deviceId: living.id, deviceName: living.name, movieId: id, title: 'Evening News', playing: true, positionSecs: 10, mode: 'transcode' });
  const pausedAt20 = { ...playingAt10, playing: false, positionSecs: 20 };
  const { context, page, errors, cast } = await remotePhone(playingAt10, {
    events: [{ type: 'cast', ...pausedAt20 }], eventDelayMs: 2500, route: '/remote',
  });
  try {
    await page.getByText('Casting · Living Room TV').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Evening News' }).count(), 1);
    assert.equal(await page.getByText('Converted for this screen').count(), 1);
    // Between updates the position moves on each second while it plays.
    const time = page.locator('.seek-times span').first();
    const first = await time.textContent();
    assert.match(first, /^00:1\d$/);
    await page.waitForFunction((t) => document.querySelector('.seek-times span').textContent !== t, first, { timeout: 3000 });
    // The event stream's state replaces it.
    cast.state = pausedAt20;
    await time.filter({ hasText: '00:20' }).waitFor();
    await page.getByRole('button', { name: 'Play' }).waitFor();
    await page.waitForTimeout(1300);
    assert.equal(await time.textContent(), '00:20', 'a paused cast does not move');

    await page.getByRole('button', { name: 'Play' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    assert.deepEqual(cast.commands.at(-1), ['play', { deviceId: living.id, movieId: id, episode: 0 }]);
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Play' }).waitFor();
    assert.deepEqual(cast.commands.at(-1), ['pause', { deviceId: living.id }]);

    // Rewind near the start seeks to 0, forward near the end to the duration, the slider to
    // its fraction of the duration.
    cast.state = { ...cast.state, positionSecs: 9 };
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await time.filter({ hasText: '00:09' }).waitFor();
    await page.getByRole('button', { name: 'Rewind 15 seconds' }).click();
    await time.filter({ hasText: '00:00' }).waitFor();
    assert.deepEqual(cast.commands.at(-1), ['seek', { deviceId: living.id, positionSecs: 0 }]);
    cast.state = { ...cast.state, positionSecs: 30 };
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await time.filter({ hasText: '00:30' }).waitFor();
    await page.getByRole('button', { name: 'Forward 15 seconds' }).click();
    await time.filter({ hasText: '00:40' }).waitFor();
    assert.equal(cast.commands.at(-1)[0], 'seek');
    assert.ok(Math.abs(cast.commands.at(-1)[1].positionSecs - duration) < 1e-9);
    const slider = page.getByRole('slider', { name: 'Playback position' });
    assert.equal(await slider.isDisabled(), false);
    await slider.evaluate((el) => {
      el.value = '0.25';
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await time.filter({ hasText: '00:10' }).waitFor();
    assert.ok(Math.abs(cast.commands.at(-1)[1].positionSecs - duration / 4) < 1e-9);

    await page.getByRole('button', { name: 'Play' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    assert.deepEqual(cast.commands.at(-1), ['play', { deviceId: living.id, movieId: id, episode: 0 }]);

    // Two taps on stop send one command.
    const before = cast.commands.length;
    let releaseStop;
    const stopHeld = new Promise((r) => { releaseStop = r; });
    await page.route('**/api/cast/stop', async (route) => { await stopHeld; await route.fallback(); });
    await page.getByRole('button', { name: 'Stop casting' }).click();
    await page.getByRole('button', { name: 'Stopping…' }).waitFor();
    await page.getByRole('button', { name: 'Stopping…' }).click({ force: true }).catch(() => {});
    releaseStop();
    await page.getByText('Ready to cast').waitFor();
    assert.deepEqual(cast.commands.slice(before).map(([n]) => n), ['stop']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the remote after a failed command, at the end of a cast, and after a cast that did not start', opts, async () => {
  const { context, page, errors, cast } = await remotePhone(castState());
  try {
    const id = await movieId(page, titles.remux);
    const screenOnly = castState({ deviceId: living.id, deviceName: living.name });
    const playing = { ...screenOnly, movieId: id, playing: true, positionSecs: 5, mode: 'direct' };
    const open = async (route, state) => {
      cast.state = state;
      await page.goto(`${server.url}/#${route}`);
      await page.reload();
    };
    const failure = "Living Room TV didn't answer. Wake it up, then try again.";

    // A successful stop takes the failed command's text away.
    await open('/remote', playing);
    cast.fail = { status: 504, body: { kind: 'timeout' } };
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByText(failure).waitFor();
    await page.getByRole('button', { name: 'Stop casting' }).click();
    await page.getByText('Ready to cast').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);

    // Played to its end (or stopped on the TV): the session keeps its screen, not its title.
    await open('/remote', playing);
    cast.fail = { status: 504, body: { kind: 'timeout' } };
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByText(failure).waitFor();
    cast.state = screenOnly;
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.getByText('Ready to cast').waitFor();
    await page.getByRole('heading', { name: living.name }).waitFor();
    for (const gone of ['Now playing', 'Casting · Living Room TV', failure]) assert.equal(await page.getByText(gone).count(), 0, gone);
    assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).count(), 0);

    // A cast that failed is not sent again by a later look at the remote.
    await open(`/movie/${id}`, screenOnly);
    cast.fail = { status: 504, body: { kind: 'timeout' } };
    await page.getByRole('button', { name: 'Cast to Living Room TV' }).click();
    await page.getByText("Cast didn't start").waitFor();
    const sent = cast.commands.length;
    await page.getByRole('button', { name: 'Go to library' }).click();
    await page.getByRole('button', { name: 'Cast to TV' }).click();
    await page.getByText('Ready to cast').waitFor();
    // Nor does a title left in the screen list by its back button.
    await open(`/movie/${id}`, castState());
    await page.getByRole('button', { name: 'Cast to a TV' }).click();
    await page.getByText('Cast to which screen?').waitFor();
    await page.getByRole('button', { name: 'Back to library' }).click();
    await page.getByRole('button', { name: 'Cast to a TV' }).waitFor();
    await page.getByRole('button', { name: 'Library' }).click();
    await page.getByRole('button', { name: 'Cast to TV' }).click();
    await page.getByText('Nothing is casting yet').waitFor();
    assert.equal(cast.commands.length, sent);
    assert.ok(cast.commands.every(([name, body]) => name !== 'play' || body.movieId != null), JSON.stringify(cast.commands));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a cast its screen could not play ends on the remote with why, once', opts, async () => {
  const { context, page, errors, cast } = await remotePhone(castState());
  try {
    const id = await movieId(page, titles.remux);
    const screenOnly = castState({ deviceId: living.id, deviceName: living.name });
    const couldNot = 'Living Room TV could not play this title';
    // The ending state reaches this stream only once the remote shows the cast.
    let release;
    const held = new Promise((r) => { release = r; });
    let delivered = false;
    await page.route('**/api/sse', async (r) => {
      if (delivered) return;
      delivered = true;
      await held;
      await r.fulfill({ contentType: 'text/event-stream', body: sseBody({ type: 'cast', ...screenOnly, error: couldNot }) }).catch(() => {});
    });
    cast.state = { ...screenOnly, movieId: id, playing: true, mode: 'direct' };
    await page.goto(`${server.url}/#/remote`);
    await page.reload();
    await page.getByText('Casting · Living Room TV').waitFor();
    cast.state = screenOnly;
    release();
    await page.getByText("Cast didn't start").waitFor();
    assert.equal(await page.getByRole('alert').textContent(), couldNot);
    assert.equal(await page.getByText('Your library and other titles are unchanged.').count(), 1);
    assert.equal(await page.getByRole('heading', { name: living.name }).count(), 1);

    // Told once: the remote opened again later shows no error.
    await page.getByRole('button', { name: 'Go to library' }).click();
    await page.getByRole('button', { name: 'Cast to TV' }).click();
    await page.getByText('Ready to cast').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The server publishes a pause's own state, then the poller's reading of the paused
// renderer, and only then does the pause's answer (the older state) arrive.
test('an answer overtaken by the event stream does not replace the newer state', opts, async () => {
  const { context, page, errors } = await pairedPhone();
  try {
    const id = await movieId(page, titles.remux);
    const playing = castState({ deviceId: living.id, deviceName: living.name, movieId: id, playing: true, positionSecs: 7, mode: 'direct' });
    const paused = { ...playing, playing: false };
    const polled = { ...paused, positionSecs: 9 };
    let pauseSent;
    const pauseArrived = new Promise((r) => { pauseSent = r; });
    let releaseAnswer;
    const answerHeld = new Promise((r) => { releaseAnswer = r; });
    let streams = 0;
    await page.route('**/api/sse', async (route) => {
      streams += 1;
      if (streams > 1) return;
      await pauseArrived;
      await route.fulfill({ contentType: 'text/event-stream', body: sseBody({ type: 'cast', ...paused }, { type: 'cast', ...polled }) });
    });
    await page.route('**/api/cast/state', (route) => route.fulfill({ json: streams === 0 ? playing : polled }));
    await page.route('**/api/devices', (route) => route.fulfill({ json: [living] }));
    await page.route('**/api/cast/pause', async (route) => {
      pauseSent();
      await answerHeld;
      await route.fulfill({ json: paused });
    });
    // Timers stand still: no position estimate, no reconnect and resync of the stream.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.goto(`${server.url}/#/remote`);
    await page.reload();
    const time = page.locator('.seek-times span').first();
    await time.filter({ hasText: '00:07' }).waitFor();
    await page.getByRole('button', { name: 'Pause' }).click();
    await time.filter({ hasText: '00:09' }).waitFor();
    releaseAnswer();
    await page.waitForFunction(() => !document.querySelector('button[aria-label="Rewind 15 seconds"]').disabled);
    assert.equal(await time.textContent(), '00:09');
    assert.equal(await page.getByRole('button', { name: 'Play' }).count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('casting a title: picking a screen, moving it, and every kind of refusal', opts, async () => {
  const { context, page, errors, cast } = await remotePhone(castState());
  try {
    const id = await movieId(page, titles.remux);
    assert.equal(await page.locator('.cast-dot').count(), 0, 'no screen chosen: no dot');
    // Nothing chosen yet: the title waits while the screens are listed (names as text).
    await tile(page, titles.remux).click();
    await page.getByRole('button', { name: 'Cast to a TV' }).click();
    await page.getByText('Cast to which screen?').waitFor();
    const bedroomButton = page.getByRole('button', { name: `${bedroom.name}, CHROMECAST, online` });
    await bedroomButton.waitFor();
    assert.equal(await page.locator('.screens i').count(), 0);
    await page.getByRole('button', { name: `${living.name}, SMART TV, online` }).click();
    await page.getByText('Casting · Living Room TV').waitFor();
    await page.getByRole('button', { name: 'Back to library' }).last().click();
    await page.locator('.cast-dot').waitFor();
    await page.getByRole('button', { name: 'Cast to TV' }).click();
    assert.deepEqual(cast.commands.at(-1), ['play', { deviceId: living.id, movieId: id, episode: 0 }]);

    // Moving the title to another screen that does not answer names that screen.
    await page.getByRole('button', { name: 'Switch device' }).click();
    cast.fail = { status: 504, body: { kind: 'timeout' } };
    await bedroomButton.click();
    await page.getByText("Bedroom <i>Cast</i> didn't answer. Wake it up, then try again.").waitFor();
    assert.deepEqual(cast.commands.at(-1), ['play', { deviceId: bedroom.id, movieId: id, episode: 0 }]);

    // Every refusal of a cast started from a title, with a screen already chosen.
    const kinds = [
      [404, { kind: 'deviceNotFound', id: living.id }],
      [503, { kind: 'serverNotRunning' }],
      [404, { kind: 'movieNotFound', id }],
      [404, { kind: 'episodeNotFound', movieId: id, episode: 3 }],
      [400, { kind: 'unsupported', message: 'Hardware-accelerated transcoding is off — turn it on in the app, then cast' }],
      [503, { kind: 'busy' }],
      [504, { kind: 'timeout' }],
      [400, { kind: 'notStreamable' }],
      [502, { kind: 'protocol', message: 'spawn ffmpeg: gone' }],
      [500, 'not json'],
      [409, { kind: 'pairingRequired', device: '10.0.0.9' }],
    ];
    for (const [status, body] of kinds) {
      const label = JSON.stringify(body);
      cast.state = castState({ deviceId: living.id, deviceName: living.name });
      await page.goto(`${server.url}/#/movie/${id}`);
      await page.reload();
      cast.fail = { status, body };
      const sent = cast.commands.length;
      await page.getByRole('button', { name: 'Cast to Living Room TV' }).click();
      if (body.kind === 'pairingRequired') {
        await page.getByText('10.0.0.9 requires pairing. On the TV, set AirPlay access to Everyone, or cast via DLNA.').waitFor();
        await page.getByText('Cast to which screen?').waitFor();
      } else {
        await page.getByText("Living Room TV didn't answer. Wake it up, then try again.").waitFor();
        await page.getByText("Cast didn't start").waitFor();
        await page.getByText('Your library and other titles are unchanged.').waitFor();
      }
      assert.deepEqual(cast.commands.slice(sent).map(([n]) => n), ['play'], label);
    }

    // With a title waiting and a screen chosen the cast starts at once, without the list.
    cast.state = castState({ deviceId: living.id, deviceName: living.name });
    await page.goto(`${server.url}/#/movie/${id}`);
    await page.reload();
    await page.getByRole('button', { name: 'Cast to Living Room TV' }).click();
    await page.getByText('Casting · Living Room TV').waitFor();

    // Stopped, a bare pick selects the screen and returns to the library.
    await page.getByRole('button', { name: 'Stop casting' }).click();
    await page.getByRole('button', { name: 'Switch screen' }).click();
    await bedroomButton.click();
    await tile(page, titles.direct).waitFor();
    assert.deepEqual(cast.commands.at(-1), ['select', { deviceId: bedroom.id }]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// ---- The layout on a small phone held upright and on a phone on its side. ----

// Every control big enough for a finger, nothing wider than the screen, every text readable
// on what is behind it, and the named elements wholly on the screen.
async function checkScreen(page, what, inside = []) {
  assert.deepEqual(await smallTapTargets(page), [], `${what}: tap targets under 44 × 44`);
  assert.equal(await overflowsSideways(page), false, `${what}: wider than the screen`);
  const { checked, low } = await textContrast(page);
  assert.ok(checked.length > 0, `${what}: no text looked at`);
  assert.deepEqual(low, [], `${what}: contrast under 4.5:1`);
  for (const selector of inside) {
    const where = await placement(page, selector);
    assert.ok(where.inside, `${what}: ${selector} not on the screen: ${JSON.stringify(where)}`);
  }
}

const screenSizes = [{ width: 375, height: 667 }, { width: 844, height: 390 }];

for (const viewport of screenSizes) {
  test(`the layout holds at ${viewport.width} × ${viewport.height}`, { ...opts, timeout: 150000 }, async () => {
    for (const colorScheme of ['light', 'dark']) {
      const at = (what) => `${what} (${viewport.width} × ${viewport.height}, ${colorScheme})`;
      const { context, page, errors, cast } = await remotePhone(castState(), { phone: { viewport, colorScheme } });
      try {
        const id = await movieId(page, titles.remux);
        await page.getByRole('button', { name: 'Search titles' }).click();
        await page.getByPlaceholder('Search titles…').fill('zzz');
        await page.getByText('No matches for “zzz”.').waitFor();
        await checkScreen(page, at('no matches'));
        await page.getByRole('button', { name: 'Clear search' }).first().click();
        await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 4);
        await checkScreen(page, at('library'));

        // The title view: cast, then play, then the notice under it, all on the screen.
        await page.route('**/api/stream', (route) => route.fulfill({ status: 503, json: { kind: 'busy' } }));
        await tile(page, titles.remux).click();
        await page.locator('.button.play', { hasText: /^(Play|Resume)/ }).click();
        await page.getByText('Your computer is already preparing two videos.', { exact: false }).waitFor();
        const tops = await page.locator('.actions > *').evaluateAll((els) => els.map((el) => [el.className, el.getBoundingClientRect().top]));
        assert.deepEqual(tops.slice(0, 3).map(([name]) => name), ['button cast', 'button primary play', 'notice'], at('order'));
        assert.ok(tops[0][1] < tops[1][1] && tops[1][1] < tops[2][1], at(JSON.stringify(tops)));
        await checkScreen(page, at('title with a notice'), ['.notice']);
        await page.unroute('**/api/stream');

        // The remote with a failed command, the screen list, and the remote after a failed cast.
        cast.state = castState({ deviceId: living.id, deviceName: living.name, movieId: id, playing: true, positionSecs: 5, mode: 'remux' });
        await page.goto(`${server.url}/#/remote`);
        await page.reload();
        // The whole remote, "Stop casting" included, without scrolling; its bar spans the
        // panel and starts where the panel's content does.
        await page.getByRole('button', { name: 'Stop casting' }).waitFor();
        assert.equal(await page.evaluate(() => window.scrollY), 0, at('remote scrolled'));
        await checkScreen(page, at('remote'), ['.remote-view > .button.danger']);
        const lines = await page.evaluate(() => {
          const box = (el) => el.getBoundingClientRect();
          const view = box(document.querySelector('.remote-view'));
          const bar = box(document.querySelector('.remote-bar'));
          const panel = [...document.querySelectorAll('.remote-view > :not(.remote-bar)')].map((el) => box(el).left);
          return { view: [view.left, view.right], bar: [bar.left, bar.right], back: box(document.querySelector('.remote-bar .back')).left, panel: Math.min(...panel) };
        });
        assert.deepEqual(lines.bar, lines.view, at(`bar ${JSON.stringify(lines)}`));
        assert.ok(Math.abs(lines.back - lines.panel) <= 1, at(`bar ${JSON.stringify(lines)}`));
        cast.fail = { status: 504, body: { kind: 'timeout' } };
        await page.getByRole('button', { name: 'Pause' }).click();
        await page.locator('.remote-view .alert').waitFor();
        await checkScreen(page, at('remote with an alert'), ['.remote-view .alert']);
        await page.getByRole('button', { name: 'Switch device' }).click();
        await page.locator('.screens .screen').nth(1).waitFor();
        await checkScreen(page, at('screen list'), ['.screens li:last-child']);
        cast.state = castState({ deviceId: living.id, deviceName: living.name });
        await page.goto(`${server.url}/#/movie/${id}`);
        await page.reload();
        cast.fail = { status: 504, body: { kind: 'timeout' } };
        await page.getByRole('button', { name: 'Cast to Living Room TV' }).click();
        await page.getByText("Cast didn't start").waitFor();
        await checkScreen(page, at('cast not started'), ['.cast-empty .alert']);

        // Refused: the cookie is gone.
        await context.clearCookies();
        await page.evaluate(() => window.dispatchEvent(new Event('online')));
        await page.getByText(refusedLine).waitFor();
        await checkScreen(page, at('refused'), ['.refused h2', '.refused p']);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }

    // A stream plays inline: the whole player, its controls included, is on the screen.
    const context = await newPhone(browser, { viewport });
    const page = await context.newPage();
    try {
      await page.goto(link());
      await tile(page, titles.remux).click();
      await page.locator('.button.play', { hasText: /^(Play|Resume)/ }).click();
      await page.waitForFunction(() => { const v = document.querySelector('video'); return v && v.currentTime > 0.5 && !v.paused; }, null, { timeout: 120000 });
      await checkScreen(page, `player (${viewport.width} × ${viewport.height})`, ['.player video']);
      // Centred across the screen.
      const player = await page.locator('.player video').evaluate((v) => {
        const r = v.getBoundingClientRect();
        return { left: r.left, right: window.innerWidth - r.right };
      });
      assert.ok(Math.abs(player.left - player.right) <= 1, `player (${viewport.width} × ${viewport.height}): ${JSON.stringify(player)}`);
    } finally {
      await context.close();
    }
  });
}
