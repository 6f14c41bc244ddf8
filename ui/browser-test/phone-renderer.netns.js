// The phone remote against a real DLNA renderer: velmarin-testd in one network namespace,
// gmediarender in the other, and Chromium (phone emulation) started inside the server's
// namespace, so that the page reaches the server on its loopback while discovery and the
// renderer's fetches run over the veth pair. The phone opens a title, picks the renderer
// from the screen picker, casts, follows the position, pauses and stops; the renderer is
// asked over SOAP what it does, and the resume point is read back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromiumPath } from './support/browser.js';
import { launchPhoneBrowser, makeClip, newPhone, phoneSkipReason, startTestd, tempDir } from './phone-support.js';

const netnsPair = new URL('../../scripts/netns-pair', import.meta.url).pathname;
const has = (program) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;

function skipReason() {
  if (process.getuid?.() !== 0) return 'needs root (network namespaces)';
  const phone = phoneSkipReason();
  if (phone) return phone;
  for (const program of ['ip', 'gmediarender', 'curl']) if (!has(program)) return `needs ${program}`;
  return null;
}

const skip = skipReason();
const ns = { a: `vmt-phonea-${process.pid}`, b: `vmt-phoneb-${process.pid}` };
const title = 'Harbour Lights';
const rendererName = 'Phone Renderer';

let work;
let server;
let renderer;
let browser;
let pairMade = false;

function destroyPair() {
  if (!pairMade) return;
  pairMade = false;
  spawnSync(netnsPair, ['destroy', ns.a, ns.b]);
}
// A run that is cut short must not leave the namespaces behind.
process.once('exit', destroyPair);

