// The desktop page's live event stream against a small SSE server that drops or refuses
// connections on cue: the stream's address, its messages, and the reopen rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { browserSkipReason } from './support/browser.js';
import { baseTable, commandCalls, desktopSession, idleCast, movie } from './desktop-stub.js';

const skip = browserSkipReason();
let s;
let sse;

// Serves /api/sse to the page's origin; `mode` "ok" streams, "refuse" answers 401.
function sseServer() {
  const state = { mode: 'ok', connections: [], open: new Set() };
  const server = createServer((req, res) => {
    const headers = { 'access-control-allow-origin': req.headers.origin ?? '*', 'cache-control': 'no-cache' };
    state.connections.push({ url: req.url, mode: state.mode });
    if (state.mode === 'refuse') {
      res.writeHead(401, headers).end();
      return;
    }
    res.writeHead(200, { ...headers, 'content-type': 'text/event-stream' });
    // A short retry so that the browser's own reconnection shows within the test.
    res.write('retry: 150\n\n');
    state.open.add(res);
    req.on('close', () => state.open.delete(res));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        state,
        port: server.address().port,
        send: (data) => {
          for (const res of state.open) res.write(`data: ${data}\n\n`);
        },
        drop: () => {
          for (const res of state.open) res.socket.destroy();
          state.open.clear();
        },
        close: () => {
          for (const res of state.open) res.socket.destroy();
          return new Promise((r) => server.close(r));
        },
      });
    });
  });
}

before(async () => {
  if (skip) return;
  s = await desktopSession();
  sse = await sseServer();
});
after(async () => {
  await s?.close();
  await sse?.close();
});

// Generous: the bound only ends a wait that a fault would make endless.
const waitFor = async (what, fn, ms = 30000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
};

test('the stream URL comes from the desktop pair of the local URL, or no stream opens', { skip: skip ?? false }, async () => {
  const cases = [
    { local: `http://127.0.0.1:${0}/#desktop=abc`, want: (p) => `http://127.0.0.1:${p}/api/sse?desktop=abc` },
    { local: 'http://127.0.0.1:PORT/#access=abc', want: null },
    { local: 'ftp://127.0.0.1:PORT/#desktop=abc', want: null },
  ];
  for (const c of cases) {
    const local = c.local.replace(':0/', `:${sse.port}/`).replace('PORT', String(sse.port));
    const page = await s.open({ table: baseTable({ server_local_url: { ok: local } }) });
    await page.locator('.wall .poster').first().waitFor();
    await page.waitForTimeout(200);
    assert.deepEqual(await page.evaluate(() => window.__streams), c.want ? [c.want(sse.port)] : [], local);
    await page.close();
  }
});

