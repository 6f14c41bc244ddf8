// Sends requests over one HTTP/2 connection (prior knowledge) with node's http2 module.
// argv: port. stdin: [{method, path, headers: [[name, value]...], body}]. stdout: one
// JSON array of {status, headers: [[name, value]...], body} (bodies as latin1 text), or
// {unsendable} for a request that the module refuses to send.
import http2 from 'node:http2';

const port = Number(process.argv[2]);
let input = '';
process.stdin.setEncoding('latin1');
for await (const chunk of process.stdin) input += chunk;
const requests = JSON.parse(input);

const session = http2.connect(`http://127.0.0.1:${port}`);
session.on('error', (e) => { console.error(String(e)); process.exit(2); });
const out = [];
for (const r of requests) {
  const headers = { ':method': r.method, ':path': r.path };
  for (const [k, v] of r.headers) {
    const name = k.toLowerCase();
    headers[name] = name in headers ? [].concat(headers[name], v) : v;
  }
  // Without a host header the module would name the server it connected to in
  // :authority; an empty one names none, as a request without Host does (nghttp2
  // refuses such a stream before any route).
  if (!('host' in headers)) headers[':authority'] = '';
  out.push(await new Promise((resolve) => {
    const answer = { status: 0, headers: [], body: '' };
    let req;
    try {
      req = session.request(headers, { endStream: r.body == null });
    } catch (e) {
      // A header given twice that the module sends only once (host, authorization).
      if (e.code !== 'ERR_HTTP2_HEADER_SINGLE_VALUE') throw e;
      resolve({ unsendable: e.code });
      return;
    }
    req.setEncoding('latin1');
    req.on('response', (h) => {
      answer.status = h[':status'];
      for (const [k, v] of Object.entries(h)) {
        if (k.startsWith(':')) continue;
        for (const one of [].concat(v)) answer.headers.push([k, String(one)]);
      }
    });
    req.on('data', (d) => { answer.body += d; });
    req.on('end', () => resolve(answer));
    req.on('error', (e) => { answer.error = String(e); resolve(answer); });
    if (r.body != null) req.end(Buffer.from(r.body, 'latin1'));
  }));
}
session.close();
process.stdout.write(JSON.stringify(out));
