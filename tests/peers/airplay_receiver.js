// A recording HTTP receiver for the AirPlay and renderer HTTP client tests: it logs the
// exact bytes of every request (one JSON object a line, the bytes in base64) and
// answers from a status table.
//
// node airplay_receiver.js --log LOG --port-file F [--status N] [--table JSON]
//                          [--body TEXT] [--body-bytes N] [--location URL] [--silent]
//                          [--slow-action NAME=MS] [--host IP] [--playing-polls N]
//                          [--silent-while PATH] [--fetch-media] [--takeover-after-scrub N]
//                          [--dlna] [--play-status N] [--play-starts 0|1] [--duration S]
//                          [--opens-after MS] [--ignore-start-position]
//
// --table maps a path (without its query) to a status, e.g. {"/play":403}; other paths
// get --status (200 by default). --body-bytes streams a body of that many bytes;
// --location adds a Location header; --silent accepts and never answers; --slow-action
// answers a SOAP request whose SOAPACTION ends in "#NAME" only after MS milliseconds.
// --host: the address to listen on (127.0.0.1). --playing-polls: after a POST /play,
// GET /playback-info answers N times that it plays at 16.1 s of 600, then, as a
// receiver does once playback ended on its side, readyToPlay false alone.
// --silent-while: requests that arrive while PATH exists are never answered.
// --fetch-media: on POST /play, fetch the first KiB of its Content-Location and log
// {"fetched":URL,"status":N} (or "error" instead of "status").
// --takeover-after-scrub: with --playing-polls, the playback follows the commands (the
// Start-Position fraction of its --duration (600 s), /scrub, /rate 0 and 1), and N playback-info
// answers after a scrub another video takes over: 31.9 s of 5400, playing (never with
// N = -1). Its time runs with the clock while the rate is above 0.
// --opens-after: as a real receiver, it answers /play at once and opens the file only
// MS later; until then /playback-info still shows the previous video (31.9 s of 5400,
// playing) and a /scrub is answered 200 and dropped (saying "scrub dropped" on standard
// output). --ignore-start-position: the file opens at 0 whatever /play asked.
// --dlna: a stateful media renderer instead: GET /desc.xml describes an AVTransport
// at /ctl, whose SetAVTransportURI, Play, Pause, Stop, Seek, GetPositionInfo and
// GetTransportInfo act on one track of --duration that plays in real time. --play-status
// answers the Play of a second URI with that status (after starting the track unless
// --play-starts 0).
// --takeover-after-scrub N: N GetPositionInfo answers after a Seek, another sender's
// file plays from 4 s.
'use strict';
const fs = require('fs');
const http = require('http');
const net = require('net');

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0 || i + 1 >= process.argv.length) {
    if (fallback !== undefined) return fallback;
    throw new Error('missing --' + name);
  }
  return process.argv[i + 1];
}
const flag = (name) => process.argv.includes('--' + name);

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
const opensAfter = Number(arg('opens-after', '0'));
const ignoreStart = flag('ignore-start-position');
let pollsLeft = -1;  // playback-info answers that still play; -1: not playing
const playback = { base: 16.1, since: Date.now(), rate: 1, sinceScrub: -1, opensAt: 0 };
const PREVIOUS = '<key>duration</key>\n<real>5400</real>\n<key>position</key>\n<real>31.9</real>\n' +
  '<key>rate</key>\n<real>1</real>\n<key>readyToPlay</key>\n<true/>\n';

function opening() { return Date.now() < playback.opensAt; }
function position() {
  if (!following || playback.rate <= 0 || opening()) return playback.base;
  return playback.base + (Date.now() - Math.max(playback.since, playback.opensAt)) / 1000;
}
function setPosition(p) { playback.base = p; playback.since = Date.now(); }

function log(entry) { fs.appendFileSync(logPath, JSON.stringify(entry) + '\n'); }

// The end of one request in `buf` (headers and a Content-Length body), or -1.
function requestEnd(buf) {
  const head = buf.indexOf('\r\n\r\n');
  if (head < 0) return -1;
  const m = /\r\ncontent-length:\s*(\d+)/i.exec(buf.subarray(0, head).toString('latin1'));
  const end = head + 4 + (m ? Number(m[1]) : 0);
  return buf.length >= end ? end : -1;
}