test('stream messages: refresh reloads, cast replaces the state and reloads on resync, others are ignored', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable({ server_local_url: { ok: `http://127.0.0.1:${sse.port}/#desktop=m1` } }) });
  await page.locator('.wall .poster').first().waitFor();
  await waitFor('an open stream', () => page.evaluate(() => window.__streamObjects[0]?.readyState === 1));
  const reloads = async () => (await commandCalls(page, 'query_movies')).length;
  const base = await reloads();
  const cast = { type: 'cast', ...idleCast, deviceId: 'dlna:x', deviceName: 'Kitchen TV' };
  const cases = [
    { data: 'not json', reloads: 0 },
    { data: JSON.stringify({ type: 'progress' }), reloads: 0 },
    { data: JSON.stringify({ type: 'refresh', summary: { added: [], removed: [], updated: [] } }), reloads: 1 },
    { data: JSON.stringify(cast), reloads: 0, pill: 'Kitchen TV' },
    { data: JSON.stringify({ ...cast, deviceName: 'Den', resync: true, dropped: 4 }), reloads: 1, pill: 'Den' },
  ];
  // After each message a marker (a cast state naming a screen) follows on the same stream:
  // once the page shows it, the message before it has been handled.
  let expected = base;
  for (const [i, c] of cases.entries()) {
    sse.send(c.data);
    expected += c.reloads;
    if (c.pill) await waitFor(`the pill showing ${c.pill}`, async () => (await page.locator('.cast-pill-text').textContent()) === c.pill);
    sse.send(JSON.stringify({ ...cast, deviceName: `marker ${i}` }));
    await waitFor(`marker ${i}`, async () => (await page.locator('.cast-pill-text').textContent()) === `marker ${i}`);
    await waitFor(`${expected - base} reloads`, async () => (await reloads()) >= expected);
    assert.equal(await reloads(), expected, c.data);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a cover announcement, by window event and by stream, reads the announced titles once and no list', { skip: skip ?? false }, async () => {
  const page = await s.open({
    table: baseTable({
      server_local_url: { ok: `http://127.0.0.1:${sse.port}/#desktop=c1` },
      query_movie: { ok: movie(2, { cover: '/data/cover/2.jpg' }) },
    }),
  });
  await page.locator('.wall .poster').first().waitFor();
  await waitFor('an open stream', () => page.evaluate(() => window.__streamObjects[0]?.readyState === 1));
  const lists = async () => (await commandCalls(page, 'query_movies')).length;
  const base = await lists();
  const announcement = { added: [], removed: [], updated: [2] };
  sse.send(JSON.stringify({ type: 'refresh', ...announcement }));
  await page.evaluate((a) => window.__emit('library:refresh', a), announcement);
  const src = () => page.evaluate(() => document.querySelector('.wall .poster-img')?.getAttribute('src') ?? null);
  await waitFor('the cover on its tile', async () => (await src()) !== null);
  assert.equal(await src(), `http://asset.localhost/${encodeURIComponent('/data/cover/2.jpg')}`);
  // The stream's copy has arrived when a marker sent after it shows.
  sse.send(JSON.stringify({ type: 'cast', ...idleCast, deviceId: 'dlna:x', deviceName: 'marker' }));
  await waitFor('the marker', async () => (await page.locator('.cast-pill-text').textContent()) === 'marker');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual((await commandCalls(page, 'query_movie')).map((c) => c.args), [{ id: 2 }]);
  assert.equal(await lists(), base, 'no list read');
  assert.deepEqual(await page.locator('.wall .poster-title').allTextContents(), ['Title 2', 'Title 1']);

  // A title the wall does not hold yet: the list is read instead.
  await page.evaluate((m) => window.__setAnswer('query_movie', { ok: m }), movie(7));
  await page.evaluate(() => window.__emit('library:refresh', { added: [], removed: [], updated: [7] }));
  await waitFor('a list read', async () => (await lists()) === base + 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a command answer that the stream has overtaken does not put an older state back', { skip: skip ?? false }, async () => {
  const playing = { ...idleCast, deviceId: 'dlna:x', deviceName: 'Kitchen TV', movieId: 1, title: 'Title 1', playing: true, positionSecs: 100, mode: 'direct' };
  const paused = { ...playing, playing: false, positionSecs: 104 };
  // The poller reads the paused renderer at once and publishes before the pause is answered.
  const polled = { ...paused, positionSecs: 109 };
  const page = await s.open({
    table: baseTable({
      server_local_url: { ok: `http://127.0.0.1:${sse.port}/#desktop=m2` },
      cast_state: { ok: playing },
      cast_pause: { ok: paused, gate: 'pause' },
    }),
  });
  await page.locator('.now-bar.shown').waitFor();
  await waitFor('an open stream', () => page.evaluate(() => window.__streamObjects[0]?.readyState === 1));
  await page.getByRole('button', { name: 'Pause' }).click();
  await waitFor('the pause sent', async () => (await commandCalls(page, 'cast_pause')).length === 1);
  const position = () => page.locator('.now-position').textContent();
  sse.send(JSON.stringify({ type: 'cast', ...paused }));
  sse.send(JSON.stringify({ type: 'cast', ...polled }));
  await waitFor('the polled position', async () => (await position()) === '01:49 / 1:00:00');
  const settled = await page.evaluate(() => window.__settled);
  await page.evaluate(() => window.__open('pause'));
  await waitFor('the answer', () => page.evaluate((n) => window.__settled > n, settled));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await position(), '01:49 / 1:00:00');
  await page.getByRole('button', { name: 'Resume' }).waitFor();

  await page.close();
});

