// A recording HTTP receiver for the AirPlay and renderer HTTP client tests: it logs the
// exact bytes of every request (one JSON object a line, the bytes in base64) and
// answers from a status table.
//
// node airplay_receiver.js --log LOG --port-file F [--status N] [--table JSON]
//                          [--body TEXT] [--body-bytes N] [--location URL] [--silent]
//                          [--slow-action NAME=MS] [--host IP] [--playing-polls N]
//                          [--silent-while PATH] [--fetch-media] [--takeover-after-scrub N]
//                          [--duration S] [--opens-after MS] [--ignore-start-position]
//
// --table maps a path (without its query) to a status, e.g. {"/play":403}; other paths
// get --status (200 by default). --body-bytes streams a body of that many bytes;
// --location adds a Location header; --silent accepts and never answers; --slow-action
// answers a SOAP request whose SOAPACTION ends in "#NAME" only after MS milliseconds.
// --host: the address to listen on (127.0.0.1). --playing-polls: after a POST /play,
// GET /playback-info answers N times that it plays from 16.1 s of 600 (in real time), then, as a
// receiver does once playback ended on its side, readyToPlay false alone.
// --silent-while: requests that arrive while PATH exists are never answered.
// --fetch-media: on POST /play, fetch the first KiB of its Content-Location and log
// {"fetched":URL,"status":N} (or "error" instead of "status").
// --takeover-after-scrub: with --playing-polls, the playback follows the commands (the
// Start-Position fraction of its --duration (600 s), /scrub, /rate 0 and 1), and N playback-info
// answers after a scrub another video takes over: 31.9 s of 5400, playing (never with
// N = -1).
// --opens-after: as a real receiver, it answers /play at once and opens the file only
// MS later; until then /playback-info still shows the previous video (31.9 s of 5400,
// playing) and a /scrub is answered 200 and dropped (saying "scrub dropped" on standard
// output). --ignore-start-position: the file opens at 0 whatever /play asked.
'use strict';
const fs = require('fs');
const http = require('http');
const net = require('net');
const { arg, flag, onRequests } = require('./peer_args');


const logPath = arg('log');
const defaultStatus = Number(arg('status', '200'));
const table = JSON.parse(arg('table', '{}'));
const body = arg('body', '');
const bodyBytes = Number(arg('body-bytes', '0'));
const location = arg('location', '');
const silent = flag('silent');
const [slowAction, slowMs] = arg('slow-action', '=0').split('=');
const host = arg('host', '127.0.0.1');
const playingPolls = Number(arg('playing-polls', '-1'));
const silentWhile = arg('silent-while', '');
const fetchMedia = flag('fetch-media');
const following = flag('takeover-after-scrub');  // with -1: follows, never taken over
const takeoverAfter = Number(arg('takeover-after-scrub', '-1'));
const duration = Number(arg('duration', '600'));
let pollsLeft = -1;  // playback-info answers that still play; -1: not playing
// The playback clock: `base` seconds at `since`, moving at `rate` (from POST /play on).
const playback = { base: 16.1, since: Date.now(), rate: 1, sinceScrub: -1, opensAt: 0 };
const opensAfter = Number(arg('opens-after', '0'));
const ignoreStart = flag('ignore-start-position');
const PREVIOUS = '<key>duration</key>\n<real>5400</real>\n<key>position</key>\n<real>31.9</real>\n' +
  '<key>rate</key>\n<real>1</real>\n<key>readyToPlay</key>\n<true/>\n';
function opening() { return Date.now() < playback.opensAt; }
// Still at its start while it opens the file.
function position() {
  if (opening()) return playback.base;
  return playback.base + playback.rate * (Date.now() - Math.max(playback.since, playback.opensAt)) / 1000;
}
function setPosition(secs) { playback.base = secs; playback.since = Date.now(); }

function log(entry) { fs.appendFileSync(logPath, JSON.stringify(entry) + '\n'); }

