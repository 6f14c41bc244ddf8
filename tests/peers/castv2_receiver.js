// A scripted Cast receiver for the client's integration tests, on the castv2 package's
// TLS server. It logs every message it receives (one JSON object a line) and answers as
// the chosen script says.
//
// node castv2_receiver.js --cert C --key K --log LOG --port-file F --script NAME
//                          [--tls-max TLSv1.2]
//
// Each TLS connection is logged too, as {"connection":N,"servername":...} (false when
// the client sent no server-name indication).
// Scripts: normal, launch_error, launch_error_reason, no_app, idle, silent, close_alert,
// bare_close, no_media (an application without a media session), buffering, flood
// (answers every receiver request with an endless stream of statuses for other ids),
// app_closes (plays until it answered two media status requests, then its application
// is closed, as from the TV's own remote), idle_takeover and other_takeover (play what
// was loaded, from the LOAD's currentTime when above 0; PAUSE and PLAY pause and
// resume it, SEEK moves it; two media status requests after a seek the front
// application becomes the idle screen, with no media channel, or another sender's
// application playing its own media at 777 s), follows (the same playback, and no
// takeover). In those three the loaded media's time moves on in real time while it plays.
// As a real receiver does, they treat an HLS playlist that has no end yet (an EVENT
// playlist that grows) as live: a LOAD currentTime beyond the segments it lists so far is
// clamped to their end, and the playback starts there (at 0 when asked for 0). The
// playlist (and the first media playlist a multivariant one names) is fetched on the LOAD
// and logged as {"hls":URL,"listed":S,"asked":T,"from":F} (listed null once it has an
// end), or with "error" instead of the figures.
'use strict';
const fs = require('fs');
const http = require('http');
const Server = require('castv2').Server;
const { arg } = require('./peer_args');

const script = arg('script');
const logPath = arg('log');
const NS = {
  connection: 'urn:x-cast:com.google.cast.tp.connection',
  heartbeat: 'urn:x-cast:com.google.cast.tp.heartbeat',
  receiver: 'urn:x-cast:com.google.cast.receiver',
  media: 'urn:x-cast:com.google.cast.media',
};
const APP = {
  appId: 'CC1AD845', sessionId: 'session-1', transportId: 'transport-1', displayName: 'Default Media Receiver',
  statusText: 'Ready', namespaces: [{ name: NS.media }],
};

function log(entry) { fs.appendFileSync(logPath, JSON.stringify(entry) + '\n'); }

const server = new Server({
  key: fs.readFileSync(arg('key')), cert: fs.readFileSync(arg('cert')), maxVersion: arg('tls-max', 'TLSv1.3'),
});
const launchedAtStart = ['normal', 'idle', 'no_media', 'buffering', 'flood', 'app_closes'];
const follows = ['idle_takeover', 'other_takeover', 'follows'].includes(script);
const state = {
  launched: launchedAtStart.includes(script), url: 'http://127.0.0.1/a.mp4', mediaStatuses: 0, time: 12.5,
  paused: false, sinceSeek: -1, takenOver: false, since: 0,
};
// The media's time now: it moves only once loaded in a script that follows the commands.
function mediaTime() {
  if (!follows || !state.since || state.paused) return state.time;
  return state.time + (Date.now() - state.since) / 1000;
}
function setTime(secs) {
  state.time = secs;
  if (state.since) state.since = Date.now();
}
function fetchText(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(body) : reject(new Error('HTTP ' + res.statusCode))));
    });
    req.setTimeout(10000, () => req.destroy(new Error('timed out')));
    req.on('error', reject);
  });
}

