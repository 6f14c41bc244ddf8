// The desktop page in Chromium: sample mode, start-up, the error screen, the URL poll,
// the library wall's search, filters, sort and menus, and the detail view's texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSkipReason } from './support/browser.js';
import { baseTable, calls, commandCalls, desktopSession, movie } from './desktop-stub.js';

const skip = browserSkipReason();
let s;
before(async () => {
  if (!skip) s = await desktopSession();
});
after(async () => s?.close());

const tileTitles = (page) => page.locator('.wall .poster-title').allTextContents();

test('sample mode: two places, twelve titles, no stream, no window events; a page drop shows the drop error', { skip: skip ?? false }, async () => {
  const page = await s.open({ clock: true });
  await page.locator('.wall .poster').first().waitFor();
  assert.equal((await tileTitles(page)).length, 12);
  assert.equal(await page.locator('.sort-btn').textContent(), '12 titles · By date added');
  await page.getByRole('button', { name: 'Folders' }).click();
  assert.deepEqual(await page.locator('#folder-filter-options .menu-item').allTextContents(), ['All folders', 'Movies', 'Downloads', 'Add folder…']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.__streams), []);
  assert.equal(await page.evaluate(() => '__VELMARIN_BRIDGE__' in window), false);

  // The onboarding route with a page drop that no shell event follows.
  await page.evaluate(() => (location.hash = '/onboarding'));
  const zone = page.locator('.dropzone');
  await zone.waitFor();
  await zone.dispatchEvent('drop', { dataTransfer: await page.evaluateHandle(() => new DataTransfer()) });
  await page.clock.runFor(299);
  assert.equal(await page.locator('.onboarding-error').count(), 0);
  await page.clock.runFor(2);
  assert.equal(await page.locator('.onboarding-error').textContent(), 'Velmarin couldn’t read that drop. Use “Choose folder” instead.');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('start-up asks the five reads in parallel and registers each window event once', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable() });
  await page.locator('.wall .poster').first().waitFor();
  const log = await calls(page);
  // The theme event to the shell is no read.
  const commands = log.filter((c) => c.command && !c.command.startsWith('plugin:')).map((c) => c.command);
  assert.deepEqual(commands.slice(0, 5).sort(), ['cast_state', 'list_places', 'query_movies', 'server_local_url', 'server_url']);
  assert.deepEqual(log.find((c) => c.command === 'query_movies').args, {}, 'query_movies carries no query key');
  assert.deepEqual(log.filter((c) => c.listen).map((c) => c.listen), ['library:refresh', 'server:lan-address', 'library:scan-progress']);

  // A window refresh event reloads the list; scan progress outside a page refresh is dropped.
  await page.evaluate(() => window.__setAnswer('query_movies', { ok: [{ ...JSON.parse('{}'), id: 3, title: 'Third', relativePath: 'Third.mkv', placeId: 1, addedAt: 1 }] }));
  await page.evaluate(() => window.__emit('library:scan-progress', { path: '/media/x', found: 3 }));
  await page.evaluate(() => window.__emit('library:refresh', { added: [3], removed: [], updated: [] }));
  await page.waitForFunction(() => document.querySelectorAll('.wall .poster').length === 1);
  assert.equal(await page.locator('.scan-banner').count(), 0);
  await page.close();
});

test('announcements: one announcement gives one reload, reloads at most once a second, covers without any', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable(), clock: true });
  await page.locator('.wall .poster').first().waitFor();
  const reads = async () => (await commandCalls(page, 'query_movies')).length;
  const before = await reads();
  await page.evaluate(() => window.__setAnswer('query_movies', { ok: [{ id: 9, title: 'Nine', relativePath: 'Nine.mkv', placeId: 1, addedAt: 1 }] }));
  // One announcement arrives as the window event and again as the stream's message (here
  // the same event twice): it counts once.
  await page.evaluate(() => {
    for (let i = 0; i < 2; i++) window.__emit('library:refresh', { added: [9], removed: [1, 2], updated: [] });
  });
  await page.clock.runFor(1);
  await page.waitForFunction(() => document.querySelectorAll('.wall .poster').length === 1);
  assert.equal((await reads()) - before, 1, 'one read for one announcement');
  // Another one within the second waits for the rest of that second.
  await page.evaluate(() => window.__emit('library:refresh', { added: [10], removed: [], updated: [] }));
  await page.clock.runFor(500);
  assert.equal((await reads()) - before, 1, 'not within the second');
  await page.clock.runFor(600);
  await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'query_movies').length === n, before + 2);
  assert.equal((await reads()) - before, 2, 'then one more');
  await page.clock.runFor(3000);
  assert.equal((await reads()) - before, 2, 'and no more');
  await page.close();
});