const server = net.createServer((socket) => onRequests(socket, (socket, request) => {
  log({ request: request.toString('base64') });
  if (silent || (silentWhile && fs.existsSync(silentWhile))) return;
  const text = request.toString('latin1');
  if (playingPolls >= 0 && text.startsWith('GET /playback-info')) return answerPlaybackInfo(socket);
  if (text.startsWith('POST /play ')) onPlay(text);
  if (following) follow(text);
  if (slowAction && text.includes('#' + slowAction + '"')) {
    setTimeout(() => answer(socket, request), Number(slowMs));
    return;
  }
  answer(socket, request);
}));

function onPlay(text) {
  if (playingPolls >= 0) pollsLeft = playingPolls;
  setPosition(16.1);
  const m = /\r\n\r\n[\s\S]*?Content-Location:\s*(\S+)/i.exec(text);
  if (!fetchMedia || !m) return;
  const url = m[1];
  const req = http.get(url, { headers: { Range: 'bytes=0-1023' } }, (res) => {
    log({ fetched: url, status: res.statusCode });
    res.resume();
  });
  req.setTimeout(10000, () => req.destroy(new Error('timed out')));
  req.on('error', (err) => log({ fetched: url, error: err.message }));
}

function follow(text) {
  const start = /\r\n\r\n[\s\S]*?Start-Position:\s*([0-9.]+)/i.exec(text);
  if (text.startsWith('POST /play ')) {
    playback.opensAt = Date.now() + opensAfter;
    if (start && Number(start[1]) > 0 && !ignoreStart) setPosition(Number(start[1]) * duration);
    else if (opensAfter > 0 || ignoreStart) setPosition(0);
  }
  const scrub = /^POST \/scrub\?position=([0-9.]+)/.exec(text);
  if (scrub && opening()) process.stdout.write('scrub dropped\n');
  if (scrub && !opening()) { setPosition(Number(scrub[1])); playback.sinceScrub = 0; }
  const rate = /^POST \/rate\?value=([0-9.]+)/.exec(text);
  if (rate) { setPosition(position()); playback.rate = Number(rate[1]); }
}

function plist(entries) {
  return '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" ' +
    '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n<dict>\n' + entries +
    '</dict>\n</plist>\n';
}

function answerPlaybackInfo(socket) {
  let entries;
  if (following && opening()) {
    entries = PREVIOUS;
  } else if (takeoverAfter >= 0 && playback.sinceScrub >= 0 && playback.sinceScrub++ >= takeoverAfter) {
    entries = PREVIOUS;
  } else if (pollsLeft > 0) {
    --pollsLeft;
    entries = '<key>duration</key>\n<real>' + duration + '</real>\n<key>position</key>\n<real>' + position().toFixed(3) +
      '</real>\n' +
      '<key>rate</key>\n<real>' + playback.rate + '</real>\n<key>readyToPlay</key>\n<true/>\n';
  } else {
    entries = '<key>readyToPlay</key>\n<false/>\n';
  }
  const text = plist(entries);
  socket.write(`HTTP/1.1 200 OK\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n` +
    'Content-Type: text/x-apple-plist+xml\r\n\r\n');
  socket.end(text);
}

function answer(socket, request) {
  const path = request.toString('latin1').split(' ')[1].split('?')[0];
  const status = table[path] !== undefined ? table[path] : defaultStatus;
  const length = bodyBytes > 0 ? bodyBytes : Buffer.byteLength(body);
  let head = `HTTP/1.1 ${status} Status\r\nContent-Length: ${length}\r\nConnection: close\r\n`;
  if (location) head += `Location: ${location}\r\n`;
  socket.write(head + 'Content-Type: text/plain\r\n\r\n');
  if (bodyBytes > 0) {
    // Streamed in pieces until the client stops reading or hangs up.
    const piece = Buffer.alloc(64 * 1024, 'x');
    let sent = 0;
    const pump = () => {
      while (sent < bodyBytes) {
        const n = Math.min(piece.length, bodyBytes - sent);
        sent += n;
        if (!socket.write(piece.subarray(0, n))) return socket.once('drain', pump);
      }
      socket.end();
    };
    return pump();
  }
  socket.end(body);
}

server.listen(0, host, () => {
  fs.writeFileSync(arg('port-file') + '.tmp', String(server.address().port));
  fs.renameSync(arg('port-file') + '.tmp', arg('port-file'));
});
process.on('SIGTERM', () => process.exit(0));
