// The phone page's pure helpers: progress reporting under a fake clock, the remote's
// position estimate and skip clamps, the access fragment and the user texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ProgressReporter } from '../src/mobile/progress.js';
import { estimatePosition, skipTarget } from '../src/mobile/remote-math.js';
import { allowedRoute, parseAccessFragment } from '../src/mobile/access.js';
import { mediaUrl } from '../src/mobile/api.js';
import { castEndedText, castFailureText, modeLabel, streamErrorText } from '../src/mobile/texts.js';

// Runs the steps [op, arg, advanceMs] against a reporter and returns what reached the sink.
function report(steps, intervalMs = 15000) {
  let now = 1_000_000;
  const sent = [];
  const r = new ProgressReporter((x) => sent.push(x), intervalMs, () => now);
  for (const [op, arg, advance = 0] of steps) {
    now += advance;
    r[op](arg);
  }
  return sent;
}

test('progress reporter: at most one send per interval, plus flushes and the end', () => {
  const cases = [
    { name: 'first update goes at once', steps: [['update', 3]], sent: [3] },
    { name: 'updates within the interval wait', steps: [['update', 1], ['update', 2, 5000], ['update', 3, 9999]], sent: [1] },
    { name: 'an update 15 s after the last send goes', steps: [['update', 1], ['update', 2, 7000], ['update', 16, 8000]], sent: [1, 16] },
    { name: 'flush sends the last position seen within the interval', steps: [['update', 1], ['update', 4, 2000], ['flush']], sent: [1, 4] },
    { name: 'flush with a position sends that one', steps: [['update', 1], ['flush', 9, 100]], sent: [1, 9] },
    { name: 'flush with nothing seen sends 0', steps: [['flush']], sent: [0] },
    { name: 'the same position is never sent twice in a row', steps: [['update', 5], ['flush', 5], ['update', 5, 20000]], sent: [5] },
    { name: 'complete sends 0 once and silences the rest', steps: [['update', 50], ['complete'], ['complete'], ['update', 60, 20000], ['flush', 61]], sent: [50, 0] },
    { name: 'complete after 0 was sent sends nothing more', steps: [['flush', 0], ['complete']], sent: [0] },
    { name: 'invalid positions are skipped', steps: [['update', -1], ['update', NaN], ['update', Infinity], ['flush', -3], ['update', 2]], sent: [2] },
    { name: 'an invalid update does not replace the last position seen', steps: [['update', 7], ['update', 8, 100], ['update', NaN, 100], ['flush']], sent: [7, 8] },
  ];
  for (const c of cases) assert.deepEqual(report(c.steps), c.sent, c.name);
});

test('cast position estimate follows the clock while playing and stops at the duration', () => {
  const at = (positionSecs, playing) => ({ positionSecs, playing });
  const cases = [
    { name: 'playing, reported 5 s ago', state: at(100, true), ago: 5000, duration: 3600, want: 105 },
    { name: 'paused does not move', state: at(100, false), ago: 5000, duration: 3600, want: 100 },
    { name: 'never past the duration', state: at(3598, true), ago: 10000, duration: 3600, want: 3600 },
    { name: 'no duration: no cap', state: at(3598, true), ago: 10000, duration: 0, want: 3608 },
    { name: 'position 0 does not move', state: at(0, true), ago: 9000, duration: 60, want: 0 },
    { name: 'a stamp in the future adds nothing', state: at(40, true), ago: -3000, duration: 60, want: 40 },
    { name: 'no state at all', state: null, ago: 1000, duration: 60, want: 0 },
    { name: 'a paused position beyond the duration is capped', state: at(90, false), ago: 0, duration: 60, want: 60 },
  ];
  const now = 50_000_000;
  for (const c of cases) assert.equal(estimatePosition(c.state, now - c.ago, now, c.duration), c.want, c.name);
});

test('skips stay between 0 and the duration', () => {
  const cases = [
    { estimate: 10, delta: -15, duration: 600, want: 0 },
    { estimate: 590, delta: 15, duration: 600, want: 600 },
    { estimate: 590, delta: 15, duration: 0, want: 605 },
    { estimate: 100, delta: -15, duration: 600, want: 85 },
    { estimate: 100, delta: 15, duration: 600, want: 115 },
    { estimate: 5, delta: -15, duration: 0, want: 0 },
  ];
  for (const c of cases) assert.equal(skipTarget(c.estimate, c.delta, c.duration), c.want, JSON.stringify(c));
});

