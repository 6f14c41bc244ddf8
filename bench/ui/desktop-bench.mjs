#!/usr/bin/env node
// Desktop page responsiveness in Debian's Chromium: a scroll step and keystroke-to-paint of
// the search (the same in-page scripts as the real-window benchmark, desktop_window_bench,
// which runs this one beside it), a sort switch, and the main thread's longest stall during
// one library reload, with 1,000, 10,000 and 100,000 titles from a stub bridge. The reference column is the same
// measurement around an empty change (one frame and one task with no work), taken in the
// same page: on a loaded machine it shows how much of a figure is the machine.
// Usage (after a front-end build into ui/dist): node bench/ui/desktop-bench.mjs [sizes...]
import { launchBrowser, serveStatic } from '../../ui/browser-test/support/browser.js';
import { installBridge, baseTable } from '../../ui/browser-test/desktop-stub.js';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const runs = 9;

function makeMovies(n) {
  const words = ['harbor', 'night', 'copper', 'rain', 'glass', 'engine', 'fjord', 'lantern', 'salt', 'comet'];
  return Array.from({ length: n }, (_, i) => ({
    id: i + 1,
    title: `${words[i % 10]} ${words[(i * 7) % 10]} ${i}`,
    relativePath: `t${i}.mkv`,
    placeId: 1,
    duration: 3000 + (i % 500) * 7,
    cover: null,
    childrenJson: null,
    addedAt: 1700000000 + ((i * 7919) % n),
    container: 'mkv',
    videoCodec: 'h264',
    width: 1920,
    height: 1080,
    progress: [],
  }));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const site = await serveStatic();
const browser = await launchBrowser();
try {
  console.log('titles   first render (ms)   reference: empty frame (ms)   scroll step→paint (ms)   search keystroke→paint (ms)   sort switch→paint (ms)   reload: longest main-thread stall (ms)');
  for (const n of sizes.length ? sizes : [1000, 10000, 100000]) {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addInitScript(installBridge, baseTable({ query_movies: { ok: makeMovies(n) } }));
    // First render: from the list's answer to the first frame painted with tiles (the stub's
    // own set-up, which carries the whole list into the page, is not counted).
    await page.addInitScript(() => {
      const bridge = window.__VELMARIN_BRIDGE__;
      const invoke = bridge.invoke.bind(bridge);
      bridge.invoke = (command, args) => {
        const answer = invoke(command, args);
        if (command === 'query_movies' && window.__answeredAt == null) answer.then(() => (window.__answeredAt ??= performance.now()));
        return answer;
      };
      new MutationObserver((_, observer) => {
        if (!document.querySelector('.wall .poster')) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => (window.__paintedAt = performance.now()), 0));
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${site.url}/index.html`, { timeout: 600000 });
    await page.waitForFunction(() => window.__paintedAt != null, null, { timeout: 600000 });
    const firstRender = await page.evaluate(() => window.__paintedAt - window.__answeredAt);

    const floor = [];
    for (let i = 0; i < runs; i++) {
      floor.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      }));
    }

    const scroll = [];
    for (let i = 0; i < runs; i++) {
      scroll.push(await page.evaluate(async () => {
        const t0 = performance.now();
        window.scrollBy(0, 300);
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      }));
    }
    await page.evaluate(() => window.scrollTo(0, 0));

    const words = ['h', 'ha', 'ni', 'c', 'ra', 'co', 'gl', 'e', 'sa'];
    const search = [];
    for (let i = 0; i < runs; i++) {
      search.push(await page.evaluate(async (text) => {
        const input = document.querySelector('.search input');
        const t0 = performance.now();
        input.value = text;
        input.dispatchEvent(new InputEvent('input', { bubbles: true }));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const t = performance.now() - t0;
        input.value = '';
        input.dispatchEvent(new InputEvent('input', { bubbles: true }));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return t;
      }, words[i % words.length]));
    }

    const sort = [];
    // The first switch to a key computes that key's order of the whole list; later ones reuse it.
    for (const label of ['By title', 'By runtime', 'By year', 'By date added', 'By title', 'By runtime', 'By year', 'By date added', 'By title']) {
      await page.locator('.sort-btn').click();
      sort.push(await page.evaluate(async (label) => {
        const item = [...document.querySelectorAll('#sort-options .menu-item')].find((b) => b.textContent === label);
        const t0 = performance.now();
        item.click();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      }, label));
    }

    // One reload with every record changed, as after a rescan that touched them all. The new
    // list is made before the heartbeat starts: only the page's own work is measured.
    await page.evaluate((n) => {
      window.__nextList = Array.from({ length: n }, (_, i) => ({ id: i + 1, title: `renamed ${i}`, relativePath: `t${i}.mkv`, placeId: 1, duration: 3600, cover: null, childrenJson: null, addedAt: 1700000000 + i, progress: [] }));
    }, n);
    const stall = await page.evaluate(async () => {
      // A heartbeat on the main thread: the longest gap between beats is the stall.
      let last = performance.now();
      let longest = 0;
      let beating = true;
      const beat = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (beating) setTimeout(beat, 0);
      };
      setTimeout(beat, 0);
      await new Promise((r) => setTimeout(r, 50));
      longest = 0;
      window.__setAnswer('query_movies', { ok: window.__nextList });
      window.__emit('library:refresh', { added: [], removed: [], updated: [] });
      await new Promise((r) => {
        const check = () => (document.querySelector('.wall .poster-title')?.textContent.startsWith('renamed') ? r() : setTimeout(check, 5));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
      beating = false;
      return longest;
    });
    const sortFirst = sort[0];
    console.log(
      `${String(n).padStart(6)}   ${firstRender.toFixed(1).padStart(17)}   ${median(floor).toFixed(1).padStart(27)}   ${median(scroll).toFixed(1).padStart(22)}   ${median(search).toFixed(1).padStart(27)}   ${`${median(sort).toFixed(1)} (first ${sortFirst.toFixed(1)})`.padStart(22)}   ${stall.toFixed(1).padStart(37)}`,
    );
    await page.close();
  }
} finally {
  await browser.close();
  await site.close();
}
