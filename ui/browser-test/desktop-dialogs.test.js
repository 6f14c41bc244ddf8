// The desktop page's dialogs and side views in Chromium against the stub bridge: the cast
// picker (focus trap, Escape timing, pending cast, error texts), the phone link and its QR
// code, the now-playing bar, settings and the onboarding drop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { browserSkipReason } from './support/browser.js';
import { appVersion, baseTable, commandCalls, desktopSession, idleCast, movie } from './desktop-stub.js';

const skip = browserSkipReason();
let s;
before(async () => {
  if (!skip) s = await desktopSession();
});
after(async () => s?.close());

const screens = [
  { id: 'dlna:http://10.0.0.5:8200/d.xml', name: 'Living Room TV · LG C3', protocol: 'dlna', address: 'http://10.0.0.5:8200/d.xml', capabilities: { pause: true, seek: true, volume: true }, online: true },
  { id: 'airplay:10.0.0.7:7000', name: 'Den', protocol: 'airplay', address: '10.0.0.7:7000', capabilities: { pause: true, seek: true, volume: false }, online: true },
];
const chosen = { ...idleCast, deviceId: screens[0].id, deviceName: 'Living Room TV · LG C3' };
const casting = (fields = {}) => ({ ...chosen, movieId: 1, title: 'Title 1', playing: true, positionSecs: 0, mode: 'direct', ...fields });
const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);

test('cast picker: Tab wraps both ways, Escape closes after the exit motion or at once, focus returns', { skip: skip ?? false }, async () => {
  for (const reducedMotion of [false, true]) {
    const page = await s.open({ table: baseTable({ discover_devices: { ok: screens }, cast_state: { ok: chosen } }), clock: true, reducedMotion });
    await page.locator('.wall .poster').first().waitFor();
    await page.locator('.cast-pill').focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: /^Den/ }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'dialog', 'focus on the dialog at first');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedName(page), 'Pick a title', 'Shift+Tab from the dialog goes to the last');
    await page.keyboard.press('Tab');
    assert.equal(await focusedName(page), 'Close', 'Tab from the last wraps to the close button');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedName(page), 'Pick a title', 'Shift+Tab from the first wraps to the last');

    await page.keyboard.press('Escape');
    if (reducedMotion) {
      assert.equal(await dialog.count(), 0, 'reduced motion closes at once');
    } else {
      await page.clock.runFor(223);
      assert.equal(await dialog.count(), 1, 'still fading out');
      await page.clock.runFor(2);
      assert.equal(await dialog.count(), 0);
    }
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('cast-pill')), true, 'focus back on the cast button');
    await page.close();
  }
});

test('a pending cast: Play on TV without a screen opens the picker, choosing a screen casts the resumed episode', { skip: skip ?? false }, async () => {
  const series = movie(12, {
    title: 'Harbour',
    childrenJson: JSON.stringify(['H/E1.mkv', 'H/E2.mkv', 'H/E3.mkv', 'H/E4.mkv']),
    progress: [{ episode: 2, positionSecs: 30, updatedAt: 1 }, { episode: 4, positionSecs: 90, updatedAt: 2 }],
  });
  const page = await s.open({
    table: baseTable({
      query_movie: { ok: series },
      discover_devices: { ok: screens },
      select_device: { ok: chosen },
      cast_play: { ok: casting({ movieId: 12, title: 'Harbour', episode: 2 }) },
    }),
    hash: '#/movie/12',
  });
  await page.getByRole('button', { name: 'Resume EP02 on TV' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: /^Living Room TV/ }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await commandCalls(page, 'select_device')).map((c) => c.args), [{ deviceId: screens[0].id }]);
  assert.deepEqual((await commandCalls(page, 'cast_play')).map((c) => c.args), [{ deviceId: screens[0].id, movieId: 12, episode: 2 }]);
  await page.getByRole('button', { name: 'Pause on TV' }).waitFor();
  assert.equal(await page.locator('.cast-panel-head').textContent(), 'Casting · Living Room TV · LG C3');
  assert.equal(await page.locator('.now-bar.shown .now-title').textContent(), 'Harbour · Living Room TV · LG C3');
  await page.close();
});

