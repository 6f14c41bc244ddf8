// Set-up shared by the phone page's browser tests and its benchmark: a library of tiny
// clips made by ffmpeg, the real LAN server (velmarin-testd) over it, and Chromium
// emulating a phone (small viewport, touch, mobile user agent).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer, connect } from 'node:net';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { browserSkipReason, chromiumPath } from './support/browser.js';

export const testdPath = process.env.VELMARIN_TESTD || '';

export function phoneSkipReason() {
  const browser = browserSkipReason();
  if (browser) return browser;
  if (!testdPath || !existsSync(testdPath)) return 'no velmarin-testd (VELMARIN_TESTD)';
  if (spawnSync('ffmpeg', ['-version']).status !== 0) return 'no ffmpeg';
  return null;
}

export const tempDir = (prefix) => mkdtempSync(join(process.env.TMPDIR || tmpdir(), prefix));

const lavfi = (seconds, size = '160x90') => [
  '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=10:duration=${seconds}`,
  '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=22050:duration=${seconds}`,
];

// Clip kinds: an H.264/AAC mp4 plays as is, an H.264 mkv is remuxed, an HEVC mkv transcoded.
const clipArgs = {
  direct: (s) => [...lavfi(s), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '20',
    '-c:a', 'aac', '-b:a', '32k', '-movflags', '+faststart'],
  remux: (s) => [...lavfi(s), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '20',
    '-c:a', 'aac', '-b:a', '32k'],
  transcode: (s) => [...lavfi(s), '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '32k'],
};

export function makeClip(path, kind, seconds) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...clipArgs[kind](seconds), path],
    { encoding: 'utf8', timeout: 60000 });
  if (r.status !== 0) throw new Error(`ffmpeg ${path}: ${r.stderr}`);
}

// Starts velmarin-testd over `places` with one refresh, inside network namespace `netns`
// when given (then on every address of it), on `port` when given (a restart of the app on
// its old port); resolves to {url, port, control, media, desktop, added, stop()}.
export function startTestd(places, { dataDir = tempDir('velmarin-phone-data-'), netns = null, accessLog = null, port = 0 } = {}) {
  const args = ['--data-dir', dataDir, '--refresh', '--bind', `${netns ? '0.0.0.0' : '127.0.0.1'}:${port}`];
  for (const p of places) args.push('--place', p);
  if (accessLog) args.push('--access-log', accessLog);
  const [program, argv] = netns ? ['ip', ['netns', 'exec', netns, testdPath, ...args]] : [testdPath, args];
  // `ip netns exec` replaces itself with the program, so the child's pid is the server's.
  // A private TMPDIR: the server keeps its HLS sessions there and removes that folder at
  // exit, which must not take the sessions of a server another test runs meanwhile.
  const env = { ...process.env, TMPDIR: ensureDir(join(dataDir, 'tmp')) };
  const child = spawn(program, argv, { stdio: ['ignore', 'pipe', 'pipe'], env });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`velmarin-testd did not start: ${stderr}`)); }, 30000);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`velmarin-testd exited ${code}: ${stderr}`)); });
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const info = JSON.parse(line);
      const stop = () => new Promise((done) => {
        // Gone already (a signal leaves exitCode null): a second stop has nothing to wait for.
        if (child.exitCode !== null || child.signalCode !== null) { done(); return; }
        child.removeAllListeners('exit');
        child.once('exit', () => { rmSync(dataDir, { recursive: true, force: true }); done(); });
        child.kill('SIGTERM');
        setTimeout(() => child.kill('SIGKILL'), 5000).unref();
      });
      resolve({ ...info, url: `http://127.0.0.1:${info.port}`, stop, stderr: () => stderr, signal: (name) => child.kill(name), dataDir });
    });
  });
}

export const phoneDevice = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Mobile Safari/537.36',
};

// Headless Chromium in its own profile; each context is one phone. Autoplay with sound is
// allowed, as it is after the tap on a play button.
export async function launchPhoneBrowser(extraArgs = [], { executablePath = chromiumPath } = {}) {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required', '--mute-audio',
      ...extraArgs],
  });
  return browser;
}

export const newPhone = (browser, options = {}) => browser.newContext({ ...phoneDevice, ...options });

// A browser without native HLS (most Android browsers): the page must fall back to hls.js.
export const withoutNativeHls = `(() => {
  const canPlayType = HTMLMediaElement.prototype.canPlayType;
  HTMLMediaElement.prototype.canPlayType = function (type) {
    return /mpegurl/i.test(type) ? '' : canPlayType.call(this, type);
  };
})();`;

// A browser with native HLS and no Media Source Extensions (an iPhone): HLS plays natively.
export const withoutMediaSource = `(() => {
  delete window.MediaSource;
  delete window.ManagedMediaSource;
  delete window.WebKitMediaSource;
})();`;

export function ensureDir(path) {
  mkdirSync(path, { recursive: true });
  return path;
}

// A TCP relay to 127.0.0.1:`port` that can stop carrying anything, as a Wi-Fi link that
// stalls: while paused no byte passes either way and new connections wait unanswered;
// nothing is closed, and what was sent meanwhile passes once it is resumed.
export function pausingRelay(port) {
  const pairs = new Set();
  const waiting = [];
  let paused = false;
  const join = (client) => {
    const upstream = connect(port, '127.0.0.1');
    const pair = [client, upstream];
    pairs.add(pair);
    const end = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      from.on('data', (d) => to.write(d));
      from.on('error', end);
      from.on('close', end);
    }
    if (paused) for (const s of pair) s.pause();
  };
  const server = createServer((client) => {
    if (!paused) return join(client);
    client.pause();
    client.on('error', () => client.destroy());
    waiting.push(client);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const relayPort = server.address().port;
      resolve({
        url: `http://127.0.0.1:${relayPort}`,
        pause() {
          paused = true;
          for (const pair of pairs) for (const s of pair) s.pause();
        },
        resume() {
          paused = false;
          for (const pair of pairs) for (const s of pair) s.resume();
          for (const client of waiting.splice(0)) {
            if (client.destroyed) continue;
            join(client);
            client.resume();
          }
        },
        close() {
          for (const pair of pairs) for (const s of pair) s.destroy();
          for (const client of waiting) client.destroy();
          return new Promise((done) => server.close(() => done()));
        },
      });
    });
  });
}