before(async () => {
  if (skip) return;
  work = tempDir('velmarin-phone-renderer-');
  const library = join(work, 'library');
  mkdirSync(library);
  makeClip(join(library, `${title}.mp4`), 'direct', 20);
  const made = spawnSync(netnsPair, ['create', ns.a, ns.b], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  pairMade = true;
  server = await startTestd([library], { netns: ns.a, dataDir: join(work, 'data'), accessLog: join(work, 'access') });
  renderer = spawn('ip', ['netns', 'exec', ns.b, 'gmediarender', '-I', 'vm0', '-f', rendererName,
    '-u', '6b0c4c1e-0000-4000-8000-00000000f0e1', '--gstout-videopipe', 'fakesink sync=true',
    '--gstout-audiopipe', 'fakesink sync=true', '--logfile', join(work, 'renderer.log')], { stdio: 'ignore' });
  // Chromium runs inside the server's namespace; playwright talks to it over a pipe.
  const wrapper = join(work, 'chromium-in-netns');
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${ns.a}' '${chromiumPath}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  browser = await launchPhoneBrowser([], { executablePath: wrapper });
});

after(async () => {
  await browser?.close();
  if (renderer && renderer.exitCode === null) {
    const gone = new Promise((done) => renderer.once('exit', done));
    renderer.kill('SIGTERM');
    await Promise.race([gone, new Promise((done) => setTimeout(done, 5000))]);
    if (renderer.exitCode === null) renderer.kill('SIGKILL');
  }
  await server?.stop();
  destroyPair();
  if (work) rmSync(work, { recursive: true, force: true });
});

// One request with curl from inside the server's namespace.
function curlInA(args) {
  return new Promise((resolve) => {
    execFile('ip', ['netns', 'exec', ns.a, 'curl', '-sS', '-m', '10', ...args], { encoding: 'utf8' },
      (error, stdout, stderr) => resolve(error ? `curl failed: ${stderr}` : stdout));
  });
}

// The renderer's AVTransport, found from its description and asked directly.
async function transportOf(descriptionUrl) {
  const description = await curlInA([descriptionUrl]);
  const service = description.split('<service>').find((s) => /<serviceType>[^<]*AVTransport/.test(s));
  assert.ok(service, `no AVTransport in ${description}`);
  const control = new URL(service.match(/<controlURL>\s*([^<]+?)\s*<\/controlURL>/)[1], descriptionUrl).href;
  const type = 'urn:schemas-upnp-org:service:AVTransport:1';
  const soap = (action) => curlInA(['-X', 'POST', '-H', 'Content-Type: text/xml; charset="utf-8"',
    '-H', `SOAPACTION: "${type}#${action}"`, '--data-binary',
    '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
    + 's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
    + `<u:${action} xmlns:u="${type}"><InstanceID>0</InstanceID></u:${action}></s:Body></s:Envelope>`, control]);
  return {
    async state() {
      return (await soap('GetTransportInfo')).match(/<CurrentTransportState>([^<]*)</)?.[1] ?? '?';
    },
    async position() {
      const time = (await soap('GetPositionInfo')).match(/<RelTime>(\d+):(\d+):(\d+(?:\.\d+)?)</);
      return time ? Number(time[1]) * 3600 + Number(time[2]) * 60 + Number(time[3]) : -1;
    },
    // The TV's own remote pressing stop.
    stop: () => soap('Stop'),
  };
}

// Picks the renderer in the screen list, scanning again as a user would while it is missing
// (discovery runs over SSDP between the namespaces; the renderer may still be starting).
async function pickRenderer(page) {
  const screen = page.getByRole('button', { name: new RegExp(`^${rendererName}.*, SMART TV, online$`) });
  const scanAgain = page.getByRole('button', { name: 'Scan again' });
  await eventually(async () => {
    if (await screen.isVisible()) return true;
    if (await scanAgain.isVisible()) await scanAgain.click();
    return false;
  }, 45000, 'the renderer is listed');
  await screen.click();
}

// Polls `probe` until it gives a truthy value or `limitMs` passes.
async function eventually(probe, limitMs, what) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) assert.fail(`${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const clockSecs = (text) => {
  const parts = text.trim().split(':').map(Number);
  return parts.reduce((total, n) => total * 60 + n, 0);
};

// The page's event-stream messages, recorded as they arrive: the page reads the stream
// through fetch, and a copy of its body is read here.
const recordEvents = `(() => {
  window.__castEvents = [];
  const realFetch = window.fetch.bind(window);
  const record = async (body) => {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
      const { done, value } = await reader.read().catch(() => ({ done: true }));
      if (done) return;
      text += decoder.decode(value, { stream: true }).replace(/\\r\\n?/g, '\\n');
      for (let cut = text.indexOf('\\n\\n'); cut >= 0; cut = text.indexOf('\\n\\n')) {
        const data = text.slice(0, cut).split('\\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trimStart()).join('\\n');
        text = text.slice(cut + 2);
        try {
          const m = JSON.parse(data);
          if (m?.type === 'cast') window.__castEvents.push({ ...m, at: Date.now() });
        } catch {}
      }
    }
  };
  window.fetch = async (input, init) => {
    const res = await realFetch(input, init);
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    if (url.pathname !== '/api/sse' || !res.body) return res;
    const [mine, page] = res.body.tee();
    record(mine);
    return new Response(page, { status: res.status, statusText: res.statusText, headers: res.headers });
  };
})();`;

// A phone that records its cast events, its page errors and the last screen list it got.
async function rendererPhone() {
  const context = await newPhone(browser);
  await context.addInitScript(recordEvents);
  const page = await context.newPage();
  const seen = { errors: [], devices: [] };
  page.on('pageerror', (e) => seen.errors.push(e.message));
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname === '/api/devices') seen.devices = await r.json().catch(() => seen.devices);
  });
  return { context, page, seen };
}

test('the phone picks the renderer, casts, follows the position, pauses and stops', { skip: skip ?? false, timeout: 100000 }, async () => {
  const { context, page, seen } = await rendererPhone();
  // A second phone with its remote open, on which nothing is cast yet.
  const other = await rendererPhone();
  try {
    await other.page.goto(`${server.url}/#access=${server.control}&route=%2Fremote`);
    await other.page.getByText('Nothing is casting yet').waitFor();
    const otherShows = other.page.evaluate((name) => new Promise((done) => {
      const check = () => {
        if (!document.body.innerText.includes(`Casting · ${name}`)) return false;
        done(Date.now());
        return true;
      };
      if (check()) return;
      const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    }), rendererName);

    await page.goto(`${server.url}/#access=${server.control}`);
    await page.locator('.grid .tile', { hasText: title }).click();
    await page.getByRole('heading', { name: title }).waitFor();
    // The title view asks for the playability, which probes the clip's duration.
    await page.getByRole('button', { name: 'Cast to a TV' }).click();
    await page.getByText('Cast to which screen?').waitFor();

    await pickRenderer(page);

    await page.getByText(`Casting · ${rendererName}`).waitFor({ timeout: 20000 });
    await page.getByRole('heading', { name: title }).waitFor();
    await page.getByText('Original quality · no transcode').waitFor();

    // The other phone's remote follows the cast this one started, within a second of the
    // first event that named the title.
    const shownAt = await otherShows;
    const heardAt = await other.page.evaluate(() => window.__castEvents.find((e) => e.movieId != null)?.at);
    assert.ok(heardAt && shownAt - heardAt < 1000, JSON.stringify({ heardAt, shownAt }));
    await other.page.getByRole('heading', { name: title }).waitFor();
    assert.deepEqual(other.seen.errors, []);
    const device = seen.devices.find((d) => d.name.startsWith(rendererName));
    assert.ok(device, JSON.stringify(seen.devices));
    const transport = await transportOf(device.address);
    await eventually(async () => (await transport.state()) === 'PLAYING', 15000, 'the renderer plays');

    // The shown time advances with the positions the poller publishes, and agrees with
    // what the renderer itself reports.
    const time = page.locator('.seek-times span').first();
    assert.equal(await page.locator('.seek-times span').last().textContent(), '00:20');
    await eventually(async () => clockSecs(await time.textContent()) >= 3, 20000, 'the position advances');
    const heard = await page.evaluate(() => window.__castEvents.filter((e) => e.movieId != null && e.playing));
    assert.ok(heard.some((e) => e.positionSecs >= 1), JSON.stringify(heard));
    const shown = clockSecs(await time.textContent());
    const reported = await transport.position();
    assert.ok(Math.abs(shown - reported) <= 2, JSON.stringify({ shown, reported }));

    // Pause two seconds after a poll, so that the position the session last heard is two
    // seconds old: the page shows paused, the renderer is paused, and the page gets the
    // paused position before the poller's next regular poll (five seconds after the last)
    // would have brought it.
    const polled = await eventually(() => page.evaluate(() => {
      const last = window.__castEvents.at(-1);
      return last && last.playing && last.positionSecs > 0 && Date.now() - last.at < 1000 ? last : null;
    }), 15000, 'a fresh position from the poller');
    await page.waitForFunction((at) => Date.now() >= at + 2000, polled.at);
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Play' }).waitFor();
    const answeredAt = await page.evaluate(() => Date.now());
    await eventually(async () => (await transport.state()) === 'PAUSED_PLAYBACK', 10000, 'the renderer pauses');
    const pausedAt = await transport.position();
    const deadline = Math.max(polled.at + 4700, answeredAt + 1000);
    await eventually(async () => {
      const [shownNow, now] = await Promise.all([time.textContent(), page.evaluate(() => Date.now())]);
      if (now > deadline) {
        const events = await page.evaluate(() => window.__castEvents);
        assert.fail(`the page shows ${shownNow} at pause, the renderer ${pausedAt}; ${JSON.stringify({ polled: polled.at, answeredAt, now, events: events.map((e) => [e.at, e.playing, e.positionSecs]) })}`);
      }
      return Math.abs(clockSecs(shownNow) - pausedAt) <= 1;
    }, 10000, 'the paused position is shown');
    const still = await time.textContent();
    await page.waitForTimeout(1500);
    assert.equal(await time.textContent(), still, 'a paused cast does not move');
    assert.equal(await page.getByRole('button', { name: 'Play' }).count(), 1);
    assert.equal(await transport.state(), 'PAUSED_PLAYBACK');

    // Stop: the page leaves the remote, the renderer stops, the resume point is written.
    await page.getByRole('button', { name: 'Stop casting' }).click();
    await page.getByText('Nothing is casting yet').waitFor();
    await page.getByRole('button', { name: 'Choose a screen' }).waitFor();
    await eventually(async () => (await transport.state()) === 'STOPPED', 10000, 'the renderer stops');
    const movie = await page.evaluate(() => fetch('/api/movies').then((r) => r.json()))
      .then((list) => list.find((m) => m.title === title));
    const stored = await page.evaluate((id) => fetch(`/api/movie/${id}`).then((r) => r.json()), movie.id);
    const resumeAt = stored.progress?.[0]?.positionSecs;
    assert.ok(typeof resumeAt === 'number' && Math.abs(resumeAt - pausedAt) <= 1, JSON.stringify({ stored, pausedAt }));
    // The title offers to resume there.
    await page.getByRole('button', { name: 'Go to library' }).click();
    await page.locator('.grid .tile', { hasText: title }).click();
    const mm = String(Math.floor(resumeAt / 60)).padStart(2, '0');
    const ss = String(Math.floor(resumeAt % 60)).padStart(2, '0');
    await page.locator('.button.play', { hasText: `Resume ${mm}:${ss}` }).waitFor();

    // The renderer fetched the file itself, below the media capability.
    const access = readFileSync(join(work, 'access'), 'utf8');
    assert.match(access, new RegExp(`^GET /cast-media/${server.media}/\\S*Harbour%20Lights\\.mp4 20[06] `, 'm'));
    assert.deepEqual(seen.errors, []);
  } finally {
    await context.close();
    await other.context.close();
  }
});