test('the error screen: places first, the shortened text, an unknown reason, and a retry', { skip: skip ?? false }, async () => {
  const long = `${'x'.repeat(100)}   \n\t${'y'.repeat(100)}`;
  const cases = [
    { name: 'both fail', places: { err: 'db locked' }, movies: { err: 'query failed' }, text: 'db locked' },
    { name: 'movies fail', places: null, movies: { err: 'query  failed\nbadly' }, text: 'query failed badly' },
    { name: 'long text', places: { err: long }, movies: null, text: `${'x'.repeat(100)} ${'y'.repeat(58)}…` },
    { name: 'empty text', places: { err: '  ' }, movies: null, text: 'The reason is unknown.' },
    { name: 'error object', places: { err: { message: 'no such table: places' } }, movies: null, text: 'no such table: places' },
  ];
  for (const c of cases) {
    const table = baseTable();
    if (c.places) table.list_places = [c.places, table.list_places];
    if (c.movies) table.query_movies = [c.movies, table.query_movies];
    const page = await s.open({ table });
    await page.getByRole('heading', { name: "Velmarin couldn't start" }).waitFor();
    const text = await page.locator('.startup-text').textContent();
    assert.equal(text, `Your library didn't open. ${c.text}`, c.name);
    if (c.name === 'long text') assert.equal(Array.from(c.text).length, 160);
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.wall .poster').first().waitFor();
    const log = await calls(page);
    assert.equal(log.filter((x) => x.listen === 'library:refresh').length, 1, `${c.name}: refresh listener once`);
    assert.equal(log.filter((x) => x.listen === 'library:scan-progress').length, 1, `${c.name}: scan listener once`);
    await page.close();
  }
});

test('the URL poll: once a second for the missing URL, thirty tries at most, stops when both are known', { skip: skip ?? false }, async () => {
  const cases = [
    { name: 'server stopped', url: { ok: null }, local: { ok: null }, after: 33, urlCalls: 31, localCalls: 31 },
    { name: 'both arrive on the third tick', url: [{ ok: null }, { ok: null }, { ok: null }, { ok: 'http://10.0.0.2:6600/#access=a' }], local: [{ ok: null }, { ok: null }, { ok: null }, { ok: 'http://127.0.0.1:9/' }], after: 10, urlCalls: 4, localCalls: 4 },
    { name: 'only the LAN address missing', url: [{ ok: null }, { ok: 'http://10.0.0.2:6600/#access=a' }], local: { ok: 'http://127.0.0.1:9/' }, after: 10, urlCalls: 2, localCalls: 1 },
  ];
  for (const c of cases) {
    const page = await s.open({ table: baseTable({ server_url: c.url, server_local_url: c.local }), clock: true });
    await page.locator('.wall .poster').first().waitFor();
    for (let i = 0; i < c.after; i++) await page.clock.runFor(1000);
    assert.equal((await commandCalls(page, 'server_url')).length, c.urlCalls, `${c.name}: server_url`);
    assert.equal((await commandCalls(page, 'server_local_url')).length, c.localCalls, `${c.name}: server_local_url`);
    await page.close();
  }
});

const library = [
  movie(1, { title: 'Émile', addedAt: 10, year: 2001, duration: 100, placeId: 1 }),
  movie(2, { title: 'alpha', addedAt: 30, year: 1999, duration: 300, placeId: 2 }),
  movie(3, { title: null, relativePath: 'Zulu.Night.mkv', addedAt: 20, duration: null, placeId: 1 }),
  movie(4, { title: 'Beta Show', addedAt: 40, childrenJson: '["Beta Show/E1.mkv","Beta Show/E2.mkv"]', duration: null, placeId: 2 }),
  movie(5, { title: 'ember', addedAt: 5, year: 2001, duration: 100, placeId: 1 }),
];
const places = [{ id: 1, path: '/media/films', name: null }, { id: 2, path: '/media/more', name: 'More' }];