test('cast failures become the texts of their kind; pairing shows its help and the DLNA way out', { skip: skip ?? false }, async () => {
  const cases = [
    { kind: { kind: 'unsupported', message: 'cast_play: casting is not supported in this build' }, text: "Living Room TV can't play this file. Try watching it on your phone." },
    { kind: { kind: 'deviceNotFound', id: 'x' }, text: "Living Room TV isn't answering. It may be asleep — try turning it on, or pick another screen." },
    { kind: { kind: 'serverNotRunning' }, text: "Velmarin's local server isn't running. Restart Velmarin." },
    { kind: { kind: 'movieNotFound', id: 1 }, text: 'That video is no longer in your library. Refresh your library, then try again.' },
    { kind: 'socket closed', text: 'Something went wrong talking to Living Room TV. Try again, or pick another screen.' },
  ];
  for (const c of cases) {
    const page = await s.open({ table: baseTable({ query_movie: { ok: movie(1) }, cast_state: { ok: chosen }, discover_devices: { ok: screens }, cast_play: { err: c.kind } }), hash: '#/movie/1' });
    await page.getByRole('button', { name: 'Play on TV' }).click();
    assert.equal(await page.getByRole('dialog').getByRole('alert').locator('span').textContent(), c.text, JSON.stringify(c.kind));
    await page.close();
  }

  // discover_devices rejects with a plain text while casting is not built: the empty list stays.
  const none = await s.open({ table: baseTable({ discover_devices: { err: 'device discovery is not available' } }) });
  await none.locator('.cast-pill').click();
  await none.getByText('No screens found. Check that the TV is awake and on the same Wi-Fi.').waitFor();
  await none.getByRole('button', { name: 'Scan again' }).click();
  await none.getByRole('button', { name: 'Scan again' }).waitFor();
  assert.equal((await commandCalls(none, 'discover_devices')).length, 2);
  await none.close();

  const pairing = await s.open({
    table: baseTable({ discover_devices: { ok: screens }, select_device: [{ err: { kind: 'pairingRequired', device: '10.0.0.7' } }, { ok: chosen }] }),
  });
  await pairing.locator('.cast-pill').click();
  await pairing.getByRole('button', { name: /^Den/ }).click();
  await pairing.getByText('10.0.0.7 requires pairing').waitFor();
  assert.equal(await pairing.getByRole('alert').count(), 0, 'pairing is help, not an error');
  await pairing.getByRole('button', { name: 'Cast via DLNA' }).click();
  await pairing.getByText('Ready to cast to').waitFor();
  assert.deepEqual((await commandCalls(pairing, 'select_device')).map((c) => c.args.deviceId), [screens[1].id, screens[0].id]);
  await pairing.close();
});

// What the dialog's code reads as, or null while it holds none that reads.
async function decodeQr(page) {
  const canvas = page.locator('.qr-code canvas');
  if ((await canvas.count()) === 0) return null;
  const { width, height, data } = await canvas.evaluate((el) => {
    const img = el.getContext('2d').getImageData(0, 0, el.width, el.height);
    return { width: img.width, height: img.height, data: Array.from(img.data) };
  });
  return jsQR(Uint8ClampedArray.from(data), width, height);
}
const decodedOrigin = async (page) => {
  const code = await decodeQr(page);
  return code ? new URL(code.data).origin : null;
};
async function waitForOrigin(page, want, ms = 5000) {
  const end = Date.now() + ms;
  let seen = null;
  while (Date.now() < end) {
    seen = await decodedOrigin(page);
    if (seen === want) return seen;
    await new Promise((r) => setTimeout(r, 100));
  }
  return seen;
}