test('a cast its screen could not play stays in the bar with the error until dismissed', { skip: skip ?? false }, async () => {
  const playing = { ...idleCast, deviceId: 'dlna:x', deviceName: 'Den', movieId: 1, title: 'Title 1', playing: true, mode: 'direct' };
  const ended = { ...idleCast, deviceId: 'dlna:x', deviceName: 'Den' };
  const page = await s.open({
    table: baseTable({ server_local_url: { ok: `http://127.0.0.1:${sse.port}/#desktop=e1` }, cast_state: { ok: playing } }),
  });
  await page.locator('.now-bar.shown').waitFor();
  await waitFor('an open stream', () => page.evaluate(() => window.__streamObjects[0]?.readyState === 1));
  sse.send(JSON.stringify({ type: 'cast', ...ended, error: 'Den could not play this title' }));
  await page.locator('.now-bar.shown .now-error').waitFor();
  assert.equal(await page.locator('.now-bar .now-error').textContent(), 'Den could not play this title');
  assert.equal(await page.locator('.now-bar .now-title').textContent(), 'Title 1 · Den');
  await page.locator('.now-bar').getByRole('button', { name: 'Dismiss' }).click();
  await page.locator('.now-bar:not(.shown)').waitFor();

  // Once: a later state without the error brings nothing back, and an end without one
  // (played to its end) shows no bar at all.
  sse.send(JSON.stringify({ type: 'cast', ...playing }));
  await page.locator('.now-bar.shown .now-position').waitFor();
  sse.send(JSON.stringify({ type: 'cast', ...ended }));
  await page.locator('.now-bar:not(.shown)').waitFor();
  assert.equal(await page.locator('.now-error').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('reopen rules: the browser reconnects within 5 s, the page restarts later, a refused stream waits a second, each reconnection resyncs', { skip: skip ?? false }, async () => {
  sse.state.mode = 'ok';
  const local = `http://127.0.0.1:${sse.port}/#desktop=r1`;
  const page = await s.open({ table: baseTable({ server_local_url: { ok: local } }), clock: true });
  const streams = () => page.evaluate(() => window.__streams.length);
  const asks = async () => (await commandCalls(page, 'server_local_url')).length;
  const connections = () => sse.state.connections.filter((c) => c.url === '/api/sse?desktop=r1').length;
  // A resync reads the cast state again (and the list, as the load did).
  const resyncs = async () => (await commandCalls(page, 'cast_state')).length;
  await waitFor('an open stream', () => page.evaluate(() => window.__streamObjects[0]?.readyState === 1));
  const asked = await asks();
  const synced = await resyncs();

  // Dropped 2 s after opening, still connecting: the browser's own reconnection, nothing asked.
  await page.clock.runFor(2000);
  let before = connections();
  sse.drop();
  await waitFor('the browser reconnecting', async () => connections() > before);
  assert.equal(await asks(), asked, 'no request within 5 s of opening');
  assert.equal(await streams(), 1, 'the same stream object');

  // Dropped 6 s after opening: the page closes it, asks again, reopens the unchanged URL at once.
  await waitFor('the reconnection open', () => page.evaluate(() => window.__streamObjects[0].readyState === 1));
  await waitFor('a resync after the browser reconnected', async () => (await resyncs()) === synced + 1);
  await page.clock.runFor(4000);
  sse.drop();
  await waitFor('a new stream', async () => (await streams()) === 2);
  assert.equal(await asks(), asked + 1);
  assert.equal(await page.evaluate(() => window.__streams[1]), `http://127.0.0.1:${sse.port}/api/sse?desktop=r1`);
  await waitFor('a resync after the page reopened', async () => (await resyncs()) === synced + 2);

  // Refused (closed at once): no reopen within the same second, one a second after that.
  await waitFor('the new stream open', () => page.evaluate(() => window.__streamObjects[1].readyState === 1));
  sse.state.mode = 'refuse';
  before = await streams();
  sse.drop();
  await waitFor('the refusal seen', async () => (await asks()) === asked + 2);
  await page.waitForTimeout(600);
  assert.equal(await streams(), before, 'a refused stream is not reopened at once');
  await page.clock.runFor(1000);
  await waitFor('the reopening', async () => (await streams()) === before + 1);
  await page.waitForTimeout(600);
  assert.equal(await streams(), before + 1, 'and not again until the clock moves');
  sse.state.mode = 'ok';
  await page.close();
});

// A new cast holds "Starting…" until its screen shows the position moving; the notice of a
// cast that could not play keeps its title whole with room to spare and hands the focus
// back on Dismiss; an unreadable cover shows the placeholder art.
test('the bar: a start waits for its screen; the could-not-play notice keeps the title and the focus; a cover that cannot be read', { skip: skip ?? false }, async () => {
  const device = { ...idleCast, deviceId: 'dlna:x', deviceName: 'Living Room TV · LG C3' };
  const title = { movieId: 1, title: 'Broken File', mode: 'direct' };
  const page = await s.open({
    table: baseTable({
      server_local_url: { ok: `http://127.0.0.1:${sse.port}/#desktop=b1` },
      query_movie: { ok: movie(1, { title: 'Broken File', cover: '/gone/cover/1.jpg' }) },
      cast_state: { ok: device },
      cast_play: { ok: { ...device, ...title, playing: true, positionSecs: 1500 } },
    }),
    hash: '#/movie/1',
  });
  await waitFor('an open stream', () => page.evaluate(() => window.__streamObjects[0]?.readyState === 1));
  // A cover file that cannot be read: the placeholder art, not a broken image.
  await page.locator('.detail-art .detail-art-title').waitFor();
  assert.equal(await page.locator('.detail-art img').count(), 0);
  await page.getByRole('button', { name: /Play on/ }).first().click();
  await page.locator('.now-bar.shown').waitFor();
  const position = () => page.locator('.now-bar .now-position').textContent();
  assert.equal(await position(), 'Starting…');
  // The TV is still loading: not playing, or playing at the resume point.
  for (const state of [{ playing: false, positionSecs: 0 }, { playing: true, positionSecs: 1500 }]) {
    sse.send(JSON.stringify({ type: 'cast', ...device, ...title, ...state }));
    await page.waitForTimeout(300);
    assert.equal(await position(), 'Starting…', JSON.stringify(state));
  }
  sse.send(JSON.stringify({ type: 'cast', ...device, ...title, playing: true, positionSecs: 1502 }));
  await waitFor('the position', async () => /^25:0\d/.test(await position()));

  // Focus in the bar when the screen gives up: the notice takes the controls' place.
  await page.locator('.now-bar').getByRole('button', { name: 'Pause' }).focus();
  sse.send(JSON.stringify({ type: 'cast', ...device, error: 'Living Room TV could not play this title' }));
  await page.locator('.now-bar.shown .now-error').waitFor();
  const cut = await page.locator('.now-bar .now-title').evaluate((el) => el.scrollWidth > el.clientWidth);
  assert.equal(cut, false, 'room to spare: the title is whole');
  await page.locator('.now-bar').getByRole('button', { name: 'Dismiss' }).focus();
  await page.keyboard.press('Enter');
  await page.locator('.now-bar:not(.shown)').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Broken File', "the title's heading");

  // From elsewhere on the page, the focus goes back there.
  sse.send(JSON.stringify({ type: 'cast', ...device, ...title, playing: true, positionSecs: 10 }));
  await page.locator('.now-bar.shown').waitFor();
  await page.getByText('Back to library').focus();
  sse.send(JSON.stringify({ type: 'cast', ...device, error: 'Living Room TV could not play this title' }));
  await page.locator('.now-bar.shown .now-error').waitFor();
  await page.locator('.now-bar').getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), 'Back to library');
  assert.deepEqual(page.errors, []);
  await page.close();
});
