// A screen's life: made when the page shows it, disposed when the page leaves it. It owns its
// timers, its listeners and one AbortController whose signal its requests carry; once disposed, its
// requests are aborted, its timers cleared, its listeners gone, and what it still waits for never
// settles, so no late answer can land on a screen that is no longer there.
export class Screen {
  constructor() {
    this.controller = new AbortController();
    this.signal = this.controller.signal;
    this.timer = 0;
    this.loop = null;
  }

  get live() {
    return !this.signal.aborted;
  }

  // What this screen waits for: settles as `promise` does while the screen lives, never after.
  wait(promise) {
    return new Promise((resolve, reject) => {
      promise.then((v) => { if (this.live) resolve(v); }, (e) => { if (this.live) reject(e); });
    });
  }

  // fn, run only while the screen lives (a callback of something that may outlive it).
  bound(fn) {
    return (...args) => (this.live ? fn(...args) : undefined);
  }

  on(target, type, fn, options = {}) {
    target.addEventListener(type, fn, { ...options, signal: this.signal });
  }

  // The screen's one polling loop: tick() runs now and then again after the delay it returns
  // (milliseconds), until it returns null or the screen is left.
  poll(tick) {
    clearTimeout(this.timer);
    const loop = {};
    this.loop = loop;
    const run = async () => {
      const next = await this.wait(tick());
      if (next !== null && next !== undefined && this.loop === loop) this.timer = setTimeout(run, next);
    };
    run();
  }

  stopPolling() {
    this.loop = null;
    clearTimeout(this.timer);
    this.timer = 0;
  }

  dispose() {
    if (!this.live) return;
    this.controller.abort();
    this.stopPolling();
    this.left();
  }

  // What a screen does when it is left, beyond what dispose() undoes for every screen.
  left() {}
}