// The session ends on the renderer's side: the poller publishes the screen without a title.
test('a cast played to its end and one stopped on the TV leave the remote, which then sends no play', { skip: skip ?? false, timeout: 120000 }, async () => {
  const { context, page, seen } = await rendererPhone();
  const plays = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/cast/play') plays.push(JSON.parse(r.postData()));
  });
  // The remote has left its mode: the screen is kept, nothing names a title or offers play.
  const leftTheRemote = async (what) => {
    await page.getByText('Ready to cast').waitFor({ timeout: 30000 });
    await page.getByRole('heading', { name: new RegExp(`^${rendererName}`) }).waitFor();
    for (const gone of ['Now playing', 'Casting · ']) assert.equal(await page.getByText(gone).count(), 0, `${what}: ${gone}`);
    assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).count(), 0, what);
    const last = await page.evaluate(() => window.__castEvents.at(-1));
    assert.ok(last.deviceId && last.movieId == null && last.playing === false, `${what}: ${JSON.stringify(last)}`);
  };
  try {
    await page.goto(`${server.url}/#access=${server.control}`);
    await page.locator('.grid .tile', { hasText: title }).click();
    await page.getByRole('button', { name: /^Cast to / }).click();
    const picker = page.getByText('Cast to which screen?');
    await picker.or(page.getByText(`Casting · ${rendererName}`)).first().waitFor();
    if (await picker.isVisible()) await pickRenderer(page);
    await page.getByText(`Casting · ${rendererName}`).waitFor({ timeout: 20000 });
    const device = seen.devices.find((d) => d.name.startsWith(rendererName));
    assert.ok(device, JSON.stringify(seen.devices));
    const transport = await transportOf(device.address);
    await eventually(async () => (await transport.state()) === 'PLAYING', 15000, 'the renderer plays');

    // To its end: the last seconds of the clip play out on the renderer.
    const slider = page.getByRole('slider', { name: 'Playback position' });
    await slider.evaluate((el) => {
      el.value = '0.85';
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await leftTheRemote('played to its end');

    // Again, stopped with the TV's own remote.
    await page.getByRole('button', { name: 'Go to library' }).click();
    await page.locator('.grid .tile', { hasText: title }).click();
    await page.getByRole('button', { name: `Cast to ${device.name}` }).click();
    await page.getByText(`Casting · ${rendererName}`).waitFor({ timeout: 20000 });
    await eventually(async () => (await transport.state()) === 'PLAYING', 15000, 'the renderer plays again');
    // Watched a moment: a stop before the title ever moved reads as a file the TV could not play.
    const from = await transport.position();
    await eventually(async () => (await transport.position()) > from + 1, 15000, 'the renderer moves on');
    await transport.stop();
    await leftTheRemote('stopped on the TV');
    assert.ok(plays.length === 2 && plays.every((p) => p.movieId != null), JSON.stringify(plays));
    assert.deepEqual(seen.errors, []);
  } finally {
    await context.close();
  }
});