test('search, folder, chip and sort steps give the visible titles', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable({ query_movies: { ok: library }, list_places: { ok: places } }) });
  await page.locator('.wall .poster').first().waitFor();
  const search = page.getByPlaceholder('Search titles…');
  const sortBy = async (label) => {
    await page.locator('.sort-btn').click();
    await page.getByRole('group', { name: 'Sort titles' }).getByRole('button', { name: label }).click();
  };
  const folderBy = async (label) => {
    await page.locator('[aria-controls="folder-filter-options"]').click();
    await page.getByRole('group', { name: 'Filter by folder' }).getByRole('button', { name: label, exact: true }).click();
  };
  const cases = [
    { name: 'date added', act: async () => {}, titles: ['Beta Show', 'alpha', 'Zulu.Night.mkv', 'Émile', 'ember'] },
    { name: 'by title ignores case and accents, keeps list order on ties', act: () => sortBy('By title'), titles: ['alpha', 'Beta Show', 'ember', 'Émile', 'Zulu.Night.mkv'] },
    { name: 'by year, missing as 0, ties in list order', act: () => sortBy('By year'), titles: ['Émile', 'ember', 'alpha', 'Zulu.Night.mkv', 'Beta Show'] },
    { name: 'by runtime', act: () => sortBy('By runtime'), titles: ['alpha', 'Émile', 'ember', 'Zulu.Night.mkv', 'Beta Show'] },
    { name: 'search finds a null title by its path', act: () => search.fill('zulu'), titles: ['Zulu.Night.mkv'] },
    { name: 'a search of blanks filters nothing', act: () => search.fill('   '), count: 5 },
    { name: 'search in lower case', act: () => search.fill('E'), titles: ['Émile', 'ember', 'Beta Show'] },
    { name: 'folder filter by path segment', act: async () => { await search.fill(''); await folderBy('films'); }, titles: ['Émile', 'ember', 'Zulu.Night.mkv'] },
    { name: 'series chip inside the folder', act: async () => { await folderBy('More'); await page.getByRole('button', { name: 'Series', exact: true }).click(); }, titles: ['Beta Show'] },
  ];
  for (const c of cases) {
    await c.act();
    const titles = await tileTitles(page);
    if (c.titles) assert.deepEqual(titles, c.titles, c.name);
    else assert.equal(titles.length, c.count, c.name);
  }
  // Choosing a sort other than date added switches the chip to All; "Recently added" brings the date sort back.
  await sortBy('By title');
  assert.equal(await page.getByRole('button', { name: 'All', exact: true }).getAttribute('aria-pressed'), 'true');
  await page.getByRole('button', { name: 'Recently added' }).click();
  assert.match(await page.locator('.sort-btn').textContent(), /· By date added$/);
  assert.equal(await page.locator('.sort-btn').getAttribute('aria-label'), '2 titles. Sort By date added');
  assert.equal(await page.locator('[aria-controls="folder-filter-options"]').textContent(), 'More');
  await page.close();
});

test('empty states: no match, filters on, nothing in the folders', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable({ query_movies: { ok: [library[0]] }, list_places: { ok: places } }) });
  await page.locator('.wall .poster').first().waitFor();
  await page.getByPlaceholder('Search titles…').fill('  nope ');
  assert.equal(await page.locator('.empty-title').textContent(), 'Nothing matches “nope”.');
  await page.getByRole('button', { name: 'Clear search' }).click();
  assert.equal(await page.getByPlaceholder('Search titles…').inputValue(), '');

  await page.locator('[aria-controls="folder-filter-options"]').click();
  await page.getByRole('button', { name: 'More', exact: true }).click();
  assert.equal(await page.locator('.empty-title').textContent(), 'Nothing here with these filters on.');
  assert.equal(await page.locator('.empty-text').textContent(), '1 title is waiting behind them.');
  await page.getByRole('button', { name: 'Show all folders' }).click();
  assert.equal((await tileTitles(page)).length, 1);

  await page.getByRole('button', { name: 'Recently added' }).click();
  await page.evaluate(() => window.__setAnswer('query_movies', { ok: [] }));
  await page.evaluate(() => window.__emit('library:refresh', {}));
  await page.getByText('No videos in your folders.').waitFor();
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'refresh_library'));
  await page.close();
});

test('the folder button of a place without a name or last segment says Folders; other views open at their top', { skip: skip ?? false }, async () => {
  const many = Array.from({ length: 200 }, (_, i) => movie(i + 1));
  const page = await s.open({ table: baseTable({ query_movies: { ok: many }, query_movie: { ok: many[6] }, list_places: { ok: [{ id: 1, path: '/', name: '' }] } }) });
  await page.setViewportSize({ width: 1000, height: 400 });
  await page.locator('.wall .poster').first().waitFor();
  const folderButton = page.locator('[aria-controls="folder-filter-options"]');
  await folderButton.click();
  const rootItem = page.locator('#folder-filter-options .menu-item[title="/"]');
  assert.equal(await rootItem.textContent(), '/', 'a nameless place is listed by its path');
  await rootItem.click();
  assert.match(await folderButton.getAttribute('class'), /\bactive\b/, 'the folder filter is on');
  assert.equal(await folderButton.textContent(), 'Folders');

  await page.evaluate(() => window.scrollTo(0, 3000));
  const wallOffset = await page.evaluate(() => window.scrollY);
  assert.ok(wallOffset > 1000, `the wall scrolls (${wallOffset})`);
  await page.evaluate(() => (location.hash = '/settings'));
  await page.locator('.settings').waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight + 200), 'settings can scroll');
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'settings opens at its top');
  await page.evaluate(() => window.scrollTo(0, 400));
  await page.evaluate(() => (location.hash = '/movie/7'));
  await page.locator('.detail').waitFor();
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'the detail view opens at its top');
  await page.evaluate(() => (location.hash = '/library'));
  await page.locator('.wall .poster').first().waitFor();
  await page.waitForFunction((y) => window.scrollY === y, wallOffset);
  await page.close();
});