const server = net.createServer((socket) => {
  let buf = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    const end = requestEnd(buf);
    if (end < 0) return;
    const request = buf.subarray(0, end);
    buf = buf.subarray(end);
    log({ request: request.toString('base64') });
    if (silent || (silentWhile && fs.existsSync(silentWhile))) return;
    const text = request.toString('latin1');
    if (dlnaMode) return answerDlna(socket, text);
    if (playingPolls >= 0 && text.startsWith('GET /playback-info')) return answerPlaybackInfo(socket);
    if (text.startsWith('POST /play ')) onPlay(text);
    if (following) follow(text);
    if (slowAction && text.includes('#' + slowAction + '"')) {
      setTimeout(() => answer(socket, request), Number(slowMs));
      return;
    }
    answer(socket, request);
  });
  socket.on('error', () => {});
});

function onPlay(text) {
  if (playingPolls >= 0) pollsLeft = playingPolls;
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

const dlnaMode = flag('dlna');
const playStatus = Number(arg('play-status', '200'));
const playStarts = arg('play-starts', '1') === '1';
const OTHER_URI = 'http://10.9.9.9/their-video.mp4';
const track = { uri: '', state: 'NO_MEDIA_PRESENT', base: 0, since: 0, sinceSeek: -1, uris: 0 };

function trackTime() {
  return track.state === 'PLAYING' ? track.base + (Date.now() - track.since) / 1000 : track.base;
}
function setState(next) {
  track.base = trackTime();
  track.since = Date.now();
  track.state = next;
}
function hms(secs) {
  const t = Math.floor(secs);
  const two = (n) => String(n).padStart(2, '0');
  return Math.floor(t / 3600) + ':' + two(Math.floor((t % 3600) / 60)) + ':' + two(t % 60);
}
function unhms(text) { return text.split(':').reduce((acc, part) => acc * 60 + Number(part), 0); }
function xmlText(text) { return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;'); }
function unxml(text) {
  return text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'")
    .replace(/&amp;/g, '&');
}

function answerDlna(socket, text) {
  const send = (status, type, body) => {
    socket.write(`HTTP/1.1 ${status} Status\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n` +
      `Content-Type: ${type}\r\n\r\n`);
    socket.end(body);
  };
  if (text.startsWith('GET /desc.xml')) {
    return send(200, 'text/xml', '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>' +
      '<friendlyName>Scripted renderer</friendlyName><serviceList><service>' +
      '<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/ctl</controlURL>' +
      '</service></serviceList></device></root>');
  }
  const action = (/SOAPACTION:\s*"[^#]*#(\w+)"/i.exec(text) || [])[1] || '';
  const arg = (name) => unxml((new RegExp('<' + name + '>([^<]*)</' + name + '>').exec(text) || [])[1] || '');
  let out = '';
  let status = 200;
  if (action === 'SetAVTransportURI') {
    track.uri = arg('CurrentURI');
    ++track.uris;
    track.base = 0;
    track.since = Date.now();
    track.state = 'STOPPED';
  } else if (action === 'Play') {
    const failing = track.uris >= 2 && playStatus !== 200;
    if (!failing || playStarts) setState('PLAYING');
    if (failing) status = playStatus;
  } else if (action === 'Pause') {
    setState('PAUSED_PLAYBACK');
  } else if (action === 'Stop') {
    setState('STOPPED');
    track.base = 0;
  } else if (action === 'Seek') {
    track.base = unhms(arg('Target'));
    track.since = Date.now();
    track.sinceSeek = 0;
  } else if (action === 'GetPositionInfo') {
    if (takeoverAfter >= 0 && track.sinceSeek >= 0 && track.sinceSeek++ >= takeoverAfter && track.uri !== OTHER_URI) {
      track.uri = OTHER_URI;
      track.base = 4;
      track.since = Date.now();
      track.state = 'PLAYING';
    }
    out = '<Track>1</Track><TrackDuration>' + hms(track.uri === OTHER_URI ? 1800 : duration) + '</TrackDuration>' +
      '<TrackURI>' + xmlText(track.uri) + '</TrackURI><RelTime>' + hms(trackTime()) + '</RelTime>';
  } else if (action === 'GetTransportInfo') {
    out = '<CurrentTransportState>' + track.state + '</CurrentTransportState>' +
      '<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>';
  }
  log({ dlna: action, state: track.state, uri: track.uri, at: trackTime() });
  if (status !== 200) return send(status, 'text/plain', '');
  return send(200, 'text/xml; charset="utf-8"', '<?xml version="1.0"?><s:Envelope ' +
    'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:' + action + 'Response ' +
    'xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">' + out + '</u:' + action + 'Response></s:Body></s:Envelope>');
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
    entries = '<key>duration</key>\n<real>' + duration + '</real>\n<key>position</key>\n<real>' + position() +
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