test('phone link: the QR code decodes to the link with the access capability and the phone route', { skip: skip ?? false }, async () => {
  const cases = [
    { hash: '#/movie/12', route: '/movie/12' },
    { hash: '', route: '/library' },
  ];
  for (const c of cases) {
    const page = await s.open({ table: baseTable({ query_movie: { ok: movie(12) }, server_url: { ok: 'http://192.168.4.9:6600/#access=c%2Fap' } }), hash: c.hash });
    if (c.hash) await page.getByRole('button', { name: 'Watch on your phone' }).last().click();
    else await page.locator('.topbar [title="Watch on your phone"]').click();
    await page.locator('.qr-code canvas').waitFor();
    const code = await decodeQr(page);
    assert.ok(code, 'the canvas holds a readable code');
    const link = new URL(code.data);
    assert.equal(link.origin, 'http://192.168.4.9:6600');
    const pairs = new URLSearchParams(link.hash.slice(1));
    assert.deepEqual([...pairs.keys()], ['access', 'route']);
    assert.equal(pairs.get('access'), 'c/ap');
    assert.equal(pairs.get('route'), c.route);
    assert.ok(code.data.includes(`route=${encodeURIComponent(c.route)}`), 'the route is form-encoded');
    assert.equal(await page.locator('.copy-link').textContent(), 'http://192.168.4.9:6600');
    await page.close();
  }
});

// The machine's address moves under the app (a Wi-Fi that came up after it, a new lease):
// the link is read at each opening and at the copy, and an open dialog follows the shell's
// address event.
test('phone link follows the address: read at each opening and copy, redrawn on the shell\'s address event', { skip: skip ?? false }, async () => {
  const at = (host) => ({ ok: `http://${host}:6600/#access=k` });
  const page = await s.open({ table: baseTable({ server_url: at('127.0.0.1') }) });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.site.url });
  await page.locator('.wall .poster').first().waitFor();
  const qrButton = page.locator('.topbar [title="Watch on your phone"]');
  await qrButton.click();
  assert.equal(await waitForOrigin(page, 'http://127.0.0.1:6600'), 'http://127.0.0.1:6600');
  await page.keyboard.press('Escape');
  await page.locator('.qr-code').waitFor({ state: 'detached' });

  // No event reached the page: the next opening reads the link anew.
  await page.evaluate((a) => window.__setAnswer('server_url', a), at('10.95.0.1'));
  await qrButton.click();
  assert.equal(await waitForOrigin(page, 'http://10.95.0.1:6600'), 'http://10.95.0.1:6600');

  // A new lease while the dialog is open.
  await page.evaluate((a) => window.__setAnswer('server_url', a), at('10.95.0.7'));
  await page.evaluate(() => window.__emit('server:lan-address', { address: '10.95.0.7' }));
  assert.equal(await waitForOrigin(page, 'http://10.95.0.7:6600'), 'http://10.95.0.7:6600');
  assert.equal(await page.locator('.copy-link .mono').textContent(), 'http://10.95.0.7:6600');

  // The copy reads the link at the click, even one the page has not heard of.
  await page.evaluate((a) => window.__setAnswer('server_url', a), at('10.95.0.9'));
  await page.locator('.copy-link').click();
  await page.waitForFunction(async () => (await navigator.clipboard.readText()).startsWith('http://10.95.0.9:6600/'), null, { timeout: 5000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('phone link without a server: waiting, then the not-started text after 20 s; the code once the URL arrives', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable({ server_url: [{ ok: null }] }), clock: true });
  await page.locator('.wall .poster').first().waitFor();
  await page.locator('.topbar [title="Watch on your phone"]').click();
  await page.getByText('Waiting for the local server…').waitFor();
  assert.equal(await page.locator('.copy-link').isDisabled(), true);
  await page.clock.runFor(19000);
  assert.equal(await page.getByText("Velmarin's local server hasn't started.", { exact: false }).count(), 0);
  await page.clock.runFor(1100);
  await page.getByText("Velmarin's local server hasn't started. Restarting Velmarin usually fixes it.").waitFor();
  await page.evaluate(() => window.__setAnswer('server_url', { ok: 'http://10.1.1.1:6600/#access=k' }));
  await page.clock.runFor(1000);
  await page.locator('.qr-code canvas').waitFor();
  assert.equal(await page.locator('.copy-link').isDisabled(), false);
  await page.close();
});