test('menus: keyboard choice, Escape and outside press return or drop focus, one menu at a time', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable({ query_movies: { ok: library }, list_places: { ok: places } }) });
  await page.locator('.wall .poster').first().waitFor();
  const sortButton = page.locator('.sort-btn');
  const folderButton = page.locator('[aria-controls="folder-filter-options"]');
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? '');

  await sortButton.focus();
  await page.keyboard.press('Enter');
  assert.equal(await sortButton.getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focusedText(), 'By title');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#sort-options').count(), 0, 'a choice closes the menu');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('sort-btn')), true, 'focus back on the button');
  assert.match(await sortButton.textContent(), /By title$/);

  await folderButton.focus();
  await page.keyboard.press('Space');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#folder-filter-options').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-controls')), 'folder-filter-options');

  await folderButton.click();
  await sortButton.click();
  assert.equal(await page.locator('#folder-filter-options').count(), 0, 'opening one closes the other');
  await sortButton.click();
  assert.equal(await page.locator('#sort-options').count(), 0, 'its own button closes it');
  await folderButton.click();
  await page.mouse.click(600, 700);
  assert.equal(await page.locator('#folder-filter-options').count(), 0, 'a press outside the tool row closes it');
  await page.close();
});

test('detail view: resolution labels, facts, resume texts and episode rows', { skip: skip ?? false }, async () => {
  const series = movie(7, {
    title: 'Harbour',
    duration: null,
    childrenJson: JSON.stringify(['Harbour/S01E01.mkv', 'Harbour/S01E02.mkv', 'Harbour/S01E03.mkv', 'Harbour/S01E04.mkv']),
    progress: [
      { episode: 4, positionSecs: 50, updatedAt: 200 },
      { episode: 2, positionSecs: 600, updatedAt: 100 },
      { episode: 0, positionSecs: 10, updatedAt: 300 },
    ],
  });
  const cases = [
    { record: movie(3, { width: 640, height: 360 }), resolution: '640 × 360', button: 'Play on TV' },
    { record: movie(3, { width: 1920, height: 800 }), resolution: '720P', button: 'Play on TV' },
    { record: movie(3, { width: 3840, height: 2160 }), resolution: '4K', button: 'Play on TV' },
    { record: movie(3, { width: 1280, height: 720 }), resolution: '720P', button: 'Play on TV' },
    { record: movie(3, { width: 640, height: null }), resolution: null, button: 'Play on TV' },
    { record: series, resolution: '1080P', button: 'Resume EP02 on TV', note: "Play on TV picks up at EP02. Choosing a single episode here isn't available yet." },
  ];
  for (const c of cases) {
    const page = await s.open({ table: baseTable({ query_movie: { ok: c.record } }), hash: `#/movie/${c.record.id}` });
    await page.locator('.detail-title').waitFor();
    const facts = Object.fromEntries(
      await page.locator('.fact').evaluateAll((els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent])),
    );
    assert.equal(facts.Resolution, c.resolution ?? undefined, `${c.record.width}x${c.record.height}`);
    assert.equal(facts.Container, 'MKV');
    assert.equal(facts.Video, 'H264');
    assert.equal(await page.locator('.detail-actions .btn-primary').textContent(), c.button);
    if (c.note) {
      assert.equal(await page.locator('.episodes-note').textContent(), c.note);
      assert.equal(await page.locator('.episodes-title').textContent(), 'Season 1 · 4 episodes');
      assert.deepEqual(await page.locator('.episode-title').allTextContents(), ['S01E01.mkv', 'S01E02.mkv', 'S01E03.mkv', 'S01E04.mkv']);
      assert.equal(await page.locator('.episode.progress').count(), 2);
      assert.equal(await page.locator('.detail-facts').textContent(), 'Series · 4 episodes');
    } else {
      assert.equal(await page.locator('.detail-facts').textContent(), 'Movie · 1H00M');
    }
    assert.deepEqual((await commandCalls(page, 'playability')).map((x) => x.args), [{ movieId: c.record.id, episode: 0 }]);
    await page.close();
  }
  const gone = await s.open({ table: baseTable({ query_movie: { ok: null } }), hash: '#/movie/99' });
  await gone.getByText("We couldn't find that title.").waitFor();
  await gone.getByRole('link', { name: 'Back to library' }).click();
  await gone.locator('.wall').waitFor();
  await gone.close();
});

