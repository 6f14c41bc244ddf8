// A recording HTTP receiver for the AirPlay and renderer HTTP client tests: it logs the
// exact bytes of every request (one JSON object a line, the bytes in base64) and
// answers from a status table.
//
// node airplay_receiver.js --log LOG --port-file F [--status N] [--table JSON]
//                          [--body TEXT] [--body-bytes N] [--location URL] [--silent]
//                          [--slow-action NAME=MS]
//
// --table maps a path (without its query) to a status, e.g. {"/play":403}; other paths
// get --status (200 by default). --body-bytes streams a body of that many bytes;
// --location adds a Location header; --silent accepts and never answers; --slow-action
// answers a SOAP request whose SOAPACTION ends in "#NAME" only after MS milliseconds.
'use strict';
const fs = require('fs');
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
    if (silent) return;
    const text = request.toString('latin1');
    if (slowAction && text.includes('#' + slowAction + '"')) {
      setTimeout(() => answer(socket, request), Number(slowMs));
      return;
    }
    answer(socket, request);
  });
  socket.on('error', () => {});
});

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

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(arg('port-file') + '.tmp', String(server.address().port));
  fs.renameSync(arg('port-file') + '.tmp', arg('port-file'));
});
process.on('SIGTERM', () => process.exit(0));