test('now-playing bar: position against the duration, pause and resume of the same episode, the error in place of the controls', { skip: skip ?? false }, async () => {
  const cases = [
    { duration: 100, position: 125, text: '01:40 / 01:40' },
    { duration: null, position: 125, text: '02:05' },
  ];
  for (const c of cases) {
    const page = await s.open({ table: baseTable({ query_movies: { ok: [movie(1, { duration: c.duration })] }, cast_state: { ok: casting({ playing: false, positionSecs: c.position }) } }) });
    await page.locator('.now-bar.shown').waitFor();
    assert.equal(await page.locator('.now-position').textContent(), c.text);
    await page.close();
  }

  const page = await s.open({
    table: baseTable({
      cast_state: { ok: casting({ playing: true, positionSecs: 100, episode: 3 }) },
      cast_pause: { ok: casting({ playing: false, positionSecs: 104, episode: 3 }) },
      cast_play: [{ ok: casting({ playing: true, positionSecs: 0, episode: 3 }) }, { err: { kind: 'deviceNotFound', id: 'x' } }],
    }),
    clock: true,
  });
  await page.locator('.now-bar.shown').waitFor();
  // The ticker started with the page's load, while the clock still flowed up to its pause
  // (later on a loaded machine): it may have ticked already. From here three seconds
  // are three ticks.
  const seconds = async () => {
    const [clock, total] = (await page.locator('.now-position').textContent()).split(' / ');
    assert.equal(total, '1:00:00');
    const [m, sec] = clock.split(':').map(Number);
    return m * 60 + sec;
  };
  const start = await seconds();
  assert.ok(start >= 100 && start < 110, `starts at 100 s (${start})`);
  await page.clock.runFor(3000);
  assert.equal(await seconds(), start + 3, 'one second a tick');
  await page.getByRole('button', { name: 'Pause' }).click();
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.getByRole('button', { name: 'Pause' }).waitFor();
  assert.deepEqual((await commandCalls(page, 'cast_play')).map((c) => c.args), [{ deviceId: screens[0].id, movieId: 1, episode: 3 }]);
  await page.clock.runFor(5000);
  assert.equal(await page.locator('.now-position').textContent(), 'Starting…', 'a resumed cast is starting until its screen reports: no ticks from the resume point');
  await page.getByRole('button', { name: 'Pause' }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'cast_pause').length === 2);
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.locator('.now-error').waitFor();
  assert.equal(await page.locator('.now-error').textContent(), "Living Room TV isn't answering. It may be asleep — try turning it on, or pick another screen.");
  assert.equal(await page.getByRole('button', { name: 'Stop', exact: true }).count(), 1);
  await page.close();
});

