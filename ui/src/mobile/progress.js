// Saves the resume position while a title plays on the phone: at most once per interval
// while playing, and at once on pause, page hide, source change and at the end.

const valid = (x) => typeof x === "number" && Number.isFinite(x) && x >= 0;

export class ProgressReporter {
  constructor(sink, intervalMs = 15000, clock = () => Date.now()) {
    this.sink = sink;
    this.intervalMs = intervalMs;
    this.clock = clock;
    this.lastSeen = null;
    this.lastSent = null;
    this.sentAt = null;
    this.done = false;
  }

  send(x) {
    if (!valid(x) || x === this.lastSent) return;
    this.lastSeen = x;
    this.lastSent = x;
    this.sentAt = this.clock();
    this.sink(x);
  }

  update(x) {
    if (this.done || !valid(x)) return;
    this.lastSeen = x;
    if (this.sentAt === null || this.clock() - this.sentAt >= this.intervalMs) this.send(x);
  }

  flush(x) {
    if (this.done) return;
    this.send(x ?? this.lastSeen ?? 0);
  }

  // A title watched to its end starts from the beginning next time.
  complete() {
    if (this.done) return;
    this.done = true;
    this.send(0);
  }
}
