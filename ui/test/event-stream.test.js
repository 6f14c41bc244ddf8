// The shared event stream's reopening rules under a fake clock and a fake EventSource:
// when the page leaves the reconnection to the browser, when it asks for the URL again and
// reopens, how often, and when it resyncs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FetchEventSource, eventStream, sseParser } from "../src/shared/event-stream.js";

const flush = () => new Promise((r) => setImmediate(r));

// A page's world: the clock, its timers, the sources opened and a log of what the stream did.
function world({ answer = "a", asyncAnswer = true, keepAlives = false } = {}) {
  let t = 0;
  let nextTimer = 1;
  const timers = new Map();
  const log = [];
  const sources = [];
  class FakeSource {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSED = 2;
    constructor(url) {
      this.url = url;
      this.readyState = FakeSource.CONNECTING;
      if (keepAlives) this.onactivity = null;
      sources.push(this);
      log.push(`open ${url} @${t}`);
    }
    close() {
      this.readyState = FakeSource.CLOSED;
    }
  }
  const w = {
    log,
    sources,
    answer,
    alive: 0,
    get t() {
      return t;
    },
    events: null,
    async advance(ms) {
      const end = t + ms;
      for (;;) {
        const [due] = [...timers].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
        if (!due) break;
        timers.delete(due[0]);
        t = due[1].at;
        due[1].fn();
        await flush();
      }
      t = end;
    },
  };
  w.events = eventStream({
    resolve: () => {
      log.push(`ask @${t}`);
      const a = w.answer;
      if (a instanceof Error) {
        if (asyncAnswer) return Promise.reject(a);
        throw a;
      }
      return typeof a === "function" ? a() : asyncAnswer ? Promise.resolve(a) : a;
    },
    onMessage: (event) => log.push(`message ${event.data}`),
    onResync: () => log.push(`resync @${t}`),
    onUp: () => log.push("up"),
    onDown: () => log.push("down"),
    onAlive: () => {
      w.alive += 1;
    },
    EventSource: FakeSource,
    now: () => t,
    setTimer: (fn, ms) => {
      const id = nextTimer++;
      timers.set(id, { at: t + ms, fn });
      return id;
    },
    clearTimer: (id) => timers.delete(id),
  });
  return w;
}

// Steps act on the newest source: "up" (opened), "drop" (the browser reconnects), "refuse"
// (the browser gave up), a number (ms pass), ["open", url], ["answer", url], "close", "renew".
async function run(w, steps) {
  for (const step of steps) {
    const source = w.sources.at(-1);
    if (typeof step === "number") await w.advance(step);
    else if (step === "up") {
      source.readyState = 1;
      source.onopen();
    } else if (step === "drop" || step === "refuse") {
      source.readyState = step === "drop" ? 0 : 2;
      source.onerror();
    } else if (step === "close") w.events.close();
    else if (step === "renew") w.events.renew();
    else if (step === "beat") source.onactivity();
    else if (step === "message") source.onmessage({ data: "m" });
    else if (step[0] === "open") w.events.open(step[1]);
    else if (step[0] === "answer") w.answer = step[1];
    await flush();
  }
  return w.log.filter((line) => line !== "up" && line !== "down");
}

