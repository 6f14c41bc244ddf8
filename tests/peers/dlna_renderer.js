// A scripted DLNA media renderer: GET /desc.xml describes an AVTransport at /ctl, whose
// SetAVTransportURI, Play, Pause, Stop, Seek, GetPositionInfo and GetTransportInfo act on
// one track of --duration that plays in real time. Every request is logged like the
// recording receiver's (one JSON object a line, the bytes in base64).
//
// node dlna_renderer.js --log LOG --port-file F [--mode NAME] [--duration S]
//                       [--previous] [--play-status N] [--play-starts 0|1]
//                       [--takeover-after-scrub N] [--transitioning-ms MS]
//
// --mode: how a new URI is opened, one row of MODES below (times from SetAVTransportURI).
// --previous: another item plays at 11 s when the renderer starts, as on a TV that was
// just watching something else. --play-status answers the Play of a second URI with that
// status (after starting the track unless --play-starts 0). --takeover-after-scrub N: N
// GetPositionInfo answers after a Seek, another sender's file plays from 4 s.
// --transitioning-ms overrides the mode's TRANSITIONING time.
'use strict';
const fs = require('fs');
const net = require('net');
const { arg, flag, onRequests } = require('./peer_args');


// What renderers do while they open a new URI, as measured on real ones:
// previousMs: the previous item still answers (its TrackURI, state and time);
// oldTimeMs: then our TrackURI with the previous item's time and duration;
// transitioningMs: TRANSITIONING at 0:00:00 before it plays;
// durationLateMs: TrackDuration 0:00:00 until then;
// seekDroppedMs: a Seek until then is answered 200 and dropped;
// seek701Ms: a Seek until then is refused with UPnP error 701;
// frozen: it cannot decode the file: PLAYING with our TrackURI at the previous item's
// time for ever, seeks answered and ignored.
const MODES = {
  instant: {},
  kodi: { previousMs: 350, oldTimeMs: 700, seekDroppedMs: 1050 },
  gmediarender: { durationLateMs: 1000, seekDroppedMs: 1000 },
  refuses_seek: { transitioningMs: 1500, seek701Ms: 2500 },
  undecodable: { frozen: true },
  slow: { transitioningMs: 20000 },
};
const mode = Object.assign({ previousMs: 0, oldTimeMs: 0, transitioningMs: 0, durationLateMs: 0, seekDroppedMs: 0,
  seek701Ms: 0, frozen: false }, MODES[arg('mode', 'instant')]);
if (!MODES[arg('mode', 'instant')]) throw new Error('unknown --mode');
if (arg('transitioning-ms', '') !== '') mode.transitioningMs = Number(arg('transitioning-ms'));

const logPath = arg('log');
const duration = Number(arg('duration', '600'));
const playStatus = Number(arg('play-status', '200'));
const playStarts = arg('play-starts', '1') === '1';
const takeoverAfter = Number(arg('takeover-after-scrub', '-1'));
const OTHER_URI = 'http://10.9.9.9/their-video.mp4';
const OTHER_DURATION = 1800;

function log(entry) { fs.appendFileSync(logPath, JSON.stringify(entry) + '\n'); }

// The track of the transport; `previous` is what played before the last SetAVTransportURI.
const track = { uri: '', state: 'NO_MEDIA_PRESENT', base: 0, since: 0, sinceSeek: -1, uris: 0, loadedAt: 0,
  trackDuration: duration, previous: null };
if (flag('previous')) Object.assign(track, { uri: OTHER_URI, state: 'PLAYING', base: 11, since: Date.now(),
  trackDuration: OTHER_DURATION });

function elapsed() { return Date.now() - track.loadedAt; }
function openMs() { return Math.max(mode.previousMs + mode.oldTimeMs, mode.transitioningMs); }
function trackTime() {
  return track.state === 'PLAYING' ? track.base + Math.max(0, Date.now() - track.since) / 1000 : track.base;
}
function setState(next) {
  track.base = trackTime();
  track.since = Date.now();
  track.state = next;
}

