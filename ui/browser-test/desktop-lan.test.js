// The desktop page's event stream against the real LAN server (velmarin-testd): opened
// from the page scheme's origin with the desktop capability, a refresh published on the
// server's bus reloads the list once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { browserSkipReason, distDir, launchBrowser } from './support/browser.js';
import { baseTable, commandCalls } from './desktop-stub.js';

const testd = process.env.VELMARIN_TESTD;
const skip = browserSkipReason() ?? (testd && existsSync(testd) ? null : 'VELMARIN_TESTD names no velmarin-testd');
const PAGE_ORIGIN = 'http://velmarin-ui.localhost';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function startTestd(dataDir) {
  // A private TMPDIR: the server removes its HLS folder there at exit (see phone-support.js).
  const tmp = join(dataDir, 'tmp');
  mkdirSync(tmp, { recursive: true });
  const child = spawn(testd, ['--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, TMPDIR: tmp } });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('velmarin-testd did not start')), 20000);
    child.on('exit', (code) => reject(new Error(`velmarin-testd exited with ${code}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, info: JSON.parse(line) });
      }
    });
  });
}

test('the page stream on the real server: desktop capability from the page origin, one reload per refresh', { skip: skip ?? false }, async () => {
  const dataDir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'velmarin-desktop-lan-'));
  const { child, info } = await startTestd(dataDir);
  const browser = await launchBrowser();
  try {
    // Chromium asks the user before a page reaches the loopback address; the window's
    // webview does not, so the test grants it up front.
    await browser.grantPermissions(['local-network-access'], { origin: PAGE_ORIGIN });
    const page = await browser.newPage();
    // The page is served under the shell's page origin, which the server's cross-origin rules admit.
    await page.route(`${PAGE_ORIGIN}/**`, (route) => {
      const path = new URL(route.request().url()).pathname;
      const file = normalize(join(distDir, path === '/' ? 'index.html' : path));
      if (!file.startsWith(distDir) || !existsSync(file)) return route.fulfill({ status: 404 });
      return route.fulfill({ status: 200, contentType: types[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
    });
    const local = `http://127.0.0.1:${info.port}/#desktop=${info.desktop}`;
    const { installBridge, countStreams } = await import('./desktop-stub.js');
    await page.addInitScript(countStreams);
    await page.addInitScript(installBridge, baseTable({ server_local_url: { ok: local } }));
    await page.goto(`${PAGE_ORIGIN}/index.html`);
    await page.locator('.wall .poster').first().waitFor();
    await page.waitForFunction(() => window.__streamObjects[0]?.readyState === 1, null, { timeout: 30000 });
    assert.deepEqual(await page.evaluate(() => window.__streams), [`http://127.0.0.1:${info.port}/api/sse?desktop=${info.desktop}`]);

    const reads = async () => (await commandCalls(page, 'query_movies')).length;
    const before = await reads();
    child.kill('SIGUSR1');
    await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'query_movies').length > n, before, { timeout: 30000 });
    await page.waitForTimeout(500);
    assert.equal((await reads()) - before, 1);
    assert.equal(await page.evaluate(() => window.__streamObjects[0].readyState), 1, 'the stream stays open');
    await page.close();
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    rmSync(dataDir, { recursive: true, force: true });
  }
});
