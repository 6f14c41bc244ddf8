// The phone's request limit is on progress: the answer's head within the limit, then no
// gap of the limit between pieces of its body, however long the whole takes. Under node's
// fake timers, with a fetch whose head and body pieces come when the test says.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { progressGet } from '../src/mobile/api.js';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
};

// A fetch answering one request: head() sends the answer's head, piece(text) a piece of
// its body, end() ends it. Aborting the request fails what is pending, as a browser does.
function slowServer() {
  const s = { asked: 0, head: null, piece: null, end: null };
  s.fetch = (url, { signal }) => {
    s.asked += 1;
    return new Promise((resolve, reject) => {
      let body;
      const stream = new ReadableStream({ start: (c) => { body = c; } });
      const aborted = () => {
        const error = new DOMException('The operation was aborted.', 'AbortError');
        reject(error);
        try { body.error(error); } catch { /* already closed */ }
      };
      if (signal.aborted) aborted();
      signal.addEventListener('abort', aborted);
      s.head = () => resolve(new Response(stream, { status: 200, headers: { 'content-type': 'application/json' } }));
      s.piece = (text) => body.enqueue(new TextEncoder().encode(text));
      s.end = () => body.close();
    });
  };
  return s;
}

const json = (res, text) => JSON.parse(text);

// Steps: ["wait", ms], "head", ["piece", text], "end"; the outcome is the parsed answer or
// the failure's name.
async function run(steps, { limitMs = 8000, signal = null } = {}) {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const server = slowServer();
    let outcome = 'pending';
    progressGet('/api/movies', json, { limitMs, signal: signal?.signal ?? null, fetch: server.fetch }).then(
      (value) => { outcome = value; },
      (error) => { outcome = error.name; },
    );
    await flush();
    for (const step of steps) {
      if (step === 'head') server.head();
      else if (step === 'end') server.end();
      else if (step === 'cancel') signal.abort();
      else if (step[0] === 'piece') server.piece(step[1]);
      else mock.timers.tick(step[1]);
      await flush();
    }
    return outcome;
  } finally {
    mock.timers.reset();
  }
}

test('a request gives up only when its head or a piece of its body is 8 s late', async () => {
  const cases = [
    {
      name: 'a body that takes a minute in pieces 7.9 s apart arrives',
      steps: [['wait', 7900], 'head', ...Array.from({ length: 8 }, (_, i) => [['wait', 7900], ['piece', i === 0 ? '[1' : `,${i + 1}`]]).flat(), ['piece', ']'], 'end'],
      outcome: [1, 2, 3, 4, 5, 6, 7, 8],
    },
    { name: 'a head just within 8 s', steps: [['wait', 7999], 'head', ['piece', '[]'], 'end'], outcome: [] },
    { name: 'no head at 8 s', steps: [['wait', 8000]], outcome: 'AbortError' },
    { name: 'a body that stops for 8 s', steps: ['head', ['piece', '[1,'], ['wait', 7999], ['piece', '2'], ['wait', 8000]], outcome: 'AbortError' },
    { name: 'a head and then nothing for 8 s', steps: [['wait', 5000], 'head', ['wait', 8000]], outcome: 'AbortError' },
  ];
  for (const c of cases) assert.deepEqual(await run(c.steps), c.outcome, c.name);
});

test('a request that a newer one superseded ends at once as aborted', async () => {
  const abort = new AbortController();
  assert.equal(await run(['head', ['piece', '[1'], 'cancel'], { signal: abort }), 'AbortError');
  const early = new AbortController();
  early.abort();
  assert.equal(await run([], { signal: early }), 'AbortError', 'aborted before it went');
});
