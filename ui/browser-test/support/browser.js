// Shared set-up for the browser tests: Debian's Chromium driven by playwright-core, and a
// small static server for the built pages. The flags keep Chromium off the network (this
// machine has none) and away from any profile of the user's.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.VELMARIN_CHROMIUM || '/usr/bin/chromium';

// The built front-end (CMake passes its dist folder; a plain `vite build` writes ui/dist).
export const distDir = process.env.VELMARIN_UI_DIST || new URL('../../dist', import.meta.url).pathname;

// Why a browser test cannot run here, or null when it can.
export function browserSkipReason() {
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath}`;
  if (!existsSync(join(distDir, 'index.html'))) return `no built front-end in ${distDir}`;
  return null;
}

// Launches headless Chromium with a fresh profile; close() also removes the profile.
export async function launchBrowser({ args = [] } = {}) {
  const profile = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'velmarin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...args,
    ],
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

const mimeTypes = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.json': 'application/json', '.png': 'image/png', '.jpg': 'image/jpeg',
};

// Serves `root` on 127.0.0.1 at a free port; `extra(req, res)` may answer a request first
// (return true when it did). Resolves to { url, close }.
export function serveStatic(root = distDir, extra = null) {
  const server = createServer((req, res) => {
    if (extra && extra(req, res)) return;
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(normalize(root) + sep)) file = join(root, 'index.html');
    if (!existsSync(file) || !statSync(file).isFile()) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': mimeTypes[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, server, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