test('the access fragment yields a 43-character capability and an allowed start route', () => {
  const cap = 'A'.repeat(20) + '-_' + 'z9'.repeat(10) + 'Q';
  assert.equal(cap.length, 43);
  const cases = [
    { hash: `#access=${cap}`, want: { capability: cap, fragment: '#/library' } },
    { hash: `#access=${cap}&route=%2Fremote`, want: { capability: cap, fragment: '#/remote' } },
    { hash: `#access=${cap}&route=/movie/12`, want: { capability: cap, fragment: '#/movie/12' } },
    { hash: `#access=${cap}&route=/movie/012`, want: { capability: cap, fragment: '#/library' } },
    { hash: `#access=${cap}&route=/movie/0`, want: { capability: cap, fragment: '#/library' } },
    { hash: `#access=${cap}&route=/settings`, want: { capability: cap, fragment: '#/library' } },
    { hash: `#access=${cap}&route=/movie/5/x`, want: { capability: cap, fragment: '#/library' } },
    { hash: `#access=${cap.slice(1)}`, want: null },
    { hash: `#access=${cap}A`, want: null },
    { hash: `#access=${cap.slice(1)}+`, want: null },
    { hash: '#/movie/5', want: null },
    { hash: '', want: null },
  ];
  for (const c of cases) assert.deepEqual(parseAccessFragment(c.hash), c.want, c.hash);
  assert.equal(allowedRoute(null), '/library');
});

test('media URLs encode each path segment', () => {
  const cases = [
    ['/home/ann/Films/A B.mkv', '/media/home/ann/Films/A%20B.mkv'],
    ['/srv/#1 ?&%.mp4', '/media/srv/%231%20%3F%26%25.mp4'],
    ['relative/x.mkv', '/media/relative/x.mkv'],
    ['/café/ü.mp4', '/media/caf%C3%A9/%C3%BC.mp4'],
  ];
  for (const [path, want] of cases) assert.equal(mediaUrl(path), want, path);
});

test('user texts for failed starts, casts and modes', () => {
  const stream = [
    [{ kind: 'busy' }, 'Your computer is already preparing two videos. Stop one, or try again in a minute.'],
    [{ kind: 'transcodeDisabled' }, "Your computer is set not to prepare files for phones. Turn that back on in Velmarin's settings."],
    [{ kind: 'notStreamable' }, "Your computer couldn't prepare this file for your phone."],
    [{ kind: 'movieNotFound', id: 3 }, "That title isn't in your library anymore."],
    [{ kind: 'episodeNotFound' }, "That episode isn't in your library anymore. Rescan the folder and try again."],
    [{ kind: 'timeout' }, 'Your computer is taking too long to prepare this file. Try again.'],
    [{ kind: 'spawn', message: 'x' }, "Your computer couldn't convert this file for your phone."],
    [{ kind: 'spawn', message: 'internal error' }, "This wouldn't start on your phone. Try again in a moment."],
    [{ kind: 'toString' }, "This wouldn't start on your phone. Try again in a moment."],
    [new TypeError('Failed to fetch'), "This wouldn't start on your phone. Try again in a moment."],
    [null, "This wouldn't start on your phone. Try again in a moment."],
  ];
  for (const [error, want] of stream) assert.equal(streamErrorText(error), want, JSON.stringify(error));

  const cast = [
    ['Bedroom TV', "Bedroom TV didn't answer. Wake it up, then try again."],
    ['Living Room TV · LG C3', "Living Room TV didn't answer. Wake it up, then try again."],
    ['', "That TV didn't answer. Wake it up, then try again."],
    [undefined, "That TV didn't answer. Wake it up, then try again."],
  ];
  for (const [name, want] of cast) assert.equal(castFailureText(name), want, String(name));

  // Only a state that carries a text is an ending to tell.
  const ended = [
    [{ deviceName: 'Den', error: 'Den could not play this title' }, 'Den could not play this title'],
    [{ deviceName: 'Den' }, null],
    [{ error: '  ' }, null],
    [{ error: 42 }, null],
    [null, null],
  ];
  for (const [state, want] of ended) assert.equal(castEndedText(state), want, JSON.stringify(state));

  const modes = [
    [['remux'], 'Repackaged for this screen'],
    [['transcode', 'your phone'], 'Converted for your phone'],
    [['direct'], 'Plays as-is'],
    [[null], 'Plays as-is'],
  ];
  for (const [args, want] of modes) assert.equal(modeLabel(...args), want, String(args));
});
