// The live event stream that both pages keep open, and when the page reopens it itself.
//
// The browser reconnects a dropped stream by itself, but it loses what the server sent in
// between and waits as long as the server's retry field says. So:
// - a stream the browser gave up (closed), or one that had been open for GRACE_MS (the
//   server may have moved), is closed by the page, which asks for the URL again and reopens;
// - a stream that fails sooner while the browser reconnects it: a freshly opened one gets
//   BROWSER_WAIT_MS for that reconnection, one the page had just reopened is left to the
//   browser, so that a failing server sees at most one reopening by the page per GRACE_MS;
// - the page opens the same URL at most once per REOPEN_MIN_MS;
// - every reconnection, the browser's or the page's, is followed by onResync().
// - a stream whose source shows keep-alives (FetchEventSource below) and that brings
//   nothing, neither event nor keep-alive, for IDLE_MS is dead (the phone's address changed,
//   the link went silent) and is reopened like one that failed past the grace. The server
//   sends a keep-alive every 15 s.
export const GRACE_MS = 5000;
export const BROWSER_WAIT_MS = 1000;
export const REOPEN_MIN_MS = 1000;
export const IDLE_MS = 40000;

// `resolve()` answers (or resolves to) the URL to reopen after a failure, or null to stay
// closed; `onUp` and `onDown` follow every open and error of the page's current stream;
// `onAlive` follows everything the current stream brings (an open, an event, a keep-alive
// where the source shows them): the link to the server works.
export function eventStream({
  resolve,
  onMessage,
  onResync = () => {},
  onUp = () => {},
  onDown = () => {},
  onAlive = () => {},
  EventSource = globalThis.EventSource,
  now = () => Date.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
}) {
  let stream = null; // {source, url, openedAt, reopened, failed, wait, idle}
  let reopenTimer = null;
  let lastUrl = null;
  let lastOpenAt = -Infinity;
  // Bumped whenever the page opens or closes a stream: a slower answer of an older
  // restart then opens nothing.
  let generation = 0;

  function stop() {
    generation += 1;
    if (reopenTimer !== null) clearTimer(reopenTimer);
    reopenTimer = null;
    if (!stream) return;
    if (stream.wait !== null) clearTimer(stream.wait);
    if (stream.idle !== null) clearTimer(stream.idle);
    stream.source.close();
    stream = null;
  }

  function connect(url, reopened) {
    const source = new EventSource(url);
    const s = { source, url, openedAt: now(), reopened, failed: false, wait: null, idle: null };
    stream = s;
    lastUrl = url;
    lastOpenAt = s.openedAt;
    // Anything the server sends proves the stream alive; a source that cannot show its
    // keep-alives (the browser's own) gets no watchdog, which would close a quiet stream.
    const alive = () => {
      if (!("onactivity" in source) || stream !== s) return;
      if (s.idle !== null) clearTimer(s.idle);
      s.idle = setTimer(() => {
        s.idle = null;
        if (stream !== s) return;
        s.failed = true;
        onDown();
        restart();
      }, IDLE_MS);
    };
    if ("onactivity" in source)
      source.onactivity = () => {
        if (stream !== s) return;
        alive();
        onAlive();
      };
    alive();
    source.onopen = () => {
      if (stream !== s) return;
      alive();
      if (s.wait !== null) clearTimer(s.wait);
      s.wait = null;
      onUp();
      onAlive();
      if (s.failed) {
        s.failed = false;
        onResync();
      }
    };
    source.onmessage = (event) => {
      if (stream !== s) return;
      alive();
      onAlive();
      onMessage(event);
    };
    source.onerror = () => {
      if (stream === s) failed(s);
    };
  }

  function failed(s) {
    s.failed = true;
    onDown();
    if (s.source.readyState === EventSource.CLOSED || now() - s.openedAt >= GRACE_MS) {
      restart();
      return;
    }
    if (s.reopened || s.wait !== null) return;
    s.wait = setTimer(() => {
      s.wait = null;
      if (stream === s) restart();
    }, BROWSER_WAIT_MS);
  }

  async function restart() {
    stop();
    const mine = generation;
    let url = null;
    try {
      url = await resolve();
    } catch {
      url = null;
    }
    if (mine !== generation || url == null) return;
    const reopen = () => {
      reopenTimer = null;
      connect(url, true);
      onResync();
    };
    const wait = url === lastUrl ? lastOpenAt + REOPEN_MIN_MS - now() : 0;
    if (wait <= 0) reopen();
    else reopenTimer = setTimer(reopen, wait);
  }

  return {
    // Opens a stream on `url`, replacing one on another URL; one already on `url` stays.
    open(url) {
      if (stream && stream.url === url) return;
      stop();
      connect(url, false);
    },
    close: stop,
    // The page suspects the link (a request ran out of time): the stream is replaced as one
    // that failed, so that its reopening shows when the link is back, and a resync follows.
    renew() {
      if (stream) restart();
    },
  };
}

