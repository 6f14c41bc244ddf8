// Both built pages load in Chromium without a script error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSkipReason, launchBrowser, serveStatic } from './support/browser.js';

const skip = browserSkipReason();

test('both pages load without script errors', { skip: skip ?? false }, async () => {
  const site = await serveStatic();
  const browser = await launchBrowser();
  try {
    for (const path of ['/index.html', '/mobile.html']) {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      const response = await page.goto(site.url + path);
      assert.equal(response.status(), 200, path);
      await page.waitForLoadState('load');
      assert.deepEqual(errors, [], path);
      assert.ok(await page.locator('#app').count() > 0, path);
      await page.close();
    }
  } finally {
    await browser.close();
    await site.close();
  }
});
