// The phone page against the computer's bound of two converted videos at a time, with real
// ffmpeg sessions (no routes stubbed): titles opened one after another, and a paused
// player whose session went to another title. Each test has a server of its own, so that
// no session or saved position of another test is in the way.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchPhoneBrowser, makeClip, newPhone, phoneSkipReason, startTestd, tempDir } from './phone-support.js';

const skip = phoneSkipReason();
// Sessions are given up only after 15 s without a fetch, in real time on the server.
const opts = { skip: skip ?? false, timeout: 240000 };

const names = ['Amber Coast', 'Blue Hour', 'Cold Spring'];
let library;
let browser;

before(async () => {
  if (skip) return;
  library = tempDir('velmarin-sessions-lib-');
  for (const name of names) makeClip(join(library, `${name}.mkv`), 'remux', 20);
  browser = await launchPhoneBrowser();
});

after(async () => {
  await browser?.close();
  if (library) rmSync(library, { recursive: true, force: true });
});

const tile = (page, title) => page.locator('.grid .tile', { hasText: title });

// A fresh server and a phone that has opened its link.
async function phoneWithServer() {
  const server = await startTestd([library]);
  assert.equal(server.added, names.length);
  const context = await newPhone(browser);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The page's stream starts, each with its answer's status once it came.
  const streams = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname !== '/api/stream') return;
    const asked = { ...JSON.parse(r.postData()), status: null };
    streams.push(asked);
    r.response().then((res) => { asked.status = res?.status() ?? null; }, () => {});
  });
  await page.goto(`${server.url}/#access=${server.control}`);
  await tile(page, names[0]).waitFor();
  const close = async () => {
    await context.close();
    await server.stop();
  };
  return { server, page, errors, streams, close };
}

// Waits until the title's video has played past `secs` (its own time) and plays on; a
// timeout says what the view showed instead.
async function playedPast(page, secs, timeout = 90000) {
  await page.waitForFunction((s) => {
    const v = document.querySelector('.player video');
    return v && v.currentTime > s && !v.paused;
  }, secs, { timeout }).catch(async (e) => {
    const shown = await page.locator('.title-view').innerText().catch(() => '');
    throw new Error(`${e.message}; the view showed: ${JSON.stringify(shown)}`);
  });
}

async function openAndPlay(page, title) {
  await tile(page, title).click();
  const play = page.locator('.button.play');
  await play.filter({ hasText: /^(Play|Resume)/ }).waitFor();
  await play.click();
}

test('three remux titles opened one after another, each watched 2 s: the third plays too', opts, async () => {
  const { page, errors, close } = await phoneWithServer();
  try {
    for (const title of names) {
      await openAndPlay(page, title);
      await playedPast(page, 2);
      assert.equal(await page.getByRole('alert').count(), 0, title);
      await page.getByRole('button', { name: 'Library' }).click();
      await tile(page, title).waitFor();
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a paused player whose session went to another title resumes where it was, once, without a second tap', opts, async () => {
  const { page, errors, streams, close } = await phoneWithServer();
  try {
    const ids = await page.evaluate(() => fetch('/api/movies').then((r) => r.json()));
    const idOf = (name) => ids.find((m) => m.title === name).id;
    await openAndPlay(page, names[0]);
    await playedPast(page, 2);
    const video = page.locator('.player video');
    const pausedAt = await video.evaluate((v) => {
      v.dataset.first = 'yes';
      v.pause();
      return v.currentTime;
    });

    // Another phone plays the two other titles; the paused one is fetched from no more and
    // is given to the last of them as soon as 15 s have passed.
    const start = (movieId) => page.evaluate((id) => fetch('/api/stream', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ movieId: id, t: 0, episode: 0 }),
    }).then((r) => r.status), movieId);
    assert.equal(await start(idOf(names[1])), 200);
    let third = 0;
    for (const end = Date.now() + 60000; third !== 200 && Date.now() < end;) {
      third = await start(idOf(names[2]));
      if (third !== 200) await page.waitForTimeout(1000);
    }
    assert.equal(third, 200, 'the third title never found room');
    const own = streams.length;

    // One tap on the page's play button: the buffered picture plays on while the page
    // finds the session gone and starts a new one where the player is. On two busy cores
    // that can take until the buffer runs dry, hence the same bound as the playing below.
    const restarted = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/stream', { timeout: 90000 });
    await page.locator('.button.play', { hasText: /^(Play|Resume)/ }).click();
    await restarted;
    await page.waitForFunction(() => {
      const v = document.querySelector('.player video');
      return v?.dataset.first === 'yes' && !v.paused && v.currentTime > 1 && !document.querySelector('.player-status');
    }, null, { timeout: 90000 });
    // Asked again only while the computer was full, always at the same position.
    await page.waitForTimeout(2000);
    const restarts = streams.slice(own);
    assert.deepEqual(restarts.map((s) => s.status).filter((status) => status !== 503), [200], JSON.stringify(restarts));
    const restart = restarts.at(-1);
    for (const s of restarts) assert.deepEqual([s.movieId, s.t], [idOf(names[0]), restart.t], JSON.stringify(restarts));
    assert.ok(Math.abs(restart.t - pausedAt) < 1, JSON.stringify({ restart, pausedAt }));
    assert.equal(await page.getByRole('button', { name: 'Tap to play' }).count(), 0);
    assert.equal(await page.getByRole('alert').count(), 0);

    // What the phone saves is the restart's position plus what played since.
    const posted = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/progress') posted.push(JSON.parse(r.postData()).positionSecs);
    });
    const playedSince = await video.evaluate((v) => v.currentTime);
    await page.getByRole('button', { name: 'Library' }).click();
    await tile(page, names[0]).waitFor();
    for (let i = 0; i < 100 && posted.length === 0; i++) await page.waitForTimeout(20);
    assert.ok(posted.at(-1) >= restart.t + playedSince - 0.5, JSON.stringify({ posted, restart, playedSince }));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
