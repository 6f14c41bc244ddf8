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
export const GRACE_MS = 5000;
export const BROWSER_WAIT_MS = 1000;
export const REOPEN_MIN_MS = 1000;

// `resolve()` answers (or resolves to) the URL to reopen after a failure, or null to stay
// closed; `onUp` and `onDown` follow every open and error of the page's current stream.
export function eventStream({
  resolve,
  onMessage,
  onResync = () => {},
  onUp = () => {},
  onDown = () => {},
  EventSource = globalThis.EventSource,
  now = () => Date.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
}) {
  let stream = null; // {source, url, openedAt, reopened, failed, wait}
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
    stream.source.close();
    stream = null;
  }

  function connect(url, reopened) {
    const source = new EventSource(url);
    const s = { source, url, openedAt: now(), reopened, failed: false, wait: null };
    stream = s;
    lastUrl = url;
    lastOpenAt = s.openedAt;
    source.onopen = () => {
      if (stream !== s) return;
      if (s.wait !== null) clearTimer(s.wait);
      s.wait = null;
      onUp();
      if (s.failed) {
        s.failed = false;
        onResync();
      }
    };
    source.onmessage = (event) => {
      if (stream === s) onMessage(event);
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
  };
}