test('settings: add, rescan and remove notices, the remove dialog holds while removing, switches re-read', { skip: skip ?? false }, async () => {
  const table = baseTable({
    'plugin:dialog|open': [{ ok: '/' }, { ok: null }, { err: 'dialog failed' }],
    add_place: { ok: 2 },
    list_places: { ok: [{ id: 1, path: '/media', name: 'Media' }] },
    refresh_library: [{ ok: {} }, { err: 'scan failed' }],
    remove_place: { hold: true },
    get_config: [{ ok: 'off' }, { ok: 'on' }],
    set_config: { ok: null },
  });
  const page = await s.open({ table, hash: '#/settings' });
  const notice = page.locator('.notice');
  await page.getByRole('button', { name: '+ Add folder' }).click();
  await notice.waitFor();
  assert.equal(await notice.textContent(), 'Folder was added and the library was refreshed.');
  assert.deepEqual((await commandCalls(page, 'add_place')).map((c) => c.args), [{ path: '/', name: null }]);
  assert.deepEqual((await commandCalls(page, 'plugin:dialog|open'))[0].args, { options: { directory: true, multiple: false, title: 'Choose a folder with your videos' } });
  await page.getByRole('button', { name: '+ Add folder' }).click();
  await notice.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: '+ Add folder' }).click();
  await page.getByRole('alert').waitFor();
  assert.equal(await page.getByRole('alert').textContent(), "That folder couldn't be added. Check its permissions and try again.");
  await page.getByRole('button', { name: 'Rescan all folders' }).click();
  await page.getByText('The library couldn\'t be rescanned. Try again in a moment.').waitFor();

  const hw = page.getByRole('switch', { name: 'Use the graphics card when converting' });
  assert.equal(await hw.getAttribute('aria-checked'), 'false');
  await hw.click();
  await page.waitForFunction(() => document.querySelector('[aria-label="Use the graphics card when converting"]').getAttribute('aria-checked') === 'true');
  assert.deepEqual((await commandCalls(page, 'set_config')).map((c) => c.args), [{ key: 'hw_accel', value: 'on' }]);
  assert.equal(await page.getByText(`Velmarin ${appVersion}`).count(), 1);

  await page.getByRole('button', { name: 'Remove' }).click();
  const dialog = page.getByRole('dialog');
  assert.equal(await dialog.getByRole('heading').textContent(), 'Remove Media?');
  await page.keyboard.press('Tab');
  assert.equal(await focusedName(page), 'Cancel', 'the first Tab lands on Cancel');
  await dialog.getByRole('button', { name: 'Remove from Velmarin' }).click();
  await dialog.getByRole('button', { name: 'Removing…' }).waitFor();
  await page.keyboard.press('Escape');
  await page.waitForTimeout(400);
  assert.equal(await dialog.count(), 1, 'Escape while removing does nothing');
  assert.equal(await dialog.getByRole('button', { name: 'Close' }).isDisabled(), true);
  await page.close();
});

test('a rescan with a place that did not answer says so in one line naming it, in settings and on the library', { skip: skip ?? false }, async () => {
  const summary = { added: [], removed: [], updated: [], notAnswering: 1, notAnsweringPlaces: ['/mnt/nas/Films'] };
  const table = baseTable({
    list_places: { ok: [{ id: 1, path: '/mnt/nas/Films', name: 'NAS films' }, { id: 2, path: '/home/u/Videos', name: null }] },
    refresh_library: [{ ok: summary }, { ok: { added: [], removed: [], updated: [] } }],
  });
  const page = await s.open({ table, hash: '#/settings' });
  const line = 'Not answering: NAS films. Its titles are kept as they were.';
  await page.getByRole('button', { name: 'Rescan all folders' }).click();
  await page.getByText(line).waitFor();
  await page.evaluate(() => { window.location.hash = '#/'; });
  assert.equal(await page.locator('.refresh-notice').textContent(), line);
  await page.evaluate(() => { window.location.hash = '#/settings'; });
  await page.getByRole('button', { name: 'Rescan all folders' }).click();
  await page.getByText('All media folders were rescanned.').waitFor();
  await page.evaluate(() => { window.location.hash = '#/'; });
  await page.locator('.wall .poster').first().waitFor();
  assert.equal(await page.locator('.refresh-notice').count(), 0, 'gone once every place answered');
  await page.close();
});

