// Phone page under a 4× CPU slowdown, served by the real LAN server (velmarin-testd):
// time to the first painted grid and from a search keystroke to the painted answer, at
// 1,000 and 10,000 titles, and the bytes the first paint fetched (as the server sends
// them, uncompressed). Run after `make bench`: node bench/ui/phone-bench.mjs (the daemon
// and the front-end of build-bench/ are the defaults; VELMARIN_TESTD and VELMARIN_UI_DIST
// choose others).
import { closeSync, existsSync, openSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const checkout = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const built = (path) => join(checkout, 'build-bench', path);
if (!process.env.VELMARIN_TESTD && existsSync(built('tests/support/velmarin-testd/velmarin-testd')))
  process.env.VELMARIN_TESTD = built('tests/support/velmarin-testd/velmarin-testd');
if (!process.env.VELMARIN_UI_DIST && existsSync(built('ui/dist/index.html'))) process.env.VELMARIN_UI_DIST = built('ui/dist');
// Imported after the defaults above: the support module reads them when it loads.
const {
  launchPhoneBrowser, newPhone, phoneSkipReason, startTestd, tempDir,
} = await import('../../ui/browser-test/phone-support.js');

const skip = phoneSkipReason();
if (skip) {
  console.log(`phone-bench: skipped (${skip})`);
  process.exit(0);
}

const runs = Number(process.env.RUNS || 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The scan only looks at names, so empty files make a large library quickly.
function library(count) {
  const dir = tempDir('velmarin-bench-lib-');
  for (let i = 0; i < count; i++) closeSync(openSync(join(dir, `Title ${String(i).padStart(5, '0')}.mp4`), 'w'));
  return dir;
}

const markPaint = `(() => {
  new MutationObserver((_, obs) => {
    if (document.querySelector('.grid .tile')) {
      obs.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(() => { window.__gridPaint = performance.now(); }));
    }
  }).observe(document, { childList: true, subtree: true });
})();`;

async function measure(browser, server, count) {
  const firstPaint = [];
  const searchPaint = [];
  const listAnswer = [];
  let bytes = null;
  for (let run = 0; run < runs; run++) {
    const context = await newPhone(browser);
    await context.addInitScript(markPaint);
    const page = await context.newPage();
    // Pair once (the cookie), then measure a plain load.
    await page.goto(`${server.url}/#access=${server.control}`);
    await page.locator('.grid .tile').first().waitFor({ timeout: 120000 });
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    const sizes = [];
    page.on('response', async (res) => {
      const url = new URL(res.url());
      try {
        sizes.push({ path: url.pathname, bytes: (await res.body()).length, at: Date.now() });
      } catch { /* an aborted or streaming answer */ }
    });
    await page.goto('about:blank');
    await page.goto(`${server.url}/#/library`);
    await page.waitForFunction(() => window.__gridPaint !== undefined, null, { timeout: 120000 });
    firstPaint.push(await page.evaluate(() => window.__gridPaint));
    // The server's part: the whole-library answer, from request to its last byte.
    listAnswer.push(await page.evaluate(() => {
      const e = performance.getEntriesByType('resource').find((r) => new URL(r.name).pathname === '/api/movies' && !new URL(r.name).search);
      return e ? e.responseEnd - e.startTime : NaN;
    }));
    if (run === 0) {
      await page.waitForTimeout(300);
      const own = sizes.filter((s) => /\.(js|css|html)$/.test(s.path) || s.path === '/library' || s.path === '/');
      bytes = {
        ownScriptsAndStyles: own.filter((s) => /\.(js|css)$/.test(s.path)).reduce((n, s) => n + s.bytes, 0),
        page: own.filter((s) => !/\.(js|css)$/.test(s.path)).reduce((n, s) => n + s.bytes, 0),
        api: sizes.filter((s) => s.path.startsWith('/api/')).reduce((n, s) => n + s.bytes, 0),
        hlsLoaded: sizes.some((s) => /\/assets\/hls-/.test(s.path)),
      };
    }
    // One keystroke in an open search row, to the painted answer (includes the 220 ms pause).
    // CSS locators: role queries walk the whole accessibility tree of the grid.
    await page.locator('button[aria-label="Search titles"]').click();
    const field = page.locator('.search-field');
    await field.fill('Title 0004');
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 10, null, { timeout: 120000 });
    const ms = await page.evaluate(() => new Promise((resolve) => {
      const input = document.querySelector('.search-field');
      const start = performance.now();
      new MutationObserver((_, obs) => {
        if (document.querySelectorAll('.grid .tile').length === 1) {
          obs.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
        }
      }).observe(document.querySelector('.library'), { childList: true, subtree: true });
      input.value = 'Title 00042';
      input.dispatchEvent(new InputEvent('input', { bubbles: true, data: '2' }));
    }));
    searchPaint.push(ms);
    await context.close();
  }
  return { firstPaint: median(firstPaint), listAnswer: median(listAnswer), searchPaint: median(searchPaint), bytes };
}

const browser = await launchPhoneBrowser();
try {
  for (const count of (process.env.COUNTS || '1000,10000').split(',').map(Number)) {
    const dir = library(count);
    const server = await startTestd([dir]);
    try {
      const r = await measure(browser, server, count);
      console.log(`phone-bench titles=${count} cpu=4x runs=${runs}`);
      console.log(`  first grid paint        ${r.firstPaint.toFixed(0)} ms (from navigation start; ` +
        `the library answer took ${r.listAnswer.toFixed(0)} ms of it)`);
      console.log(`  search keystroke→paint  ${r.searchPaint.toFixed(0)} ms (220 ms of it is the typing pause)`);
      console.log(`  first paint bytes       page ${r.bytes.page} B, scripts+styles ${r.bytes.ownScriptsAndStyles} B ` +
        `(goal < 100000), API ${r.bytes.api} B, hls.js fetched: ${r.bytes.hlsLoaded}`);
    } finally {
      await server.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}