test('poster tiles: episode badge, series line, cover once loaded', { skip: skip ?? false }, async () => {
  const tiles = [
    movie(1, { title: 'Two', childrenJson: '["a.mkv","b.mkv"]', addedAt: 3 }),
    movie(2, { title: 'Broken', childrenJson: 'not json', addedAt: 2 }),
    movie(3, { title: 'Film', year: 2020, duration: 5400, addedAt: 1 }),
  ];
  const page = await s.open({ table: baseTable({ query_movies: { ok: tiles } }) });
  await page.locator('.wall .poster').first().waitFor();
  const rows = await page.locator('.wall .poster').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.poster-badge')?.textContent ?? null, e.querySelector('.poster-line').textContent]),
  );
  assert.deepEqual(rows, [['2 eps', 'S1 · Series'], [null, 'S1 · Series'], [null, '2020 · 1H30M']]);
  await page.close();
});

test('typing in the search field on the settings view opens the filtered library', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable({ query_movies: { ok: library } }), hash: '#/settings' });
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  await page.getByPlaceholder('Search titles…').pressSequentially('alp');
  await page.locator('.wall').waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/library');
  assert.deepEqual(await tileTitles(page), ['alpha']);
  await page.close();
});

test('the theme: a stored choice ignores the system, none follows it', { skip: skip ?? false }, async () => {
  // The page's painted colour under each theme, as the first case finds them.
  const painted = {};
  for (const stored of [null, 'light']) {
    const page = await s.open({ table: baseTable(), colorScheme: 'dark' });
    if (stored) {
      await page.evaluate((v) => localStorage.setItem('velmarin-theme', v), stored);
      await page.reload();
    }
    await page.locator('.topbar').waitFor();
    const themeTitle = () => page.locator('.topbar .icon-btn').nth(1).getAttribute('title');
    const colour = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const before = await themeTitle();
    const colourBefore = await colour();
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForTimeout(50);
    if (stored) {
      assert.equal(before, 'Switch to dark theme');
      assert.equal(await themeTitle(), 'Switch to dark theme');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      assert.deepEqual([colourBefore, await colour()], [painted.light, painted.light]);
    } else {
      assert.equal(before, 'Switch to light theme');
      // The system change reaches the page when the browser gets to it: wait for it, not a fixed time.
      await page.waitForFunction(() => document.querySelectorAll('.topbar .icon-btn')[1]?.title === 'Switch to dark theme', null, { timeout: 30000 });
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
      painted.dark = colourBefore;
      painted.light = await colour();
      assert.notEqual(painted.light, painted.dark);
      // A chosen dark theme wins over the system's light preference.
      await page.locator('.topbar .icon-btn').nth(1).click();
      assert.equal(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('velmarin-theme')].join()), 'dark,dark');
      assert.equal(await colour(), painted.dark);
    }
    // The shell is told every theme the page applies, and only those.
    const told = (await commandCalls(page, 'plugin:event|emit')).map((c) => [c.args.event, c.args.payload]);
    assert.deepEqual(told, stored ? [['window:theme', 'light']] : [['window:theme', 'dark'], ['window:theme', 'light'], ['window:theme', 'dark']]);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  }
});