test('adding the first folder: the scan state holds from the add until the reloaded list, so the empty state never shows', { skip: skip ?? false }, async () => {
  const films = [movie(1), movie(2)];
  const table = baseTable({
    list_places: [{ ok: [] }, { ok: [{ id: 4, path: '/home/u/Films', name: 'Films' }] }],
    add_place: { ok: 4 },
    refresh_library: { gate: 'scan', ok: {} },
    query_movies: [{ ok: [] }, { gate: 'list', ok: films }],
  });
  const page = await s.open({ table });
  await page.getByRole('heading', { name: 'Your movies, on every screen in the house — and nothing in the cloud.' }).waitFor();
  await page.waitForFunction(() => window.__listeners('webview:drag-drop') === 1);
  await page.evaluate(() => {
    const seen = (window.__states = []);
    const state = () =>
      document.querySelector('.empty-title')?.textContent ??
      (document.querySelector('.wall .poster') ? 'wall' : document.querySelector('.scan-banner') ? 'scanning' : document.querySelector('.onboarding-title') ? 'onboarding' : 'other');
    new MutationObserver(() => {
      const now = state();
      if (seen[seen.length - 1] !== now) seen.push(now);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await page.evaluate(() => window.__emit('webview:drag-drop', { type: 'drop', paths: ['/home/u/Films'], position: { x: 1, y: 1 } }));
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'refresh_library'));
  assert.equal(await page.locator('.scan-banner').textContent(), 'Scanning Films — 0 /home/u/Films', 'before the first progress event');
  await page.evaluate(() => window.__emit('library:scan-progress', { path: '/home/u/Films', found: 2 }));
  await page.getByText('Scanning Films — 2').waitFor();
  await page.evaluate(() => window.__open('scan'));
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'query_movies').length === 2);
  assert.equal(await page.locator('.scan-banner').count(), 1, 'the scan state stays while the list reloads');
  await page.evaluate(() => window.__open('list'));
  await page.locator('.wall .poster').first().waitFor();
  await page.locator('.scan-banner').waitFor({ state: 'detached' });
  // Only the onboarding the sampler started on is left out: one after the scan began is a flash.
  const states = await page.evaluate(() => {
    const s = window.__states.filter((x) => x !== 'other');
    while (s[0] === 'onboarding') s.shift();
    return s;
  });
  assert.deepEqual(states, ['scanning', 'wall']);
  await page.close();
});

test('onboarding: a shell drop with a path adds it and opens the library; a drop of files alone shows the drop error', { skip: skip ?? false }, async () => {
  const table = baseTable({ list_places: [{ ok: [] }, { ok: [{ id: 4, path: '/home/u/Films', name: 'Films' }] }], add_place: { ok: 4 } });
  const page = await s.open({ table, clock: true });
  await page.getByRole('heading', { name: 'Your movies, on every screen in the house — and nothing in the cloud.' }).waitFor();
  await page.waitForFunction(() => window.__listeners('webview:drag-drop') === 1);

  // Files only: the shell sends no drop event, the page's own drop waits 300 ms.
  const zone = page.locator('.dropzone');
  await zone.dispatchEvent('drop', { dataTransfer: await page.evaluateHandle(() => new DataTransfer()) });
  await page.clock.runFor(301);
  assert.equal(await page.getByRole('alert').textContent(), 'Velmarin couldn’t read that drop. Use “Choose folder” instead.');

  await page.evaluate(() => window.__emit('webview:drag-drop', { type: 'over', paths: [], position: { x: 1, y: 1 } }));
  assert.equal(await zone.getAttribute('data-dragging'), '');
  await zone.dispatchEvent('drop', { dataTransfer: await page.evaluateHandle(() => new DataTransfer()) });
  await page.evaluate(() => window.__emit('webview:drag-drop', { type: 'drop', paths: ['/home/u/Films'], position: { x: 1, y: 1 } }));
  await page.locator('.wall').waitFor();
  await page.clock.runFor(400);
  assert.deepEqual((await commandCalls(page, 'add_place')).map((c) => c.args), [{ path: '/home/u/Films', name: 'Films' }]);
  assert.equal(await page.evaluate(() => location.hash), '#/library');
  assert.equal(await page.evaluate(() => window.__listeners('webview:drag-drop')), 0, 'the subscription ends with the view');
  await page.close();
});