// The seconds an HLS media playlist lists, or null once it has an end (it is then no live
// stream and any start within it is played).
async function listedLiveSecs(url) {
  let text = await fetchText(url);
  const variant = text.split('\n').map((l) => l.trim()).find((l) => l && !l.startsWith('#'));
  if (!/#EXTINF:/.test(text) && variant) text = await fetchText(new URL(variant, url).toString());
  if (/#EXT-X-ENDLIST/.test(text)) return null;
  let secs = 0;
  for (const m of text.matchAll(/#EXTINF:([0-9.]+)/g)) secs += Number(m[1]);
  return secs;
}

// Where a LOAD of the playlist `url` asking for `asked` starts.
async function loadStart(url, asked) {
  try {
    const listed = await listedLiveSecs(url);
    const from = listed === null ? asked : Math.min(asked, listed);
    log({ hls: url, listed, asked, from });
    return from;
  } catch (err) {
    log({ hls: url, error: err.message });
    return asked;
  }
}

const IDLE_SCREEN = {
  appId: 'E8C28D3C', sessionId: 'idle-1', transportId: 'idle-transport', displayName: 'Backdrop', statusText: '',
  isIdleScreen: true, namespaces: [{ name: 'urn:x-cast:com.google.cast.sse' }],
};
const OTHER_APP = {
  appId: '233637DE', sessionId: 'other-1', transportId: 'other-transport', displayName: 'Other sender',
  statusText: 'Casting', namespaces: [{ name: NS.media }],
};

function frontApps() {
  if (state.takenOver) return [script === 'idle_takeover' ? IDLE_SCREEN : OTHER_APP];
  return state.launched && script !== 'no_app' ? [APP] : [];
}

function receiverStatus(requestId) {
  return { requestId, type: 'RECEIVER_STATUS', status: { applications: frontApps(), volume: { level: 0.5, muted: false } } };
}

function mediaEntry(sessionId) {
  const idle = script === 'idle';
  const e = {
    mediaSessionId: sessionId, playbackRate: 1,
    playerState: idle ? 'IDLE' : (script === 'buffering' ? 'BUFFERING' : (state.paused ? 'PAUSED' : 'PLAYING')),
    currentTime: mediaTime(), supportedMediaCommands: 15,
    media: { contentId: state.url, contentType: 'video/mp4', streamType: 'BUFFERED' },
  };
  if (idle) e.idleReason = 'FINISHED';
  return e;
}

// The other sender's media, on its own transport.
function otherEntry() {
  return {
    mediaSessionId: 1, playbackRate: 1, playerState: 'PLAYING', currentTime: 777, supportedMediaCommands: 15,
    media: { contentId: 'http://10.9.9.9/their.mp4', contentType: 'video/mp4', streamType: 'BUFFERED' },
  };
}

server.on('message', (client, source, destination, namespace, data) => {
  const text = Buffer.isBuffer(data) ? data.toString('base64') : data;
  log({ namespace, source, destination, data: text, binary: Buffer.isBuffer(data) });
  if (Buffer.isBuffer(data)) return;
  const msg = JSON.parse(data);
  const reply = (ns, body) => server.send(client, destination, source, ns, JSON.stringify(body));
  const socket = server.clients[client] && server.clients[client].socket;

  if (script === 'silent') return;
  if (namespace === NS.receiver || namespace === NS.media) {
    if (script === 'close_alert') { socket.end(); return; }     // TLS close_notify, then FIN
    if (script === 'bare_close') { socket._parent ? socket._parent.destroy() : socket.destroy(); return; }
  }
  if (script === 'flood' && namespace === NS.receiver) {
    // Frames that answer nothing, as fast as the client reads them, until it hangs up.
    const pump = () => {
      if (!socket || socket.destroyed) return;
      for (let i = 0; i < 64; i++) {
        if (!server.clients[client]) return;
        if (!socket.write) return;
        server.send(client, destination, source, NS.receiver, JSON.stringify(receiverStatus(msg.requestId + 1000)));
      }
      setImmediate(pump);
    };
    return pump();
  }
  if (namespace === NS.receiver) {
    // A ping of our own and a status for another request first: the client must pass over both.
    reply(NS.heartbeat, { type: 'PING' });
    reply(NS.receiver, receiverStatus(msg.requestId + 100));
    if (msg.type === 'LAUNCH') {
      if (script === 'launch_error') return reply(NS.receiver, { requestId: msg.requestId, type: 'LAUNCH_ERROR' });
      if (script === 'launch_error_reason') {
        return reply(NS.receiver, { requestId: msg.requestId, type: 'LAUNCH_ERROR', reason: 'NOT_ALLOWED' });
      }
      state.launched = true;
    }
    return reply(NS.receiver, receiverStatus(msg.requestId));
  }
  if (namespace === NS.media && destination === IDLE_SCREEN.transportId) return;  // no media channel there
  if (namespace === NS.media && destination === OTHER_APP.transportId) {
    return reply(NS.media, { type: 'MEDIA_STATUS', requestId: msg.requestId, status: [otherEntry()] });
  }
  if (namespace === NS.media) {
    if (follows) {
      if (msg.type === 'SEEK') { setTime(msg.currentTime); state.sinceSeek = script === 'follows' ? -1 : 0; }
      if (msg.type === 'PAUSE') { setTime(mediaTime()); state.paused = true; }
      if (msg.type === 'PLAY') { setTime(mediaTime()); state.paused = false; }
      if (msg.type === 'GET_STATUS' && state.sinceSeek >= 0 && ++state.sinceSeek > 2) state.takenOver = true;
    }
    if (msg.type === 'LOAD') {
      state.url = msg.media.contentId;
      const asked = msg.currentTime > 0 ? msg.currentTime : 0;
      const loaded = () => {
        state.since = Date.now();
        // Announced under request id 0, as devices do: accepted through its content id.
        reply(NS.media, { type: 'MEDIA_STATUS', requestId: 0, status: [mediaEntry(7)] });
      };
      if (!follows || !/\.m3u8(\?|$)/.test(state.url)) {
        if (follows && asked > 0) state.time = asked;
        return loaded();
      }
      return loadStart(state.url, asked).then((from) => {
        state.time = from;
        loaded();
      });
    }
    reply(NS.media, { type: 'MEDIA_STATUS', requestId: msg.requestId + 100, status: [mediaEntry(7)] });
    const entries = script === 'no_media' ? [] : [mediaEntry(3), mediaEntry(7)];
    reply(NS.media, { type: 'MEDIA_STATUS', requestId: msg.requestId, status: entries });
    if (script === 'app_closes' && msg.type === 'GET_STATUS' && ++state.mediaStatuses === 2) state.launched = false;
    return;
  }
});

server.on('error', (err) => { process.stderr.write('receiver error: ' + err.message + '\n'); });
let connections = 0;
// The package loads its message schema asynchronously and drops (with an exception)
// every frame that arrives before: announce the port only once it can parse them.
const proto = require('castv2/lib/proto');
function schemaLoaded() {
  try {
    proto.CastMessage.parse(Buffer.alloc(0));
  } catch (err) {
    return err.message !== 'extension not loaded yet';  // loaded: an empty message lacks its fields
  }
  return true;
}
function listenWhenLoaded() {
  if (!schemaLoaded()) return setTimeout(listenWhenLoaded, 5);
  listen();
}
const listen = () => server.listen(0, '127.0.0.1', () => {
  server.server.on('secureConnection', (socket) => {
    socket.setNoDelay(true);  // answer at once, as a device does, so timings measure the client
    log({ connection: ++connections, servername: socket.servername || false, protocol: socket.getProtocol() });
  });
  fs.writeFileSync(arg('port-file') + '.tmp', String(server.server.address().port));
  fs.renameSync(arg('port-file') + '.tmp', arg('port-file'));
});
listenWhenLoaded();
process.on('SIGTERM', () => process.exit(0));
// The package's frame reader throws on a stream cut inside a header; keep serving.
process.on('uncaughtException', (err) => { process.stderr.write('receiver exception: ' + err.message + '\n'); });
