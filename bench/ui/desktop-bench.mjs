#!/usr/bin/env node
// Desktop page responsiveness in Debian's Chromium: keystroke-to-paint of the search, a
// sort switch, and the main thread's longest stall during one library reload, with 1,000,
// 10,000 and 100,000 titles from a stub bridge.
// Usage (after a front-end build into ui/dist): node bench/ui/desktop-bench.mjs [sizes...]
import { launchBrowser, serveStatic } from '../../ui/browser-test/support/browser.js';
import { installBridge, baseTable } from '../../ui/browser-test/desktop-stub.js';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const runs = 5;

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
  console.log('titles    search keystroke→paint (ms)   sort switch→paint (ms)   reload: longest main-thread stall (ms)');
  for (const n of sizes.length ? sizes : [1000, 10000, 100000]) {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addInitScript(installBridge, baseTable({ query_movies: { ok: makeMovies(n) } }));
    await page.goto(`${site.url}/index.html`, { timeout: 600000 });
    await page.locator('.wall .poster').first().waitFor({ timeout: 600000 });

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
      }, ['h', 'ha', 'ni', 'c', 'ra'][i]));
    }

    const sort = [];
    for (const label of ['By title', 'By runtime', 'By year', 'By date added', 'By title']) {
      await page.locator('.sort-btn').click();
      sort.push(await page.evaluate(async (label) => {
        const item = [...document.querySelectorAll('#sort-options .menu-item')].find((b) => b.textContent === label);
        const t0 = performance.now();
        item.click();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      }, label));
    }

    // One reload with every record changed, as after a rescan that touched them all.
    const stall = await page.evaluate(async (n) => {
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
      window.__setAnswer('query_movies', {
        ok: Array.from({ length: n }, (_, i) => ({ id: i + 1, title: `renamed ${i}`, relativePath: `t${i}.mkv`, placeId: 1, duration: 3600, cover: null, childrenJson: null, addedAt: 1700000000 + i, progress: [] })),
      });
      window.__emit('library:refresh', { added: [], removed: [], updated: [] });
      await new Promise((r) => {
        const check = () => (document.querySelector('.wall .poster-title')?.textContent.startsWith('renamed') ? r() : setTimeout(check, 5));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
      beating = false;
      return longest;
    }, n);
    console.log(`${String(n).padStart(6)}    ${median(search).toFixed(1).padStart(26)}   ${median(sort).toFixed(1).padStart(22)}   ${stall.toFixed(1).padStart(37)}`);
    await page.close();
  }
} finally {
  await browser.close();
  await site.close();
}