// The wall renders only the rows near the screen; what the user sees must not show it.
test('a long wall: no blank rows while scrolling or resizing, the last titles at the end, arrows past the rendered rows, the offset kept across a visit', { skip: skip ?? false }, async () => {
  const long = Array.from({ length: 600 }, (_, i) => movie(i + 1, { addedAt: 10000 - i }));
  const page = await s.open({ table: baseTable({ query_movies: { ok: long }, query_movie: { ok: movie(1) } }) });
  await page.locator('.wall .poster').first().waitFor();
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const number = (title) => Number(title.replace('Title ', ''));
  // The tiles on screen below the top bar, in page order, and whether they cover the screen
  // from the top bar down without a band wider than a row gap.
  const onScreen = () =>
    page.evaluate(() => {
      const top = document.querySelector('.topbar').getBoundingClientRect().bottom;
      const tiles = [...document.querySelectorAll('.wall .poster')]
        .map((e) => ({ title: e.querySelector('.poster-title').textContent, r: e.getBoundingClientRect() }))
        .filter((t) => t.r.bottom > top && t.r.top < innerHeight);
      let reach = top;
      let blank = 0;
      for (const t of [...tiles].sort((a, b) => a.r.top - b.r.top)) {
        blank = Math.max(blank, t.r.top - reach);
        reach = Math.max(reach, t.r.bottom);
      }
      return { titles: tiles.map((t) => t.title), blank, below: innerHeight - reach, scrollY, bottomGap: document.documentElement.scrollHeight - (scrollY + tiles.at(-1).r.bottom) };
    });
  const consecutive = (titles, name) => {
    const ids = titles.map(number);
    assert.ok(ids.length > 0, `${name}: tiles on screen`);
    assert.deepEqual(ids, ids.map((_, i) => ids[0] + i), `${name}: one run of titles in wall order`);
  };

  for (const [name, at] of [['a third down', 1 / 3], ['near the end', 0.9]]) {
    await page.evaluate((f) => scrollTo(0, f * (document.documentElement.scrollHeight - innerHeight)), at);
    await frame();
    const view = await onScreen();
    consecutive(view.titles, name);
    assert.ok(view.blank < 30 && view.below < 30, `${name}: no blank band (${view.blank}, ${view.below})`);
  }
  await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
  await frame();
  const end = await onScreen();
  assert.equal(end.titles.at(-1), 'Title 600', 'the end of the page shows the last title');
  assert.ok(end.bottomGap < 60, `no empty space after the last row (${end.bottomGap} px)`);

  await page.setViewportSize({ width: 760, height: 900 });
  await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight / 2));
  await frame();
  const narrow = await onScreen();
  consecutive(narrow.titles, 'after a resize');
  assert.ok(narrow.blank < 30 && narrow.below < 30, `after a resize: no blank band (${narrow.blank}, ${narrow.below})`);

  // Keyboard: arrows from the first tile walk well past the rows rendered at the top, and
  // back, also when the presses come faster than frames (key repeat on a busy machine): they
  // are sent while the page's main thread is held up, so they are handled one after another.
  await page.evaluate(() => scrollTo(0, 0));
  await frame();
  await page.locator('.wall .poster').first().focus();
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    const r = e.getBoundingClientRect();
    const top = document.querySelector('.topbar').getBoundingClientRect().bottom;
    return { title: e.querySelector('.poster-title')?.textContent ?? e.tagName, shown: r.top >= top && r.bottom <= innerHeight };
  });
  const cdp = await page.context().newCDPSession(page);
  const burst = async (count, key, code) => {
    await page.evaluate(() => setTimeout(() => {
      const t = performance.now();
      while (performance.now() - t < 300);
    }, 0));
    const send = (type) => cdp.send('Input.dispatchKeyEvent', { type, key, code: key, windowsVirtualKeyCode: code });
    const sent = [];
    for (let i = 0; i < count; i += 1) sent.push(send('rawKeyDown'), send('keyUp'));
    await Promise.all(sent);
  };
  const cols = await page.evaluate(() => getComputedStyle(document.querySelector('.wall')).gridTemplateColumns.split(' ').length);
  await burst(30, 'ArrowDown', 40);
  assert.deepEqual(await focused(), { title: `Title ${1 + 30 * cols}`, shown: true }, 'Down reaches tiles beyond the rendered rows');
  await burst(30, 'ArrowUp', 38);
  assert.deepEqual(await focused(), { title: 'Title 1', shown: true }, 'Up walks back to the first tile');
  await cdp.detach();

  // A visit of a title and back: the same offset and the same tiles on screen.
  await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight * 0.6));
  await frame();
  const left = await onScreen();
  await page.getByTitle(left.titles[0], { exact: true }).first().click();
  await page.getByRole('link', { name: 'Back to library' }).click();
  await page.locator('.wall .poster').first().waitFor();
  await frame();
  const back = await onScreen();
  assert.equal(back.scrollY, left.scrollY, 'scroll offset restored');
  assert.deepEqual(back.titles, left.titles, 'the same tiles on screen');

  // A search from deep down the wall shows its few matches on screen.
  await page.getByPlaceholder('Search titles…').fill('Title 7');
  await frame();
  const found = await onScreen();
  assert.deepEqual(found.titles.map(number), [7, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the wall is one tab stop: arrows by tile and row, Home and End, Enter opens; the focus follows route changes', { skip: skip ?? false }, async () => {
  const titles = Array.from({ length: 40 }, (_, i) => movie(i + 1, { addedAt: 1000 - i }));
  const page = await s.open({ table: baseTable({ query_movies: { ok: titles }, query_movie: { ok: movie(1) } }) });
  await page.locator('.wall .poster').first().waitFor();
  await page.getByRole('heading', { name: 'Library' }).waitFor({ state: 'attached' });
  const active = () =>
    page.evaluate(() => {
      const e = document.activeElement;
      return e.querySelector?.('.poster-title')?.textContent ?? e.textContent.trim();
    });
  const stops = () => page.locator('.wall .poster[tabindex="0"]').count();
  assert.equal(await stops(), 1);
  const cols = await page.evaluate(() => getComputedStyle(document.querySelector('.wall')).gridTemplateColumns.split(' ').length);
  assert.ok(cols > 2 && cols < 40, `${cols} columns`);

  // Tab from the sort button enters the wall at its first tile, and the next Tab leaves it.
  await page.locator('.sort-btn').focus();
  await page.keyboard.press('Tab');
  assert.equal(await active(), 'Title 1');
  const steps = [
    ['ArrowRight', 'Title 2'],
    ['ArrowDown', `Title ${2 + cols}`],
    ['ArrowLeft', `Title ${1 + cols}`],
    ['ArrowLeft', 'Title ' + cols],
    ['ArrowUp', 'Title ' + cols],
    ['ArrowUp', 'Title ' + cols],
    ['End', 'Title 40'],
    ['ArrowRight', 'Title 40'],
    ['ArrowDown', 'Title 40'],
    ['Home', 'Title 1'],
    ['ArrowLeft', 'Title 1'],
  ];
  for (const [key, want] of steps) {
    await page.keyboard.press(key);
    assert.equal(await active(), want, `after ${key}`);
    assert.equal(await stops(), 1, `one tab stop after ${key}`);
  }
  assert.equal(await page.evaluate(() => scrollY), 0, 'an arrow on the wall does not scroll the page by itself');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.wall')), null, 'Tab leaves the wall');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await active(), 'Title 2', 'Shift+Tab comes back to the tile last focused');

  // Enter opens the title; the focus is on the back link, and back on the wall on that tile.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.classList.contains('back-link'));
  assert.equal(await page.evaluate(() => location.hash), '#/movie/2');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.classList.contains('poster'));
  assert.equal(await active(), 'Title 2');

  // The settings view takes the focus on its back link; the library without an opened title
  // on its heading.
  await page.evaluate(() => (location.hash = '/settings'));
  await page.waitForFunction(() => document.activeElement?.classList.contains('back-link'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
  assert.equal(await active(), 'Library');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('names for assistive technology: switches without aria-pressed, the QR code, links in the notices', { skip: skip ?? false }, async () => {
  const page = await s.open({ table: baseTable({ server_url: { ok: 'http://192.168.4.9:6600/#access=c%2Fap' } }), hash: '#/settings' });
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  const switches = await page.locator('[role="switch"]').evaluateAll((els) => els.map((e) => [e.hasAttribute('aria-pressed'), e.getAttribute('aria-checked')]));
  assert.ok(switches.length > 0);
  for (const [pressed, checked] of switches) {
    assert.equal(pressed, false);
    assert.ok(checked === 'true' || checked === 'false');
  }
  await page.locator('.topbar [title="Watch on your phone"]').click();
  // The code says what it is for; the secret link it holds is not read out, the address
  // shows as text beside it.
  const qr = page.getByRole('img', { name: 'QR code to open Velmarin on your phone', exact: true });
  await qr.waitFor();
  assert.equal(await qr.evaluate((e) => e.tagName), 'CANVAS');
  assert.equal(await page.locator('.copy-link .mono').textContent(), 'http://192.168.4.9:6600');
  await page.keyboard.press('Escape');
  await page.evaluate(() => (location.hash = '/notices'));
  const links = page.locator('.notice-link');
  await links.first().waitFor();
  assert.deepEqual(await links.evaluateAll((els) => els.map((e) => e.getAttribute('href'))), [
    'https://ffmpeg.org/legal.html',
    'https://ffmpeg.org/download.html',
  ]);
  await page.close();
});

test('the wall for assistive technology: a list of named tiles, search results read out, the onboarding steps a list', { skip: skip ?? false }, async () => {
  const tiles = [movie(1, { addedAt: 3 }), movie(2, { childrenJson: '["a.mkv","b.mkv"]', addedAt: 2 }), movie(3, { title: 'Other', addedAt: 1 })];
  const page = await s.open({ table: baseTable({ query_movies: { ok: tiles } }) });
  await page.locator('.wall .poster').first().waitFor();
  // Each tile named by its title alone; its text holds the title once (not again from the
  // art of a tile without a cover), then what it is.
  assert.equal(
    await page.getByRole('list', { name: 'Titles' }).ariaSnapshot(),
    [
      '- list "Titles":',
      '  - listitem:',
      '    - button "Title 1": Title 1 1H00M',
      '  - listitem:',
      '    - button "Title 2": 2 eps Title 2 S1 · Series',
      '  - listitem:',
      '    - button "Other": Other 1H00M',
    ].join('\n'),
  );
  const described = await page.locator('.wall .poster').evaluateAll((els) =>
    els.map((e) => e.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent).join(' ')),
  );
  assert.deepEqual(described, ['1H00M', '2 eps S1 · Series', '1H00M']);
  assert.deepEqual(await page.locator('.poster-cell').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-posinset'), e.getAttribute('aria-setsize')])), [
    ['1', '3'],
    ['2', '3'],
    ['3', '3'],
  ]);

  // The number of results, once the typing rests, in a polite live region.
  const region = page.locator('.library [role="status"][aria-live="polite"]');
  assert.equal(await region.textContent(), '');
  await page.getByPlaceholder('Search titles…').pressSequentially('title');
  await page.waitForFunction(() => document.querySelector('.library [aria-live="polite"]').textContent !== '');
  assert.equal(await region.textContent(), '2 titles match “title”.');
  await page.getByPlaceholder('Search titles…').fill('zzz');
  await page.waitForFunction(() => document.querySelector('.library [aria-live="polite"]').textContent.startsWith('0'));
  assert.equal(await region.textContent(), '0 titles match “zzz”.');
  await page.getByPlaceholder('Search titles…').fill('');
  await page.waitForFunction(() => document.querySelector('.library [aria-live="polite"]').textContent === '');

  await page.evaluate(() => (location.hash = '/onboarding'));
  const steps = page.locator('.onboarding').getByRole('list');
  await steps.waitFor();
  assert.deepEqual(await steps.getByRole('listitem').allTextContents(), ['01Point it at a folder', '02Scan the code', '03Send it to the TV']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('back on the wall the focus is on the tile that was opened, wherever it is; after the first folder on the wall', { skip: skip ?? false }, async () => {
  const count = 300;
  const titles = Array.from({ length: count }, (_, i) => movie(i + 1, { addedAt: 10000 - i }));
  const page = await s.open({ table: baseTable({ query_movies: { ok: titles }, query_movie: { ok: movie(10) } }) });
  await page.locator('.wall .poster').first().waitFor();
  const active = () => page.evaluate(() => document.activeElement?.querySelector?.('.poster-title')?.textContent ?? document.activeElement?.tagName);
  const back = page.locator('.back-link');
  const backToWall = async (how) => {
    await back.waitFor();
    if (how === 'mouse') await back.click();
    else if (how === 'keyboard') {
      await page.waitForFunction(() => document.activeElement?.classList.contains('back-link'));
      await page.keyboard.press('Enter');
    } else await page.goBack();
    await page.locator('.wall .poster').first().waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains('poster'), null, { timeout: 5000 }).catch(() => {});
  };

  // By mouse: the tenth tile, back by the link.
  await page.locator('.wall .poster').nth(9).click();
  await back.waitFor();
  // The link's focus ring is the link's size, not the column's.
  const width = await back.evaluate((e) => e.getBoundingClientRect().width);
  assert.ok(width < 200, `the back link is ${width} px wide`);
  await backToWall('mouse');
  assert.equal(await active(), 'Title 10');

  // By keyboard: End on the wall, Enter, and Enter on the back link; the last tile.
  await page.keyboard.press('End');
  assert.equal(await active(), `Title ${count}`);
  await page.keyboard.press('Enter');
  await backToWall('keyboard');
  assert.equal(await active(), `Title ${count}`);
  const onScreen = await page.evaluate(() => {
    const r = document.activeElement.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  });
  assert.ok(onScreen, 'the focused tile is on screen');

  // By mouse far down the wall, back by the browser's history, from the top of the page.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  // A handle, not a locator: the tiles on screen change as the page scrolls.
  const picked = await page.locator('.wall .poster').filter({ visible: true }).nth(3).elementHandle();
  await picked.scrollIntoViewIfNeeded();
  const name = await picked.evaluate((e) => e.querySelector('.poster-title').textContent);
  await picked.click();
  await back.waitFor();
  await page.evaluate(() => window.scrollTo(0, 0));
  await backToWall('history');
  assert.equal(await active(), name);
  assert.deepEqual(page.errors, []);
  await page.close();

  // The first folder: the onboarding gives way to the wall, whose heading takes the focus.
  const first = await s.open({
    table: baseTable({
      list_places: [{ ok: [] }, { ok: [{ id: 1, path: '/media', name: 'Media' }] }],
      add_place: { ok: 1 },
      'plugin:dialog|open': { ok: '/media' },
    }),
  });
  await first.getByRole('button', { name: 'Choose folder' }).click();
  await first.locator('.wall .poster').first().waitFor();
  await first.waitForFunction(() => document.activeElement?.tagName === 'H1');
  assert.equal(await first.evaluate(() => document.activeElement.textContent.trim()), 'Library');
  assert.deepEqual(first.errors, []);
  await first.close();
});
