// What the scripted peers share: their command-line options, and the HTTP/1.1 request
// framing of the two that read raw requests.
'use strict';

// The value after "--{name}"; `fallback` when absent (none: the option is required).
function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0 || i + 1 >= process.argv.length) {
    if (fallback !== undefined) return fallback;
    throw new Error('missing --' + name);
  }
  return process.argv[i + 1];
}
const flag = (name) => process.argv.includes('--' + name);

// The end of one request in `buf` (headers and a Content-Length body), or -1.
function requestEnd(buf) {
  const head = buf.indexOf('\r\n\r\n');
  if (head < 0) return -1;
  const m = /\r\ncontent-length:\s*(\d+)/i.exec(buf.subarray(0, head).toString('latin1'));
  const end = head + 4 + (m ? Number(m[1]) : 0);
  return buf.length >= end ? end : -1;
}

// Calls `onRequest(socket, request)` for each whole request received on a connection.
function onRequests(socket, onRequest) {
  let buf = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    const end = requestEnd(buf);
    if (end < 0) return;
    const request = buf.subarray(0, end);
    buf = buf.subarray(end);
    onRequest(socket, request);
  });
  socket.on('error', () => {});
}

module.exports = { arg, flag, onRequests };