test("reopening: browser first for a fresh stream, the page past the grace or when the browser gave up, once a second at most", async () => {
  const cases = [
    {
      name: "a fresh stream the browser reconnects within a second: no reopening, one resync",
      steps: [["open", "a"], "up", 2000, "drop", 500, "up", 3000],
      log: ["open a @0", "resync @2500"],
    },
    {
      name: "a fresh stream whose reconnection takes longer: the page reopens a second after the failure",
      steps: [["open", "a"], "up", "drop", 999],
      log: ["open a @0"],
      then: [1],
      more: ["ask @1000", "open a @1000", "resync @1000"],
    },
    {
      name: "a stream open for the grace that drops is reopened at once",
      steps: [["open", "a"], "up", 2000, 3000, "drop"],
      log: ["open a @0", "ask @5000", "open a @5000", "resync @5000"],
    },
    {
      name: "one open 4999 ms is still the browser's",
      steps: [["open", "a"], "up", 4999, "drop", 200, "up"],
      log: ["open a @0", "resync @5199"],
    },
    {
      name: "a refused stream is reopened on its URL a second after its last opening, every time",
      steps: [["open", "a"], "up", "refuse", 999],
      log: ["open a @0", "ask @0"],
      then: [1, "refuse", 999, 1],
      more: ["open a @1000", "resync @1000", "ask @1000", "open a @2000", "resync @2000"],
    },
    {
      name: "back-off: a stream the page has just reopened is the browser's until the grace has passed",
      steps: [["open", "a"], "up", 6000, "drop", "up", "drop", 3000, "drop", 1999, "drop"],
      log: ["open a @0", "ask @6000", "open a @6000", "resync @6000"],
      then: [1, "drop"],
      more: ["ask @11000", "open a @11000", "resync @11000"],
    },
    {
      name: "the browser's reconnection of a reopened stream resyncs too",
      steps: [["open", "a"], "up", 6000, "drop", "up", 100, "drop", 2000, "up"],
      log: ["open a @0", "ask @6000", "open a @6000", "resync @6000", "resync @8100"],
    },
    {
      name: "a new URL from the asking opens at once",
      steps: [["answer", "b"], ["open", "a"], "up", "refuse"],
      log: ["open a @0", "ask @0", "open b @0", "resync @0"],
    },
    {
      name: "no URL to reopen: the stream stays closed",
      steps: [["answer", null], ["open", "a"], "up", "refuse", 10000],
      log: ["open a @0", "ask @0"],
    },
    {
      name: "an asking that fails: the stream stays closed",
      steps: [["answer", new Error("no shell")], ["open", "a"], "up", 6000, "drop", 10000],
      log: ["open a @0", "ask @6000"],
    },
    {
      name: "closing drops the pending reopening and the browser's wait",
      steps: [["open", "a"], "up", "refuse", "close", 5000, ["open", "a"], "drop", "close", 5000],
      log: ["open a @0", "ask @0", "open a @5000"],
    },
    {
      name: "opening another URL replaces the stream and its pending reopening; the same URL keeps it",
      steps: [["open", "a"], "up", "refuse", ["open", "b"], ["open", "b"], 5000],
      log: ["open a @0", "ask @0", "open b @0"],
    },
    {
      name: "an opening while the browser reconnects a fresh stream cancels the page's wait",
      steps: [["open", "a"], "up", "drop", ["open", "b"], "up", 3000],
      log: ["open a @0", "open b @0"],
    },
  ];
  for (const asyncAnswer of [true, false]) {
    for (const c of cases) {
      const w = world({ asyncAnswer });
      const name = `${c.name} (${asyncAnswer ? "async" : "sync"} answer)`;
      assert.deepEqual(await run(w, c.steps), c.log, name);
      if (c.then) assert.deepEqual(await run(w, c.then), [...c.log, ...c.more], `${name}, then`);
    }
  }
});

test("a slow asking overtaken by an opening opens nothing", async () => {
  let answer;
  const w = world();
  w.answer = () => new Promise((r) => (answer = r));
  await run(w, [["open", "a"], "up", 6000, "drop", ["open", "b"]]);
  answer("a");
  assert.deepEqual(await run(w, [5000]), ["open a @0", "ask @6000", "open b @6000"]);
});

test("only the current source speaks: messages, up and down", async () => {
  const w = world();
  await run(w, [["open", "a"], "up"]);
  const old = w.sources[0];
  old.onmessage({ data: "1" });
  await run(w, [["open", "b"]]);
  old.onmessage({ data: "stale" });
  old.onerror();
  old.onopen();
  w.sources[1].onmessage({ data: "2" });
  await run(w, ["drop", 6000]);
  assert.deepEqual(w.log, ["open a @0", "up", "message 1", "open b @0", "message 2", "down", "ask @1000", "open a @1000", "resync @1000"]);
});

test("a stream that brings nothing for 40 s is reopened, when its source shows keep-alives", async () => {
  const cases = [
    {
      name: "silent from the start: reopened at 40 s, and again 40 s later",
      steps: [["open", "a"], "up", 39999],
      log: ["open a @0"],
      then: [1, 40000],
      more: ["ask @40000", "open a @40000", "resync @40000", "ask @80000", "open a @80000", "resync @80000"],
    },
    {
      name: "keep-alives every 15 s keep it",
      steps: [["open", "a"], "up", 15000, "beat", 15000, "beat", 15000, "beat", 39999],
      log: ["open a @0"],
      then: [1],
      more: ["ask @85000", "open a @85000", "resync @85000"],
    },
    {
      name: "an event counts as much as a keep-alive",
      steps: [["open", "a"], "up", 30000, "message", 39999],
      log: ["open a @0", "message m"],
      then: [1],
      more: ["ask @70000", "open a @70000", "resync @70000"],
    },
    {
      name: "a head that never comes counts as silence",
      steps: [["open", "a"], 40000],
      log: ["open a @0", "ask @40000", "open a @40000", "resync @40000"],
    },
    {
      name: "a closed stream has no watchdog",
      steps: [["open", "a"], "up", "close", 100000],
      log: ["open a @0"],
    },
  ];
  for (const c of cases) {
    const w = world({ keepAlives: true });
    assert.deepEqual(await run(w, c.steps), c.log, c.name);
    if (c.then) assert.deepEqual(await run(w, c.then), [...c.log, ...c.more], `${c.name}, then`);
  }
  // The browser's own source hides keep-alives: a quiet stream of it is left alone.
  const plain = world();
  assert.deepEqual(await run(plain, [["open", "a"], "up", 100000]), ["open a @0"]);
});