// While the page is being left its requests are cut: that is no failure to answer with a
// new request from a page that goes away. A page kept in the browser's back-forward cache
// and shown again reconnects then.
let leaving = false;
const cutWhileLeaving = new Set();
let watchingPage = false;
function watchPage() {
  if (watchingPage || typeof window === "undefined" || !window.addEventListener) return;
  watchingPage = true;
  window.addEventListener("pagehide", () => {
    leaving = true;
  });
  window.addEventListener("pageshow", () => {
    leaving = false;
    const cut = [...cutWhileLeaving];
    cutWhileLeaving.clear();
    for (const source of cut) if (source.readyState !== FetchEventSource.CLOSED) source._dropped();
  });
}

// An EventSource read through fetch, which also shows what the browser's own hides: every
// piece of the body, keep-alive comments included (`onactivity`). Like the browser's, it
// reconnects by itself after a dropped connection (readyState CONNECTING, then a wait of
// `retry` ms, which the server may set) and gives up (CLOSED) on an answer that is not an
// event stream.
export class FetchEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;

  constructor(url, { fetch = (...args) => globalThis.fetch(...args), setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) } = {}) {
    this.url = url;
    this.readyState = FetchEventSource.CONNECTING;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this.onactivity = null;
    this.retry = 3000;
    this._fetch = fetch;
    this._setTimer = setTimer;
    this._clearTimer = clearTimer;
    this._abort = null;
    this._timer = null;
    watchPage();
    this._connect();
  }

  close() {
    this.readyState = FetchEventSource.CLOSED;
    if (this._timer !== null) this._clearTimer(this._timer);
    this._timer = null;
    this._abort?.abort();
    this._abort = null;
  }

  _emit(name, event = {}) {
    if (this.readyState !== FetchEventSource.CLOSED || name === "error") this[`on${name}`]?.(event);
  }

  async _connect() {
    const abort = new AbortController();
    this._abort = abort;
    const gone = () => abort.signal.aborted || this.readyState === FetchEventSource.CLOSED;
    let res;
    try {
      res = await this._fetch(this.url, {
        credentials: "same-origin",
        cache: "no-store",
        headers: { accept: "text/event-stream" },
        signal: abort.signal,
      });
    } catch {
      if (!gone()) this._dropped();
      return;
    }
    if (gone()) return;
    const type = res.headers.get("content-type") ?? "";
    if (!res.ok || !/^text\/event-stream/i.test(type) || !res.body) {
      this.readyState = FetchEventSource.CLOSED;
      abort.abort();
      this._emit("error");
      return;
    }
    this.readyState = FetchEventSource.OPEN;
    this._emit("open");
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const parser = sseParser((data) => this._emit("message", { data }), (ms) => (this.retry = ms));
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (gone()) return;
        if (done) break;
        this._emit("activity");
        parser(decoder.decode(value, { stream: true }));
      }
    } catch {
      if (gone()) return;
    }
    this._dropped();
  }

  _dropped() {
    if (leaving) {
      cutWhileLeaving.add(this);
      return;
    }
    this.readyState = FetchEventSource.CONNECTING;
    this._emit("error");
    if (this.readyState !== FetchEventSource.CONNECTING) return;
    this._timer = this._setTimer(() => {
      this._timer = null;
      if (this.readyState === FetchEventSource.CONNECTING) this._connect();
    }, this.retry);
  }
}

// The event-stream wire format, fed in pieces: calls `message` with the data of every
// event (its "data" lines joined by "\n") and `retry` with a new reconnection wait.
// Comments, ids and event names carry nothing this system uses.
export function sseParser(message, retry = () => {}) {
  let rest = "";
  let data = null;
  let skipLf = false;
  const line = (text) => {
    if (text === "") {
      if (data !== null) message(data);
      data = null;
      return;
    }
    if (text.startsWith(":")) return;
    const colon = text.indexOf(":");
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? "" : text.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "data") data = data === null ? value : `${data}\n${value}`;
    else if (field === "retry" && /^\d+$/.test(value)) retry(Number(value));
  };
  return (piece) => {
    let text = rest + piece;
    if (skipLf && text.startsWith("\n")) text = text.slice(1);
    skipLf = false;
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c !== "\n" && c !== "\r") continue;
      line(text.slice(start, i));
      if (c === "\r") {
        if (i + 1 < text.length) {
          if (text[i + 1] === "\n") i += 1;
        } else {
          skipLf = true;
        }
      }
      start = i + 1;
    }
    rest = text.slice(start);
  };
}