// What the renderer shows now: while opening, the previous item, our URI with the old
// time, or TRANSITIONING, by the mode.
function shown() {
  const own = { uri: track.uri, state: track.state, time: trackTime(), duration: track.trackDuration };
  if (track.uris === 0 || track.uri === OTHER_URI) return own;
  const e = elapsed();
  const prev = track.previous;
  if (mode.frozen && track.state === 'PLAYING') {
    return { uri: track.uri, state: 'PLAYING', time: prev ? prev.time : 0, duration: prev ? prev.duration : 0 };
  }
  if (e < mode.previousMs) {
    if (!prev) return { uri: '', state: 'TRANSITIONING', time: 0, duration: 0 };
    return { uri: prev.uri, state: 'PLAYING', time: prev.time + e / 1000, duration: prev.duration };
  }
  if (e < mode.previousMs + mode.oldTimeMs && prev) {
    return { uri: track.uri, state: 'PLAYING', time: prev.time, duration: prev.duration };
  }
  if (e < mode.transitioningMs && track.state === 'PLAYING') {
    return { uri: track.uri, state: 'TRANSITIONING', time: 0, duration: 0 };
  }
  if (e < mode.durationLateMs) own.duration = 0;
  return own;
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

const FAULT_701 = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>' +
  '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>' +
  '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>701</errorCode>' +
  '<errorDescription>Transition not available</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>';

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
  let note = '';
  if (action === 'SetAVTransportURI') {
    const was = shown();
    track.previous = was.uri ? { uri: was.uri, time: was.time, duration: was.duration } : null;
    track.uri = arg('CurrentURI');
    ++track.uris;
    track.loadedAt = Date.now();
    track.trackDuration = duration;
    track.base = 0;
    track.since = Date.now();
    track.state = 'STOPPED';
  } else if (action === 'Play') {
    const failing = track.uris >= 2 && playStatus !== 200;
    if (!failing || playStarts) {
      setState('PLAYING');
      // The clock of a file being opened starts once it is open.
      if (elapsed() < openMs()) track.since = track.loadedAt + openMs();
    }
    if (failing) status = playStatus;
  } else if (action === 'Pause') {
    setState('PAUSED_PLAYBACK');
  } else if (action === 'Stop') {
    setState('STOPPED');
    track.base = 0;
  } else if (action === 'Seek') {
    const e = elapsed();
    if (e < mode.seek701Ms) {
      status = 500;
      note = '701';
    } else if (e < mode.seekDroppedMs || mode.frozen) {
      note = 'dropped';
    } else {
      track.base = unhms(arg('Target'));
      track.since = Date.now();
      track.sinceSeek = 0;
    }
  } else if (action === 'GetPositionInfo') {
    if (takeoverAfter >= 0 && track.sinceSeek >= 0 && track.sinceSeek++ >= takeoverAfter && track.uri !== OTHER_URI) {
      Object.assign(track, { uri: OTHER_URI, base: 4, since: Date.now(), state: 'PLAYING',
        trackDuration: OTHER_DURATION });
    }
    const s = shown();
    out = '<Track>1</Track><TrackDuration>' + hms(s.duration) + '</TrackDuration>' +
      '<TrackURI>' + xmlText(s.uri) + '</TrackURI><RelTime>' + hms(s.time) + '</RelTime>';
  } else if (action === 'GetTransportInfo') {
    out = '<CurrentTransportState>' + shown().state + '</CurrentTransportState>' +
      '<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>';
  }
  const s = shown();
  log({ dlna: action, state: s.state, uri: s.uri, at: s.time, note });
  if (status === 500 && note === '701') return send(500, 'text/xml; charset="utf-8"', FAULT_701);
  if (status !== 200) return send(status, 'text/plain', '');
  return send(200, 'text/xml; charset="utf-8"', '<?xml version="1.0"?><s:Envelope ' +
    'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:' + action + 'Response ' +
    'xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">' + out + '</u:' + action + 'Response></s:Body></s:Envelope>');
}

const server = net.createServer((socket) => onRequests(socket, (socket, request) => {
  log({ request: request.toString('base64') });
  answerDlna(socket, request.toString('latin1'));
}));

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(arg('port-file') + '.tmp', String(server.address().port));
  fs.renameSync(arg('port-file') + '.tmp', arg('port-file'));
});
process.on('SIGTERM', () => process.exit(0));