test("every sign of life of the current stream is told; a suspected link is replaced and resynced", async () => {
  const w = world({ keepAlives: true });
  await run(w, [["open", "a"], "up", "beat", "message"]);
  assert.equal(w.alive, 3, "the open, the keep-alive and the event");
  const old = w.sources.at(-1);
  assert.deepEqual(await run(w, [500, "renew", 499]), ["open a @0", "message m", "ask @500"]);
  assert.deepEqual(await run(w, [1]), ["open a @0", "message m", "ask @500", "open a @1000", "resync @1000"], "once a second at most");
  old.onactivity();
  old.onopen();
  assert.equal(w.alive, 3, "a replaced stream says nothing");
  assert.deepEqual(await run(w, ["close", "renew", 5000]), ["open a @0", "message m", "ask @500", "open a @1000", "resync @1000"], "a closed stream stays closed");
});

test("the event-stream wire format, in pieces cut anywhere", () => {
  const cases = [
    { name: "one event", pieces: ['data: {"a":1}\n\n'], messages: ['{"a":1}'] },
    { name: "cut inside a line and between the two line ends", pieces: ["da", "ta: x", "\n", "\ndata: y\n", "\n"], messages: ["x", "y"] },
    { name: "keep-alive comments carry nothing", pieces: [":\n\n", ":\n\ndata: z\n\n"], messages: ["z"] },
    { name: "lines of one event are joined", pieces: ["data: a\ndata: b\n\n"], messages: ["a\nb"] },
    { name: "CRLF, also cut between CR and LF", pieces: ["data: a\r", "\n\r\ndata:b\r\r"], messages: ["a", "b"] },
    { name: "an event not ended yet waits", pieces: ["data: a\n"], messages: [] },
    { name: "an empty line alone is no event", pieces: ["\n\n"], messages: [] },
    { name: "other fields are ignored", pieces: ["event: x\nid: 4\ndata: d\n\n"], messages: ["d"] },
  ];
  for (const c of cases) {
    const messages = [];
    const feed = sseParser((data) => messages.push(data));
    for (const piece of c.pieces) feed(piece);
    assert.deepEqual(messages, c.messages, c.name);
  }
  const waits = [];
  const feed = sseParser(() => {}, (ms) => waits.push(ms));
  feed("retry: 600000\n\nretry: soon\n\n");
  assert.deepEqual(waits, [600000]);
});

test("the fetch-read source: open, events, keep-alives, the browser's reconnection and refusal", async () => {
  let timers = [];
  const answers = [];
  const fetch = (url, { signal }) =>
    new Promise((resolve, reject) => {
      const answer = answers.shift() ?? { status: 200, type: "text/event-stream", pieces: [] };
      if (answer.fail) return reject(new TypeError("Failed to fetch"));
      const body = new ReadableStream({
        start(c) {
          for (const p of answer.pieces) c.enqueue(new TextEncoder().encode(p));
          if (answer.end) c.close();
          signal.addEventListener("abort", () => c.error(new DOMException("aborted", "AbortError")));
        },
      });
      resolve(new Response(body, { status: answer.status, headers: { "content-type": answer.type } }));
    });
  const log = [];
  const make = () => {
    const source = new FetchEventSource("/api/sse", { fetch, setTimer: (fn, ms) => timers.push([fn, ms]), clearTimer: () => {} });
    source.onopen = () => log.push(`open ${source.readyState}`);
    source.onmessage = (e) => log.push(`message ${e.data}`);
    source.onactivity = () => log.push("activity");
    source.onerror = () => log.push(`error ${source.readyState}`);
    return source;
  };

  answers.push({ status: 200, type: "text/event-stream; charset=utf-8", pieces: [":\n\n", "data: 1\n\nretry: 250\n\n"], end: true });
  answers.push({ fail: true });
  answers.push({ status: 401, type: "text/plain", pieces: ["unauthorized"], end: true });
  const source = make();
  await flush();
  await flush();
  assert.deepEqual(log, ["open 1", "activity", "activity", "message 1", "error 0"], "the end of the body is a dropped connection");
  assert.deepEqual(timers.map(([, ms]) => ms), [250], "reconnects after the server's retry wait");
  timers.shift()[0]();
  await flush();
  assert.deepEqual(log.slice(5), ["error 0"], "a network failure: still reconnecting");
  timers.shift()[0]();
  await flush();
  await flush();
  assert.deepEqual(log.slice(6), ["error 2"], "an answer that is not an event stream ends it");
  assert.equal(source.readyState, FetchEventSource.CLOSED);
  assert.deepEqual(timers, []);

  // Closing stops everything: no more events, no reconnection.
  log.length = 0;
  answers.push({ status: 200, type: "text/event-stream", pieces: ["data: 2\n\n"], end: false });
  const open = make();
  await flush();
  await flush();
  open.close();
  await flush();
  assert.deepEqual(log, ["open 1", "activity", "message 2"]);
  assert.deepEqual(timers, []);
});
